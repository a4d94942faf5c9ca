// Screening of received messages: the port of a SETUP by its channel, every other message by
// call reference, direction and TEI, answers to what belongs to no call, and the global call
// reference (RESTART).
#include "isdn/test/l3_harness.h"

namespace {

const u8 kTei = 64;
// The bearer capability element. Used alone as the elements of a SETUP it makes the row without
// channel identification.
const Bytes kBearer = {0x04, 0x03, 0x80, 0x90, 0xA2};

// Bearer capability followed by a one-byte channel identification. The low two bits of chan choose
// the channel: 0 none, 1 B1, 2 B2, 3 any. Bit 3 makes the choice exclusive, so 0x89 is B1 only and
// 0x83 is any channel.
Bytes SetupIes(u8 chan)
{
    Bytes ies = kBearer;
    ies.insert(ies.end(), {0x18, 0x01, chan});
    return ies;
}

class Screen : public L3Test {
protected:
    void SetUp() override
    {
        L3Test::SetUp();
        LinkUp(0, kTei);
        Sent(0);
    }
};

struct SetupRow {
    const char* name;
    u8 b1State; // port 0
    u8 b2State; // port 1
    u8 blocked; // port blocked by network management (255 none)
    // Includes the flag bit: 0x85 is reference 5 with the flag set, which a SETUP from the side
    // choosing the reference cannot have, and it is dropped without an answer.
    u8 crOctet; // of the SETUP
    Bytes ies;
    int acceptedPort; // -1: not taken
    // A refusal is RELEASE COMPLETE on the SETUP's own reference. When the channel is busy or the
    // reference is in use, the answer is STATUS on the global reference 0x80 instead, ending in
    // the state of the port asked for: 0a when B1 is in U10, 00 when it is idle.
    const char* sent;
};

const std::vector<SetupRow> kSetupRows = {
    {"any channel, B1 idle", 0, 0, 255, 0x05, SetupIes(0x83), 0, ""},
    {"any channel, only B2 idle", 10, 0, 255, 0x05, SetupIes(0x83), 1, ""},
    {"any channel, both busy", 10, 10, 255, 0x05, SetupIes(0x83), -1, "0801855a080280a2"},
    {"no channel identification", 0, 0, 255, 0x05, kBearer, -1, "0801855a080280e0"},
    {"no channel", 0, 0, 255, 0x05, SetupIes(0x80), -1, "0801855a080280a2"},
    {"blocked port", 0, 0, 0, 0x05, SetupIes(0x89), -1, "0801855a080280a2"},
    {"flag set", 0, 0, 255, 0x85, SetupIes(0x89), -1, ""},
    {"busy channel, another call", 10, 0, 255, 0x05, SetupIes(0x89), -1, "0801807d080280d114010a"},
    {"busy channel, its own call again", 10, 0, 255, 0x07, SetupIes(0x89), -1, ""},
    {"call reference in use on the line", 0, 10, 255, 0x08, SetupIes(0x89), -1, "0801807d080280d1140100"},
};

TEST_F(Screen, IncomingSetup)
{
    for (const SetupRow& row : kSetupRows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // State 0 leaves the port untouched, without a call reference. Busy ports get 7 on B1 and
        // 8 on B2. The row repeating B1's own SETUP (0x07) and the one reusing B2's reference
        // (0x08) depend on these values.
        if (row.b1State)
            Place(0, row.b1State, L3_FLOW_INCOMING, 7, kTei);
        if (row.b2State)
            Place(1, row.b2State, L3_FLOW_INCOMING, 8, kTei);
        if (row.blocked != 255)
            g_oBlkChannel[row.blocked] = 2;
        Receive(0, 0x7F, Msg(row.crOctet, MT_SETUP, row.ies)); // a broadcast SETUP
        std::vector<L2Record> sent = Sent(0);
        if (row.sent[0] == 0) {
            EXPECT_TRUE(sent.empty()) << (sent.empty() ? "" : Hex(sent[0].msg));
        } else {
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ(row.sent, Hex(sent[0].msg));
            // The calls in place use TEI 64, so an answer sent to the TEI of a call instead of the
            // SETUP's would show here.
            EXPECT_EQ(0x7F, sent[0].tei) << "answered with the SETUP's TEI";
        }
        std::vector<Event> ev = Events();
        // A SETUP that is taken puts its port in U6 and gives one event with that port's number.
        // One that is refused must be invisible to the main board and leave both ports as they
        // were.
        if (row.acceptedPort >= 0) {
            EXPECT_EQ(6, L3_GetState(static_cast<u8>(row.acceptedPort)));
            ASSERT_EQ(1u, ev.size());
            EXPECT_EQ(0xA5, ev[0].event);
            EXPECT_EQ(row.acceptedPort, ev[0].port);
        } else {
            EXPECT_TRUE(ev.empty());
            EXPECT_EQ(row.b1State, L3_GetState(0));
            EXPECT_EQ(row.b2State, L3_GetState(1));
        }
        // Lifts the block so that it does not reach the next row. Port 0 is enough, as it is the
        // only port the table blocks.
        g_oBlkChannel[0] = 0;
    }
}

struct CrRow {
    const char* name;
    u8 crOctet;
    u8 tei;
    u8 type;
    Bytes ies;
    // The answer turns the flag of the received octet around: 0x09 is answered on 0x89, 0x87 on
    // 0x07. RELEASE COMPLETE gets no answer, and STATUS gets one only if it reports a call state
    // other than 0.
    const char* sent;
    bool reachesCall;
};

// Port 0 holds an incoming call on call reference 7 with TEI 64.
const std::vector<CrRow> kCrRows = {
    {"own call", 0x07, kTei, MT_DISCONNECT, {}, "", true},
    {"unknown call reference", 0x09, kTei, MT_DISCONNECT, {}, "0801895a080280d1", false},
    {"other TEI", 0x07, 65, MT_DISCONNECT, {}, "0801875a080280d1", false},
    {"wrong direction", 0x87, kTei, MT_DISCONNECT, {}, "0801075a080280d1", false},
    {"unknown RELEASE COMPLETE", 0x09, kTei, MT_RELEASE_COMPLETE, {}, "", false},
    {"unknown STATUS, call state 0", 0x09, kTei, MT_STATUS, {0x14, 0x01, 0x00}, "", false},
    {"unknown STATUS, no call state", 0x09, kTei, MT_STATUS, {0x08, 0x02, 0x80, 0x90}, "", false},
    {"unknown STATUS, call state 10", 0x09, kTei, MT_STATUS, {0x14, 0x01, 0x0A}, "0801895a080380e57d", false},
};

TEST_F(Screen, CallReferenceDirectionAndTei)
{
    for (const CrRow& row : kCrRows) {
        SCOPED_TRACE(row.name);
        SetUp();
        Place(0, 10, L3_FLOW_INCOMING, 7, kTei);
        Receive(0, row.tei, Msg(row.crOctet, row.type, row.ies));
        std::vector<L2Record> sent = Sent(0);
        if (row.sent[0] == 0) {
            EXPECT_TRUE(sent.empty()) << (sent.empty() ? "" : Hex(sent[0].msg));
        } else {
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ(row.sent, Hex(sent[0].msg));
            // Row "other TEI" arrives on 65 and must be answered there, not on the 64 of the call
            // with the same reference.
            EXPECT_EQ(row.tei, sent[0].tei);
        }
        // A DISCONNECT that reaches the call moves it from U10 to U12. Staying in U10 proves that
        // the message was kept away from it.
        EXPECT_EQ(row.reachesCall ? 12 : 10, L3_GetState(0));
    }
}

struct RestartRow {
    const char* name;
    Bytes ies;
    bool port0Restarted;
    bool port1Restarted;
    // Class 0 gives one RESTART ACKNOWLEDGE for each channel identification that names a channel,
    // in the order received, so two elements give two messages. Classes 6 and 7 give a single one
    // for both ports. An empty list means no answer at all.
    std::vector<const char*> acks;
};

const std::vector<RestartRow> kRestartRows = {
    {"class 7", {0x79, 0x01, 0x87}, true, true, {"0801804e790187"}},
    {"class 6", {0x79, 0x01, 0x86}, true, true, {"0801804e790186"}},
    {"class 0, B2 exclusive", {0x18, 0x01, 0x8A, 0x79, 0x01, 0x80}, false, true, {"0801804e18018a790180"}},
    {"class 0, B1 preferred", {0x18, 0x01, 0x81, 0x79, 0x01, 0x80}, true, false, {"0801804e180181790180"}},
    {"class 0, any channel", {0x18, 0x01, 0x83, 0x79, 0x01, 0x80}, true, true, {"0801804e180183790180"}},
    {"class 0, two channels",
     {0x18, 0x01, 0x89, 0x18, 0x01, 0x8A, 0x79, 0x01, 0x80},
     true,
     true,
     {"0801804e180189790180", "0801804e18018a790180"}},
    {"class 0, no channel", {0x18, 0x01, 0x80, 0x79, 0x01, 0x80}, false, false, {}},
    {"class 0 without channel identification", {0x79, 0x01, 0x80}, false, false, {}},
    {"class 3", {0x79, 0x01, 0x83}, false, false, {}},
    {"no restart indicator", {0x18, 0x01, 0x89}, false, false, {}},
};

TEST_F(Screen, Restart)
{
    for (const RestartRow& row : kRestartRows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // An incoming and an outgoing call in different states, so that the checks show a restart
        // does not depend on direction or state.
        Place(0, 10, L3_FLOW_INCOMING, 7, kTei);
        Place(1, 4, L3_FLOW_OUTGOING, 9, kTei);
        // Planted value: finding it again after the restart proves that this field is not cleared
        // with the rest.
        l3cb[0].next_msg_from_mp = MT_RELEASE_COMPLETE;
        COM_TurnOnLineLED(0, 2);
        L3_StartTimer(0, T309, 0);
        Receive(0, kTei, Msg(0x00, MT_RESTART, row.ies));
        EXPECT_EQ(row.port0Restarted ? 0 : 10, L3_GetState(0));
        EXPECT_EQ(row.port1Restarted ? 0 : 4, L3_GetState(1));
        std::vector<L2Record> sent = Sent(0);
        ASSERT_EQ(row.acks.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(row.acks[i], Hex(sent[i].msg));
            EXPECT_EQ(kTei, sent[i].tei);
        }
        std::vector<Event> ev = Events();
        // One event for each port that was in a call and is restarted, however many
        // acknowledgements went out: class 7 gives two events and one message.
        size_t want = (row.port0Restarted ? 1 : 0) + (row.port1Restarted ? 1 : 0);
        ASSERT_EQ(want, ev.size());
        for (const Event& e : ev) {
            EXPECT_EQ(0xBA, e.event);
            EXPECT_EQ("0200", Hex(e.data));
        }
        if (row.port0Restarted) {
            // Timers stopped, state and call reference back to 0; nothing else of the box
            // changes, the voice channel is not released and the line indicator stays.
            EXPECT_EQ(0, RunningCount(0));
            EXPECT_EQ(0, l3cb[0].cr);
            EXPECT_EQ(MT_RELEASE_COMPLETE, l3cb[0].next_msg_from_mp);
            EXPECT_EQ(0, g_oDestroyLineValue[0]);
            EXPECT_EQ(0u, G_led_status & 2u);
        }
    }
}

TEST_F(Screen, RestartOfIdlePortsSendsNoEvent)
{
    // The acknowledgement is owed to the network even with both ports in U0, but the main board
    // has no call to be told about.
    Receive(0, kTei, Msg(0x00, MT_RESTART, {0x79, 0x01, 0x87}));
    EXPECT_EQ("0801804e790187", Hex(SentOne(0)));
    EXPECT_TRUE(Events().empty());
}

TEST_F(Screen, OtherMessagesOnTheGlobalCallReference)
{
    Receive(0, kTei, Msg(0x00, MT_DISCONNECT));
    // There is no call behind reference 0, so the answer is STATUS with call state 0, on the
    // global reference with the flag set.
    EXPECT_EQ("0801807d080280d1140100", Hex(SentOne(0)));
    // Both messages are taken silently. The single check after them covers the two together.
    Receive(0, kTei, Msg(0x00, MT_STATUS, {0x14, 0x01, 0x00}));
    Receive(0, kTei, Msg(0x80, MT_RESTART_ACK, {0x79, 0x01, 0x87}));
    EXPECT_TRUE(Sent(0).empty());
}

TEST_F(Screen, UnknownTypeInU0IsAnsweredAndTheBoxCleared)
{
    // A box in U0 that still holds a call reference (after a collision) is found by it.
    Place(0, 0, L3_FLOW_INCOMING, 7, kTei);
    Receive(0, kTei, Msg(0x07, 0x99));
    // In U10 the same unknown type is answered with STATUS and the call goes on. Here it is
    // RELEASE COMPLETE, and the reference is set back to 0 so that the box is no longer found by
    // it.
    EXPECT_EQ("0801875a080280e2", Hex(SentOne(0)));
    EXPECT_EQ(0, l3cb[0].cr);
}

} // namespace
