// simboard: the simulated VEXA board. Keeps the board root, creates the board's network
// (its own namespace with eth0, and a peer namespace with the main board and the router),
// powers the board up, gives it its serial console and starts gwapp in the board's
// namespaces as the board's init would, starting it again after every reset.
//
// The serial port: <root>/dev/ttyS0 is a symbolic link to the slave side of a
// pseudo-terminal. Without --tty simboard makes the pseudo-terminal itself and joins its
// other side to its own standard input and output (the terminal of `make run`; Ctrl-]
// quits); with --tty PATH the link points at PATH, a terminal the caller (a test) holds.
//
// <root>/sim/env is written once the board is up (shell-sourceable) and removed at exit.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "sim/sim_board.h"
#include "sim/sim_devices.h"
#include "sim/sim_exe_path.h"
#include "sim/sim_gpio_model.h"
#include "sim/sim_autoload.h"
#include "sim/sim_log.h"
#include "sim/dsp/dsp_media_sock.h"

namespace {

const char* kUsage = "usage: simboard [options]\n"
                     "  --root DIR          board root (default ./boardroot), created on first start\n"
                     "  --gwapp PATH        program to start as gwapp (default: gateway/gwapp of this build)\n"
                     "  --no-gwapp          start no program (devices, control socket and watchdog only)\n"
                     "  --gwapp-out FILE    gwapp's standard output and error (default: simboard's)\n"
                     "  --board-code N      board identification, 11 or 12 (default 12)\n"
                     "  --lines N           2 or 4: input bit 18 (line pair) clear or set (default 4 on code 12)\n"
                     "  --issue N           board issue in input bits 8-10 (default 0)\n"
                     "  --service-switch B  service switch, input bit 23 (default 0)\n"
                     "  --inputs MASK:VAL   further input bits (hexadecimal)\n"
                     "  --wd-first MS       watchdog's first timeout after a reset (default 60000; 0 never)\n"
                     "  --wd-timeout MS     watchdog timeout after each toggle (default 1600; 0 never)\n"
                     "  --tty PATH          serial console: link /dev/ttyS0 to this terminal\n"
                     "  --no-netns          run in the current network namespace (already isolated)\n"
                     "  --verbose           copy the kernel log to standard error\n";

struct Options {
    std::string root = "boardroot";
    std::string gwapp;
    bool noGwapp = false;
    std::string gwappOut;
    unsigned code = 12;
    int lines = -1;
    unsigned issue = 0;
    unsigned serviceSwitch = 0;
    uint32_t inMask = 0, inValue = 0;
    uint32_t wdFirst = 60000, wdTimeout = 1600;
    std::string tty;
    bool noNetns = false;
    bool verbose = false;
};

// The board's network.
struct Net {
    std::string board, peer; // namespace names ("" with --no-netns)
    std::string peerIf = "lan0";
    bool made = false;
};

Options g_opt;
Net g_net;
std::mutex g_procLock;
pid_t g_gwapp = -1;
int g_sigPipe[2] = {-1, -1};
std::string g_ttyPath;
termios g_savedTerm;
bool g_termRaw = false;

bool parseU32(const char* s, uint32_t& out, int base = 10)
{
    if (!s || !*s)
        return false;
    char* e;
    errno = 0;
    unsigned long v = std::strtoul(s, &e, base);
    if (*e || errno || v > 0xFFFFFFFFul)
        return false;
    out = (uint32_t)v;
    return true;
}

bool parseArgs(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&](const char*& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        uint32_t n = 0;
        if (a == "--root" && val(v))
            g_opt.root = v;
        else if (a == "--gwapp" && val(v))
            g_opt.gwapp = v;
        else if (a == "--no-gwapp")
            g_opt.noGwapp = true;
        else if (a == "--gwapp-out" && val(v))
            g_opt.gwappOut = v;
        else if (a == "--board-code" && val(v) && parseU32(v, n) && n <= 15)
            g_opt.code = n;
        else if (a == "--lines" && val(v) && parseU32(v, n) && (n == 2 || n == 4))
            g_opt.lines = (int)n;
        else if (a == "--issue" && val(v) && parseU32(v, n) && n <= 7)
            g_opt.issue = n;
        else if (a == "--service-switch" && val(v) && parseU32(v, n) && n <= 1)
            g_opt.serviceSwitch = n;
        else if (a == "--inputs" && val(v)) {
            std::string s = v;
            size_t c = s.find(':');
            if (c == std::string::npos || !parseU32(s.substr(0, c).c_str(), g_opt.inMask, 16) ||
                !parseU32(s.substr(c + 1).c_str(), g_opt.inValue, 16))
                return false;
        } else if (a == "--wd-first" && val(v) && parseU32(v, n))
            g_opt.wdFirst = n;
        else if (a == "--wd-timeout" && val(v) && parseU32(v, n))
            g_opt.wdTimeout = n;
        else if (a == "--tty" && val(v))
            g_opt.tty = v;
        else if (a == "--no-netns")
            g_opt.noNetns = true;
        else if (a == "--verbose")
            g_opt.verbose = true;
        else
            return false;
    }
    return true;
}

std::string absolute(const std::string& p)
{
    char buf[PATH_MAX];
    if (!p.empty() && p[0] == '/')
        return p;
    if (!getcwd(buf, sizeof buf))
        return p;
    return std::string(buf) + "/" + p;
}

std::string defaultGwapp() { return sim_exe_relative("/../gateway/gwapp", "gwapp"); }

// Runs a command (no shell); true when it exited 0.
bool run(const std::vector<std::string>& args, bool quiet = false)
{
    pid_t p = fork();
    if (p < 0)
        return false;
    if (p == 0) {
        if (quiet) {
            int dn = open("/dev/null", O_WRONLY);
            if (dn >= 0) {
                dup2(dn, 1);
                dup2(dn, 2);
            }
        }
        std::vector<char*> av;
        for (const std::string& s : args)
            av.push_back(const_cast<char*>(s.c_str()));
        av.push_back(nullptr);
        execvp(av[0], av.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void netDown()
{
    if (!g_net.made)
        return;
    run({"ip", "netns", "del", g_net.board}, true);
    run({"ip", "netns", "del", g_net.peer}, true);
    g_net.made = false;
}

bool netUp()
{
    if (g_opt.noNetns)
        return true;
    std::string id = std::to_string(getpid());
    g_net.board = "vexa" + id + "b";
    g_net.peer = "vexa" + id + "p";
    std::string vb = "vx" + id + "b", vp = "vx" + id + "p";
    g_net.made = true;
    const std::string& B = g_net.board;
    const std::string& P = g_net.peer;
    bool ok = run({"ip", "netns", "add", B}) && run({"ip", "netns", "add", P}) &&
              run({"ip", "link", "add", vb, "type", "veth", "peer", "name", vp}) &&
              run({"ip", "link", "set", vb, "netns", B}) && run({"ip", "link", "set", vp, "netns", P}) &&
              run({"ip", "-n", B, "link", "set", vb, "name", "eth0"}) &&
              run({"ip", "-n", B, "link", "set", "lo", "up"}) &&
              // The media relay's DSP side (16.0.0.1) and the DSP's media endpoint
              // (16.0.0.2), internal to the board.
              run({"ip", "-n", B, "addr", "add", "16.0.0.1/32", "dev", "lo"}) &&
              run({"ip", "-n", B, "addr", "add", "16.0.0.2/32", "dev", "lo"}) &&
              run({"ip", "-n", P, "link", "set", vp, "name", g_net.peerIf}) &&
              run({"ip", "-n", P, "link", "set", "lo", "up"}) &&
              // The DSP's Ethernet: gwapp reads its MAC and index, its start-up configures
              // it. Its far end (the DSP's side) rests in the peer namespace, unused: the
              // DSP socket family carries the DSP's traffic.
              run({"ip", "-n", B, "link", "add", "eth1", "type", "veth", "peer", "name", "dsp0", "netns", P}) &&
              run({"ip", "-n", P, "addr", "add", "10.10.10.2/24", "dev", g_net.peerIf}) &&
              run({"ip", "-n", P, "addr", "add", "10.10.10.254/24", "dev", g_net.peerIf}) &&
              run({"ip", "-n", P, "link", "set", g_net.peerIf, "up"});
    if (!ok) {
        std::fprintf(stderr, "simboard: cannot create the board's network namespaces\n");
        netDown();
    }
    return ok;
}

std::string dotted(uint32_t v)
{
    char b[20];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    return b;
}

int prefixLen(uint32_t mask)
{
    int n = 0;
    while (n < 32 && (mask & (0x80000000u >> n)))
        n++;
    return n;
}

// eth0 as the boot loader leaves it: the boot variables' address, or the factory one.
std::string g_boardIp = "10.10.10.253";
void configureEth0()
{
    uint32_t ip, gw, mask;
    sim_bootenv_netinfo(&ip, &gw, &mask);
    if (ip == 0 || mask == 0 || prefixLen(mask) == 0 || prefixLen(mask) > 30) {
        ip = 0x0A0A0AFDu;
        mask = 0xFFFFFF00u;
        gw = 0x0A0A0AFEu;
    }
    g_boardIp = dotted(ip);
    if (g_opt.noNetns)
        return;
    const std::string& B = g_net.board;
    char mac[32];
    if (sim_bootenv_get("ethaddr", mac, sizeof mac) == 0) {
        run({"ip", "-n", B, "link", "set", "eth0", "down"}, true);
        run({"ip", "-n", B, "link", "set", "eth0", "address", mac}, true);
    }
    run({"ip", "-n", B, "addr", "flush", "dev", "eth0"}, true);
    run({"ip", "-n", B, "addr", "add", g_boardIp + "/" + std::to_string(prefixLen(mask)), "dev", "eth0"});
    run({"ip", "-n", B, "link", "set", "eth0", "up"});
    if (gw)
        run({"ip", "-n", B, "route", "replace", "default", "via", dotted(gw)}, true);
}

// The gateway as the board kernel's routing table has it (gwapp's namespace).
uint32_t routeGateway()
{
    pid_t p;
    {
        std::lock_guard<std::mutex> g(g_procLock);
        p = g_gwapp;
    }
    std::string path = p > 0 ? "/proc/" + std::to_string(p) + "/net/route" : "/proc/net/route";
    FILE* f = std::fopen(path.c_str(), "re");
    uint32_t gw = 0;
    if (f) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            char ifn[32];
            unsigned long dst, via, flags;
            if (std::sscanf(line, "%31s %lx %lx %lx", ifn, &dst, &via, &flags) == 4 && std::strcmp(ifn, "eth0") == 0 &&
                dst == 0 && (flags & 2)) {
                uint32_t n = (uint32_t)via; // network order as printed
                gw = ((n & 0xFF) << 24) | ((n & 0xFF00) << 8) | ((n >> 8) & 0xFF00) | (n >> 24);
                break;
            }
        }
        std::fclose(f);
    }
    if (!gw) {
        uint32_t ip, mask;
        sim_bootenv_netinfo(&ip, &gw, &mask);
    }
    return gw;
}

void startGwappNow()
{
    configureEth0();
    if (g_opt.noGwapp)
        return;
    int nsfd = -1;
    if (!g_opt.noNetns) {
        nsfd = open(("/run/netns/" + g_net.board).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) {
            sim_klog("init: cannot enter the board's network namespace");
            return;
        }
    }
    // Everything the child needs is made before the fork (only system calls after it).
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++)
        if (std::strncmp(*e, "VEXA_ROOT=", 10) != 0)
            envs.push_back(*e);
    envs.push_back("VEXA_ROOT=" + g_opt.root);
    std::vector<char*> envp;
    for (std::string& e : envs)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    char* av[] = {const_cast<char*>("gwapp"), nullptr};
    // The installed bank when /etc/autoload names one, as the board's boot script starts it.
    std::string image = sim_boot_image(g_opt.root, g_opt.gwapp);
    std::lock_guard<std::mutex> g(g_procLock);
    pid_t parent = getpid();
    pid_t p = fork();
    if (p == 0) {
        // gwapp dies with the board.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) != 0)
            _exit(126);
        // A fresh System V IPC space per boot, as a board's memory is after a reset.
        if (unshare(CLONE_NEWIPC) != 0)
            _exit(126);
        // The board kernel's queue limit: gwapp's inter-task queues ask for up to 80 KiB
        // each, more than a fresh IPC space allows by default.
        int mnb = open("/proc/sys/kernel/msgmnb", O_WRONLY);
        if (mnb >= 0) {
            static const char kLimit[] = "1048576";
            if (write(mnb, kLimit, sizeof kLimit - 1) < 0) {
            }
            close(mnb);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        setsid();
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0)
            dup2(in, 0);
        if (!g_opt.gwappOut.empty()) {
            int out = open(g_opt.gwappOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
        }
        if (chdir(g_opt.root.c_str()) != 0)
            _exit(126);
        execve(image.c_str(), av, envp.data());
        _exit(127);
    }
    if (nsfd >= 0)
        close(nsfd);
    if (p < 0) {
        sim_klog("init: cannot start gwapp: %s", std::strerror(errno));
        return;
    }
    g_gwapp = p;
    sim_klog("init: started gwapp pid %d", (int)p);
}

// gwapp is started from one long-lived thread: the parent-death signal that ties gwapp to
// simboard follows the thread that forked it, and resets run on short-lived threads (a
// control connection's).
std::mutex g_initLock;
std::condition_variable g_initCv;
unsigned g_initAsked = 0, g_initDone = 0;
bool g_initStop = false;
std::thread g_init;

void initLoop()
{
    std::unique_lock<std::mutex> lk(g_initLock);
    for (;;) {
        g_initCv.wait(lk, [] { return g_initStop || g_initAsked != g_initDone; });
        if (g_initStop)
            return;
        unsigned asked = g_initAsked;
        lk.unlock();
        startGwappNow();
        lk.lock();
        g_initDone = asked;
        g_initCv.notify_all();
    }
}

void startGwapp(void*)
{
    std::unique_lock<std::mutex> lk(g_initLock);
    if (g_initStop)
        return;
    unsigned mine = ++g_initAsked;
    g_initCv.notify_all();
    g_initCv.wait(lk, [mine] { return g_initStop || g_initDone - mine < 0x80000000u; });
}

void stopInit()
{
    {
        std::lock_guard<std::mutex> lk(g_initLock);
        g_initStop = true;
        g_initCv.notify_all();
    }
    if (g_init.joinable())
        g_init.join();
}

void haltGwapp(void*)
{
    std::lock_guard<std::mutex> g(g_procLock);
    if (g_gwapp <= 0)
        return;
    kill(g_gwapp, SIGKILL);
    int st;
    while (waitpid(g_gwapp, &st, 0) < 0 && errno == EINTR) {
    }
    sim_klog("init: gwapp pid %d stopped", (int)g_gwapp);
    g_gwapp = -1;
}

// A gwapp that ended by itself stays ended: the watchdog, no longer pulsed, resets the board.
void reapGwapp()
{
    std::lock_guard<std::mutex> g(g_procLock);
    if (g_gwapp <= 0)
        return;
    int st;
    pid_t r = waitpid(g_gwapp, &st, WNOHANG);
    if (r == g_gwapp) {
        if (WIFSIGNALED(st))
            sim_klog("init: gwapp pid %d killed by signal %d", (int)r, WTERMSIG(st));
        else
            sim_klog("init: gwapp pid %d exited with %d", (int)r, WEXITSTATUS(st));
        g_gwapp = -1;
    }
}

void onSignal(int sig)
{
    char c = (char)sig;
    ssize_t n = write(g_sigPipe[1], &c, 1);
    (void)n;
}

bool writeEnv()
{
    std::string sim = g_opt.root + "/sim";
    std::string tmp = sim + "/env.tmp";
    FILE* f = std::fopen(tmp.c_str(), "we");
    if (!f)
        return false;
    // As the line driver counts them: code 11, or 12 with the line-pair bit clear, is two.
    uint32_t in = sim_gpio_input_word();
    unsigned lines = (g_opt.code == 11 || (g_opt.code == 12 && !(in & (1u << 18)))) ? 2 : 4;
    std::fprintf(f, "# simulated board, written by simboard\n");
    std::fprintf(f, "VEXA_ROOT='%s'\n", g_opt.root.c_str());
    std::fprintf(f, "VEXA_SIMBOARD_PID=%d\n", (int)getpid());
    std::fprintf(f, "VEXA_BOARD_CODE=%u\n", g_opt.code);
    std::fprintf(f, "VEXA_LINES=%u\n", lines);
    std::fprintf(f, "VEXA_BOARD_NETNS='%s'\n", g_net.board.c_str());
    std::fprintf(f, "VEXA_PEER_NETNS='%s'\n", g_net.peer.c_str());
    std::fprintf(f, "VEXA_PEER_IF='%s'\n", g_opt.noNetns ? "" : g_net.peerIf.c_str());
    std::fprintf(f, "VEXA_BOARD_IP=%s\n", g_boardIp.c_str());
    std::fprintf(f, "VEXA_MAINBOARD_IP=10.10.10.2\n");
    std::fprintf(f, "VEXA_ROUTER_IP=10.10.10.254\n");
    for (unsigned l = 1; l <= lines; l++)
        std::fprintf(f, "VEXA_LINE%u_SOCK='%s/line%u.sock'\n", l, sim.c_str(), l);
    std::fprintf(f, "VEXA_CTL_SOCK='%s/ctl.sock'\n", sim.c_str());
    std::fprintf(f, "VEXA_DEV_SOCK='%s/dev.sock'\n", sim.c_str());
    std::fprintf(f, "VEXA_TTY='%s'\n", g_ttyPath.c_str());
    std::fprintf(f, "VEXA_KERNEL_LOG='%s/kernel.log'\n", sim.c_str());
    std::fprintf(f, "VEXA_RESET_LOG='%s/resets.log'\n", sim.c_str());
    bool ok = std::fclose(f) == 0;
    return ok && std::rename(tmp.c_str(), (sim + "/env").c_str()) == 0;
}

bool linkTty(const std::string& target)
{
    std::string link = g_opt.root + "/dev/ttyS0";
    unlink(link.c_str());
    return symlink(target.c_str(), link.c_str()) == 0;
}

void restoreTerminal()
{
    if (g_termRaw) {
        tcsetattr(0, TCSANOW, &g_savedTerm);
        g_termRaw = false;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!parseArgs(argc, argv)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    g_opt.root = absolute(g_opt.root);
    while (g_opt.root.size() > 1 && g_opt.root.back() == '/')
        g_opt.root.pop_back();
    if (g_opt.gwapp.empty())
        g_opt.gwapp = defaultGwapp();
    g_opt.gwapp = absolute(g_opt.gwapp);
    if (!g_opt.gwappOut.empty())
        g_opt.gwappOut = absolute(g_opt.gwappOut);

    if (pipe2(g_sigPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    uint32_t mask = g_opt.inMask | (1u << 18) | (7u << 8) | (1u << 23);
    uint32_t value = g_opt.inValue & g_opt.inMask;
    bool four = g_opt.lines == 4 || (g_opt.lines < 0 && g_opt.code != 11);
    if (!(g_opt.inMask & (1u << 18)) && four)
        value |= 1u << 18;
    if (!(g_opt.inMask & (7u << 8)))
        value |= (g_opt.issue & 7u) << 8;
    if (!(g_opt.inMask & (1u << 23)) && g_opt.serviceSwitch)
        value |= 1u << 23;

    sim_board_config cfg;
    cfg.root = g_opt.root.c_str();
    cfg.boardCode = g_opt.code;
    cfg.inputMask = mask;
    cfg.inputValue = value;
    cfg.wdFirstMs = g_opt.wdFirst;
    cfg.wdTimeoutMs = g_opt.wdTimeout;
    cfg.echoLog = g_opt.verbose ? 1 : 0;
    if (!netUp())
        return 1;
    // The DSP's media address lives in the board's namespace.
    if (!g_opt.noNetns)
        dsp_media_set_netns("/run/netns/" + g_net.board);
    if (sim_board_start(&cfg) != 0) {
        netDown();
        return 1;
    }
    sim_eth_set_gateway_source(routeGateway);

    // The serial console.
    int master = -1, slave = -1;
    if (!g_opt.tty.empty()) {
        g_ttyPath = g_opt.tty;
    } else {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master)) {
            std::fprintf(stderr, "simboard: no pseudo-terminal for the console\n");
            sim_board_stop();
            netDown();
            return 1;
        }
        g_ttyPath = ptsname(master);
        // Held open so the console's side never sees a hang-up between gwapp's opens.
        slave = open(g_ttyPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (isatty(0) && tcgetattr(0, &g_savedTerm) == 0) {
            termios raw = g_savedTerm;
            cfmakeraw(&raw);
            // Keys go to the board untouched, but a line the board ends with a bare line feed
            // starts in the first column, as a serial terminal's line driver makes it.
            raw.c_oflag |= OPOST | ONLCR;
            if (tcsetattr(0, TCSANOW, &raw) == 0)
                g_termRaw = true;
        }
    }
    if (!linkTty(g_ttyPath))
        sim_klog("console: cannot link /dev/ttyS0 to %s", g_ttyPath.c_str());

    g_init = std::thread(initLoop);
    sim_board_hooks hooks{haltGwapp, startGwapp, nullptr};
    sim_board_set_hooks(&hooks);
    // Through the board, so a reset ordered meanwhile (control socket, a short first
    // watchdog timeout) cannot interleave with the first start and leave two gwapps.
    sim_board_boot();
    if (!writeEnv())
        sim_klog("cannot write %s/sim/env", g_opt.root.c_str());
    if (g_termRaw)
        std::fprintf(stderr, "simboard: board up in %s; console on this terminal, Ctrl-] quits\r\n",
                     g_opt.root.c_str());

    bool stdinOpen = master >= 0;
    for (;;) {
        pollfd p[3];
        int n = 0;
        p[n++] = {g_sigPipe[0], POLLIN, 0};
        int im = -1, ii = -1;
        if (master >= 0) {
            im = n;
            p[n++] = {master, POLLIN, 0};
        }
        if (stdinOpen) {
            ii = n;
            p[n++] = {0, POLLIN, 0};
        }
        int r = poll(p, (nfds_t)n, 100);
        reapGwapp();
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        if (p[0].revents & POLLIN)
            break;
        char buf[512];
        if (im >= 0 && (p[im].revents & (POLLIN | POLLHUP))) {
            ssize_t k = read(master, buf, sizeof buf);
            if (k > 0) {
                ssize_t w = write(1, buf, (size_t)k);
                (void)w;
            }
        }
        if (ii >= 0 && (p[ii].revents & (POLLIN | POLLHUP))) {
            ssize_t k = read(0, buf, sizeof buf);
            if (k <= 0) {
                stdinOpen = false;
            } else {
                if (g_termRaw && memchr(buf, 0x1D, (size_t)k))
                    break;
                ssize_t w = write(master, buf, (size_t)k);
                (void)w;
            }
        }
    }

    restoreTerminal();
    unlink((g_opt.root + "/sim/env").c_str());
    sim_board_set_hooks(nullptr);
    stopInit();
    haltGwapp(nullptr);
    sim_board_stop();
    haltGwapp(nullptr); // one a reset in flight may have started
    netDown();
    if (slave >= 0)
        close(slave);
    if (master >= 0)
        close(master);
    unlink((g_opt.root + "/dev/ttyS0").c_str());
    return 0;
}
