// The power-supply monitor: its frame receiver and text rules as tables, and the monitor's
// passes against a stand-in of the supply on the serial port's pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "management/mnt_psu.h"
#include "platform/comm.h"
#include "platform/test/console_test_board.h"

namespace {

// Checks the monitor from the inside out: the text rules, the byte-wise frame receiver, the
// running monitor, and the two queues that carry control orders and events. In the monitor tests a
// thread repeats the monitor's pass while the test plays the supply on the pseudo-terminal and
// sends orders through the control queue. An order with a cabinet number is repeated until the
// supply reports that number; then texts are monitored, and each new one is stored and
// acknowledged. The remaining tests call the functions directly, without that thread.
TEST(PsuText, Rules)
{
    // The number found, or a negative reason, stands beside the result of the update, which is the
    // text's length when it is stored. With -4 no MC number is present, with -5 it is out of
    // range, with -2 a blank has no second one to enclose a part, and with -3 the enclosed part is
    // too long (22 characters here).
    struct {
        const char* text;
        i32 mc, update;
    } cases[] = {
        {"MC007,V=48,OK", 7, 13},
        {"MC7", 7, -6}, // a valid number, but too short for the monitor
        {"MC1000,V=48", -5, -5},
        {"V=48,OK,NONE", -4, -4},
        {"MC007 PSU OK", 7, 12}, // blank-enclosed part "PSU"
        {"MC007 ONLYONE", -2, -2},
        {"A MC5 B MC6,XX", 6, 14}, // the first MC lies between the blanks
        {"A 0123456789012345678901 B MC1", -3, -3},
        {"ST=OK,MC042", 42, 11},
    };
    for (const auto& c : cases) {
        i32 len = (i32)strlen(c.text);
        EXPECT_EQ(c.mc, mnt_CheckPsuMcNum(c.text, len)) << c.text;
        // A fresh record for each text makes the first update count as a change; the repeat then
        // returns 0.
        PSU_MON_DB db{};
        EXPECT_EQ(c.update, mnt_UpdatePsuMonDb(&db, c.text, len)) << c.text;
        if (c.update > 0) {
            EXPECT_EQ(0, mnt_UpdatePsuMonDb(&db, c.text, len)) << "the same text again";
        }
    }
    const char nul[] = "MC007\0,V=48";
    // The length 11 is passed by hand, since strlen() would stop at 5 and hide the NUL from the
    // check.
    EXPECT_EQ(-1, mnt_CheckPsuMcNum(nul, 11)) << "a NUL inside the text";
}

TEST(PsuFrame, ReceiverStates)
{
    // A frame is two line feeds, the text, two line feeds and 0x18, and state 6 means complete. A
    // wrong byte drops back to 0: X instead of the closing 0x18, a third line feed before any
    // text, or 0x18 straight after the text. After a lone line feed and X, the receiver still
    // finds the frame that follows.
    struct {
        std::string bytes;
        i32 state;
        const char* text;
    } cases[] = {
        {"\n\nMC007,OK\n\n\x18", 6, "MC007,OK"},
        {"\n\nMC007\n\nX", 0, ""},
        {"\nX\n\nAB\n\n\x18", 6, "AB"},
        {"\n\n\n", 0, ""},
        {"\n\nAB\x18", 0, ""},
        {"\n\nAB\n", 4, nullptr},
    };
    for (const auto& c : cases) {
        PSU_MON_FRAME f{};
        i32 st = 0;
        for (char b : c.bytes)
            st = mnt_PsuFrameByte(&f, (u8)b);
        EXPECT_EQ(c.state, st) << c.bytes;
        // The text counts when the frame is complete; rows ending in another state check the state
        // alone.
        if (c.text && st == 6) {
            EXPECT_STREQ(c.text, f.text);
        }
    }
    PSU_MON_FRAME f{};
    // An overlong text does not spoil the frame: 120 characters are cut to 100, and the closing
    // bytes are still recognised.
    std::string longText = "\n\n" + std::string(120, 'A') + "\n\n\x18";
    i32 st = 0;
    for (char b : longText)
        st = mnt_PsuFrameByte(&f, (u8)b);
    EXPECT_EQ(6, st);
    EXPECT_EQ(100, f.length) << "bytes beyond 100 are dropped";
}

// The supply's side: answers each STATUS after a command with the number it was given (or a
// scripted one) and counts the acknowledgements.
class PsuMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, COMM_Initialize(0));
        ASSERT_EQ(0, mnt_PsuInit());
        // Started last, because a pass needs the open port and the queues.
        loop = std::thread([this] {
            while (!stop)
                mnt_PsuMonPass(&task);
        });
    }
    void TearDown() override
    {
        // The thread uses the task and the port, so it has to end before the fixture's members are
        // destroyed.
        stop = true;
        loop.join();
        COMM_Uart_OnOff(0, 1);
    }
    static std::string frame(const std::string& text) { return "\n\n" + text + "\n\n\x18"; }
    size_t count(const std::string& what)
    {
        std::string s = pty.output();
        size_t n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
            n++;
        return n;
    }
    // The lambda ignores the text it is given and counts in the whole output since the last clear.
    // The wait ends after 5 seconds, so the count is taken again for the answer.
    bool waitCount(const std::string& what, size_t n)
    {
        pty.waitFor([&](const std::string&) { return count(what) >= n; }, 5000);
        return count(what) >= n;
    }
    // The order matters: the pseudo-terminal is built from the root's path, and members are
    // destroyed in reverse.
    contest::TempRoot root;
    contest::Pty pty{root.root()};
    PSU_MON_TASK task;
    std::atomic<bool> stop{false};
    std::thread loop;
};

TEST_F(PsuMonitor, ProgramsTheNumberThenForwardsChangedTexts)
{
    // The bytes are the order (1 for start), the form, and the cabinet number with its high byte
    // first. The command then carries the number as three digits, 007.
    const u8 start[4] = {1, 0, 0, 7};
    ASSERT_EQ(4, mnt_SendPsuCtrl(start, 4));
    ASSERT_TRUE(waitCount("\x1asetcn 007\r\x15", 1)) << pty.output();
    pty.type(frame("MC008,OK"));
    ASSERT_TRUE(waitCount("\x1asetcn 007\r\x15", 2)) << "another number: the command again";
    pty.type(frame("MC007,OK"));
    ASSERT_TRUE(waitCount("\x06\x15", 1)) << "acknowledged, then STATUS to start monitoring";
    EXPECT_EQ(3, task.mon);
    // Forgets the earlier output, so the acknowledgements below count from zero.
    pty.clear();
    pty.type(frame("MC007,V=48,OK"));
    ASSERT_TRUE(waitCount("\x06", 1)) << "a new text is acknowledged";
    // Three frames arrive in one go: an unchanged text, one too short at 7 characters, and a
    // changed one. The last alone adds an acknowledgement, which makes 2.
    pty.type(frame("MC007,V=48,OK") + frame("MC7,ABC") + frame("MC007,V=47,OK"));
    ASSERT_TRUE(waitCount("\x06", 2));
    // Leaves time for a surplus acknowledgement to arrive; the wait above ends as soon as the
    // second one is there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(2u, count("\x06")) << "the same text and a short one are not acknowledged";
    EXPECT_STREQ("MC007,V=47,OK", task.dbPsuMon.text);
    const u8 stopMsg[1] = {0};
    mnt_SendPsuCtrl(stopMsg, 1);
    for (int i = 0; i < 500 && task.mon != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(0, task.mon);
}

TEST_F(PsuMonitor, CabinetNumberAbove999IsNotProgrammed)
{
    const u8 start[4] = {1, 0, 0x03, 0xE8}; // 1000
    mnt_SendPsuCtrl(start, 4);
    // Ends early if the order is wrongly taken up; otherwise the full wait gives the monitor time
    // to read and refuse it.
    for (int i = 0; i < 200 && task.ctrl == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, task.ctrl);
    EXPECT_EQ(0u, count("\x1a")) << "no command is sent";
    // A one-byte start carries no number, so the set command is skipped and the STATUS byte 0x15
    // is sent straight away.
    const u8 plain[1] = {1};
    mnt_SendPsuCtrl(plain, 1);
    ASSERT_TRUE(waitCount("\x15", 1)) << "a start without a number monitors at once";
}

// The control message's bytes as the board attributes and the console keywords queue them.
TEST(PsuCtrl, MessageBytes)
{
    // A message has one byte without a number and four with one. 999 is 0x03E7 and becomes 03, E7.
    // 0x1234 is packed unchanged: the limit of 999 is applied by the monitor, not by this
    // encoding.
    struct {
        const char* name;
        PSU_CTRL_MSG msg;
        std::vector<u8> bytes;
    } rows[] = {
        {"start, MC 7", PSU_CtrlOrderNumber(PSU_CTRL_START, 7), {1, 0, 0, 7}},
        {"start, MC 0x1234", PSU_CtrlOrderNumber(PSU_CTRL_START, 0x1234), {1, 0, 0x12, 0x34}},
        {"stop with a number", PSU_CtrlOrderNumber(PSU_CTRL_STOP, 999), {0, 0, 0x03, 0xE7}},
        {"start alone", PSU_CtrlOrder(PSU_CTRL_START), {1}},
    };
    for (const auto& r : rows) {
        u8 out[PSU_CTRL_BYTES_MAX];
        i32 n = PSU_CtrlBytes(r.msg, out);
        EXPECT_EQ(r.bytes, std::vector<u8>(out, out + n)) << r.name;
        // Reading the bytes back has to restore the order and length; number and form are compared
        // when all four bytes exist.
        PSU_CTRL_MSG back = PSU_CtrlRead(out, n);
        EXPECT_EQ(r.msg.order, back.order) << r.name;
        EXPECT_EQ(r.msg.length, back.length) << r.name;
        if (n >= 4) {
            EXPECT_EQ(r.msg.mcNumber, back.mcNumber) << r.name;
            EXPECT_EQ(PSU_CTRL_FORM_NUMBER, back.form) << r.name;
        }
    }
}

// The PSU event queue: 1..100 bytes a record, in order, never waiting; 2000 bytes of room.
TEST(PsuEvents, QueueKeepsRecordsInOrderWithinItsBounds)
{
    ASSERT_EQ(0, mnt_PsuInit());
    ASSERT_GE(msgIdPsuEvt, 0);
    ASSERT_NE(msgIdPsuCtrl, msgIdPsuEvt);
    u8 out[PSU_EVT_RECV_MAX];
    EXPECT_EQ(0, mnt_RecvPsuEvt(out)) << "nothing waits";

    // One byte larger than a record may be, so the overlong length below still describes real
    // memory.
    u8 data[PSU_EVT_MAX + 1];
    for (int i = 0; i <= PSU_EVT_MAX; i++)
        data[i] = (u8)(i + 1);
    struct {
        i32 length, sent;
    } lengths[] = {{0, 0}, {-1, 0}, {PSU_EVT_MAX + 1, 0}, {1, 1}, {PSU_EVT_MAX, PSU_EVT_MAX}, {7, 7}};
    for (const auto& l : lengths)
        EXPECT_EQ(l.sent, mnt_SendPsuEvt(data, l.length)) << "length " << l.length;
    EXPECT_EQ(0, mnt_SendPsuEvt(nullptr, 5));
    EXPECT_EQ(0, mnt_RecvPsuEvt(nullptr));
    // The three accepted lengths come back in sending order, which also shows that the refused
    // ones left no record behind.
    for (i32 want : {1, PSU_EVT_MAX, 7}) {
        // Cleared because the records share the same leading bytes; leftovers of the previous one
        // could otherwise pass the comparison.
        memset(out, 0, sizeof out);
        ASSERT_EQ(want, mnt_RecvPsuEvt(out));
        EXPECT_EQ(0, memcmp(out, data, (size_t)want)) << "record of " << want;
    }
    EXPECT_EQ(0, mnt_RecvPsuEvt(out));

    // A full queue refuses at once: 20 records of 100 bytes fill its 2000 bytes.
    int queued = 0;
    // The bound of 100 ends the loop even if the queue never refuses.
    while (queued < 100 && mnt_SendPsuEvt(data, PSU_EVT_MAX) == PSU_EVT_MAX)
        queued++;
    EXPECT_EQ(20, queued);
    EXPECT_EQ(0, mnt_SendPsuEvt(data, 1)) << "a full queue drops without waiting";
    // Taking out all 20 shows that the refused byte was not queued, and leaves the queue empty.
    for (int i = 0; i < queued; i++)
        ASSERT_EQ(PSU_EVT_MAX, mnt_RecvPsuEvt(out));
    EXPECT_EQ(0, mnt_RecvPsuEvt(out));
}

} // namespace
