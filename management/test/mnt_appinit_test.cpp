// The alternative console start: the platform codes it refuses, the control queue's codes that
// end it and those it drops, and one whole start that brings the console side up and is
// stopped through its queue. A program of its own: the start runs Init_Task once per process.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include "management/mnt_uart.h"
#include "platform/li_print.h"
#include "platform/test/console_test_board.h"

namespace {

struct CtrlRecord {
    long mtype;
    u8 code[1];
};

void sendCode(i32 qid, const std::vector<int>& codes)
{
    for (int c : codes) {
        CtrlRecord r = {APP_CTRL_TYPE, {static_cast<u8>(c < 0 ? 0 : c)}};
        ASSERT_EQ(0, msgsnd(qid, &r, c < 0 ? 0 : 1, IPC_NOWAIT)) << c; // -1: an empty record
    }
}

u32 queued(i32 qid)
{
    struct msqid_ds ds;
    return msgctl(qid, IPC_STAT, &ds) == 0 ? static_cast<u32>(ds.msg_qnum) : 0xFFFFFFFFu;
}

// Records already waiting and records sent while it looks: the first Ctrl-C or stop code ends
// the wait; what came before it is dropped, what came after it stays queued.
TEST(AppCtrlQueue, ACtrlCOrTheStopCodeEndsTheWaitOtherRecordsAreDropped)
{
    struct Case {
        std::vector<int> before, later;
        i32 ends;
        u32 left;
    } cases[] = {
        {{APP_CTRL_CTRLC}, {}, APP_CTRL_CTRLC, 0},
        {{APP_CTRL_STOP}, {}, APP_CTRL_STOP, 0},
        {{'a', -1, 0x04, APP_CTRL_CTRLC, 'b'}, {}, APP_CTRL_CTRLC, 1},
        {{'q'}, {'x', APP_CTRL_STOP}, APP_CTRL_STOP, 0},
        {{}, {APP_CTRL_CTRLC, APP_CTRL_STOP}, APP_CTRL_CTRLC, 1},
    };
    for (const Case& c : cases) {
        i32 q = (i32)msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(q, 0);
        sendCode(q, c.before);
        auto wait = std::async(std::launch::async, [q] { return app_WaitCtrlStop(q); });
        sendCode(q, c.later);
        ASSERT_EQ(std::future_status::ready, wait.wait_for(std::chrono::seconds(10))) << c.ends;
        EXPECT_EQ(c.ends, wait.get());
        EXPECT_EQ(c.left, queued(q)) << c.ends;
        msgctl(q, IPC_RMID, nullptr);
    }
}

TEST(AppCtrlQueue, AQueueRemovedUnderTheWaitEndsIt)
{
    i32 q = (i32)msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(q, 0);
    sendCode(q, {'a'});
    auto wait = std::async(std::launch::async, [q] { return app_WaitCtrlStop(q); });
    msgctl(q, IPC_RMID, nullptr);
    ASSERT_EQ(std::future_status::ready, wait.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(-1, wait.get());
}

// An unknown platform starts nothing; a known one brings the console side up (the start gates
// open, the print channels are there) and ends, its queue removed, on the stop code.
TEST(AppStart, UnknownPlatformsStartNothingAKnownOneRunsUntilStopped)
{
    for (int code : {0, 10, 13, 255}) {
        EXPECT_EQ(-1, Application_Initialize(static_cast<u8>(code))) << code;
        EXPECT_EQ(-1, qAppCtrl.load()) << code;
        EXPECT_EQ(LI_LINE_CLOSED, LI_GetPrintLine(0)) << "console side started for platform " << code;
    }
    contest::TempRoot root; // no serial port: line 0 reads nothing and drops its output
    auto run = std::async(std::launch::async, [] { return Application_Initialize(APP_PLATFORM_D805); });
    auto gates = std::async(std::launch::async, [] { return WaitTaskStartEventNormal() + WaitTaskStartEvent(); });
    ASSERT_EQ(std::future_status::ready, gates.wait_for(std::chrono::seconds(10)))
        << "Init_Task never opened its gates";
    EXPECT_EQ(0, gates.get());
    EXPECT_EQ(0, LI_GetPrintLine(0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (qAppCtrl.load() < 0 && std::chrono::steady_clock::now() < deadline)
        usleep(1000);
    i32 q = qAppCtrl.load();
    ASSERT_GE(q, 0) << "no control queue";
    EXPECT_EQ(std::future_status::timeout, run.wait_for(std::chrono::milliseconds(50))) << "ended before any code";
    sendCode(q, {'z', APP_CTRL_STOP});
    ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0, run.get());
    EXPECT_EQ(-1, qAppCtrl.load());
    EXPECT_EQ(0xFFFFFFFFu, queued(q)) << "the control queue is left behind";
}

} // namespace
