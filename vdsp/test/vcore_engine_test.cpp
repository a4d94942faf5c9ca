// The request engine over a hand-driven fake adapter: queues per channel, order, answers
// with a status, time-outs, late and duplicate answers, refused writes, callbacks and
// blocking, index matching, many channels and threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vdsp/test/fake_dsp.h"
#include "vdsp/test/one_cmd_handler.h"

using namespace fake;

namespace {

const OneCmd kCfg = {MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, 0x8001, 20};

struct Done {
    u32 id;
    u8 level;
    i32 status;
    u32 requestId;
    bool guardHeld;
};

std::mutex g_doneLock;
std::condition_variable g_doneCv;
std::vector<Done> g_done;
VdspChannel* g_cbChannel = nullptr; // the channel whose guard the callback checks

void onDone(u32 id, u8 level, i32 status, void*, u32, u32 requestId)
{
    bool held = g_cbChannel && g_cbChannel->handlerDepth > 0 &&
                __atomic_load_n(&g_cbChannel->handlerOwner, __ATOMIC_ACQUIRE) == pthread_self();
    std::lock_guard<std::mutex> l(g_doneLock);
    g_done.push_back({id, level, status, requestId, held});
    g_doneCv.notify_all();
}

bool waitDone(size_t n, int ms = 5000)
{
    std::unique_lock<std::mutex> l(g_doneLock);
    return g_doneCv.wait_for(l, std::chrono::milliseconds(ms), [n] { return g_done.size() >= n; });
}

class Engine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { lib_ = new Library(2); }
    static void TearDownTestSuite()
    {
        delete lib_;
        lib_ = nullptr;
    }
    void SetUp() override
    {
        std::lock_guard<std::mutex> l(g_doneLock);
        g_done.clear();
        g_cbChannel = nullptr;
    }
    static Library* lib_;
};

Library* Engine::lib_ = nullptr;

u32 queuedTimers()
{
    UT_MutexLock(pstTimerMutex_g);
    u32 n = pstTimerQueue_g->count;
    UT_MutexUnLock(pstTimerMutex_g);
    return n;
}

} // namespace

// Every outcome of one blocking request, each on its own channel and all at once, so that
// the time-outs overlap: the whole table takes one response time.
TEST_F(Engine, OutcomesOfABlockingRequest)
{
    const struct Row {
        const char* name;
        Mode mode;
        u16 status;
        i32 expect;
        u8 nextIndex; // a refused command was never answered, so its index is used again
    } rows[] = {
        {"answered", ANSWER, 0, 0, 2},
        {"status 5", STATUS, 5, -5, 2},
        {"status 0x1234", STATUS, 0x1234, -0x1234, 2},
        {"wrong type", WRONG_TYPE, 0, VDSP_ERR_UNEXPECTED, 2},
        {"no answer", MUTE, 0, VDSP_ERR_TIMEOUT, 2},
        {"wrong function code", WRONG_FCODE, 0, VDSP_ERR_TIMEOUT, 2},
        {"write refused", REFUSE, 0, GTL_ERR_ADAPTER, 1},
    };
    std::vector<std::future<i32>> runs;
    u16 ch = 10;
    for (const Row& r : rows) {
        VdspChannel* c = lib_->channel(ch, 100 + ch);
        ASSERT_NE(nullptr, c);
        setMode(ch, r.mode, r.status);
        runs.push_back(std::async(std::launch::async, [c] { return oneCmdBlocking(c, kCfg); }));
        ch++;
    }
    for (size_t i = 0; i < runs.size(); i++)
        EXPECT_EQ(rows[i].expect, runs[i].get()) << rows[i].name;

    // After each of them the channel serves the next request normally, with a fresh index.
    ch = 10;
    for (const Row& r : rows) {
        setMode(ch, ANSWER);
        VdspChannel* c = DMGR_GetChannel(0, ch);
        EXPECT_EQ(0, oneCmdBlocking(c, kCfg)) << r.name;
        std::vector<Sent> s = sentOn(ch);
        ASSERT_EQ(2u, s.size()) << r.name;
        EXPECT_EQ(1, s[0].index()) << r.name;
        EXPECT_EQ(r.nextIndex, s[1].index()) << r.name;
        ch++;
    }
    EXPECT_EQ(0u, queuedTimers()); // a refused write left no timer behind
}

TEST_F(Engine, QueuedRequestsRunOneAtATimeInOrderWithTheirCallbacks)
{
    VdspChannel* c = lib_->channel(30, 130);
    g_cbChannel = c;
    setMode(30, HOLD);
    for (u32 id = 1; id <= 3; id++)
        EXPECT_EQ(VDSP_PENDING, VCORE_ProcessRequest(c, oneCmdRequest(c, kCfg, onDone, id)));
    // Only the front request has sent its command.
    ASSERT_EQ(1u, sentOn(30).size());
    for (int n = 1; n <= 3; n++) {
        std::vector<Sent> held;
        {
            std::lock_guard<std::mutex> l(st().lock);
            held.swap(st().held);
        }
        ASSERT_EQ(1u, held.size()) << "answer " << n;
        deliver(30, answerOf(held[0], ANSWER, 0));
        ASSERT_TRUE(waitDone(n));
        EXPECT_EQ((size_t)(n < 3 ? n + 1 : 3), sentOn(30).size());
    }
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(i + 1, g_done[i].requestId);
        EXPECT_EQ(130u, g_done[i].id);
        EXPECT_EQ(VCORE_LEVEL_CONNECTION, g_done[i].level);
        EXPECT_EQ(0, g_done[i].status);
        EXPECT_TRUE(g_done[i].guardHeld); // completion callbacks run under the handler guard
    }
}

TEST_F(Engine, LateDuplicateAndStrayAnswersEndNothing)
{
    VdspChannel* c = lib_->channel(40, 140);
    setMode(40, HOLD);
    EXPECT_EQ(VDSP_PENDING, VCORE_ProcessRequest(c, oneCmdRequest(c, kCfg, onDone, 7)));
    Sent s;
    {
        std::lock_guard<std::mutex> l(st().lock);
        s = st().held.back();
    }
    ASSERT_EQ(1, s.index());
    std::vector<u8> good = answerOf(s, ANSWER, 0);
    // Neither index 0, nor the right index with another function code, nor an answer for a
    // channel without requests, nor an indication ends the request.
    std::vector<u8> zero = good;
    zero[1] = 0;
    deliver(40, zero);
    deliver(40, cmd(10, 1, 2, 2, 0x8002, {0}));
    deliver(41, good);
    deliver(40, cmd(10, 1, 5, 2, 0x8001, {0}));
    EXPECT_FALSE(waitDone(1, 200));
    deliver(40, good);
    ASSERT_TRUE(waitDone(1));
    EXPECT_EQ(0, g_done[0].status);
    EXPECT_EQ(2, c->seqIndex);
    deliver(40, good); // the duplicate
    EXPECT_EQ(2, c->seqIndex);

    // A request that times out; its answer arriving later is dropped and the next request
    // is answered under its own index.
    setMode(40, MUTE);
    EXPECT_EQ(VDSP_ERR_TIMEOUT, oneCmdBlocking(c, kCfg));
    std::vector<Sent> sent = sentOn(40);
    std::vector<u8> late = answerOf(sent.back(), ANSWER, 0);
    setMode(40, ANSWER);
    deliver(40, late);
    EXPECT_EQ(0, oneCmdBlocking(c, kCfg));
    EXPECT_EQ(1u, g_done.size());
    EXPECT_EQ(3, sentOn(40).back().index());
}

TEST_F(Engine, TheIndexRunsFrom1To255AndWrapsTo1)
{
    VdspChannel* c = lib_->channel(50, 150);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(0, oneCmdBlocking(c, kCfg)) << i;
    std::vector<Sent> s = sentOn(50);
    ASSERT_EQ(256u, s.size());
    for (int i = 0; i < 255; i++)
        ASSERT_EQ(i + 1, s[i].index()) << i;
    EXPECT_EQ(1, s[255].index());
}

TEST_F(Engine, AChannelBeingDestroyedRefusesAllButItsDestruction)
{
    VdspChannel* c = lib_->channel(60, 160);
    c->state = DMGR_CHNL_DESTROYING;
    VcoreRequest* r = oneCmdRequest(c, kCfg);
    EXPECT_EQ(VDSP_ERR_DESTROYING, VCORE_ProcessRequest(c, r));
    EXPECT_EQ(0u, sentOn(60).size()); // not queued, nothing sent
    free(r->opData);
    free(r);
    r = oneCmdRequest(c, kCfg, nullptr, 0, &kOneCmdDestroyHandler);
    EXPECT_EQ(0, VCORE_ProcessRequest(c, r));
    EXPECT_EQ(0, r->status);
    free(r->opData);
    free(r);
    c->state = DMGR_CHNL_NORMAL;
}

namespace {
VdspChannel* g_chained = nullptr;
std::atomic<int> g_chainedRc{1};
void submitAnother(u32, u8, i32, void*, u32, u32)
{
    // A callback may queue a further request on its own channel without waiting for it.
    g_chainedRc = VCORE_ProcessRequest(g_chained, oneCmdRequest(g_chained, kCfg, onDone, 99));
}
} // namespace

TEST_F(Engine, ACallbackMaySubmitTheNextRequestOfItsChannel)
{
    g_chained = lib_->channel(70, 170);
    EXPECT_EQ(VDSP_PENDING, VCORE_ProcessRequest(g_chained, oneCmdRequest(g_chained, kCfg, submitAnother, 1)));
    ASSERT_TRUE(waitDone(1));
    EXPECT_EQ(VDSP_PENDING, g_chainedRc.load());
    EXPECT_EQ(99u, g_done[0].requestId);
    EXPECT_EQ(2u, sentOn(70).size());
}

TEST_F(Engine, ManyThreadsOnManyChannelsWithoutCrossTalk)
{
    const int kThreads = 8, kEach = 40;
    std::vector<VdspChannel*> chans;
    for (int i = 0; i < 4; i++)
        chans.push_back(lib_->channel((u16)(100 + i), (u32)(200 + i)));
    chans.push_back(&lib_->dev->supervisor);
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            VdspChannel* c = chans[t % chans.size()];
            OneCmd op = kCfg;
            if (c->mspChannel == DMGR_SUPERVISOR)
                op.cls = MSP_CLASS_DEVICE;
            for (int i = 0; i < kEach; i++)
                if (oneCmdBlocking(c, op) != 0)
                    failures++;
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(0, failures.load());
    for (VdspChannel* c : chans) {
        std::vector<Sent> s = sentOn(c->mspChannel);
        for (size_t i = 0; i < s.size(); i++)
            ASSERT_EQ((int)(i % 255) + 1, s[i].index()) << "channel " << c->mspChannel << " #" << i;
    }
    EXPECT_EQ(0u, vdsp_stat.vdsp_frames_queued);
}

TEST_F(Engine, CheckStatusOfABatchAndTheMarkers)
{
    VdspChannel* c = lib_->channel(80, 180);
    std::vector<u8> sent = cmd(10, 1, 0, 2, 0x8000, {1});
    std::vector<u8> q = cmd(10, 0, 0, 2, 0x8002, {3});
    sent.insert(sent.end(), q.begin(), q.end());
    sent.insert(sent.end(), {0, 0, 0, 0});
    std::vector<u8> resp = cmd(10, 1, 2, 2, 0x8000, {0});
    std::vector<u8> r2 = cmd(10, 0, 2, 2, 0x8002, {5});
    resp.insert(resp.end(), r2.begin(), r2.end());
    resp.insert(resp.end(), {0, 0, 0, 0});
    GtlMsg s{3, (u16)sent.size(), 80, 0, (u32)sent.size(), sent.data()};
    GtlMsg r{3, (u16)resp.size(), 80, 0, (u32)resp.size(), resp.data()};
    EXPECT_EQ(-5, VCORE_CheckStatusMulti(c, &s, &r)); // the second answer's status
    GtlMsg t{GTL_MSG_TIMEOUT, 0xFFFF, 80, 0xFFFF, 0, nullptr};
    GtlMsg e{GTL_MSG_TERMINATOR, 0xFFFF, 80, GTL_MSG_TERMINATOR, 0, nullptr};
    EXPECT_EQ(VDSP_ERR_TIMEOUT, VCORE_CheckStatus(&t, 80, 2, 2, 0x8000));
    EXPECT_EQ(VCORE_TERMINATOR_STATUS, VCORE_CheckStatus(&e, 80, 2, 2, 0x8000));
    EXPECT_EQ(VDSP_ERR_UNEXPECTED, VCORE_CheckStatus(&r, 81, 2, 2, 0x8000)); // another channel
}

TEST_F(Engine, TheDumpHidesTheSrtpKeyAndSalt)
{
    std::vector<u16> words(38, 0);
    words[0] = 0x0800;
    for (int i = 12; i <= 26; i++)
        words[i] = (u16)(0xA500 + i);
    std::vector<u8> f = cmd((u8)(8 + 2 * words.size()), 1, 0, 2, 0x8201, words);
    GtlMsg m{3, (u16)f.size(), 5, 0, (u32)f.size(), f.data()};
    aucSeverity_g[UT_MOD_ENGINE] = 3;
    testing::internal::CaptureStdout();
    VCORE_DumpGTLMsg(&m, 1);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    aucSeverity_g[UT_MOD_ENGINE] = 6;
    EXPECT_NE(std::string::npos, out.find("TX :0x0003,0x0054,0x0005\n"));
    EXPECT_NE(std::string::npos, out.find("0x8201 ")); // the header stays readable
    EXPECT_EQ(std::string::npos, out.find("0xa5"));
    EXPECT_EQ(std::string::npos, out.find("0x0800"));
}

namespace {
VdspChannel* g_closing = nullptr;
void closeOwnChannel(u32 id, u8 level, i32 status, void* d, u32 n, u32 rid)
{
    onDone(id, level, status, d, n, rid);
    VCORE_CloseChnl(g_closing); // from its own completion: released once the handler is done
}
} // namespace

TEST_F(Engine, ClosingAChannelEndsWhatIsQueuedAndMayComeFromItsOwnCompletion)
{
    VdspChannel* c = lib_->channel(90, 190);
    setMode(90, HOLD);
    for (u32 id = 1; id <= 3; id++)
        EXPECT_EQ(VDSP_PENDING, VCORE_ProcessRequest(c, oneCmdRequest(c, kCfg, onDone, id)));
    VCORE_CloseChnl(c);
    ASSERT_TRUE(waitDone(3));
    for (const Done& d : g_done)
        EXPECT_EQ(VDSP_ERR_DESTROYING, d.status) << d.requestId;
    EXPECT_EQ(nullptr, DMGR_GetChannel(0, 90));
    EXPECT_EQ(nullptr, DMGR_GetConnection(190));
    std::vector<Sent> held;
    {
        std::lock_guard<std::mutex> l(st().lock);
        for (const Sent& s : st().held)
            if (s.channel == 90)
                held.push_back(s);
    }
    ASSERT_EQ(1u, held.size());
    deliver(90, answerOf(held[0], ANSWER, 0)); // for a channel that is gone: dropped
    EXPECT_EQ(0u, queuedTimers());

    g_closing = lib_->channel(91, 191);
    EXPECT_EQ(VDSP_PENDING, VCORE_ProcessRequest(g_closing, oneCmdRequest(g_closing, kCfg, closeOwnChannel, 9)));
    ASSERT_TRUE(waitDone(4));
    EXPECT_EQ(0, g_done[3].status);
    // Released on the answering thread once the handler has returned.
    for (int i = 0; i < 200 && DMGR_GetChannel(0, 91); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(nullptr, DMGR_GetChannel(0, 91));
}

namespace {
VdspChannel* g_moveTo = nullptr;
i32 moveOn(VdspChannel* ch, VcoreRequest* req, GtlMsg*) { return VCORE_MoveRequest(ch, g_moveTo, req); }
const VcoreStateRow kMoveRows[] = {{"move", moveOn}, {"send command", oneCmdSend}, {"check answer", oneCmdCheck}};
const VcoreHandler kMoveHandler = {"move then one command", kMoveRows, 3, 0};
} // namespace

TEST_F(Engine, ARequestMovesToAnotherChannelAndItsCallerStillWaitsForIt)
{
    VdspChannel* from = lib_->channel(95, 195);
    g_moveTo = lib_->channel(96, 196);
    VcoreRequest* r = oneCmdRequest(from, kCfg, nullptr, 0, &kMoveHandler);
    EXPECT_EQ(0, VCORE_ProcessRequest(from, r));
    EXPECT_EQ(0, r->status);
    EXPECT_EQ(from, r->fromChannel);
    free(r->opData);
    free(r);
    EXPECT_EQ(0u, sentOn(95).size());
    EXPECT_EQ(1u, sentOn(96).size());
    EXPECT_EQ(nullptr, VCORE_FrontRequest(from));
    EXPECT_EQ(nullptr, VCORE_FrontRequest(g_moveTo));
    // Refused by a channel being destroyed: completed with that refusal.
    g_moveTo->state = DMGR_CHNL_DESTROYING;
    r = oneCmdRequest(from, kCfg, nullptr, 0, &kMoveHandler);
    EXPECT_EQ(VDSP_ERR_DESTROYING, VCORE_ProcessRequest(from, r));
    free(r->opData);
    free(r);
    g_moveTo->state = DMGR_CHNL_NORMAL;
    EXPECT_EQ(0u, vdsp_stat.vdsp_frames_queued);
}

// Response timers that fire while the receive thread closes their channel: the fire either
// finds the channel whole (and times its request out) or finds nothing; each request ends
// once, and the sanitizer build sees no use of a freed record.
TEST_F(Engine, ATimerFiringAgainstTheChannelsCloseUsesNothingFreed)
{
    setMode(97, HOLD);
    std::atomic<bool> stop{false};
    // Fires in a tight loop, as no timer thread fires: a budget per round keeps them from
    // taking the handler guard again and again ahead of this thread's wait for it (the guard
    // is not fair), which would hold the round up for as long as the firing goes on.
    std::atomic<int> budget{0};
    std::thread timer([&] {
        while (!stop) {
            int b = budget.load();
            if (b > 0 && budget.compare_exchange_weak(b, b - 1))
                VCORE_RespTimeoutHdlr((uintptr_t)0 << 16 | 97);
            else
                std::this_thread::yield();
        }
    });
    const u32 rounds = 300;
    for (u32 i = 0; i < rounds; i++) {
        VdspChannel* c = lib_->channel(97, 197);
        if (!c) {
            ADD_FAILURE() << "no channel in round " << i;
            break;
        }
        budget = 50; // stale fires against the launch
        EXPECT_EQ(VDSP_PENDING, VCORE_ProcessRequest(c, oneCmdRequest(c, kCfg, onDone, i)));
        UT_SemWait(c->seqGuard, UT_WAIT_FOREVER);
        c->awaitDeadline = 0; // due at once
        UT_SemPost(c->seqGuard);
        budget = 200; // fires against the close
        // Now and then the fire comes first: the close then meets a timed-out request.
        if (i % 3 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
        VCORE_CloseChnl(c);
        {
            std::lock_guard<std::mutex> l(st().lock);
            st().held.clear();
        }
    }
    stop = true;
    timer.join();
    ASSERT_TRUE(waitDone(rounds));
    std::vector<u32> ends(rounds, 0);
    for (const Done& d : g_done) {
        EXPECT_TRUE(d.status == VDSP_ERR_TIMEOUT || d.status == VDSP_ERR_DESTROYING) << d.status;
        ASSERT_LT(d.requestId, rounds);
        ends[d.requestId]++;
    }
    for (u32 i = 0; i < rounds; i++)
        EXPECT_EQ(1u, ends[i]) << "request " << i;
    EXPECT_EQ(nullptr, DMGR_GetChannel(0, 97));
    setMode(97, ANSWER);
}
