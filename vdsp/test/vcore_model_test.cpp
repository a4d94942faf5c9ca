// The request engine and dispatch against simboard's DSP model through the DSPE socket
// family: answers, status codes, and every error path the model's controls reach (no answer,
// a late answer after the time-out, a duplicate, a wrong function code or type, answers
// nobody asked for, index 0), events raised on request, and the link event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_test_board.h"
#include "vdsp/test/dsp_board_suite.h"
#include "vdsp/dmgr.h"
#include "vdsp/gtl.h"
#include "vdsp/test/one_cmd_handler.h"
#include "vdsp/ut_timer.h"
#include "vdsp/vcore.h"

extern std::atomic<int> g_fakeLinkState;

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<std::pair<VdspEventCode, VdspEventRecord>> g_events;
std::vector<i32> g_done;

void onEvent(VdspEventCode c, VdspEventRecord* r)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_events.push_back({c, *r});
    g_cv.notify_all();
}

void onDone(u32, u8, i32 status, void*, u32, u32)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_done.push_back(status);
    g_cv.notify_all();
}

template <class F>
bool waitFor(F f, int ms = 5000)
{
    std::unique_lock<std::mutex> l(g_lock);
    return g_cv.wait_for(l, std::chrono::milliseconds(ms), f);
}

OneCmd cfg(u16 fcode) { return {MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, fcode, 1}; }

class Model : public DspBoardSuite {
protected:
    static void SetUpTestSuite()
    {
        upBoard();
        ASSERT_EQ(0, UT_Init());
        ASSERT_EQ(0, DMGR_Init());
        ASSERT_EQ(0, VCORE_Init());
        stVDSPConfig_g.responseTime = 2;
        ASSERT_EQ(0, GTL_Init(VCORE_GTLReadCallback));
        ASSERT_EQ(0, GTL_Open(0));
        VdspDevice d;
        ASSERT_EQ(0, DMGR_BuildDevice(&d, 0, 0, 400, 0, 0));
        d.eventCb = onEvent;
        ASSERT_EQ(0, DMGR_AddDevice(&d));
        dev_ = DMGR_GetDevice(0);
        ASSERT_NE(nullptr, VCORE_InitChannel(dev_, DMGR_SUPERVISOR, nullptr));
    }
    static void TearDownTestSuite()
    {
        GTL_Shutdown();
        for (u16 c = 0; c < dev_->channels; c++)
            if (dev_->channelTable[c])
                VCORE_CloseChnl(dev_->channelTable[c]);
        VCORE_CloseChnl(&dev_->supervisor);
        VCORE_Close();
        DMGR_Close();
        UT_Close();
        downBoard();
    }
    void SetUp() override
    {
        std::lock_guard<std::mutex> l(g_lock);
        g_events.clear();
        g_done.clear();
    }
    static VdspChannel* channel(u16 ch)
    {
        VdspChannel t{};
        t.uiConId = 1000u + ch;
        t.channelType = VDSP_CHNL_VOIP;
        return VCORE_InitChannel(dev_, ch, &t);
    }
    static std::string ctl(const std::string& c) { return board_->ctl(c); }
    static VdspDevice* dev_;
};

VdspDevice* Model::dev_ = nullptr;

} // namespace

TEST_F(Model, AnswersStatusesAndSilenceOnChannelsAtOnce)
{
    ASSERT_EQ("ok", ctl("dsp status 0x8105 5"));
    ASSERT_EQ("ok", ctl("dsp mute 1 12"));
    const struct {
        u16 ch, fcode;
        i32 expect;
    } rows[] = {{10, 0x8001, 0}, {11, 0x8105, -5}, {12, 0x8001, VDSP_ERR_TIMEOUT}};
    std::vector<std::future<i32>> runs;
    for (const auto& r : rows) {
        VdspChannel* c = channel(r.ch);
        ASSERT_NE(nullptr, c);
        runs.push_back(std::async(std::launch::async, [c, r] { return oneCmdBlocking(c, cfg(r.fcode)); }));
    }
    for (size_t i = 0; i < runs.size(); i++)
        EXPECT_EQ(rows[i].expect, runs[i].get()) << "channel " << rows[i].ch;
    ctl("dsp status 0x8105 off");
    // The silent channel serves its next request.
    EXPECT_EQ(0, oneCmdBlocking(DMGR_GetChannel(0, 12), cfg(0x8001)));
    // A device command on the supervisor channel, answered with the status word.
    EXPECT_EQ(0, oneCmdBlocking(&dev_->supervisor, {MSP_CLASS_DEVICE, MSP_TYPE_CONFIG, 0x0040, 0}));
}

TEST_F(Model, LateDuplicateAndWrongAnswers)
{
    VdspChannel* c = channel(20);
    // Answered twice: the second copy is dropped, the next request is answered normally.
    ASSERT_EQ("ok", ctl("dsp twice 1"));
    EXPECT_EQ(0, oneCmdBlocking(c, cfg(0x8001)));
    EXPECT_EQ(0, oneCmdBlocking(c, cfg(0x8002)));
    // A wrong type fails the request; a wrong function code answers nothing (time-out).
    ASSERT_EQ("ok", ctl("dsp wrong type"));
    EXPECT_EQ(VDSP_ERR_UNEXPECTED, oneCmdBlocking(c, cfg(0x8003)));
    ASSERT_EQ("ok", ctl("dsp wrong fcode"));
    EXPECT_EQ(VDSP_ERR_TIMEOUT, oneCmdBlocking(c, cfg(0x8004)));
    // An answer that comes after the time-out (at most 3 s) is dropped; the next request gets its own.
    ASSERT_EQ("ok", ctl("dsp late 5000"));
    EXPECT_EQ(VDSP_ERR_TIMEOUT, oneCmdBlocking(c, cfg(0x8005)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // the late answer has come
    EXPECT_EQ(0, oneCmdBlocking(c, cfg(0x8006)));
    EXPECT_EQ("ok 8001,8002,8003,8004,8005,8006", ctl("dsp rx 20"));
}

TEST_F(Model, AnswersNobodyAskedForEndNothing)
{
    VdspChannel* c = channel(30);
    ASSERT_EQ("ok", ctl("dsp answer 31 0x8001 1 5")); // a channel without requests
    ASSERT_EQ("ok", ctl("dsp answer 30 0x8001 1 5")); // nothing in flight yet
    // The model sends in order: once this is answered, both have arrived.
    EXPECT_EQ(0, oneCmdBlocking(&dev_->supervisor, {MSP_CLASS_DEVICE, MSP_TYPE_CONFIG, 0x0041, 0}));
    ASSERT_EQ("ok", ctl("dsp mute 1 30"));
    ASSERT_EQ(VDSP_PENDING, VCORE_ProcessRequest(c, oneCmdRequest(c, cfg(0x8001), onDone, 1)));
    // While it waits: index 0, and the right index with another function code.
    ASSERT_EQ("ok", ctl("dsp answer 30 0x8001 0 5"));
    ASSERT_EQ("ok", ctl("dsp answer 30 0x8077 " + std::to_string(c->awaitIndex) + " 5"));
    ASSERT_TRUE(waitFor([] { return !g_done.empty(); }, 5000));
    EXPECT_EQ(VDSP_ERR_TIMEOUT, g_done[0]); // not -5: none of them was taken as its answer
    EXPECT_EQ(0, oneCmdBlocking(c, cfg(0x8001)));
}

TEST_F(Model, EventsOnRequestReachTheirCallbacks)
{
    VdspChannel* c = channel(40);
    c->eventCb = onEvent;
    ASSERT_EQ("ok", ctl("dsp event 2 40 0x800d 5 1 2 3"));
    ASSERT_EQ("ok", ctl("dsp event 2 41 0x800d 5 1 2 3")); // no such channel: dropped
    ASSERT_EQ("ok", ctl("dsp event 6 0xffff 0x9305 1 2"));
    ASSERT_TRUE(waitFor([] { return g_events.size() >= 2; }));
    EXPECT_EQ(VDSP_TONE_DETECT_EVENT, g_events[0].first);
    EXPECT_EQ(1040u, g_events[0].second.tone.conId);
    EXPECT_EQ(5, g_events[0].second.tone.usDetectedTone);
    EXPECT_EQ(VDSP_DEVICE_EVENT, g_events[1].first);
    EXPECT_EQ(0x20001u, g_events[1].second.device.value);

    g_fakeLinkState = -1;
    ASSERT_EQ("ok", ctl("dsp link down"));
    ASSERT_TRUE(waitFor([] { return g_events.size() >= 3; }));
    EXPECT_EQ(0, g_fakeLinkState.load());
    EXPECT_EQ(VDSP_UNDEFINED_EVENT, g_events[2].first);
    ASSERT_EQ("ok", ctl("dsp link up"));
    ASSERT_TRUE(waitFor([] { return g_events.size() >= 4; }));
    EXPECT_EQ(1, g_fakeLinkState.load());
}
