// The API and the connection requests over the fake adapter: state and argument checks, the
// command sequences of creation, destruction, enable, disable, loopback and pass-through, and
// a failure (status or time-out) at every step, after which the channel's queue moves on.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vdsp/mspcmds.h"
#include "vdsp/test/fake_dsp.h"
#include "vdsp/vdsp_api.h"

using namespace fake;

namespace {

// The function codes of every command written, "channel:fcode" in order.
std::string trail()
{
    // Walks each written fifo command by command. Byte 0 is a command's length and the next
    // command starts at the following multiple of four, so a length of 10 moves on by 12. A length
    // below 8, such as zero padding, ends the walk. The function code is read low byte first from
    // bytes 4 and 5.
    std::string s;
    char b[32];
    for (const Sent& x : sentAll()) {
        size_t at = 0;
        while (at + 6 <= x.fifo.size() && x.fifo[at] >= 8) {
            std::snprintf(b, sizeof b, "%s%x:%04x", s.empty() ? "" : " ", (unsigned)x.channel,
                          (unsigned)(x.fifo[at + 4] | x.fifo[at + 5] << 8));
            s += b;
            at += (x.fifo[at] + 3u) & ~3u;
        }
    }
    return s;
}

// A device-level pass-through of one configuration command.
i32 devicePass(u16 fcode, std::vector<u16> params = {}, const VdspRequest* req = nullptr)
{
    // The length byte counts the 8 header bytes and two for each parameter, so one parameter gives
    // 10. The four zero bytes appended next are not part of that length.
    std::vector<u8> f = cmd((u8)(8 + 2 * params.size()), 0, 0, MSP_CLASS_DEVICE, fcode, params);
    f.insert(f.end(), {0, 0, 0, 0});
    GtlMsg m{3, (u16)f.size(), 0xFFFF, 0, (u32)f.size(), f.data()};
    // With req null the call blocks and returns the final status; with a request it returns at
    // once and the callback reports the status.
    return VDSP_PassThru(0, VCORE_LEVEL_DEVICE, &m, req, nullptr, nullptr);
}

// Guards g_done, which the completion callback fills while the test waits on g_cv.
std::mutex g_lock;
std::condition_variable g_cv;
std::vector<std::pair<u32, i32>> g_done; // (request id, status)

void onDone(u32, u8, i32 status, void*, u32, u32 requestId)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_done.push_back({requestId, status});
    g_cv.notify_all();
}

// The predicate counts completions since SetUp, so one that arrived before the wait is not missed.
// Returns false if fewer than n came within ten seconds.
bool waitDone(size_t n)
{
    std::unique_lock<std::mutex> l(g_lock);
    return g_cv.wait_for(l, std::chrono::seconds(10), [n] { return g_done.size() >= n; });
}

} // namespace

// Before VDSP_Init every function refuses.
TEST(VdspNotStarted, EveryFunctionRefuses)
{
    // An empty message, without a fifo, shows that the start-up check comes before the argument
    // checks: once started, the same kind of message gives -68005 instead. The calls run while the
    // table is being built; the loop only compares their results.
    GtlMsg m{};
    const struct Row {
        const char* name;
        i32 got;
    } rows[] = {
        {"close", VDSP_Close()},
        {"debug level", VDSP_SetDebugLevel(0, 1)},
        {"event callback", VDSP_RegisterEventCallback(1, 0, nullptr)},
        {"open", VDSP_OpenDevice(0, nullptr)},
        {"pass-through", VDSP_PassThru(0, 1, &m, nullptr, nullptr, nullptr)},
        {"create", VDSP_CreateConnection(0, 1, 2, 0, 0, nullptr, nullptr)},
        {"destroy", VDSP_DestroyConnection(1, nullptr)},
        {"enable", VDSP_EnableConnection(1, nullptr)},
        {"disable", VDSP_DisableConnection(1, nullptr)},
        {"loopback", VDSP_Loopback(1, 2, 7, nullptr)},
    };
    for (const Row& r : rows)
        EXPECT_EQ(VDSP_STATUS_NOT_INIT, r.got) << r.name;
}

// Fixture whose tests share one started device. SetUp clears the fake and the completions;
// TearDown removes the connections a test made, so the same ids and channels are free for the next
// one. Fields of the device that a test changes are not restored here.
class Conn : public FakeDspSuite<2> {
protected:
    void SetUp() override
    {
        resetFake();
        std::lock_guard<std::mutex> l(g_lock);
        g_done.clear();
    }
    void TearDown() override
    {
        // Comes before the destroys, since a mute or refusing mode left by the test would make
        // them fail.
        resetFake();
        for (u32 id : made_)
            if (DMGR_GetConnection(id))
                VDSP_DestroyConnection(id, nullptr);
        made_.clear();
    }
    i32 create(u32 id, u16 type = VDSP_CHNL_VOIP)
    {
        // Recorded before the call, because a creation that fails may still leave a connection
        // behind. TearDown looks each id up first, so one that was never made or is already gone
        // does no harm.
        made_.push_back(id);
        return VDSP_CreateConnection(0, id, type, 3, 0, nullptr, nullptr);
    }
    static VdspDevice* dev() { return DMGR_GetDevice(0); }
    std::vector<u32> made_;
};

TEST_F(Conn, StartAndOpenTwice)
{
    // The suite has already started the layer and opened device 0, so both calls are repeats. They
    // must be refused without disturbing the device's state.
    EXPECT_EQ(VDSP_STATUS_ALREADY_INIT, VDSP_Init());
    EXPECT_EQ(VDSP_STATUS_ALREADY_OPEN, VDSP_OpenDevice(0, nullptr));
    EXPECT_EQ(DMGR_DEV_UP, dev()->state);
}

TEST_F(Conn, ArgumentAndStateChecks)
{
    // Connection 1 must exist for the rows that reuse its id or need one valid side of a loopback.
    // The "id in use" row also names the missing device 9, yet expects -68002, so the id is
    // checked before the device.
    ASSERT_EQ(0, create(1));
    GtlMsg m{3, 12, 0, 0, 12, nullptr};
    // A well-formed command of length 10, padded to 12 bytes, so that the rows using it are
    // refused for their level or id and not for the message.
    u8 buf[12] = {10, 0, 0, 6, 0x0A, 0x01, 0, 0, 1, 0, 0, 0};
    GtlMsg ok{3, 12, 0, 0, 12, buf};
    const struct Row {
        const char* name;
        // Held as a function so that the call runs in the loop, after clearSent, and not while the
        // table is built.
        std::function<i32()> call;
        i32 want;
    } rows[] = {
        {"create: id in use", [] { return VDSP_CreateConnection(9, 1, 2, 0, 0, nullptr, nullptr); }, -68002},
        {"create: no device", [] { return VDSP_CreateConnection(9, 2, 2, 0, 0, nullptr, nullptr); }, -68001},
        {"create: companding 2", [] { return VDSP_CreateConnection(0, 2, 2, 0, 2, nullptr, nullptr); }, -68004},
        {"destroy: no connection", [] { return VDSP_DestroyConnection(77, nullptr); }, -68002},
        {"enable: no connection", [] { return VDSP_EnableConnection(77, nullptr); }, -68002},
        {"disable: no connection", [] { return VDSP_DisableConnection(77, nullptr); }, -68002},
        {"loopback: no connection 1", [] { return VDSP_Loopback(77, 1, 7, nullptr); }, -68002},
        {"loopback: no connection 2", [] { return VDSP_Loopback(1, 77, 7, nullptr); }, -68002},
        {"pass-through: no message", [] { return VDSP_PassThru(0, 1, nullptr, nullptr, nullptr, nullptr); }, -68005},
        {"pass-through: no fifo", [&] { return VDSP_PassThru(0, 1, &m, nullptr, nullptr, nullptr); }, -68005},
        {"pass-through: level 3", [&] { return VDSP_PassThru(0, 3, &ok, nullptr, nullptr, nullptr); }, -68004},
        {"pass-through: no conference", [&] { return VDSP_PassThru(5, 2, &ok, nullptr, nullptr, nullptr); }, -68023},
        {"pass-through: no device", [&] { return VDSP_PassThru(9, 1, &ok, nullptr, nullptr, nullptr); }, -68001},
        {"pass-through: no connection", [&] { return VDSP_PassThru(77, 0, &ok, nullptr, nullptr, nullptr); }, -68002},
        {"event callback level 3", [] { return VDSP_RegisterEventCallback(1, 3, nullptr); }, 0},
        {"event callback: no connection", [] { return VDSP_RegisterEventCallback(77, 0, nullptr); }, -68002},
    };
    clearSent();
    for (const Row& r : rows)
        EXPECT_EQ(r.want, r.call()) << r.name;
    // A refused argument must be caught before anything is written to the DSP.
    EXPECT_TRUE(sentAll().empty()) << trail();
}

TEST_F(Conn, FirstAndSecondCreation)
{
    // Clearing these two fields makes the device look as if no connection had been created yet, so
    // the commands sent once per device, 010a and 0013, go out again.
    dev()->multiCmdSent = 0;
    dev()->spuState = 0;
    ASSERT_EQ(0, create(11));
    VdspChannel* c = DMGR_GetConnection(11);
    ASSERT_NE(nullptr, c);
    std::string m = std::to_string(c->mspChannel);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", c->mspChannel);
    // Three commands on the supervisor channel, the last of them the creation 0010, then seven on
    // the new channel. The order is part of the check.
    EXPECT_EQ(std::string("ffff:010a ffff:0013 ffff:0010 ") + hex + ":8001 " + hex + ":8000 " + hex + ":8090 " + hex +
                  ":8005 " + hex + ":805b " + hex + ":8002 " + hex + ":8092",
              trail());
    // One index, in the batch's first command only.
    Sent b = sentAll().back();
    EXPECT_NE(0, b.fifo[1]);
    // Steps from the second command on by the rounded length, for example from 0 to 16 after a
    // first length of 14, and stops at a zero length or the end of the fifo.
    for (size_t at = (b.fifo[0] + 3u) & ~3u; at < b.fifo.size() && b.fifo[at]; at += (b.fifo[at] + 3u) & ~3u)
        EXPECT_EQ(0, b.fifo[at + 1]);
    // The creation leaves the voice open. The enable and loopback tests build on this value.
    EXPECT_EQ(1u, static_cast<VdspVoipParams*>(c->params)->stVopena.uVoiceOperation);
    EXPECT_EQ(3, c->timeSlot);

    clearSent();
    ASSERT_EQ(0, create(12, VDSP_CHNL_FOIP));
    VdspChannel* f = DMGR_GetConnection(12);
    ASSERT_NE(nullptr, f);
    EXPECT_NE(c->mspChannel, f->mspChannel);
    std::snprintf(hex, sizeof hex, "%x", f->mspChannel);
    // The second creation sends neither 010a nor 0013 again, and this channel type gets two
    // commands of its own and no 8000, which leaves its voice closed.
    EXPECT_EQ(std::string("ffff:0010 ") + hex + ":8003 " + hex + ":8026", trail());
}

TEST_F(Conn, RefusedSpuStillCreatesAndIsNotAskedAgain)
{
    dev()->spuState = 0;
    failFcode(0x0013, STATUS, 9);
    ASSERT_EQ(0, create(13));
    // State 2 remembers the refusal, which is what keeps the next creation from asking again.
    EXPECT_EQ(2, dev()->spuState);
    clearSent();
    ASSERT_EQ(0, create(14));
    // Position 0 means the trail begins with the channel creation, with no 0013 ahead of it.
    EXPECT_EQ(0u, trail().find("ffff:0010 "));
}

// A failure at every step of a creation: the request ends with it, no connection is left
// where none was made, and the supervisor channel serves the next request.
TEST_F(Conn, CreationFailsAtEveryStep)
{
    // A status from the DSP comes back negated, so 7 becomes -7, while silence gives the time-out
    // code. Only the batch rows leave a connection, because by then 0010 has been answered and the
    // channel exists.
    const struct Row {
        const char* name;
        u16 fcode;
        Mode mode;
        u16 status;
        i32 want;
        bool connectionLeft;
    } rows[] = {
        {"create refused", 0x0010, STATUS, 7, -7, false},
        {"create unanswered", 0x0010, MUTE, 0, VDSP_ERR_TIMEOUT, false},
        {"batch refused", 0x8001, STATUS, 5, -5, true},
        {"batch unanswered", 0x8001, MUTE, 0, VDSP_ERR_TIMEOUT, true},
        {"SPU unanswered", 0x0013, MUTE, 0, VDSP_ERR_TIMEOUT, false},
    };
    u32 id = 20;
    for (const Row& r : rows) {
        resetFake();
        // Without this the SPU command might not be sent at all, and its failure would never
        // happen.
        if (r.fcode == 0x0013)
            dev()->spuState = 0;
        failFcode(r.fcode, r.mode, r.status);
        EXPECT_EQ(r.want, create(id)) << r.name;
        EXPECT_EQ(r.connectionLeft, DMGR_GetConnection(id) != nullptr) << r.name;
        resetFake();
        // A blocking request on the supervisor channel succeeds only if the failed creation has
        // released that channel's queue.
        EXPECT_EQ(0, devicePass(0x0105, {1})) << r.name;
        // A fresh id for each row, since the batch rows leave theirs in use and a repeat would be
        // refused with -68002.
        id++;
    }
}

TEST_F(Conn, EnableNeedsTheIpServiceAndDisableKeepsTheVoice)
{
    ASSERT_EQ(0, create(30));
    VdspChannel* c = DMGR_GetConnection(30);
    // Two ways to lack the service: state 0, and state 1 while the connection's own IP header is
    // not set. Both give -68022 before anything is written.
    dev()->ipServiceState = 0;
    clearSent();
    EXPECT_EQ(-68022, VDSP_EnableConnection(30, nullptr));
    dev()->ipServiceState = 1;
    c->ipHeaderSet = 0;
    EXPECT_EQ(-68022, VDSP_EnableConnection(30, nullptr));
    EXPECT_TRUE(sentAll().empty());

    ASSERT_EQ(0, devicePass(0x0500));
    // Command 0500 moves the state to 2. The test does not set ipHeaderSet again, yet the enable
    // below goes through.
    EXPECT_EQ(2u, dev()->ipServiceState);
    clearSent();
    EXPECT_EQ(0, VDSP_EnableConnection(30, nullptr));
    char want[32];
    std::snprintf(want, sizeof want, "%x:8001", c->mspChannel);
    EXPECT_EQ(want, trail()); // the voice is open since the creation
    EXPECT_EQ(0, static_cast<VdspVoipParams*>(c->params)->stVceopt.o[4]);
    clearSent();
    EXPECT_EQ(0, VDSP_DisableConnection(30, nullptr));
    // Enable and disable write the same single command, 8001. What differs is option byte o[4], 0
    // after the enable and 1 after the disable; the voice itself is not closed.
    EXPECT_EQ(want, trail());
    EXPECT_EQ(1, static_cast<VdspVoipParams*>(c->params)->stVceopt.o[4]);

    // A closed voice path is opened by the enable; failures of either step end it.
    static_cast<VdspVoipParams*>(c->params)->stVopena.uVoiceOperation = 0;
    failFcode(0x8000, STATUS, 3);
    EXPECT_EQ(-3, VDSP_EnableConnection(30, nullptr));
    failFcode(0x8001, MUTE);
    EXPECT_EQ(VDSP_ERR_TIMEOUT, VDSP_EnableConnection(30, nullptr));
    resetFake();
    EXPECT_EQ(0, VDSP_EnableConnection(30, nullptr));
    // The block records the voice as open once the enable has succeeded.
    EXPECT_EQ(1u, static_cast<VdspVoipParams*>(c->params)->stVopena.uVoiceOperation);
}

TEST_F(Conn, DestroySequenceAndFailures)
{
    ASSERT_EQ(0, create(40));
    VdspChannel* c = DMGR_GetConnection(40);
    char want[40];
    std::snprintf(want, sizeof want, "%x:8000 ffff:0011", c->mspChannel);
    // A refused voice-off or destroy leaves the connection usable.
    failFcode(0x8000, STATUS, 4);
    EXPECT_EQ(-4, VDSP_DestroyConnection(40, nullptr));
    ASSERT_EQ(c, DMGR_GetConnection(40));
    // The state has to return to normal after a failure, because a connection marked as being
    // destroyed refuses other requests.
    EXPECT_EQ((u32)DMGR_CHNL_NORMAL, c->state);
    resetFake();
    // This time the voice-off is answered and only the destroy stays silent, so the voice is
    // closed from here on although the connection remains.
    failFcode(0x0011, MUTE);
    EXPECT_EQ(VDSP_ERR_TIMEOUT, VDSP_DestroyConnection(40, nullptr));
    ASSERT_EQ(c, DMGR_GetConnection(40));
    EXPECT_EQ(0, devicePass(0x0105, {1})) << "the supervisor channel goes on";
    // A refused write of the destroy ends the request with the write's error; the device's
    // next requests (a creation, blocking) still run.
    resetFake();
    // Unlike a status or silence, the write itself fails here, so there is no answer or time-out
    // to move the queue on; the request has to end on the write error.
    failFcode(0x0011, REFUSE);
    EXPECT_EQ(GTL_ERR_ADAPTER, VDSP_DestroyConnection(40, nullptr));
    ASSERT_EQ(c, DMGR_GetConnection(40));
    EXPECT_EQ((u32)DMGR_CHNL_NORMAL, c->state);
    EXPECT_EQ(0, create(44));
    // Also empties the record of sent commands, so the trail below holds the last attempt alone.
    resetFake();
    EXPECT_EQ(0, VDSP_DestroyConnection(40, nullptr));
    EXPECT_EQ(nullptr, DMGR_GetConnection(40));
    std::snprintf(want, sizeof want, "ffff:0011");
    EXPECT_EQ(want, trail()) << "the voice was closed by the first attempt";
}

// A failed destroy starts the supervisor channel's next request (a device pass-through
// queued behind it in callback mode).
TEST_F(Conn, FailedDestroyLaunchesTheNextRequest)
{
    ASSERT_EQ(0, create(41, VDSP_CHNL_FOIP)); // voice closed: the destroy goes to the supervisor at once
    // Holding the destroy's answer keeps it outstanding, so the pass-through has to wait behind
    // it.
    setMode(DMGR_SUPERVISOR, HOLD);
    VdspRequest r1{1, onDone}, r2{2, onDone};
    EXPECT_EQ(VDSP_PENDING, VDSP_DestroyConnection(41, &r1));
    EXPECT_EQ(VDSP_PENDING, devicePass(0x0105, {1}, &r2));
    std::vector<Sent> held;
    {
        // Takes the held command and lifts the hold in one locked step. The pass-through that
        // follows is then answered by the fake itself instead of being held too.
        std::lock_guard<std::mutex> l(st().lock);
        held = st().held;
        st().held.clear();
        st().mode.erase(DMGR_SUPERVISOR);
    }
    // One held command and not two: the pass-through was not written while the destroy was open.
    ASSERT_EQ(1u, held.size());
    // Status 6 ends the destroy with -6, and that end must launch the waiting request. The
    // completions therefore arrive in order, request 1 and then request 2.
    deliver(DMGR_SUPERVISOR, answerOf(held[0], STATUS, 6));
    ASSERT_TRUE(waitDone(2));
    EXPECT_EQ(1u, g_done[0].first);
    EXPECT_EQ(-6, g_done[0].second);
    EXPECT_EQ(2u, g_done[1].first);
    EXPECT_EQ(0, g_done[1].second);
    EXPECT_NE(nullptr, DMGR_GetConnection(41));
    // Other requests of a connection being destroyed are refused.
    VdspChannel* c = DMGR_GetConnection(41);
    // Set by hand to stand in for a destroy under way. Both forms are refused at once; the one
    // with a callback does not return VDSP_PENDING.
    c->state = DMGR_CHNL_DESTROYING;
    EXPECT_EQ(VDSP_ERR_DESTROYING, VDSP_EnableConnection(41, nullptr));
    VdspRequest r3{3, onDone};
    EXPECT_EQ(VDSP_ERR_DESTROYING, VDSP_EnableConnection(41, &r3));
    // No destroy is really running, so nothing else would put the state back.
    c->state = DMGR_CHNL_NORMAL;
}

TEST_F(Conn, LoopbackOfTwoG711Connections)
{
    ASSERT_EQ(0, create(50));
    ASSERT_EQ(0, create(51));
    VdspChannel* a = DMGR_GetConnection(50);
    VdspChannel* b = DMGR_GetConnection(51);
    clearSent();
    EXPECT_EQ(0, VDSP_Loopback(50, 51, 7, nullptr));
    char want[64];
    // Both channels are prepared with 9201 before the first one gets 9200, the command that joins
    // them.
    std::snprintf(want, sizeof want, "%x:9201 %x:9201 %x:9200", a->mspChannel, b->mspChannel, a->mspChannel);
    EXPECT_EQ(want, trail());
    // Bytes 8 and 9 are the first parameter after the 8-byte header, low byte first: the first
    // channel is told the time slot of the second.
    EXPECT_EQ(b->timeSlot, (u16)(sentAll().back().fifo[8] | sentAll().back().fifo[9] << 8));

    // Failures on either channel end it; both channels serve the next request.
    const struct Row {
        const char* name;
        u16 channel;
        Mode mode;
        i32 want;
    } rows[] = {
        {"first channel refuses", a->mspChannel, STATUS, -2},
        {"second channel refuses", b->mspChannel, STATUS, -2},
        {"second channel silent", b->mspChannel, MUTE, VDSP_ERR_TIMEOUT},
        {"second channel write refused", b->mspChannel, REFUSE, GTL_ERR_ADAPTER},
    };
    for (const Row& r : rows) {
        resetFake();
        // The mode applies to a whole channel, not to one function code. The 2 matters only to the
        // STATUS rows, where it comes back as -2.
        setMode(r.channel, r.mode, 2);
        EXPECT_EQ(r.want, VDSP_Loopback(50, 51, 7, nullptr)) << r.name;
        resetFake();
        // A disable on each side shows that both queues were released, also on the channel that
        // did not fail.
        EXPECT_EQ(0, VDSP_DisableConnection(50, nullptr)) << r.name;
        EXPECT_EQ(0, VDSP_DisableConnection(51, nullptr)) << r.name;
    }
    // Type 7 needs both voices open and G.711 payload types.
    static_cast<VdspVoipParams*>(b->params)->stVopena.uVoiceOperation = 0;
    clearSent();
    EXPECT_EQ(-68014, VDSP_Loopback(50, 51, 7, nullptr));
    // Opened again so that the codec alone causes the next refusal.
    static_cast<VdspVoipParams*>(b->params)->stVopena.uVoiceOperation = 1;
    static_cast<VdspVoipParams*>(b->params)->codec = 4;
    EXPECT_EQ(-68014, VDSP_Loopback(50, 51, 7, nullptr));
    static_cast<VdspVoipParams*>(b->params)->codec = 0;
    EXPECT_TRUE(sentAll().empty());
    // A one-channel type.
    EXPECT_EQ(0, VDSP_Loopback(50, 0, 3, nullptr));
    std::snprintf(want, sizeof want, "%x:8012", a->mspChannel);
    EXPECT_EQ(want, trail());
}

TEST_F(Conn, PassThroughLearnsAndAnswers)
{
    ASSERT_EQ(0, create(60));
    VdspChannel* c = DMGR_GetConnection(60);
    // An indication goes out without waiting for an answer.
    std::vector<u8> ind = cmd(10, 0, MSP_TYPE_INDICATION, MSP_CLASS_CHANNEL, 0x9402, {7});
    GtlMsg im{3, (u16)ind.size(), 0, 0, (u32)ind.size(), ind.data()};
    VdspRequest cb{9, onDone};
    // Returns 0 and not VDSP_PENDING even with a request, and the callback is not run: the first
    // completion recorded further down is the -8 of a later call.
    EXPECT_EQ(0, VDSP_PassThru(60, 0, &im, &cb, nullptr, nullptr));
    EXPECT_EQ(0, VDSP_PassThru(60, 0, &im, nullptr, nullptr, nullptr));
    // A voice option set by pass-through is kept in the connection's block.
    std::vector<u8> f = cmd(14, 0, 0, MSP_CLASS_CHANNEL, 0x8001, {(u16)(40 << 8), 0, 0, 0});
    f.insert(f.end(), {0, 0, 0, 0});
    GtlMsg m{3, (u16)f.size(), 0, 0, (u32)f.size(), f.data()};
    u8 resp[64];
    // In and out: the buffer's size of 64 goes in, the response's 12 bytes come out.
    u32 len = sizeof resp;
    EXPECT_EQ(0, VDSP_PassThru(60, 0, &m, nullptr, resp, &len));
    EXPECT_EQ(12u, len);
    EXPECT_EQ(2, resp[2]); // a configuration response
    // The first parameter, 40 << 8 or 0x2800, is written low byte first, yet o[0] takes the 40
    // from its high byte.
    EXPECT_EQ(40, static_cast<VdspVoipParams*>(c->params)->stVceopt.o[0]);
    // A response larger than the buffer: nothing copied, the length unchanged.
    len = 4;
    // The call still returns 0, as the DSP accepted the command. A caller can't tell from the
    // result alone that the 12-byte response did not fit into 4.
    EXPECT_EQ(0, VDSP_PassThru(60, 0, &m, nullptr, resp, &len));
    EXPECT_EQ(4u, len);
    // The DSP's refusal and a time-out, in both forms; the channel goes on after each.
    setMode(c->mspChannel, STATUS, 8);
    EXPECT_EQ(-8, VDSP_PassThru(60, 0, &m, nullptr, nullptr, nullptr));
    EXPECT_EQ(VDSP_PENDING, VDSP_PassThru(60, 0, &m, &cb, nullptr, nullptr));
    ASSERT_TRUE(waitDone(1));
    EXPECT_EQ(-8, g_done[0].second);
    setMode(c->mspChannel, MUTE);
    EXPECT_EQ(VDSP_ERR_TIMEOUT, VDSP_PassThru(60, 0, &m, nullptr, nullptr, nullptr));
    resetFake();
    EXPECT_EQ(0, VDSP_PassThru(60, 0, &m, nullptr, nullptr, nullptr));
    // Device pass-throughs set the device's flags.
    dev()->ethHeaderSet = 0;
    EXPECT_EQ(0, devicePass(0x0100, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}));
    EXPECT_EQ(1u, dev()->ethHeaderSet);
    EXPECT_EQ(0, devicePass(0x0303, {0x000A, 0x0100}));
    EXPECT_EQ(2u, dev()->ipMode);
    // The first parameter is the low half: 0x0100 << 16 | 0x000A gives 0x0100000A.
    EXPECT_EQ(0x0100000Au, dev()->deviceIp);
    EXPECT_EQ(0, devicePass(0x0302, {1}));
    // Command 0302 with parameter 1 sets state 1, the one in which an enable still needs the
    // connection's own IP header.
    EXPECT_EQ(1u, dev()->ipServiceState);
    // A fifo out of the usual range is only warned about.
    std::vector<u8> big(300, 0);
    // A valid command of length 10 at the start of a 300-byte fifo whose remainder is zero.
    std::vector<u8> one = cmd(10, 0, 0, MSP_CLASS_DEVICE, 0x0105, {1});
    std::copy(one.begin(), one.end(), big.begin());
    GtlMsg bm{3, 300, 0xFFFF, 0, 300, big.data()};
    EXPECT_EQ(0, VDSP_PassThru(0, 1, &bm, nullptr, nullptr, nullptr));
    // The fifo goes out at its full size and is not cut to the command's length.
    EXPECT_EQ(300u, sentAll().back().fifo.size());
}

// 300 requests in a row on one channel: the index runs 1..255 and starts again at 1.
TEST_F(Conn, SequenceIndexWraps)
{
    ASSERT_EQ(0, create(70));
    VdspChannel* c = DMGR_GetConnection(70);
    clearSent();
    // The index byte is left 0 in this one buffer; the number that varies in the written commands
    // is filled in on the way out.
    std::vector<u8> f = cmd(10, 0, 0, MSP_CLASS_CHANNEL, 0x8014, {0});
    f.insert(f.end(), {0, 0, 0, 0});
    // Each call blocks until its answer, so the commands are written strictly one after another.
    // With 300 of them the 255 values must wrap at least once, wherever the count stood at the
    // start.
    for (int i = 0; i < 300; i++) {
        GtlMsg m{3, (u16)f.size(), 0, 0, (u32)f.size(), f.data()};
        ASSERT_EQ(0, VDSP_PassThru(70, 0, &m, nullptr, nullptr, nullptr)) << i;
    }
    std::vector<Sent> s = sentOn(c->mspChannel);
    ASSERT_EQ(300u, s.size());
    for (size_t i = 1; i < s.size(); i++) {
        // Compares neighbours and not fixed numbers, as the creation has already used some
        // indexes. After 255 comes 1: 0 is skipped because it marks a command without an index, as
        // in the later commands of a batch.
        u8 want = s[i - 1].index() == 255 ? 1 : (u8)(s[i - 1].index() + 1);
        EXPECT_EQ(want, s[i].index()) << i;
    }
}
