/*
 * Turns connections on a socket path into calls of serve_, with acceptLoop running between start()
 * and stop(). stop_ is set before the shutdown, so the accept4 that then fails ends the loop.
 * listen_ is -1 while stopped.
 */
#include "sim/sim_listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int SimListener::start(const char* socketPath)
{
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (!socketPath || std::strlen(socketPath) >= sizeof sa.sun_path)
        return -1;
    std::strcpy(sa.sun_path, socketPath);
    int ls = socket(AF_UNIX, type_ | SOCK_CLOEXEC, 0);
    if (ls < 0)
        return -1;
    // A socket file left from an earlier run would make bind fail.
    unlink(socketPath);
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(ls, backlog_) < 0) {
        close(ls);
        return -1;
    }
    stop_.store(false);
    listen_ = ls;
    path_ = socketPath;
    acceptor_ = std::thread(&SimListener::acceptLoop, this, ls);
    return 0;
}

void SimListener::stop()
{
    if (listen_ < 0)
        return;
    stop_.store(true);
    // Wakes the blocked accept4; the descriptor is closed only after the join, when the loop no
    // longer uses it.
    shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable())
        acceptor_.join();
    close(listen_);
    listen_ = -1;
    unlink(path_.c_str());
}

void SimListener::acceptLoop(int ls)
{
    while (!stop_.load()) {
        int s = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (stop_.load())
                break;
            // Shortages may pass, so pause 10 ms rather than spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                usleep(10000);
                continue;
            }
            break;
        }
        if (prepare_)
            prepare_(s);
        try {
            // Throws when no thread can be started; serve_ then never gets s to close.
            std::thread(serve_, s).detach();
        } catch (...) {
            close(s);
        }
    }
}
