// Print channels: queueing and cutting, the drain, rebinding, blocking; the print functions.
#include <errno.h>
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>

#include "console_test_board.h"
#include "platform/board_state.h"
#include "platform/comm.h"
#include "platform/li_input.h"
#include "platform/li_print.h"
#include "platform/mt_print.h"

namespace {

using contest::Pty;
using contest::TempRoot;

// A line interface that records each block written to it.
struct Recorder {
    static std::mutex lock;
    static std::map<int, std::vector<std::string>> writes; // by line
    // Files the block under the line number that data points to. One list element per call lets
    // tests count writes as well as compare text, and building the string with its length keeps
    // zero bytes.
    static int sendPacket(const u8* b, u32 n, void* data, COMM_LINE_IF*)
    {
        std::lock_guard<std::mutex> g(lock);
        writes[*static_cast<int*>(data)].emplace_back(reinterpret_cast<const char*>(b), n);
        return static_cast<int>(n);
    }
    // Returns a copy made under the lock. A line that was never written gives an empty list.
    static std::vector<std::string> on(int line)
    {
        std::lock_guard<std::mutex> g(lock);
        return writes[line];
    }
    static void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        writes.clear();
    }
};
std::mutex Recorder::lock;
std::map<int, std::vector<std::string>> Recorder::writes;

class PrintChannels : public ::testing::Test {
protected:
    void SetUp() override
    {
        COMM_Initialize(0);
        LI_PrnInitialize(0);
        LI_InpInitialize();
        Recorder::reset();
        // The line number is passed as callback data with its size. The loop variable is gone by
        // the time Recorder reads the number, so these tests depend on the interface holding its
        // own copy.
        for (int line = 2; line <= 6; line++)
            COMM_Open_Line_IF(line, nullptr, nullptr, nullptr, Recorder::sendPacket, nullptr, nullptr, &line,
                              sizeof line);
        g_InMntMode = 0;
    }
    void TearDown() override
    {
        for (int ch = 0; ch < LI_CHANNEL_COUNT; ch++) {
            LI_ClosePrint(ch);
            LI_CloseInput(ch);
        }
        for (int line = 2; line <= 6; line++)
            COMM_Close_Line_IF(line);
        // Reset here as well as in SetUp, because a value left at 1 would silence lm_printf in
        // whatever runs next.
        g_InMntMode = 0;
    }
    // Takes a single message, not the whole queue. An empty queue, a closed channel and a channel
    // with draining off all give an empty string. The buffer has the size of the largest message a
    // channel queues.
    static std::string take(int ch)
    {
        u8 buf[LI_PRN_MSG_MAX];
        int n = LI_GetStringPrn(ch, buf);
        return n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : "";
    }
    static struct msqid_ds stat(int ch)
    {
        struct msqid_ds ds;
        // If the query fails, callers compare against zeros and not against leftover stack
        // contents.
        memset(&ds, 0, sizeof ds);
        msgctl(g_PrnDrv[ch].queueId, IPC_STAT, &ds);
        return ds;
    }

    TempRoot root;
};

TEST_F(PrintChannels, TextBeforeTheChannelOpensIsLost)
{
    // On a closed channel the text calls return 0, as for dropped text, while the single character
    // call returns -1.
    EXPECT_EQ(0, mt_printf("early %d\r\n", 1));
    EXPECT_EQ(0, LI_PutStringPrn(0, "x", 1));
    EXPECT_EQ(-1, LI_PutCharPrn(0, 'x'));
    EXPECT_EQ(-1, LI_GetStringPrn(0, nullptr));
    ASSERT_EQ(0, LI_OpenPrint(0, 2, 16384, 1));
    EXPECT_EQ("", take(0)) << "nothing of the early text was kept";
    // The result counts the formatted bytes: "late 2" is six, and the carriage return and line
    // feed make eight.
    EXPECT_EQ(8, mt_printf("late %d\r\n", 2));
    EXPECT_EQ("late 2\r\n", take(0));
}

TEST_F(PrintChannels, QueueIsOwnerOnlyWithTheAskedCapacityAndAllocatorKeys)
{
    // Both allocators are read before the channel opens, because the channel must then take the
    // next value of each: k + 1 as its key and t + 1 as its message type.
    key_t k = seed_genMsgKey();
    long t = seed_genMsgType();
    // Only the upper 16 bits are fixed, so the lower half is masked out of the comparison.
    EXPECT_EQ(static_cast<key_t>(0x33550000), k & static_cast<key_t>(0xFFFF0000));
    ASSERT_EQ(0, LI_OpenPrint(1, 2, 8000, 1));
    // With no create flag msgget can only find an existing queue, so a valid id proves the channel
    // made one under this key.
    int id = msgget(k + 1, 0);
    ASSERT_GE(id, 0) << "the channel took the next key";
    EXPECT_EQ(id, g_PrnDrv[1].queueId);
    struct msqid_ds ds = stat(1);
    EXPECT_EQ(0600u, ds.msg_perm.mode & 0777u);
    EXPECT_EQ(8000u, ds.msg_qbytes);
    EXPECT_EQ(t + 1, g_PrnDrv[1].msgType);

    // Byte counts are the text only, whatever the size of the platform's type word.
    ASSERT_EQ(10, LI_PutStringPrn(1, "0123456789", 10));
    EXPECT_EQ(10u, stat(1).msg_cbytes);

    EXPECT_EQ(-1, LI_OpenPrint(1, 2, 100, 1)) << "already open";
    // Channel numbers run from 0 to 9, so 10 and -1 are the nearest values outside.
    EXPECT_EQ(-1, LI_OpenPrint(10, 2, 100, 1));
    EXPECT_EQ(-1, LI_OpenPrint(-1, 2, 100, 1));
}

// A text longer than the space left in the queue is cut to the space and ends in the
// marker; with less than three bytes of space it is dropped.
TEST_F(PrintChannels, TextIsCutToTheSpaceLeft)
{
    // With 50 bytes free and a text of 100, 47 characters and the three marker bytes fill the
    // space exactly. Three free bytes take the marker alone, two take nothing, and a text that
    // just fits gets no marker.
    struct Row {
        u32 space, n;
        std::string expect; // what is queued; "" nothing
    } rows[] = {
        {50, 100, std::string(47, 'a') + "~\n\r"},
        {3, 100, "~\n\r"},
        {2, 100, ""},
        {0, 100, ""},
        {100, 100, std::string(100, 'a')},
        {50, 50, std::string(50, 'a')},
    };
    const u32 cap = 1000;
    for (const Row& r : rows) {
        SCOPED_TRACE("space " + std::to_string(r.space) + " text " + std::to_string(r.n));
        ASSERT_EQ(0, LI_OpenPrint(3, 2, cap, 1));
        // Leaves exactly the wanted space: for 50 the filler is 950 bytes. The capacity of 1000 is
        // below the message limit, so the filler itself is not cut.
        std::string fill(cap - r.space, 'f');
        if (!fill.empty()) {
            ASSERT_EQ(static_cast<i32>(fill.size()), LI_PutStringPrn(3, fill.data(), static_cast<u32>(fill.size())));
        }
        std::string text(r.n, 'a');
        EXPECT_EQ(static_cast<i32>(r.expect.size()), LI_PutStringPrn(3, text.data(), r.n));
        if (!fill.empty()) {
            // The filler was queued first and has to come out first and whole; the cut text
            // follows as a message of its own.
            EXPECT_EQ(fill, take(3));
        }
        EXPECT_EQ(r.expect, take(3));
        EXPECT_EQ("", take(3));
        // Closing lets the next row open the channel again with an empty queue.
        LI_ClosePrint(3);
    }
}

TEST_F(PrintChannels, OversizeTextIsCutToTheDrainBuffer)
{
    ASSERT_EQ(0, LI_OpenPrint(1, 2, 32768, 1));
    std::string big(5000, 'b');
    // The result is the length after cutting, not the 5000 bytes asked for.
    ASSERT_EQ(LI_PRN_MSG_MAX, LI_PutStringPrn(1, big.data(), 5000));
    ASSERT_EQ(LI_PRN_MSG_MAX, vm_printf("%s", std::string(3000, 'v').c_str()));
    ASSERT_EQ(5, vm_printf("after"));
    LI_PrintAll();
    auto w = Recorder::on(2);
    // A System V receive fails on a message larger than its buffer, unless told to truncate, and
    // leaves it at the head of the queue. "after" arriving shows that nothing got stuck in front
    // of it.
    ASSERT_EQ(3u, w.size()) << "no message stalls the channel";
    EXPECT_EQ(std::string(LI_PRN_MSG_MAX - 3, 'b') + "~\n\r", w[0]);
    EXPECT_EQ(std::string(LI_PRN_MSG_MAX - 3, 'v') + "~\n\r", w[1]);
    EXPECT_EQ("after", w[2]);
}

TEST_F(PrintChannels, DrainWritesAtMostSevenPerChannelAndPass)
{
    ASSERT_EQ(0, LI_OpenPrint(0, 2, 16384, 1));
    ASSERT_EQ(0, LI_OpenPrint(1, 3, 16384, 1));
    // Ten messages per channel need two passes: seven in the first and three in the second.
    for (int i = 0; i < 10; i++) {
        mt_printf("m%d", i);
        vm_printf("v%d", i);
    }
    EXPECT_EQ(1, LI_PrintAll());
    EXPECT_EQ(7u, Recorder::on(2).size());
    EXPECT_EQ(7u, Recorder::on(3).size()) << "the next channel gets its turn in the same pass";
    EXPECT_EQ(1, LI_PrintAll());
    // LI_PrintAll returns 0 once a pass finds nothing to write, which the pump in the concurrent
    // test uses to decide when to sleep or finish.
    EXPECT_EQ(0, LI_PrintAll()) << "nothing left";
    auto w = Recorder::on(2);
    ASSERT_EQ(10u, w.size());
    for (int i = 0; i < 10; i++)
        EXPECT_EQ("m" + std::to_string(i), w[static_cast<size_t>(i)]) << "message " << i;
    EXPECT_EQ(10u, Recorder::on(3).size());
}

TEST_F(PrintChannels, HeldBackChannelKeepsItsTextInOrder)
{
    ASSERT_EQ(0, LI_OpenPrint(0, 2, 16384, 1));
    ASSERT_EQ(0, LI_OpenPrint(1, 2, 16384, 1));
    // The second argument names the channel left draining. Channel 1 is on the same line and is
    // held back, but it still accepts text.
    LI_DisablePrintLine(2, 0);
    EXPECT_EQ(0, g_PrnDrv[1].drain.load());
    EXPECT_EQ(1, g_PrnDrv[1].accept.load()) << "writers still queue";
    vm_printf("one");
    vm_printf("two");
    mt_printf("console");
    LI_PrintAll();
    EXPECT_EQ(std::vector<std::string>{"console"}, Recorder::on(2)) << "the excepted channel drains";
    // The null buffer goes unused, because a held back channel returns before taking a message.
    EXPECT_EQ(0, LI_GetStringPrn(1, nullptr)) << "drain off: nothing is taken";
    LI_EnablePrintLine(2, 0);
    LI_PrintAll();
    // The held text follows "console" although it was queued earlier, and keeps its own order.
    EXPECT_EQ((std::vector<std::string>{"console", "one", "two"}), Recorder::on(2));
}

TEST_F(PrintChannels, RebindingKeepsABackup)
{
    ASSERT_EQ(0, LI_OpenPrint(0, 2, 16384, 1));
    ASSERT_EQ(0, LI_OpenPrint(1, 2, 16384, 1));
    // Returns the line the channel had before, which is also what the backup now holds.
    EXPECT_EQ(2, LI_ChangePrintLine(0, 3));
    EXPECT_EQ(3, LI_GetPrintLine(0));
    EXPECT_EQ(2, g_PrnDrv[0].backup.load());
    mt_printf("to3");
    LI_PrintAll();
    EXPECT_EQ(std::vector<std::string>{"to3"}, Recorder::on(3));
    EXPECT_EQ(0, LI_RecoverBackupPrintLine());
    EXPECT_EQ(2, LI_GetPrintLine(0));
    // Recovering uses the backup up: -1 marks that there is none.
    EXPECT_EQ(-1, g_PrnDrv[0].backup.load());

    LI_ChangeAllPrintLine(5);
    EXPECT_EQ(5, LI_GetPrintLine(0));
    EXPECT_EQ(5, LI_GetPrintLine(1));
    EXPECT_EQ(-1, LI_GetPrintLine(2)) << "closed channels stay closed";
    mt_printf("a");
    vm_printf("b");
    LI_PrintAll();
    // Channel 0 is drained before channel 1, so "a" comes first on the shared line.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Recorder::on(5));
    // One call brings both channels back, each from its own backup.
    LI_RecoverBackupPrintLine();
    EXPECT_EQ(2, LI_GetPrintLine(0));
    EXPECT_EQ(2, LI_GetPrintLine(1));

    EXPECT_EQ(-1, LI_ChangePrintLine(4, 3)) << "closed channel";
    EXPECT_EQ(-1, LI_ChangePrintLine(12, 3));
    LI_ChangeAllPrintLine(10); // outside 0 to 9: nothing changes
    EXPECT_EQ(2, LI_GetPrintLine(0));
}

TEST_F(PrintChannels, StateFlagsOrAndAnd)
{
    // Opened with the block flag off, so the flag is known to be 0 for the checks below.
    ASSERT_EQ(0, LI_OpenPrint(2, 2, 16384, 0));
    LI_ChangePrintState(2, 0, 0, 0, 1); // AND with 0: all off
    EXPECT_EQ(0, LI_PutStringPrn(2, "x", 1)) << "accept off drops the text";
    // Zero means the character was dropped on an open channel; a closed one would give -1.
    EXPECT_EQ(0, LI_PutCharPrn(2, 'x'));
    // Operation 0 ORs the values in, so drain and accept come on and block, the third value, stays
    // off.
    LI_ChangePrintState(2, 1, 1, 0, 0);
    EXPECT_EQ(1, g_PrnDrv[2].drain.load());
    EXPECT_EQ(1, g_PrnDrv[2].accept.load());
    EXPECT_EQ(0, g_PrnDrv[2].block.load());
    // The values would show either known operation: an OR would turn block on, and an AND would
    // turn drain off.
    LI_ChangePrintState(2, 0, 0, 1, 7); // unknown op changes nothing
    EXPECT_EQ(1, g_PrnDrv[2].drain.load());
    EXPECT_EQ(0, g_PrnDrv[2].block.load());
}

TEST_F(PrintChannels, CharacterOnAFullQueueIsDroppedOrWaitsByTheBlockFlag)
{
    ASSERT_EQ(0, LI_OpenPrint(4, 2, 8, 0));
    // Eight bytes fill the whole capacity, so the next character finds no room.
    ASSERT_EQ(8, LI_PutStringPrn(4, "12345678", 8));
    EXPECT_EQ(0, LI_PutCharPrn(4, '!')) << "no block flag: refused at once";

    LI_ChangePrintState(4, 1, 1, 1, 0); // block on
    const u32 saved = g_dwPrnBlockWaitMs;
    // A minute is far longer than the test needs, so the writer cannot give up before room is
    // made.
    g_dwPrnBlockWaitMs = 60000;
    // -5 is not a result of the print calls here, so it stands for a writer that has not returned
    // yet.
    std::atomic<int> result{-5};
    std::thread writer([&] { result = LI_PutCharPrn(4, '!'); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for the writer to register as waiting instead of sleeping a fixed time. The ten second
    // limit turns a writer that never waits into a failed check and not an endless loop.
    while (g_PrnDrv[4].waiters.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(-5, result.load()) << "the writer waits for room";
    EXPECT_EQ("12345678", take(4));
    // The writer must have finished before the wait bound is restored and its result is read.
    writer.join();
    g_dwPrnBlockWaitMs = saved;
    EXPECT_EQ(1, result.load());
    EXPECT_EQ("!", take(4));
}

TEST_F(PrintChannels, WriterWaitingForRoomHoldsUpNoOtherWriterAndGivesUp)
{
    ASSERT_EQ(0, LI_OpenPrint(4, 2, 8, 1));
    ASSERT_EQ(8, LI_PutStringPrn(4, "12345678", 8));
    const u32 saved = g_dwPrnBlockWaitMs;
    g_dwPrnBlockWaitMs = 60000;
    std::atomic<int> result{-5};
    std::thread writer([&] { result = LI_PutCharPrn(4, '!'); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_PrnDrv[4].waiters.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(1u, g_PrnDrv[4].waiters.load()) << "the writer waits for room";
    // Another thread prints on the same channel meanwhile: it is not held up behind the
    // waiting writer (the queue is full, so its text is dropped at once).
    EXPECT_EQ(0, LI_PutStringPrn(4, "xy", 2));
    // The waiting writer takes the lock only for each of its tries (every millisecond): the
    // lock is free between them, where a writer that waited holding it would never free it.
    int locked = EBUSY;
    // A single try could collide with one of the writer's own short holds, so it is repeated for
    // up to five seconds. The pause of 100 microseconds is shorter than the writer's interval of a
    // millisecond, so several tries fall between two of its holds.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         locked != 0 && std::chrono::steady_clock::now() < end;) {
        locked = pthread_mutex_trylock(&g_PrnDrv[4].lock);
        if (locked != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_EQ(0, locked) << "the waiting writer holds the lock while it waits";
    // Released only if it was obtained, since unlocking a mutex held by another thread is
    // undefined. Keeping it would shut the waiting writer out.
    if (locked == 0)
        pthread_mutex_unlock(&g_PrnDrv[4].lock);
    EXPECT_EQ(-5, result.load());
    EXPECT_EQ("12345678", take(4));
    writer.join();
    EXPECT_EQ(1, result.load());
    EXPECT_EQ("!", take(4));

    // Nobody drains: a blocking writer gives up after the bound instead of waiting for good.
    g_dwPrnBlockWaitMs = 50;
    ASSERT_EQ(8, LI_PutStringPrn(4, "12345678", 8));
    // The queue is full and nobody reads it, so both calls return 0 after the 50 millisecond bound
    // with nothing queued.
    EXPECT_EQ(0, LI_PutCharPrn(4, '?'));
    EXPECT_EQ(0, LI_PutPiecePrn(4, "ab", 2));
    g_dwPrnBlockWaitMs = saved;
}

TEST_F(PrintChannels, PieceIsQueuedWholeInDrainSizedMessages)
{
    ASSERT_EQ(0, LI_OpenPrint(4, 2, 16384, 1));
    std::string text(5000, 'x');
    // A repeating alphabet shows lost or swapped pieces. 2044 is 16 more than a multiple of 26, so
    // the second message starts at a different letter than the first.
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(5000, LI_PutPiecePrn(4, text.data(), 5000));
    EXPECT_EQ(3, g_PrnDrv[4].queued.waiting()) << "2044 + 2044 + 912";
    std::string got = take(4);
    got += take(4);
    got += take(4);
    EXPECT_EQ(text, got);

    // More than the space left: the writer waits for the drain instead of cutting the text.
    ASSERT_EQ(0, LI_OpenPrint(5, 3, 100, 1));
    // Leaves ten bytes of the hundred free. The 150 byte piece is larger than the whole queue, so
    // it can get through only in parts while this thread keeps taking messages.
    ASSERT_EQ(90, LI_PutStringPrn(5, std::string(90, '-').data(), 90));
    std::atomic<int> result{-5};
    std::thread writer([&] { result = LI_PutPiecePrn(5, text.data(), 150); });
    got.clear();
    // Ends after the 90 bytes of filler and the 150 of the piece. An empty take means the writer
    // has not refilled the queue yet, so the loop pauses briefly.
    while (got.size() < 240) {
        std::string t = take(5);
        got += t;
        if (t.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    EXPECT_EQ(150, result.load());
    // The whole piece has to follow the filler, without a cut or a marker.
    EXPECT_EQ(std::string(90, '-') + text.substr(0, 150), got);
}

TEST_F(PrintChannels, PrintFunctionsUseTheirChannelAndPrefix)
{
    for (int ch = 0; ch < 3; ch++)
        ASSERT_EQ(0, LI_OpenPrint(ch, 2, 16384, 1));
    // The expected text includes any prefix the function adds, and its length is also the expected
    // result: vm_printf_raw turns 0xab into "RAW-ab" and returns 6. The mt_putstring row carries a
    // zero byte, which shows that the given length counts and not the terminator.
    struct Row {
        std::function<i32()> print;
        int ch;
        std::string expect;
    } rows[] = {
        {[] { return mt_printf("mt %d", 0); }, 0, "mt 0"},
        {[] { return mt_putstring("ab\0c", 4); }, 0, std::string("ab\0c", 4)},
        {[] { return mt_putchar('Q'); }, 0, "Q"},
        {[] { return lm_printf("lm %s", "x"); }, 0, "lm x"},
        {[] { return vm_printf("vm"); }, 1, "vm"},
        {[] { return vm_printf_raw("%02x", 0xab); }, 1, "RAW-ab"},
        {[] { return dm_printf("dm"); }, 1, "dm"},
        {[] { return vp_printf("vp"); }, 1, "vp"},
        {[] { return ht_printf("GET %s", "/"); }, 2, "[HTTP] GET /"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.expect);
        EXPECT_EQ(static_cast<i32>(r.expect.size()), r.print());
        EXPECT_EQ(r.expect, take(r.ch)) << "one message on channel " << r.ch;
        // Runs over all three channels, the row's own included, so a second copy of the message
        // would be noticed too.
        for (int other = 0; other < 3; other++)
            EXPECT_EQ("", take(other));
    }
    EXPECT_EQ(1, RdPsysTrcStackLog());
}

TEST_F(PrintChannels, LogPrintIsSilentWhileTheConsoleIsInUse)
{
    ASSERT_EQ(0, LI_OpenPrint(0, 2, 16384, 1));
    g_InMntMode = 1;
    // The silent call returns 1 and not the five characters of the text, so its result does not
    // tell how much was queued.
    EXPECT_EQ(1, lm_printf("quiet"));
    EXPECT_EQ("", take(0));
    g_InMntMode = 0;
    EXPECT_EQ(4, lm_printf("loud"));
    EXPECT_EQ("loud", take(0));
}

TEST_F(PrintChannels, FormattedTextIsCutAt2047Characters)
{
    ASSERT_EQ(0, LI_OpenPrint(0, 2, 16384, 1));
    // 2047 characters are more than one message holds: cut to the drain buffer with marker.
    std::string s(4000, 'z');
    // Two limits apply in turn: formatting cuts the 4000 characters to 2047, then queueing cuts
    // those to 2044, made of 2041 characters and the three byte marker.
    EXPECT_EQ(LI_PRN_MSG_MAX, mt_printf("%s", s.c_str()));
    std::string m = take(0);
    ASSERT_EQ(static_cast<size_t>(LI_PRN_MSG_MAX), m.size());
    EXPECT_EQ("~\n\r", m.substr(m.size() - 3));
}

// Several threads print at once; the pump (driven here) brings every line to the serial
// port, in order per writer and channel.
TEST_F(PrintChannels, ConcurrentPrintsReachTheSerialPortInOrder)
{
    // The terminal has to exist before the line layer is initialised again, as SetUp already ran
    // that step without it.
    Pty pty(root.root());
    COMM_Initialize(0);
    ASSERT_EQ(0, LI_OpenPrint(0, 0, 16384, 1));
    ASSERT_EQ(0, LI_OpenPrint(1, 0, 32768, 1));

    const int kThreads = 4, kLines = 60;
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        while (!stop) {
            if (!LI_PrintAll())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Lines may still be queued when stop is seen, so the pump goes on until a pass finds
        // nothing.
        while (LI_PrintAll()) {
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> dropped{0};
    for (int t = 0; t < kThreads; t++) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; i++) {
                // Even writers use the console print, odd ones the second channel.
                int r = (t % 2 == 0) ? mt_printf("<%d:%03d>\n", t, i) : vm_printf("<%d:%03d>\n", t, i);
                // "<0:000>" and its line feed are eight bytes. A cut or dropped line gives another
                // result and is counted here, since gtest's fatal checks would end only the
                // thread's own function.
                if (r != 8)
                    dropped++;
            }
        });
    }
    for (auto& w : writers)
        w.join();
    // Set after all writers have joined, so the pump's last loop sees everything they queued.
    stop = true;
    pump.join();
    ASSERT_EQ(0, dropped.load()) << "the queues had room for every line";

    // 4 writers with 60 lines of 9 bytes each make 2160 bytes.
    const size_t expect = static_cast<size_t>(kThreads * kLines) * 9; // "\n" leaves as "\r\n"
    std::string out = pty.waitBytes(expect);
    ASSERT_EQ(expect, out.size());
    // Holds the line number expected next from each writer, starting at 0.
    std::vector<int> next(kThreads, 0);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        int t = -1, i = -1;
        // getline removes the line feed and leaves the carriage return. Two converted numbers are
        // required, so a line broken up by another writer's text is likely to fail here.
        ASSERT_EQ(2, sscanf(line.c_str(), "<%d:%d>\r", &t, &i)) << "line \"" << line << "\"";
        // Must hold before t is used as an index into next.
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(next[static_cast<size_t>(t)], i) << "writer " << t;
        next[static_cast<size_t>(t)] = i + 1;
    }
    // Catches lines missing at the end of a writer's sequence, which the order check alone would
    // not notice.
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(kLines, next[static_cast<size_t>(t)]) << "writer " << t;
}

} // namespace
