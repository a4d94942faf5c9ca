// The DSPE adapter's byte layouts in both directions, the MAC table, and the bounds it keeps
// on messages that do not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vdsp/teth.h"
#include "vdsp/ut_log.h"

namespace {

const u8 kDspMac[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
const u8 kOtherMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};

// Assembles the value from bytes, low byte first, so the result does not depend on the host's byte
// order.
u16 get16(const u8* p) { return (u16)(p[0] | p[1] << 8); }

struct Sent {
    i32 count;
    u8 addr[TETH_ADDR_LEN];
    u8 bufs[TETH_MAX_BUFS][TETH_BUF_SIZE];
};

// fifoSize is given apart from the vector, so a test can claim less than the memory behind it and
// see whether anything past the claim is read.
Sent build(u16 flags, std::vector<u8> fifo, u32 fifoSize, u16 channel = 9)
{
    Sent s{};
    std::memcpy(s.addr + 8, kDspMac, 6);
    GtlMsg m{flags, (u16)fifoSize, channel, 0, fifoSize, fifo.data()};
    s.count = TETH_BuildBuffers(&m, s.addr, s.bufs);
    return s;
}

// A received message: the sender's address and its buffers.
struct Rx {
    u8 addr[TETH_ADDR_LEN] = {};
    u8 bufs[TETH_MAX_BUFS][TETH_BUF_SIZE] = {};
    // The sender's MAC sits in bytes 14 to 19, with kind and channel behind it, low byte first.
    // Sending uses bytes 8 to 13 for the destination, with the channel again at byte 22.
    Rx(const u8* from, u16 kind, u16 channel)
    {
        std::memcpy(addr + 14, from, 6);
        addr[20] = (u8)kind;
        addr[21] = (u8)(kind >> 8);
        addr[22] = (u8)channel;
        addr[23] = (u8)(channel >> 8);
    }
    // A buffer in the DSP's wire form: index, length, class, type, code, words.
    void put(int i, u8 index, u8 len, u8 cls, u8 type, u16 fcode, u16 words, u8 fill)
    {
        u8* b = bufs[i];
        b[0] = index;
        b[1] = len;
        b[2] = cls;
        b[3] = type;
        b[4] = (u8)fcode;
        b[5] = (u8)(fcode >> 8);
        b[6] = (u8)words;
        b[7] = (u8)(words >> 8);
        // Only the fill stops at the buffer's end. The header keeps the full word count, so a test
        // can state a false one without writing out of bounds.
        for (int k = 0; k < 2 * words && 8 + k < TETH_BUF_SIZE; k++)
            b[8 + k] = (u8)(fill + k);
    }
};

class Teth : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table outlives a test, so it is emptied first; an earlier entry for the same MAC
        // would win the lookup.
        rem_all_devices();
        ASSERT_EQ(0, add_eth_deviceId(kDspMac, 0));
    }
    void TearDown() override { rem_all_devices(); }
    std::string errors(const Rx& rx, i32 count, i32* rc, GtlMsg** out, u32* dev)
    {
        testing::internal::CaptureStdout();
        *rc = TETH_ParseReceived(rx.addr, rx.bufs, count, dev, out);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

} // namespace

TEST_F(Teth, TwoCommandsOfLengthsTenAndEightBecomeTwoBuffers)
{
    // The fifo order is length, index, type, class, code. A command begins on a multiple of four,
    // so the one of 10 bytes takes 12, and the zero length byte at offset 20 ends the walk.
    std::vector<u8> fifo = {10, 3, 0, 6, 0x40, 0x00, 0, 0, 0x34, 0x12, 0, 0, // padded to 12
                            8,  4, 1, 2, 0x25, 0x00, 0, 0, 0,    0,    0, 0};
    Sent s = build(3, fifo, 24);
    ASSERT_EQ(2, s.count);
    // On the wire, index and length change places, as do type and class, and a word count is put
    // in behind the code. It is the padded length less the 6 header bytes, halved: (12 - 6) / 2 =
    // 3 here, (8 - 6) / 2 = 1 for the second command.
    const u8 first[] = {3, 10, 6, 0, 0x40, 0x00, 3, 0, 0, 0, 0x34, 0x12, 0, 0};
    EXPECT_EQ(0, std::memcmp(first, s.bufs[0], sizeof first));
    EXPECT_EQ(0, s.bufs[0][14]);
    const u8 second[] = {4, 8, 2, 1, 0x25, 0x00, 1, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(second, s.bufs[1], sizeof second));
    EXPECT_EQ(9, get16(s.addr + 22)); // the message's channel
    EXPECT_EQ(0, std::memcmp(s.addr + 8, kDspMac, 6));
}

TEST_F(Teth, BootLoaderCommandsAreByteSwappedAndMassAssignmentIsBroadcast)
{
    const struct {
        u8 type;
        bool broadcast;
    } rows[] = {{0x1B, true}, {0x10, false}};
    for (const auto& r : rows) {
        // With flags 0 the header keeps its order, index first, and the size comes from the fifo:
        // (10 - 6) / 2 = 2 words. Only the two bytes within each data word change places.
        std::vector<u8> fifo = {5, 0, 4, r.type, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44};
        Sent s = build(0, fifo, 10);
        ASSERT_EQ(1, s.count);
        const u8 want[] = {5, 0, 4, r.type, 0x01, 0x02, 2, 0, 0x22, 0x11, 0x44, 0x33};
        EXPECT_EQ(0, std::memcmp(want, s.bufs[0], sizeof want)) << int(r.type);
        const u8 bc[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(r.broadcast, std::memcmp(s.addr + 8, bc, 6) == 0) << int(r.type);
    }
}

TEST_F(Teth, SendRefusesOrBoundsWhatDoesNotFit)
{
    // A first command longer than a short fifo: its words are read no further than the fifo.
    std::vector<u8> shortArea(64, 0xEE);
    shortArea[0] = 40;
    Sent s = build(0x000B, shortArea, 12);
    ASSERT_EQ(1, s.count);
    EXPECT_EQ(40, s.bufs[0][1]);
    // The stated length of 40 still sets the count, (40 - 6) / 2 = 17, though the fifo has only 6
    // data bytes.
    EXPECT_EQ(17, get16(s.bufs[0] + 6)); // the command's form is kept
    EXPECT_EQ(0xEE, s.bufs[0][8 + 5]);   // fifo byte 11
    EXPECT_EQ(0, s.bufs[0][8 + 6]);      // behind the fifo: zero, not read

    const struct {
        const char* name;
        u16 flags;
        std::vector<u8> fifo;
        u32 size;
    } refused[] = {
        {"command shorter than its header", 3, {4, 1, 0, 6, 0, 0, 0, 0}, 8},
        {"fifo shorter than a header", 3, {8, 1, 0, 6}, 4},
        {"empty fifo", 3, {0, 0, 0, 0}, 0},
        {"boot-loader command shorter than its header", 0, {1, 0, 4, 0}, 4},
        {"boot-loader command longer than a buffer", 0, std::vector<u8>(2000, 1), 2000},
    };
    for (const auto& r : refused) {
        testing::internal::CaptureStdout();
        Sent t = build(r.flags, r.fifo, r.size);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(TETH_ERR_NULL, t.count) << r.name;
        EXPECT_NE(std::string::npos, out.find("TETH_Write : ")) << r.name;
    }

    // Twelve commands of 8 bytes: refused whole; eleven go.
    std::vector<u8> many;
    // Eight bytes need no padding, so the fifo is 96 bytes long and a size of 88 cuts it exactly
    // behind the eleventh command, without a closing zero word.
    for (int i = 0; i < 12; i++)
        many.insert(many.end(), {8, (u8)i, 0, 2, 0x40, 0, 0, 0});
    testing::internal::CaptureStdout();
    EXPECT_EQ(TETH_ERR_NULL, build(3, many, (u32)many.size()).count);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("more than 11 commands"));
    EXPECT_EQ(11, build(3, many, 88).count);
}

TEST_F(Teth, ReceivedCommandsAreReorderedIntoTheFifo)
{
    Rx rx(kDspMac, 1, 5);
    rx.put(0, 7, 10, 2, 2, 0x0040, 3, 0xA0);
    rx.put(1, 0, 8, 6, 4, 0x0025, 1, 0xB0);
    GtlMsg* m = nullptr;
    u32 dev = 99;
    ASSERT_EQ(0, TETH_ParseReceived(rx.addr, rx.bufs, 2, &dev, &m));
    EXPECT_EQ(0u, dev);
    EXPECT_EQ(3, m->flags);
    EXPECT_EQ(5, m->channel);
    // Length 10 is padded to 12, length 8 needs no padding, and four zero bytes close the fifo.
    EXPECT_EQ(12u + 8u + 4u, m->fifoSize);
    EXPECT_EQ(m->fifoSize, m->length);
    const u8 first[] = {10, 7, 2, 2, 0x40, 0x00, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    EXPECT_EQ(0, std::memcmp(first, m->fifo, sizeof first));
    const u8 second[] = {8, 0, 4, 6, 0x25, 0x00, 0xB0, 0xB1};
    EXPECT_EQ(0, std::memcmp(second, m->fifo + 12, sizeof second));
    EXPECT_EQ(0u, m->fifo[20] | m->fifo[21] | m->fifo[22] | m->fifo[23]);
    TETH_FreeMsg(m);
}

// In the accepted rows the lowest flag bit goes with the reordered layout. Under kind 1, class 2
// is reordered but class 4 stays index first; kind 3 leaves class 2 as it arrived.
TEST_F(Teth, KindsGiveTheFlagsAndTheLayout)
{
    const struct {
        u16 kind;
        u8 cls;
        i32 rc;
        u16 flags;
        u8 fifo0; // first fifo byte: the length when reordered, the index when not
    } rows[] = {
        {1, 2, 0, 3, 10}, {1, 4, 0, 2, 7}, {2, 2, 0, 1, 10}, {3, 2, 0, 0, 7}, {4, 2, -1, 0, 0},
    };
    for (const auto& r : rows) {
        Rx rx(kDspMac, r.kind, 0xFFFF);
        // Class 4 is accepted with a length byte of 0, while the next test has a class 2 length of
        // 2 refused.
        rx.put(0, 7, r.cls == 4 ? 0 : 10, r.cls, 3, 0x9333, 3, 0);
        GtlMsg* m = nullptr;
        u32 dev;
        i32 rc;
        std::string out = errors(rx, 1, &rc, &m, &dev);
        EXPECT_EQ(r.rc, rc) << "kind " << r.kind;
        if (rc != 0) {
            EXPECT_EQ("Invalid Message from MSP\n", out);
            EXPECT_EQ(nullptr, m);
            continue;
        }
        EXPECT_EQ(r.flags, m->flags) << "kind " << r.kind;
        EXPECT_EQ(r.fifo0, m->fifo[0]) << "kind " << r.kind;
        TETH_FreeMsg(m);
    }
}

TEST_F(Teth, ReceiveDropsWhatDoesNotFitAndWhatNobodySent)
{
    // A length of 10 has room for 3 words, so 700 contradicts it, and a length of 2 cannot cover
    // the 6 header bytes.
    struct Row {
        const char* name;
        const u8* from;
        i32 count;
        u8 len;
        u16 words;
        const char* line;
    } rows[] = {
        {"unknown MAC", kOtherMac, 1, 10, 3, "TETH_RcvHandler : Unable to lookup device MAC \n"},
        {"more words than the length holds", kDspMac, 1, 10, 700,
         "TETH_RcvHandler : Message does not fit its length \n"},
        {"a length shorter than a header", kDspMac, 1, 2, 0, "TETH_RcvHandler : Message does not fit its length \n"},
        {"twelve buffers", kDspMac, 12, 10, 3, "TETH_RcvHandler : Too many commands in one message \n"},
    };
    for (const Row& r : rows) {
        Rx rx(r.from, 1, 0);
        // The buffers are all filled alike, so in the last row it is the count that gets the
        // message refused.
        for (int i = 0; i < TETH_MAX_BUFS; i++)
            rx.put(i, 1, r.len, 2, 2, 0x40, r.words, 0);
        GtlMsg* m = nullptr;
        u32 dev;
        i32 rc;
        std::string out = errors(rx, r.count, &rc, &m, &dev);
        EXPECT_NE(0, rc) << r.name;
        EXPECT_EQ(nullptr, m) << r.name;
        EXPECT_EQ(r.line, out) << r.name;
    }
    GtlMsg* m = nullptr;
    u32 dev;
    Rx rx(kDspMac, 1, 0);
    EXPECT_EQ(-1, TETH_ParseReceived(rx.addr, rx.bufs, 0, &dev, &m)); // silently
}

TEST_F(Teth, MacTableBucketsAndDuplicates)
{
    // Bytes 2-3 and 4-5 are XORed as two 16-bit numbers and cut to ten bits: 0x1B1C ^ 0x1D1E =
    // 0x0602, which gives bucket 0x202. The first two bytes take no part.
    EXPECT_EQ(((0x1B1Cu) ^ (0x1D1Eu)) & 0x3FF, TETH_MacBucket(kDspMac));
    EXPECT_EQ(0, add_eth_deviceId(kDspMac, 4)); // a second device with the same MAC
    u32 dev = 99;
    EXPECT_EQ(0, eth_deviceId_lookup(kDspMac, &dev));
    EXPECT_EQ(0u, dev); // the first one's id
    EXPECT_EQ(TETH_ERR_LOOKUP, eth_deviceId_lookup(kOtherMac, &dev));
    // Two MACs in one bucket are both found.
    const u8 same[6] = {0x00, 0x99, 0x1D, 0x1E, 0x1B, 0x1C};
    ASSERT_EQ(TETH_MacBucket(kDspMac), TETH_MacBucket(same));
    EXPECT_EQ(0, add_eth_deviceId(same, 3));
    EXPECT_EQ(0, eth_deviceId_lookup(same, &dev));
    EXPECT_EQ(3u, dev);
    rem_all_devices();
    EXPECT_EQ(TETH_ERR_LOOKUP, eth_deviceId_lookup(kDspMac, &dev));
}

TEST_F(Teth, AdapterCallsBeforeTheStart)
{
    void* h = nullptr;
    GtlDspeItfInfo info{};
    EXPECT_EQ(TETH_ERR_NOT_STARTED, TETH_Open(0, &info, 0, &h));
    EXPECT_EQ(nullptr, h);
    testing::internal::CaptureStdout();
    EXPECT_EQ(TETH_ERR_NOT_STARTED, TETH_Shutdown());
    EXPECT_EQ(TETH_ERR_NULL, TETH_Write(nullptr, nullptr));
    GtlAdapterOps ops{};
    // A null callback gives TETH_ERR_NULL where a valid one gives TETH_ERR_START below, so the
    // argument is checked before the family is tried.
    EXPECT_EQ(TETH_ERR_NULL, TETH_Init(nullptr, &ops));
    // No DSPE family without a board: the start fails.
    EXPECT_EQ(TETH_ERR_START, TETH_Init([](u32, GtlMsg*) -> i32 { return 0; }, &ops));
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("TETH_Shutdown : DSPE Not Started.....\n"));
    EXPECT_NE(std::string::npos, out.find("TETH_Init : DSPE Start failed\n"));
}
