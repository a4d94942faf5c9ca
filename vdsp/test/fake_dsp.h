// The library's engine over a hand-driven fake adapter (in place of the DSPE one): device 0
// with 400 channels, and a fake DSP thread that answers what is written, per channel as
// the test sets it: answer, stay mute, answer twice, with a status, a wrong function code or
// a wrong type, hold the answer for the test to deliver, or refuse the write.
#ifndef VEXA_VDSP_TEST_FAKE_DSP_H
#define VEXA_VDSP_TEST_FAKE_DSP_H

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "vdsp/dmgr.h"
#include "vdsp/gtl.h"
#include "vdsp/ut_log.h"
#include "vdsp/ut_timer.h"
#include "vdsp/vcore.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_params.h"

extern GtlItfRow astItfList[];

namespace fake {

enum Mode { ANSWER, MUTE, TWICE, STATUS, WRONG_FCODE, WRONG_TYPE, HOLD, REFUSE };

struct Sent {
    u16 channel;
    std::vector<u8> fifo;
    u8 index() const { return fifo.size() > 1 ? fifo[1] : 0; }
    u16 fcode() const { return fifo.size() > 5 ? (u16)(fifo[4] | fifo[5] << 8) : 0; }
};

struct State {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<Sent> toAnswer;
    std::vector<Sent> sent; // every write, in order
    std::vector<Sent> held; // writes of channels in HOLD
    std::map<u16, Mode> mode;
    std::map<u16, u16> status;
    // Per function code, over the channel's mode: MUTE, REFUSE, or STATUS with its status word.
    std::map<u16, std::pair<Mode, u16>> byFcode;
    u16 nextChannel = 100; // the channel number a create-channel answer gives
    bool stop = false;
};

inline State& st()
{
    static State s;
    return s;
}

inline int g_handle;

inline std::vector<u8> cmd(u8 len, u8 index, u8 type, u8 cls, u16 fcode, std::vector<u16> params)
{
    std::vector<u8> c = {len, index, type, cls, (u8)fcode, (u8)(fcode >> 8), 0, 0};
    for (u16 p : params) {
        c.push_back((u8)p);
        c.push_back((u8)(p >> 8));
    }
    while (c.size() % 4)
        c.push_back(0);
    return c;
}

// Delivers a message as the receive thread would (flags 3, the fifo as given).
inline void deliver(u16 channel, std::vector<u8> fifo, u16 flags = 3)
{
    GtlMsg m{flags, (u16)fifo.size(), channel, 0, (u32)fifo.size(), fifo.data()};
    VCORE_GTLReadCallback(0, &m);
}

// The answer of a written message: one answer per command, the index on each as written.
typedef std::map<u16, std::pair<Mode, u16>> ByFcode;

inline std::vector<u8> answerOf(const Sent& s, Mode mode, u16 status, const ByFcode* byFcode = nullptr,
                                u16* nextChannel = nullptr)
{
    static u16 ownNext = 100;
    if (!nextChannel)
        nextChannel = &ownNext;
    std::vector<u8> out;
    size_t at = 0;
    int n = 0;
    while (at + 6 <= s.fifo.size() && s.fifo[at] >= 6) {
        u8 len = s.fifo[at];
        u8 type = s.fifo[at + 2], cls = s.fifo[at + 3];
        u16 f = (u16)(s.fifo[at + 4] | s.fifo[at + 5] << 8);
        u8 atype = type == 0 ? 2 : 4;
        if (mode == WRONG_TYPE)
            atype = 4;
        if (mode == WRONG_FCODE)
            f = (u16)(f + 1);
        u16 st = status;
        if (byFcode && (mode == ANSWER || mode == STATUS)) {
            auto it = byFcode->find(f);
            if (it != byFcode->end() && it->second.first == STATUS)
                st = it->second.second;
        }
        // Creations answer with the new number: a channel (0x0010), a participant's
        // channel (0x9312) or a conference (0x9310, below 64).
        static u16 nextConf = 3;
        bool numbered = (f == 0x0010 || f == 0x9310 || f == 0x9312) && atype == 2;
        u16 number = !numbered ? 0 : f == 0x9310 ? (u16)(nextConf++ % 64) : (*nextChannel)++;
        std::vector<u8> a = numbered ? cmd(12, s.fifo[at + 1], atype, cls, f, {st, number})
                                     : cmd(10, s.fifo[at + 1], atype, cls, f, {st});
        out.insert(out.end(), a.begin(), a.end());
        n++;
        at += (len + 3u) & ~3u;
    }
    if (n > 1)
        out.insert(out.end(), {0, 0, 0, 0});
    return out;
}

inline i32 fakeOpen(u32, void*, u32, void** h)
{
    *h = &g_handle;
    return 0;
}
inline i32 fakeClose(void*) { return 0; }
inline i32 fakeReset(void*) { return 0; }
inline i32 fakeShutdown() { return 0; }
inline i32 fakeWrite(void*, GtlMsg* m)
{
    Sent s{m->channel, std::vector<u8>(m->fifo, m->fifo + m->fifoSize)};
    std::lock_guard<std::mutex> l(st().lock);
    st().sent.push_back(s);
    Mode md = st().mode.count(m->channel) ? st().mode[m->channel] : ANSWER;
    auto byF = st().byFcode.find(s.fcode());
    if (md == REFUSE || (byF != st().byFcode.end() && byF->second.first == REFUSE))
        return GTL_ERR_ADAPTER;
    if (md == HOLD)
        st().held.push_back(s);
    else
        st().toAnswer.push_back(s);
    st().cv.notify_all();
    return 0;
}
inline i32 fakeInit(GtlReadCb, GtlAdapterOps* ops, GtlDevEntry*, u32)
{
    *ops = {fakeOpen, fakeClose, fakeReset, fakeWrite, fakeShutdown};
    return 0;
}

// The fake DSP: answers on its own thread, as the receive thread would deliver them.
inline void dspLoop()
{
    std::unique_lock<std::mutex> l(st().lock);
    while (!st().stop) {
        if (st().toAnswer.empty()) {
            st().cv.wait(l);
            continue;
        }
        Sent s = st().toAnswer.front();
        st().toAnswer.pop_front();
        Mode md = st().mode.count(s.channel) ? st().mode[s.channel] : ANSWER;
        u16 status = md == STATUS ? st().status[s.channel] : 0;
        u16 fc = s.fcode();
        if (st().byFcode.count(fc) && st().byFcode[fc].first == MUTE)
            md = MUTE;
        ByFcode byF = st().byFcode;    // read under the lock: the test changes it meanwhile
        u16* next = &st().nextChannel; // the fake DSP thread's alone
        l.unlock();
        if (md != MUTE) {
            std::vector<u8> a = answerOf(s, md, status, &byF, next);
            deliver(s.channel, a);
            if (md == TWICE)
                deliver(s.channel, a);
        }
        l.lock();
    }
}

inline void setMode(u16 channel, Mode m, u16 status = 0)
{
    std::lock_guard<std::mutex> l(st().lock);
    st().mode[channel] = m;
    st().status[channel] = status;
}

inline std::vector<Sent> sentOn(u16 channel)
{
    std::lock_guard<std::mutex> l(st().lock);
    std::vector<Sent> v;
    for (const Sent& s : st().sent)
        if (s.channel == channel)
            v.push_back(s);
    return v;
}

// Library start over the fake adapter, with the given response time.
class Library {
public:
    explicit Library(u32 responseTime)
    {
        saved_ = astItfList[0].init;
        astItfList[0].init = fakeInit;
        EXPECT_EQ(0, UT_Init());
        EXPECT_EQ(0, DMGR_Init());
        EXPECT_EQ(0, VCORE_Init());
        stVDSPConfig_g.responseTime = responseTime;
        EXPECT_EQ(0, GTL_Init(VCORE_GTLReadCallback));
        EXPECT_EQ(0, GTL_Open(0));
        VdspDevice d;
        EXPECT_EQ(0, DMGR_BuildDevice(&d, 0, 0, 400, 0, 0));
        EXPECT_EQ(0, DMGR_AddDevice(&d));
        dev = DMGR_GetDevice(0);
        EXPECT_NE(nullptr, VCORE_InitChannel(dev, DMGR_SUPERVISOR, nullptr));
        {
            std::lock_guard<std::mutex> l(st().lock);
            st().stop = false;
        }
        dsp_ = std::thread(dspLoop);
    }
    ~Library()
    {
        {
            std::lock_guard<std::mutex> l(st().lock);
            st().stop = true;
            st().cv.notify_all();
        }
        dsp_.join();
        GTL_Shutdown();
        for (u16 c = 0; c < dev->channels; c++)
            if (dev->channelTable[c])
                VCORE_CloseChnl(dev->channelTable[c]);
        VCORE_CloseChnl(&dev->supervisor);
        VCORE_Close();
        DMGR_Close();
        UT_Close();
        astItfList[0].init = saved_;
    }
    // A VoIP connection on MSP channel ch with connection id conId.
    VdspChannel* channel(u16 ch, u32 conId, VdspEventCallback cb = nullptr)
    {
        VdspChannel t{};
        t.uiConId = conId;
        t.channelType = VDSP_CHNL_VOIP;
        t.eventCb = cb;
        t.params = malloc(sizeof(VdspVoipParams));
        std::memcpy(t.params, DMGR_GetChnlDefaults(VDSP_CHNL_VOIP), sizeof(VdspVoipParams));
        return VCORE_InitChannel(dev, ch, &t);
    }
    VdspDevice* dev = nullptr;

private:
    GtlAdapterInit saved_;
    std::thread dsp_;
};

// What the fake has been given, and resetting what it was told.
inline std::vector<Sent> sentAll()
{
    std::lock_guard<std::mutex> l(st().lock);
    return st().sent;
}

inline void clearSent()
{
    std::lock_guard<std::mutex> l(st().lock);
    st().sent.clear();
}

inline void failFcode(u16 fcode, Mode m, u16 status = 0)
{
    std::lock_guard<std::mutex> l(st().lock);
    st().byFcode[fcode] = {m, status};
}

inline void resetFake()
{
    std::lock_guard<std::mutex> l(st().lock);
    st().byFcode.clear();
    st().mode.clear();
    st().status.clear();
    st().sent.clear();
}

// A test suite over the fake DSP: the library started with the fake as its adapter, device 0
// open, answers within responseSeconds; undone after the suite.
template <u32 responseSeconds>
class FakeDspSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        saved_ = astItfList[0].init;
        astItfList[0].init = fakeInit;
        ASSERT_EQ(0, VDSP_Init());
        stVDSPConfig_g.responseTime = responseSeconds;
        {
            std::lock_guard<std::mutex> l(st().lock);
            st().stop = false;
        }
        dsp_ = new std::thread(dspLoop);
        ASSERT_EQ(0, VDSP_OpenDevice(0, nullptr));
    }
    static void TearDownTestSuite()
    {
        {
            std::lock_guard<std::mutex> l(st().lock);
            st().stop = true;
            st().cv.notify_all();
        }
        dsp_->join();
        delete dsp_;
        EXPECT_EQ(0, VDSP_Close());
        astItfList[0].init = saved_;
    }
    static inline GtlAdapterInit saved_ = nullptr;
    static inline std::thread* dsp_ = nullptr;
};

} // namespace fake

#endif
