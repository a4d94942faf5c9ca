// The receive dispatch on single datagrams: which packets reach "/msg/appmain", under which
// message code and SubMsg, and what the header looks like once the dispatch has read it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_pkt_format.h"
#include "protocol/pt_pkt_rx.h"
#include "protocol/pt_prot.h"

namespace {

using Bytes = std::vector<u8>;

const u32 kMainBoard = 0x0A0A0A02; // 10.10.10.2
const u32 kOther = 0x0A0A0A09;
const u8 kPeripheral = 0x35; // class 3, id 5

// One message taken off "/msg/appmain". block2 is a copy, so the record stays readable after Drain
// has reused its receive buffer; for block1 only the length is kept.
struct Record {
    u8 sender = 0xFF, code = 0xFF;
    u32 sub = 0;
    u16 block1 = 0xFFFF;
    Bytes block2;
};

class RxDispatch : public ::testing::Test {
protected:
    // The application's side of "/msg/appmain" opens once per process, and the receive
    // side's handles with it (without its sockets and thread).
    static void SetUpTestSuite()
    {
        // The message queues are set up before the queue is opened. The handle is static and
        // shared by the tests of this suite, which is why SetUp has to empty the queue.
        ptMsgQInitialize();
        app = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_RX_NOWAIT, 0);
        ptPktRxInitMsgQueues();
    }
    void SetUp() override
    {
        // A failed open would otherwise show up as missing records; a fatal failure here keeps the
        // test body from running.
        ASSERT_GE(app, 0);
        // Address 0 is the state in which no main board has been named, which the tests that set
        // no address rely on.
        ptKTSProtSetRAVNAddr(0, 0xFFFFFF00);
        ptPktRxInitDChk();
        // None of the versions sent here is 0, so 0 after a delivery means that nothing was
        // learned.
        g_ucRAVNProtVersion = 0;
        Drain();
    }
    void TearDown() override { ptKTSProtSetRAVNAddr(0, 0xFFFFFF00); }

    // A valid datagram (checksum and MAC as a peer computes them) from src.
    static Bytes Packet(u8 sndr, u8 msgType, u8 flags, const Bytes& payload, u32 src, u8 version = 18, u16 seq = 7)
    {
        Bytes p(PKT_HEADER_LEN + payload.size(), 0);
        p[0] = version;
        p[1] = sndr;
        p[2] = msgType;
        p[3] = flags;
        // The length field counts the payload alone: 9 for kPayload, without the header.
        ptPktPutBe16(&p[4], (u16)payload.size());
        ptPktPutBe16(&p[6], seq);
        ptPktPutBe16(&p[8], PKT_NO_ACK_SEQ);
        memcpy(p.data() + PKT_HEADER_LEN, payload.data(), payload.size());
        // The checksum is computed once the header fields and the payload are in place, while
        // bytes 10 to 13 are still zero. The MAC follows with the checksum already written, so
        // these two steps must keep their order.
        ptPktPutBe16(&p[10], ptPktCmnBuildChecksum(p.data()));
        // The high half of the message type is the class: 0x31 gives 3, 0x54 gives 5. PPPP packets
        // are keyed by a fixed address, the others by their source, so src must be the address
        // later given to Deliver.
        u32 key = (msgType >> 4) == PKT_CLASS_PPPP ? PKT_MAC_ADDR_PPPP : src;
        ptPktPutBe16(&p[12], ptPktCmnBuildMAC(p.data(), htonl(key), (flags & PKT_FLAG_SHORTMAC) == 0));
        return p;
    }

    // Plays the socket: fills a receive slot as if pkt had come from src and hands it to the
    // receive side's handling. The tests expect 0 for a packet that was passed on and -1 for one
    // that was dropped. pkt must fit into slot.data.
    i32 Deliver(const Bytes& pkt, u32 src)
    {
        // Zeroing the whole slot removes the bytes of a longer datagram delivered before.
        memset(&slot, 0, sizeof slot);
        slot.descriptor = 100;
        slot.source.sin_family = AF_INET;
        slot.source.sin_addr.s_addr = htonl(src);
        slot.source.sin_port = htons(PT_SIG_PORT);
        memcpy(slot.data, pkt.data(), pkt.size());
        slot.length = (i32)pkt.size();
        return ptPktRxHandleForTest(&slot);
    }

    // Empties the application's queue and returns what was in it, oldest read first. The queue was
    // opened in the mode that does not wait, so the loop ends when nothing is left.
    std::vector<Record> Drain()
    {
        std::vector<Record> out;
        u8 rec[PT_MSGQ_MAX_RECORD];
        while (ptMsgQReceive(app, rec, sizeof rec) > 0) {
            Record r;
            u16 paramLen = 0;
            ptMsgQReadHeaderAll(rec, &r.sender, &r.code, &paramLen);
            u8 *b1 = nullptr, *b2 = nullptr;
            u16 l1 = 0, l2 = 0;
            ptMsgQGetParamType3(rec, &r.sub, &b1, &l1, &b2, &l2);
            r.block1 = l1;
            // Copied now because the next receive overwrites rec. With no second block the range
            // runs from null to null and gives an empty vector.
            r.block2.assign(b2, b2 + l2);
            out.push_back(r);
        }
        return out;
    }

    static i32 app;
    PtRxBuffer slot;
};

i32 RxDispatch::app = -1;

const Bytes kPayload = {0x11, 0x22, 0x33, 0x44, 0, 0x02, 0xA1, 0, 0};

TEST_F(RxDispatch, PeripheralPacketsAndEchoRepliesReachTheApplication)
{
    // The low half of the message type picks the code, and for class 5 the flag counts as well.
    // The last two rows show that both are needed: 0x54 without the flag and 0x51 with it are
    // refused.
    struct Row {
        const char* what;
        u8 sndr, msgType, flags;
        bool delivered;
        u8 code;
        u32 sub;
    } rows[] = {
        {"PPPP command", kPeripheral, 0x31, 0, true, GenCmd, 10},
        {"PPPP event", kPeripheral, 0x32, 0, true, GenEvt, 14},
        {"PPPP request", kPeripheral, 0x33, PKT_FLAG_SHORTMAC, true, GenReq, 22},
        {"PPPP reply", kPeripheral, 0x34, 0, true, GenRep, 30},
        {"PPPP of another kind", kPeripheral, 0x35, 0, false, 0, 0},
        {"PPPP of the main board's sender type", PKT_SNDR_TYPE_MAIN_BOARD, 0x31, 0, false, 0, 0},
        {"General reply with the echo-reply flag", kPeripheral, 0x54, PKT_FLAG_ECHOREP, true, GenRep, 26},
        {"echo reply of the main board", PKT_SNDR_TYPE_MAIN_BOARD, 0x54, PKT_FLAG_ECHOREP, true, GenRep, 26},
        {"General reply without a flag", kPeripheral, 0x54, 0, false, 0, 0},
        {"General command", kPeripheral, 0x51, PKT_FLAG_ECHOREP, false, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        i32 rc = Deliver(Packet(r.sndr, r.msgType, r.flags, kPayload, kOther), kOther);
        // Drained before the result is looked at, so a record queued by a refused packet is
        // counted in its own row and not in the next one.
        std::vector<Record> got = Drain();
        if (!r.delivered) {
            EXPECT_EQ(-1, rc);
            EXPECT_TRUE(got.empty());
            continue;
        }
        EXPECT_EQ(0, rc);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(PT_MSGQ_OBJ_PROT_RX, got[0].sender);
        EXPECT_EQ(r.code, got[0].code);
        EXPECT_EQ(r.sub, got[0].sub);
        // The received record carries no first block; the payload, without the packet header, is
        // the second.
        EXPECT_EQ(0, got[0].block1);
        EXPECT_EQ(kPayload, got[0].block2);
    }
}

// Before the application names the main board, its commands are taken from any source and
// teach the board the main board's protocol version; afterwards only its own address counts.
TEST_F(RxDispatch, MainBoardCommandsBeforeAndAfterTheAddressIsSet)
{
    // versionAfter is 0 where the packet must teach nothing. The request of version 15 is such a
    // case: it is delivered, yet only commands (0x21) change the stored version.
    struct Row {
        const char* what;
        u32 ravn, src;
        u8 msgType, flags, version;
        bool delivered;
        u8 versionAfter;
    } rows[] = {
        {"command, no address set", 0, kOther, 0x21, 0, 17, true, 17},
        {"reliable command, no address set", 0, kMainBoard, 0x21, PKT_FLAG_ACKREQ, 16, true, 16},
        {"request, no address set", 0, kOther, 0x23, 0, 15, true, 0},
        {"command from the main board", kMainBoard, kMainBoard, 0x21, 0, 19, true, 19},
        {"command from another source", kMainBoard, kOther, 0x21, 0, 19, false, 0},
        {"reply from another source", kMainBoard, kOther, 0x24, 0, 19, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Address and version are set again for each row, so no row depends on what an earlier one
        // taught.
        ptKTSProtSetRAVNAddr(r.ravn, 0xFFFFFF00);
        g_ucRAVNProtVersion = 0;
        i32 rc = Deliver(Packet(PKT_SNDR_TYPE_MAIN_BOARD, r.msgType, r.flags, kPayload, r.src, r.version), r.src);
        std::vector<Record> got = Drain();
        EXPECT_EQ(r.delivered ? 0 : -1, rc);
        ASSERT_EQ(r.delivered ? 1u : 0u, got.size());
        if (r.delivered) {
            EXPECT_EQ(r.msgType == 0x21 ? MPPPCmd : r.msgType == 0x23 ? MPPPReq : MPPPRep, got[0].code);
            EXPECT_EQ((u32)PT_SUBMSG_UC_RECV, got[0].sub);
            EXPECT_EQ(kPayload, got[0].block2);
        }
        // Checked for refused packets too: a command of version 19 from another source must leave
        // the stored version at 0.
        EXPECT_EQ(r.versionAfter, g_ucRAVNProtVersion);
    }
}

// A reliable command before the address is set reaches the application once: the resend
// that follows a lost acknowledgement is acknowledged again and dropped as a duplicate.
TEST_F(RxDispatch, ReliableCommandBeforeTheAddressIsSetIsDeliveredOnce)
{
    // Both deliveries use the same bytes, sequence number 300 included, which is what makes the
    // second one a resend.
    Bytes pkt = Packet(PKT_SNDR_TYPE_MAIN_BOARD, 0x21, PKT_FLAG_ACKREQ, kPayload, kOther, 18, 300);
    EXPECT_EQ(0, Deliver(pkt, kOther));
    EXPECT_EQ(-1, Deliver(pkt, kOther));
    std::vector<Record> got = Drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(MPPPCmd, got[0].code);
    EXPECT_EQ(kPayload, got[0].block2);
}

// Needs no fixture, since the conversion works on the slot alone.
TEST(RxHeader, ConvertedToHostOrderInPlace)
{
    PtRxBuffer s;
    memset(&s, 0, sizeof s);
    // Four single bytes, then five 16-bit fields in network order from byte 4 on.
    const u8 wire[PKT_HEADER_LEN] = {18, 0x21, 0x21, 0x04, 0x00, 0x09, 0x12, 0x34, 0xFF, 0xFE, 0xAB, 0xCD, 0x01, 0x02};
    memcpy(s.data, wire, sizeof wire);
    s.length = PKT_HEADER_LEN + 9;
    ASSERT_EQ(0, ptPktRxConvHdrNetToHost(&s));
    EXPECT_EQ(0, memcmp(s.data, wire, 4)) << "the byte fields stay";
    const u16 want[5] = {0x0009, 0x1234, 0xFFFE, 0xABCD, 0x0102};
    for (int i = 0; i < 5; ++i) {
        u16 v;
        // Reads the field in the host's own order: wire bytes 12 34 must give 0x1234 whatever the
        // byte order of the machine.
        memcpy(&v, s.data + 4 + 2 * i, 2);
        EXPECT_EQ(want[i], v) << "field at byte " << 4 + 2 * i;
    }
    // One byte short of a header is refused, and so is a null slot.
    s.length = PKT_HEADER_LEN - 1;
    EXPECT_EQ(-1, ptPktRxConvHdrNetToHost(&s));
    EXPECT_EQ(-1, ptPktRxConvHdrNetToHost(nullptr));
}

} // namespace
