// The telnet option answerer of remote maintenance on a TCP line whose far end the test
// holds: each IAC WILL gets IAC DONT for its option, other sequences no answer, and a peer
// that never pauses is read only so far.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "management/mnt_remote.h"
#include "platform/comm.h"
#include "platform/test/console_test_board.h"

namespace {

const std::string IAC = "\xff", WILL = "\xfb", WONT = "\xfc", DO = "\xfd", DONT = "\xfe";

class TelnetLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        COMM_Initialize(0);
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        line = COMM_Get_Line_Free();
        i32 fd = fds[0];
        ASSERT_NE(nullptr, COMM_Open_Line_IF(line, ETHER_Recv_Char, ETHER_Send_Char, ETHER_Recv_Packet,
                                             ETHER_Send_Packet, ETHER_Check_Rx_Bytes, ETHER_Close, &fd, sizeof fd));
        fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL, 0) | O_NONBLOCK);
    }
    void TearDown() override
    {
        COMM_Close_Line_IF(line);
        close(fds[1]);
    }
    void type(const std::string& s) { ASSERT_EQ((ssize_t)s.size(), write(fds[1], s.data(), s.size())); }
    // What the board wrote back (all of it is written before the answerer returns).
    std::string answers()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[1], buf, sizeof buf)) > 0)
            out.append(buf, (size_t)n);
        return out;
    }
    // Bytes the answerer left on the line.
    size_t leftOnLine()
    {
        size_t n = 0;
        u8 c;
        while (COMM_Get_Char(line, &c) == 1)
            n++;
        return n;
    }

    contest::TempRoot root;
    int fds[2] = {-1, -1};
    i32 line = -1;
};

TEST_F(TelnetLine, AnswersEachWillWithDont)
{
    struct {
        const char* name;
        std::string sent, answered;
    } rows[] = {
        {"two WILLs", IAC + WILL + "\x01" + IAC + WILL + "\x03", IAC + DONT + "\x01" + IAC + DONT + "\x03"},
        {"DO, WONT and DONT get no answer", IAC + DO + "\x01" + IAC + WONT + "\x05" + IAC + DONT + "\x18", ""},
        {"text before a sequence is skipped", "ab\r\n" + IAC + WILL + "\x18", IAC + DONT + "\x18"},
        {"a WILL after other sequences", IAC + DO + "\x1f" + IAC + WILL + "\x22", IAC + DONT + "\x22"},
        {"IAC IAC is a sequence of its own", IAC + IAC + WILL + "\x01", ""},
        {"an incomplete sequence", IAC + WILL, ""},
        {"nothing", "", ""},
    };
    for (const auto& r : rows) {
        type(r.sent);
        lm_procTelnetCommans(line, 100);
        EXPECT_EQ(r.answered, answers()) << r.name;
        EXPECT_EQ(0u, leftOnLine()) << r.name;
    }
}

TEST_F(TelnetLine, EachByteRestartsTheWait)
{
    std::thread peer([this] {
        type(IAC + WILL);
        usleep(150000); // well inside the wait of 1 s
        type("\x01");
    });
    lm_procTelnetCommans(line, 1000);
    peer.join();
    EXPECT_EQ(IAC + DONT + "\x01", answers());
}

TEST_F(TelnetLine, APeerThatNeverPausesIsReadOnlySoFar)
{
    type(std::string(LM_TELNET_MAX_BYTES + 300, 'x'));
    lm_procTelnetCommans(line, 60000); // returns when the bound is reached, not after the wait
    EXPECT_EQ(300u, leftOnLine());
    EXPECT_EQ("", answers());
}

} // namespace
