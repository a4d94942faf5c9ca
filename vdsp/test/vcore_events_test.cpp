// Event dispatch: messages to event codes and records, the choice of callback, the link
// hook, and messages too short for their fields.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "vdsp/test/fake_dsp.h"
#include "vdsp/test/one_cmd_handler.h"

extern std::atomic<unsigned> g_fakeReadCbCalls;
extern std::atomic<int> g_fakeLinkState;

using namespace fake;

namespace {

// One dispatched event as a callback saw it. The record and the caller-ID text are copied during
// the callback, because the tests look at them after it has returned.
struct Got {
    VdspEventCode code;
    VdspEventRecord rec;
    std::string text;
    int who; // 1 connection, 2 device, 3 global
};
// Written by the callbacks and read by the tests right after deliver returns, with no lock and no
// wait: this relies on the callback having run before deliver returns.
std::vector<Got> g_got;

void keep(VdspEventCode c, VdspEventRecord* r, int who)
{
    Got g{c, *r, "", who};
    // The text is taken by its length, so no terminating zero is needed, and the callerId part of
    // the record is looked at for this code alone.
    if (c == VDSP_CALLERID_DETECT_EVENT)
        g.text.assign(reinterpret_cast<const char*>(r->callerId.text), r->callerId.textLength);
    g_got.push_back(g);
}
// The three callbacks differ just in the tag they store, which is how a test tells which
// registration was chosen.
void onConn(VdspEventCode c, VdspEventRecord* r) { keep(c, r, 1); }
void onDev(VdspEventCode c, VdspEventRecord* r) { keep(c, r, 2); }
void onGlobal(VdspEventCode c, VdspEventRecord* r) { keep(c, r, 3); }
// Passing a callback, even an empty one, makes VCORE_ProcessRequest return VDSP_PENDING at once
// instead of blocking the test until the answer comes.
void noop(u32, u8, i32, void*, u32, u32) {}

class Events : public ::testing::Test {
protected:
    // Channel 4 (connection 44) has a callback of its own and channel 5 (connection 55) has none.
    // Both live for the whole suite, so a test that changes their fields or modes must put them
    // back.
    static void SetUpTestSuite()
    {
        lib_ = new Library(2);
        conn_ = lib_->channel(4, 44, onConn);
        plain_ = lib_->channel(5, 55);
    }
    static void TearDownTestSuite()
    {
        delete lib_;
        lib_ = nullptr;
    }
    // Registrations outlast a test because the library is shared. The device and conference
    // callbacks are therefore removed before each test, while the connection callback of channel 4
    // stays.
    void SetUp() override
    {
        g_got.clear();
        VCORE_RegisterEventCallback(0, VCORE_LEVEL_DEVICE, nullptr);
        VCORE_RegisterEventCallback(0, VCORE_LEVEL_CONFERENCE, nullptr);
    }
    static Library* lib_;
    static VdspChannel* conn_;
    static VdspChannel* plain_;
};

Library* Events::lib_ = nullptr;
VdspChannel* Events::conn_ = nullptr;
VdspChannel* Events::plain_ = nullptr;

// Builds an unsolicited message with index 0. The length counts the 8 header bytes and the words:
// four words give 16, and the first parameter lies at byte 8, the fourth at byte 14.
std::vector<u8> event(u16 fcode, std::vector<u16> words, u8 cls = 2, u8 type = 3)
{
    return cmd((u8)(8 + 2 * words.size()), 0, type, cls, fcode, words);
}

} // namespace

TEST_F(Events, MessagesToCodesAndRecords)
{
    struct Row {
        const char* name;
        u16 channel;
        std::vector<u8> msg;
        VdspEventCode code;
        std::function<void(const Got&)> check;
    };
    const std::vector<Row> rows = {
        {"device 0x9305", 0xFFFF, event(0x9305, {0x1111, 0x2222}, 6), VDSP_DEVICE_EVENT,
         [](const Got& g) {
             // The low word comes first: 0x1111 then 0x2222 reads as 0x22221111.
             EXPECT_EQ(0x22221111u, g.rec.device.value);
             EXPECT_EQ(0u, g.rec.device.deviceId);
         }},
        {"tone 0x800D", 4, event(0x800D, {5, 0x0001, 0x0002, 0x0777}), VDSP_TONE_DETECT_EVENT,
         [](const Got& g) {
             EXPECT_EQ(44u, g.rec.tone.conId);
             EXPECT_EQ(5, g.rec.tone.usDetectedTone);
             EXPECT_EQ(0x0777, g.rec.tone.word14);
             // The time stamp is the second and third word, low word first, so 1 and 2 give
             // 0x00020001.
             EXPECT_EQ(0x00020001u, g.rec.tone.timeStamp);
         }},
        {"tone end 0x8010", 4, event(0x8010, {3}), VDSP_TONE_GEN_CMPLT_EVENT,
         [](const Got& g) { EXPECT_EQ(3, g.rec.word.word8); }},
        {"0x800F", 4, event(0x800F, {9}), VDSP_EVENT_800F, [](const Got& g) { EXPECT_EQ(9u, g.rec.value.value); }},
        {"0x800E", 4, event(0x800E, {1, 2}), VDSP_EVENT_800E,
         [](const Got& g) { EXPECT_EQ(0x20001u, g.rec.value.value); }},
        {"0x8027", 4, event(0x8027, {3, 4}), VDSP_EVENT_8027,
         [](const Got& g) { EXPECT_EQ(0x40003u, g.rec.value.value); }},
        {"0x801F", 4, event(0x801F, {}), VDSP_EVENT_801F, [](const Got& g) { EXPECT_EQ(44u, g.rec.conn.conId); }},
        {"0x8020", 4, event(0x8020, {1, 2, 3, 4, 5, 6}), VDSP_EVENT_8020,
         [](const Got& g) {
             // Here the high word comes first, unlike in the events above: words 1 and 2 give
             // 0x10002, and words 5 and 6 give 0x50006.
             EXPECT_EQ(0x10002u, g.rec.e8020.value1);
             EXPECT_EQ(3, g.rec.e8020.word12);
             EXPECT_EQ(4, g.rec.e8020.word14);
             EXPECT_EQ(0x50006u, g.rec.e8020.value2);
         }},
        {"0x8017/0x44", 4, event(0x8017, {0x44}), VDSP_EVENT_8017_A,
         [](const Got& g) { EXPECT_EQ(0x44, g.rec.word.word8); }},
        {"0x8017/0x48", 4, event(0x8017, {0x48}), VDSP_EVENT_8017_B,
         [](const Got& g) { EXPECT_EQ(0x48, g.rec.word.word8); }},
        {"0x8017/0x41 raw", 4, event(0x8017, {0x41, 7}), VDSP_UNDEFINED_EVENT,
         [](const Got& g) {
             EXPECT_EQ(0x8017, g.rec.raw.fcode);
             EXPECT_EQ(0, g.rec.raw.supervisor);
             // An ASSERT inside the lambda leaves just the lambda, which is enough to keep the two
             // indexed reads below from running on a shorter record.
             ASSERT_EQ(3, g.rec.raw.count); // reserved word and the two parameters
             EXPECT_EQ(0x41, g.rec.raw.words[1]);
             EXPECT_EQ(7, g.rec.raw.words[2]);
         }},
        {"caller ID 0x80AD", 4, event(0x80AD, {0x0102, 0x4241, 0x4443}), VDSP_CALLERID_DETECT_EVENT,
         [](const Got& g) {
             EXPECT_EQ(0x0102, g.rec.callerId.word8);
             // The second word 0x4241 lies in memory as 0x41, 0x42, so byte 11 is 0x42 and the
             // text starts with the byte before it. Comparing four characters leaves the full text
             // length open.
             EXPECT_EQ(0x42, g.rec.callerId.byte11);
             EXPECT_EQ(std::string("ABCD"), g.text.substr(0, 4));
         }},
        {"remote 0x805C", 4, event(0x805C, {0x2403, 5}), VDSP_REMOTE_DETECT_EVENT,
         [](const Got& g) {
             EXPECT_EQ(0x24, g.rec.remote.high);
             EXPECT_EQ(0x03, g.rec.remote.low);
             EXPECT_EQ(5, g.rec.remote.word10);
         }},
        {"error 0x0000 on a channel", 9, event(0x0000, {0x0A0B, 0, 4, 0x0E0F, 0, 0, 0, 0, 0x3333, 0x4444}),
         VDSP_ERROR_EVENT,
         [](const Got& g) {
             EXPECT_EQ(0, g.rec.error.deviceLevel);
             // The id comes from the message's own third word, 4, and not from channel 9 on which
             // the message arrived.
             EXPECT_EQ(4u, g.rec.error.id);
             EXPECT_EQ(0x0A0B, g.rec.error.word8);
             EXPECT_EQ(0x0E0F, g.rec.error.word14);
             EXPECT_EQ(0x44443333u, g.rec.error.value);
         }},
        {"alert 0x75", 5, event(0x1234, {1}, 2, 0x75), VDSP_UNDEFINED_EVENT,
         [](const Got& g) {
             EXPECT_EQ(0x75, g.rec.raw.type);
             EXPECT_EQ(55u, g.rec.raw.id);
         }},
    };
    // Channels 5, 9 and 0xFFFF have no callback of their own, so their rows need the device
    // callback. Rows on channel 4 reach onConn, and both end up in g_got.
    VCORE_RegisterEventCallback(0, VCORE_LEVEL_DEVICE, onDev);
    for (const Row& r : rows) {
        g_got.clear();
        deliver(r.channel, r.msg);
        ASSERT_EQ(1u, g_got.size()) << r.name;
        EXPECT_EQ(r.code, g_got[0].code) << r.name;
        // The checks run inside lambdas that do not know their row, so the trace adds its name to
        // their failures.
        SCOPED_TRACE(r.name);
        r.check(g_got[0]);
    }
}

TEST_F(Events, TheConnectionsCallbackElseTheDevicesElseTheGlobalElseNone)
{
    std::vector<u8> tone = event(0x800D, {5, 0, 0, 0});
    deliver(4, tone);
    deliver(5, tone); // no callback anywhere: dropped
    VCORE_RegisterEventCallback(0, VCORE_LEVEL_CONFERENCE, onGlobal);
    deliver(5, tone);
    VCORE_RegisterEventCallback(0, VCORE_LEVEL_DEVICE, onDev);
    deliver(5, tone);
    // Even with the device callback registered, a tone on an unmatched channel goes nowhere, so
    // the count below stays at three.
    deliver(200, tone); // a channel that matches nothing
    ASSERT_EQ(3u, g_got.size());
    EXPECT_EQ(1, g_got[0].who);
    // The same tone on channel 5 went to the global callback while that was the sole one
    // registered, and to the device callback once both were.
    EXPECT_EQ(3, g_got[1].who);
    EXPECT_EQ(2, g_got[2].who);
    EXPECT_EQ(VDSP_ERR_NO_CONNECTION, VCORE_RegisterEventCallback(999, VCORE_LEVEL_CONNECTION, onConn));
    EXPECT_EQ(VDSP_ERR_NO_DEVICE, VCORE_RegisterEventCallback(3, VCORE_LEVEL_DEVICE, onDev));
}

TEST_F(Events, LinkEventCallsTheHookThenTheCallback)
{
    VCORE_RegisterEventCallback(0, VCORE_LEVEL_DEVICE, onDev);
    const struct {
        u16 word8;
        int state;
    } rows[] = {{0, 0}, {1, 1}, {0x100, 1}};
    // Any non-zero word means state 1. The row 0x100 has a zero low byte, so testing just that
    // byte would wrongly give 0.
    for (const auto& r : rows) {
        g_got.clear();
        // Neither state is -1, so a hook that was not called cannot pass for state 0.
        g_fakeLinkState = -1;
        deliver(0xFFFF, event(0x9333, {r.word8}, 6));
        EXPECT_EQ(r.state, g_fakeLinkState.load()) << r.word8;
        ASSERT_EQ(1u, g_got.size());
        EXPECT_EQ(VDSP_UNDEFINED_EVENT, g_got[0].code);
        EXPECT_EQ(1, g_got[0].rec.raw.supervisor);
        EXPECT_EQ(0x9333, g_got[0].rec.raw.fcode);
    }
}

TEST_F(Events, ShortMessagesAreDroppedNeverReadPast)
{
    VCORE_RegisterEventCallback(0, VCORE_LEVEL_DEVICE, onDev);
    // Each message holds one word less than its code reads (its fifo ends there).
    const struct {
        u16 channel, fcode;
        u32 bytes;
    } rows[] = {{4, 0x800D, 14}, {4, 0x8020, 18},      {4, 0x80AD, 11}, {9, 0x0000, 26},
                {4, 0x0000, 12}, {0xFFFF, 0x9305, 10}, {4, 0x8010, 8},  {4, 0x1234, 4}};
    for (const auto& r : rows) {
        // Starts from 20 words, more than any row needs, and cuts the message down. The length
        // byte is then rewritten to agree with the cut: the tone row, which needs 16 bytes, claims
        // and holds 14.
        std::vector<u8> m = event(r.fcode, std::vector<u16>(20, 4));
        m.resize(r.bytes);
        if (r.bytes > 0)
            m[0] = (u8)r.bytes;
        g_got.clear();
        deliver(r.channel, m);
        // Each of these channels has a callback that would receive the event, so an empty list
        // means the message itself was dropped.
        EXPECT_EQ(0u, g_got.size()) << std::hex << r.fcode << " of " << std::dec << r.bytes;
    }
    g_fakeLinkState = -1;
    std::vector<u8> link = event(0x9333, {1}, 6);
    // Eight bytes are the bare header, so the state word at byte 8 is gone. The length byte is not
    // rewritten here, unlike in the loop above.
    link.resize(8);
    deliver(0xFFFF, link); // too short for its state: no hook
    EXPECT_EQ(-1, g_fakeLinkState.load());
}

TEST_F(Events, ResponsePathSeesTheHookFirstAndRecordDataOnlyWhileRecording)
{
    // The counter runs on across tests, so the checks compare with its value at the start.
    unsigned before = g_fakeReadCbCalls;
    deliver(5, cmd(10, 9, 2, 2, 0x8001, {0})); // nobody waits: dropped after the hook
    EXPECT_EQ(before + 1, g_fakeReadCbCalls.load());
    VCORE_RegisterEventCallback(0, VCORE_LEVEL_CONFERENCE, onGlobal);
    deliver(5, event(0x9402, {1, 2}));
    EXPECT_EQ(before + 1, g_fakeReadCbCalls.load());
    // Set by hand in place of a running recording. It must go back to 0 because the channel is
    // shared with the other tests.
    plain_->recPlayOp = 1;
    deliver(5, event(0x9402, {1, 2}));
    EXPECT_EQ(before + 2, g_fakeReadCbCalls.load());
    plain_->recPlayOp = 0;
    EXPECT_EQ(0u, g_got.size()); // record and play data make no event

    // Caller-ID generation done is the answer of the request waiting for it, then an event.
    setMode(5, HOLD);
    // The request names function code 0x803D, the same as the event delivered next. HOLD keeps the
    // fake from answering, so that event is what completes it.
    EXPECT_EQ(VDSP_PENDING, VCORE_ProcessRequest(plain_, oneCmdRequest(plain_, {2, 3, 0x803D, 0}, noop)));
    deliver(5, event(0x803D, {7}));
    ASSERT_EQ(1u, g_got.size());
    EXPECT_EQ(VDSP_CALLERID_GEN_EVENT, g_got[0].code);
    EXPECT_EQ(7, g_got[0].rec.word.word8);
    EXPECT_EQ(nullptr, VCORE_FrontRequest(plain_)); // its request has completed
    setMode(5, ANSWER);
}

// A caller-ID done event that no generation waits for is an event and nothing more: the
// request in front (waiting for another answer, or for none) goes on.
TEST_F(Events, UnsolicitedCallerIdDoneEndsNoRequest)
{
    VCORE_RegisterEventCallback(0, VCORE_LEVEL_CONFERENCE, onGlobal);
    {
        std::lock_guard<std::mutex> l(st().lock);
        // Commands held by an earlier test would spoil the check for exactly one held command
        // below.
        st().held.clear();
    }
    setMode(5, HOLD);
    // A lambda without captures can reach this variable because it is static. The start value 1
    // differs from the 0 of a normal completion.
    static std::atomic<int> status;
    status = 1;
    VcoreRequest* r = oneCmdRequest(plain_, {2, 0, 0x8001, 0}, [](u32, u8, i32 st, void*, u32, u32) { status = st; });
    ASSERT_EQ(VDSP_PENDING, VCORE_ProcessRequest(plain_, r));
    deliver(5, event(0x803D, {7}));
    ASSERT_EQ(1u, g_got.size()) << "still an event";
    EXPECT_EQ(VDSP_CALLERID_GEN_EVENT, g_got[0].code);
    EXPECT_EQ(r, VCORE_FrontRequest(plain_)) << "the request in front goes on";
    EXPECT_EQ(1, status.load());
    std::vector<Sent> held;
    {
        std::lock_guard<std::mutex> l(st().lock);
        held = st().held;
        // The held command is taken out under the lock and answered after the lock is released.
        st().held.clear();
    }
    setMode(5, ANSWER);
    ASSERT_EQ(1u, held.size());
    deliver(5, answerOf(held[0], ANSWER, 0));
    EXPECT_EQ(0, status.load()) << "its own answer completes it";
    EXPECT_EQ(nullptr, VCORE_FrontRequest(plain_));
}
