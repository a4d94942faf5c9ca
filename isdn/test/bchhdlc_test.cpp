// B-channel HDLC for PPP: the chip set-up scripts, frames from the main board in one or two
// parts, and received frames going up as events 192, over a fake line device.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "isdn/test/isdn_upcalls_fake.h"
#include "isdn/bchhdlc.h"
#include "isdn/peb_task.h"
#include "isdn/test/gw_events.h"
#include "platform/li_print.h"
#include "platform/test/printed_text.h"

namespace {

// Runs the B-channel code against line devices played in memory: writes are appended to one log in
// call order, and frame reads take scripted answers from a queue per line. A test calls the
// channel functions directly, then compares the logged bytes, the events taken from the store or
// the console text. All this state is global, so the fixture empties the log, the queues, the kept
// first parts and the events before a test starts. The helpers that return frame writes, events or
// text also empty their source, so a later check sees only what is newer.
struct Write {
    u8 line;
    u8 command;
    std::vector<u8> bytes;
};

std::vector<Write> g_writes;
std::deque<std::vector<u8>> g_rx[4]; // answers of read 0xA4 per line
// Counts empty answers too, so a poll of a line with no frame waiting can still be checked.
int g_rxReads[4];

} // namespace

// The line device wrappers, played by the test (the product's are then not linked).
int PEB_LineDevice(u8 line) { return line < 4 ? 20 + line : -1; }

void PEB_task_write(u8 command, u8 byte, u8 line) { g_writes.push_back({line, command, {byte}}); }

// SetUp leaves this and g_txErrno alone, so a test that changes them puts both back to 0 at its
// end.
int g_txResult = 0; // what the fake driver answers a frame write
int g_txErrno = 0;

int PEB_task_tx_data_write(u8 command, const u8* buffer, size_t dataLen, u8 line)
{
    // Logged before the scripted result is returned, so a refused frame shows up in the log as
    // well.
    g_writes.push_back({line, command, std::vector<u8>(buffer, buffer + dataLen)});
    // Set after the push_back, whose allocation might change errno, so the caller meets the
    // scripted value.
    errno = g_txErrno;
    return g_txResult;
}

void PEB_task_read(u8 command, u8* buffer, size_t bufSize, u8 line)
{
    if (bufSize == 0)
        return;
    buffer[0] = 0xFF;
    if (command != PEB_RD_BFRAME || line >= 4)
        return;
    ++g_rxReads[line];
    // With nothing queued the answer is the empty one, 0xFF in the first byte.
    std::vector<u8> answer = {0xFF, 0xFF};
    if (!g_rx[line].empty()) {
        answer = g_rx[line].front();
        g_rx[line].pop_front();
    }
    // The answer is cut at the caller's buffer size, as the device's is; a longer one must not
    // overrun the buffer.
    memcpy(buffer, answer.data(), answer.size() < bufSize ? answer.size() : bufSize);
}

namespace {

// The driver's answer for a received frame: length byte saturating at 5, low byte, status.
void QueueRx(u8 line, size_t length, u8 status = 0xFE)
{
    // The high byte stops at 5: 1503 (0x5DF) gives 5, 0xDF and 1535 (0x5FF) gives 5, 0xFF. A
    // length of 1536 (0x600) would give 5, 0x00, the same two bytes as 1280.
    std::vector<u8> a = {static_cast<u8>(length >= 0x500 ? 5 : length >> 8), static_cast<u8>(length & 0xFF), status};
    for (size_t i = 0; i < length && i < 1536; ++i)
        a.push_back(static_cast<u8>(i * 7 + 1));
    g_rx[line].push_back(a);
}

// Must stay the same formula as in QueueRx. As 7 is odd, the pattern runs through all 256 values
// before it repeats, so data shifted by fewer than 256 bytes cannot compare equal.
u8 RxByte(size_t i) { return static_cast<u8>(i * 7 + 1); }

std::vector<u8> Frame(size_t n, u8 seed)
{
    std::vector<u8> f(n);
    for (size_t i = 0; i < n; ++i)
        f[i] = static_cast<u8>(seed + i);
    return f;
}

class Bch : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_writes.clear();
        for (int l = 0; l < 4; ++l) {
            g_rx[l].clear();
            g_rxReads[l] = 0;
            bch_tmp_flag[l] = 0;
            bch_tmp_len[l] = 0;
        }
        // Four lines with two B channels each: channel c is on line c / 2, and channel 8 is the
        // first one beyond the board.
        MAX_LINE_NUM = 4;
        MAX_PORT_NUM = 4;
        MAX_BCH_NUM = 8;
        g_PPPch = 3;
        g_oBlkChannel[3] = 0;
        GW_EventClear();
    }

    static std::vector<GW_EVENT_RECORD> Events() { return TakeEvents(); }

    // Takes the frame writes out of the log. Single-byte entries are passed over because a
    // register write logs exactly one byte, while a frame write has at least its two length bytes.
    // The whole log is cleared, register writes included.
    static std::vector<Write> FrameWrites()
    {
        std::vector<Write> out;
        for (const Write& w : g_writes)
            if (w.command == PEB_WR_BFRAME && w.bytes.size() > 1)
                out.push_back(w);
        g_writes.clear();
        return out;
    }
};

TEST_F(Bch, EnableAndDisableScripts)
{
    struct Case {
        const char* name;
        void (*run)(u8);
        u8 channel;
        std::vector<std::pair<u8, u8>> regs;
    };
    // The two enable scripts differ only in the value for 0x51: 0x10 for the second channel of a
    // line, 0x08 for the first. Channel 8 equals MAX_BCH_NUM and must write nothing.
    const std::vector<Case> cases = {
        {"enable B2 of line 2",
         [](u8 c) { ppp_enable(c); },
         5,
         {{0x71, 0x80}, {0x71, 0x41}, {0x73, 0xD1}, {0x51, 0x10}, {0x60, 0x6E}, {0x70, 0x0B}, {0x71, 0x01}}},
        {"enable B1 of line 0",
         [](u8 c) { ppp_enable(c); },
         0,
         {{0x71, 0x80}, {0x71, 0x41}, {0x73, 0xD1}, {0x51, 0x08}, {0x60, 0x6E}, {0x70, 0x0B}, {0x71, 0x01}}},
        {"disable", [](u8 c) { ppp_disable(c); }, 5, {{0x57, 0x1A}, {0x51, 0x00}, {0x60, 0xEE}, {0x70, 0xFF}}},
        {"channel beyond the board", [](u8 c) { ppp_enable(c); }, 8, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_writes.clear();
        c.run(c.channel);
        // Stops here on a wrong count, as the loop below indexes both lists together.
        ASSERT_EQ(c.regs.size(), g_writes.size());
        for (size_t i = 0; i < g_writes.size(); ++i) {
            EXPECT_EQ(c.channel / 2, g_writes[i].line);
            EXPECT_EQ(c.regs[i].first, g_writes[i].command) << "write " << i;
            EXPECT_EQ(std::vector<u8>{c.regs[i].second}, g_writes[i].bytes) << "write " << i;
        }
    }
}

TEST_F(Bch, OnePartFrame)
{
    std::vector<u8> f = Frame(100, 0x10);
    // The length goes in as high and low byte and counts one more than the data: 101 for 100
    // bytes.
    EXPECT_EQ(0u, ppp_xferdata(5, 0, 101, f.data(), f.size()));
    std::vector<Write> w = FrameWrites();
    ASSERT_EQ(1u, w.size());
    EXPECT_EQ(2, w[0].line);
    // The driver's header holds the bare frame length, 100, without the extra one of the call.
    std::vector<u8> want = {0x00, 100};
    want.insert(want.end(), f.begin(), f.end());
    EXPECT_EQ(want, w[0].bytes);
}

TEST_F(Bch, TwoPartFrameIsJoined)
{
    std::vector<u8> first = Frame(800, 0x01), last = Frame(704, 0x80);
    ppp_store_data_to_tmpbuf(1, 801, first.data(), first.size());
    // A first part is only kept; nothing reaches the device until the last part arrives.
    EXPECT_TRUE(FrameWrites().empty());
    // 705 splits into 0x02 and 0xC1 and stands for 704 data bytes.
    EXPECT_EQ(0u, ppp_xferdata(1, 705 >> 8, 705 & 0xFF, last.data(), last.size()));
    std::vector<Write> w = FrameWrites();
    ASSERT_EQ(1u, w.size());
    EXPECT_EQ(0, w[0].line);
    // 800 + 704 = 1504 = 0x5E0, the longest frame accepted, hence the header bytes 0x05 and 0xE0
    // below.
    ASSERT_EQ(2u + 1504u, w[0].bytes.size());
    EXPECT_EQ(0x05, w[0].bytes[0]);
    EXPECT_EQ(0xE0, w[0].bytes[1]);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), w[0].bytes.begin() + 2));
    // The last part starts after the 2 header bytes and the 800 bytes of the first part.
    EXPECT_TRUE(std::equal(last.begin(), last.end(), w[0].bytes.begin() + 802));
    EXPECT_EQ(0u, bch_tmp_flag[0]);
}

TEST_F(Bch, OverLengthPartsAreRefused)
{
    std::vector<u8> big = Frame(1600, 0);
    struct Case {
        const char* name;
        u16 L;
        size_t received;
    };
    // 1505 is one byte over the limit; 101 announces 100 bytes where only 50 came; a length of 0
    // lacks even the extra one that each length includes.
    const std::vector<Case> cases = {
        {"1505 bytes", 1506, 1505},
        {"more than received", 101, 50},
        {"length 0", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(1u, ppp_xferdata(2, static_cast<u8>(c.L >> 8), static_cast<u8>(c.L), big.data(), c.received));
        EXPECT_TRUE(FrameWrites().empty());
    }
    // A refused last part leaves a kept first part for the next one.
    ppp_store_data_to_tmpbuf(2, 11, big.data(), 10);
    ppp_xferdata(2, 1506 >> 8, 1506 & 0xFF, big.data(), 1505);
    EXPECT_TRUE(FrameWrites().empty());
    // One more byte completes the 10 kept ones, giving the 11 checked below. A refused part that
    // had dropped or extended the kept data would change that count.
    ppp_xferdata(2, 0, 2, big.data(), 1);
    std::vector<Write> w = FrameWrites();
    ASSERT_EQ(1u, w.size());
    EXPECT_EQ(2u + 11u, w[0].bytes.size());

    // A first part beyond the line's buffer is not kept.
    ppp_store_data_to_tmpbuf(2, 1506, big.data(), 1505);
    EXPECT_EQ(0u, bch_tmp_flag[1]);
    // A join beyond 1504 bytes loses the frame whole.
    ppp_store_data_to_tmpbuf(2, 1001, big.data(), 1000);
    // Each part is within the limit alone, but 1000 + 1000 = 2000 is not. The kept part is dropped
    // too, so it cannot be joined to a later frame.
    EXPECT_EQ(1u, ppp_xferdata(2, 1001 >> 8, 1001 & 0xFF, big.data(), 1000));
    EXPECT_TRUE(FrameWrites().empty());
    EXPECT_EQ(0u, bch_tmp_flag[1]);
}

TEST_F(Bch, ReceivedFramesGoUpSplitAt800)
{
    struct Case {
        const char* name;
        size_t length;
        u8 status;
        std::vector<std::pair<u8, size_t>> events; // more flag, event length
    };
    // An event is one flag byte plus up to 800 data bytes, so its length is one more than its
    // data. A frame of exactly 800 bytes is already split: 801 with the more flag set, then an
    // event of length 1 holding only the flag that ends the frame. 1535 bytes are cut to 1504,
    // giving 800 and 704.
    const std::vector<Case> cases = {
        {"799 bytes", 799, 0xFE, {{0, 800}}},
        {"800 bytes", 800, 0xFE, {{1, 801}, {0, 1}}},
        {"1503 bytes", 1503, 0xFE, {{1, 801}, {0, 704}}},
        {"1504 bytes", 1504, 0xFE, {{1, 801}, {0, 705}}},
        {"over-length, marked bad, is cut", 1535, 0x01, {{1, 801}, {0, 705}}},
        {"the driver's mark is not looked at", 100, 0x01, {{0, 101}}},
        {"1 byte", 1, 0xFE, {{0, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueRx(1, c.length, c.status);
        L2_DequeueBCHPEBRxQueue(1);
        std::vector<GW_EVENT_RECORD> ev = Events();
        ASSERT_EQ(c.events.size(), ev.size());
        size_t offset = 0;
        for (size_t i = 0; i < ev.size(); ++i) {
            EXPECT_EQ(3, ev[i].port) << "for g_PPPch, whatever the line";
            EXPECT_EQ(PPP_EVENT, ev[i].event);
            EXPECT_EQ(c.events[i].second, ev[i].length);
            EXPECT_EQ(c.events[i].first, ev[i].data[0]);
            // Data starts at index 1, behind the flag. offset counts the frame bytes of the
            // earlier events, so the second event is compared from frame byte 800.
            for (size_t k = 1; k < ev[i].kept; ++k)
                ASSERT_EQ(RxByte(offset + k - 1), ev[i].data[k]) << "event " << i << " byte " << k;
            offset += ev[i].length - 1;
        }
    }
}

TEST_F(Bch, PollingEveryLineOnce)
{
    QueueRx(0, 10);
    QueueRx(3, 20);
    QueueRx(3, 30);
    VEXB_L2RxBCHDataService();
    for (int l = 0; l < 4; ++l)
        EXPECT_EQ(1, g_rxReads[l]) << "line " << l;
    std::vector<GW_EVENT_RECORD> ev = Events();
    ASSERT_EQ(2u, ev.size());
    // 10 data bytes and the flag byte.
    EXPECT_EQ(11, ev[0].length);
    EXPECT_EQ(21, ev[1].length);
    VEXB_L2RxBCHDataService();
    EXPECT_EQ(1u, Events().size()) << "the second frame of line 3 on the next poll";
    VEXB_L2RxBCHDataService();
    EXPECT_TRUE(Events().empty());
}

TEST_F(Bch, BlockedPppPortGetsNothing)
{
    g_oBlkChannel[3] = 2;
    QueueRx(0, 10);
    L2_DequeueBCHPEBRxQueue(0);
    EXPECT_TRUE(Events().empty());
    g_oBlkChannel[3] = 0;
}

} // namespace

namespace {

// Everything printed on console channel 0 since the channel was opened or last read.
std::string PrintedOnConsole() { return TakePrinted(0); }

TEST_F(Bch, RefusedPartsSayHowLongTheyWere)
{
    LI_PrnInitialize(0);
    ASSERT_EQ(0, LI_OpenPrint(0, 2, 65536, 1));
    // Throws away text printed before the first case, which would otherwise be compared with it.
    PrintedOnConsole();
    std::vector<u8> big = Frame(1600, 0);
    struct Case {
        const char* name;
        bool firstPart;
        u16 L;
        const char* printed;
    };
    // The number printed is the data length in hex, not the length passed: 1505 is 0x5e1, while
    // 1506 would be 0x5e2. 1504 bytes are accepted silently.
    const std::vector<Case> cases = {
        {"last part of 1505 bytes", false, 1506, "len exceed (5e1)\r\n"},
        {"first part of 1505 bytes", true, 1506, "len exceed (5e1)\r\n"},
        {"last part of 1504 bytes", false, 1505, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.firstPart)
            ppp_store_data_to_tmpbuf(2, c.L, big.data(), c.L - 1u);
        else
            ppp_xferdata(2, static_cast<u8>(c.L >> 8), static_cast<u8>(c.L), big.data(), c.L - 1u);
        EXPECT_EQ(c.printed, PrintedOnConsole());
        // The accepted 1504-byte part was written to the device; empty the log before the next
        // case.
        FrameWrites();
    }
    LI_ClosePrint(0);
}

TEST_F(Bch, FrameRefusedByAFullTransmitRingSaysQueFull)
{
    LI_PrnInitialize(0);
    ASSERT_EQ(0, LI_OpenPrint(0, 2, 65536, 1));
    PrintedOnConsole();
    std::vector<u8> frame = Frame(0x40, 0);
    struct Case {
        const char* name;
        int result;
        int err;
        u32 ret;
        const char* printed;
    };
    // Only ENOBUFS is reported to the caller and printed, with the length in hex (64 bytes as 40).
    // Another refusal returns 0 and prints nothing, just like success.
    const std::vector<Case> cases = {
        {"queued", 0, 0, 0, ""},
        {"ring full", -1, ENOBUFS, 1, "Que Full (40)\r\n"},
        {"other refusal", -1, EBUSY, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_txResult = c.result;
        g_txErrno = c.err;
        EXPECT_EQ(c.ret, ppp_xferdata(2, 0, 0x41, frame.data(), frame.size()));
        EXPECT_EQ(c.printed, PrintedOnConsole());
        // The frame is offered to the driver once, whatever the answer; a refused one is not tried
        // again.
        EXPECT_EQ(1u, FrameWrites().size());
    }
    g_txResult = 0;
    g_txErrno = 0;
    LI_ClosePrint(0);
}

} // namespace
