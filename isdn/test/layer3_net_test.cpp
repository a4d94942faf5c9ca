// The network-side state table: messages from the network in each state and the layer 3
// timer expiries, over a fake layer 2 and a stepped tick.
#include "isdn/test/l3_harness.h"

namespace {

// TEI 64 is the lowest value of the range for automatic assignment (64 to 126). The fixture brings
// the link up with it, and the tests below receive every message on it.
const u8 kTei = 64;
const u8 kPort = 0; // line 0, B1

// Where an event passes on a network message, data is the message type followed by the elements as
// received: DISCONNECT with 08 02 80 90 gives "4508028090". The 0xBA rows carry two bytes of their
// own instead. U19 / RELEASE differs from both: RELEASE comes in, but the event is the one for
// RELEASE COMPLETE, 0xB0 with "5a".
struct EventWant {
    u8 event;
    const char* data;
};

// One message from the network in one state. The first fields build the situation, type and ies
// form the message, and the fields from endState on are what must hold afterwards.
struct NetRow {
    const char* name;
    u8 state;
    u8 flow;
    std::vector<u8> runningBefore;
    u8 type;
    Bytes ies;
    u8 endState;
    // Hex of the complete message: 0801, the call reference octet, the type, then the elements. In
    // "0801877d080280e2140107" the octet 87 is reference 7 with the flag set, 7d is STATUS, and
    // the last byte is the port's state, 7.
    const char* sent; // the one message to the network, "" for none
    std::vector<EventWant> events;
    // Timers that must still run, either started by the message or left alone by it. A timer named
    // neither here nor in stoppedAfter is not checked, so a new row has to name each one it cares
    // about.
    std::vector<u8> runningAfter;
    // Timers that must not run. Naming one from runningBefore proves that the message stopped it.
    std::vector<u8> stoppedAfter;
    // Message type the port must now expect from the main board; 0 means not checked. After
    // CONNECT in U1 the state stays 1 and 0x0F, the type of CONNECT ACKNOWLEDGE, is awaited. After
    // RELEASE in U10 the state stays 10 and 0x5A, RELEASE COMPLETE, is awaited.
    u8 awaited;
};

// The direction decides more than the flow field: the table tests derive from it both the call
// reference value and which side sets the flag bit.
const u8 OUT = L3_FLOW_OUTGOING;
const u8 IN = L3_FLOW_INCOMING;

// Outgoing calls use call reference 4 (ours 0x04, the network's 0x84); incoming ones 7 (the
// network's 0x07, ours 0x87).
const std::vector<NetRow> kRows = {
    {"U1 / ALERTING", 1, OUT, {T303}, MT_ALERTING, {}, 4, "", {{0xA0, "01"}}, {}, {T303}, 0},
    {"U1 / CALL PROCEEDING", 1, OUT, {T303}, MT_CALL_PROCEEDING, {}, 3, "", {{0xA1, "02"}}, {T310}, {T303}, 0},
    {"U1 / CONNECT", 1, OUT, {T303}, MT_CONNECT, {}, 1, "", {{0xA2, "07"}}, {}, {T303}, 0x0F},
    {"U1 / SETUP ACKNOWLEDGE on its own channel",
     1,
     OUT,
     {T303},
     MT_SETUP_ACK,
     {0x18, 0x01, 0x89},
     2,
     "",
     {{0xA6, "0d180189"}},
     {},
     {T303},
     0},
    // Cleared without stopping T303, which runs out in U0 and does nothing.
    {"U1 / SETUP ACKNOWLEDGE on the other channel",
     1,
     OUT,
     {T303},
     MT_SETUP_ACK,
     {0x18, 0x01, 0x8A},
     0,
     "",
     {{0xBA, "0c00"}},
     {T303},
     {},
     0},
    {"U1 / RELEASE COMPLETE",
     1,
     OUT,
     {T303},
     MT_RELEASE_COMPLETE,
     {0x08, 0x02, 0x80, 0x90},
     0,
     "",
     {{0xB0, "5a08028090"}},
     {},
     {T303},
     0},
    {"U1 / USER INFORMATION",
     1,
     OUT,
     {},
     MT_USER_INFO,
     {0x7E, 0x02, 0x04, 0x41},
     1,
     "",
     {{0xAD, "207e020441"}},
     {},
     {},
     0},
    {"U2 / CALL PROCEEDING", 2, OUT, {}, MT_CALL_PROCEEDING, {}, 3, "", {{0xA1, "02"}}, {}, {}, 0},
    {"U3 / PROGRESS",
     3,
     OUT,
     {T310},
     MT_PROGRESS,
     {0x1E, 0x02, 0x81, 0x88},
     3,
     "",
     {{0xA4, "031e028188"}},
     {},
     {T310},
     0},
    // Every way out of U3 stops T310: left running it outlives the call.
    {"U3 / DISCONNECT",
     3,
     OUT,
     {T310},
     MT_DISCONNECT,
     {0x08, 0x02, 0x80, 0x90},
     12,
     "",
     {{0xAE, "4508028090"}},
     {},
     {T310},
     0},
    {"U3 / ALERTING", 3, OUT, {T310}, MT_ALERTING, {}, 4, "", {{0xA0, "01"}}, {}, {T310}, 0},
    {"U3 / CONNECT", 3, OUT, {T310}, MT_CONNECT, {}, 3, "", {{0xA2, "07"}}, {}, {T310}, 0x0F},
    {"U3 / RELEASE", 3, OUT, {T310}, MT_RELEASE, {}, 3, "", {{0xAF, "4d"}}, {}, {T310}, 0x5A},
    {"U3 / RELEASE COMPLETE", 3, OUT, {T310}, MT_RELEASE_COMPLETE, {}, 0, "", {{0xB0, "5a"}}, {}, {T310}, 0},
    {"U3 / STATUS call state 0", 3, OUT, {}, MT_STATUS, {0x14, 0x01, 0x00}, 0, "", {{0xBA, "0500"}}, {}, {}, 0},
    {"U4 / CONNECT", 4, OUT, {}, MT_CONNECT, {}, 4, "", {{0xA2, "07"}}, {}, {}, 0x0F},
    {"U6 / RELEASE COMPLETE", 6, IN, {}, MT_RELEASE_COMPLETE, {}, 0, "", {{0xB0, "5a"}}, {}, {}, 0},
    {"U7 / ALERTING", 7, IN, {}, MT_ALERTING, {}, 7, "0801877d080280e2140107", {}, {}, {}, 0},
    {"U8 / CONNECT ACKNOWLEDGE", 8, IN, {T313}, MT_CONNECT_ACK, {}, 10, "", {{0xA3, "0f"}}, {}, {T313}, 0},
    {"U9 / INFORMATION", 9, IN, {}, MT_INFORMATION, {0x70, 0x02, 0x80, 0x31}, 9, "", {{0xB6, "7b70028031"}}, {}, {}, 0},
    {"U10 / DISCONNECT",
     10,
     IN,
     {},
     MT_DISCONNECT,
     {0x08, 0x02, 0x80, 0x90},
     12,
     "",
     {{0xAE, "4508028090"}},
     {},
     {},
     0},
    {"U10 / RELEASE", 10, IN, {}, MT_RELEASE, {}, 10, "", {{0xAF, "4d"}}, {}, {}, 0x5A},
    {"U10 / RELEASE COMPLETE", 10, IN, {}, MT_RELEASE_COMPLETE, {}, 0, "", {{0xB0, "5a"}}, {}, {}, 0},
    {"U10 / STATUS ENQUIRY", 10, IN, {}, MT_STATUS_ENQUIRY, {}, 10, "0801877d0802809e14010a", {}, {}, {}, 0},
    {"U10 / STATUS with its own state", 10, IN, {}, MT_STATUS, {0x14, 0x01, 0x0A}, 10, "", {}, {}, {}, 0},
    {"U10 / STATUS with another state",
     10,
     IN,
     {},
     MT_STATUS,
     {0x08, 0x02, 0x80, 0xE5, 0x14, 0x01, 0x07},
     19,
     "0801874d080380e57d",
     {{0xBA, "0500"}},
     {T308},
     {},
     0},
    {"U10 / STATUS with call state 0", 10, IN, {}, MT_STATUS, {0x14, 0x01, 0x00}, 0, "", {{0xBA, "0500"}}, {}, {}, 0},
    {"U10 / STATUS without call state", 10, IN, {}, MT_STATUS, {0x08, 0x02, 0x80, 0x90}, 10, "", {}, {}, {}, 0},
    {"U10 / CONGESTION CONTROL", 10, IN, {}, MT_CONGESTION, {}, 10, "0801877d080280e214010a", {}, {}, {}, 0},
    {"U10 / USER INFORMATION", 10, IN, {}, MT_USER_INFO, {}, 10, "0801877d080280e214010a", {}, {}, {}, 0},
    {"U10 / NOTIFY", 10, IN, {}, MT_NOTIFY, {0x27, 0x01, 0x80}, 10, "", {}, {}, {}, 0},
    {"U10 / FACILITY", 10, IN, {}, MT_FACILITY, {0x1C, 0x01, 0x91}, 10, "", {{0xB5, "621c0191"}}, {}, {}, 0},
    {"U10 / RESTART", 10, IN, {T309}, MT_RESTART, {0x79, 0x01, 0x80}, 0, "", {{0xB1, "46790180"}}, {}, {T309}, 0},
    {"U10 / type not in the table", 10, IN, {}, 0x99, {}, 10, "0801877d080280e214010a", {}, {}, {}, 0},
    {"U11 / DISCONNECT", 11, IN, {T305}, MT_DISCONNECT, {}, 19, "0801874d", {}, {T308}, {T305}, 0},
    {"U11 / RELEASE COMPLETE", 11, IN, {T305}, MT_RELEASE_COMPLETE, {}, 0, "", {{0xB0, "5a"}}, {}, {T305}, 0},
    {"U12 / RELEASE", 12, IN, {}, MT_RELEASE, {}, 12, "", {{0xAF, "4d"}}, {}, {}, 0x5A},
    {"U15 / SUSPEND REJECT", 15, OUT, {T319}, MT_SUSPEND_REJ, {}, 10, "", {}, {}, {T319}, 0},
    {"U15 / SUSPEND ACKNOWLEDGE", 15, OUT, {T319}, MT_SUSPEND_ACK, {}, 0, "", {}, {}, {T319}, 0},
    {"U17 / RESUME ACKNOWLEDGE", 17, OUT, {T318}, MT_RESUME_ACK, {}, 10, "", {}, {}, {T318}, 0},
    {"U17 / RESUME REJECT", 17, OUT, {T318}, MT_RESUME_REJ, {}, 0, "", {}, {}, {T318}, 0},
    {"U17 / DISCONNECT", 17, OUT, {T318}, MT_DISCONNECT, {}, 19, "0801044d", {}, {T308}, {T318}, 0},
    {"U19 / RELEASE", 19, IN, {T308}, MT_RELEASE, {}, 0, "", {{0xB0, "5a"}}, {}, {T308}, 0},
    {"U19 / DISCONNECT", 19, IN, {T308}, MT_DISCONNECT, {}, 19, "", {}, {T308}, {}, 0},
    {"U19 / STATUS call state 0",
     19,
     IN,
     {T308},
     MT_STATUS,
     {0x14, 0x01, 0x00},
     0,
     "",
     {{0xBA, "0500"}},
     {},
     {T308},
     0},
    {"U25 / INFORMATION",
     25,
     IN,
     {T302},
     MT_INFORMATION,
     {0x70, 0x02, 0x80, 0x31},
     25,
     "",
     {{0xB6, "7b70028031"}},
     {T302},
     {},
     0},
    {"U25 / DISCONNECT", 25, IN, {T302}, MT_DISCONNECT, {}, 12, "", {{0xAE, "45"}}, {}, {T302}, 0},
};

class NetworkSide : public L3Test {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, because the link is brought up on the state it
        // prepares.
        L3Test::SetUp();
        LinkUp(0, kTei);
        // The result is dropped on purpose: reading takes away whatever bringing up the link has
        // sent, which would otherwise be counted as an answer to the first message.
        Sent(0);
    }
};

TEST_F(NetworkSide, TableRows)
{
    for (const NetRow& row : kRows) {
        SCOPED_TRACE(row.name);
        // Set up again for each row, on top of the set-up the test framework has already run, so
        // that no row inherits a call, a timer or an unread event from the one before. Without
        // this the table would depend on its order.
        SetUp();
        u8 cr = row.flow == OUT ? 4 : 7;
        Place(kPort, row.state, row.flow, cr, kTei);
        for (u8 id : row.runningBefore)
            L3_StartTimer(kPort, id, 0);
        // The flag bit is 0 in messages from the side that chose the call reference and 1 in
        // messages sent to that side. For an outgoing call we chose 4, so the network sends 0x80 |
        // 4 = 0x84; for an incoming one it chose 7 and sends a plain 0x07. The wrong flag would
        // make the message miss the call.
        u8 netOctet = row.flow == OUT ? static_cast<u8>(0x80 | cr) : cr;
        Receive(0, kTei, Msg(netOctet, row.type, row.ies));

        EXPECT_EQ(row.endState, L3_GetState(kPort)) << L3_StateName(L3_GetState(kPort));
        std::vector<L2Record> sent = Sent(0);
        // A first character of 0 means the row's string is empty, so silence is expected; whatever
        // was sent anyway is shown in the failure text.
        if (row.sent[0] == 0) {
            EXPECT_TRUE(sent.empty()) << (sent.empty() ? "" : Hex(sent[0].msg));
        } else {
            // Has to be an ASSERT, since sent[0] is read next. A failure here ends the whole test,
            // so later rows are not tried.
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ(row.sent, Hex(sent[0].msg));
            EXPECT_EQ(DL_DATA_REQUEST, sent[0].code);
            EXPECT_EQ(kTei, sent[0].tei);
        }
        std::vector<Event> ev = Events();
        // The sizes must match before the loop indexes both lists by the same i. This also catches
        // surplus events, and any event at all in rows that expect none.
        ASSERT_EQ(row.events.size(), ev.size());
        for (size_t i = 0; i < ev.size(); ++i) {
            EXPECT_EQ(kPort, ev[i].port);
            EXPECT_EQ(row.events[i].event, ev[i].event);
            EXPECT_EQ(row.events[i].data, Hex(ev[i].data));
        }
        for (u8 id : row.runningAfter)
            EXPECT_TRUE(Running(kPort, id)) << TCONST_NAME[id];
        for (u8 id : row.stoppedAfter)
            EXPECT_FALSE(Running(kPort, id)) << TCONST_NAME[id];
        // Checked only for a nonzero value, so a 0 in a row does not claim that nothing is
        // awaited.
        if (row.awaited) {
            EXPECT_EQ(row.awaited, l3cb[kPort].next_msg_from_mp);
        }
        // Applies to each row that ends in U0, including SUSPEND ACKNOWLEDGE and RESUME REJECT,
        // which clear the port without an event or a message. Rows ending in another state say
        // nothing about the voice channel.
        if (row.endState == 0) {
            EXPECT_EQ(1, g_oDestroyLineValue[kPort]) << "cleared: the voice channel released";
        }
    }
}

// One timer running out in one state. The timer is the only one started, so whatever happens at
// the expiry tick comes from it. Rows with a timer that does not belong to the state expect no
// message, no event and no change.
struct TimerRow {
    const char* name;
    u8 state;
    u8 flow;
    u8 timer;
    // Value stored with the timer when it is started. It tells the two T308 rows apart: with 0 the
    // RELEASE is sent again and T308 restarted, with 1 the call is given up and the port goes to
    // U0.
    u8 extra;
    const char* sent;
    u8 endState;
    std::vector<EventWant> events;
    // Unlike in NetRow this list is complete, because its size is compared with the number of
    // timers running on the port. In the T322 row and the first T308 row the timer that ran out is
    // itself running again.
    std::vector<u8> runningAfter;
};

const std::vector<TimerRow> kTimerRows = {
    {"U25 / T302", 25, IN, T302, 0, "08018745080280e6", 25, {}, {}},
    {"U2 / T304", 2, OUT, T304, 0, "080104450802809c", 11, {{0xBA, "0c00"}}, {T305}},
    {"U11 / T305", 11, IN, T305, 0, "0801874d08028090", 19, {}, {T308}},
    {"U19 / T308 first", 19, IN, T308, 0, "0801874d08028090", 19, {}, {T308}},
    {"U19 / T308 repeat", 19, IN, T308, 1, "", 0, {{0xB0, "5a"}}, {}},
    {"U10 / T309", 10, IN, T309, 0, "", 0, {{0xBA, "0400"}}, {}},
    {"U3 / T310", 3, OUT, T310, 0, "080104450802809c", 11, {{0xBA, "0c00"}}, {T305}},
    {"U8 / T313", 8, IN, T313, 0, "08018745080280e6", 11, {{0xBA, "0c00"}}, {T305}},
    {"U17 / T318", 17, OUT, T318, 0, "0801044d080280e6", 19, {}, {T308}},
    {"U15 / T319", 15, OUT, T319, 0, "", 10, {}, {}},
    {"U3 / T322", 3, OUT, T322, 0, "08010475", 3, {}, {T322}},
    {"U10 / T316", 10, IN, T316, 0, "", 10, {}, {}},
    {"U10 / T310 in another state", 10, IN, T310, 0, "", 10, {}, {}},
    {"U4 / T303 in another state", 4, OUT, T303, 0, "", 4, {}, {}},
};

TEST_F(NetworkSide, TimerExpiries)
{
    for (const TimerRow& row : kTimerRows) {
        SCOPED_TRACE(row.name);
        SetUp();
        u8 cr = row.flow == OUT ? 4 : 7;
        Place(kPort, row.state, row.flow, cr, kTei);
        L3_StartTimer(kPort, row.timer, row.extra);
        // Stops one tick short of the expiry. Together with the single tick below this pins the
        // duration exactly: a timer that is one tick early fails the checks here, one that is late
        // fails those after Tick(1).
        Tick(tvalue[row.timer] - 1u);
        EXPECT_TRUE(Sent(0).empty()) << "before its time";
        EXPECT_EQ(row.state, L3_GetState(kPort)) << "before its time";
        Tick(1);
        EXPECT_EQ(row.endState, L3_GetState(kPort)) << L3_StateName(L3_GetState(kPort));
        std::vector<L2Record> sent = Sent(0);
        if (row.sent[0] == 0) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ(row.sent, Hex(sent[0].msg));
        }
        std::vector<Event> ev = Events();
        ASSERT_EQ(row.events.size(), ev.size());
        for (size_t i = 0; i < ev.size(); ++i) {
            EXPECT_EQ(row.events[i].event, ev[i].event);
            EXPECT_EQ(row.events[i].data, Hex(ev[i].data));
        }
        for (u8 id : row.runningAfter)
            EXPECT_TRUE(Running(kPort, id)) << TCONST_NAME[id];
        // The timer that ran out must be gone too, unless it was restarted. U11 / T305 must end
        // with a count of 1, which is T308 alone.
        EXPECT_EQ(static_cast<int>(row.runningAfter.size()), RunningCount(kPort)) << "no other timer runs";
    }
}

TEST_F(NetworkSide, SetupIsRepeatedOnceThenTheCallIsGivenUp)
{
    // The main board's SETUP goes out with header 08 01 04 05 and then the elements unchanged.
    // Port 0 uses call reference 4, and the tests below that make further calls on it rely on
    // getting 4 each time.
    Command(kPort, MT_SETUP, {0x04, 0x03, 0x80, 0x90, 0xA2, 0x18, 0x01, 0x89});
    Bytes setup = SentOne(0);
    EXPECT_EQ("0801040504038090a2180189", Hex(setup));
    EXPECT_EQ(1, L3_GetState(kPort));

    // First expiry: the SETUP is repeated and the state stays 1. T303 must be started again here,
    // since the second expiry below depends on it.
    Tick(tvalue[T303]);
    EXPECT_EQ(Hex(setup), Hex(SentOne(0))) << "the same SETUP, same call reference";
    EXPECT_EQ(1, L3_GetState(kPort));

    // Second expiry: RELEASE COMPLETE without a cause goes to the network, the port returns to U0
    // and the main board learns of it through a single 0xBA event.
    Tick(tvalue[T303]);
    EXPECT_EQ("0801045a", Hex(SentOne(0)));
    EXPECT_EQ(0, L3_GetState(kPort));
    std::vector<Event> ev = Events();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(0xBA, ev[0].event);
    EXPECT_EQ("0c00", Hex(ev[0].data));
}

TEST_F(NetworkSide, IncomingSetupReachesTheMainBoardAndTheLineIndicatorGoesOn)
{
    // Channel octet 0x89 asks for B1, so the call must land on port 0. The network chose reference
    // 5, hence no flag bit in 0x05, and l3cb keeps it as plain 5.
    Receive(0, kTei, Msg(0x05, MT_SETUP, {0x04, 0x03, 0x80, 0x90, 0xA2, 0x18, 0x01, 0x89, 0x70, 0x02, 0x80, 0x31}));
    EXPECT_EQ(6, L3_GetState(0));
    EXPECT_EQ(5, l3cb[0].cr);
    EXPECT_EQ(L3_FLOW_INCOMING, l3cb[0].flow);
    // Layer 3 does not answer the network by itself here; the call waits in U6 for the main board.
    EXPECT_TRUE(Sent(0).empty());
    std::vector<Event> ev = Events();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(0xA5, ev[0].event);
    // The blanks only make the string readable. The second position counts the first blank: 8
    // digits, a blank and 10 digits put the next one at index 19.
    EXPECT_EQ("05040380 90a2180189 70028031", Hex(ev[0].data).insert(8, " ").insert(19, " "));
    EXPECT_EQ(0, G_led_status & (2u << 0)) << "line 0 in use";
}

TEST_F(NetworkSide, SetupWithInvalidElementsIsRefusedAndTheIndicatorGoesOffAgain)
{
    // Both cases are refused with the same answer. The second one holds a complete bearer
    // capability and channel, so the unknown identifier alone causes the refusal.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"no bearer capability", {0x18, 0x01, 0x89}},
        {"identifier 0x02", {0x02, 0x01, 0x00, 0x04, 0x03, 0x80, 0x90, 0xA2, 0x18, 0x01, 0x89}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        SetUp();
        LinkUp(0, kTei);
        Sent(0);
        Receive(0, kTei, Msg(0x05, MT_SETUP, c.second));
        EXPECT_EQ("0801855a080280e0", Hex(SentOne(0)));
        EXPECT_EQ(0, L3_GetState(0));
        // Bit 1 set again means the indicator is off, the opposite of the check for an accepted
        // SETUP.
        EXPECT_EQ(2u, G_led_status & 2u) << "line 0 idle again";
        EXPECT_TRUE(Events().empty());
    }
}

// A call that leaves U3 (alerted, answered or cleared by the network) takes its T310 with it:
// the port's next call in U3 is ended by its own T310, never by the first call's.
TEST_F(NetworkSide, NoWayOutOfU3LeavesAT310ForTheNextCall)
{
    struct Case {
        const char* what;
        // Message types sent in this order, without elements, once the call is in U3. Each list
        // ends with RELEASE COMPLETE, because the port has to be back in U0 before the second
        // SETUP.
        std::vector<u8> fromNetwork;
    };
    const std::vector<Case> cases = {
        {"cleared in U3", {MT_RELEASE_COMPLETE}},
        {"alerted, then cleared", {MT_ALERTING, MT_RELEASE_COMPLETE}},
        {"answered, then cleared", {MT_CONNECT, MT_RELEASE_COMPLETE}},
        {"disconnected in U3", {MT_DISCONNECT, MT_RELEASE_COMPLETE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        LinkUp(0, kTei);
        Command(kPort, MT_SETUP, {0x04, 0x03, 0x80, 0x90, 0xA2});
        Receive(0, kTei, Msg(0x84, MT_CALL_PROCEEDING));
        // Without this the later check that T310 is stopped would also pass if it had never been
        // started.
        ASSERT_TRUE(Running(kPort, T310));
        for (u8 type : c.fromNetwork)
            Receive(0, kTei, Msg(0x84, type));
        ASSERT_EQ(0, L3_GetState(kPort));
        EXPECT_FALSE(Running(kPort, T310));
        // Sets the two calls 100 ticks apart, so that a T310 left over from the first would run
        // out 100 ticks before the second call's own.
        Tick(100);
        Command(kPort, MT_SETUP, {0x04, 0x03, 0x80, 0x90, 0xA2});
        Receive(0, kTei, Msg(0x84, MT_CALL_PROCEEDING));
        Sent(0);
        Events();
        // Reaches the moment when a T310 of the first call would run out, while the second call's
        // still has 100 ticks to go. Leaving U3 or sending anything by now would be the work of
        // the old timer.
        Tick(tvalue[T310] - 100u);
        EXPECT_EQ(3, L3_GetState(kPort)) << "the second call's own T310 has not run out yet";
        EXPECT_TRUE(Sent(0).empty());
        // From 100 ticks before the second call's own expiry to 100 after it.
        Tick(200);
        EXPECT_EQ(11, L3_GetState(kPort)) << "its own T310 ends it";
        EXPECT_EQ("080104450802809c", Hex(SentOne(0)));
    }
}

// Timers that clearing left running return to the pool when they run out; until then a full
// pool only loses the starts.
TEST_F(NetworkSide, TimersOfClearedCallsReturnToThePoolWhenTheyRunOut)
{
    // One complete call per round: out to U3, disconnected by the network, released by the main
    // board, confirmed by the network. Each must end in U0, even if earlier rounds have used up
    // timers.
    for (int call = 0; call < 40; ++call) {
        Command(kPort, MT_SETUP, {0x04, 0x03, 0x80, 0x90, 0xA2});
        Receive(0, kTei, Msg(0x84, MT_CALL_PROCEEDING));
        Receive(0, kTei, Msg(0x84, MT_DISCONNECT));
        Command(kPort, MT_RELEASE);
        Receive(0, kTei, Msg(0x84, MT_RELEASE_COMPLETE));
        ASSERT_EQ(0, L3_GetState(kPort)) << "call " << call;
    }
    Sent(0);
    Events();
    // No call is active during this wait, so the timers still in the pool are leftovers. They must
    // run out without changing the port's state.
    Tick(tvalue[T310] + tvalue[T303]);
    EXPECT_EQ(0, L3_GetState(kPort));
    int started = 0;
    // Empties the pool to count it: the loop ends when no free entry is left. The count reaches
    // L3_TIMER_COUNT only if every entry had come back.
    while (COM_AssignTimer(&L3_TmrBlk, 7, 255, T316, 0))
        ++started;
    EXPECT_EQ(L3_TIMER_COUNT, started);
}

// T302 running out in U25 sends DISCONNECT #102 and leaves the port in U25 with no timer: the
// network's RELEASE and the main board's RELEASE COMPLETE end the call.
TEST_F(NetworkSide, OverlapReceivingThatTimesOutWaitsForTheNetworkInU25)
{
    Receive(0, kTei, Msg(0x05, MT_SETUP, {0x04, 0x03, 0x80, 0x90, 0xA2, 0x18, 0x01, 0x89}));
    // The main board's SETUP ACKNOWLEDGE takes the port to U25 and starts T302, the timer that
    // runs out below.
    Command(kPort, MT_SETUP_ACK, {0x18, 0x01, 0x89});
    EXPECT_EQ(25, L3_GetState(kPort));
    Sent(0);
    Events();
    Tick(tvalue[T302]);
    EXPECT_EQ("08018545080280e6", Hex(SentOne(0)));
    EXPECT_EQ(25, L3_GetState(kPort));
    // With no timer left the port cannot leave U25 by time alone, so both steps below are needed
    // to end the call.
    EXPECT_EQ(0, RunningCount(kPort));
    // Only reported to the main board. The port returns to U0 with the main board's RELEASE
    // COMPLETE, which goes out with the flag set, 0x85.
    Receive(0, kTei, Msg(0x05, MT_RELEASE));
    std::vector<Event> ev = Events();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(0xAF, ev[0].event);
    Command(kPort, MT_RELEASE_COMPLETE);
    EXPECT_EQ("0801855a", Hex(SentOne(0)));
    EXPECT_EQ(0, L3_GetState(kPort));
}

} // namespace
