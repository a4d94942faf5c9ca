// The receive path against arbitrary datagrams: whatever a peer sends, the handling of one
// datagram reads only the bytes that arrived. Most datagrams are made valid (checksum and MAC
// as the receiver computes them) so that they get past validation into the dispatch; the rest
// are cut, padded or announce another length. Under AddressSanitizer the unused tail of the
// receive slot is poisoned, so a single byte read past the datagram fails the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <random>

#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_pkt_format.h"
#include "protocol/pt_pkt_rx.h"
#include "protocol/pt_prot.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define RX_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define RX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define RX_POISON(p, n) ((void)(p), (void)(n))
#define RX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

const u32 kMainBoard = 0x0A0A0A02; // 10.10.10.2
const u32 kOther = 0x0A0A0A09;
const u32 kBoard = 0x0A0A0AFD;

// The address value the receiver keys the MAC with (the discovery rule aside).
u32 MacAddressValue(const u8* pkt, u32 srcHost)
{
    u8 cls = pkt[2] >> 4, flags = pkt[3];
    if (cls == PKT_CLASS_CONTROL && (flags & (PKT_FLAG_ACK | PKT_FLAG_NAK)) && (flags & PKT_FLAG_SHORTMAC))
        return htonl(PKT_MAC_ADDR_ACK);
    if (cls == PKT_CLASS_PPPP)
        return htonl(PKT_MAC_ADDR_PPPP);
    if (cls == PKT_CLASS_MPMP)
        return htonl(PKT_MAC_ADDR_MPMP);
    return htonl(srcHost);
}

class RxRobust : public ::testing::Test {
protected:
    void SetUp() override
    {
        ptMsgQInitialize();
        app = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_RX_NOWAIT, 0);
        ASSERT_GE(app, 0);
        ptKTSProtSetRAVNAddr(kMainBoard, 0xFFFFFF00);
        g_ulPtLocalIPAddr = kBoard;
        const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        memcpy(g_aucPtLocalMacAddr, mac, 6);
        ptPktRxInitDChk();
    }
    void TearDown() override { ptKTSProtSetRAVNAddr(0, 0xFFFFFF00); }
    void Drain()
    {
        u8 rec[PT_MSGQ_MAX_RECORD];
        while (ptMsgQReceive(app, rec, sizeof rec) > 0) {
        }
    }
    i32 app = -1;
};

TEST_F(RxRobust, ArbitraryDatagramsAreReadOnlyAsFarAsTheyArrived)
{
    std::mt19937 rng(20261221);
    auto pick = [&](u32 n) { return (u32)(rng() % n); };
    static const u8 kCodes[] = {28, 31, 0, 7, 0xA0};
    PtRxBuffer* slot = new PtRxBuffer;
    u32 valid = 0;
    for (int it = 0; it < 6000; ++it) {
        u8 pkt[PKT_MAX_DATAGRAM + 64];
        memset(pkt, 0, sizeof pkt);
        for (u8& b : pkt)
            b = (u8)rng();
        // Payload: mostly short; bundles short enough that their 10 ms pauses stay few.
        u32 len = pick(4) == 0 ? pick(PKT_MAX_PAYLOAD + 1) : pick(48);
        u8* p = pkt + PKT_HEADER_LEN;
        if (len > 6)
            p[6] = kCodes[pick(sizeof kCodes)];
        if (len > 8 && pick(2))
            ptPktPutBe16(p + 7, (u16)pick(len));
        if (len > 0 && pick(2))
            p[0] = (u8)(1 + pick(2)); // sub-control kinds
        if (len > 1 && pick(2))
            p[1] = (u8)(1 + pick(3));
        if (len > 6 && p[6] == 28 && len > 60)
            len = 60;
        pkt[0] = pick(2) ? 18 : (u8)rng();
        pkt[1] = pick(2) ? PKT_SNDR_TYPE_MAIN_BOARD : (u8)rng();
        pkt[2] = (u8)((pick(7) << 4) | pick(6));
        pkt[3] = (u8)rng();
        u16 announced = (u16)len;
        if (pick(8) == 0)
            announced = (u16)(len + pick(64)); // claims more than it carries
        ptPktPutBe16(pkt + 4, announced);
        u32 src = pick(3) == 0 ? kOther : (pick(8) == 0 ? kBoard : kMainBoard);
        ptPktPutBe16(pkt + 10, ptPktCmnBuildChecksum(pkt));
        ptPktPutBe16(pkt + 12, ptPktCmnBuildMAC(pkt, MacAddressValue(pkt, src), (pkt[3] & PKT_FLAG_SHORTMAC) == 0));
        u32 wire = len + PKT_HEADER_LEN;
        if (pick(16) == 0)
            wire = PKT_HEADER_LEN + pick(len + 1); // cut short
        if (wire > PKT_MAX_DATAGRAM)
            wire = PKT_MAX_DATAGRAM;

        memset(slot, 0, sizeof *slot);
        slot->descriptor = 100;
        slot->source.sin_family = AF_INET;
        slot->source.sin_addr.s_addr = htonl(src);
        slot->source.sin_port = htons((u16)(5588 + pick(2)));
        memcpy(slot->data, pkt, wire);
        slot->length = (i32)wire;
        RX_POISON(slot->data + wire, sizeof slot->data - wire);
        if (ptPktRxCheckPktValidity(slot))
            ++valid;
        i32 rc = ptPktRxHandleForTest(slot);
        RX_UNPOISON(slot->data + wire, sizeof slot->data - wire);
        ASSERT_TRUE(rc == 0 || rc == -1) << "iteration " << it;
        Drain();
    }
    delete slot;
    // The generator must reach the dispatch, not only the validation, to be worth anything.
    EXPECT_GT(valid, 3000u);
}

} // namespace
