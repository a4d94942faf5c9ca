// A Unix socket listener of simboard's servers: it accepts on a thread of its own and serves
// every connection on a detached thread, and stops by shutting the listening socket down.
#ifndef VEXA_SIM_LISTENER_H
#define VEXA_SIM_LISTENER_H

#include <atomic>
#include <string>
#include <thread>

class SimListener {
public:
    // serve gets the connection and closes it; prepare (when given) is called on every
    // accepted socket first.
    SimListener(int sockType, int backlog, void (*serve)(int), void (*prepare)(int) = nullptr)
        : type_(sockType), backlog_(backlog), serve_(serve), prepare_(prepare)
    {}
    // Listens on socketPath; 0 or -1.
    int start(const char* socketPath);
    void stop();

private:
    void acceptLoop(int ls);

    int type_;
    int backlog_;
    void (*serve_)(int);
    void (*prepare_)(int);
    int listen_ = -1;
    std::string path_;
    std::thread acceptor_;
    std::atomic<bool> stop_{false};
};

#endif
