// Remote maintenance pieces: the time-out test with its wrap, the access and stop codes as
// settings, and the line reader of the access dialogue on a TCP line.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "management/mnt_remote.h"
#include "platform/comm.h"
#include "platform/config.h"
#include "platform/li_chan.h"
#include "platform/li_print.h"
#include "platform/param_keys.h"
#include "platform/vm_data.h"
#include "platform/test/console_test_board.h"

namespace {

TEST(RemoteTime, TimeOutTestAcrossTheWrap)
{
    i32 now = lm_gettimeby10ms();
    struct Row {
        i32 start;
        i32 span;
        i32 expired;
    };
    const Row rows[] = {
        {now, 1000, 0},
        {now - 1000, 500, 1},
        {now - 10, 1000, 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.expired, lm_CheckTimeOut(r.start, r.span)) << r.start << "+" << r.span;
    i32 a = lm_gettimeby10ms();
    usleep(30000);
    EXPECT_NE(a, lm_gettimeby10ms()) << "10 ms units of the monotonic clock";
}

// The pump's accept: nothing while no connection waits, one client at a time.
TEST(RemoteListener, AcceptsOnlyAWaitingConnectionAndOneClient)
{
    i32 listener = vm_DataSocket();
    ASSERT_GE(listener, 0);
    VM_DATA_ADDR addr = {AF_INET, 0, INADDR_LOOPBACK};
    ASSERT_GE(vm_DataBind(listener, &addr), 0);
    ASSERT_EQ(0, vm_DataListen(listener, 5));
    vm_DataFcntl(listener, F_SETFL, vm_DataFcntl(listener, F_GETFL, 0) | O_NONBLOCK);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, getsockname(listener, (sockaddr*)&sa, &len));

    i32 clients = 0;
    EXPECT_EQ(-1, lm_GetClient(listener, clients));
    EXPECT_EQ(0, clients);
    EXPECT_EQ(-1, lm_GetClient(-1, clients));

    auto dial = [&] {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(0, connect(c, (sockaddr*)&sa, sizeof sa));
        return c;
    };
    int first = dial();
    i32 fd = -1;
    for (int i = 0; i < 1000 && fd < 0; i++) { // the connection is queued at once on loopback
        fd = lm_GetClient(listener, clients);
        if (fd < 0)
            usleep(1000);
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, clients);
    EXPECT_EQ(-1, lm_GetClient(listener, clients));

    int second = dial();
    char b;
    for (int i = 0; i < 1000; i++) {
        EXPECT_EQ(-1, lm_GetClient(listener, clients));
        struct pollfd p = {second, POLLIN, 0};
        if (poll(&p, 1, 1) == 1)
            break;
    }
    EXPECT_EQ(0, recv(second, &b, 1, 0)) << "a second client is closed at once";
    EXPECT_EQ(1, clients);
    close(second);
    close(first);
    vm_DataCloseSocket(fd);
    vm_DataCloseSocket(listener);
}

class Codes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, ConfigParamInit()); }
    contest::TempRoot root;
};

TEST_F(Codes, DefaultsCompareInFullAfterLowerCasing)
{
    struct Row {
        const char* word;
        bool remote;
        bool stop;
    };
    const Row rows[] = {
        {"distantkolby", true, false},   {"DistantKolby", true, false}, {"dkolbyq", true, false},
        {"distantkolbyx", false, false}, {"distant", false, false},     {"halfwaybox", false, true},
        {"HWBOX", false, true},          {"hwbo", false, false},        {"", false, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.remote, lm_IsRemoteAccessCode(r.word)) << r.word;
        EXPECT_EQ(r.stop, lm_IsStopCode(r.word)) << r.word;
    }
}

TEST_F(Codes, SettingsReplaceTheDefaults)
{
    ASSERT_EQ(0, ConfigSetParam(PAR_TCPPASSWORD, "OpenSesame"));
    EXPECT_TRUE(lm_IsRemoteAccessCode("opensesame"));
    EXPECT_FALSE(lm_IsRemoteAccessCode("distantkolby"));
    EXPECT_TRUE(lm_IsRemoteAccessCode("dkolbyq")) << "the short form is a setting of its own";
    EXPECT_TRUE(ConfigIsHiddenKey(PAR_TCPPASSWORD));
    EXPECT_TRUE(ConfigIsHiddenKey(PAR_SVCPASSWORD2));
}

// The access dialogue's line reader on a TCP line whose far end the test holds.
class DialogueLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        COMM_Initialize(0);
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        line = COMM_Get_Line_Free();
        i32 fd = fds[0];
        ASSERT_NE(nullptr, COMM_Open_Line_IF(line, ETHER_Recv_Char, ETHER_Send_Char, ETHER_Recv_Packet,
                                             ETHER_Send_Packet, ETHER_Check_Rx_Bytes, ETHER_Close, &fd, sizeof fd));
    }
    void TearDown() override
    {
        COMM_Close_Line_IF(line);
        if (fds[1] >= 0)
            close(fds[1]);
    }
    void type(const std::string& s) { ASSERT_EQ((ssize_t)s.size(), write(fds[1], s.data(), s.size())); }
    std::string echo()
    {
        std::string out;
        char buf[8192];
        for (;;) {
            struct timeval tv = {0, 100000};
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(fds[1], &rd);
            if (select(fds[1] + 1, &rd, nullptr, nullptr, &tv) <= 0)
                return out;
            ssize_t n = read(fds[1], buf, sizeof buf);
            if (n <= 0)
                return out;
            out.append(buf, (size_t)n);
        }
    }

    contest::TempRoot root;
    int fds[2] = {-1, -1};
    i32 line = -1;
};

TEST_F(DialogueLine, CrLfGivesOneLineAndEchoIsMasked)
{
    PAR_ARGUMENTS a;
    type("Wrong A\r\nnext\r\n");
    ASSERT_EQ(0, lm_GetArguments(line, 1, 1, &a));
    ASSERT_EQ(2, a.argc);
    EXPECT_STREQ("wrong", a.argv[0]);
    ASSERT_EQ(0, lm_GetArguments(line, 1, 1, &a));
    ASSERT_EQ(1, a.argc) << "the line feed of CR LF is not a line of its own";
    EXPECT_STREQ("next", a.argv[0]);
    EXPECT_EQ("***** *\n\r****\n\r", echo());
}

// The access dialogue on a TCP line takes the code's whole line end (telnet sends CR LF or
// CR NUL): the byte after it is what the line gives next, to the console behind.
TEST_F(DialogueLine, AccessCodeLineEndIsTakenWhole)
{
    ASSERT_EQ(0, ConfigParamInit());
    struct Row {
        std::string typed;
        int next; // the byte the line gives next, -1 for none
    };
    const Row rows[] = {
        {std::string("distantkolby\r\nx", 15), 'x'},        {std::string("distantkolby\r\0x", 15), 'x'},
        {std::string("wrong\r\0distantkolby\r\n", 21), -1}, {std::string("distantkolby\rx", 14), 'x'},
        {std::string("distantkolby\nx", 14), 'x'},          {std::string("distantkolby\r\r", 14), '\r'},
    };
    for (const Row& r : rows) {
        type(r.typed);
        i32 arg[2] = {fds[0], line};
        pthread_t t;
        ASSERT_EQ(0, pthread_create(&t, nullptr, TcpLine_Task, arg));
        ASSERT_EQ(0, pthread_join(t, nullptr));
        EXPECT_NE(std::string::npos, echo().find("OK! You are accepted!")) << testing::PrintToString(r.typed);
        u8 c = 0;
        int got = COMM_Get_Char(line, &c) == 1 ? c : -1;
        EXPECT_EQ(r.next, got) << testing::PrintToString(r.typed);
    }
}

TEST_F(DialogueLine, BackspaceAtTheStartEchoesNothing)
{
    PAR_ARGUMENTS a;
    type("\x08"
         "ab\x08\r");
    ASSERT_EQ(0, lm_GetArguments(line, 0, 0, &a));
    EXPECT_STREQ("a", a.argv[0]);
    EXPECT_EQ("ab\b \b\n\r", echo());
}

TEST_F(DialogueLine, FullLineOfBlanksHasNoWord)
{
    PAR_ARGUMENTS a;
    std::thread reader([this] { echo(); });
    type(std::string(PAR_LINE_MAX, ' '));
    EXPECT_EQ(-1, lm_GetArguments(line, 1, 1, &a));
    reader.join();
}

TEST_F(DialogueLine, ClosedPeerIsALineError)
{
    PAR_ARGUMENTS a;
    close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(-4, lm_GetArguments(line, 1, 1, &a));
}

// The access dialogue thread on a line whose functions the test plays. The line's read
// leaves an object in the dialogue thread whose destructor runs in the thread's exit path,
// where the C library ends a thread; it holds the thread there until the test has cancelled
// it, as the pump does when it reaps a dialogue whose event it has just taken.
namespace fake {

std::mutex mu;
std::string typed;
std::string shown;
std::atomic<bool> exiting{false};
std::atomic<bool> cancelled{false};

bool waitFor(const std::atomic<bool>& flag)
{
    for (int i = 0; i < 10000 && !flag; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag;
}

struct ExitHold {
    ~ExitHold()
    {
        exiting = true;
        waitFor(cancelled);
        // Room for a cancellation that is acted on at once to land here.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
};

int recvChar(u8* c, void*)
{
    static thread_local ExitHold hold; // made on the thread's first read, ended at its exit
    (void)hold;
    std::lock_guard<std::mutex> g(mu);
    if (typed.empty())
        return 0;
    *c = (u8)typed[0];
    typed.erase(0, 1);
    return 1;
}
int sendChar(u8 c, void*)
{
    std::lock_guard<std::mutex> g(mu);
    shown += (char)c;
    return 1;
}
int recvPacket(u8*, u32, void*, COMM_LINE_IF*) { return 0; }
int sendPacket(const u8* buf, u32 n, void*, COMM_LINE_IF*)
{
    std::lock_guard<std::mutex> g(mu);
    shown.append(reinterpret_cast<const char*>(buf), n);
    return (int)n;
}
int checkRx(void*, COMM_LINE_IF*)
{
    std::lock_guard<std::mutex> g(mu);
    return typed.empty() ? 0 : 1;
}
int closeLine(void*, COMM_LINE_IF*) { return 0; }

} // namespace fake

class DialogueEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, ConfigParamInit());
        COMM_Initialize(0);
        qTcpLineEvent = li_MakeQueue(24);
        ASSERT_GE(qTcpLineEvent, 0);
        qTypeTcpLineEvent = seed_genMsgType();
        line = COMM_Get_Line_Free();
        i32 fd = kSocket;
        ASSERT_NE(nullptr, COMM_Open_Line_IF(line, fake::recvChar, fake::sendChar, fake::recvPacket, fake::sendPacket,
                                             fake::checkRx, fake::closeLine, &fd, sizeof fd));
        fake::typed.clear();
        fake::shown.clear();
        fake::exiting = false;
        fake::cancelled = false;
    }
    void TearDown() override
    {
        COMM_Close_Line_IF(line);
        msgctl(qTcpLineEvent, IPC_RMID, nullptr);
        qTcpLineEvent = -1;
    }
    // The one event the dialogue reports (socket field, code), or none within a generous
    // bound.
    bool event(u32& v)
    {
        struct {
            long mtype;
            u8 data[4];
        } m;
        for (int i = 0; i < 10000; i++) {
            if (msgrcv(qTcpLineEvent, &m, 4, qTypeTcpLineEvent, IPC_NOWAIT) == 4) {
                memcpy(&v, m.data, 4);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    static const i32 kSocket = 77;
    contest::TempRoot root;
    i32 line = -1;
};

TEST_F(DialogueEnd, PumpMayReapTheThreadWhileItEnds)
{
    struct Row {
        const char* typed;
        u16 code;
        const char* text;
    };
    const Row rows[] = {
        {"one\rtwo\r\rthree\rfour\r", LM_EVT_REFUSED, "Sorry! You are not permitted. Bye..."},
        {"wrong\r\nDKOLBYQ\r", LM_EVT_GRANTED, "OK! You are accepted!\n\r"},
    };
    for (const Row& r : rows) {
        {
            std::lock_guard<std::mutex> g(fake::mu);
            fake::typed = r.typed;
            fake::shown.clear();
        }
        fake::exiting = false;
        fake::cancelled = false;
        TCP_LINE e;
        memset(&e, 0, sizeof e);
        e.state = 1;
        e.socket = kSocket;
        e.line = line;
        e.prnChannel = e.inpChannel = -1;
        pthread_t t;
        ASSERT_EQ(0, pthread_create(&t, nullptr, TcpLine_Task, &e.socket));
        u32 v = 0;
        bool got = event(v);
        bool ending = fake::waitFor(fake::exiting);
        // What the pump does on the event: stop the thread and reap it.
        EXPECT_EQ(0, pthread_cancel(t));
        fake::cancelled = true;
        void* result = nullptr;
        ASSERT_EQ(0, pthread_join(t, &result));
        ASSERT_TRUE(got) << r.typed;
        EXPECT_TRUE(ending);
        EXPECT_EQ(((u32)kSocket << 16) | r.code, v) << r.typed;
        EXPECT_EQ(nullptr, result) << "the thread ended by itself, not by the cancel";
        std::lock_guard<std::mutex> g(fake::mu);
        EXPECT_NE(std::string::npos, fake::shown.find(r.text)) << fake::shown;
        EXPECT_NE(std::string::npos, fake::shown.find("\n\rTCP_PASS : ")) << fake::shown;
    }
}

} // namespace
