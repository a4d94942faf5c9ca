// The transport and the DSPE adapter against simboard's DSP model, through the DSPE socket
// family: answers in the wire form, the model's test controls and a dropped link.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/board_dev.h"
#include "platform/board_dev_wire.h"
#include "platform/board_dsp_wire.h"
#include "sim/sim_test_board.h"
#include "vdsp/test/dsp_board_suite.h"
#include "vdsp/gtl.h"
#include "vdsp/teth.h"

namespace {

// A received message, as the transport's callback got it.
struct Got {
    u32 device;
    u16 flags, channel;
    std::vector<u8> fifo;
    u8 type() const { return fifo.size() > 2 ? fifo[2] : 0xFF; }
    u16 fcode() const { return fifo.size() > 5 ? (u16)(fifo[4] | fifo[5] << 8) : 0; }
    u16 word(size_t at) const { return fifo.size() > at + 1 ? (u16)(fifo[at] | fifo[at + 1] << 8) : 0; }
};

std::mutex g_lock;
std::condition_variable g_cv;
std::deque<Got> g_got;

i32 onRead(u32 dev, GtlMsg* m)
{
    Got g{dev, m->flags, m->channel, std::vector<u8>(m->fifo, m->fifo + m->fifoSize)};
    std::lock_guard<std::mutex> l(g_lock);
    g_got.push_back(g);
    g_cv.notify_all();
    return 0;
}

// The next message within ms, or false.
bool next(Got& out, int ms)
{
    std::unique_lock<std::mutex> l(g_lock);
    if (!g_cv.wait_for(l, std::chrono::milliseconds(ms), [] { return !g_got.empty(); }))
        return false;
    out = g_got.front();
    g_got.pop_front();
    return true;
}

// A command record in the library's host-order layout: length, index, type, class, code,
// reserved word, parameters; then the closing zero word.
std::vector<u8> command(u8 index, u8 type, u8 cls, u16 fcode, std::vector<u16> params)
{
    u8 len = (u8)(8 + 2 * params.size());
    std::vector<u8> c = {len, index, type, cls, (u8)fcode, (u8)(fcode >> 8), 0, 0};
    for (u16 p : params) {
        c.push_back((u8)p);
        c.push_back((u8)(p >> 8));
    }
    while (c.size() % 4)
        c.push_back(0);
    return c;
}

i32 send(u16 channel, std::vector<u8> fifo)
{
    fifo.insert(fifo.end(), {0, 0, 0, 0});
    GtlMsg m{3, (u16)fifo.size(), channel, 0, (u32)fifo.size(), fifo.data()};
    return GTL_Write(0, &m);
}

class DspBoard : public DspBoardSuite {
protected:
    static void SetUpTestSuite()
    {
        upBoard();
        ASSERT_EQ(0, GTL_Init(onRead));
        ASSERT_EQ(0, GTL_Open(0));
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(0, GTL_Shutdown());
        downBoard();
    }
    void SetUp() override
    {
        std::lock_guard<std::mutex> l(g_lock);
        g_got.clear();
        ASSERT_EQ("ok", board_->ctl("dsp rx clear"));
    }
};

TEST_F(DspBoard, CommandsAreAnsweredInWireFormWithIndexAndChannelEchoed)
{
    EXPECT_NE(std::string::npos, board_->ctl("dsp show").find("registered=1"));
    ASSERT_EQ(0, send(0xFFFF, command(7, 0, 6, 0x0040, {1, 2})));
    Got a;
    ASSERT_TRUE(next(a, 3000));
    EXPECT_EQ(0u, a.device);
    EXPECT_EQ(3, a.flags);
    EXPECT_EQ(0xFFFF, a.channel);
    ASSERT_EQ(12u, a.fifo.size());
    EXPECT_EQ(10, a.fifo[0]); // length: header and the status word
    EXPECT_EQ(7, a.fifo[1]);  // index echoed
    EXPECT_EQ(2, a.fifo[2]);  // type: response
    EXPECT_EQ(6, a.fifo[3]);  // class
    EXPECT_EQ(0x0040, a.fcode());
    EXPECT_EQ(0, a.word(8)); // status

    // A batch: one answer per command in one message, in order; a new channel comes back.
    std::vector<u8> batch = command(1, 0, 6, 0x0010, {});
    std::vector<u8> second = command(2, 1, 2, 0x0025, {});
    batch.insert(batch.end(), second.begin(), second.end());
    ASSERT_EQ(0, send(3, batch));
    ASSERT_TRUE(next(a, 3000));
    EXPECT_EQ(3, a.channel);
    ASSERT_EQ(12u + 12u + 4u, a.fifo.size());
    EXPECT_EQ(0x0010, a.fcode());
    EXPECT_EQ(0, a.word(10)); // the first free channel
    EXPECT_EQ(2, a.fifo[12 + 1]);
    EXPECT_EQ(4, a.fifo[12 + 2]); // a query's answer
    EXPECT_EQ("ok ffff:0040 0003:0010,0025", board_->ctl("dsp rx"));
    EXPECT_EQ("ok 0010,0025", board_->ctl("dsp rx 3"));
}

TEST_F(DspBoard, TestControlsMuteLateTwiceAndStatus)
{
    Got a;
    ASSERT_EQ("ok", board_->ctl("dsp mute 1"));
    ASSERT_EQ(0, send(5, command(1, 0, 2, 0x0041, {})));
    EXPECT_FALSE(next(a, 500)); // the library's time-out would end this request
    ASSERT_EQ(0, send(5, command(2, 0, 2, 0x0042, {})));
    ASSERT_TRUE(next(a, 3000));
    EXPECT_EQ(0x0042, a.fcode());
    EXPECT_EQ("ok 0041,0042", board_->ctl("dsp rx 5"));

    // A late answer still comes before the answers made after it.
    ASSERT_EQ("ok", board_->ctl("dsp late 300"));
    ASSERT_EQ(0, send(5, command(3, 0, 2, 0x0043, {})));
    ASSERT_EQ(0, send(5, command(4, 0, 2, 0x0044, {})));
    ASSERT_TRUE(next(a, 3000));
    EXPECT_EQ(0x0043, a.fcode());
    ASSERT_TRUE(next(a, 3000));
    EXPECT_EQ(0x0044, a.fcode());

    ASSERT_EQ("ok", board_->ctl("dsp twice"));
    ASSERT_EQ(0, send(5, command(5, 0, 2, 0x0045, {})));
    ASSERT_TRUE(next(a, 3000));
    ASSERT_TRUE(next(a, 3000));
    EXPECT_EQ(0x0045, a.fcode());
    EXPECT_EQ(5, a.fifo[1]);

    ASSERT_EQ("ok", board_->ctl("dsp status 0x0046 0x1234"));
    ASSERT_EQ(0, send(5, command(6, 0, 2, 0x0046, {})));
    ASSERT_TRUE(next(a, 3000));
    EXPECT_EQ(0x1234, a.word(8));
    ASSERT_EQ("ok", board_->ctl("dsp status 0x0046 off"));
    EXPECT_FALSE(next(a, 200)); // answered once only
}

TEST_F(DspBoard, EventsAndTheFamilysOtherKindsReachTheCallback)
{
    struct Row {
        const char* ctl;
        u16 flags;
        u16 channel;
        u8 type;
        u16 fcode;
    } rows[] = {
        {"dsp event 2 4 0x800d 5 0 0", 3, 4, 3, 0x800D},
        {"dsp raise 2 6 3 0xffff 0x9333 1", 1, 0xFFFF, 3, 0x9333},
        {"dsp raise 3 6 3 0xffff 0x9333 1", 0, 0xFFFF, 6, 0x9333}, // kind 3 keeps the wire order
    };
    for (const Row& r : rows) {
        ASSERT_EQ("ok", board_->ctl(r.ctl)) << r.ctl;
        Got a;
        ASSERT_TRUE(next(a, 3000)) << r.ctl;
        EXPECT_EQ(r.flags, a.flags) << r.ctl;
        EXPECT_EQ(r.channel, a.channel) << r.ctl;
        EXPECT_EQ(r.type, a.type()) << r.ctl;
        EXPECT_EQ(r.fcode, a.fcode()) << r.ctl;
    }
}

TEST_F(DspBoard, ADroppedLinkAnnouncesItselfAndLosesCommandsUntilItIsBack)
{
    Got a;
    ASSERT_EQ("ok", board_->ctl("dsp link down"));
    ASSERT_TRUE(next(a, 3000));
    EXPECT_EQ(0x9333, a.fcode());
    EXPECT_EQ(3, a.type());
    EXPECT_EQ(0, a.word(8));
    ASSERT_EQ(0, send(0xFFFF, command(1, 0, 6, 0x0050, {})));
    EXPECT_FALSE(next(a, 500));
    ASSERT_EQ("ok", board_->ctl("dsp link up"));
    ASSERT_TRUE(next(a, 3000));
    EXPECT_EQ(0x9333, a.fcode());
    EXPECT_EQ(1, a.word(8));
    ASSERT_EQ(0, send(0xFFFF, command(2, 0, 6, 0x0051, {})));
    ASSERT_TRUE(next(a, 3000));
    EXPECT_EQ(0x0051, a.fcode());
    EXPECT_EQ("ok ffff:0051", board_->ctl("dsp rx"));
}

TEST_F(DspBoard, MalformedFamilyRequestsNeverStopTheBoard)
{
    // A socket of our own that sends what no adapter would: short, oversized, wrong counts.
    int s = brd_dev_connect();
    ASSERT_GE(s, 0);
    u8 req[BRDW_REQ_HDR] = {BRDW_OP_DSP_SOCKET};
    brdw_put32(req + 4, 27);
    brdw_put32(req + 8, SOCK_RAW);
    brdw_put32(req + 12, 0x889B);
    ASSERT_TRUE(brdw_send(s, req, sizeof req, -1));
    u8 rep[BRDW_REP_HDR];
    ASSERT_EQ((ssize_t)sizeof rep, recv(s, rep, sizeof rep, 0));
    EXPECT_EQ(0u, brdw_get32(rep));
    std::vector<std::vector<u8>> junk = {
        {1},
        std::vector<u8>(BRDW_DSP_HDR, 0),
        std::vector<u8>(BRDW_DSP_HDR + BRDW_DSP_BUF, 0),  // count 0
        std::vector<u8>(BRDW_DSP_HDR + 2 * BRDW_DSP_BUF), // count says 1
        std::vector<u8>(BRDW_DSP_MAX_MSG + 100, 0xFF),
    };
    junk[2][0] = BRDW_DSP_FRAME;
    junk[3][0] = BRDW_DSP_FRAME;
    brdw_put32(&junk[3][4], 1);
    for (const auto& j : junk)
        EXPECT_EQ((ssize_t)j.size(), send(s, j.data(), j.size(), MSG_NOSIGNAL));
    // An option request for a socket that does not exist, and a bad option.
    int o = brd_dev_connect();
    ASSERT_GE(o, 0);
    u8 opt[BRDW_REQ_HDR] = {BRDW_OP_DSP_OPTION};
    brdw_put32(opt + 4, 0xFFFFFF);
    ASSERT_TRUE(brdw_send(o, opt, sizeof opt, -1));
    ASSERT_EQ((ssize_t)sizeof rep, recv(o, rep, sizeof rep, 0));
    EXPECT_EQ((u32)-EBADF, brdw_get32(rep));
    close(o);
    close(s);

    EXPECT_EQ("ok pong", board_->ctl("ping"));
    ASSERT_EQ(0, send(0xFFFF, command(9, 0, 6, 0x0060, {})));
    Got a;
    ASSERT_TRUE(next(a, 3000));
    EXPECT_EQ(0x0060, a.fcode());
}

} // namespace
