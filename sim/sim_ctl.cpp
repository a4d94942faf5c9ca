// simboard's control socket: one text command per line, one reply line per command.
#include "sim/sim_ctl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_ctl_srv.h"
#include "sim/sim_listener.h"

namespace {

constexpr size_t kMaxLine = 4096;
constexpr int kMaxWords = 32;
constexpr size_t kReplySize = 16384;

// Guards table(). It is released before a handler runs, so ctlHelp can take this non-recursive
// mutex itself and a handler may register further commands.
std::mutex g_lock;
// The static inside the function is built on first use, so registering works whatever order static
// objects are set up in.
std::map<std::string, sim_ctl_handler>& table()
{
    static std::map<std::string, sim_ctl_handler> t;
    return t;
}

int ctlHelp(int, char**, char* reply, size_t size)
{
    std::string s;
    std::lock_guard<std::mutex> g(g_lock);
    for (const auto& e : table())
        s += (s.empty() ? "" : " ") + e.first;
    std::snprintf(reply, size, "%s", s.c_str());
    return 0;
}

// send may accept part of the text, so the loop goes on from off. MSG_NOSIGNAL turns a vanished
// peer into an error return instead of a SIGPIPE that would end the process.
bool writeAll(int s, const std::string& t)
{
    size_t off = 0;
    while (off < t.size()) {
        ssize_t n = send(s, t.data() + off, t.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

// line outlives each recv, so a command may arrive in pieces or several in one read. Characters
// past kMaxLine are dropped until the newline, which then gets a single error, keeping one reply
// per line. Text without a final newline is discarded when the connection ends.
void serve(int s)
{
    std::string line;
    char buf[1024];
    std::vector<char> reply(kReplySize);
    bool overlong = false;
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            if (c != '\n') {
                if (line.size() < kMaxLine)
                    line += c;
                else
                    overlong = true;
                continue;
            }
            if (overlong)
                std::snprintf(reply.data(), reply.size(), "err line too long");
            else
                sim_ctl_execute(line.c_str(), reply.data(), reply.size());
            line.clear();
            overlong = false;
            if (!writeAll(s, std::string(reply.data()) + "\n")) {
                close(s);
                return;
            }
        }
    }
    close(s);
}

SimListener& listener()
{
    static SimListener l(SOCK_STREAM, 16, serve);
    return l;
}

} // namespace

extern "C" {

void sim_ctl_register(const char* name, sim_ctl_handler handler)
{
    if (!name || !handler)
        return;
    std::lock_guard<std::mutex> g(g_lock);
    table()[name] = handler;
}

void sim_ctl_execute(const char* line, char* reply, size_t replySize)
{
    std::string l = line ? line : "";
    if (!l.empty() && l.back() == '\r')
        l.pop_back();
    std::vector<std::string> words;
    size_t p = 0;
    while (p < l.size()) {
        while (p < l.size() && (l[p] == ' ' || l[p] == '\t'))
            p++;
        size_t q = p;
        while (q < l.size() && l[q] != ' ' && l[q] != '\t')
            q++;
        if (q > p)
            words.push_back(l.substr(p, q - p));
        p = q;
    }
    if (words.empty()) {
        std::snprintf(reply, replySize, "err empty command");
        return;
    }
    // argv below has room for kMaxWords pointers and the closing null; one more word would write
    // past it.
    if (words.size() > (size_t)kMaxWords) {
        std::snprintf(reply, replySize, "err too many words");
        return;
    }
    sim_ctl_handler h = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (words[0] == "help")
            h = ctlHelp;
        else {
            auto it = table().find(words[0]);
            if (it != table().end())
                h = it->second;
        }
    }
    if (!h) {
        std::snprintf(reply, replySize, "err unknown command %s", words[0].c_str());
        return;
    }
    char* argv[kMaxWords + 1];
    // The pointers lead into words, so a handler may change its arguments in place but must not
    // keep them after it returns.
    for (size_t i = 0; i < words.size(); i++)
        argv[i] = &words[i][0];
    argv[words.size()] = nullptr;
    // Eight bytes are held back for "ok " or "err " and the terminator: a 16384-byte reply leaves
    // the handler 16376. The buffer starts zeroed, so a handler that writes nothing yields a bare
    // "ok" or "err".
    std::vector<char> text(replySize > 8 ? replySize - 8 : 1, 0);
    int rc = h((int)words.size(), argv, text.data(), text.size());
    text.back() = 0;
    std::snprintf(reply, replySize, "%s%s%s", rc == 0 ? "ok" : "err", text[0] ? " " : "", text.data());
}

int sim_ctl_start(const char* socketPath) { return listener().start(socketPath); }

void sim_ctl_stop(void) { listener().stop(); }

} // extern "C"
