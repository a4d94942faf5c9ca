// Duplicate check on a clock stepped by hand, validity of received packets, and the
// protocol's start and stop (in this test's own network and IPC namespaces).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/board_state.h"
#include "platform/board_root.h"
#include "protocol/pt_clock.h"
#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_pkt_rx.h"
#include "protocol/pt_pkt_tx.h"
#include "protocol/pt_prot.h"
#include "protocol/pt_timer.h"

namespace {

// Shared by the duplicate tests and not reset between them, so fake time runs on from one test
// into the next.
PtTime g_now = {500, 0};
void FakeClock(PtTime* t) { *t = g_now; }
// Adds the part below a second first, then carries whole seconds out of usec before the modulo
// drops them. From 500 s and 900000 us, 2150 ms gives usec 1050000, then sec 500 + 2 + 1 = 503 and
// usec 50000.
void Advance(u32 ms)
{
    g_now.usec += (i32)(ms % 1000) * 1000;
    g_now.sec += (i32)(ms / 1000) + g_now.usec / 1000000;
    g_now.usec %= 1000000;
}

u32 Ip(const char* dotted)
{
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

class DupCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        ptClockSetSource(FakeClock);
        ptPktRxInitDChk();
    }
    void TearDown() override
    {
        // Let everything expire so that heap nodes are swept before the next test.
        Advance(10000);
        // The two addresses add up to 11 and 12, so each round makes a check in both buckets.
        for (int i = 0; i < 12; ++i) {
            ptPktRxCheckDupMsg(Ip("10.0.0.1"), 1, (u16)i, 0);
            ptPktRxCheckDupMsg(Ip("10.0.0.2"), 1, (u16)i, 0);
        }
        // The first loop left fresh entries of its own. The second jump ages those too, and the
        // sequence numbers from 100 up differ from the ones just used.
        Advance(10000);
        for (int i = 0; i < 12; ++i) {
            ptPktRxCheckDupMsg(Ip("10.0.0.1"), 1, (u16)(100 + i), 0);
            ptPktRxCheckDupMsg(Ip("10.0.0.2"), 1, (u16)(100 + i), 0);
        }
        ptClockSetSource(nullptr);
    }
};

TEST_F(DupCheck, RepeatWithin3000msIsADuplicate)
{
    // The rows form one history: afterMs counts from the row before, and a result depends on what
    // the earlier rows left behind.
    struct Step {
        const char* what;
        u32 afterMs;
        const char* addr;
        u16 port, seq, ck;
        bool dup;
    } steps[] = {
        {"first", 0, "10.10.10.2", 5588, 1, 0xAAAA, false},
        {"again", 100, "10.10.10.2", 5588, 1, 0xAAAA, true},
        {"again at 2999 ms", 2999, "10.10.10.2", 5588, 1, 0xAAAA, true},
        {"again at 3000 ms", 3000, "10.10.10.2", 5588, 1, 0xAAAA, false},
        {"other checksum", 10, "10.10.10.2", 5588, 1, 0xBBBB, false},
        {"the replaced one", 10, "10.10.10.2", 5588, 1, 0xAAAA, false},
        {"other port", 10, "10.10.10.2", 5589, 1, 0xAAAA, false},
        {"B between", 10, "10.10.10.2", 5588, 2, 0x0002, false},
        {"A after B", 10, "10.10.10.2", 5588, 1, 0xAAAA, false},
    };
    // The third row comes 3099 ms after the first packet and is still a duplicate, so the repeat
    // at 100 ms renewed the time. The rows with 0xBBBB and with sequence 2 show that one packet is
    // remembered per address and port: a new one replaces it, and the older one then counts as
    // new.
    for (const Step& s : steps) {
        Advance(s.afterMs);
        EXPECT_EQ(s.dup, ptPktRxCheckDupMsg(Ip(s.addr), htons(s.port), s.seq, s.ck)) << s.what;
    }
}

TEST_F(DupCheck, BucketsByTheSumOfTheAddressBytes)
{
    // The byte sums are 32, 33 and 2, and their parity picks the bucket: even goes to 0, odd to 1.
    EXPECT_EQ(0, ptPktRxGetHashIndex(Ip("10.10.10.2")));
    EXPECT_EQ(1, ptPktRxGetHashIndex(Ip("10.10.10.3")));
    EXPECT_EQ(0, ptPktRxGetHashIndex(Ip("1.1.0.0")));
}

TEST_F(DupCheck, SixSourcesOfOneBucketUseHeadPoolAndHeapThenGiveThemBack)
{
    // The byte sums run from 12 to 22 in steps of 2, so the six sources share bucket 0.
    const char* even[] = {"10.0.0.2", "10.0.0.4", "10.0.0.6", "10.0.0.8", "10.0.0.10", "10.0.0.12"};
    for (const char* a : even)
        EXPECT_FALSE(ptPktRxCheckDupMsg(Ip(a), 1, 1, 1)) << a;
    EXPECT_EQ(6u, ptPktRxDChkCount(0));
    EXPECT_EQ(0u, ptPktRxDChkStcFree());
    Advance(3000);
    ptPktRxCheckDupMsg(Ip("10.0.0.2"), 1, 2, 2); // a check of the bucket sweeps its expired nodes
    EXPECT_EQ(1u, ptPktRxDChkCount(0));
    // Before the sweep no pool node was free and now three are, with one entry left. The six were
    // thus one head, three pool nodes and two heap nodes.
    EXPECT_EQ(3u, ptPktRxDChkStcFree());
    for (const char* a : even)
        EXPECT_FALSE(ptPktRxCheckDupMsg(Ip(a), 1, 1, 1)) << a << " is new again";
}

TEST_F(DupCheck, CleaningPassSweepsTheOtherBucket)
{
    ptPktRxCheckDupMsg(Ip("10.0.0.2"), 1, 1, 1);
    ptPktRxCheckDupMsg(Ip("10.0.0.4"), 1, 1, 1);
    EXPECT_EQ(2u, ptPktRxDChkCount(0));
    Advance(3000);
    for (u16 i = 0; i < 12; ++i)
        ptPktRxCheckDupMsg(Ip("10.0.0.3"), 1, i, i); // every 6th check cleans, alternating
    EXPECT_EQ(1u, ptPktRxDChkCount(0)) << "the chain node went; heads are only cleared";
}

std::vector<u8> Hex(const std::string& h)
{
    std::vector<u8> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back((u8)std::stoul(h.substr(i, 2), nullptr, 16));
    return v;
}

PtRxBuffer Slot(const std::vector<u8>& data, const char* src)
{
    PtRxBuffer s;
    memset(&s, 0, sizeof s);
    memcpy(s.data, data.data(), data.size());
    s.length = (i32)data.size();
    s.source.sin_family = AF_INET;
    s.source.sin_addr.s_addr = Ip(src);
    s.source.sin_port = htons(5588);
    return s;
}

TEST(ReceiveValidity, LengthChecksumAndMacWithTheAddressRules)
{
    // In the wire strings byte 2 is the type, 3 the flags, 4-5 the payload length, 6-7 the
    // sequence number and 10-11 the checksum; the payload starts at byte 14. The first two rows
    // carry the same bytes and differ in src alone, so the sender's address decides between them.
    struct Row {
        const char* what;
        std::string wire;
        const char* src;
        int cut;
        bool valid;
    } rows[] = {
        {"event from its sender", "1225220400030001ffff6a0d061b616263", "10.10.10.253", 0, true},
        {"event from another address", "1225220400030001ffff6a0d061b616263", "10.10.10.2", 0, false},
        {"ack", "12251201000000010007dbd1f921", "10.10.10.253", 0, true},
        {"short-MAC ack, any sender", "12251281000000010007db51be19", "10.9.9.9", 0, true},
        {"short-MAC event", "12252284000c0002fffff0d1dfa8fefefefe00021f0001aabbcc", "10.10.10.253", 0, true},
        {"one byte missing", "1225220400030001ffff6a0d061b616263", "10.10.10.253", 1, false},
        {"bad checksum", "1225220400030001ffff6a0e061b616263", "10.10.10.253", 0, false},
        {"payload longer than announced", "1225220400020001ffff6a0d061b616263", "10.10.10.253", 0, false},
    };
    for (const Row& r : rows) {
        std::vector<u8> d = Hex(r.wire);
        // The datagram is shortened after its header was made: 17 bytes become 16 while the header
        // still announces 3 payload bytes after the 14 of the header.
        d.resize(d.size() - (size_t)r.cut);
        PtRxBuffer s = Slot(d, r.src);
        EXPECT_EQ(r.valid, ptPktRxCheckPktValidity(&s)) << r.what;
    }
}

TEST(ReceiveValidity, HeaderClaimingMoreThanArrivedIsNeverRead)
{
    // 14 bytes announcing 1006: the checks stop at the length, so nothing past 14 is read.
    std::vector<u8> d = Hex("1225210403ee0001ffff00000000");
    PtRxBuffer* s = new PtRxBuffer;
    *s = Slot(d, "10.10.10.2");
    memset(s->data + 14, 0xAB, sizeof s->data - 14);
    EXPECT_FALSE(ptPktRxCheckPktValidity(s));
    delete s;
}

TEST(ReceiveBuffer, OneSlotTakenAndReleasedByIndexOrPointer)
{
    ptPktRxInitRcvBuffer();
    ASSERT_EQ(0, ptPktRxGetFreeBufIndex());
    PtRxBuffer* slot = ptPktRxGetFreeBufPtr();
    ASSERT_NE(nullptr, slot);
    // Setting the length is what makes the slot count as taken. The two calls above did not, as
    // the second still got the slot.
    slot->length = 20; // holding a datagram
    EXPECT_EQ(-1, ptPktRxGetFreeBufIndex());
    EXPECT_EQ(nullptr, ptPktRxGetFreeBufPtr());
    struct Row {
        i32 index;
        i32 result;
    } rows[] = {{-1, -1}, {(i32)PT_RX_BUF_COUNT, -1}, {0, 0}};
    for (const Row& r : rows)
        EXPECT_EQ(r.result, ptPktRxReleaseBufIndex(r.index)) << "index " << r.index;
    EXPECT_EQ(0, ptPktRxGetFreeBufIndex());
    EXPECT_EQ(-1, slot->descriptor);
    EXPECT_EQ(-1, ptPktRxReleaseBufPtr(nullptr));
}

TEST(ProtocolStart, StartsOnceStopsCleanlyAndUndoes)
{
    char dir[] = "/tmp/pt_receive_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    brd_set_root(dir);
    EXPECT_EQ(0, ptKTSProtTerminate()) << "before any start";
    g_dwLocalIpAddr = Ip("127.0.0.1");
    ASSERT_EQ(0, ptKTSProtInitialize(0));
    EXPECT_TRUE(g_blKTSProtInited);
    EXPECT_TRUE(g_blPktRxThreadActive);
    EXPECT_TRUE(g_blPktTxThreadActive);
    EXPECT_EQ(g_siPktRxSocket, g_siPktTxSocket);
    EXPECT_EQ(htons(5588), ptPktTxGetSigPort());
    EXPECT_EQ(0, ptKTSProtInitialize(0)) << "a second start does nothing";
    EXPECT_EQ(0, ptPktTxSetIPToSValue(0xB8));
    int tos = 0;
    socklen_t len = sizeof tos;
    getsockopt(g_siPktTxSocket, IPPROTO_IP, IP_TOS, &tos, &len);
    EXPECT_EQ(0xB8, tos);

    // A stop record with one wrong marker leaves the threads running.
    i32 h = ptPktRxQueueHandle(PT_MSGQ_OBJ_PROT_RX);
    // This record has the first marker right and the second wrong. The one for the transmit thread
    // is the reverse, so each marker is tried on its own.
    ptMsgQSendType2Msg(h, 5, GenCmd, 0, PT_STOP_MARK_1, 1);
    i32 tx = ptPktRxQueueHandle(PT_MSGQ_OBJ_PROT_TX);
    ptMsgQSendType2Msg(tx, 4, GenCmd, 0, 1, PT_STOP_MARK_2);
    // Gives the threads time to take the records from their queues. Without the wait the flags
    // could be true just because nothing had been read yet.
    ptTmrMSleep(80);
    EXPECT_TRUE(g_blPktRxThreadActive);
    EXPECT_TRUE(g_blPktTxThreadActive);

    EXPECT_EQ(0, ptKTSProtTerminate());
    EXPECT_FALSE(g_blPktRxThreadActive);
    EXPECT_FALSE(g_blPktTxThreadActive);
    EXPECT_EQ(-1, g_siPktRxSocket);
    EXPECT_EQ(-1, g_siPktTxSocket);
    EXPECT_EQ(-1, g_siPktRxMCSocket);
    EXPECT_EQ(0xFFFF, ptPktTxGetSigPort());

    // Port 5588 taken: the start fails and leaves nothing started.
    int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5588);
    ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    EXPECT_EQ(-1, ptKTSProtInitialize(0));
    EXPECT_FALSE(g_blKTSProtInited);
    EXPECT_EQ(-1, g_siPktRxSocket);
    // Registering serves as a probe here: it gives the invalid id when the timers are not running.
    EXPECT_EQ(PT_TMR_INVALID_ID, ptTmrRegister(
                                     10, 0, 0, -1, [](u32, u32, uintptr_t) { return 0; }, 0, nullptr))
        << "the timers were stopped again";
    close(blocker);
    char cfg[300];
    snprintf(cfg, sizeof cfg, "rm -rf %s", dir);
    EXPECT_EQ(0, system(cfg));
}

} // namespace
