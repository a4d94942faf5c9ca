// The call-control-side table: the main board's Q.931 commands in each state, SETUP
// collisions, malformed commands and the other board entry points.
#include "isdn/test/l3_harness.h"

namespace {

// Sends main-board commands into layer 3 and checks what comes out on each side: the call state,
// the message to layer 2, the timers and the events for the application. The fixture first brings
// up the link of all four lines with this TEI, so a command's message goes out at once instead of
// being kept. The table test forces a port into a state, runs one command and compares the result
// with its row. The tests after it cover what a row can't express, such as line indicators,
// refused commands, forced releases and queries.
const u8 kTei = 66;

// One command in one state. The message and the events are compared exactly, whereas for timers
// only those named in runningAfter and stoppedAfter are looked at, so a row says nothing about a
// timer it leaves out.
struct CcRow {
    const char* name;
    u8 port;
    u8 state;
    u8 flow;
    u8 awaited; // next_msg_from_mp before the command
    std::vector<u8> runningBefore;
    u8 type;
    Bytes ies;
    // State number after the command, for example 11 once a DISCONNECT has gone out.
    u8 endState;
    const char* sent; // "" for nothing to the network
    std::vector<u8> runningAfter;
    std::vector<u8> stoppedAfter;
    // Event code and its data in hex, in order of arrival; an empty list means that no event may
    // reach the application.
    std::vector<std::pair<u8, const char*>> events;
};

const u8 OUT = L3_FLOW_OUTGOING;
const u8 IN = L3_FLOW_INCOMING;

// Calls in progress use call reference 7: ours 0x87 on incoming calls, 0x07 on outgoing ones.
const std::vector<CcRow> kRows = {
    {"U0 / SETUP header only", 0, 0, 0, 0, {}, MT_SETUP, {}, 1, "08010405", {T303}, {}, {}},
    {"U0 / SETUP on port 3",
     3,
     0,
     0,
     0,
     {},
     MT_SETUP,
     {0x04, 0x03, 0x80, 0x90, 0xA2},
     1,
     "0801130504038090a2",
     {T303},
     {},
     {}},
    {"U6 / ALERTING", 0, 6, IN, 0, {}, MT_ALERTING, {}, 7, "08018701", {}, {}, {}},
    {"U6 / CALL PROCEEDING", 0, 6, IN, 0, {}, MT_CALL_PROCEEDING, {0x18, 0x01, 0x89}, 9, "08018702180189", {}, {}, {}},
    {"U6 / CONNECT", 0, 6, IN, 0, {}, MT_CONNECT, {}, 8, "08018707", {T313}, {}, {}},
    {"U6 / SETUP ACKNOWLEDGE", 0, 6, IN, 0, {}, MT_SETUP_ACK, {}, 25, "0801870d", {T302}, {}, {}},
    {"U6 / RELEASE COMPLETE",
     0,
     6,
     IN,
     0,
     {},
     MT_RELEASE_COMPLETE,
     {0x08, 0x02, 0x80, 0x95},
     0,
     "0801875a08028095",
     {},
     {},
     {}},
    {"U7 / CONNECT", 0, 7, IN, 0, {}, MT_CONNECT, {}, 8, "08018707", {T313}, {}, {}},
    {"U9 / ALERTING", 0, 9, IN, 0, {}, MT_ALERTING, {}, 7, "08018701", {}, {}, {}},
    {"U25 / ALERTING", 0, 25, IN, 0, {T302}, MT_ALERTING, {}, 7, "08018701", {}, {T302}, {}},
    {"U25 / CALL PROCEEDING", 0, 25, IN, 0, {T302}, MT_CALL_PROCEEDING, {}, 9, "08018702", {}, {T302}, {}},
    {"U25 / PROGRESS",
     0,
     25,
     IN,
     0,
     {T302},
     MT_PROGRESS,
     {0x1E, 0x02, 0x81, 0x88},
     25,
     "080187031e028188",
     {T302},
     {},
     {}},
    {"U25 / CONNECT", 0, 25, IN, 0, {T302}, MT_CONNECT, {}, 8, "08018707", {T313}, {T302}, {}},
    {"U1 / CONNECT ACKNOWLEDGE awaited", 0, 1, OUT, 0x0F, {}, MT_CONNECT_ACK, {}, 10, "0801070f", {}, {}, {}},
    {"U1 / CONNECT ACKNOWLEDGE not awaited", 0, 1, OUT, 0, {}, MT_CONNECT_ACK, {}, 1, "", {}, {}, {}},
    {"U1 / DISCONNECT",
     0,
     1,
     OUT,
     0,
     {T303},
     MT_DISCONNECT,
     {0x08, 0x02, 0x80, 0x90},
     11,
     "0801074508028090",
     {T305},
     {T303},
     {}},
    {"U3 / DISCONNECT", 0, 3, OUT, 0, {T310}, MT_DISCONNECT, {}, 11, "08010745", {T305}, {T310}, {}},
    {"U8 / DISCONNECT", 0, 8, IN, 0, {T313}, MT_DISCONNECT, {}, 11, "08018745", {T305}, {T313}, {}},
    {"U10 / DISCONNECT", 0, 10, IN, 0, {}, MT_DISCONNECT, {}, 11, "08018745", {T305}, {}, {}},
    {"U10 / NOTIFY", 0, 10, IN, 0, {}, MT_NOTIFY, {0x27, 0x01, 0x80}, 10, "0801876e270180", {}, {}, {}},
    {"U10 / INFORMATION", 0, 10, IN, 0, {}, MT_INFORMATION, {0x2C, 0x01, 0x31}, 10, "0801877b2c0131", {}, {}, {}},
    {"U10 / FACILITY", 0, 10, IN, 0, {}, MT_FACILITY, {0x1C, 0x01, 0x91}, 10, "080187621c0191", {}, {}, {}},
    {"U10 / STATUS ENQUIRY", 0, 10, IN, 0, {}, MT_STATUS_ENQUIRY, {}, 10, "", {}, {}, {}},
    {"U10 / RELEASE COMPLETE", 0, 10, IN, 0, {}, MT_RELEASE_COMPLETE, {}, 0, "0801875a", {}, {}, {}},
    {"U11 / RELEASE", 0, 11, IN, 0, {}, MT_RELEASE, {}, 19, "0801874d", {T308}, {}, {}},
    {"U12 / RELEASE", 0, 12, IN, 0, {}, MT_RELEASE, {}, 19, "0801874d", {T308}, {}, {}},
    // Clearing leaves the port's timers in the pool: T305 runs out in U0 and does nothing.
    {"U11 / RELEASE COMPLETE", 0, 11, IN, 0, {T305}, MT_RELEASE_COMPLETE, {}, 0, "0801875a", {T305}, {}, {}},
    {"U0 / STATUS ENQUIRY", 0, 0, 0, 0, {}, MT_STATUS_ENQUIRY, {}, 0, "", {}, {}, {}},
    // A SETUP meeting a call the port already has clears that call.
    {"U10 / SETUP collision", 0, 10, IN, 0, {}, MT_SETUP, {}, 11, "080187450802809f", {T305}, {}, {{0xBA, "0d00"}}},
    {"U1 / SETUP collision",
     0,
     1,
     OUT,
     0,
     {T303},
     MT_SETUP,
     {},
     11,
     "080107450802809f",
     {T305},
     {T303},
     {{0xBA, "0d00"}}},
    {"U6 / SETUP collision", 0, 6, IN, 0, {}, MT_SETUP, {}, 0, "0801875a08028091", {}, {}, {{0xBA, "0d00"}}},
    {"U19 / SETUP collision", 0, 19, IN, 0, {T308}, MT_SETUP, {}, 19, "", {T308}, {}, {{0xBA, "0d00"}}},
    {"U25 / SETUP collision",
     0,
     25,
     IN,
     0,
     {T302},
     MT_SETUP,
     {},
     11,
     "080187450802809f",
     {T305},
     {T302},
     {{0xBA, "0d00"}}},
};

// Every test here starts with idle ports, established links and empty layer 2 queues.
class CallControl : public L3Test {
protected:
    void SetUp() override
    {
        L3Test::SetUp();
        for (u8 line = 0; line < 4; ++line)
            LinkUp(line, kTei);
        // Takes out whatever the link set-up may have queued, so that a test finds only the
        // messages its own command caused.
        for (u8 line = 0; line < 4; ++line)
            Sent(line);
    }
};

// The rows are independent of one another: each gets a new start and its own trace name, so a
// failure can be tied to its row.
TEST_F(CallControl, TableRows)
{
    for (const CcRow& row : kRows) {
        SCOPED_TRACE(row.name);
        // The framework has run SetUp only once for the whole test. Without this call the states,
        // timers and events of one row would leak into the next.
        SetUp();
        // A row in U0 keeps the idle port as SetUp left it. That is why SETUP on port 0 is
        // expected with reference 4, chosen by layer 3, and not with the 7 placed for calls in
        // progress.
        if (row.state != 0)
            Place(row.port, row.state, row.flow, 7, kTei);
        // Must follow Place, which sets this field to 0.
        l3cb[row.port].next_msg_from_mp = row.awaited;
        for (u8 id : row.runningBefore)
            L3_StartTimer(row.port, id, 0);
        Command(row.port, row.type, row.ies);

        u8 line = row.port / 2;
        EXPECT_EQ(row.endState, L3_GetState(row.port)) << L3_StateName(L3_GetState(row.port));
        std::vector<L2Record> sent = Sent(line);
        // An empty expectation means silence towards the network, not a message without contents.
        if (row.sent[0] == 0) {
            EXPECT_TRUE(sent.empty()) << (sent.empty() ? "" : Hex(sent[0].msg));
        } else {
            // A fatal check, because the lines below index the first record.
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ(row.sent, Hex(sent[0].msg));
            EXPECT_EQ(kTei, sent[0].tei);
            EXPECT_EQ(line, sent[0].line);
        }
        for (u8 id : row.runningAfter)
            EXPECT_TRUE(Running(row.port, id)) << TCONST_NAME[id];
        for (u8 id : row.stoppedAfter)
            EXPECT_FALSE(Running(row.port, id)) << TCONST_NAME[id];
        std::vector<Event> ev = Events();
        // The counts must agree before the loop, which uses one index for both lists.
        ASSERT_EQ(row.events.size(), ev.size());
        for (size_t i = 0; i < ev.size(); ++i) {
            EXPECT_EQ(row.events[i].first, ev[i].event);
            EXPECT_EQ(row.events[i].second, Hex(ev[i].data));
        }
        // SetUp zeroes this value after layer 3 has started, so a 1 comes from this row's command.
        // SETUP rows are left out because a collision in U6 ends in U0 without releasing the voice
        // channel, and rows that begin in U0 have no call to clear.
        if (row.endState == 0 && row.state != 0 && row.type != MT_SETUP) {
            EXPECT_EQ(1, g_oDestroyLineValue[row.port]) << "cleared: the voice channel released";
        }
    }
}

// A SETUP of the main board meeting an incoming call in U6 answers the network with RELEASE
// COMPLETE #17 and returns only the state and the call reference: the voice channel, the line
// indicator and the awaited message stay as they were.
TEST_F(CallControl, SetupCollisionInU6OnlyReturnsStateAndCallReference)
{
    Place(0, 6, IN, 7, kTei);
    // The other port of the line is idle, so the indicator can't be staying on because of a second
    // call.
    Place(1, 0, 0, 0, kTei);
    // A value other than 0, to show that the collision doesn't reset it.
    l3cb[0].next_msg_from_mp = MT_CONNECT_ACK;
    COM_TurnOnLineLED(0, 2);
    g_oDestroyLineValue[0] = 0;
    Command(0, MT_SETUP);
    EXPECT_EQ("0801875a08028091", Hex(SentOne(0)));
    EXPECT_EQ(0, L3_GetState(0));
    EXPECT_EQ(0, l3cb[0].cr);
    EXPECT_EQ(MT_CONNECT_ACK, l3cb[0].next_msg_from_mp);
    EXPECT_EQ(0, g_oDestroyLineValue[0]);
    EXPECT_EQ(0u, G_led_status & 2u) << "the line indicator stays on";
}

TEST_F(CallControl, OutgoingSetupTurnsTheLineIndicatorOnOnlyForTheFirstCall)
{
    Command(2, MT_SETUP);
    EXPECT_EQ(0, G_led_status & (2u << 1)) << "line 1 in use";
    // Switched off by hand so that a second switching on would show. Port 2 still holds its call,
    // so the SETUP on port 3 must leave the bit at 1.
    COM_TurnOffLineLED(1, 2);
    Command(3, MT_SETUP);
    EXPECT_EQ(2u << 1, G_led_status & (2u << 1)) << "already in use: not switched again";
}

// A refused command has to leave no trace: no port leaves U0 and no line gets a message. Type 0x05
// is SETUP, so a row carrying it that slipped through would be visible as a new call.
TEST_F(CallControl, CommandsThatAreNotRunAtAll)
{
    struct Case {
        const char* name;
        u8 port;
        Bytes cmd;    // from the command code on
        size_t bytes; // received bytes (0: the whole cmd)
    };
    const std::vector<Case> cases = {
        {"code 0xBA", 0, {0xBA, 0x00, 0x01, 0x05}, 0},
        {"code 0xC1", 0, {0xC1, 0x00, 0x01, 0x05}, 0},
        {"length 0", 0, {0xA5, 0x00, 0x00}, 0},
        {"length beyond the bytes received", 0, {0xA5, 0x00, 0x05, 0x05}, 4},
        {"port beyond the board", 9, {0xA5, 0x00, 0x01, 0x05}, 0},
        {"message type not in the table", 0, {0xA5, 0x00, 0x01, 0x99}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The length is the command's own claim, high byte first. In the row with 00 05 it is 5,
        // although only one byte follows the three-byte head, which makes 4 received against 8
        // claimed.
        u16 L = static_cast<u16>(c.cmd[1] << 8 | c.cmd[2]);
        VEXB_Q931CmdProcess(c.port, L, c.cmd.data(), c.bytes ? c.bytes : c.cmd.size());
        // All ports are checked and not just the addressed one, since a port number beyond the
        // board could otherwise hit a different port unnoticed.
        for (u8 p = 0; p < 8; ++p)
            EXPECT_EQ(0, L3_GetState(p));
        for (u8 line = 0; line < 4; ++line)
            EXPECT_TRUE(Sent(line).empty());
    }
}

TEST_F(CallControl, CommandLongerThanALayer2FrameIsRefused)
{
    // The length 0x0102 is 258 and matches the bytes really passed, so the size alone is the
    // reason for the refusal.
    Bytes cmd = {0xA5, 0x01, 0x02, 0x05};
    cmd.resize(3 + 258, 0x7E); // 261 message bytes with the header
    VEXB_Q931CmdProcess(0, 258, cmd.data(), cmd.size());
    EXPECT_EQ(0, L3_GetState(0));
    EXPECT_TRUE(Sent(0).empty());
}

TEST_F(CallControl, ForcedReleaseOfAnIdlePortStillSendsAndReleases)
{
    // The port number is returned in either case, also for port 9 below, so the result doesn't
    // tell whether anything was released.
    EXPECT_EQ(4u, ISDN_ForcedCallRelease(4));
    EXPECT_EQ("0801005a08028090", Hex(SentOne(2)));
    EXPECT_EQ(1, g_oDestroyLineValue[4]);
    EXPECT_EQ(9u, ISDN_ForcedCallRelease(9)) << "no such port: nothing";
}

TEST_F(CallControl, ForcedReleaseOfABusyPort)
{
    Place(1, 10, IN, 12, kTei);
    L3_StartTimer(1, T309, 0);
    ISDN_ForcedCallRelease(1);
    // Reference 12 is 0x0C; on a call the network started our side sets the flag bit, giving 0x8C.
    EXPECT_EQ("08018c5a08028090", Hex(SentOne(0)));
    EXPECT_EQ(0, L3_GetState(1));
    EXPECT_EQ(1, g_oDestroyLineValue[1]);
    // The clearing leaves T309 in the pool; running out in U0 it does nothing.
    EXPECT_TRUE(Running(1, T309));
    // Discards the events so far, so that the check after the ticks sees only what the expiry of
    // T309 causes.
    Events();
    Tick(tvalue[T309]);
    EXPECT_FALSE(Running(1, T309));
    EXPECT_EQ(0, L3_GetState(1));
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(Sent(0).empty());
}

TEST_F(CallControl, LineAttributes)
{
    struct Case {
        const char* name;
        u8 port;
        Bytes elements;
        u8 line;
        u8 mode; // expected g_oL2TeiMode[line]; 0xEE: left as it was
    };
    // An element is a tag, a length and its contents, and 0x3D carries the TEI mode. In the third
    // row the search steps over 20 02 11 22, four bytes, and finds 0x3D behind it. The last
    // element claims five bytes and has none, so the mode must not change.
    const std::vector<Case> cases = {
        {"automatic TEI for port 5", 5, {0x3D, 0x01, 0x01}, 2, 1},
        {"fixed TEI", 2, {0x3D, 0x01, 0x00}, 1, 0},
        {"after another tag", 0, {0x20, 0x02, 0x11, 0x22, 0x3D, 0x01, 0x01, 0x00}, 0, 1},
        {"element cut short", 6, {0x3D, 0x05}, 3, 0xEE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker that is neither 0 nor 1, so an untouched mode can be told from a written one.
        g_oL2TeiMode[c.line] = 0xEE;
        Bytes cmd = {70, 0, static_cast<u8>(c.elements.size())};
        cmd.insert(cmd.end(), c.elements.begin(), c.elements.end());
        VEXB_SetLineAttributes(c.port, static_cast<u16>(c.elements.size()), cmd.data(), cmd.size());
        EXPECT_EQ(c.mode, g_oL2TeiMode[c.line]);
    }
    // A length that claims more than was received reads only what was received.
    Bytes shortCmd = {70, 0, 40, 0x3D};
    g_oL2TeiMode[0] = 0xEE;
    // Four bytes came in although 40 are claimed. The tag 0x3D is the last of them, so its length
    // octet already lies outside.
    VEXB_SetLineAttributes(0, 40, shortCmd.data(), shortCmd.size());
    EXPECT_EQ(0xEE, g_oL2TeiMode[0]);
}

TEST_F(CallControl, ChannelQueries)
{
    Place(3, 10, IN, 9, kTei);
    // Only port 3 is busy, yet the answer for port 2 on the same line is 1, while port 0 on
    // another line gets 0. This query is not about the port's own state alone, unlike the fax tone
    // check below, which gives 0 for port 3 and 1 for port 2.
    EXPECT_EQ(1, VEXB_BchannelIsInused(2));
    EXPECT_EQ(0, VEXB_BchannelIsInused(0));
    EXPECT_EQ(1, VEXB_BchannelIsAvailable(3));
    EXPECT_EQ(0u, CheckIdleStateToServiceFaxTone(3));
    EXPECT_EQ(1u, CheckIdleStateToServiceFaxTone(2));
    EXPECT_EQ(10, L3_GetState(3));
    // A number far beyond the ports reads as U0.
    EXPECT_EQ(0, L3_GetState(200));
}

} // namespace
