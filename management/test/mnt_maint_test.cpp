// The board commands of the console, the login banner and the history, each driven through
// the command loop on the console's own channels with a scripted board state.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gw_board.h"
#include "gateway/gw_service.h"
#include "gateway/gw_startup.h"
#include "management/mnt_cmd.h"
#include "management/mnt_maint.h"
#include "management/mnt_task.h"
#include "management/test/maint_fixture.h"
#include "platform/board_services.h"
#include "platform/board_root.h"
#include "platform/config.h"
#include "platform/faultlog.h"
#include "platform/trace_flags.h"

using mnttest::ConsoleLine;

namespace {

// Commands are typed through run(), which gives back what the console printed, and the tests
// search that text for fixed strings; a "\r" inside the typed text ends one command, so a single
// run can carry several commands or the answer to a question. Side effects are checked afterwards
// in the parameter store (keys() writes it, key() reads it back), in the trace flags, in the
// restart counter and in the fault log. The command table empties the store before each row, while
// the later tests build on the state their own earlier runs left behind. Two last tests call
// conversion helpers directly, without a console.
struct Case {
    const char* typed;
    std::vector<Key> before;
    std::vector<const char*> shown;
    std::vector<const char*> notShown;
};

TEST_F(MaintCommands, OutputForAScriptedBoard)
{
    const std::vector<Case> cases = {
        {"ver",
         {},
         {"\r\n ArmBoot Ver.  : N/A\r\n", " Current Ver.  : 4.0Kd, 02 APR 2011\r\n", " Board Issue   : 3\r\n\r\n\r\n"},
         {}},
        {"ver msp", {}, {"\r\n  MSP version : MSP 2.1.7\r\n\r\n"}, {}},
        {"ver ker", {}, {"\r\n  Kernel version : "}, {"N/A"}},
        {"ver kernel", {}, {"\r\nShow S/W version Display\n\r", "        ver ker - Display Kernel Version\n\r"}, {}},
        {"bd", {}, {" Board Issue   : 3\r\n"}, {"ArmBoot"}},
        {"tr", {}, {"\r\nSet Trace Option\n\r", "              off   - Diable Board Trace\n\r"}, {}},
        {"trace", {}, {"usage : trace cmd   - Enable Board Trace\n\r"}, {}},
        {"tr t4", {}, {"\r\n\r\n<-- wrong option...\n\r"}, {"Enabled"}},
        {"nr",
         {{"IPMODE", "REMOTE"},
          {"IF0DHCP", "FIXED"},
          {"IF0IPADDRESS", "10.1.2.3"},
          {"IF0IPNETMASK", "255.255.0.0"},
          {"RAVPIPADDRESS", "10.1.2.1"},
          {"IF0VLANTAG", ""},
          {"IF0PRIORITYTAG", "5"},
          {"IF0MAC", "00:11:22:33:44:55"}},
         {"Registration Mode    : Remote Mode\r\n", "IP Mode              : Fixed Mode\r\n",
          "ip address           : 10.1.2.3\r\n", "subnet mask          : 255.255.0.0\r\n",
          "gateway address      : N/A\r\n", "ravp gateway address : 10.1.2.1\r\n", "vlan tag             : N/A\r\n",
          "priority tag         : 5\r\n", "\r\nmac address          : 00:11:22:33:44:55\r\n\r\n"},
         {}},
        {"nr view",
         {{"IPMODE", "LOCAL"}, {"SETDIRECTSENDING", "NO"}, {"IF0DHCP", "DHCP"}, {"IF0IPADDRESS", "10.9.9.9"}},
         {"Registration Mode    : Local Remote Mode\r\n", "IP Mode              : DHCP Mode\r\n",
          "ip address           : N/A\r\n", "ravp gateway address : N/A\r\n",
          "\r\nmac address has not been set.\r\n\r\n"},
         {"10.9.9.9"}},
        {"nr", {}, {"Registration Mode    : Local Mode\r\n", "ip address           : N/A\r\n"}, {"IP Mode"}},
        {"nr other", {}, {"\a\a\t Bad input!\n\r"}, {"Registration"}},
        {"log", {}, {"usage : log view|clear [dump last]\n\r", "        last   - view a latest\n\r"}, {}},
        {"log view", {}, {"\r\nTotal Fault Count = 0\n\r"}, {"index("}},
        {"log other", {}, {}, {"usage", "Total"}},
        {"reset log",
         {{"RESET_CNT", "07"}, {"RESET_02", "Mon Dec 21 10:00:00 2026  web"}},
         {"\r\nsystem reset management tool\n\r", "   RESET_CNT:  07\r\n", "   RESET_01:  no \r\n",
          "   RESET_02:  Mon Dec 21 10:00:00 2026  web \r\n", "   RESET_05:  no \r\n\r\n"},
         {}},
        {"reset log", {}, {"   RESET_CNT:  no\r\n"}, {}},
        {"reset other", {}, {"\r\n!! invalid parameter\n\r"}, {}},
        {"pid",
         {},
         {"\r\nProcess priority management tool\n\r", "usage : pid set|get pid # priority\n\r",
          "   Ex)  pid set 34 00\r\n"},
         {}},
        {"pid help x", {}, {"usage : pid set|get pid #\n\r"}, {"priority\n\r"}},
        {"pid get 7", {}, {"usage : pid set|get pid # priority\n\r"}, {"pid : "}},
        {"pid get 00", {}, {"\r\npid : 0, priority : "}, {}},
        {"pid set 00", {}, {"usage : pid set|get pid # priority\n\r"}, {}},
        {"pid set 00 x1", {}, {"usage : pid set|get pid # priority\n\r"}, {}},
        {"pid other 00", {}, {}, {"pid : ", "usage"}},
        {"history", {}, {": history\n\r"}, {}},
    };
    for (const Case& c : cases) {
        // Commands themselves write keys ("nr" adds SETDIRECTSENDING, "reset log" rewrites
        // RESET_CNT), so without emptying the store one row would change the next one's output. It
        // has to come before keys(), which would otherwise be wiped.
        ASSERT_EQ(0, ConfigClearAll());
        keys(c.before);
        std::string out = run(c.typed);
        for (const char* s : c.shown)
            EXPECT_NE(std::string::npos, out.find(s)) << c.typed << " should show [" << s << "] in:\n" << out;
        for (const char* s : c.notShown)
            EXPECT_EQ(std::string::npos, out.find(s)) << c.typed << " should not show [" << s << "]";
    }
    // The rows include "reset log" and "reset other", which share their first word with the
    // restart command but must not restart the board.
    EXPECT_EQ(0, g_restarts);
}

TEST_F(MaintCommands, TraceSwitchesAndTheirKeys)
{
    // Set in advance so that the check after "tr off" can tell an untouched key from one that was
    // never there.
    keys({{"T1ENABLE", "YES"}});
    // "tr" and "trace" are both accepted as the command word. The four commands switch on the
    // board trace and the ISDN layers 1, 2 and 3 in turn.
    std::string out = run("tr cmd\rtrace t1\rtr t2\rtr t3");
    EXPECT_NE(std::string::npos, out.find("     Board Trace Enabled.........\r\n"));
    EXPECT_NE(std::string::npos, out.find("     ISDN Layer 3 Trace Enabled.........\r\n"));
    // Adding 0 hands the macro a plain value instead of a reference to the flag itself.
    EXPECT_EQ(1, tr_bt_Flag + 0);
    // With flags of 0 or 1, the sum reaches 3 when all three layers are on, so one missing layer
    // already fails the check.
    EXPECT_EQ(3, tr_l1_Flag + tr_l2_Flag + tr_l3_Flag);
    EXPECT_EQ("YES", key("L2ENABLE"));
    out = run("tr off");
    EXPECT_NE(std::string::npos, out.find("     Trace Disabled.........\r\n"));
    EXPECT_EQ(0, tr_bt_Flag + tr_l1_Flag + tr_l2_Flag + tr_l3_Flag);
    // The flags hold the running state and the keys hold the stored one; "off" has to clear both,
    // or the two would disagree.
    for (const char* k : {"BTENABLE", "L1ENABLE", "L2ENABLE", "L3ENABLE"})
        EXPECT_EQ("NO", key(k)) << k;
    EXPECT_EQ("YES", key("T1ENABLE")) << "off leaves the DSP trace key";
    // Run after "off", so the YES and the flag below can come from this command alone: the DSP
    // trace switches the board trace on as well.
    run("tr vdsp");
    EXPECT_EQ("YES", key("BTENABLE"));
    EXPECT_EQ(1, tr_bt_Flag + 0);
}

// A missing SETDIRECTSENDING counts as YES, and showing the settings stores that default. This is
// why a plain "nr" on an empty store reports Local Mode, while a stored NO with IPMODE LOCAL
// reports Local Remote Mode.
TEST_F(MaintCommands, MissingDirectSendingIsWrittenByTheDisplay)
{
    run("nr");
    EXPECT_EQ("YES", key("SETDIRECTSENDING"));
}

TEST_F(MaintCommands, ResetHistoryRewrittenAndDeleted)
{
    // RESET_CNT picks the next of five slots, so the usable values are 00 to 04. 07 is out of
    // range: the display still prints it as stored, then writes 00 back.
    keys({{"RESET_CNT", "07"}});
    run("reset log");
    EXPECT_EQ("00", key("RESET_CNT"));
    // Deleting keeps the slot keys and overwrites them with NO, so a reader must take NO as an
    // empty slot.
    run("reset del");
    EXPECT_EQ("NO", key("RESET_03"));
    EXPECT_EQ("00", key("RESET_CNT"));
}

TEST_F(MaintCommands, ResetRecordsTheReasonAndRestarts)
{
    // The count is the number of the slot last written: with 01 the new entry goes to RESET_02 and
    // the count moves on to 02.
    keys({{"RESET_CNT", "01"}});
    std::string out = run("res");
    EXPECT_NE(std::string::npos, out.find("\r\nthe adjunct gateway is reset\r\n\r\n"));
    EXPECT_EQ(1, g_restarts) << "a unique beginning of the row restarts too";
    std::string entry = key("RESET_02");
    // The entry starts with a 24-character date such as "Mon Dec 21 10:00:00 2026", followed by
    // two blanks and the reason. The length is asserted first because substr() throws when its
    // start lies beyond the end.
    ASSERT_GE(entry.size(), 26u);
    EXPECT_EQ("  reset command in serial", entry.substr(24));
    EXPECT_EQ("02", key("RESET_CNT"));
    // The last slot of the ring: 04 sends the entry to RESET_05, and the count becomes 00 instead
    // of 05, so the next restart reuses RESET_01.
    keys({{"RESET_CNT", "04"}});
    run("reset");
    EXPECT_NE("<none>", key("RESET_05"));
    EXPECT_EQ("00", key("RESET_CNT")) << "the fifth slot wraps to the first";
}

TEST_F(MaintCommands, FaultLogEntries)
{
    // Writes five faults in the log's own layout: a "=== Fault Time" line opens an entry, and the
    // stack dump lies between the SP-dump Start and End lines. The digit i makes each entry
    // recognisable in the output.
    std::ofstream f(brd_path("/fault_log.txt"));
    for (int i = 1; i <= 5; i++)
        f << "=== Fault Time : 2026-12-21 10:00:0" << i << " ===\nPC is at 0000abc" << i << "\nSP-dump Start:\n dump"
          << i << "\nSP-dump End:\n";
    // Closing flushes the stream; the command opens the file on its own and could otherwise find
    // it incomplete.
    f.close();
    // "last" limits the entries that are printed but not the count, which still reports all 5.
    std::string out = run("log view last");
    EXPECT_NE(std::string::npos, out.find("\r\nTotal Fault Count = 5\n\r"));
    EXPECT_NE(std::string::npos, out.find("index(5)\n\r" + std::string(60, '*') + "\n\r"));
    EXPECT_EQ(std::string::npos, out.find("index(4)"));
    EXPECT_EQ(std::string::npos, out.find("dump5")) << "the stack dump only with dump";
    out = run("log view dump");
    EXPECT_NE(std::string::npos, out.find("index(1)"));
    EXPECT_NE(std::string::npos, out.find("dump3"));
    run("log clear");
    // With the log gone the count query returns -1, not 0, so callers have to treat a negative
    // count as no log.
    EXPECT_EQ(-1, getfaultlog(FLT_SEL_COUNT, 0, nullptr, 0)) << "deleted without a question";
}

TEST_F(MaintCommands, FactoryDefaultsAskFirst)
{
    keys({{"IF0IPADDRESS", "10.1.1.1"}, {"IF0VLANTAG", "12"}});
    // The question takes a single key, so the answer after "\r" needs no line end of its own.
    std::string out = run("factory\rn");
    EXPECT_NE(std::string::npos, out.find(" Proceed? (Y/N) : n\r\n cancelled...\r\n\r\n"));
    EXPECT_EQ("10.1.1.1", key("IF0IPADDRESS"));
    out = run("factory\rY");
    EXPECT_NE(std::string::npos, out.find("   IP       : 10.10.10.253\r\n"));
    EXPECT_NE(std::string::npos, out.find("   DHCP     : DIABLED\r\n"));
    EXPECT_NE(std::string::npos, out.find("\r\n rebooting...\r\n\r\n"));
    // One restart in total also proves that the refused attempt above caused none.
    EXPECT_EQ(1, g_restarts);
    // Position 26 is just after the 24-character date and two blanks. The slot is RESET_01 because
    // emptying the store removed the count; recording before emptying would lose the entry.
    EXPECT_EQ("set_default_and_display", key("RESET_01").substr(26))
        << "the store was emptied, then the restart recorded";
}

TEST_F(MaintCommands, MaxChannelGoesToStandardOutput)
{
    // This command prints to the process's standard output instead of the console channel, so
    // run()'s result is of no use here and the capture has to begin before the command.
    testing::internal::CaptureStdout();
    run("maxchn 30");
    EXPECT_EQ("This GW is not PRI(EU)()\r\n", testing::internal::GetCapturedStdout());
}

TEST_F(MaintCommands, PriorityOfOwnThreadsOnly)
{
    std::string out = run("pid set 00 05");
    EXPECT_NE(std::string::npos, out.find("\r\npid : 0, priority : 5\r\n"));
    EXPECT_NE(std::string::npos, out.find("pid : 0, priority : 5\r\n"));
    // 01 is the init process of the board's PID namespace (or of the host), never one of ours
    // unless this program is that process.
    if (getpid() != 1) {
        // A refusal has to leave the priority alone, so the usual "priority : 10" confirmation
        // must be absent too.
        out = run("pid set 01 10");
        EXPECT_NE(std::string::npos, out.find("is not a thread of this gateway"));
        EXPECT_EQ(std::string::npos, out.find("priority : 10"));
    }
}

TEST_F(MaintCommands, FaultTestRecordsItsCallStack)
{
    // The refused attempt comes first, so the single restart and the single log entry checked
    // below belong to the confirmed one.
    std::string out = run("treset\rn");
    EXPECT_NE(std::string::npos, out.find("(y/n) : n\n\rOperation is cancelled\n\r"));
    EXPECT_EQ(0, g_restarts);
    out = run("treset\ry");
    EXPECT_NE(std::string::npos, out.find("After a few time, system will be restarted...\n\r"));
    EXPECT_EQ(1, g_restarts);
    EXPECT_EQ("<none>", key("RESET_CNT")) << "a fault restart writes no reset-history entry";
    EXPECT_EQ("<none>", key("RESET_01"));
    EXPECT_EQ(0, g_bWatchdog) << "left to the hardware watchdog";
    ASSERT_EQ(1, getfaultlog(FLT_SEL_COUNT, 0, nullptr, 0));
    // The buffer is sized from the log's own maximum entry size, and the vector starts
    // zero-filled.
    std::vector<char> buf((size_t)getfaultlog(FLT_SEL_MAXSIZE, 0, nullptr, 0));
    ASSERT_GT(getfaultlog(0, 1, buf.data(), 1), 0);
    std::string entry(buf.data());
    EXPECT_NE(std::string::npos, entry.find("PC is at "));
    EXPECT_NE(std::string::npos, entry.find("SP-dump Start:"));
    size_t lines = 0;
    // A call-stack line starts with a blank and a bracket, so "\n [" counts the frames. The test
    // asks for at least seven, because the callers of the command add frames of their own.
    for (size_t p = entry.find("\n ["); p != std::string::npos; p = entry.find("\n [", p + 1))
        lines++;
    EXPECT_GE(lines, 7u) << "six test routines and their caller:\n" << entry;
}

TEST_F(MaintCommands, HistoryRecallAndReset)
{
    // Entries are numbered from 1 in the order typed. 31 and 0 name no entry and must run nothing:
    // had either repeated "bd", the count below would be 3 instead of 2.
    std::string out = run("bd\rtr t4\rhistory\r!1\r!31\r!0");
    EXPECT_NE(std::string::npos, out.find("1 : bd\n\r"));
    EXPECT_NE(std::string::npos, out.find("2 : tr t4\n\r"));
    size_t n = 0;
    for (size_t p = out.find(" Board Issue   : 3"); p != std::string::npos; p = out.find(" Board Issue", p + 1))
        n++;
    EXPECT_EQ(2u, n) << "!1 ran bd again:\n" << out;
    // With "reset" after the number the line empties the history instead of running entry 2, so
    // the following list no longer holds "bd".
    out = run("!2 reset\rhistory");
    EXPECT_EQ(std::string::npos, out.find("bd\n\r")) << out;
}

// An empty text is accepted and gives 0. The result is a byte and wraps without an error: 300 -
// 256 = 44. A character that is not a digit, a minus sign included, makes the call return 0.
TEST(ConvertAsciiNumToDec, DigitsOnly)
{
    struct {
        const char* text;
        u32 ok;
        u8 value;
    } cases[] = {{"", 1, 0}, {"42", 1, 42}, {"300", 1, 44}, {"4a", 0, 99}, {"-1", 0, 99}};
    for (const auto& c : cases) {
        // 99 matches no accepted result, so finding it afterwards proves that a refused text
        // leaves the caller's value untouched.
        u8 v = 99;
        EXPECT_EQ(c.ok, ConvertAsciiNumToDec(c.text, &v)) << c.text;
        EXPECT_EQ(c.value, v) << c.text;
    }
}

TEST(KernelVersion, FirstWordSkipped)
{
    char work[64];
    EXPECT_STREQ("SMP Mon Dec 1", mnt_KernelVersionRest("#1 SMP Mon Dec 1", work));
    // Without a blank the skip stops after 20 characters: a to t are dropped and XYZ remains.
    EXPECT_STREQ("XYZ", mnt_KernelVersionRest("abcdefghijklmnopqrstXYZ", work));
}

} // namespace
