/*
 * Opens the UDP sockets for media, bound to the DSP's address inside a network namespace when one
 * is set. The path lives in a global under a lock and each socket call works on its own copy, so a
 * change reaches only sockets opened later. Creation may run on a helper thread, while the caller
 * sets the options and binds.
 */
#include "sim/dsp/dsp_media_sock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "sim/relay/sim_relay.h"

namespace {

std::mutex g_lock;
std::string g_netns;

} // namespace

void dsp_media_set_netns(const std::string& path)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_netns = path;
}

int dsp_media_socket(uint16_t port, std::string* why)
{
    std::string ns;
    {
        std::lock_guard<std::mutex> g(g_lock);
        ns = g_netns;
    }
    int fd = -1, err = 0;
    std::string where;
    auto make = [&] {
        if (!ns.empty()) {
            int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
                err = errno;
                where = "namespace: ";
                if (nsfd >= 0)
                    close(nsfd);
                return;
            }
            close(nsfd);
        }
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            err = errno;
    };
    if (ns.empty()) {
        make();
    } else {
        // the rest of the model stays where it is: a thread of its own enters the namespace
        std::thread t(make);
        // The lambda writes this frame's locals by reference, so they are read only after the
        // join.
        t.join();
    }
    // A socket stays in the namespace it was created in, so the calling thread can bind it.
    if (fd >= 0) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(SIM_RELAY_DSP_IP);
        a.sin_port = htons(port);
        if (bind(fd, (sockaddr*)&a, sizeof a) != 0) {
            err = errno;
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0 && why)
        *why = where + std::strerror(err);
    return fd;
}
