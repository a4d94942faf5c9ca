// Console lines: the serial port on a pseudo-terminal, the line table and the TCP lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "console_test_board.h"
#include "platform/comm.h"
#include "platform/vm_data.h"

namespace {

using contest::Pty;
using contest::TempRoot;

// Drives the console lines through the COMM_ calls over three kinds of channel: the serial port on
// a pseudo-terminal, line slots filled with fake functions, and the same slots carried by real
// sockets. A slot takes part in input and output only between COMM_Open_Line_IF and
// COMM_Close_Line_IF, after COMM_Initialize. The line table and the console on/off state are
// global and outlive a test, so the fixtures put them back in TearDown. The VmData tests check the
// socket wrappers on their own.
class SerialLine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, COMM_Initialize(0)); }
    void TearDown() override { COMM_Uart_OnOff(0, 1); }

    // Waits until a typed character has reached the port's input test.
    bool waitInput(int line = 0)
    {
        // Typed input reaches the port with some delay, so the test polls, for about two seconds
        // at most.
        for (int i = 0; i < 2000; i++) {
            if (COMM_Recv_Bytes(line) == 1)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Waits until n typed bytes wait in the port (none read ahead yet).
    bool waitQueued(int n)
    {
        for (int i = 0; i < 5000; i++) {
            int q = 0;
            // FIONREAD asks the kernel and takes nothing out; a byte the port already holds back
            // after an input test would be missing from q.
            if (ioctl(devSDC_0.descriptor, FIONREAD, &q) == 0 && q >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Comes before pty, which is built from its path. Both exist by the time SetUp runs, so
    // COMM_Initialize finds the terminal in place.
    TempRoot root;
    Pty pty{root.root()};
};

TEST_F(SerialLine, TerminalSettingsAreTheConsoleSettings)
{
    // The settings belong to the terminal and not to a descriptor, so a second descriptor shows
    // what the port has set. O_NOCTTY keeps the terminal from becoming the test's controlling one.
    int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    struct termios t;
    ASSERT_EQ(0, tcgetattr(fd, &t));
    EXPECT_EQ(0x1100u, t.c_iflag) << "ICRNL | IXOFF";
    EXPECT_EQ(5u, t.c_oflag) << "OPOST | ONLCR";
    // With Linux's values the flags add up as 0x1002 + 0x30 + 0x80 + 0x800 + 0x80000000 =
    // 0x800018B2.
    EXPECT_EQ(0x800018B2u, t.c_cflag) << "B115200 | CS8 | CREAD | CLOCAL | CRTSCTS";
    EXPECT_EQ(0u, t.c_lflag) << "no echo, no canonical mode, no signals";
    EXPECT_EQ(1, t.c_cc[VMIN]);
    EXPECT_EQ(0, t.c_cc[VTIME]);
    EXPECT_EQ(B115200, cfgetospeed(&t));

    // The input test switches VMIN to 0 and back: the settings stay the console's.
    COMM_Recv_Bytes(0);
    ASSERT_EQ(0, tcgetattr(fd, &t));
    EXPECT_EQ(1, t.c_cc[VMIN]);
    EXPECT_EQ(0u, t.c_lflag);
    close(fd);
}

TEST_F(SerialLine, InputTestKeepsTheCharacterForTheRead)
{
    pty.type("a");
    ASSERT_TRUE(waitInput());
    EXPECT_EQ(1, COMM_Recv_Bytes(0)) << "a held character is still waiting";
    u8 c = 0;
    ASSERT_EQ(1, COMM_Get_Char(0, &c));
    EXPECT_EQ('a', c);
    EXPECT_EQ(-1, COMM_Get_Char(0, &c)) << "handed out once";
    EXPECT_EQ(-1, COMM_Recv_Bytes(0));
}

TEST_F(SerialLine, CarriageReturnArrivesAsLineFeed)
{
    pty.type("\r");
    ASSERT_TRUE(waitInput());
    u8 c = 0;
    ASSERT_EQ(1, COMM_Get_Char(0, &c));
    EXPECT_EQ('\n', c);
}

TEST_F(SerialLine, CharacterTypedWhileConsoleOffWaitsForConsoleOn)
{
    COMM_Uart_OnOff(0, 0);
    pty.type("x");
    u8 c = 0;
    // Repeated over about 100 ms, since a single early call would pass merely because the
    // character had not arrived yet. While the console is off the two calls answer differently: -1
    // for the read, 0 for the input test.
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(-1, COMM_Get_Char(0, &c));
        EXPECT_EQ(0, COMM_Recv_Bytes(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    COMM_Uart_OnOff(0, 1);
    ASSERT_TRUE(waitInput());
    ASSERT_EQ(1, COMM_Get_Char(0, &c));
    EXPECT_EQ('x', c);
}

TEST_F(SerialLine, PowerSupplyReadIgnoresConsoleOff)
{
    COMM_Uart_OnOff(0, 0);
    pty.type("P");
    u8 c = 0;
    int r = -1;
    // Polls the read itself, because waitInput relies on COMM_Recv_Bytes, which answers 0 as long
    // as the console is off.
    for (int i = 0; i < 2000 && r != 1; i++) {
        r = COMM_Get_PsuChar(&c);
        if (r != 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(1, r);
    EXPECT_EQ('P', c);
    EXPECT_EQ(-1, COMM_Get_PsuChar(&c));
}

TEST_F(SerialLine, OutputIsDroppedWhileConsoleOffExceptPowerSupply)
{
    COMM_Uart_OnOff(0, 0);
    const u8 text[] = "hidden";
    EXPECT_EQ(6, COMM_Put_String(0, text, 6)) << "the count is returned also when dropped";
    EXPECT_EQ(0, COMM_Put_Char(0, 'h'));
    EXPECT_EQ(0, COMM_Put_PsuChar('!'));
    COMM_Uart_OnOff(0, 1);
    const u8 more[] = "seen\n";
    EXPECT_EQ(5, COMM_Put_String(0, more, 5));
    // Seven bytes are the exclamation mark, four letters, CR and LF. That the text begins with the
    // mark shows that neither "hidden" nor the single h got out.
    EXPECT_EQ("!seen\r\n", pty.waitBytes(7)) << "output post-processing turns LF into CR LF";
}

TEST_F(SerialLine, FurtherLineOperations)
{
    // The result 7 counts the formatted characters; the terminal then turns the line feed into two
    // bytes, so eight arrive.
    EXPECT_EQ(7, COMM_printf(0, "n=%d\n%s", 42, "ok"));
    EXPECT_EQ("n=42\r\nok", pty.waitBytes(8));
    pty.clear();

    pty.type("\r");
    ASSERT_TRUE(waitInput());
    u8 c = 0;
    ASSERT_EQ(1, COMM_Get_Char_Echo(0, &c, 1));
    EXPECT_EQ('\n', c) << "CR arrives as LF, so no extra line feed follows";
    EXPECT_EQ("\r\n", pty.waitBytes(2));

    pty.type("abc");
    // All three bytes must be there first, because COMM_Get_String returns what is waiting: asked
    // for 2 it leaves the c behind, and asked for 8 later it returns just 1.
    ASSERT_TRUE(waitQueued(3));
    u8 buf[8] = {};
    EXPECT_EQ(2, COMM_Get_String(0, buf, 2));
    EXPECT_EQ(0, memcmp(buf, "ab", 2));
    COMM_Uart_OnOff(0, 0);
    EXPECT_EQ(0, COMM_Get_String(0, buf, 8)) << "console off";
    EXPECT_EQ(0, COMM_Reset_Receiver(0));
    COMM_Uart_OnOff(0, 1);
    EXPECT_EQ(1, COMM_Get_String(0, buf, 8)) << "the reset kept it while the console was off";
    EXPECT_EQ('c', buf[0]);
    pty.type("xyz");
    ASSERT_TRUE(waitQueued(3));
    // With the console on, the same call does throw the waiting input away.
    EXPECT_EQ(0, COMM_Reset_Receiver(0));
    EXPECT_EQ(-1, COMM_Get_Char(0, &c));
}

// Results of every operation on lines that have no device or no interface.
TEST_F(SerialLine, LinesWithoutFunction)
{
    struct Row {
        int line;
        int getChar, putChar, putString, recvBytes;
    } rows[] = {
        {1, -1, 0, 3, -1},                         // second serial port: never opened
        {2, -1, -51, 0, -1},                       // line interface not installed
        {6, -1, -51, 0, -1},  {7, -1, -51, 0, -1}, // no such line
        {-1, -1, -51, 0, -1},
    };
    const u8 abc[] = "abc";
    for (const Row& r : rows) {
        u8 c = 0;
        EXPECT_EQ(r.getChar, COMM_Get_Char(r.line, &c)) << "line " << r.line;
        EXPECT_EQ(r.putChar, COMM_Put_Char(r.line, 'z')) << "line " << r.line;
        EXPECT_EQ(r.putString, COMM_Put_String(r.line, abc, 3)) << "line " << r.line;
        EXPECT_EQ(r.recvBytes, COMM_Recv_Bytes(r.line)) << "line " << r.line;
    }
    EXPECT_EQ(0, COMM_Set_Baud_Rate(0, 9600));
    EXPECT_EQ(-51, COMM_Set_Baud_Rate(2, 9600));
    EXPECT_EQ(0, COMM_Get_Flow_Control(1));
    EXPECT_EQ(-51, COMM_Get_Parity(7));
}

// Nobody reads the terminal: the console's output is dropped once the port is full, and the
// writer is never held for good.
TEST(SerialPortStuck, OutputIsDroppedNotWaitedFor)
{
    TempRoot root;
    // Non-blocking, so that the read loops below end once the terminal is empty instead of
    // waiting.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    std::string slave = ptsname(master);
    // COMM_Initialize looks for the port under this name in the board root, so the link has to
    // exist before the call.
    ASSERT_EQ(0, symlink(slave.c_str(), (root.root() + "/dev/ttyS0").c_str()));
    ASSERT_EQ(0, COMM_Initialize(0));
    std::string chunk(2000, '#');
    // 200 chunks of 2000 bytes make 400000, more than the terminal holds unread. Each call still
    // returns 2000, so the result does not tell the caller that output was dropped.
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(2000, COMM_Put_String(0, reinterpret_cast<const u8*>(chunk.data()), 2000));
    // What did get through is the beginning of the output, unbroken.
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), 400000u);
    EXPECT_EQ(std::string::npos, got.find_first_not_of('#'));
    // Once the terminal is read again, output flows again.
    const u8 tail[] = "end";
    COMM_Put_String(0, tail, 3);
    std::string after;
    for (int i = 0; i < 1000 && after.find("end") == std::string::npos; i++) {
        while ((n = read(master, buf, sizeof buf)) > 0)
            after.append(buf, static_cast<size_t>(n));
        if (after.find("end") == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // An earlier "end" may itself have been dropped while the port was full, so it is sent
            // again on every fiftieth pass, first at i = 49.
            if (i % 50 == 49)
                COMM_Put_String(0, tail, 3);
        }
    }
    EXPECT_NE(std::string::npos, after.find("end"));
    // The link has to go first, or the next COMM_Initialize would open the terminal again.
    unlink((root.root() + "/dev/ttyS0").c_str());
    COMM_Initialize(0); // closes the port again (and finds none)
    close(master);
}

TEST(SerialPortMissing, OperationsTouchNoDescriptor)
{
    TempRoot root; // no /dev/ttyS0
    ASSERT_EQ(0, COMM_Initialize(0));
    EXPECT_EQ(-1, devSDC_0.descriptor.load());
    u8 c;
    EXPECT_EQ(-1, COMM_Get_Char(0, &c));
    EXPECT_EQ(-1, COMM_Recv_Bytes(0));
    EXPECT_EQ(-1, COMM_Get_PsuChar(&c));
    const u8 t[] = "x";
    // As with the console off, the count is returned although nothing was written.
    EXPECT_EQ(1, COMM_Put_String(0, t, 1));
}

// ---- line table ---------------------------------------------------------------------

struct FakeLine {
    // Static, because the close callback is a plain function that gets only the line's data and
    // record. SetUp sets closes back to 0 before each LineTable test.
    static int closes;
    static int lastClosedValue;
    // Hands out the line's own data as the character, so a test can tell from the input which data
    // the line holds.
    static int recv(u8* c, void* data)
    {
        *c = static_cast<u8>(*static_cast<int*>(data));
        return 1;
    }
    static int send(u8, void*) { return 1; }
    static int sendPacket(const u8*, u32 n, void*, COMM_LINE_IF*) { return static_cast<int>(n); }
    static int check(void*, COMM_LINE_IF*) { return 1; }
    static int close(void* data, COMM_LINE_IF*)
    {
        closes++;
        lastClosedValue = *static_cast<int*>(data);
        return 0;
    }
};
int FakeLine::closes = 0;
int FakeLine::lastClosedValue = 0;

class LineTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        COMM_Initialize(0);
        FakeLine::closes = 0;
    }
    void TearDown() override
    {
        // Goes through the whole range, including slots the test never opened or has closed
        // already, so closing an empty slot has to be harmless.
        for (int l = 2; l <= 6; l++)
            COMM_Close_Line_IF(l);
    }
    TempRoot root;
};

TEST_F(LineTable, FreeLinesAreHandedOutUpwards)
{
    for (int expect = 2; expect <= 6; expect++) {
        int line = COMM_Get_Line_Free();
        ASSERT_EQ(expect, line);
        int v = 100 + line;
        ASSERT_NE(nullptr, COMM_Open_Line_IF(line, FakeLine::recv, FakeLine::send, nullptr, FakeLine::sendPacket,
                                             FakeLine::check, FakeLine::close, &v, sizeof v));
    }
    // All five slots are taken; a full table is reported as -3.
    EXPECT_EQ(-3, COMM_Get_Line_Free());
    COMM_Close_Line_IF(4);
    EXPECT_EQ(1, FakeLine::closes);
    EXPECT_EQ(104, FakeLine::lastClosedValue) << "the close function gets the line's data";
    // The gap in the middle is handed out again.
    EXPECT_EQ(4, COMM_Get_Line_Free());
    u8 c;
    EXPECT_EQ(-1, COMM_Get_Char(4, &c)) << "a closed line is gone";
}

TEST_F(LineTable, UserDataIsCopied)
{
    int v = 7;
    // Only the receive function is given; the other operations meet a null pointer on an otherwise
    // open line.
    ASSERT_NE(nullptr, COMM_Open_Line_IF(3, FakeLine::recv, nullptr, nullptr, nullptr, nullptr, nullptr, &v, sizeof v));
    v = 9;
    u8 c = 0;
    ASSERT_EQ(1, COMM_Get_Char(3, &c));
    EXPECT_EQ(7, c);
    // Empty slots answer as for a line that does not exist.
    EXPECT_EQ(-51, COMM_Put_Char(3, 'x'));
    const u8 t[] = "ab";
    EXPECT_EQ(0, COMM_Put_String(3, t, 2));
    EXPECT_EQ(-1, COMM_Recv_Bytes(3));
}

TEST_F(LineTable, ResetEmptiesWithoutClosing)
{
    int v = 5;
    ASSERT_NE(nullptr,
              COMM_Open_Line_IF(5, FakeLine::recv, nullptr, nullptr, nullptr, nullptr, FakeLine::close, &v, sizeof v));
    COMM_LINE_IF* lf = g_pLineFunc[3];
    EXPECT_EQ(1, COMM_Reset_Line_IF(5));
    EXPECT_EQ(0, FakeLine::closes);
    u8 c;
    EXPECT_EQ(-1, COMM_Get_Char(5, &c)) << "the line is gone";
    EXPECT_EQ(0, COMM_Reset_Line_IF(1));
    free(lf->data); // the caller of the reset owns the record now
    free(lf);
}

TEST_F(LineTable, OnlyLinesTwoToSixTakeAnInterface)
{
    int v = 1;
    for (int line : {0, 1, 7, -2})
        EXPECT_EQ(nullptr,
                  COMM_Open_Line_IF(line, FakeLine::recv, nullptr, nullptr, nullptr, nullptr, nullptr, &v, sizeof v))
            << "line " << line;
}

// ---- TCP lines --------------------------------------------------------------------------

class TcpLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        COMM_Initialize(0);
        listener = vm_DataSocket();
        ASSERT_GE(listener, 0);
        // Port 0 lets the system choose a free port, which getsockname reads back for the client.
        VM_DATA_ADDR a = {AF_INET, 0, INADDR_LOOPBACK};
        // On success vm_DataBind returns the descriptor it was given and not 0.
        ASSERT_EQ(listener, vm_DataBind(listener, &a));
        ASSERT_EQ(0, vm_DataListen(listener, 5));
        struct sockaddr_in sa;
        socklen_t len = sizeof sa;
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
        client = socket(AF_INET, SOCK_STREAM, 0);
        // One thread can do both ends: the system completes the connection for a listening socket
        // before it is accepted.
        ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
        server = vm_DataAccept(listener, nullptr, nullptr);
        ASSERT_GE(server, 0);
        vm_DataFcntl(server, F_SETFL, O_NONBLOCK);
        line = COMM_Get_Line_Free();
        // From here on the line owns the accepted socket. ETHER_Close closes it through
        // COMM_Close_Line_IF, which is why TearDown does not close server itself.
        ASSERT_NE(nullptr,
                  COMM_Open_Line_IF(line, ETHER_Recv_Char, ETHER_Send_Char, ETHER_Recv_Packet, ETHER_Send_Packet,
                                    ETHER_Check_Rx_Bytes, ETHER_Close, &server, sizeof server));
    }
    void TearDown() override
    {
        COMM_Close_Line_IF(line);
        if (client >= 0)
            close(client);
        close(listener);
    }
    int waitReadable()
    {
        int r = 0;
        // Only 0, an idle line, is worth waiting on; 1 for waiting input and a negative result for
        // a dead connection both end the loop.
        for (int i = 0; i < 2000 && r == 0; i++) {
            r = COMM_Recv_Bytes(line);
            if (r == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return r;
    }

    TempRoot root;
    int listener = -1, client = -1, server = -1, line = -1;
};

TEST_F(TcpLine, CharactersBothWays)
{
    u8 c;
    EXPECT_EQ(0, COMM_Recv_Bytes(line));
    // An idle TCP line gives 0 where the serial port gives -1; negative results mean that the
    // connection has ended.
    EXPECT_EQ(0, COMM_Get_Char(line, &c)) << "nothing waiting";
    ASSERT_EQ(2, send(client, "hi", 2, 0));
    ASSERT_EQ(1, waitReadable());
    ASSERT_EQ(1, COMM_Get_Char(line, &c));
    EXPECT_EQ('h', c);
    ASSERT_EQ(1, COMM_Get_Char(line, &c));
    EXPECT_EQ('i', c);

    const u8 text[] = "console\n\r";
    EXPECT_EQ(9, COMM_Put_String(line, text, 9));
    EXPECT_EQ(1, COMM_Put_Char(line, '#'));
    char got[16] = {};
    size_t n = 0;
    // TCP may deliver the ten bytes, nine of text and the #, in several pieces.
    while (n < 10) {
        ssize_t r = recv(client, got + n, sizeof got - n, 0);
        ASSERT_GT(r, 0);
        n += static_cast<size_t>(r);
    }
    // No terminal sits in between, so the line feed is not expanded and the bytes arrive as
    // written.
    EXPECT_EQ(std::string("console\n\r#"), std::string(got, n));
    EXPECT_EQ(1, vm_DataIsConnected(server));
}

// A client that reads slowly still gets every console message whole.
TEST_F(TcpLine, SlowReaderGetsWholeMessages)
{
    int small = 4096;
    // With so little room a message often does not fit at once, so COMM_Put_String has to wait for
    // the reader and carry on with the rest.
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const int kMessages = 300;
    const size_t kLen = 2000;
    std::string got;
    std::thread reader([&] {
        char buf[512];
        while (got.size() < kMessages * kLen) {
            ssize_t r = recv(client, buf, sizeof buf, 0);
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int m = 0; m < kMessages; m++) {
        // Each message repeats one letter, A for message 0 and again for 26, so a lost, doubled or
        // mixed-up piece shows in the comparison below.
        std::string msg(kLen, static_cast<char>('A' + m % 26));
        EXPECT_EQ(static_cast<int>(kLen), COMM_Put_String(line, reinterpret_cast<const u8*>(msg.data()), kLen))
            << "message " << m;
    }
    // The reader changes got until it ends, so the text must not be looked at before this join.
    reader.join();
    ASSERT_EQ(kMessages * kLen, got.size());
    for (int m = 0; m < kMessages; m++)
        EXPECT_EQ(std::string(kLen, static_cast<char>('A' + m % 26)), got.substr(m * kLen, kLen)) << "message " << m;
}

// A client that stops reading costs the pump one wait, not one per message.
TEST_F(TcpLine, StoppedReaderDoesNotHoldThePump)
{
    int small = 4096;
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string msg(2000, 'x');
    int shortSends = 0;
    for (int m = 0; m < 300; m++) {
        // A result below 2000 is the only sign that output was lost; unlike the serial port, a TCP
        // line reports it.
        if (COMM_Put_String(line, reinterpret_cast<const u8*>(msg.data()), 2000) != 2000)
            shortSends++;
    }
    EXPECT_GT(shortSends, 100) << "output beyond the connection's room is refused";
    // Once the client reads again, its output flows again.
    char buf[65536];
    int r = -1;
    for (int i = 0; i < 2000 && r != 2000; i++) {
        // Empties the connection on each pass without waiting; the line counts as recovered only
        // when a whole message of 2000 bytes goes through.
        while (recv(client, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        r = COMM_Put_String(line, reinterpret_cast<const u8*>(msg.data()), 2000);
        if (r != 2000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(2000, r);
}

TEST_F(TcpLine, PeerClosedIsADeadLine)
{
    ASSERT_EQ(1, send(client, "z", 1, 0));
    close(client);
    // Keeps TearDown from closing the same number a second time, when it may already belong to
    // another descriptor.
    client = -1;
    // Data sent before the close still comes through, then the line reports its end.
    ASSERT_EQ(1, waitReadable());
    u8 c;
    ASSERT_EQ(1, COMM_Get_Char(line, &c));
    EXPECT_EQ('z', c);
    EXPECT_LT(waitReadable(), 0) << "a cleanly closed peer must not look like an idle one";
    EXPECT_LT(COMM_Get_Char(line, &c), 0);
}

TEST_F(TcpLine, CloseReleasesTheSocket)
{
    COMM_Close_Line_IF(line);
    // F_GETFD fails on a descriptor that is no longer open, so it tests the close without touching
    // any data.
    EXPECT_EQ(-1, fcntl(server, F_GETFD)) << "ETHER_Close closed the socket";
    u8 c;
    EXPECT_EQ(-1, COMM_Get_Char(line, &c));
}

// A close whose drain lasts until the test has printed on the line (or 10 s have passed).
std::mutex g_drainLock;
std::condition_variable g_drainCv;
// While both threads run, these are used under g_drainLock only: the closing thread sets the first
// and the last, the test sets g_printed.
bool g_draining = false, g_printed = false, g_printedWhileDraining = false;

int DrainUntilPrinted(void* data, COMM_LINE_IF* self)
{
    {
        std::unique_lock<std::mutex> lk(g_drainLock);
        g_draining = true;
        g_drainCv.notify_all();
        // wait_for releases the lock while it waits, so the test can set g_printed. It returns the
        // final value of the condition, which is false when ten seconds pass without a print.
        g_printedWhileDraining = g_drainCv.wait_for(lk, std::chrono::seconds(10), [] { return g_printed; });
    }
    return ETHER_Close(data, self);
}

// A TCP line's close drains the client's input for a while; printing on that line from
// another thread meanwhile is not held up by it.
TEST_F(TcpLine, PrintingIsNotHeldUpByTheCloseDrain)
{
    // Opens the fixture's line again on the same socket just to put DrainUntilPrinted in place of
    // its close function.
    ASSERT_NE(nullptr, COMM_Open_Line_IF(line, ETHER_Recv_Char, ETHER_Send_Char, ETHER_Recv_Packet, ETHER_Send_Packet,
                                         ETHER_Check_Rx_Bytes, DrainUntilPrinted, &server, sizeof server));
    std::thread closer([&] { COMM_Close_Line_IF(line); });
    {
        std::unique_lock<std::mutex> lk(g_drainLock);
        // Makes sure the close is already in its drain; otherwise the prints could run before it
        // and prove nothing.
        ASSERT_TRUE(g_drainCv.wait_for(lk, std::chrono::seconds(10), [] { return g_draining; }));
    }
    const u8 text[] = "late";
    // Returns 0 because the line has left the table by the time its close function runs. If the
    // print had to wait for the drain, g_printed would be set too late and the ten seconds would
    // run out.
    int put = COMM_Put_String(line, text, 4);
    COMM_printf(line, "late %d\n", 1);
    {
        std::lock_guard<std::mutex> lk(g_drainLock);
        g_printed = true;
    }
    g_drainCv.notify_all();
    closer.join();
    EXPECT_TRUE(g_printedWhileDraining) << "the prints waited for the drain";
    EXPECT_EQ(0, put) << "the closing line is no longer there";
}

TEST(VmData, BindTakesHostOrder)
{
    int fd = vm_DataSocket();
    ASSERT_GE(fd, 0);
    VM_DATA_ADDR a = {AF_INET, 0, 0x7F000001};
    ASSERT_EQ(fd, vm_DataBind(fd, &a));
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len));
    EXPECT_EQ(htonl(0x7F000001), sa.sin_addr.s_addr);
    int fd2 = vm_DataSocket();
    // VM_DATA_ADDR takes the port in host order as well, so the one reported by getsockname is
    // converted back.
    VM_DATA_ADDR same = {AF_INET, ntohs(sa.sin_port), 0x7F000001};
    // On Linux a listener on the port makes the second bind fail whether or not the sockets allow
    // address reuse.
    ASSERT_EQ(0, vm_DataListen(fd, 1));
    EXPECT_EQ(-1, vm_DataBind(fd2, &same)) << "a taken port fails with -1";
    EXPECT_EQ(0, vm_DataIsConnected(fd)) << "a listener has no peer";
    vm_DataCloseSocket(fd2);
    vm_DataCloseSocket(fd);
}

TEST(VmData, SelectWaitsInTenMillisecondUnits)
{
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fds[0], &rd);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, vm_DataSelect(fds[0] + 1, &rd, nullptr, nullptr, 25));
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(waited.count(), 240) << "t = 25 is a 250 ms time-out";
    // select clears the set when the time runs out, so the descriptor has to be entered again.
    FD_ZERO(&rd);
    FD_SET(fds[0], &rd);
    EXPECT_EQ(0, vm_DataSelect(fds[0] + 1, &rd, nullptr, nullptr, 0)) << "t = 0 returns at once";
    char b;
    EXPECT_EQ(0, vm_DataRecv(fds[0], &b, 1, MSG_DONTWAIT)) << "EAGAIN is returned as 0";
    close(fds[0]);
    close(fds[1]);
}

} // namespace

// CR LF and CR NUL are one line end on a line: the second byte is never handed out, also
// when it arrives later; a new line interface on the same id starts without the mark.
TEST(LineInterface, CrLfAndCrNulAreOneLineEnd)
{
    TempRoot root;
    ASSERT_EQ(0, COMM_Initialize(0));
    auto open = [](int* far) {
        int sp[2];
        // The line gets sp[0] and closes it, while the test keeps the far end. Neither is made
        // non-blocking, so keys comes to an end only if ETHER_Recv_Char itself does not wait.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0)
            return -1;
        int line = COMM_Get_Line_Free();
        COMM_Open_Line_IF(line, ETHER_Recv_Char, ETHER_Send_Char, ETHER_Recv_Packet, ETHER_Send_Packet,
                          ETHER_Check_Rx_Bytes, ETHER_Close, &sp[0], sizeof sp[0]);
        *far = sp[1];
        return line;
    };
    // Everything written to a socket pair is there at once: read until the line has no more.
    auto keys = [](int line) {
        std::string got;
        u8 c;
        while (COMM_Get_Char(line, &c) == 1)
            got += (char)c;
        return got;
    };
    int far = -1;
    int line = open(&far);
    ASSERT_GE(line, COMM_LINE_IF_FIRST);
    // The length is given because the text contains NUL bytes, at which a plain C string would
    // end.
    const std::string typed("a\r\nb\r\0c\r\rd\n\ne\0f\r", 16);
    ASSERT_EQ((ssize_t)typed.size(), write(far, typed.data(), typed.size()));
    // Sixteen bytes become fourteen: just the LF and the NUL that directly follow a CR are
    // dropped. A second CR, line feeds of their own and the NUL after e are kept.
    EXPECT_EQ(std::string("a\rb\rc\r\rd\n\ne\0f\r", 14), keys(line));
    // The previous text ended in CR, so the line still remembers it and swallows this line feed.
    ASSERT_EQ(2, write(far, "\ng", 2));
    EXPECT_EQ("g", keys(line)) << "the LF of a CR LF split between two sends";
    // Ends in CR on purpose, so that the line is closed while the mark is set.
    ASSERT_EQ(3, write(far, "hi\r", 3));
    EXPECT_EQ("hi\r", keys(line));
    COMM_Close_Line_IF(line);
    close(far);
    int line2 = open(&far);
    // The check of the next line feed means something only if the new interface really sits on the
    // same id.
    ASSERT_EQ(line, line2);
    ASSERT_EQ(2, write(far, "\nx", 2));
    EXPECT_EQ("\nx", keys(line2)) << "the next user's line feed is a line end of its own";
    COMM_Close_Line_IF(line2);
    close(far);
}
