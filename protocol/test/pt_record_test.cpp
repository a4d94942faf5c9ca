// Layouts of the inter-task record, byte by byte.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"

namespace {

// Copies with memcpy because the offsets need not be aligned, as with addr + 2. The bytes are
// taken in the machine's own order, unlike the length in the record header.
u32 NativeU32(const u8* p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
u16 NativeU16(const u8* p)
{
    u16 v;
    memcpy(&v, p, 2);
    return v;
}

TEST(Record, HeaderLimitsAndByteOrder)
{
    // The limits are sender 6 and length 1020, which is a 1024-byte record less its 4 header
    // bytes.
    struct Row {
        u8 sender;
        u16 len;
        i32 result;
    } rows[] = {{0, 1020, 0}, {6, 0, 0}, {0, 1021, -1}, {7, 10, -1}, {0, 0xFFFF, -1}};
    for (const Row& r : rows) {
        u8 rec[8] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(r.result, ptMsgQWriteHeaderAll(rec, r.sender, 3, r.len))
            << "sender " << (int)r.sender << " len " << r.len;
        if (r.result != 0) {
            EXPECT_EQ(0xEE, rec[0]) << "nothing written";
        }
    }
    u8 rec[4];
    ptMsgQWriteHeaderAll(rec, 5, MPPPCmd, 300);
    // The length 300 is 0x012C and is stored high byte first.
    const u8 want[] = {5, 4, 0x01, 0x2C};
    EXPECT_EQ(0, memcmp(want, rec, 4));
    EXPECT_EQ(-1, ptMsgQWriteHeaderAll(nullptr, 0, 0, 0));
}

TEST(Record, Type3WithAddressAndPayload)
{
    u8 rec[64];
    // The filler is checked at rec[35], the first byte after a record of 4 + 31 bytes, to catch a
    // write past the end.
    memset(rec, 0xCC, sizeof rec);
    u8 addr[10], pay[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(10, ptPktTxMakeAddrInfoMC(addr));
    ASSERT_EQ(0, ptMsgQWriteHeaderAll(rec, 0, MPPPEvt, 31));
    // The result is the parameter length without the header: 4 bytes for the first value, then 2
    // zero bytes, 2 length bytes and the data for each block, so 4 + (4 + 10) + (4 + 9) = 31.
    EXPECT_EQ(31, ptMsgQWriteParamType3(rec, 3, addr, 10, pay, 9));
    EXPECT_EQ(3u, NativeU32(rec + 4));
    EXPECT_EQ(0, NativeU16(rec + 8));
    EXPECT_EQ(10, NativeU16(rec + 10));
    EXPECT_EQ(0, memcmp(rec + 12, addr, 10));
    EXPECT_EQ(0, NativeU16(rec + 22));
    EXPECT_EQ(9, NativeU16(rec + 24));
    EXPECT_EQ(0, memcmp(rec + 26, pay, 9));
    EXPECT_EQ(0xCC, rec[35]);
    // The group address info: 239.20.19.50 and 6254 in host order.
    EXPECT_EQ(2, addr[0]);
    EXPECT_EQ(4, addr[1]);
    EXPECT_EQ(0xEF141332u, NativeU32(addr + 2));
    EXPECT_EQ(7, addr[6]);
    EXPECT_EQ(2, addr[7]);
    EXPECT_EQ(6254, NativeU16(addr + 8));

    u32 sub;
    u8 *b1, *b2;
    u16 l1, l2;
    // The reader hands out pointers into rec, not copies, so they last no longer than the record
    // does.
    ASSERT_EQ(0, ptMsgQGetParamType3(rec, &sub, &b1, &l1, &b2, &l2));
    EXPECT_EQ(rec + 12, b1);
    EXPECT_EQ(rec + 26, b2);
    EXPECT_EQ(10, l1);
    EXPECT_EQ(9, l2);
}

TEST(Record, EmptyType3AndRefusedBlocks)
{
    u8 rec[32];
    ptMsgQWriteHeaderAll(rec, 0, MPPPEvt, 12);
    EXPECT_EQ(12, ptMsgQWriteParamType3(rec, 1, nullptr, 0, nullptr, 0));
    // Preset to values an empty block cannot give, so the checks below show that the reader writes
    // all four outputs.
    u8 *b1 = rec, *b2 = rec;
    u16 l1 = 9, l2 = 9;
    ASSERT_EQ(0, ptMsgQGetParamType3(rec, nullptr, &b1, &l1, &b2, &l2));
    EXPECT_EQ(nullptr, b1);
    EXPECT_EQ(nullptr, b2);
    EXPECT_EQ(0, l1);
    EXPECT_EQ(0, l2);

    u8 before[32];
    memcpy(before, rec, sizeof rec);
    // A null block with a length of 4 is refused with 0, and the record stays as it was.
    EXPECT_EQ(0, ptMsgQWriteParamType3(rec, 1, nullptr, 4, nullptr, 0));
    EXPECT_EQ(0, memcmp(before, rec, sizeof rec));
}

TEST(Record, Type3WhoseBlocksOverrunTheRecordIsRefused)
{
    u8 rec[64] = {};
    ptMsgQWriteHeaderAll(rec, 0, MPPPEvt, 20);
    ptMsgQWriteParamType3(rec, 1, rec, 4, rec, 4);
    u16 bad = 900; // block 2 claims more than the parameter part holds
    // Block 1 takes bytes 12 to 15, so the second length sits at 18. With 900 in it, block 2 would
    // run from byte 20 to 919, while the record ends after 24 bytes.
    memcpy(rec + 18, &bad, 2);
    u8* b2;
    EXPECT_EQ(-1, ptMsgQGetParamType3(rec, nullptr, nullptr, nullptr, &b2, nullptr));
}

TEST(Record, CopyingReadersRefuseALengthNoRecordCanHold)
{
    struct Row {
        u16 paramLen;
        i32 result;
    } rows[] = {{0, 0}, {8, 0}, {1020, 0}, {1021, -1}, {0xFFFF, -1}};
    for (const Row& r : rows) {
        std::vector<u8> rec(PT_MSGQ_MAX_RECORD, 0);
        // The length bytes are set by hand because ptMsgQWriteHeaderAll refuses 1021 and more.
        rec[2] = (u8)(r.paramLen >> 8);
        rec[3] = (u8)r.paramLen;
        std::vector<u8> out(PT_MSGQ_MAX_RECORD);
        u16 len = 0;
        EXPECT_EQ(r.result, ptMsgQReadParamType0(rec.data(), out.data(), &len)) << "type 0, length " << r.paramLen;
        EXPECT_EQ(r.result, ptMsgQReadParamType1(rec.data(), nullptr, out.data(), &len))
            << "type 1, length " << r.paramLen;
    }
}

TEST(Record, Type4DataPointer)
{
    u8 rec[40] = {};
    ptMsgQWriteHeaderAll(rec, 0, GenCmd, 12);
    EXPECT_EQ(12, ptMsgQWriteParamType4(rec, 7, 0x11223344, nullptr, 0));
    u8* data = rec;
    u16 len = 1;
    ptMsgQGetParamType4(rec, nullptr, nullptr, &data, &len);
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0, len);
    u8 five[5] = {1, 2, 3, 4, 5};
    // Three 4-byte fields and 5 data bytes make 17. With the record header in front, the data
    // starts at 4 + 12 = 16.
    EXPECT_EQ(17, ptMsgQWriteParamType4(rec, 7, 0x11223344, five, 5));
    ptMsgQGetParamType4(rec, nullptr, nullptr, &data, &len);
    EXPECT_EQ(rec + 16, data);
    EXPECT_EQ(5, len);
}

TEST(Record, WritersReturnRecordSizeOrParameterLength)
{
    u8 rec[64];
    // The writers for types 0, 1 and 2 return the whole record with its 4-byte header, while those
    // for types 3 and 4 return the parameter length.
    EXPECT_EQ(4 + 5, ptMsgQWriteParamType0(rec, "abcde", 5));
    EXPECT_EQ(8 + 5, ptMsgQWriteParamType1(rec, 1, "abcde", 5));
    EXPECT_EQ(16, ptMsgQWriteParamType2(rec, 1, 2, 3));
    EXPECT_EQ(0, ptMsgQWriteParamPart(rec, 3, "x", 1));
    EXPECT_EQ(10, ptMsgQWriteParamPart(rec, 9, "x", 1));
}

class RecordSend : public ::testing::Test {
protected:
    // Runs once for the suite, so the tests share one queue. Each has to receive what it sent, or
    // the next would read the leftovers.
    static void SetUpTestSuite()
    {
        ptMsgQInitialize();
        tx = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_TX, 0);
        rx = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_RX, 1);
    }
    static i32 tx, rx;
};
i32 RecordSend::tx = -1;
i32 RecordSend::rx = -1;

TEST_F(RecordSend, MulticastEventRecord)
{
    u8 payload[20];
    memset(payload, 0x42, sizeof payload);
    ASSERT_EQ(0, ptMsgQSendMPPPEvtMC(tx, 0, payload, 20));
    u8 buf[1024];
    ASSERT_EQ(46, ptMsgQReceive(rx, buf, sizeof buf));
    u16 len = 0;
    ptMsgQReadHeaderParamLen(buf, &len);
    // 12 fixed bytes, 10 address bytes and 20 payload bytes make 42; the 46 received include the
    // header.
    EXPECT_EQ(42, len);
    EXPECT_EQ(MPPPEvt, buf[1]);
}

TEST_F(RecordSend, Type3BeyondTheRecordSizeIsRefusedWithoutWrap)
{
    std::vector<u8> big(70000, 1);
    // 65530 + 10 + 12 would wrap a 16-bit length to a small value.
    EXPECT_EQ(-1, ptMsgQSendType3Msg(tx, 0, MPPPEvt, 1, big.data(), 10, big.data(), 65530));
    // With a 10-byte first block the second may have 998 bytes at most: 10 + 998 + 12 = 1020,
    // while 999 gives 1021.
    EXPECT_EQ(-1, ptMsgQSendType3Msg(tx, 0, MPPPEvt, 1, big.data(), 10, big.data(), 999));
    EXPECT_EQ(0, ptMsgQSendType3Msg(tx, 0, MPPPEvt, 1, big.data(), 10, big.data(), 998));
    u8 buf[1024];
    EXPECT_EQ(1024, ptMsgQReceive(rx, buf, sizeof buf));
}

} // namespace
