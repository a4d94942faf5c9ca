// Packet header, checksum and authentication code: the system's check vectors (default key),
// the arithmetic of the MAC's steps, and the header built from a record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/pt_msg_record.h"
#include "protocol/pt_pkt_format.h"
#include "protocol/pt_pkt_header.h"
#include "protocol/pt_prot.h"

namespace {

// Checks the packet checksum, the authentication code and the header fields against fixed wire
// bytes and computed residues. Hex turns a written packet into bytes, Ip gives an address in
// network order, and Record builds the queue record from which a header is made. In the 14-byte
// header the payload length is at bytes 4 and 5, the sequence number at 6, the acknowledged number
// at 8, the checksum at 10 and the MAC at 12. MAC key and sequence counter are global to the code
// under test, so tests set or restore them.
std::vector<u8> Hex(const std::string& h)
{
    std::vector<u8> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back((u8)std::stoul(h.substr(i, 2), nullptr, 16));
    return v;
}

u32 Ip(const char* dotted)
{
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr; // network order
}

// Each row is a whole packet whose stored checksum and MAC must come out again when computed from
// it. The short-MAC acknowledgement is computed with the constant PKT_MAC_ADDR_ACK in place of a
// board address.
TEST(PacketMac, SystemCheckVectors)
{
    struct Row {
        const char* name;
        const char* wire;
        u32 addrNet;
    } rows[] = {
        {"event abc", "1225220400030001ffff6a0d061b616263", Ip("10.10.10.253")},
        {"ack of 7", "12251201000000010007dbd1f921", Ip("10.10.10.253")},
        {"short-MAC ack of 7", "12251281000000010007db51be19", htonl(PKT_MAC_ADDR_ACK)},
        {"short-MAC event 12 bytes", "12252284000c0002fffff0d1dfa8fefefefe00021f0001aabbcc", Ip("10.10.10.253")},
    };
    ptPktCmnSetMACKey(PKT_MAC_DEFAULT_KEY);
    for (const Row& r : rows) {
        std::vector<u8> p = Hex(r.wire);
        // The packet's own flag byte chooses the MAC form, so a row cannot be checked with the
        // wrong one.
        bool full = (p[3] & PKT_FLAG_SHORTMAC) == 0;
        EXPECT_EQ(ptPktGetBe16(&p[10]), ptPktCmnBuildChecksum(p.data())) << r.name;
        EXPECT_EQ(ptPktGetBe16(&p[12]), ptPktCmnBuildMAC(p.data(), r.addrNet, full)) << r.name;
    }
}

// The checksum is the complement of the one's complement sum. Header words 0x1225, 0x2204, 0x0003,
// 0x0001 and 0xFFFF give 0x342D with the carry added back; 0x6162 and then 0x0063 make 0x95F2,
// whose complement is 0x6A0D. Had the last byte been added as 0x6300, the result would differ.
TEST(PacketMac, OddPayloadAddsItsLastByteLowOrder)
{
    std::vector<u8> p = Hex("1225220400030001ffff"
                            "0000"
                            "0000"
                            "616263");
    EXPECT_EQ(0x6A0D, ptPktCmnBuildChecksum(p.data()));
}

// The sum is 0x1225 + 0x1201 + 0 + 1 + 7 = 0x242E, and its complement 0xDBD1 is what the packet
// carries.
TEST(PacketMac, AcknowledgementChecksumCoversWordsZeroToFour)
{
    std::vector<u8> p = Hex("12251201000000010007dbd1f921");
    u16 a = ptPktCmnBuildChecksum(p.data());
    p.push_back(0x77); // bytes behind a payload of 0 are not read
    EXPECT_EQ(a, ptPktCmnBuildChecksum(p.data()));
}

TEST(PacketMac, MultiplicationsAreModularAsTheirNamesSay)
{
    // The fixed seed gives the same operands on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (int i = 0; i < 100000; ++i) {
        u16 x = (u16)rng(), y = (u16)rng();
        u32 prod = (u32)x * y;
        // Both sides are reduced because the functions may return an unreduced value: 0xFFFF times
        // 0xFFFF gives 0xFFFF below, which stands for 0 modulo 65535.
        ASSERT_EQ(prod % 65535u, ptPktCmnMul1(x, y) % 65535u) << x << " * " << y;
        ASSERT_EQ(prod % 65534u, ptPktCmnMul2(x, y) % 65534u) << x << " * " << y;
    }
    // The product is 0x06260060. Modulo 65535 the high half counts once, 0x0626 + 0x0060 = 0x0686;
    // modulo 65534 it counts twice, 0x0C4C + 0x0060 = 0x0CAC.
    EXPECT_EQ(0x0686, ptPktCmnMul1(0x1234, 0x5678));
    EXPECT_EQ(0x0CAC, ptPktCmnMul2(0x1234, 0x5678));
    EXPECT_EQ(0xFFFF, ptPktCmnMul1(0xFFFF, 0xFFFF));
}

// The four bytes of x and y are taken from the high end, and p gains one bit for each, set when
// the byte is 0x00 or 0xFF. Such a byte is exchanged for p, or for p's complement if it was 0xFF.
// In the second row p runs 0, 1, 3, 6, so 0x00 becomes 0x01 and 0xFF becomes 0xFC.
TEST(PacketMac, BytReplacesZeroAndFullBytes)
{
    struct Row {
        u16 x, y, x2, y2, p;
    } rows[] = {
        {0x0000, 0x00FF, 0x0103, 0x07F0, 0xF},
        {0x1200, 0xFF34, 0x1201, 0xFC34, 0x6},
        {0xFFFF, 0xFFFF, 0xFEFC, 0xF8F0, 0xF},
        {0x1234, 0x5678, 0x1234, 0x5678, 0x0},
    };
    for (const Row& r : rows) {
        // p starts with stray bits to show that the function sets it afresh and does not shift
        // into what was there.
        u16 x = r.x, y = r.y, p = 0xAAAA;
        ptPktCmnByt(&x, &y, &p);
        EXPECT_EQ(r.x2, x) << std::hex << r.x << "," << r.y;
        EXPECT_EQ(r.y2, y) << std::hex << r.x << "," << r.y;
        EXPECT_EQ(r.p, p) << std::hex << r.x << "," << r.y;
    }
}

TEST(PacketMac, ShortMacCoversHeaderAndNinePayloadBytes)
{
    std::vector<u8> p = Hex("12252284"
                            "0014"
                            "0002ffff00000000");
    for (int i = 0; i < 20; ++i)
        p.push_back((u8)(0x30 + i));
    u32 a = Ip("10.10.10.253");
    u16 shortMac = ptPktCmnBuildMAC(p.data(), a, false);
    u16 ck = ptPktCmnBuildChecksum(p.data());
    // Payload byte 12 lies beyond the nine that the short MAC reads, so the short MAC must stay
    // while the checksum, which covers the whole payload, must change.
    p[14 + 12] ^= 0x55;
    EXPECT_EQ(shortMac, ptPktCmnBuildMAC(p.data(), a, false));
    EXPECT_NE(ck, ptPktCmnBuildChecksum(p.data()));
    EXPECT_NE(ptPktCmnBuildMAC(p.data(), a, true), shortMac);

    std::vector<u8> q = Hex("12252284"
                            "0009"
                            "0002ffff00000000"
                            "616263646566676869");
    // With a payload of exactly nine bytes both forms read the same data and must agree.
    EXPECT_EQ(ptPktCmnBuildMAC(q.data(), a, true), ptPktCmnBuildMAC(q.data(), a, false));
}

TEST(PacketMac, MacFieldIsLeftOutChecksumFieldIsCovered)
{
    std::vector<u8> p = Hex("1225220400030001ffff6a0d061b616263");
    u32 a = Ip("10.10.10.253");
    u16 mac = ptPktCmnBuildMAC(p.data(), a, true);
    u16 ck = ptPktCmnBuildChecksum(p.data());
    p[12] = 0x99;
    p[13] = 0x11;
    EXPECT_EQ(mac, ptPktCmnBuildMAC(p.data(), a, true));
    EXPECT_EQ(ck, ptPktCmnBuildChecksum(p.data()));
    // The checksum skips its own field, but the MAC covers it; a sender therefore has to write the
    // checksum before the MAC.
    p[10] ^= 1;
    EXPECT_EQ(ck, ptPktCmnBuildChecksum(p.data()));
    EXPECT_NE(mac, ptPktCmnBuildMAC(p.data(), a, true));
}

TEST(PacketMac, KeyAndAddressChangeTheMac)
{
    std::vector<u8> p = Hex("1225220400030001ffff6a0d061b616263");
    u16 base = ptPktCmnBuildMAC(p.data(), Ip("10.10.10.253"), true);
    // The two addresses differ in a single bit, which must be enough to change the MAC.
    EXPECT_NE(base, ptPktCmnBuildMAC(p.data(), Ip("10.10.10.252"), true));
    ptPktCmnSetMACKey(0x01020304);
    EXPECT_NE(base, ptPktCmnBuildMAC(p.data(), Ip("10.10.10.253"), true));
    // The key outlives the test. The acknowledgement test at the end expects a default-key MAC
    // without setting the key itself.
    ptPktCmnSetMACKey(PKT_MAC_DEFAULT_KEY);
    EXPECT_EQ(base, ptPktCmnBuildMAC(p.data(), Ip("10.10.10.253"), true));
}

// A record of the given code, sub-message and sender with a payload of n bytes.
std::vector<u8> Record(u8 sender, u8 code, u32 sub, const std::vector<u8>& payload)
{
    std::vector<u8> rec(1024);
    u8 addr[10];
    ptPktTxMakeAddrInfoMC(addr);
    u16 plen = (u16)(10 + payload.size() + 12);
    ptMsgQWriteHeaderAll(rec.data(), sender, code, plen);
    ptMsgQWriteParamType3(rec.data(), sub, addr, 10, payload.data(), (u16)payload.size());
    return rec;
}

// The sender can decide the type for the same code and sub-message: GenReq 23 is 0x53 from sender
// 0 but 0x03 from sender 2. The last row, GenCmd 11 with type 0x01, is the record whose header the
// next test sees refused.
TEST(PacketHeader, TypeOfEveryRecord)
{
    struct Row {
        u8 sender, code;
        u32 sub;
        u8 type;
    } rows[] = {
        {0, MPPPEvt, 1, 0x22}, {0, MPPPEvt, 3, 0x22}, {0, MPPPReq, 1, 0x23}, {2, MPPPRep, 3, 0x24},
        {0, MPPPCmd, 1, 0x00}, {0, MPPPEvt, 2, 0x00}, {5, GenEvt, 1, 0x12},  {4, GenRep, 3, 0x14},
        {0, GenEvt, 1, 0x00},  {0, GenCmd, 10, 0x31}, {0, GenCmd, 12, 0x31}, {5, GenEvt, 14, 0x12},
        {5, GenEvt, 17, 0x12}, {0, GenEvt, 19, 0x32}, {0, GenReq, 23, 0x53}, {2, GenReq, 23, 0x03},
        {5, GenReq, 25, 0x53}, {2, GenReq, 25, 0x03}, {0, GenReq, 27, 0x33}, {5, GenRep, 31, 0x54},
        {0, GenRep, 31, 0x04}, {0, GenRep, 34, 0x54}, {0, GenRep, 37, 0x34}, {0, GenCmd, 11, 0x01},
    };
    for (const Row& r : rows) {
        std::vector<u8> rec = Record(r.sender, r.code, r.sub, {1, 2, 3});
        EXPECT_EQ(r.type, ptPktTxGetHeaderMsgType(rec.data()))
            << ptMsgCodeName(r.code) << " sub " << r.sub << " sender " << (int)r.sender;
    }
}

TEST(PacketHeader, SequenceCounterAndRefusedHeaders)
{
    ptPktTxResetSeqNo();
    u8 hdr[14];
    std::vector<u8> rec = Record(0, MPPPEvt, 1, {1, 2, 3});
    // The first number after a reset is 1. The last argument lands in bytes 8 and 9, and the
    // checksum and MAC fields are left 0 for later steps.
    ASSERT_EQ(0, ptPktTxSetPktHeader(hdr, rec.data(), PKT_FLAG_ACKREQ, 0xFFFF));
    const u8 want[] = {0x12, 0x25, 0x22, 0x04, 0x00, 0x03, 0x00, 0x01, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(want, hdr, 14));

    std::vector<u8> refused = Record(0, GenCmd, 11, {1});
    EXPECT_EQ(-1, ptPktTxSetPktHeader(hdr, refused.data(), 0, 0xFFFF));
    EXPECT_EQ(2, ptPktTxGetCurMsgSeqNo()) << "a refused header uses its number";

    while (ptPktTxGetCurMsgSeqNo() != 0xFFFD)
        ptPktTxGetNextSeqNoInc();
    // The counter goes from 0xFFFE to 0 and leaves out 0xFFFF, the value the acknowledged-number
    // field holds in the event above.
    EXPECT_EQ(0xFFFE, ptPktTxGetNextSeqNoInc());
    EXPECT_EQ(0, ptPktTxGetNextSeqNoInc());
    EXPECT_EQ(1, ptPktTxGetNextSeqNoInc());
}

TEST(PacketHeader, SenderTypeOfTheBoardsSenders)
{
    // Indexed by sender number; senders 1 to 3 have no type and give 0.
    const u8 want[] = {0x25, 0x00, 0x00, 0x00, 0x25, 0x25, 0x25};
    for (u8 s = 0; s <= 6; ++s) {
        std::vector<u8> rec = Record(s, MPPPEvt, 1, {1});
        EXPECT_EQ(want[s], ptPktTxGetHeaderSndrType(rec.data(), 0)) << "sender " << (int)s;
    }
}

TEST(PacketHeader, AcknowledgementRecordHasNoPayload)
{
    u8 rec[64];
    u8 addr[10];
    ptPktTxMakeAddrInfoMC(addr);
    u16 seq = 7;
    // The length 24 is made up as in Record: 10 address bytes, 2 payload bytes and 12 more.
    ptMsgQWriteHeaderAll(rec, 5, GenEvt, 24);
    ptMsgQWriteParamType3(rec, 14, addr, 10, &seq, 2);
    // Starts at a wrong value, so the check for 0 fails if the function leaves it untouched.
    u16 len = 99;
    EXPECT_EQ(1, ptPktTxAdjustAckNakMsgLen(rec, &len));
    EXPECT_EQ(0, len);
    u8 hdr[14];
    ptPktTxResetSeqNo();
    ASSERT_EQ(0, ptPktTxSetPktHeader(hdr, rec, PKT_FLAG_ACK, 7));
    const u8 want[] = {0x12, 0x25, 0x12, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x07};
    EXPECT_EQ(0, memcmp(want, hdr, 10));
    ptPktTxSetChecksum(hdr);
    g_ulPtLocalIPAddr = 0x0A0A0AFD;
    ptPktTxSetMAC(hdr, 0);
    EXPECT_EQ(Hex("12251201000000010007dbd1f921"), std::vector<u8>(hdr, hdr + 14));
}

} // namespace
