// The retransmission store and the reliable send schedule, on a clock stepped by hand and a
// loopback socket that plays the peer (the test runs in its own network namespace).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/board_root.h"
#include "protocol/pt_clock.h"
#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_pkt_header.h"
#include "protocol/pt_pkt_reliable.h"
#include "protocol/pt_pkt_tx.h"
#include "protocol/pt_timer.h"

namespace {

PtTime g_now = {100, 0};
void FakeClock(PtTime* t) { *t = g_now; }
void Advance(u32 ms)
{
    g_now.usec += (i32)(ms % 1000) * 1000;
    g_now.sec += (i32)(ms / 1000) + g_now.usec / 1000000;
    g_now.usec %= 1000000;
}

// Position of a node in the ring. For a heap node the result is no ring position, and the
// full-ring test recognises it by a value not below PT_TX_RING_BYTES.
u32 Offset(const void* p) { return (u32)(static_cast<const u8*>(p) - ptPktTxRBufRingBase()); }

// Reserves a node and fills in payload length, sequence number and timeout, but does not register
// it: the caller does that next. Returns null when the store refuses the size.
PtTxBufHead* Reserve(u16 payload, u16 seq)
{
    PtTxBufHead* b = ptPktTxRBufReserveSpace(payload);
    if (b != nullptr) {
        u8* pkt = ptPktTxBufPacket(b);
        ptPktPutBe16(pkt + 4, payload);
        ptPktPutBe16(pkt + 6, seq);
        b->node.timeout = 150;
    }
    return b;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ptClockSetSource(FakeClock);
        ptMsgQInitialize();
        ptTmrInitialize();
        ptTmrKillAllDrct();
        ptPktTxInitRBuf();
    }
    void TearDown() override
    {
        // Timers can carry node addresses, so they go before the buffer those addresses point
        // into.
        ptTmrKillAllDrct();
        ptPktTxTermRBuf();
        ptClockSetSource(nullptr);
    }
};

TEST_F(StoreTest, NodeSizesFollowThePayload)
{
    struct Row {
        u16 payload;
        bool fits;
    } rows[] = {{0, true}, {1, true}, {1023, true}, {1024, true}, {1025, false}};
    for (const Row& r : rows) {
        PtTxBufHead* b = ptPktTxRBufReserveSpace(r.payload);
        EXPECT_EQ(r.fits, b != nullptr) << "payload " << r.payload;
        if (b == nullptr)
            continue;
        EXPECT_EQ(ptPktTxBufSize(r.payload), b->node.size) << "payload " << r.payload;
        EXPECT_EQ(0u, b->node.size % 4);
        EXPECT_EQ(0xFFFF, b->node.seq);
        // Cancelled in each round so that the next size starts from an empty ring, which equal
        // drain and fill show at the end.
        ptPktTxRBufCancelReservedSpace(b);
    }
    EXPECT_EQ(ptPktTxBufSize(1024), PT_TXBUF_MAX_SIZE);
    PtTxRBufStats s;
    ptPktTxRBufGetStats(&s);
    EXPECT_EQ(s.drain, s.fill) << "cancelled reservations leave the ring empty";
}

TEST_F(StoreTest, DrainFollowsReleasesInOrder)
{
    PtTxBufHead* a = Reserve(100, 1);
    PtTxBufHead* b = Reserve(100, 2);
    PtTxBufHead* c = Reserve(100, 3);
    for (PtTxBufHead* n : {a, b, c})
        ASSERT_EQ(0, ptPktTxRBufRegisterWithReservedSpace(n));
    PtTxRBufStats s;
    // b is released out of order. The node count falls to 2 at once, but the space of b stays
    // held, since the drain cannot pass the older a.
    ptPktTxRBufRemoveNode(b);
    ptPktTxRBufGetStats(&s);
    EXPECT_EQ(Offset(a), s.drain) << "a is still waiting";
    EXPECT_EQ(2u, s.ringNodes);
    ptPktTxRBufRemoveNode(a);
    ptPktTxRBufGetStats(&s);
    EXPECT_EQ(Offset(b), s.drain) << "the drain stops once past the node released";
    // The drain still stands at b, so this release takes it over both b and c up to the fill.
    ptPktTxRBufRemoveNode(c);
    ptPktTxRBufGetStats(&s);
    EXPECT_EQ(s.fill, s.drain);
    EXPECT_EQ(0u, s.ringNodes);
    EXPECT_EQ(1, ptPktTxRBufRemoveNode(c)) << "a second release is harmless";
}

TEST_F(StoreTest, FullRingWrapsMarksTheGapAndOverflowsToTheHeap)
{
    std::vector<PtTxBufHead*> nodes;
    u16 seq = 1;
    // The number of nodes depends on the ring size, so the loop goes on until a reservation lands
    // outside the ring. That last node is kept in the list too and is released with the others.
    for (;;) {
        PtTxBufHead* b = Reserve(1000, seq);
        ASSERT_NE(nullptr, b);
        if (!(Offset(b) < PT_TX_RING_BYTES)) { // the heap took it: the ring is full
            ptPktTxRBufRegisterWithReservedSpace(b);
            nodes.push_back(b);
            break;
        }
        ptPktTxRBufRegisterWithReservedSpace(b);
        nodes.push_back(b);
        ++seq;
    }
    PtTxRBufStats s;
    ptPktTxRBufGetStats(&s);
    EXPECT_EQ(1u, s.heapNodes);
    u32 fillBeforeWrap = s.fill;
    // Release the two oldest: the next ring node goes to the start, the old fill gets zeroes.
    ptPktTxRBufRemoveNode(nodes[0]);
    ptPktTxRBufRemoveNode(nodes[1]);
    PtTxBufHead* w = Reserve(1000, 999);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(0u, Offset(w));
    const u8* base = ptPktTxRBufRingBase();
    // The last ring byte is left out of the gap, and at most 16 bytes are looked at. With no gap
    // the loop does nothing.
    u32 gap = PT_TX_RING_BYTES - 1 - fillBeforeWrap;
    for (u32 i = 0; i < (gap < 16 ? gap : 16); ++i)
        EXPECT_EQ(0, base[fillBeforeWrap + i]) << "gap byte " << i;
    ptPktTxRBufRegisterWithReservedSpace(w);
    // Draining everything brings the drain round to the wrapped node and then to the fill.
    for (size_t i = 2; i < nodes.size(); ++i)
        ptPktTxRBufRemoveNode(nodes[i]);
    ptPktTxRBufGetStats(&s);
    // The older nodes are gone, so the drain has crossed the zeroed gap and stands at offset 0, on
    // w, which is still waiting.
    EXPECT_EQ(0u, s.drain);
    ptPktTxRBufRemoveNode(w);
    ptPktTxRBufGetStats(&s);
    EXPECT_EQ(s.fill, s.drain);
    EXPECT_EQ(0u, s.ringNodes);
    EXPECT_EQ(0u, s.heapNodes);
}

// Callback for timers that must be gone: being run at all is the failure.
i32 NeverCalled(u32, u32, uintptr_t)
{
    ADD_FAILURE() << "a timer reached a wiped node";
    return 0;
}

TEST_F(StoreTest, WipedRingTakesItsTimersWithIt)
{
    PtTxBufHead* a = Reserve(10, 1);
    PtTxBufHead* b = Reserve(10, 2);
    ptPktTxRBufRegisterWithReservedSpace(a);
    ptPktTxRBufRegisterWithReservedSpace(b);
    ptTmrRegister(300, PT_TMR_RETX_TAG | 1, (uintptr_t)a, -1, NeverCalled, 0, nullptr);
    ptTmrRegister(300, PT_TMR_RETX_TAG | 2, (uintptr_t)b, -1, NeverCalled, 0, nullptr);
    // a comes before b, so a null prev cannot be true. The store answers by dropping the whole
    // ring, a included, and not just the node being released.
    b->node.prev = nullptr; // links that contradict the list: the ring is wiped
    ptPktTxRBufRemoveNode(b);
    PtTxRBufStats s;
    ptPktTxRBufGetStats(&s);
    EXPECT_EQ(0u, s.ringNodes);
    int timers = 0;
    ptTmrForEach([](const PtTmrNode*, void* n) { ++*static_cast<int*>(n); }, &timers);
    EXPECT_EQ(0, timers);
    // Well past the 300 ms of both timers, so one that survived would fire here with the address
    // of a wiped node.
    Advance(1000);
    ptTmrAppTimerProcess();
}

// The peer: a loopback socket that records when each packet came (on the fake clock).
class ScheduleTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        root = "/tmp/pt_reliable_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&root[0]));
        brd_set_root(root);
        peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
        socklen_t len = sizeof sa;
        getsockname(peer, reinterpret_cast<sockaddr*>(&sa), &len);
        peerPort = ntohs(sa.sin_port);
        g_siPktTxSocket = socket(AF_INET, SOCK_DGRAM, 0);
        // Numbering starts over, so the first packet of a test has sequence number 1, which the
        // tests below name when they acknowledge or refuse it.
        ptPktTxResetSeqNo();
    }
    void TearDown() override
    {
        close(peer);
        close(g_siPktTxSocket);
        g_siPktTxSocket = -1;
        rmdir(root.c_str());
        StoreTest::TearDown();
    }
    // The address and port go into the address block in host order. The parameter length is 12
    // fixed bytes, 10 address bytes and the payload, so three payload bytes give 25.
    void SendEvent(const std::vector<u8>& payload, u32 dst = INADDR_LOOPBACK)
    {
        u8 addr[10] = {PT_ADDR_IE_IP, 4, 0, 0, 0, 0, PT_ADDR_IE_PORT, 2, 0, 0};
        memcpy(addr + 2, &dst, 4);
        memcpy(addr + 8, &peerPort, 2);
        u8 rec[1024];
        ptMsgQWriteHeaderAll(rec, 0, MPPPEvt, (u16)(22 + payload.size()));
        ptMsgQWriteParamType3(rec, 1, addr, 10, payload.data(), (u16)payload.size());
        ASSERT_EQ(0, ptPktTxMakeAndSendPkt(rec, PKT_FLAG_ACKREQ, 0));
    }
    // Packets waiting at the peer now.
    std::vector<std::vector<u8>> Take()
    {
        std::vector<std::vector<u8>> out;
        u8 buf[2048];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.emplace_back(buf, buf + n);
        return out;
    }
    // Steps the clock 10 ms at a time for ms, running the timers; the times packets went out.
    std::vector<u32> Run(u32 ms, std::vector<std::vector<u8>>* packets = nullptr)
    {
        std::vector<u32> at;
        // Both ends count, so Run(100) makes 11 passes and leaves the clock 110 ms further on. The
        // timers run before the peer is read, so a packet is noted at the step that sent it.
        for (u32 t = 0; t <= ms; t += 10) {
            ptTmrAppTimerProcess();
            for (auto& p : Take()) {
                at.push_back(t);
                if (packets)
                    packets->push_back(p);
            }
            Advance(10);
        }
        return at;
    }
    std::string root;
    int peer = -1;
    u16 peerPort = 0;
};

TEST_F(ScheduleTest, UnacknowledgedPacketGoesFiveTimesThenIsDropped)
{
    SendEvent({1, 2, 3});
    std::vector<std::vector<u8>> pk;
    std::vector<u32> at = Run(2000, &pk);
    // The waits between sends are 300, 170, 190 and 210 ms. Running on to 2000 ms leaves ample
    // time for a sixth send to show up.
    EXPECT_EQ((std::vector<u32>{0, 300, 470, 660, 870}), at);
    // The same bytes mean the same sequence number and checksum, which the receiver's duplicate
    // check compares.
    for (auto& p : pk)
        EXPECT_EQ(pk[0], p) << "resends are byte-identical";
    PtTxRBufStats s;
    ptPktTxRBufGetStats(&s);
    EXPECT_EQ(0u, s.ringNodes);
    EXPECT_EQ(s.fill, s.drain);
}

TEST_F(ScheduleTest, SecondPacketWaitsForTheFirstsAcknowledgement)
{
    SendEvent({1});
    SendEvent({2});
    std::vector<std::vector<u8>> pk;
    // 100 ms is under the first wait of 300 ms, so no resend mixes in and the one packet seen is
    // the first event, told by its payload byte at 14.
    Run(100, &pk);
    ASSERT_EQ(1u, pk.size());
    EXPECT_EQ(1, pk[0][14]);
    // Plays the peer's acknowledgement. The sequence number is read back from the packet, and the
    // address is in network order here, unlike the dst of SendEvent.
    ptTmrKillReTxDrct(ptPktGetBe16(&pk[0][6]), htonl(INADDR_LOOPBACK));
    pk.clear();
    std::vector<u32> at = Run(420, &pk);
    ASSERT_GE(pk.size(), 2u);
    EXPECT_EQ(0u, at[0]) << "released at the next expiry pass";
    EXPECT_EQ(2, pk[0][14]);
    EXPECT_EQ(170u, at[1]) << "its next wait is the second one";
}

TEST_F(ScheduleTest, NakResendsAtOnceAndTheNextWaitGrows)
{
    SendEvent({7});
    // Ends 60 ms after the send, well before the resend due at 300 ms, so the packet seen at 0 in
    // the next run comes from the call below.
    std::vector<u32> at = Run(50);
    ASSERT_EQ(1u, at.size());
    ASSERT_EQ(0, ptTmrPrioReTxDrct(1, htonl(INADDR_LOOPBACK)));
    at = Run(400);
    ASSERT_GE(at.size(), 2u);
    EXPECT_EQ(0u, at[0]);
    EXPECT_EQ(170u, at[1]);
}

TEST_F(ScheduleTest, AckReleasesTheNode)
{
    SendEvent({7, 7});
    Run(10);
    EXPECT_EQ(0, ptTmrKillReTxDrct(1, htonl(INADDR_LOOPBACK)));
    PtTxRBufStats s;
    ptPktTxRBufGetStats(&s);
    EXPECT_EQ(0u, s.ringNodes);
    // An unanswered packet would be sent again up to 870 ms, so silence for 1500 ms shows that the
    // timer went together with the node.
    EXPECT_TRUE(Run(1500).empty());
}

TEST_F(ScheduleTest, PacketWithoutATimerGoesOnceAndLeavesNothingBehind)
{
    ptTmrTerminate(); // no timer can be had
    SendEvent({9});
    EXPECT_EQ(1u, Take().size());
    PtTxRBufStats s;
    ptPktTxRBufGetStats(&s);
    EXPECT_EQ(0u, s.ringNodes);
    EXPECT_EQ(s.fill, s.drain) << "the node was released at once";
    ptTmrInitialize();
}

TEST_F(ScheduleTest, AddressInfoWithoutAnIpv4ElementSendsNothing)
{
    // The address element claims 6 bytes where IPv4 has 4, so there is no destination to send to,
    // and the space reserved for a reliable packet has to be given back.
    u8 addr[8] = {PT_ADDR_IE_IP, 6, 0, 0, 0, 0, 0, 0};
    u8 rec[64];
    u8 payload[3] = {1, 2, 3};
    ptMsgQWriteHeaderAll(rec, 0, MPPPEvt, 8 + 3 + 12);
    ptMsgQWriteParamType3(rec, 1, addr, 8, payload, 3);
    EXPECT_EQ(-1, ptPktTxMakeAndSendPkt(rec, PKT_FLAG_ACKREQ, 0));
    PtTxRBufStats s;
    ptPktTxRBufGetStats(&s);
    EXPECT_EQ(s.fill, s.drain) << "the reliable buffer went back";
}

// What the transmit thread makes of each kind of record.
TEST_F(ScheduleTest, DispatchChoosesTypeAndFlagsOrDrops)
{
    // type and flags count for rows with sent set. The two parameter requests differ in the sender
    // alone, so the sender takes part in the choice and not just the code and sub.
    struct Row {
        const char* what;
        u8 sender, code;
        u32 sub;
        bool sent;
        u8 type, flags;
    } rows[] = {
        {"event to the main board", 0, MPPPEvt, 1, true, 0x22, PKT_FLAG_ACKREQ},
        {"request to one address", 1, MPPPReq, 1, true, 0x23, 0},
        {"MPPP command", 0, MPPPCmd, 1, false, 0, 0},
        {"parameter request from sender 0", 0, GenReq, 25, true, 0x53, PKT_FLAG_ACKREQ | PKT_FLAG_SUBCTL},
        {"parameter request from sender 2", 2, GenReq, 25, false, 0, 0},
        {"echo request", 0, GenReq, 23, true, 0x53, PKT_FLAG_ECHOREQ},
        {"echo reply of the receive side", 5, GenRep, 31, true, 0x54, PKT_FLAG_ECHOREP},
        {"acknowledgement", 5, GenEvt, 14, true, 0x12, PKT_FLAG_ACK},
        {"PPPP request", 0, GenReq, 27, true, 0x33, PKT_FLAG_SHORTMAC},
        {"unknown general command", 0, GenCmd, 11, false, 0, 0},
        {"stop record with wrong markers", 4, GenCmd, 0, false, 0, 0},
    };
    u32 dst = INADDR_LOOPBACK;
    for (const Row& r : rows) {
        u8 addr[10] = {PT_ADDR_IE_IP, 4, 0, 0, 0, 0, PT_ADDR_IE_PORT, 2, 0, 0};
        memcpy(addr + 2, &dst, 4);
        memcpy(addr + 8, &peerPort, 2);
        u8 payload[12] = {0, 0, 0, 1, 0, 0, 0xA1, 0, 0, 0, 0, 0};
        u16 seq = 7;
        const void* block2 = payload;
        u16 len2 = sizeof payload;
        // An acknowledgement has a 2-byte sequence number as its block. It ends up in bytes 8-9 of
        // the packet header, with no payload, so the packet is 14 bytes long.
        if (r.code == GenEvt && r.sub == 14) {
            block2 = &seq;
            len2 = 2;
        }
        u8 rec[128];
        ptMsgQWriteHeaderAll(rec, r.sender, r.code, (u16)(10 + len2 + 12));
        ptMsgQWriteParamType3(rec, r.sub, addr, 10, block2, len2);
        // Dropped records return 0 as well, so what reaches the peer tells the cases apart. The
        // length is 4 header bytes, 22 fixed and address bytes and the block: 38 for a 12-byte
        // block, 28 for the acknowledgement.
        EXPECT_EQ(0, ptPktTxProcessRcvMsg(rec, 4 + 22 + len2)) << r.what;
        std::vector<std::vector<u8>> pk = Take();
        // Reliable ones stay in the store: settle them so that the next row starts clean.
        ptTmrKillAllDrct();
        ptPktTxInitRBuf();
        if (!r.sent) {
            EXPECT_TRUE(pk.empty()) << r.what;
            continue;
        }
        ASSERT_EQ(1u, pk.size()) << r.what;
        EXPECT_EQ(r.type, pk[0][2]) << r.what;
        EXPECT_EQ(r.flags, pk[0][3]) << r.what;
        if (r.type == 0x12) {
            EXPECT_EQ(14u, pk[0].size()) << r.what;
            EXPECT_EQ(7, ptPktGetBe16(&pk[0][8])) << r.what;
        }
    }
}

} // namespace
