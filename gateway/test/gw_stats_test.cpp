// Network management without a DSP: statistics commands through the dispatcher, report
// layouts byte for byte, periods and counts on a stepped once-a-second step, the alarm
// table, the line status and port block state, and the refusals.
#include "gateway/gw_stats.h"
#include "gateway/gw_stats_report.h"

#include <fstream>

#include "gateway/dispatch.h"
#include "ipkts_test_board.h"

using namespace ipktest;

namespace {

// Commands go in through command(), code 0x90 for statistics and 0x91 for line control, and
// reports() picks out the queued answers by event code. No clock runs: time passes only when a
// test calls NMS_SecondStep, so report times can be checked to the second. The Ethernet counters
// come from a text file that stands in for /proc/net/dev and can be rewritten in mid-test. Tests
// also look directly at NmsStatData and g_oBlkChannel, which are global, so SetUp clears the
// request records and alarms, and tests that set block states or connection IDs put them back
// themselves.
class Stats : public Board {
protected:
    void SetUp() override
    {
        // The base set-up comes first, because root_ and the ports used below belong to the board
        // it prepares.
        Board::SetUp();
        for (u8 i = 0; i < NMS_STAT_RECORDS; i++) {
            NmsStatData[i].used = 0;
            clearStatBuffer(i);
        }
        for (u8 i = 0; i < NMS_ALARMS; i++)
            clearDspAlarm(i);
        netdev_ = root_.path + "/netdev";
        writeNetDev(kNetDev);
        // The global points into netdev_'s own buffer, so the string must not change while it is
        // in use, and TearDown puts the real path back before the fixture is destroyed.
        g_pszNmsNetDevPath = netdev_.c_str();
        gw_port(0).g_dwCallID = 0x01020304;
    }
    void TearDown() override
    {
        g_pszNmsNetDevPath = "/proc/net/dev";
        Board::TearDown();
    }

    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next command reads it. Earlier contents are replaced.
    void writeNetDev(const char* text) { std::ofstream(netdev_) << text; }

    static void command(u8 code, const Bytes& area)
    {
        deliver(ipkts(callIdBytes(gw_port(0).g_dwCallID), 0, code, area));
    }

    // Reports of one event code queued since the last call (areas without the trailing
    // call-ID element, which this board does not add).
    static std::vector<Bytes> reports(u8 evt)
    {
        std::vector<Bytes> v;
        for (const Sent& s : All())
            if (s.evt() == evt)
                v.push_back(s.area());
        return v;
    }

    static void seconds(int n)
    {
        for (int i = 0; i < n; i++)
            NMS_SecondStep();
    }

    std::string netdev_;
    // The lo line comes first and must be passed over. The eth0 columns all differ, so two swapped
    // counters would show, and both byte counts exceed 32 bits.
    static constexpr const char* kNetDev =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n"
        "    lo:     100       2    0    0    0     0          0         0      100       2    0    0    0     0       "
        "0          0\n"
        "  eth0: 5000000000  300000    1    2    3     4          5         6 7000000000   400000    7    8    9    10 "
        "     11         12\n";
};

// Start element lists.
Bytes start(u8 item, u32 msid, u8 period, u16 count)
{
    // The period is given in units of ten seconds and the count as 16 bits, high byte first.
    return {NMS_IE_MSID,
            4,
            (u8)(msid >> 24),
            (u8)(msid >> 16),
            (u8)(msid >> 8),
            (u8)msid,
            NMS_IE_STAT_IND,
            1,
            1,
            IE_STAT_ITEM,
            1,
            item,
            NMS_IE_STAT_PERIOD,
            1,
            period,
            NMS_IE_STAT_TIME,
            2,
            (u8)(count >> 8),
            (u8)count};
}

// The left list is taken by value, so element lists can be joined without changing either one.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The report number is in bytes 14 and 15. An area too short to hold it gives 0xFFFF, which no
// test expects.
u16 reportNumber(const Bytes& r) { return r.size() > 15 ? (u16)(r[14] << 8 | r[15]) : 0xFFFF; }

TEST_F(Stats, PacketReportCarriesTheEthernetCountersByteForByte)
{
    command(0x90, start(NMS_ITEM_PACKET, 0xA1B2C3D4, 1, 2));
    auto r = reports(NMS_EVT_STAT_REPORT);
    ASSERT_EQ(1u, r.size());
    // Each direction takes 40 bytes: packets and bytes as 8-byte numbers, then six 4-byte
    // counters. With the 18 bytes in front, two directions make 98. Packets come before bytes
    // here, although the file lists bytes first.
    const Bytes want =
        {
            1,    4,    0xA1, 0xB2, 0xC3, 0xD4, 3,    1,    1, 4, 1, 1, 5, 2, 0, 0,  6, 80, 0, 0,  0, 0, 0, 0x04,
            0x93, 0xE0,                                     // received packets 300000
            0,    0,    0,    0x01, 0x2A, 0x05, 0xF2, 0x00, // received bytes 5000000000
            0,    0,    0,    1,    0,    0,    0,    2,    0, 0, 0, 3, 0, 0, 0, 4,  0, 0,  0, 5,  0, 0, 0, 6,
            0,    0,    0,    0,    0,    0x06, 0x1A, 0x80, // transmitted packets 400000
            0,    0,    0,    0x01, 0xA1, 0x3B, 0x86, 0x00, // transmitted bytes 7000000000
            0,    0,    0,    7,    0,    0,    0,    8,    0, 0, 0, 9, 0, 0, 0, 10, 0, 0,  0, 11, 0, 0, 0, 12,
        };
    EXPECT_EQ(hex(want), hex(r[0]));
    EXPECT_EQ(98u, r[0].size());
}

TEST_F(Stats, ReportsComeAtTheStartAndEveryPeriodUntilTheCount)
{
    struct Case {
        u16 count;
        u8 period;
        std::vector<int> at; // seconds after the start of each report (0 = at once)
    } cases[] = {
        {3, 1, {0, 10, 20}},
        {2, 3, {0, 30}},
        {1, 1, {0, 10}}, // a count of 1 or 0 still gives the first and one timed report
        {0, 1, {0, 10}},
    };
    for (const Case& c : cases) {
        command(0x90, start(NMS_ITEM_PACKET, 0x10, c.period, c.count));
        std::vector<int> at;
        // Second 0 is read without a step, to catch the report sent by the command itself. Running
        // on to 100 seconds shows that nothing follows the last report.
        for (int s = 0; s <= 100; s++) {
            if (s > 0)
                NMS_SecondStep();
            for (const Bytes& r : reports(NMS_EVT_STAT_REPORT)) {
                // Report numbers start at 0 and rise by one, so each must equal the number of
                // reports already seen.
                EXPECT_EQ(at.size(), reportNumber(r)) << "count " << c.count;
                at.push_back(s);
            }
        }
        EXPECT_EQ(c.at, at) << "count " << c.count << " period " << (int)c.period;
        // A record left in use would take a place from the cases that follow.
        for (const NmsStatRecord& r : NmsStatData)
            EXPECT_EQ(0, r.used) << "the request ended";
    }
}

TEST_F(Stats, PeriodZeroReportsAgainAfter65536Seconds)
{
    for (u8 item : {NMS_ITEM_PACKET, NMS_ITEM_VOICE, NMS_ITEM_FAX}) {
        // The target element is needed for voice and fax, which without it give a single report
        // and keep no record.
        command(0x90, start(item, 0x22, 0, 2) + Bytes{NMS_IE_STAT_TARGET, 1, 1});
        ASSERT_EQ(1u, reports(NMS_EVT_STAT_REPORT).size()) << (int)item;
        int second = 0;
        // The queue is read after each step, so the loop stops at the exact second of the second
        // report; 70000 only keeps it from running forever. The expected 65536 is 2 to the power
        // 16.
        while (second < 70000 && reports(NMS_EVT_STAT_REPORT).empty()) {
            NMS_SecondStep();
            second++;
        }
        EXPECT_EQ(65536, second) << (int)item;
        for (const NmsStatRecord& r : NmsStatData)
            EXPECT_EQ(0, r.used) << "two reports asked, two given";
    }
}

TEST_F(Stats, VoiceRequestWithoutTargetSendsOneReportWithMsidZero)
{
    command(0x90, start(NMS_ITEM_VOICE, 0x55667788, 1, 5));
    auto r = reports(NMS_EVT_STAT_REPORT);
    ASSERT_EQ(1u, r.size());
    // The MSID of the request, 0x55667788, does not come back: the answer carries zero, report
    // number 0 and eight zero counters, 18+32=50 bytes.
    Bytes want = {1, 4, 0, 0, 0, 0, 3, 1, 2, 4, 1, 1, 5, 2, 0, 0, 6, 32};
    want.resize(50, 0);
    EXPECT_EQ(hex(want), hex(r[0]));
    for (const NmsStatRecord& rec : NmsStatData)
        EXPECT_EQ(0, rec.used);
    // Three periods pass without a report, so the count of 5 had no effect.
    seconds(30);
    EXPECT_TRUE(reports(NMS_EVT_STAT_REPORT).empty());
}

TEST_F(Stats, PortListStopsAtTheFirstPortOutOfRange)
{
    // Port 0 is the highest bit of the mask. On a 4-port board the list 1, 3, 4, 0 gives
    // 0x40000000 + 0x10000000 = 0x50000000: port 4 is out of range and ends the list, so the valid
    // 0 after it is not taken. A list that begins out of range selects nothing, yet the request is
    // still kept.
    struct Case {
        u8 ports;
        Bytes list;
        u32 mask;
    } cases[] = {
        {8, {2, 9, 3}, 0x20000000},
        {4, {1, 3, 4, 0}, 0x50000000},
        {8, {0, 7}, 0x81000000},
        {8, {200}, 0},
    };
    for (const Case& c : cases) {
        GW_SetBoardSize((u8)(c.ports / 2));
        Bytes tgt = {NMS_IE_STAT_TARGET, 1, 0, NMS_IE_STAT_PORTS, (u8)c.list.size()};
        command(0x90, start(NMS_ITEM_VOICE, 0x77, 1, 3) + tgt + c.list);
        ASSERT_EQ(1u, reports(NMS_EVT_STAT_REPORT).size());
        EXPECT_EQ(1, NmsStatData[0].used);
        EXPECT_EQ(c.mask, NmsStatData[0].channel);
        // Frees record 0, so that the next request is placed there and can be checked at the same
        // index.
        clearStatBuffer(0);
    }
    // target 1: every port; a target above 2 is refused
    command(0x90, start(NMS_ITEM_VOICE, 0x78, 1, 3) + Bytes{NMS_IE_STAT_TARGET, 1, 1});
    // All 32 bits are set, whatever the size of the board.
    EXPECT_EQ(0xFFFFFFFFu, NmsStatData[0].channel);
    EXPECT_EQ(1u, reports(NMS_EVT_STAT_REPORT).size());
    clearStatBuffer(0);
    command(0x90, start(NMS_ITEM_VOICE, 0x79, 1, 3) + Bytes{NMS_IE_STAT_TARGET, 1, 3});
    EXPECT_TRUE(reports(NMS_EVT_STAT_REPORT).empty());
    EXPECT_EQ(0, NmsStatData[0].used);
}

TEST_F(Stats, ASixthRequestIsRefusedAndAStopSendsALastReport)
{
    // There are five records, so request 6 gets neither a record nor a first report.
    for (u32 id = 1; id <= 6; id++)
        command(0x90, start(NMS_ITEM_PACKET, id, 1, 10));
    EXPECT_EQ(5u, reports(NMS_EVT_STAT_REPORT).size());
    // The stop finds its request by MSID 3, which was the third to start and so sits in record 2.
    // Its last report has number 1, since number 0 went out at the start.
    Bytes stop = {NMS_IE_MSID, 4, 0, 0, 0, 3, NMS_IE_STAT_IND, 1, 0};
    command(0x90, stop);
    auto r = reports(NMS_EVT_STAT_REPORT);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(3, r[0][5]);
    EXPECT_EQ(1, reportNumber(r[0]));
    EXPECT_EQ(0, NmsStatData[2].used);
    // the stop freed a record: a new request takes it
    command(0x90, start(NMS_ITEM_PACKET, 9, 1, 10));
    EXPECT_EQ(1u, reports(NMS_EVT_STAT_REPORT).size());
    // The freed record is reused although it lies between others still in use.
    EXPECT_EQ(1, NmsStatData[2].used);
}

TEST_F(Stats, CommandsWithMissingOrUnknownElementsChangeNothing)
{
    // The cases run one after the other without clearing, so a record wrongly kept by one would
    // show in the checks of the next. The cut-off list claims 40 ports but holds a single byte.
    const Bytes cases[] = {
        {NMS_IE_MSID, 4, 0, 0, 0, 1, IE_STAT_ITEM, 1, 1},                        // no indication
        {NMS_IE_MSID, 4, 0, 0, 0, 1, NMS_IE_STAT_IND, 1, 0},                     // stop of nothing
        {NMS_IE_MSID, 4, 0, 0, 0, 1, NMS_IE_STAT_IND, 1, 1, IE_STAT_ITEM, 1, 4}, // unknown item
        {NMS_IE_MSID, 4, 0, 0, 0, 1, NMS_IE_STAT_IND, 1, 1, IE_STAT_ITEM, 1, 1, NMS_IE_STAT_PERIOD, 1, 1},
        {NMS_IE_STAT_IND, 1, 1, IE_STAT_ITEM, 1, 1, NMS_IE_STAT_PERIOD, 1, 1, NMS_IE_STAT_TIME, 2, 0, 1},
        {NMS_IE_MSID,
         4,
         0,
         0,
         0,
         1,
         NMS_IE_STAT_IND,
         1,
         1,
         IE_STAT_ITEM,
         1,
         2,
         NMS_IE_STAT_PERIOD,
         1,
         1,
         NMS_IE_STAT_TIME,
         2,
         0,
         2,
         NMS_IE_STAT_TARGET,
         1,
         0,
         NMS_IE_STAT_PORTS,
         40,
         1},                    // list cut off
        {NMS_IE_MSID, 4, 0, 0}, // element cut off
        {},
    };
    for (const Bytes& c : cases) {
        command(0x90, c);
        for (const NmsStatRecord& r : NmsStatData)
            EXPECT_EQ(0u, r.channel) << hex(c);
    }
    // the cut-off port list selects nothing, but the target made the request a kept one
    auto r = reports(NMS_EVT_STAT_REPORT);
    // The queue is read once after all cases, so this also proves that the other commands sent
    // nothing.
    EXPECT_EQ(1u, r.size());
}

TEST_F(Stats, TenAlarmsWaitForTheSecondStepAndTheEleventhIsLost)
{
    // saveDspAlarm gives 1 when the alarm was stored and 0 when the table is full. The alarms
    // carry 0x1234 to 0x123D; the eleventh, 0x123E, is dropped and not sent later.
    for (u16 i = 0; i < 11; i++)
        EXPECT_EQ(i < 10 ? 1u : 0u, saveDspAlarm(3, 0xFF, (u16)(0x1234 + i))) << i;
    EXPECT_TRUE(reports(NMS_EVT_DSP_ALARM).empty());
    NMS_SecondStep();
    auto r = reports(NMS_EVT_DSP_ALARM);
    ASSERT_EQ(10u, r.size());
    EXPECT_EQ(hex({1, 1, 3, 2, 1, 0xFF, 3, 2, 0x12, 0x34}), hex(r[0]));
    EXPECT_EQ(hex({1, 1, 3, 2, 1, 0xFF, 3, 2, 0x12, 0x3D}), hex(r[9]));
    // Accepted because the step emptied the table.
    EXPECT_EQ(1u, saveDspAlarm(5, 0x07, 0x0022));
    NMS_SecondStep();
    r = reports(NMS_EVT_DSP_ALARM);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(hex({1, 1, 5, 2, 1, 0x07, 3, 2, 0x00, 0x22}), hex(r[0]));
    // Valid indexes are 0 to 9, so 10 is the first one past the end.
    clearDspAlarm(10); // beyond the table: ignored
}

TEST_F(Stats, LineStatusShowsBusyThenBlockedPerPort)
{
    for (u8 lines : {2, 4}) {
        GW_SetBoardSize(lines);
        u8 n = (u8)(lines * 2);
        // Any connection ID that is not negative makes a port busy; no real connection is needed
        // here.
        gw_port(1).g_uiConId = 1; // busy
        g_oBlkChannel[2] = 2;
        g_oBlkChannel[3] = 1;
        command(0x91, {NMS_IE_CTRL_ITEM, 1, 1});
        auto r = reports(NMS_EVT_LINE_STATUS);
        ASSERT_EQ(1u, r.size());
        // Port 1 shows 1 for busy. Ports 2 and 3 both show 2, although one block is in force and
        // the other only ordered, because neither port has a connection. The length n before the
        // states is the number of ports, 4 or 8.
        Bytes want = {1, 1, 1, 2, 4, 0xFF, 0xFF, 0xFF, 0xFF, 3, 1, 1, 4, n, 0, 1, 2, 2};
        want.resize(14 + n, 0);
        EXPECT_EQ(hex(want), hex(r[0]));
        gw_port(1).g_uiConId = -1;
        memset(g_oBlkChannel, 0, sizeof g_oBlkChannel);
    }
}

TEST_F(Stats, BlockAndUnblockFollowThePortList)
{
    // The states add up from case to case, so the order of the rows matters: the second row still
    // shows port 1 blocked by the first. In the first row item 3 has a list of two, ports 1 and 9;
    // port 1 is blocked and 9 is out of range.
    struct Case {
        Bytes area;
        std::vector<u8> state; // ports 0-3 afterwards
    } cases[] = {
        {{1, 1, 3, 2, 2, 1, 9}, {0, 2, 0, 0}},    // port 9 of a 4-port board ends the list
        {{1, 1, 3, 2, 3, 2, 5, 0}, {0, 2, 2, 0}}, // 5 ends it before 0
        {{1, 1, 3, 2, 1, 3}, {0, 2, 2, 1}},       // port 3 is busy: its block is ordered
        {{1, 1, 2, 2, 2, 1, 3}, {0, 0, 2, 0}},    // unblock
        {{1, 1, 5}, {2, 2, 2, 1}},                // block all
        {{1, 1, 7}, {2, 2, 2, 1}},                // the gateway reset does nothing
        {{1, 1, 0}, {2, 2, 2, 1}},
        {{1, 1, 8}, {2, 2, 2, 1}},
        {{1, 1, 3}, {2, 2, 2, 1}}, // no port list
        {{2, 1, 3}, {2, 2, 2, 1}}, // no item
        {{1, 1, 4}, {0, 0, 0, 0}}, // unblock all
    };
    GW_SetBoardSize(2);
    // Port 3 stays busy throughout, so blocking it gives 1 and never 2, even with block all.
    // Unblocking takes an ordered block back to 0.
    gw_port(3).g_uiConId = 3;
    for (const Case& c : cases) {
        command(0x91, c.area);
        std::vector<u8> got(g_oBlkChannel, g_oBlkChannel + 4);
        EXPECT_EQ(c.state, got) << hex(c.area);
        for (u8 p = 4; p < GW_MAX_PORTS; p++)
            EXPECT_EQ(0, g_oBlkChannel[p]) << "nothing written past the board's ports";
    }
    EXPECT_TRUE(All().empty()) << "line control sends no answer";
    gw_port(3).g_uiConId = -1;
}

// Only sizes 2, 4 and 8 are converted. With 3 or 0 nothing is written, not even a plain copy.
TEST(StatsHelpers, Host2NetReversesTwoFourAndEightBytes)
{
    const u8 src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        u32 size;
        Bytes want;
    } cases[] = {
        {2, {2, 1, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {4, {4, 3, 2, 1, 0xEE, 0xEE, 0xEE, 0xEE}},
        {8, {8, 7, 6, 5, 4, 3, 2, 1}},
        {3, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const Case& c : cases) {
        // Filled with 0xEE, a value that is not in the source, so bytes written beyond the size
        // would show.
        Bytes out(8, 0xEE);
        Host2Net(out.data(), src, c.size);
        EXPECT_EQ(hex(c.want), hex(out)) << c.size;
    }
}

TEST(StatsHelpers, InterfaceNamesAndCounterLines)
{
    char name[128];
    // Leading spaces are skipped and the name runs up to the last colon, so "eth0:12: 5" gives
    // "eth0:12" with " 5" left over. A line without a colon has no name.
    struct Case {
        const char* line;
        const char* name; // nullptr: not taken
        const char* rest;
    } cases[] = {
        {"  eth0: 1 2", "eth0", " 1 2"}, {"eth0:1 2", "eth0", "1 2"}, {" eth0:12: 5", "eth0:12", " 5"},
        {" eth0 5", nullptr, nullptr},   {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const char* rest = get_name(name, c.line);
        if (!c.name) {
            EXPECT_EQ(nullptr, rest) << c.line;
            continue;
        }
        ASSERT_NE(nullptr, rest) << c.line;
        EXPECT_STREQ(c.name, name);
        EXPECT_STREQ(c.rest, rest);
    }
    // The name has 204 characters and does not fit the 128-byte buffer; it is refused, not
    // shortened.
    std::string longName(200, 'e');
    EXPECT_EQ(nullptr, get_name(name, (longName + "eth0: 1").c_str()));

    NmsPacketCounters k{};
    EXPECT_FALSE(NMS_ParseNetDev("  lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", &k));
    EXPECT_FALSE(NMS_ParseNetDev("eth0: 1 2 3\n", &k)) << "a short line is not taken";
    // A line before eth0 is passed over, and the last line needs no newline.
    EXPECT_TRUE(NMS_ParseNetDev("x\neth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", &k));
    EXPECT_EQ(2u, k.rxPackets);
    // The columns hold their own positions: received bytes are column 1 and packets 2, and the
    // transmit side starts at column 9. A mixed-up column shows at once.
    EXPECT_EQ(1u, k.rxBytes);
    EXPECT_EQ(10u, k.txPackets);
    EXPECT_EQ(9u, k.txBytes);
    EXPECT_EQ(16u, k.txCompressed);
}

TEST_F(Stats, UnreadableCountersLeaveTheLastOnes)
{
    // The count of 3 covers the first report and the two timed ones below.
    command(0x90, start(NMS_ITEM_PACKET, 0x31, 1, 3));
    ASSERT_EQ(1u, reports(NMS_EVT_STAT_REPORT).size());
    writeNetDev("garbage\n");
    seconds(10);
    auto r = reports(NMS_EVT_STAT_REPORT);
    ASSERT_EQ(1u, r.size());
    // Byte 25 is the lowest byte of the received packets, the last of the 8 bytes after the 18 in
    // front. 300000 is 0x493E0, so it must stay 0xE0; counters reset to zero would give 0.
    EXPECT_EQ(0xE0, r[0][25]) << "received packets kept: " << hex(r[0]);
    // The second failure is a different one: the file cannot be opened at all, while before it
    // opened but held no eth0 line.
    g_pszNmsNetDevPath = "/nonexistent/netdev";
    seconds(10);
    r = reports(NMS_EVT_STAT_REPORT);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(0xE0, r[0][25]);
}

} // namespace
