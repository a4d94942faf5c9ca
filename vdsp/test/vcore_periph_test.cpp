// Caller-ID, conference, connection settings and record-and-play requests over the fake adapter: the commands byte for byte, the
// sequences of their handlers, the refusals as a table, and the wait for the generation-done
// event ending by the time-out when the DSP never sends it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vdsp/mspcmds.h"
#include "vdsp/test/fake_dsp.h"
#include "vdsp/vcore_cid.h"
#include "vdsp/vcore_conf.h"
#include "vdsp/vcore_param.h"
#include "vdsp/vcore_recplay.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_api_frame.h"

using namespace fake;

namespace {

// "channel:fcode" of every command written, in order.
std::string trail()
{
    // One fifo write can hold several commands back to back, so the inner loop walks them by their
    // length bytes instead of taking one command per write.
    std::string s;
    char b[32];
    for (const Sent& x : sentAll()) {
        size_t at = 0;
        // A command's first byte is its length and its header takes 8 bytes, so a smaller value,
        // such as zero padding, ends the walk. The check for 6 remaining bytes keeps the function
        // code at bytes 4 and 5 inside the vector.
        while (at + 6 <= x.fifo.size() && x.fifo[at] >= 8) {
            std::snprintf(b, sizeof b, "%s%x:%04x", s.empty() ? "" : " ", (unsigned)x.channel,
                          (unsigned)(x.fifo[at + 4] | x.fifo[at + 5] << 8));
            s += b;
            // The next command starts on a 4-byte boundary: a length of 86 moves on by 88, a
            // length of 14 by 16.
            at += (x.fifo[at] + 3u) & ~3u;
        }
    }
    return s;
}

// The last command written with this function code.
Sent lastWith(u16 fcode)
{
    // Works on the copy that sentAll() returns, searched from the back so that the newest match
    // wins.
    std::vector<Sent> all = sentAll();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->fcode() == fcode)
            return *it;
    // An empty fifo is the sign for "not found"; waitSent() polls for exactly that.
    return Sent{0, {}};
}

// A table value as the set-up commands carry it: in network byte order.
constexpr u16 net(u16 v) { return (u16)(v >> 8 | (v & 0xFF) << 8); }

// Reads a 16-bit word at a byte offset, low byte first. Past the end it gives 0xDEAD, so a command
// that is too short fails the comparison instead of reading outside the vector.
u16 word(const Sent& s, size_t at) { return at + 1 < s.fifo.size() ? (u16)(s.fifo[at] | s.fifo[at + 1] << 8) : 0xDEAD; }

// The fake's answers as the other tests leave them, channel numbers handed out from 10.
void resetFakeFrom10()
{
    // The channel number is set after the reset, so 10 stands whatever the reset leaves there. The
    // lock is taken once resetFake() has returned.
    resetFake();
    std::lock_guard<std::mutex> l(st().lock);
    st().nextChannel = 10;
}

// Waits (bounded) until a command with this function code was written.
bool waitSent(u16 fcode)
{
    // 500 rounds of 10 ms give a bound of about 5 s. The caller-ID tests need this because their
    // blocking call runs on a second thread and the test thread must know when its command is out.
    for (int i = 0; i < 500; i++) {
        if (!lastWith(fcode).fifo.empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The DSP's generation-done event on an MSP channel.
void generationDone(u16 msp) { deliver(msp, cmd(10, 0, MSP_TYPE_EVENT, MSP_CLASS_CHANNEL, 0x803D, {0})); }

// Fixture for the tests over one fake device. It remembers the ids a test made and destroys those
// still registered, so a test may destroy its own objects or stop at a failed assertion.
// Participants made directly through the API have to be added to made_ by the test, as create() is
// not involved.
class Periph : public FakeDspSuite<1> {
protected:
    void SetUp() override { resetFakeFrom10(); }
    void TearDown() override
    {
        // Conferences go first: destroying one also removes its participants' connections, and the
        // lookup in the next loop then skips those ids.
        for (u32 id : confs_)
            if (DMGR_GetConfById(id))
                VDSP_DestroyConference(id, nullptr);
        for (u32 id : made_)
            if (DMGR_GetConnection(id))
                VDSP_DestroyConnection(id, nullptr);
        made_.clear();
        confs_.clear();
        // Answers a test programmed into the fake, such as an error status for one function code,
        // must not reach the next test.
        resetFakeFrom10();
    }
    VdspChannel* create(u32 id)
    {
        // Noted before the call, so TearDown() looks at the id even when the creation reports an
        // error. A failed creation can return null here, which is why the tests check the pointer
        // before they use it.
        made_.push_back(id);
        EXPECT_EQ(0, VDSP_CreateConnection(0, id, VDSP_CHNL_VOIP, 3, 0, nullptr, nullptr));
        return DMGR_GetConnection(id);
    }
    i32 conference(u32 id, u32 enable = 0, const VdspConfDts* dts = nullptr)
    {
        // Also noted before the call. The caller gets the status back and checks it itself, unlike
        // create(), which checks it here.
        confs_.push_back(id);
        VdspConfOptions o{1, 0};
        return VDSP_CreateConference(0, id, &o, enable, dts, nullptr);
    }
    static VdspDevice* dev() { return DMGR_GetDevice(0); }
    // Connection ids, participants included, and conference ids that TearDown() still has to look
    // at.
    std::vector<u32> made_, confs_;
};

} // namespace

// The rows need three kinds of object: a plain connection (1), a conference (40) and a participant
// in it (41). Ids 77 and 50 stay unused, so they stand for a missing connection and a missing
// conference.
TEST_F(Periph, RefusalsSendNothing)
{
    VdspChannel* c = create(1);
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(0, conference(40));
    ASSERT_EQ(0, VDSP_CreateTdmSideParticipant(40, 41, 4, 0, nullptr, nullptr));
    made_.push_back(41);
    // With this value the device counts as lacking the SPU feature, which the detection row
    // expects as -68029; DetectionSequences sets 1 and is accepted.
    dev()->spuState = 2;
    // Both texts are one character too long for a command whose length is a single byte. Mode 0
    // needs 8 header bytes plus the text, 8 + 248 = 256. Mode 1 adds a leading byte, 8 + 1 + 247 =
    // 256. The largest length a byte can hold is 255.
    std::string t247(247, '7'), t248(248, '8');
    VdspConfOptions o{0, 0};
    const struct Row {
        const char* name;
        std::function<i32()> call;
        i32 want;
    } rows[] = {
        {"caller ID: no connection", [] { return VDSP_StartCallerId(77, "1", 0, 0, nullptr); }, -68002},
        {"caller ID: no text", [] { return VDSP_StartCallerId(1, nullptr, 0, 0, nullptr); }, -68004},
        {"caller ID: country 2", [] { return VDSP_StartCallerId(1, "1", 0, 2, nullptr); }, -68004},
        {"caller ID: 247 characters in mode 1", [&] { return VDSP_StartCallerId(1, t247.c_str(), 1, 0, nullptr); },
         -68004},
        {"caller ID: 248 characters in mode 0", [&] { return VDSP_StartCallerId(1, t248.c_str(), 0, 0, nullptr); },
         -68004},
        {"caller ID stop: no connection", [] { return VDSP_StopCallerId(77, nullptr); }, -68002},
        {"detection: no connection", [] { return VDSP_EnableCIDDetection(77, 0, 1, nullptr); }, -68002},
        {"detection: SPU feature off", [] { return VDSP_EnableCIDDetection(1, 0, 1, nullptr); }, -68029},
        {"conference: no parameters", [] { return VDSP_CreateConference(0, 50, nullptr, 0, nullptr, nullptr); },
         -68004},
        {"conference: no device", [&] { return VDSP_CreateConference(9, 50, &o, 0, nullptr, nullptr); }, -68001},
        {"conference: id in use", [&] { return VDSP_CreateConference(0, 40, &o, 0, nullptr, nullptr); }, -68023},
        {"conference destroy: none", [] { return VDSP_DestroyConference(50, nullptr); }, -68002},
        {"participant: id in use", [] { return VDSP_CreateTdmSideParticipant(40, 1, 4, 0, nullptr, nullptr); }, -68002},
        {"participant: no conference", [] { return VDSP_CreateIpSideParticipant(50, 42, nullptr, nullptr); }, -68023},
        {"participant: law 2", [] { return VDSP_CreateTdmSideParticipant(40, 42, 4, 2, nullptr, nullptr); }, -68004},
        {"hold: no connection", [] { return VDSP_PutParticipantOnHold(77, 1, 0, nullptr); }, -68002},
        {"hold: state 3", [] { return VDSP_PutParticipantOnHold(41, 3, 0, nullptr); }, -68004},
        {"hold: not a participant", [] { return VDSP_PutParticipantOnHold(1, 1, 0, nullptr); }, -68002},
        {"hold: source missing", [] { return VDSP_PutParticipantOnHold(41, 2, 77, nullptr); }, -68002},
        {"hold: source is the held one", [] { return VDSP_PutParticipantOnHold(41, 2, 41, nullptr); }, -68002},
        {"hold: source not a participant", [] { return VDSP_PutParticipantOnHold(41, 2, 1, nullptr); }, -68002},
        {"mute: not a participant", [] { return VDSP_MuteParticipant(1, 1, nullptr); }, -68002},
    };
    // Drops the commands of the set-up above, so the empty trail after the loop speaks for the
    // refused calls alone.
    clearSent();
    for (const Row& r : rows)
        EXPECT_EQ(r.want, r.call()) << r.name;
    EXPECT_EQ("", trail());
    // TearDown() resets the fake and the objects but no device fields, so the test puts this one
    // back itself.
    dev()->spuState = 1;
}

// Mode 1 with the alerting tone (country 1): the 86-byte set-up, the message with its
// leading byte, and completion on the generation-done event.
TEST_F(Periph, CallerIdWithAlertingTone)
{
    VdspChannel* c = create(2);
    ASSERT_NE(nullptr, c);
    // A reference into the global country table: what is written here stays there after the test.
    VdspCountryInfo& ci = astCountryInfoList_g[1];
    ci.tones[VDSP_CID_ALERT_TONE] = {0, {1, 2, 3, 4}, 2, 1, 0, 1, {{2130, 100, 2750, 100, 80, 0}}};
    ci.cidGen.b[304] = 0x77;
    clearSent();
    i32 got = 1;
    // The call blocks until the generation-done event arrives, so it runs on its own thread while
    // this one plays the DSP. The event is delivered after 0x8039 was seen, because an event that
    // comes while nobody waits is dropped.
    std::thread t([&] { got = VDSP_StartCallerId(2, "12345", 1, 1, nullptr); });
    ASSERT_TRUE(waitSent(0x8039)) << trail();
    generationDone(c->mspChannel);
    // The join comes before got is read: it ends the other thread's write to it.
    t.join();
    EXPECT_EQ(0, got);
    char want[64];
    std::snprintf(want, sizeof want, "%x:803a %x:8039", c->mspChannel, c->mspChannel);
    EXPECT_EQ(want, trail());

    Sent s = lastWith(0x803A);
    // The fifo may be longer than the command because of padding, hence "at least"; the exact
    // length is in its first byte.
    ASSERT_GE(s.fifo.size(), 86u);
    EXPECT_EQ(86, s.fifo[0]);
    const u8* g = ci.cidGen.b;
    // The set-up is a chain of blocks, each opened by a number byte and a length byte. Read low
    // byte first, 0x0801 at byte 8 is block 1 with 8 bytes, so block 2 opens at 8 + 2 + 8 = 18.
    // Blocks 3, 4 and 5 follow at 26, 38 and 50, and the last, with 0x22 = 34 bytes, ends at 50 +
    // 2 + 34 = 86. A change to one block's size moves every offset after it.
    const struct {
        size_t at;
        u16 want;
    } words[] = {
        {8, 0x0801},
        {10, (u16)(g[261] << 8 | g[260])},
        {16, (u16)(g[268] << 8 | g[269])},
        {18, 0x0602},
        {24, g[276]},
        {26, 0x0A03},
        {28, net(2130)},
        {30, net(2750)},
        {38, 0x0A04},
        {42, (u16)(g[293] << 8 | g[290])},
        {48, g[296]},
        {50, 0x2205},
        {52, 0x000C},
        {54, 1},
        {60, 4},
        {62, 0},
        {68, 2130},
        {70, 100},
        {72, 2750},
        {76, 80},
        {80, 0},
        {84, 0x77},
    };
    // Byte order differs within the command. 2130 is 0x0852: at byte 28 it is expected high byte
    // first, so word() reads 0x5208, while at byte 68, in the alerting tone's block, it is
    // expected low byte first and reads as 2130.
    for (const auto& w : words)
        EXPECT_EQ(w.want, word(s, w.at)) << "set-up word at byte " << w.at;

    // 14 bytes are the 8-byte header, the leading byte and the five digits, so the text starts at
    // byte 9.
    Sent m = lastWith(0x8039);
    EXPECT_EQ(14, m.fifo[0]);
    EXPECT_EQ(g[1], m.fifo[8]) << "the leading byte comes first";
    EXPECT_EQ("12345", std::string(m.fifo.begin() + 9, m.fifo.begin() + 14));
}

// Mode 0 sends its message as 0x803B instead of 0x8039 and without a leading byte, so the text
// starts at byte 8 and the length is 8 + 5 = 13. The stop command is a bare header of 8 bytes.
TEST_F(Periph, CallerIdModeZeroAndStop)
{
    VdspChannel* c = create(3);
    ASSERT_NE(nullptr, c);
    clearSent();
    i32 got = 1;
    // On a second thread for the same reason as in the mode 1 test: the call returns after the
    // event delivered below.
    std::thread t([&] { got = VDSP_StartCallerId(3, "12345", 0, 0, nullptr); });
    ASSERT_TRUE(waitSent(0x803B)) << trail();
    generationDone(c->mspChannel);
    t.join();
    EXPECT_EQ(0, got);
    // Without the tone's block of 2 + 34 bytes the set-up shrinks from 86 to 50.
    EXPECT_EQ(50, lastWith(0x803A).fifo[0]) << "no alerting tone in country 0";
    Sent m = lastWith(0x803B);
    EXPECT_EQ(13, m.fifo[0]);
    EXPECT_EQ("12345", std::string(m.fifo.begin() + 8, m.fifo.begin() + 13));

    EXPECT_EQ(0, VDSP_StopCallerId(3, nullptr));
    EXPECT_EQ(8, lastWith(0x803C).fifo[0]);
    // An empty text passes the API and fails the set-up's check: nothing is sent.
    clearSent();
    EXPECT_EQ(-68004, VDSP_StartCallerId(3, "", 0, 0, nullptr));
    EXPECT_EQ("", trail());
}

// A DSP that never reports the generation done: the response timer ends the wait and the
// channel serves its next request.
TEST_F(Periph, SilentGenerationDoneTimesOut)
{
    VdspChannel* c = create(4);
    ASSERT_NE(nullptr, c);
    // Called on the test thread, as nothing has to be delivered: the call comes back by itself
    // with the time-out status.
    EXPECT_EQ(-68006, VDSP_StartCallerId(4, "5551234", 0, 0, nullptr));
    EXPECT_EQ(0, VDSP_StopCallerId(4, nullptr));
    // A generation done for nobody is dropped without harm.
    generationDone(c->mspChannel);
    // A second request after the stray event shows that the event neither ended nor blocked
    // anything on the channel.
    EXPECT_EQ(0, VDSP_StopCallerId(4, nullptr));
}

// The mode picks the 0x80B1 commands that come before the one 0x80AE set-up: mode 0 sends control
// word 1, mode 1 sends 3, modes 2 and 3 send 1 and then 3.
TEST_F(Periph, DetectionSequences)
{
    VdspChannel* c = create(5);
    ASSERT_NE(nullptr, c);
    // Without the SPU feature the call is refused with -68029 before it sends a command.
    dev()->spuState = 1;
    const struct {
        u32 mode;
        std::vector<u16> ctrl; // the words 8 of the 0x80B1 commands, in order
    } rows[] = {{0, {1}}, {1, {3}}, {2, {1, 3}}, {3, {1, 3}}};
    for (const auto& r : rows) {
        clearSent();
        EXPECT_EQ(0, VDSP_EnableCIDDetection(5, 1, r.mode, nullptr)) << "mode " << r.mode;
        std::vector<Sent> all = sentAll();
        // The extra command is the closing 0x80AE. This has to be an assertion that stops the
        // test, since the loop below indexes the list by the expected count.
        ASSERT_EQ(r.ctrl.size() + 1, all.size()) << "mode " << r.mode << ": " << trail();
        for (size_t i = 0; i < r.ctrl.size(); i++) {
            EXPECT_EQ(0x80B1, all[i].fcode());
            EXPECT_EQ(10, all[i].fifo[0]);
            EXPECT_EQ(r.ctrl[i], word(all[i], 8)) << "mode " << r.mode << " command " << i;
        }
        Sent s = all.back();
        EXPECT_EQ(0x80AE, s.fcode());
        EXPECT_EQ(42, s.fifo[0]);
        // The set-up uses the same number-and-length blocks as caller-ID generation. 0x0403 at
        // byte 20 is block 3 with 4 bytes, the two frequencies in network order. 0x0206 at byte 38
        // is block 6 with 2 bytes and ends the command at 38 + 2 + 2 = 42.
        const u8* d = astCountryInfoList_g[1].cidDet.b;
        EXPECT_EQ(0x0201, word(s, 8));
        EXPECT_EQ((u16)(d[1] << 8 | d[0]), word(s, 10));
        EXPECT_EQ(0x0403, word(s, 20));
        EXPECT_EQ(net(2130), word(s, 22));
        EXPECT_EQ(net(2750), word(s, 24));
        EXPECT_EQ(0x0206, word(s, 38));
        EXPECT_EQ(d[28], word(s, 40));
    }
}

// A conference takes 0x9310, and a second command, 0x9316, when a data-transfer set is given. Both
// go out on the supervisor channel, printed as ffff.
TEST_F(Periph, ConferenceWithAndWithoutDataTransferSet)
{
    clearSent();
    ASSERT_EQ(0, conference(60));
    EXPECT_EQ("ffff:9310", trail());
    EXPECT_EQ(1, word(lastWith(0x9310), 8));
    VdspConference* conf = DMGR_GetConfById(60);
    ASSERT_NE(nullptr, conf);
    EXPECT_LT(conf->mspConfNo, 64);

    clearSent();
    // The first field is 0 here while the enable argument is 1, so the word at byte 10 shows which
    // of the two is sent. The ten values follow at bytes 12 to 30, which makes 8 + 2 + 2 + 20 = 32
    // bytes.
    VdspConfDts d{0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
    ASSERT_EQ(0, conference(61, 1, &d));
    EXPECT_EQ("ffff:9310 ffff:9316", trail());
    Sent s = lastWith(0x9316);
    EXPECT_EQ(32, s.fifo[0]);
    EXPECT_EQ(DMGR_GetConfById(61)->mspConfNo, word(s, 8));
    EXPECT_EQ(1, word(s, 10)) << "the enable sets the first field";
    EXPECT_EQ(1, word(s, 12));
    EXPECT_EQ(10, word(s, 30));

    // Of the conference commands, the pass-through takes the data-transfer set alone.
    // It carries the DSP's conference number in its first word, on the supervisor channel.
    std::vector<u16> words(12, 0);
    // A number no conference has, since the DSP's numbers are below 64. It must be replaced on the
    // way out by the number of conference 61.
    words[0] = 0x7777;
    words[1] = 1;
    words[11] = 0xABCD;
    std::vector<u8> f = cmd(32, 0, 0, MSP_CLASS_DEVICE, 0x9316, words);
    f.insert(f.end(), {0, 0, 0, 0});
    // The message points into f and does not copy it: f must not grow from here on, and the change
    // to f[4] further down alters the message as well.
    GtlMsg m{3, (u16)f.size(), 5, 0, (u32)f.size(), f.data()};
    clearSent();
    EXPECT_EQ(0, VDSP_PassThru(61, VCORE_LEVEL_CONFERENCE, &m, nullptr, nullptr, nullptr));
    ASSERT_EQ("ffff:9316", trail());
    s = lastWith(0x9316);
    std::vector<u8> want = f;
    // The expected bytes are the caller's with two differences: the conference number, whose high
    // byte is 0 because it is below 64, and the index.
    want[8] = (u8)DMGR_GetConfById(61)->mspConfNo;
    want[9] = 0;
    want[1] = s.fifo[1]; // the index the engine stamped
    ASSERT_LE(want.size(), s.fifo.size());
    EXPECT_EQ(want, std::vector<u8>(s.fifo.begin(), s.fifo.begin() + (long)want.size()));
    EXPECT_EQ(0x7777, f[8] | f[9] << 8) << "the caller's message stays as it was";
    // Turns function code 0x9316 into 0x9311, the conference's own destroy command, which the
    // pass-through refuses.
    f[4] = 0x11;
    EXPECT_EQ(-68007, VDSP_PassThru(61, VCORE_LEVEL_CONFERENCE, &m, nullptr, nullptr, nullptr));
}

// Follows two participants of different sides from creation to destruction. Each creation takes
// three commands: 0x9312 on the supervisor channel, then 0x8001 and 0x8000 on the participant's
// own channel.
TEST_F(Periph, ParticipantsHoldMuteAndDestroy)
{
    ASSERT_EQ(0, conference(70));
    VdspConference* conf = DMGR_GetConfById(70);
    clearSent();
    ASSERT_EQ(0, VDSP_CreateTdmSideParticipant(70, 71, 9, 0, nullptr, nullptr));
    ASSERT_EQ(0, VDSP_CreateIpSideParticipant(70, 72, nullptr, nullptr));
    // Both ids go on the clean-up list although the test destroys them itself; it matters when an
    // assertion ends the test early.
    made_.insert(made_.end(), {71, 72});
    VdspChannel* p1 = DMGR_GetConnection(71);
    VdspChannel* p2 = DMGR_GetConnection(72);
    ASSERT_NE(nullptr, p1);
    ASSERT_NE(nullptr, p2);
    char want[96];
    std::snprintf(want, sizeof want, "ffff:9312 %x:8001 %x:8000 ffff:9312 %x:8001 %x:8000", p1->mspChannel,
                  p1->mspChannel, p2->mspChannel, p2->mspChannel);
    EXPECT_EQ(want, trail());
    EXPECT_EQ(p1, conf->participants[p1->mspChannel]);
    EXPECT_EQ(0u, p1->confRole);
    EXPECT_EQ(1u, p2->confRole);
    EXPECT_EQ(10u, static_cast<VdspVoipParams*>(p1->params)->stVopena.uVoiceOperation);
    std::vector<Sent> all = sentAll();
    // 14 bytes are the header and three words. The second word is the 9 given to the creation
    // call, the third the conference's number at the DSP.
    EXPECT_EQ(14, all[0].fifo[0]);
    EXPECT_EQ(0, word(all[0], 8));
    EXPECT_EQ(9, word(all[0], 10));
    EXPECT_EQ(conf->mspConfNo, word(all[0], 12));

    clearSent();
    // State 2 names a source, here participant 72, and its channel travels as the fourth word
    // after the held channel, the conference and the state.
    ASSERT_EQ(0, VDSP_PutParticipantOnHold(71, 2, 72, nullptr));
    Sent h = lastWith(0x9315);
    EXPECT_EQ(16, h.fifo[0]);
    EXPECT_EQ(0xFFFF, h.channel);
    const u16 hold[] = {p1->mspChannel, conf->mspConfNo, 2, p2->mspChannel};
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(hold[i], word(h, 8 + 2 * i)) << "hold word " << i;
    ASSERT_EQ(0, VDSP_MuteParticipant(72, 1, nullptr));
    Sent m = lastWith(0x9314);
    EXPECT_EQ(14, m.fifo[0]);
    EXPECT_EQ(p2->mspChannel, word(m, 8));
    EXPECT_EQ(1, word(m, 12));

    // A participant destroyed alone: voice off on its channel, then 0x9313.
    u16 msp2 = p2->mspChannel;
    // The channel number was copied before this point because p2 must not be used once the
    // participant is destroyed.
    clearSent();
    ASSERT_EQ(0, VDSP_DestroyParticipant(72, nullptr));
    std::snprintf(want, sizeof want, "%x:8000 ffff:9313", msp2);
    EXPECT_EQ(want, trail());
    EXPECT_EQ(nullptr, DMGR_GetConnection(72));
    EXPECT_EQ(nullptr, conf->participants[msp2]);

    // The conference goes with its participant: voice off, 0x9313, then 0x9311.
    u16 msp1 = p1->mspChannel;
    // Participant 72 has already left, so one 0x9313 is expected. 0x9311 comes last: the
    // conference is removed at the DSP after its participants.
    clearSent();
    ASSERT_EQ(0, VDSP_DestroyConference(70, nullptr));
    std::snprintf(want, sizeof want, "%x:8000 ffff:9313 ffff:9311", msp1);
    EXPECT_EQ(want, trail());
    EXPECT_EQ(nullptr, DMGR_GetConnection(71));
    EXPECT_EQ(nullptr, DMGR_GetConfById(70));
}

// One participant leaves its conference by the participant destruction handler: voice off
// on its channel when on, then 0x9313 from the supervisor, then its channel is gone; the
// conference and its other participant stay.
TEST_F(Periph, ParticipantDestructionHandler)
{
    ASSERT_EQ(0, conference(85));
    ASSERT_EQ(0, VDSP_CreateIpSideParticipant(85, 86, nullptr, nullptr));
    ASSERT_EQ(0, VDSP_CreateIpSideParticipant(85, 87, nullptr, nullptr));
    made_.insert(made_.end(), {86, 87});
    VdspConference* conf = DMGR_GetConfById(85);
    // With the voice on, the handler first sends 0x8000 on the participant's channel; with the
    // voice off it starts at 0x9313.
    const struct Row {
        u32 conId;
        u32 voice;
        const char* trail; // %x: the participant's MSP channel
    } rows[] = {{86, 1, "%x:8000 ffff:9313"}, {87, 0, "ffff:9313"}};
    for (const Row& r : rows) {
        VdspChannel* p = DMGR_GetConnection(r.conId);
        ASSERT_NE(nullptr, p);
        u16 msp = p->mspChannel;
        // Sets the recorded voice state by hand, without a command, because the handler decides by
        // this field.
        static_cast<VdspVoipParams*>(p->params)->stVopena.uVoiceOperation = r.voice;
        clearSent();
        // The public call is bypassed: the test builds the handler's operation itself and hands it
        // over with the request. It does not use or free the operation after the submit.
        VcoreConfDestroyOp* op = static_cast<VcoreConfDestroyOp*>(calloc(1, sizeof(VcoreConfDestroyOp)));
        op->partConId = r.conId;
        VcoreRequest* req = VDSP_ApiNewRequest(r.conId, VCORE_LEVEL_CONFERENCE, &kVcoreDestroyParticipant, nullptr);
        ASSERT_NE(nullptr, req);
        req->opData = op;
        EXPECT_EQ(0, VDSP_ApiSubmit(&dev()->supervisor, req)) << r.conId;
        char want[40];
        // The second row's format has no %x; printf ignores the surplus argument.
        std::snprintf(want, sizeof want, r.trail, msp);
        EXPECT_EQ(want, trail()) << r.conId;
        EXPECT_EQ(msp, word(lastWith(0x9313), 8));
        EXPECT_EQ(conf->mspConfNo, word(lastWith(0x9313), 10));
        EXPECT_EQ(nullptr, DMGR_GetConnection(r.conId));
        EXPECT_EQ(nullptr, conf->participants[msp]);
        // Compares the pointer too, so a conference destroyed and made again would not pass
        // unnoticed as the same one.
        EXPECT_EQ(conf, DMGR_GetConfById(85));
    }
    // Not a participant: refused without a command.
    ASSERT_NE(nullptr, create(88));
    // Connection 88 exists but belongs to no conference, so the refusal comes from the handler's
    // own check, not from a failed lookup of the connection.
    clearSent();
    VcoreConfDestroyOp* op = static_cast<VcoreConfDestroyOp*>(calloc(1, sizeof(VcoreConfDestroyOp)));
    op->partConId = 88;
    VcoreRequest* req = VDSP_ApiNewRequest(88, VCORE_LEVEL_CONFERENCE, &kVcoreDestroyParticipant, nullptr);
    req->opData = op;
    EXPECT_EQ(VDSP_ERR_INVALID, VDSP_ApiSubmit(&dev()->supervisor, req));
    EXPECT_EQ("", trail());
}

// The voice is marked off for both participants, so no 0x8000 is sent: one 0x9313 for each of the
// two, then a single 0x9311.
TEST_F(Periph, DestroyConferenceOfSilentParticipants)
{
    ASSERT_EQ(0, conference(80));
    ASSERT_EQ(0, VDSP_CreateIpSideParticipant(80, 81, nullptr, nullptr));
    ASSERT_EQ(0, VDSP_CreateIpSideParticipant(80, 82, nullptr, nullptr));
    made_.insert(made_.end(), {81, 82});
    for (u32 id : {81u, 82u})
        static_cast<VdspVoipParams*>(DMGR_GetConnection(id)->params)->stVopena.uVoiceOperation = 0;
    clearSent();
    ASSERT_EQ(0, VDSP_DestroyConference(80, nullptr));
    EXPECT_EQ("ffff:9313 ffff:9313 ffff:9311", trail());
    EXPECT_EQ(nullptr, DMGR_GetConnection(81));
    EXPECT_EQ(nullptr, DMGR_GetConnection(82));
}

// Connection 90 is valid, so its rows fail on their arguments; 77 does not exist. Codec 32 is out
// of range, while 31 is in range but not offered by the device. An interval of 25 ms lies within
// codec 0's 20 to 30 and is still refused, so the range is not the sole condition.
TEST_F(Periph, SettingsRefusals)
{
    VdspChannel* c = create(90);
    ASSERT_NE(nullptr, c);
    const struct Row {
        const char* name;
        std::function<i32()> call;
        i32 want;
    } rows[] = {
        {"destination: no connection", [] { return VDSP_SetConnDestIpUdp(77, 1, 2, nullptr); }, -68002},
        {"source: no connection", [] { return VDSP_SetConnSrcUdp(77, 2, 0, nullptr); }, -68002},
        {"codec: no connection", [] { return VDSP_SetCodecType(77, 0, nullptr); }, -68002},
        {"codec 32", [] { return VDSP_SetCodecType(90, 32, nullptr); }, -68004},
        {"codec not on the device", [] { return VDSP_SetCodecType(90, 31, nullptr); }, -68004},
        {"interval 25 ms", [] { return VDSP_SetPacketInterval(90, 25, nullptr); }, -68004},
        {"interval 5 ms outside codec 0's 20..30", [] { return VDSP_SetPacketInterval(90, 5, nullptr); }, -68004},
        {"interval 40 ms outside codec 0's 20..30", [] { return VDSP_SetPacketInterval(90, 40, nullptr); }, -68004},
        {"interval: no connection", [] { return VDSP_SetPacketInterval(77, 20, nullptr); }, -68002},
        {"payload type: codec 32", [] { return VDSP_SetPayloadType(90, 32, 0, 0, nullptr); }, -68004},
        {"payload type: direction 3", [] { return VDSP_SetPayloadType(90, 0, 0, 3, nullptr); }, -68004},
        {"payload type: codec not on the device", [] { return VDSP_SetPayloadType(90, 31, 0, 0, nullptr); }, -68004},
        {"echo reset: no connection", [] { return VDSP_EchoCancellorReset(77, nullptr); }, -68002},
        {"named event: no connection", [] { return VDSP_SendNteEvent(77, 0, 0, 0, 0, 0, nullptr); }, -68002},
        {"SSRC: no connection", [] { return VDSP_SetRtpSsrcHeader(77, 1, nullptr); }, -68002},
    };
    clearSent();
    for (const Row& r : rows)
        EXPECT_EQ(r.want, r.call()) << r.name;
    EXPECT_EQ("", trail());
}

// The IP header needs both ends. The source port alone is refused but remembered, so the later
// destination call can complete the header and send it as one 0x9000.
TEST_F(Periph, AddressesAndTheIpHeader)
{
    VdspChannel* c = create(91);
    ASSERT_NE(nullptr, c);
    // Saved because the test changes device settings that the fixture does not restore; they are
    // put back at the end.
    u32 svc = dev()->ipServiceState, mode = dev()->ipMode;
    dev()->ipServiceState = 0;
    EXPECT_EQ(-68014, VDSP_SetConnSrcUdp(91, 4000, 0, nullptr));
    dev()->ipServiceState = 1;
    dev()->ipMode = 2;
    // A source port before any destination: refused, and the port is kept.
    clearSent();
    // This -68020 differs from the -68014 above: the IP service is on now and the destination is
    // what is lacking.
    EXPECT_EQ(-68020, VDSP_SetConnSrcUdp(91, 4000, 0, nullptr));
    EXPECT_EQ(4000, c->srcPort);
    EXPECT_EQ("", trail());
    EXPECT_EQ(0, VDSP_SetConnDestIpUdp(91, 0x0A0A0A02, 5004, nullptr));
    char want[32];
    std::snprintf(want, sizeof want, "%x:9000", c->mspChannel);
    EXPECT_EQ(want, trail());
    EXPECT_EQ(1u, c->ipHeaderSet);
    EXPECT_EQ(5004, c->destPort);
    dev()->ipServiceState = svc;
    dev()->ipMode = mode;
}

// A new codec must not be switched under a running voice. With the voice off it is just recorded,
// payload type included; with the voice on, one 0x8000 stops it and another starts it with the new
// codec.
TEST_F(Periph, CodecChangeSwitchesTheVoiceOffAndOn)
{
    VdspChannel* c = create(92);
    ASSERT_NE(nullptr, c);
    VdspVoipParams* p = static_cast<VdspVoipParams*>(c->params);
    // Voice off: the block alone changes.
    p->stVopena.uVoiceOperation = 0;
    clearSent();
    EXPECT_EQ(0, VDSP_SetCodecType(92, 8, nullptr));
    EXPECT_EQ("", trail());
    EXPECT_EQ(8u, p->codec);
    EXPECT_EQ(p->payloadType[8], p->stVopena.uRtpHeaderPT);

    // Marks the voice as on without a command, so the two 0x8000 below belong to the codec change.
    p->stVopena.uVoiceOperation = 1;
    clearSent();
    EXPECT_EQ(0, VDSP_SetCodecType(92, 0, nullptr));
    std::vector<Sent> all = sentAll();
    ASSERT_EQ(2u, all.size()) << trail();
    EXPECT_EQ(0x8000, all[0].fcode());
    EXPECT_EQ(0x8000, all[1].fcode());
    EXPECT_EQ(0u, p->codec);
    EXPECT_EQ(1u, p->stVopena.uVoiceOperation);

    // Refused: the old payload type and codec stay.
    {
        // From here the fake answers 0x8000 with status 7, which the caller gets back negated as
        // -7. The lock guards the fake's shared state.
        std::lock_guard<std::mutex> l(st().lock);
        st().byFcode[0x8000] = {STATUS, 7};
    }
    // Taken before the refused call, to compare with afterwards: the block must hold the old
    // values again or still.
    u32 pt = p->stVopena.uRtpHeaderPT;
    EXPECT_EQ(-7, VDSP_SetCodecType(92, 8, nullptr));
    EXPECT_EQ(pt, p->stVopena.uRtpHeaderPT);
    EXPECT_EQ(0u, p->codec);
}

// Goes through the remaining settings on one connection and checks both the commands and the
// values kept in its parameters, since later commands are built from those.
TEST_F(Periph, IntervalPayloadTypeEchoEventAndSsrc)
{
    VdspChannel* c = create(93);
    ASSERT_NE(nullptr, c);
    VdspVoipParams* p = static_cast<VdspVoipParams*>(c->params);
    char want[96];
    u16 m = c->mspChannel;

    clearSent();
    EXPECT_EQ(0, VDSP_SetPacketInterval(93, 30, nullptr));
    std::snprintf(want, sizeof want, "%x:8001", m);
    EXPECT_EQ(want, trail()) << "voice option o4 = 1: the voice stays on";
    EXPECT_EQ(30, p->stVceopt.o[0]);
    // With o4 at 0 the interval change is wrapped in voice off and voice on, so three commands go
    // out instead of one, and the voice state ends as it began.
    p->stVceopt.o[4] = 0;
    clearSent();
    EXPECT_EQ(0, VDSP_SetPacketInterval(93, 20, nullptr));
    std::snprintf(want, sizeof want, "%x:8000 %x:8001 %x:8000", m, m, m);
    EXPECT_EQ(want, trail());
    EXPECT_EQ(1u, p->stVopena.uVoiceOperation);

    u16 code = astDeviceConfig_g[0].codecs[0].dspCode;
    clearSent();
    // Direction 2 sends both 0x802B and 0x802D and updates the table. Direction 1, tried next with
    // 102, sends 0x802D alone and leaves 101 in the table.
    EXPECT_EQ(0, VDSP_SetPayloadType(93, 0, 101, 2, nullptr));
    std::snprintf(want, sizeof want, "%x:802b %x:802d", m, m);
    EXPECT_EQ(want, trail());
    // The codec's DSP code sits in the high byte and the payload type in the low one: 101 is 0x65,
    // so the word reads 0xNN65 with NN the code.
    EXPECT_EQ((u16)((code & 0xFF) << 8 | 101), word(lastWith(0x802D), 8));
    EXPECT_EQ(101u, p->payloadType[0]);
    clearSent();
    EXPECT_EQ(0, VDSP_SetPayloadType(93, 0, 102, 1, nullptr));
    std::snprintf(want, sizeof want, "%x:802d", m);
    EXPECT_EQ(want, trail());
    EXPECT_EQ(101u, p->payloadType[0]) << "the receive direction leaves the table";

    // Three calls, one command each, checked as a single trail. The SSRC has no command of its
    // own: it is stored in the voice block and sent with 0x8000.
    clearSent();
    EXPECT_EQ(0, VDSP_EchoCancellorReset(93, nullptr));
    EXPECT_EQ(0, VDSP_SendNteEvent(93, 1, 2, 3, 4, 5, nullptr));
    EXPECT_EQ(0, VDSP_SetRtpSsrcHeader(93, 0xCAFEF00D, nullptr));
    std::snprintf(want, sizeof want, "%x:8006 %x:801e %x:8000", m, m, m);
    EXPECT_EQ(want, trail());
    EXPECT_EQ(0xCAFEF00Du, p->stVopena.uSSRC);
}

// Each record or play row spoils one argument of an otherwise usable call. Stopping when nothing
// runs has separate codes for recording (-68032) and playing (-68033).
TEST_F(Periph, RecordAndPlayRefusals)
{
    VdspChannel* c = create(94);
    ASSERT_NE(nullptr, c);
    u8 buf[64] = {};
    const struct Row {
        const char* name;
        std::function<i32()> call;
        i32 want;
    } rows[] = {
        {"record: no buffer, no handler",
         [] { return VDSP_StartRecording(94, 0, 8, 1, 1, nullptr, 0, nullptr, nullptr); }, -68004},
        {"record: media host 2", [&] { return VDSP_StartRecording(94, 2, 8, 1, 1, buf, 64, nullptr, nullptr); },
         -68004},
        {"record: source 0", [&] { return VDSP_StartRecording(94, 0, 8, 0, 1, buf, 64, nullptr, nullptr); }, -68004},
        {"record: source 4", [&] { return VDSP_StartRecording(94, 0, 8, 4, 1, buf, 64, nullptr, nullptr); }, -68004},
        {"record: coding 32", [&] { return VDSP_StartRecording(94, 0, 32, 1, 1, buf, 64, nullptr, nullptr); }, -68004},
        {"record: coding not on the device",
         [&] { return VDSP_StartRecording(94, 0, 31, 1, 1, buf, 64, nullptr, nullptr); }, -68004},
        {"record: no connection", [&] { return VDSP_StartRecording(77, 0, 8, 1, 1, buf, 64, nullptr, nullptr); },
         -68002},
        {"play: no buffer", [] { return VDSP_StartPlaying(94, 0, 8, 1, 1, nullptr, 0, nullptr); }, -68004},
        {"play: no connection", [&] { return VDSP_StartPlaying(77, 0, 8, 1, 1, buf, 64, nullptr); }, -68002},
        {"stop recording: none running", [] { return VDSP_StopRecording(94); }, -68032},
        {"stop playing: none running", [] { return VDSP_StopPlaying(94); }, -68033},
        {"stop recording: no connection", [] { return VDSP_StopRecording(77); }, -68002},
    };
    clearSent();
    for (const Row& r : rows)
        EXPECT_EQ(r.want, r.call()) << r.name;
    EXPECT_EQ("", trail());
    // Stops only count: two may come before the running request notices, not three.
    c->startRecCount = 2;
    // With two starts counted, the first two stops are accepted and the third finds as many stops
    // as starts.
    EXPECT_EQ(0, VDSP_StopRecording(94));
    EXPECT_EQ(0, VDSP_StopRecording(94));
    EXPECT_EQ(-68032, VDSP_StopRecording(94));
    // No recording really ran, so nothing else would bring the two counters back to 0.
    c->startRecCount = c->stopRecCount = 0;
}

// Data events become frames: the first chunk has four zero bytes before the frame, whose
// header's word at byte 6 sizes it; 0x9402 says more follows, 0x9403 ends it.
TEST(RecordFrames, ChunksJoinIntoOneFrame)
{
    // Builds an event message: an 8-byte header whose first byte is the total length, then the
    // payload. The first chunk's 14 bytes give a length of 22. The length is one byte, so a
    // payload may have at most 247.
    auto event = [](u16 fcode, std::vector<u8> payload) {
        std::vector<u8> f = {
            (u8)(8 + payload.size()), 0, MSP_TYPE_EVENT, MSP_CLASS_CHANNEL, (u8)fcode, (u8)(fcode >> 8), 0, 0};
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    };
    // The frame is an 8-byte header, with 12 as the word at byte 6, and 12 data bytes: 20 in
    // total.
    std::vector<u8> frame = {1, 0, 0, 0, 0, 0, 12, 0};
    for (u8 i = 0; i < 12; i++)
        frame.push_back((u8)(0xA0 + i));
    std::vector<u8> first = {0, 0, 0, 0};
    // Ten bytes are the whole frame header and two data bytes, so the size is known from the first
    // chunk and the remaining ten bytes come in the second.
    first.insert(first.end(), frame.begin(), frame.begin() + 10);
    std::vector<u8> rest(frame.begin() + 10, frame.end());
    std::vector<u8> e1 = event(0x9402, first), e2 = event(0x9403, rest);
    GtlMsg m1{3, (u16)e1.size(), 5, 0, (u32)e1.size(), e1.data()};
    GtlMsg m2{3, (u16)e2.size(), 5, 0, (u32)e2.size(), e2.data()};
    // The buffer starts as null: the handler provides it, and the test releases it at the end.
    VcoreFrameBuf fb{0, 0, nullptr, 0};
    // -1 means that the frame is not complete yet, 0 that it is; fill counts the frame's bytes
    // without the four leading zeros.
    EXPECT_EQ(-1, VCORE_HandleFrame(&m1, &fb));
    EXPECT_EQ(0, VCORE_HandleFrame(&m2, &fb));
    EXPECT_EQ(1u, fb.last);
    ASSERT_EQ(20u, fb.fill);
    EXPECT_EQ(frame, std::vector<u8>(fb.buffer, fb.buffer + fb.fill));
    // A chunk longer than the frame its header announced is cut at the frame's end.
    fb.fill = 0;
    // Carries 14 + 40 bytes, thus 50 after the four zeros, while the header still announces 8 + 12
    // = 20. Setting fill to 0 beforehand starts a new frame in the same buffer.
    std::vector<u8> big = first;
    big.insert(big.end(), 40, 0xEE);
    std::vector<u8> e3 = event(0x9403, big);
    GtlMsg m3{3, (u16)e3.size(), 5, 0, (u32)e3.size(), e3.data()};
    EXPECT_EQ(0, VCORE_HandleFrame(&m3, &fb));
    EXPECT_EQ(20u, fb.fill);
    fb.fill = 0;
    // Two bytes cannot hold even the four leading zeros, let alone a frame header, so no size can
    // be read and the chunk is refused.
    std::vector<u8> tiny = event(0x9403, {0, 0});
    GtlMsg m4{3, (u16)tiny.size(), 5, 0, (u32)tiny.size(), tiny.data()};
    EXPECT_EQ(-68004, VCORE_HandleFrame(&m4, &fb));
    free(fb.buffer);
}
