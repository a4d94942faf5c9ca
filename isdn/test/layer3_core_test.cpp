// Layer 3 core: messages kept while a line's data link comes up, the data-link events in
// call states, clearing, the intake's drop rules and the bounded element search.
#include "isdn/test/l3_harness.h"
#include "platform/board_state.h"

namespace {

// Plays layer 2 towards layer 3: a test queues a link or data record, lets one step handle it and
// then looks at states, timers, events and the records sent back. No link is up at the start, so a
// message is kept and the link requested until the test confirms it. The later groups need no
// fixture: they call the element search and the element builders directly on hand-made messages
// and compare offsets and octets.
class Core : public L3Test {};

TEST_F(Core, KeptMessagesAreSentInOrderOnConfirmation)
{
    // TEI 255 stands for a port that has no TEI from a link yet.
    Place(0, 10, L3_FLOW_INCOMING, 7, 255);
    Command(0, MT_INFORMATION, {0x2C, 0x01, 0x31}); // kept in slot 1
    Command(0, MT_INFORMATION, {0x2C, 0x01, 0x32}); // slot 2
    Command(0, MT_INFORMATION, {0x2C, 0x01, 0x33}); // displaces the oldest
    std::vector<L2Record> reqs = Sent(0);
    ASSERT_EQ(3u, reqs.size()) << "one establish request per kept message";
    for (const L2Record& r : reqs) {
        EXPECT_EQ(DL_ESTABLISH_REQUEST, r.code);
        EXPECT_EQ(255, r.tei);
        EXPECT_TRUE(r.msg.empty());
    }
    LinkUp(0, 70);
    std::vector<L2Record> sent = Sent(0);
    // There are two slots, so the third message pushed out the one ending in 31, and 32 and 33
    // follow in their order.
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("0801877b2c0132", Hex(sent[0].msg));
    EXPECT_EQ("0801877b2c0133", Hex(sent[1].msg));
    for (const L2Record& r : sent) {
        EXPECT_EQ(DL_DATA_REQUEST, r.code);
        EXPECT_EQ(70, r.tei);
    }
    // The confirmation belongs to the line, so both of its ports learn the TEI, also port 1, which
    // has no call.
    EXPECT_EQ(70, l3cb[0].tei);
    EXPECT_EQ(70, l3cb[1].tei);
}

TEST_F(Core, RecordsWaitWhileADownloadRuns)
{
    // Put only queues the record, where LinkUp would handle it at once; it has to be still waiting
    // when the download flag goes up.
    Put(DL_ESTABLISH_CONFIRM, 0, 70);
    g_bDownloading = 1;
    for (int i = 0; i < 3; ++i)
        L3_ThreadStep();
    EXPECT_EQ(0, L3_IsLineEstablished(0)) << "nothing handled during the download";
    // The record is held back, not lost: the first step after the download handles it.
    EXPECT_EQ(1, COM_CheckQ(&L2TOL3Q));
    g_bDownloading = 0;
    L3_ThreadStep();
    EXPECT_EQ(1, L3_IsLineEstablished(0));
    EXPECT_EQ(70, l3cb[0].tei);
}

TEST_F(Core, ReleaseDropsKeptMessages)
{
    // An outgoing call in U3 is already past its SETUP, so unlike a call in U1 it doesn't survive
    // the loss of the link.
    Place(0, 3, L3_FLOW_OUTGOING, 4, 255);
    Command(0, MT_INFORMATION, {0x2C, 0x01, 0x31});
    // Removes the establish request, so that the final check is about the kept message alone.
    Sent(0);
    Primitive(DL_RELEASE_INDICATION, 0, 0);
    LinkUp(0, 70);
    EXPECT_TRUE(Sent(0).empty());
}

// A call the main board has just ordered outlives a release of the line's link (a network
// that restarts removes every TEI as its line comes up): its SETUP goes out once, on the link
// that comes next, with that link's TEI, whether it had gone to layer 2 or was kept.
TEST_F(Core, CallInitiatedWaitsForTheNextLinkAndSendsItsSetupOnce)
{
    const Bytes setupIes = {0x04, 0x03, 0x80, 0x90, 0xA2, 0x18, 0x01, 0x89};
    struct Row {
        const char* name;
        bool linkUp;
    } rows[] = {
        {"sent on the old link", true},
        {"kept while the link came up", false},
    };
    for (const Row& r : rows) {
        SetUp();
        if (r.linkUp)
            LinkUp(0, 64);
        Command(0, MT_SETUP, setupIes);
        // One record in both rows, but not the same one: the SETUP itself with the link up, an
        // establish request without it.
        ASSERT_EQ(1u, Sent(0).size()) << r.name;
        Primitive(DL_RELEASE_INDICATION, 0, 64);
        // The release must go unnoticed by the application: the call stays in U1, T303 goes on
        // running, and layer 3 asks for a new link.
        EXPECT_EQ(1, L3_GetState(0)) << r.name;
        EXPECT_TRUE(Running(0, T303)) << r.name;
        EXPECT_TRUE(Events().empty()) << r.name;
        std::vector<L2Record> ask = Sent(0);
        ASSERT_EQ(1u, ask.size()) << r.name;
        EXPECT_EQ(DL_ESTABLISH_REQUEST, ask[0].code) << r.name;
        EXPECT_EQ(255, ask[0].tei) << r.name;
        // A TEI other than the old 64, which shows that the SETUP is addressed when it is sent and
        // not when it was ordered.
        LinkUp(0, 65);
        std::vector<L2Record> s = Sent(0);
        ASSERT_EQ(1u, s.size()) << r.name;
        EXPECT_EQ(DL_DATA_REQUEST, s[0].code) << r.name;
        EXPECT_EQ(65, s[0].tei) << r.name;
        // Reference 4 with message type 05, followed by the elements unchanged.
        EXPECT_EQ("08010405" + Hex(setupIes), Hex(s[0].msg)) << r.name;
        L3_StopAllTimers(0);
    }
}

// A link that never comes back: every release asks for it again, and T303 still ends the call
// (its first expiry repeats the SETUP, its second gives up with reason 12).
TEST_F(Core, CallInitiatedWithoutALinkIsEndedByT303)
{
    Command(0, MT_SETUP, {0x04, 0x03, 0x80, 0x90, 0xA2});
    for (int i = 0; i < 3; ++i) {
        Primitive(DL_RELEASE_INDICATION, 0, 255);
        EXPECT_EQ(1, L3_GetState(0));
    }
    EXPECT_TRUE(Events().empty());
    // Long enough for both expiries, since the repeat after the first one starts T303 again.
    Tick(2u * tvalue[T303]);
    EXPECT_EQ(0, L3_GetState(0));
    std::vector<Event> ev = Events();
    ASSERT_EQ(1u, ev.size());
    // The reason is the first byte: 0x0C is 12.
    EXPECT_EQ("0c00", Hex(ev[0].data));
    Primitive(DL_RELEASE_INDICATION, 0, 255);
    Sent(0);
    // A SETUP still kept here would offer the network a call that no port has any more.
    LinkUp(0, 70);
    EXPECT_TRUE(Sent(0).empty()) << "nothing of the ended call is left to send";
}

TEST_F(Core, LongKeptMessageIsSentWhole)
{
    // The port has a TEI, but the link was never confirmed, so the message is kept all the same.
    Place(0, 10, L3_FLOW_INCOMING, 7, 70);
    Bytes ies = {0x1C, 250};
    ies.resize(2 + 250, 0x55);
    Command(0, MT_FACILITY, ies);
    Sent(0);
    LinkUp(0, 70);
    Bytes m = SentOne(0);
    // Four header bytes and 252 element bytes make 256, which no longer fits in one byte; a length
    // held in a u8 would become 0.
    EXPECT_EQ(4u + 252u, m.size());
    EXPECT_EQ(0x55, m.back());
}

TEST_F(Core, EstablishIndicationDuringOverlapReceivingDisconnects)
{
    LinkUp(0, 70);
    Place(0, 25, L3_FLOW_INCOMING, 7, 70);
    Place(1, 10, L3_FLOW_INCOMING, 8, 70);
    L3_StartTimer(0, T302, 0);
    Sent(0);
    Primitive(DL_ESTABLISH_INDICATION, 0, 71);
    std::vector<L2Record> s = Sent(0);
    ASSERT_EQ(1u, s.size());
    // Type 45 is DISCONNECT, and the cause octet 0xA9 is 0x80 plus 41, temporary failure.
    EXPECT_EQ("08018745080280a9", Hex(s[0].msg));
    // This DISCONNECT goes out with 255 and not with the new TEI 71, which the active call on port
    // 1 takes over.
    EXPECT_EQ(255, s[0].tei);
    EXPECT_EQ(11, L3_GetState(0));
    EXPECT_FALSE(Running(0, T302));
    EXPECT_TRUE(Running(0, T305));
    EXPECT_EQ(10, L3_GetState(1)) << "an active call only learns the TEI";
    EXPECT_EQ(71, l3cb[1].tei);
    std::vector<Event> ev = Events();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ("0300", Hex(ev[0].data));
}

TEST_F(Core, ReleaseIndicationKeepsAnActiveCallUnderT309)
{
    LinkUp(0, 70);
    Place(0, 10, L3_FLOW_INCOMING, 7, 70);
    Place(1, 3, L3_FLOW_OUTGOING, 9, 70);
    Sent(0);
    Primitive(DL_RELEASE_INDICATION, 0, 70);
    EXPECT_EQ(10, L3_GetState(0));
    EXPECT_TRUE(Running(0, T309));
    EXPECT_EQ(0, L3_GetState(1)) << "other call states are cleared";
    std::vector<Event> ev = Events();
    // Only port 1 is reported: the active call is kept, and the application hears nothing about
    // it.
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(1, ev[0].port);
    EXPECT_EQ("0200", Hex(ev[0].data));
    std::vector<L2Record> s = Sent(0);
    // One request for the line, although two calls were affected.
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(DL_ESTABLISH_REQUEST, s[0].code);

    Primitive(DL_RELEASE_INDICATION, 0, 70);
    // Deleting returns the entry found, or null when there is none. A second T309 started by the
    // repeated release would make the next call return an entry too.
    ASSERT_NE(nullptr, COM_DeleteTimer(&L3_TmrBlk, 0, 255, T309));
    EXPECT_EQ(nullptr, COM_DeleteTimer(&L3_TmrBlk, 0, 255, T309)) << "T309 started once";
}

TEST_F(Core, TheLinkBackOnOurRequestStopsT309)
{
    // The confirmation of the request made at the loss stops T309; a link the network
    // establishes only gives the active call its TEI (the confirmation still follows).
    struct Row {
        const char* name;
        u8 code;
        bool t309After;
    } rows[] = {
        {"confirmation of our request", DL_ESTABLISH_CONFIRM, false},
        {"established by the network", DL_ESTABLISH_INDICATION, true},
    };
    for (const Row& r : rows) {
        // Sets up the call again, as the rows share one start and the previous row changed its TEI
        // to 71.
        Place(0, 10, L3_FLOW_INCOMING, 7, 70);
        Primitive(DL_RELEASE_INDICATION, 0, 70);
        // Takes out the request and the events of the loss, so the checks below see only what the
        // returning link causes.
        Sent(0);
        Events();
        ASSERT_TRUE(Running(0, T309)) << r.name;
        Primitive(r.code, 0, 71);
        EXPECT_EQ(r.t309After, Running(0, T309)) << r.name;
        EXPECT_EQ(10, L3_GetState(0)) << r.name;
        EXPECT_EQ(71, l3cb[0].tei) << r.name;
        EXPECT_TRUE(Events().empty()) << r.name;
        EXPECT_TRUE(Sent(0).empty()) << r.name;
        // The second row leaves T309 running; stopped here, it can't reach another row if the
        // order changes.
        L3_StopAllTimers(0);
    }
}

TEST_F(Core, ClearingAndTheLineIndicator)
{
    Place(2, 10, L3_FLOW_INCOMING, 7, 70);
    Place(3, 10, L3_FLOW_INCOMING, 8, 70);
    COM_TurnOnLineLED(1, 2);
    L3_ClearStateNCr(2);
    EXPECT_EQ(1, g_oDestroyLineValue[2]);
    EXPECT_EQ(0u, G_led_status & (2u << 1)) << "port 3 still busy";
    L3_ClearStateNCr(3);
    EXPECT_EQ(2u << 1, G_led_status & (2u << 1));
    g_oDestroyLineValue[5] = 0;
    L3_ClearStateNCr(5);
    EXPECT_EQ(1, g_oDestroyLineValue[5]) << "an idle port is released too";
}

TEST_F(Core, StartReleasesEveryPortOnce)
{
    // Four channels on two lines: the start must release ports 0 to 3 and leave 4 to 7 alone.
    MAX_BCH_NUM = 4;
    MAX_LINE_NUM = 2;
    for (u8 p = 0; p < GW_MAX_PORTS; ++p)
        g_oDestroyLineValue[p] = 0;
    L3_Initialize();
    for (u8 p = 0; p < 8; ++p)
        EXPECT_EQ(p < 4 ? 1 : 0, g_oDestroyLineValue[p]) << "port " << int(p);
    for (u8 p = 0; p < 4; ++p)
        EXPECT_EQ(255, l3cb[p].tei);
}

TEST_F(Core, ReceivedRecordsThatAreDropped)
{
    LinkUp(0, 70);
    Place(0, 10, L3_FLOW_INCOMING, 7, 70);
    Sent(0);
    // Each row damages one thing in a DISCONNECT for the call on port 0, which has reference 7.
    // The three bytes end before the message type, and a reference of 16 bytes would run past the
    // end of the message.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"three bytes", {0x08, 0x01, 0x07}},
        {"other protocol", {0x09, 0x01, 0x07, MT_DISCONNECT}},
        {"call reference length 0", {0x08, 0x00, 0x07, MT_DISCONNECT}},
        {"call reference length 16", {0x08, 0x10, 0x07, MT_DISCONNECT}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Receive(0, 70, c.second);
        EXPECT_EQ(10, L3_GetState(0));
        EXPECT_TRUE(Sent(0).empty());
        EXPECT_TRUE(Events().empty());
    }
    // The message itself is well formed, so only the line number can be the reason for dropping
    // it.
    Receive(9, 70, Msg(0x07, MT_DISCONNECT)); // no such line
    EXPECT_EQ(10, L3_GetState(0));
}

// Wraps a message in an otherwise zeroed mailbox. The message has to fit in the mailbox's msg
// array, as its size isn't checked here.
MAILBOX Mailbox(const Bytes& msg)
{
    MAILBOX mb;
    memset(&mb, 0, sizeof mb);
    mb.length = static_cast<u16>(msg.size());
    memcpy(mb.msg, msg.data(), msg.size());
    return mb;
}

TEST(ElementSearch, BoundedByTheMessage)
{
    struct Case {
        const char* name;
        Bytes ies;
        u8 id;
        // Counted from the start of the message, so the first element is at 4, behind protocol,
        // reference length, reference and type.
        u16 offset;
    };
    // An identifier with the top bit set, such as 0xA1, is a single octet, so the next element is
    // at 5. The element 04 02 80 90 takes four bytes, which gives 4 + 4 = 8. Behind 1C FF the
    // wanted 0x18 lies within the claimed 255 bytes of contents and doesn't count as an element.
    const std::vector<Case> cases = {
        {"first element", {0x18, 0x01, 0x89}, 0x18, 4},
        {"behind a single octet", {0xA1, 0x18, 0x01, 0x89}, 0x18, 5},
        {"behind another element", {0x04, 0x02, 0x80, 0x90, 0x18, 0x01, 0x89}, 0x18, 8},
        {"contents run past the end", {0x18, 0x05, 0x89}, 0x18, L3_IE_ABSENT},
        {"length octet missing", {0x04, 0x02, 0x80, 0x90, 0x18}, 0x18, L3_IE_ABSENT},
        {"hidden behind a long element", {0x1C, 0xFF, 0x18, 0x01, 0x89}, 0x18, L3_IE_ABSENT},
        {"absent", {0x04, 0x02, 0x80, 0x90}, 0x18, L3_IE_ABSENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes m = {0x08, 0x01, 0x01, 0x05};
        m.insert(m.end(), c.ies.begin(), c.ies.end());
        MAILBOX mb = Mailbox(m);
        // With the wanted identifier in every byte behind the message, a search that ignores the
        // length would return an offset instead of L3_IE_ABSENT.
        memset(mb.msg + m.size(), 0x18, sizeof mb.msg - m.size()); // bait behind the end
        u8 len = 0;
        EXPECT_EQ(c.offset, L3_FindInfoElement(&mb, c.id, &len));
    }
}

TEST(ElementSearch, OffsetsBeyond255)
{
    Bytes m = {0x08, 0x01, 0x01, 0x62, 0x1C, 250};
    m.resize(m.size() + 250, 0x00);
    m.insert(m.end(), {0x18, 0x01, 0x8A});
    MAILBOX mb = Mailbox(m);
    u8 len = 0;
    // The long element starts at 4 and takes 2 + 250 bytes, so the next one is at 256; an offset
    // held in a u8 would come back as 0.
    EXPECT_EQ(256, L3_FindInfoElement(&mb, 0x18, &len));
    EXPECT_EQ(0x8A, L3_LastContentsOctet(&mb, 0x18, false));
}

TEST(ElementSearch, SecondElementAndInvalidIdentifiers)
{
    MAILBOX mb = Mailbox({0x08, 0x01, 0x01, 0x46, 0x18, 0x01, 0x81, 0x18, 0x01, 0x82, 0x79, 0x01, 0x80});
    u8 len = 0;
    // The two channel elements are at 4 and 7, and this search returns the second. The flag true
    // below likewise selects the second one, whose last octet is 0x82.
    EXPECT_EQ(7, L3_FindNextInfoElement(&mb, 0x18, &len));
    EXPECT_EQ(0x82, L3_LastContentsOctet(&mb, 0x18, true));
    EXPECT_EQ(-1, L3_FindInvalidIE(&mb)) << "no bearer capability";
    MAILBOX ok = Mailbox({0x08, 0x01, 0x01, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA2, 0xA1, 0x18, 0x01, 0x89});
    EXPECT_EQ(0, L3_FindInvalidIE(&ok));
    // Bearer capability is present here, so the refusal has to come from what follows it, the
    // identifier 0x03.
    MAILBOX bad = Mailbox({0x08, 0x01, 0x01, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA2, 0x03, 0x00});
    EXPECT_EQ(-1, L3_FindInvalidIE(&bad));
}

TEST(ElementBuilders, Octets)
{
    u8 msg[32] = {};
    // A builder writes at the offset given last and returns the next free one: four octets from 4
    // on give 8.
    EXPECT_EQ(8, L3_MakeInfoCause(msg, 0x80, 0xA2, 4));
    EXPECT_EQ("080280a2", Hex(Bytes(msg + 4, msg + 8)));
    const u8 diag[] = {0x7D, 0};
    // The diagnostic raises the length octet to 3, for location, cause and one digit, and the
    // result to 9. The comparison takes one octet more, the 0 at the returned offset.
    EXPECT_EQ(9, L3_MakeInfoCauseWithDiag(msg, 0x80, 0xE5, diag, 4));
    EXPECT_EQ("080380e57d00", Hex(Bytes(msg + 4, msg + 10)));
    EXPECT_EQ(7, L3_MakeInfoCallState(msg, 10, 4));
    EXPECT_EQ("14010a", Hex(Bytes(msg + 4, msg + 7)));
    // Port 3 is the second channel of its line and gives 0x8A; port 2 is the first and gives 0x89.
    EXPECT_EQ(7, L3_MakeInfoChannelId(msg, 3, 4));
    EXPECT_EQ("18018a", Hex(Bytes(msg + 4, msg + 7)));
    EXPECT_EQ(7, L3_MakeInfoChannelId(msg, 2, 4));
    EXPECT_EQ("180189", Hex(Bytes(msg + 4, msg + 7)));
    EXPECT_EQ(8, L3_MakeInfoProgressIndicator(msg, 4));
    EXPECT_EQ("1e028182", Hex(Bytes(msg + 4, msg + 8)));
    EXPECT_EQ(7, L3_MakeInfoRestartIndication(msg, 0x87, 4));
    EXPECT_EQ("790187", Hex(Bytes(msg + 4, msg + 7)));
}

TEST_F(Core, DisplaysAndNames)
{
    // Channels are displayed from 1, so port 2 appears as channel 3.
    Place(2, 10, L3_FLOW_INCOMING, 7, 70);
    char text[256] = "";
    LAYER3_GetState(1, 10, text);
    EXPECT_STREQ("Channel 1 : U0<BR>Channel 2 : U0<BR>Channel 3 : U10<BR>Channel 4 : U0<BR>"
                 "Channel 5 : U0<BR>Channel 6 : U0<BR>Channel 7 : U0<BR>Channel 8 : U0<BR>",
                 text);
    text[0] = 0;
    LAYER3_GetState(11, 20, text);
    EXPECT_STREQ("", text);
    MAX_BCH_NUM = 4;
    LAYER3_GetState(1, 10, text);
    // An entry in U0 has 18 characters; the one in U10 needs one more, so four entries make 73.
    EXPECT_EQ(4u * 18u + 1u, strlen(text)) << text;
    EXPECT_STREQ("U10 / DISCONNECT", L3_TransitionName(10, MT_DISCONNECT));
    EXPECT_STREQ("U0 / UNKNOWN", L3_TransitionName(0, 0x99));
}

TEST_F(Core, MonitorSuspendOnAnIdlePort)
{
    LinkUp(1, 70);
    Sent(1);
    L3_MonitorSendMessage(3, MT_SUSPEND);
    std::vector<L2Record> s = Sent(1);
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ("08011325", Hex(s[0].msg)) << "call reference 19, flag clear";
    EXPECT_EQ(255, s[0].tei);
    EXPECT_EQ(15, L3_GetState(3));
    EXPECT_TRUE(Running(3, T319));
}

} // namespace

namespace {

TEST(Layer3Utilities, NationFromBcdDigits)
{
    // Each half octet is a decimal digit. 0x82 gives 8 and 2; the upper half of the second octet
    // is the third digit, or F when there is none, so 0x35 leads to 823 and 0xF0 leaves 82.
    EXPECT_EQ(82, L3_GetNation(0x82, 0xF0));
    EXPECT_EQ(823, L3_GetNation(0x82, 0x35));
    EXPECT_EQ(1, L3_GetIDFromBchAndLineNum(0, 2));
    EXPECT_EQ(6, L3_GetMyGlobalChannelId(3));
}

} // namespace
