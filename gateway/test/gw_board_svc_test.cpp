// Board services against the simulated board and its DSP model: the reset history, the
// board clock from the main board's date, the application's own DSP channel (version check,
// fault state, PHY access, answers matched to their waiter, bounded copies) and the prepared
// commands sent to the model.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "gateway/board_cmds.h"
#include "gateway/gw_board.h"
#include "gateway/gw_chan.h"
#include "gateway/gw_dsp_chan.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_reset.h"
#include "gateway/gw_service.h"
#include "platform/board_clock.h"
#include "platform/board_dev.h"
#include "platform/board_services.h"
#include "platform/board_state.h"
#include "platform/config.h"
#include "sim/sim_test_board.h"
#include "vdsp/dmgr.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_upcalls.h"

namespace {

// The tests call the gateway and DSP library functions directly, then use ctl() text commands to
// prepare the simulated DSP or read back what reached it. One board and one open DSP device serve
// the whole BoardSvc suite, so the clock, port words, configuration and watchdog flags carry over
// from one test to the next. Where the test must supply the answer itself, a second thread sends a
// command, the test waits for its entry in g_valWaitGtlResp, and a hand-built message goes into
// vp_gtlReadCB. Version field parsing needs no board and runs outside the fixture.
SimTestBoard* g_board = nullptr;

std::string ctl(const std::string& c) { return g_board->ctl(c); }

class BoardSvc : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The link is added only if eth1 does not exist yet, so a repeated run succeeds; adding it
        // needs network administration rights.
        ASSERT_EQ(0, system("ip link show eth1 >/dev/null 2>&1 || ip link add eth1 type veth peer name dsp0"));
        g_board = new SimTestBoard();
        // The simulated board must be up before the device nodes are opened and before the DSP
        // library starts talking to it.
        ASSERT_TRUE(g_board->up());
        ConfigParamInit();
        devled = brd_open("/dev/devled", O_RDWR | O_NONBLOCK);
        devgpio = brd_open("/dev/devgpio", O_RDWR | O_NONBLOCK);
        ASSERT_GE(devled, 0);
        ASSERT_GE(devgpio, 0);
        ASSERT_EQ(0, VDSP_Init());
        ASSERT_EQ(0, VDSP_OpenDevice(g_uiDevID, nullptr));
        vdsp_initPassThruChannel();
        GW_ResetPortState(8);
    }
    static void TearDownTestSuite()
    {
        // An ASSERT in the set-up can end it early, so the library is closed only if it was
        // started. The board goes last because the steps above still use it.
        if (VDSP_IsStarted())
            VDSP_Close();
        brd_close(devled);
        brd_close(devgpio);
        devled = devgpio = -1;
        delete g_board;
        g_board = nullptr;
    }
    // Tests change the version text the model reports, even to no answer at all. Setting the
    // default before each test keeps that from reaching the next one.
    void SetUp() override { ASSERT_EQ("ok", ctl("dsp version default")); }
};

// ---- reset history --------------------------------------------------------------------

int s_restarts = 0;
// Stands in for the wait inside reset_gw, so the test regains control and can count the calls. It
// runs while the reset is already decided, which is when a late WatchdogEnable must have no
// effect.
void restartWaitThatSwitchesTheWatchdogOn()
{
    ++s_restarts;
    // Another thread's ARP wait ends and switches the watchdog on again.
    WatchdogEnable();
}

// RESET_CNT holds the number of slots used in the current turn, modulo five. The fifth reset
// writes RESET_05 and stores 00, so the sixth overwrites RESET_01 and stores 01.
TEST_F(BoardSvc, ResetHistoryRotatesThroughFiveSlotsAndTheResetStaysDecided)
{
    const u8 date[7] = {2, 4, 11, 5, 9, 5, 7}; // 2 April 2011, Saturday, 09:05:07
    ASSERT_EQ(0, setSystemTime(date));
    void (*saved)() = g_pfnGwRestartWait;
    g_pfnGwRestartWait = restartWaitThatSwitchesTheWatchdogOn;
    ConfigSetParam("RESET_CNT", "");
    const char* slots[] = {"RESET_01", "RESET_02", "RESET_03", "RESET_04", "RESET_05", "RESET_01", "RESET_02"};
    const char* counts[] = {"01", "02", "03", "04", "00", "01", "02"};
    for (int i = 0; i < 7; i++) {
        // Each round starts with no reset pending and pulsing on, so the zero found in g_bWatchdog
        // afterwards is the work of this reset and not left from the last one.
        g_bRestartPending = 0;
        g_bWatchdog = 1;
        s_restarts = 0;
        std::string reason = "reset number " + std::to_string(i);
        reset_gw(reason.c_str());
        EXPECT_EQ(1, s_restarts);
        EXPECT_EQ(0, g_bWatchdog) << "a later switch-on must not bring pulsing back";
        char v[128] = "", c[8] = "";
        ConfigGetParam(slots[i], v, sizeof v);
        ConfigGetParam("RESET_CNT", c, sizeof c);
        EXPECT_STREQ(counts[i], c) << i;
        // The board's time of day, not the host's: the main board said 2 April 2011.
        EXPECT_EQ(0, std::strncmp(v, "Sat Apr  2 09:05:", 17)) << v;
        // The date has the 24-character form "Sat Apr  2 09:05:07 2011", so the two spaces and the
        // reason start at offset 24. The check above compares 17 characters and leaves out the
        // seconds, because the clock keeps running.
        EXPECT_STREQ(("  " + reason).c_str(), v + 24) << v;
    }
    // The hook and both flags are globals; left as they are here, they would affect every later
    // test that resets or uses the watchdog.
    g_pfnGwRestartWait = saved;
    g_bRestartPending = 0;
    g_bWatchdog = 1;
}

// ---- board clock ------------------------------------------------------------------------

time_t localDate(int y, int mo, int d, int h, int mi, int s)
{
    struct tm t;
    // Clearing the structure also sets tm_isdst to 0, so mktime takes the fields as standard time.
    std::memset(&t, 0, sizeof t);
    // struct tm counts years from 1900 and months from 0: April 2011 becomes 111 and 3.
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return mktime(&t);
}

TEST_F(BoardSvc, TimeOfDayFollowsTheMainBoardsDateAndLeavesTheHostClock)
{
    // The seven bytes are day, month, two-digit year, weekday with Monday as 0, hour, minute and
    // second. The century follows from the year: 95 gives 1995 but 89 gives 2089, so the
    // change-over lies between them.
    struct Case {
        u8 date[7];
        int year;
    } cases[] = {
        {{2, 4, 11, 5, 9, 5, 7}, 2011},
        {{31, 12, 95, 6, 23, 59, 0}, 1995},
        {{1, 1, 89, 6, 0, 0, 0}, 2089},
        {{29, 2, 0, 1, 12, 0, 0}, 2000},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, setSystemTime(c.date));
        time_t want = localDate(c.year, c.date[1], c.date[0], c.date[4], c.date[5], c.date[6]);
        time_t board = brd_time();
        // The clock runs on after being set, so the result may be up to five seconds later than
        // the date but never earlier.
        EXPECT_LE(want, board) << c.year;
        EXPECT_GE(want + 5, board) << c.year;
        // The host's clock is today's, far from the board's.
        EXPECT_GT(std::labs((long)(time(nullptr) - board)), 86400L) << c.year;
        // The DSP library's time of day is the board's too.
        UtTimeVal tv;
        UT_GetTimeOfDay(&tv);
        // Even the 2089 case fits an unsigned 32-bit count: about 3.76 billion seconds, above the
        // signed limit of 2.15 billion but below 4.29 billion.
        EXPECT_LE((u32)want, tv.seconds);
    }
}

TEST_F(BoardSvc, DatesOutOfRangeAreRefusedAndLeaveTheClock)
{
    const u8 good[7] = {2, 4, 11, 5, 9, 5, 7};
    ASSERT_EQ(0, setSystemTime(good));
    time_t before = brd_time();
    // Every row but the last has one fault. 31 April and 30 February have each field within its
    // plain range, so they are refused only if the day is checked against the length of the month.
    const u8 bad[][7] = {
        {2, 0, 11, 5, 9, 5, 7},  {2, 13, 11, 5, 9, 5, 7}, {0, 4, 11, 5, 9, 5, 7},  {32, 4, 11, 5, 9, 5, 7},
        {2, 4, 11, 5, 24, 5, 7}, {2, 4, 11, 5, 9, 60, 7}, {2, 4, 11, 5, 9, 5, 60}, {2, 4, 100, 5, 9, 5, 7},
        {2, 4, 11, 7, 9, 5, 7},  {31, 4, 11, 5, 9, 5, 7}, {30, 2, 11, 5, 9, 5, 7}, {255, 255, 255, 255, 255, 255, 255},
    };
    for (const auto& d : bad) {
        EXPECT_EQ(-1, setSystemTime(d)) << (int)d[0] << "." << (int)d[1];
        // The clock must still run from the good date: a refused date may not move it, not even by
        // the fields that were valid.
        EXPECT_GE(before + 5, brd_time());
        EXPECT_LE(before, brd_time());
    }
}

TEST_F(BoardSvc, StartUpTextKeepsTheFirstValidDate)
{
    // A zero first byte marks the text as not yet written. Once it is filled, later dates are
    // ignored, which is why the test clears it again before trying the second date alone.
    sysupstring[0] = 0;
    const u8 bad[7] = {2, 13, 11, 5, 9, 5, 7};
    set_systemUptime(bad);
    EXPECT_STREQ("", sysupstring) << "the month indexes the name table";
    const u8 first[7] = {2, 4, 11, 5, 9, 5, 7};
    const u8 later[7] = {31, 12, 95, 6, 23, 59, 0};
    set_systemUptime(first);
    set_systemUptime(later);
    EXPECT_STREQ("09:05:07, 2(Sat) Apr 2011", sysupstring);
    sysupstring[0] = 0;
    set_systemUptime(later);
    EXPECT_STREQ("23:59:00, 31(Sun) Dec 1995", sysupstring);
}

// ---- the application's own channel --------------------------------------------------------

TEST_F(BoardSvc, VersionCheckPassesOnlyWithThreeNonzeroFields)
{
    // The three fields after the first underscore count, and the text before it is free. A zero, a
    // missing field, an empty one or a letter fails the check, while a fourth field is ignored.
    struct Case {
        const char* version;
        bool ok;
    } cases[] = {
        {"FW_1_2_3", true},  {"VEXADSP_4_11_2", true}, {"FW_1_0_3", false}, {"FW_1_2", false},
        {"FW_x_2_3", false}, {"FW_1_2_3_4", true},     {"FW__2_3", false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ("ok", ctl(std::string("dsp version ") + c.version));
        char text[VDSP_VERSION_TEXT_MAX] = "";
        // The return value is both verdict and length: 0 means refused, otherwise it is the number
        // of characters copied.
        u32 n = va_veryfySpuCodeVersion(text);
        EXPECT_EQ(c.ok, n != 0) << c.version;
        if (c.ok) {
            EXPECT_STREQ(c.version, text);
            EXPECT_EQ(strlen(c.version), n);
        }
    }
}

TEST_F(BoardSvc, AnOverlongVersionTextStaysWithinItsBuffer)
{
    // Nine characters plus 230 make 239, with three valid fields in front, so the check passes and
    // only the copy length is tested.
    std::string longText = "FW_7_8_9_" + std::string(230, 'x');
    ASSERT_EQ("ok", ctl("dsp version " + longText));
    // The 16 extra bytes are a guard zone: filled with 0x5A, they show any write past the size the
    // function may use.
    char text[VDSP_VERSION_TEXT_MAX + 16];
    std::memset(text, 0x5A, sizeof text);
    u32 n = va_veryfySpuCodeVersion(text);
    EXPECT_EQ((u32)VDSP_VERSION_TEXT_MAX - 1, n);
    EXPECT_EQ(0, text[VDSP_VERSION_TEXT_MAX - 1]);
    for (size_t i = VDSP_VERSION_TEXT_MAX; i < sizeof text; i++)
        EXPECT_EQ(0x5A, text[i]) << i;
    EXPECT_EQ(0, std::strncmp(text, longText.c_str(), VDSP_VERSION_TEXT_MAX - 1));
}

TEST_F(BoardSvc, NoVersionAnswerFailsTheCheckAndTheFaultStateBlinksTheLeds)
{
    ASSERT_EQ("ok", ctl("dsp version none"));
    // The caller may pass no buffer when only the verdict matters.
    EXPECT_EQ(0u, va_veryfySpuCodeVersion(nullptr));
    ASSERT_EQ("ok cleared", ctl("led clear"));
    // Limits the blinking to two rounds so that the call returns. Each round writes 00 and then ff
    // to the LEDs, hence four writes in the record.
    g_iDspFaultRounds = 2;
    vdsp_initProcFault(0);
    g_iDspFaultRounds = -1;
    EXPECT_EQ("ok total=4 last=ff bytes=00,ff,00,ff", ctl("led"));
    EXPECT_NE(std::string::npos, ctl("wd").find("off")) << ctl("wd");
    // The fault state leaves the watchdog off, so it is switched on again for the tests that
    // follow.
    WatchdogEnable();
}

TEST_F(BoardSvc, TheBootReplysVersionLinesAreCapturedWithinTheirBuffers)
{
    // Cleared first so that text from an earlier query cannot satisfy the comparison.
    memset(g_ascMSPCode, 0, sizeof g_ascMSPCode);
    ASSERT_EQ(0, Set_PassThru_Cmd_Device(PT_DEVICE_QUERY));
    EXPECT_STREQ("MSP VEXADSP_4_11_2", g_ascMSPCode);
    EXPECT_STREQ("SPU VEXADSP_4_11_2", g_ascSPUCode);
    EXPECT_STREQ("T38 VEXADSP_4_11_2", g_ascT38Code);
    // Lines longer than the buffers are cut at 31 characters.
    ASSERT_EQ("ok", ctl("dsp version V_1_2_3_" + std::string(60, 'y')));
    ASSERT_EQ(0, Set_PassThru_Cmd_Device(PT_DEVICE_QUERY));
    // The prefix counts towards the 31: "MSP " takes four, leaving 27 for the version, that is
    // "V_1_2_3_" and 19 of the 60 y's.
    EXPECT_EQ(31u, strlen(g_ascMSPCode));
    EXPECT_EQ(0, std::strncmp(g_ascSPUCode, "SPU V_1_2_3_yyy", 15)) << g_ascSPUCode;
    EXPECT_EQ(31u, strlen(g_ascT38Code));
}

// The port index is not the PHY number: index 0 reaches PHY 2 and index 1 reaches PHY 1. The ctl
// commands and vdsp_readRegMDII take the PHY number itself.
TEST_F(BoardSvc, PhyRegistersAreReadAndWrittenThroughTheDsp)
{
    EXPECT_EQ(0x786D, getphyregister(0, 1)) << "PHY 2's status";
    EXPECT_EQ(1, getlinkstatus(1));
    ASSERT_EQ(0, setphyregister(1, 4, 0x0061));
    EXPECT_EQ("ok 0x0061", ctl("dsp phy 1 4"));
    EXPECT_EQ(0x0061, getphyregister(1, 4));
    EXPECT_EQ(0x01E1, getphyregister(0, 4)) << "the other PHY is untouched";
    ASSERT_EQ(0, downlinkphy(0));
    // The result reads as "link is powered": 0 after downlinkphy and 1 after uplinkphy.
    EXPECT_EQ(0, getlinkpowerdown(0));
    ASSERT_EQ(0, uplinkphy(0));
    EXPECT_EQ(1, getlinkpowerdown(0));
    // The 9s are values the call does not give back here, so an output it failed to write would
    // show.
    u8 duplex = 9, speed = 9, link = 9;
    EXPECT_EQ(1, getphylink(0, &duplex, &speed, &link));
    EXPECT_EQ(1, duplex);
    EXPECT_EQ(1, speed);
    EXPECT_EQ(1, link);
    // No answer: the read gives 0xFF after the wait.
    ASSERT_EQ("ok", ctl("dsp mute 1"));
    EXPECT_EQ(0x00FF, vdsp_readRegMDII(2, 1));
}

// Two threads reading at once: every answer reaches the command that asked for it.
TEST_F(BoardSvc, ConcurrentReadsEachGetTheirOwnAnswer)
{
    // Both PHYs get a different value in the same register, so an answer handed to the wrong
    // thread shows up as a wrong value.
    ASSERT_EQ("ok 0x1111", ctl("dsp phy 1 6 0x1111"));
    ASSERT_EQ("ok 0x2222", ctl("dsp phy 2 6 0x2222"));
    int wrong[2] = {0, 0};
    // Each thread counts into its own element, and the counts are read only after both joins, so
    // no lock is needed.
    auto reader = [&](u8 wan, u16 want, int* bad) {
        for (int i = 0; i < 40; i++)
            if (getphyregister(wan, 6) != want)
                ++*bad;
    };
    std::thread a(reader, 1, 0x1111, &wrong[0]);
    std::thread b(reader, 0, 0x2222, &wrong[1]);
    a.join();
    b.join();
    EXPECT_EQ(0, wrong[0]);
    EXPECT_EQ(0, wrong[1]);
}

// The answers of one message reach their own waiters; the library never sees one taken.
TEST_F(BoardSvc, EachCommandOfAMessageReachesItsOwnWaiter)
{
    // The model has to stay silent, or its own answer would release the waiter before the
    // hand-built messages arrive.
    ASSERT_EQ("ok", ctl("dsp mute 1"));
    // Read before sending, this is the index the next message will carry. Together with the
    // function code it forms the waiter's key, index << 16 | 0x9331, so nothing else may send in
    // between.
    u8 index = g_msgIndex.load();
    u32 value = 0;
    i32 st = 1;
    std::thread sender([&] {
        u16 w[4] = {0, 2, 3, 0};
        st = vdsp_sendPassThruData(g_uiDevID, 6, 0, 0xFFFF, 0x9331, w, 4, sizeof value, &value);
    });
    // Wait until the waiter is registered.
    for (int i = 0; i < 200 && !UT_SearchInAVLTree(g_valWaitGtlResp, (u32)index << 16 | 0x9331); i++)
        msleep(5);
    ASSERT_NE(nullptr, UT_SearchInAVLTree(g_valWaitGtlResp, (u32)index << 16 | 0x9331));
    // Another channel, another code, then the matching command second in the message.
    u8 other[12] = {10, index, 2, 6, 0x31, 0x93, 0, 0, 0, 0, 0, 0};
    // Index and code match the waiter here; only channel 3 instead of 0xFFFF differs, so the
    // channel has to be part of the match.
    GtlMsg m1{0x0003, 12, 3, 0, 12, other};
    EXPECT_EQ(0u, vp_gtlReadCB(0, &m1)) << "another channel's answer is not the waiter's";
    std::vector<u8> two = {10, index, 2, 6, 0x30, 0x93, 0, 0, 0, 0, 0, 0};
    // Length 18 is the 8-byte header plus five 16-bit words, low byte first; two padding bytes
    // bring it to 20. Word 4 therefore sits at offset 16 and reads 0x1234. The command before it
    // has length 10 but takes 12 bytes, so the reader must step by the padded length to find this
    // one.
    std::vector<u8> second = {18, index, 2, 6, 0x31, 0x93, 0, 0, 0, 0, 2, 0, 3, 0, 0, 0, 0x34, 0x12, 0, 0};
    two.insert(two.end(), second.begin(), second.end());
    GtlMsg m2{0x0003, (u16)two.size(), 0xFFFF, 0, (u32)two.size(), two.data()};
    // The return value follows the first command alone, although the second one has been delivered
    // to its waiter.
    EXPECT_EQ(0u, vp_gtlReadCB(0, &m2)) << "the first command is not the application's";
    sender.join();
    EXPECT_EQ(0, st);
    EXPECT_EQ(0x1234u, value) << "the second command's word 4, not the first's";
}

TEST_F(BoardSvc, AnAnswerTooShortForItsWordGivesMinusOne)
{
    ASSERT_EQ("ok", ctl("dsp mute 1"));
    u8 index = g_msgIndex.load();
    u32 value = 0;
    u32 taken = 0;
    std::thread sender([&] {
        u16 w[4] = {0, 2, 3, 0};
        vdsp_sendPassThruData(g_uiDevID, 6, 0, 0xFFFF, 0x9331, w, 4, sizeof value, &value);
    });
    // Waits at most 200 times 5 ms, one second. An answer fed in before the waiter is in the tree
    // would find nobody to take it.
    for (int i = 0; i < 200 && !UT_SearchInAVLTree(g_valWaitGtlResp, (u32)index << 16 | 0x9331); i++)
        msleep(5);
    // Length 10 covers only word 0, while the wanted word 4 would start at offset 16. The waiter
    // must still be released, and it gets all ones instead of bytes from beyond the message.
    u8 shortAnswer[12] = {10, index, 2, 6, 0x31, 0x93, 0, 0, 0, 0, 0, 0};
    GtlMsg m{0x0003, 12, 0xFFFF, 0, 12, shortAnswer};
    taken = vp_gtlReadCB(0, &m);
    sender.join();
    EXPECT_EQ(1u, taken) << "taken by the application: the library leaves it";
    EXPECT_EQ(0xFFFFFFFFu, value);
}

TEST_F(BoardSvc, AnOverlongWordAnswerFillsOnlyTheAnswerBuffer)
{
    u8 index = g_msgIndex.load();
    u8 answer[16];
    // Only 8 of the 16 bytes are offered to the call; the rest keep 0x5A unless the copy runs
    // over.
    std::memset(answer, 0x5A, sizeof answer);
    i32 st = 1;
    // Type 5 goes out as an indication: the model does not answer, the test does.
    std::thread sender([&] { st = vdsp_sendPassThruData(g_uiDevID, 5, 5, 0xFFFF, 0x0000, nullptr, 0, 8, answer); });
    for (int i = 0; i < 200 && !UT_SearchInAVLTree(g_valWaitGtlResp, (u32)index << 16); i++)
        msleep(5);
    // The length byte is 8 header bytes plus 200 data bytes, 208, which still fits in one byte.
    // The code is 0, so the waiter's key is the index shifted by 16 and nothing more.
    std::vector<u8> big = {208, index, 5, 5, 0, 0, 0, 0};
    for (int i = 0; i < 200; i++)
        big.push_back((u8)(i + 1));
    GtlMsg m{0x0003, (u16)big.size(), 0xFFFF, 0, (u32)big.size(), big.data()};
    EXPECT_EQ(1u, vp_gtlReadCB(0, &m));
    sender.join();
    EXPECT_EQ(0, st);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(i + 1, answer[i]) << i;
    for (size_t i = 8; i < sizeof answer; i++)
        EXPECT_EQ(0x5A, answer[i]) << i;
}

TEST(VersionFields, DelimitedFieldsAreBounded)
{
    // Fields count from 0 after the first delimiter. A missing or empty field gives an empty text
    // and length 0, and "123456789" is cut to seven characters to leave room for the terminator in
    // the 8-byte buffer.
    struct Case {
        const char* text;
        u32 n;
        const char* field;
    } cases[] = {
        {"A_1_22_333", 0, "1"}, {"A_1_22_333", 1, "22"}, {"A_1_22_333", 2, "333"},
        {"A_1_22_333", 3, ""},  {"A__2", 0, ""},         {"A_123456789_2", 0, "1234567"},
    };
    for (const Case& c : cases) {
        char field[8];
        u32 len = vdsp_btVersionDelimiter(c.text, '_', c.n, field, sizeof field);
        EXPECT_STREQ(c.field, field) << c.text << " " << c.n;
        EXPECT_EQ(strlen(c.field), len);
    }
    u16 v = 0;
    // Length 10 leaves room for one word after the 8-byte header: 0x34, 0x12 read as 0x1234. The
    // bytes 0x78, 0x56 lie beyond that length, so asking for word 1 is refused although they are
    // in the array.
    const u8 cmd[12] = {10, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0x78, 0x56};
    EXPECT_EQ(0, vdsp_getRespondedPara(cmd, 0, &v));
    EXPECT_EQ(0x1234, v);
    EXPECT_EQ(-1, vdsp_getRespondedPara(cmd, 1, &v));
    // The counter wraps at 1000: from 998 to 1 is 2 steps to the wrap plus 1, so 3.
    EXPECT_EQ(3u, RTC_GetInterval(998, 1, 1000));
    EXPECT_EQ(5u, RTC_GetInterval(1, 6, 1000));
}

// ---- the prepared commands against the model -----------------------------------------------

TEST_F(BoardSvc, EveryRowIsAnsweredByTheModel)
{
    ASSERT_EQ("ok", ctl("dsp rx clear"));
    for (u8 row = 0; row < PASSTHRU_ROWS; row++) {
        PassThruCmd cmd;
        ASSERT_TRUE(PassThru_GetRow(row, &cmd));
        // Rows for channel 0xFFFF address the whole device; the others need a connection, and port
        // 0 provides it.
        i32 st = cmd.channel == 0xFFFF ? Set_PassThru_Cmd_Device(row) : Set_PassThru_Cmd(0, row);
        EXPECT_EQ(0, st) << "row " << (int)row;
    }
    ASSERT_GE(gw_port(0).g_uiConId, 0) << "the port's connection was made on demand";
    VdspChannel* c = DMGR_GetConnection((u32)gw_port(0).g_uiConId);
    ASSERT_NE(nullptr, c);
    // The library's connection id and the DSP's channel number are different things; the model is
    // asked by channel number.
    std::string conn = ctl("dsp conn " + std::to_string(c->mspChannel));
    EXPECT_NE(std::string::npos, conn.find("8034=12,50,28,140,3c,6")) << conn;
}

TEST_F(BoardSvc, PortWordsReachTheDspAndTimeSlotsGoInOrder)
{
    // A negative id means the port has no connection yet; one made earlier in the run is used
    // again.
    if (gw_port(1).g_uiConId < 0) {
        ASSERT_EQ(0, Vdsp_Create_Channel(1));
    }
    VdspChannel* c = DMGR_GetConnection((u32)gw_port(1).g_uiConId);
    ASSERT_NE(nullptr, c);
    // These port words replace words 1, 5 and 6 of the prepared command, counting from 0, as the
    // string 1,1280,0,0,0,beef,dead shows.
    gw_port(1).g_wPacket_Codec_Fifo5 = 0x1280;
    gw_port(1).g_wPacket_Ssrc_Fifo9 = 0xBEEF;
    gw_port(1).g_wPacket_Ssrc_Fifo10 = 0xDEAD;
    ASSERT_EQ(0, Set_PassThru_Cmd(1, PT_VOICE_OPEN));
    std::string conn = ctl("dsp conn " + std::to_string(c->mspChannel));
    EXPECT_NE(std::string::npos, conn.find("8000=1,1280,0,0,0,beef,dead")) << conn;

    ASSERT_EQ("ok", ctl("dsp rx clear"));
    ASSERT_EQ(0, Set_PassThru_TSMode(PT_TS_MODE));
    // 65535 is 0xFFFF, the device channel. The record was cleared just before, so the eight
    // entries all come from this one call.
    EXPECT_EQ("ok 0424,0424,0424,0424,0424,0424,0424,0424", ctl("dsp rx 65535"));

    // Gains: index 0 sends nothing; 35 sends level 10 with the stored transmit word.
    gw_port(1).g_CurrentTxGain = -30;
    ASSERT_EQ("ok", ctl("dsp rx clear"));
    EXPECT_EQ(0, Set_PassThru_Gain(1, 0));
    EXPECT_EQ("ok", ctl("dsp rx " + std::to_string(c->mspChannel)));
    EXPECT_EQ(0, Set_PassThru_Gain(1, 35));
    conn = ctl("dsp conn " + std::to_string(c->mspChannel));
    // The words are hexadecimal: a is level 10, and ffe2 is -30 as a 16-bit two's complement
    // number.
    EXPECT_NE(std::string::npos, conn.find("8005=a,ffe2")) << conn;
    EXPECT_EQ(35, gw_port(1).g_oCurrentGain);
    EXPECT_EQ(-1, gw_port(1).g_IncGain);
    EXPECT_EQ(VDSP_STATUS_INVALID_PARAM, Set_PassThru_Gain(1, 200)) << "beyond the gain table";
    // Here the transmit side changes and the other word stays: level a is sent again, with 3c,
    // which is 60, as the new transmit word. That value is stored for later gain commands.
    EXPECT_EQ(0, Set_PassThru_TxGain(1, 40, 1));
    conn = ctl("dsp conn " + std::to_string(c->mspChannel));
    EXPECT_NE(std::string::npos, conn.find("8005=a,3c")) << conn;
    EXPECT_EQ(60, gw_port(1).g_CurrentTxGain);
}

} // namespace
