// Input channels: keys from the serial port and the line interfaces into the queues.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <chrono>
#include <deque>

#include "console_test_board.h"
#include "platform/comm.h"
#include "platform/li_input.h"
#include "platform/li_print.h"
#include "platform/mt_print.h"

namespace {

using contest::Pty;
using contest::TempRoot;

// A line interface that hands out scripted keys.
struct Keys {
    static std::mutex lock;
    static std::deque<u8> pending;
    // Returns 1 with a key stored, or 0 at once when none is waiting, in which case the output
    // byte stays untouched.
    static int recv(u8* c, void*)
    {
        std::lock_guard<std::mutex> g(lock);
        if (pending.empty())
            return 0;
        *c = pending.front();
        pending.pop_front();
        return 1;
    }
    static void type(const std::string& s)
    {
        std::lock_guard<std::mutex> g(lock);
        pending.insert(pending.end(), s.begin(), s.end());
    }
};
std::mutex Keys::lock;
std::deque<u8> Keys::pending;

class InputChannels : public ::testing::Test {
protected:
    void SetUp() override
    {
        COMM_Initialize(0);
        LI_PrnInitialize(0);
        LI_InpInitialize();
        int d = 0;
        COMM_Open_Line_IF(2, Keys::recv, nullptr, nullptr, nullptr, nullptr, nullptr, &d, sizeof d);
        COMM_Open_Line_IF(3, Keys::recv, nullptr, nullptr, nullptr, nullptr, nullptr, &d, sizeof d);
        // The queue is static and outlives a test, so keys left over from the one before are
        // removed here.
        Keys::pending.clear();
    }
    void TearDown() override
    {
        for (int ch = 0; ch < LI_CHANNEL_COUNT; ch++) {
            LI_CloseInput(ch);
            LI_ClosePrint(ch);
        }
        COMM_Close_Line_IF(2);
        COMM_Close_Line_IF(3);
    }
    // Runs the pump's input step until n keys were moved (or a limit of passes).
    static void pump(int passes = 50)
    {
        // The number of passes is fixed, whatever is waiting. The default of 50 is ample for the
        // scripted texts, the longest being the six keys of "login\n".
        for (int i = 0; i < passes; i++)
            LI_PutCharAll();
    }
    static std::string drain(int ch)
    {
        std::string s;
        u8 c;
        // Zero means a key was read, and every other result ends the loop. A closed channel or one
        // with reading off therefore also gives an empty string.
        while (LI_GetCharInput(ch, &c) == 0)
            s.push_back(static_cast<char>(c));
        return s;
    }

    TempRoot root;
};

TEST_F(InputChannels, ClosedChannelResults)
{
    u8 c;
    EXPECT_EQ(-2, LI_GetCharInput(0, &c));
    EXPECT_EQ(-2, mt_getchar(&c));
    EXPECT_EQ(-2, LI_PutCharInput(0));
    // A channel number out of range gives -1, where a closed channel gives -2.
    EXPECT_EQ(-1, LI_GetCharInput(10, &c));
    EXPECT_EQ(-2, LI_GetIputLine(0));
    EXPECT_EQ(-2, LI_ChangeIputLine(0, 3));
    EXPECT_EQ(-1, LI_LockInputLine(0));
    EXPECT_EQ(-1, LI_UnlockInputLine(0));
    EXPECT_EQ(-1, LI_GetInputMode(0));
    mt_flush(); // nothing to do, must not fail
}

TEST_F(InputChannels, KeysTravelInOrderOneMessageEach)
{
    ASSERT_EQ(0, LI_OpenInput(0, 2, 1024, 1));
    struct msqid_ds ds;
    // Asks the kernel for the queue's real state: access for the owner alone, and the requested
    // capacity in bytes.
    ASSERT_EQ(0, msgctl(g_InpDrv[0].queueId, IPC_STAT, &ds));
    EXPECT_EQ(0600u, ds.msg_perm.mode & 0777u);
    EXPECT_EQ(1024u, ds.msg_qbytes);

    Keys::type("login\n");
    // One key is moved by hand so that the byte count below sees a single message; the pump then
    // moves the other five.
    EXPECT_EQ(1, LI_PutCharInput(0));
    ASSERT_EQ(0, msgctl(g_InpDrv[0].queueId, IPC_STAT, &ds));
    EXPECT_EQ(1u, ds.msg_cbytes) << "one byte per key";
    pump();
    EXPECT_EQ(0, LI_PutCharInput(0)) << "nothing typed";
    u8 c;
    // mt_getchar reads channel 0, so drain(0) continues with the second key.
    ASSERT_EQ(0, mt_getchar(&c));
    EXPECT_EQ('l', c);
    EXPECT_EQ("ogin\n", drain(0));
    EXPECT_EQ(-1, mt_getchar(&c)) << "nothing queued";
}

TEST_F(InputChannels, SecondEnabledChannelOnALineIsRefused)
{
    ASSERT_EQ(0, LI_OpenInput(0, 2, 1024, 1));
    EXPECT_EQ(-1, LI_OpenInput(1, 2, 1024, 1));
    EXPECT_EQ(-1, LI_OpenInput(0, 3, 1024, 1)) << "already open";
    ASSERT_EQ(0, LI_OpenInput(1, 3, 1024, 1));
    EXPECT_EQ(-1, LI_ChangeIputLine(1, 2)) << "line 2 has an enabled channel";
    EXPECT_EQ(3, LI_GetIputLine(1));

    // A disabled channel does not hold its line.
    LI_ChangeInputState(0, 1, 0, 1, 1);
    // The old line is returned and also kept as the channel's backup.
    EXPECT_EQ(3, LI_ChangeIputLine(1, 2));
    EXPECT_EQ(2, LI_GetIputLine(1));
    EXPECT_EQ(3, g_InpDrv[1].backup.load());
}

TEST_F(InputChannels, DisabledChannelDiscardsAndReadOffHidesKeys)
{
    ASSERT_EQ(0, LI_OpenInput(0, 2, 1024, 1));
    // The last argument selects how the read, enable and block values are applied: 1 ANDs them
    // with the current flags, 0 ORs them. Here the single 0 clears enable and the other two flags
    // keep their state.
    LI_ChangeInputState(0, 1, 0, 1, 1); // enable off
    Keys::type("ab");
    pump();
    EXPECT_TRUE(Keys::pending.empty()) << "the keys were taken from the line";
    LI_ChangeInputState(0, 0, 1, 0, 0); // enable on
    EXPECT_EQ("", drain(0)) << "keys taken while disabled are gone";

    Keys::type("cd");
    pump();
    // Reading off leaves the keys in the queue. The reader sees -1 as if nothing were queued, and
    // gets "cd" once reading is back on.
    LI_ChangeInputState(0, 0, 1, 1, 1); // read off
    u8 c;
    EXPECT_EQ(-1, LI_GetCharInput(0, &c));
    LI_ChangeInputState(0, 1, 0, 0, 0); // read on
    EXPECT_EQ("cd", drain(0));

    Keys::type("xyz");
    pump();
    mt_flush();
    EXPECT_EQ("", drain(0));
}

TEST_F(InputChannels, FullQueueDropsWithoutBlockFlagAndLeavesTheKeyOnTheLineWithIt)
{
    // Two bytes of capacity hold exactly two keys, and the block flag starts off.
    ASSERT_EQ(0, LI_OpenInput(0, 2, 2, 0));
    Keys::type("123");
    EXPECT_EQ(1, LI_PutCharInput(0));
    EXPECT_EQ(1, LI_PutCharInput(0));
    EXPECT_EQ(0, LI_PutCharInput(0)) << "full: the key is dropped";
    EXPECT_EQ("12", drain(0));
    // Taken as a baseline after the first loss, so the final check covers the blocking part alone.
    const u32 dropped = g_InpDrv[0].dropped.load();

    // With the block flag the pump never waits (it also drains the print queues that the
    // reader may be waiting on): the key stays on its line until there is room.
    LI_ChangeInputState(0, 0, 0, 1, 0); // block on
    Keys::type("456");
    EXPECT_EQ(1, LI_PutCharInput(0));
    EXPECT_EQ(1, LI_PutCharInput(0));
    EXPECT_EQ(0, LI_PutCharInput(0)) << "full: returns at once";
    EXPECT_EQ(0, LI_PutCharInput(0));
    {
        std::lock_guard<std::mutex> g(Keys::lock);
        EXPECT_EQ(1u, Keys::pending.size()) << "the key is still on the line";
    }
    u8 c;
    ASSERT_EQ(0, LI_GetCharInput(0, &c));
    EXPECT_EQ('4', c);
    // Reading '4' made room for one key, so '6' now leaves the line.
    EXPECT_EQ(1, LI_PutCharInput(0));
    EXPECT_EQ("56", drain(0));
    EXPECT_EQ(dropped, g_InpDrv[0].dropped.load()) << "nothing was lost";
}

TEST_F(InputChannels, LockIsExclusivePerLine)
{
    ASSERT_EQ(0, LI_OpenInput(0, 2, 1024, 1));
    ASSERT_EQ(0, LI_OpenInput(1, 3, 1024, 1));
    // Two channels on one line: move channel 1 over while channel 0 is disabled.
    LI_ChangeInputState(0, 1, 0, 1, 1);
    ASSERT_EQ(3, LI_ChangeIputLine(1, 2));
    LI_ChangeInputState(0, 0, 1, 0, 0);
    EXPECT_EQ(0, LI_LockInputLine(0));
    EXPECT_EQ(1, LI_GetInputMode(0));
    EXPECT_EQ(-1, LI_LockInputLine(1)) << "channel 0 holds line 2";
    EXPECT_EQ(0, LI_UnlockInputLine(0));
    // Succeeds only after channel 0 has let go, which shows that the lock belongs to the line and
    // not to the channel.
    EXPECT_EQ(0, LI_LockInputLine(1));
}

TEST_F(InputChannels, SerialKeysReachTheConsoleChannel)
{
    Pty pty(root.root());
    // SetUp initialised the line layer before the pseudo terminal existed, so it is initialised
    // again now that the terminal is in place.
    COMM_Initialize(0);
    ASSERT_EQ(0, LI_OpenInput(0, 0, 1024, 1));
    pty.type("ok\r");
    std::string got;
    // Bytes cross the terminal asynchronously. The loop polls until three have arrived and gives
    // up after 2000 passes of about a millisecond, so a lost key fails the test instead of hanging
    // it.
    for (int i = 0; i < 2000 && got.size() < 3; i++) {
        LI_PutCharAll();
        got += drain(0);
        if (got.size() < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ("ok\n", got) << "the carriage return arrives as line feed";
}

} // namespace
