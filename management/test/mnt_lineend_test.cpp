// Line ends on the whole console (the start thread, the pump, remote maintenance and the
// maintenance task, with a pseudo-terminal as the serial port): a terminal's CR LF ends one
// line wherever the console reads one, and a line end is never joined across users.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "management/mnt_uart.h"
#include "platform/li_input.h"
#include "platform/test/console_test_board.h"

namespace {

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// A remote user on TCP 5003, with everything the board sent it.
class Remote {
public:
    Remote()
    {
        for (int i = 0; i < 250 && fd_ < 0; i++) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(5003);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                fd_ = s;
            else {
                close(s);
                usleep(20000);
            }
        }
    }
    ~Remote() { hangUp(); }
    bool ok() const { return fd_ >= 0; }
    void send(const std::string& keys) { (void)!::send(fd_, keys.data(), keys.size(), MSG_NOSIGNAL); }
    void hangUp()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    // Waits (bounded) until the text has come n times in all; everything received.
    std::string expect(const std::string& text, size_t n = 1)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (count(got_, text) < n && std::chrono::steady_clock::now() < end) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char b[4096];
            ssize_t r = recv(fd_, b, sizeof b, 0);
            if (r <= 0)
                break;
            got_.append(b, (size_t)r);
        }
        return got_;
    }

private:
    int fd_ = -1;
    std::string got_;
};

TEST(ConsoleLineEnds, CrLfIsOneLineEndAndNeverJoinedAcrossUsers)
{
    contest::TempRoot root;
    contest::Pty serial(root.root());
    Init_Task(nullptr);
    Remote tcp;
    ASSERT_TRUE(tcp.ok());
    tcp.expect("TCP_PASS : ");
    tcp.send("distantkolby\r\n");
    tcp.expect("OK! You are accepted!");

    // A key wakes the console; an empty CR LF at the password prompt ends that login once,
    // and "exit" CR LF at "main> " ends the login without opening another one.
    tcp.send("\r\n");
    tcp.expect("Enter Password: ");
    tcp.send("\r\n");
    tcp.send("\r\n");
    tcp.expect("Enter Password: ", 2);
    tcp.send("quvan\r\n");
    tcp.expect("main> ");
    tcp.send("exit\r\n");
    tcp.expect("Maintenance Utility");
    tcp.send("\r\n");
    tcp.expect("Enter Password: ", 3);
    tcp.send("quvan\r\n");
    std::string out = tcp.expect("main> ", 2);
    EXPECT_EQ(3u, count(out, "Enter Password: ")) << "a line feed opened a login of its own:\n" << out;

    // The remote user's last line ends in a bare CR, then the user hangs up: the console
    // comes back to the serial port, where the first Enter (a line feed) is a line of its own.
    tcp.send("bd\r");
    tcp.expect(" Board Issue");
    tcp.expect("main> ", 3);
    tcp.hangUp();
    for (int i = 0; i < 3000 && LI_GetIputLine(0) != 0; i++)
        usleep(10000);
    ASSERT_EQ(0, LI_GetIputLine(0));
    serial.clear();
    serial.type("\r"); // the terminal's Enter arrives as a line feed
    std::string shown =
        serial.waitFor([](const std::string& s) { return s.find("main> ") != std::string::npos; }, 30000);
    EXPECT_NE(std::string::npos, shown.find("main> ")) << "the serial user's Enter was swallowed:\n" << shown;
}

} // namespace
