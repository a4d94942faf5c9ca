// l3run: started by simboard in place of gwapp. It opens the board's devices as the start-up
// does, starts the whole ISDN stack, keeps the hardware watchdog pulsed, and plays the main
// board's side of the stack on a Unix stream socket at the board path /tmp/l3run.sock (one
// command a line, one reply line each, "ok ..." or "err ...").
//
// Commands (ports 0..7, lines 1..4):
//   state                  "ok l1=F7,F3 l2=7,3 tei=0,255"
//   l3                     "ok U0,U10,..." the layer 3 state of every port
//   q931 PORT HEX          a Q.931 command from its code byte on (code, length, type, elements)
//   attr PORT HEX          line attributes (command 70) with these elements; then the link
//                          start mark and, for an even port in fixed mode, the fixed TEI
//   events                 events sent to the main board since the last call, and cleared:
//                          "ok PORT:EVENT:HEX ..."
//   release PORT           forced release
//   ppp on|off PORT        commands 190 / 191
//   pppsend PORT MORE HEX  command 192 with the more flag and the frame bytes
//   block PORT VALUE       the port's block state
//   trace l3 on|off
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/gw_globals.h"
#include "gateway/gw_upcalls.h"
#include "isdn/bchhdlc.h"
#include "isdn/isdn_services.h"
#include "isdn/layer1.h"
#include "isdn/layer2.h"
#include "isdn/layer3.h"
#include "platform/board_dev.h"
#include "platform/board_root.h"
#include "platform/trace_flags.h"

namespace {

constexpr unsigned long kGpioEnReg = 0x50;
constexpr unsigned long kGpioWdogHigh = 0x51;
constexpr unsigned long kGpioWdogLow = 0x52;
constexpr unsigned long kGpioPpReset = 0x55;
constexpr unsigned long kGpioPpSet = 0x56;

u8 g_teiOnce[4] = {0xFF, 0xFF, 0xFF, 0xFF};

void sleepMs(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

std::string hex(const u8* b, size_t n)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(t, sizeof t, "%02x", b[i]);
        s += t;
    }
    return s;
}

bool parseHex(const char* s, std::vector<u8>& out)
{
    size_t n = s ? strlen(s) : 0;
    if (n % 2 || n / 2 > 4096)
        return false;
    out.clear();
    for (size_t i = 0; i < n / 2; ++i) {
        unsigned v;
        if (sscanf(s + 2 * i, "%2x", &v) != 1)
            return false;
        out.push_back((u8)v);
    }
    return true;
}

bool portArg(const char* s, u8& port)
{
    if (!s)
        return false;
    char* e;
    long v = strtol(s, &e, 10);
    if (*e || v < 0 || v >= MAX_BCH_NUM)
        return false;
    port = (u8)v;
    return true;
}

std::string command(char* text)
{
    char* argv[5] = {};
    int argc = 0;
    for (char* t = strtok(text, " \t\r\n"); t && argc < 5; t = strtok(nullptr, " \t\r\n"))
        argv[argc++] = t;
    if (!argc)
        return "err empty";
    std::string c = argv[0];
    u8 port = 0;
    std::vector<u8> bytes;
    if (c == "state" && argc == 1) {
        std::string l1 = "ok l1=", l2 = " l2=", tei = " tei=";
        for (u8 i = 0; i < MAX_LINE_NUM; ++i) {
            const char* sep = i ? "," : "";
            l1 += sep + std::string(L1_StateGet(i));
            l2 += sep + std::to_string(l2cb[i].state);
            tei += sep + std::to_string(l2cb[i].tei);
        }
        return l1 + l2 + tei;
    }
    if (c == "l3" && argc == 1) {
        std::string r = "ok ";
        for (u8 p = 0; p < MAX_BCH_NUM; ++p)
            r += (p ? ",U" : "U") + std::to_string(L3_GetState(p));
        return r;
    }
    if (c == "q931" && argc == 3 && portArg(argv[1], port)) {
        if (!parseHex(argv[2], bytes) || bytes.size() < 3)
            return "err bad command";
        u16 L = (u16)(bytes[1] << 8 | bytes[2]);
        VEXB_Q931CmdProcess(port, L, bytes.data(), bytes.size());
        return "ok";
    }
    if (c == "attr" && argc == 3 && portArg(argv[1], port)) {
        std::vector<u8> el;
        if (!parseHex(argv[2], el))
            return "err bad elements";
        bytes = {70, (u8)(el.size() >> 8), (u8)el.size()};
        bytes.insert(bytes.end(), el.begin(), el.end());
        VEXB_SetLineAttributes(port, (u16)el.size(), bytes.data(), bytes.size());
        G_link_est_start = 1;
        u8 line = port / 2;
        if (port % 2 == 0 && g_oL2TeiMode[line] == 0 && g_teiOnce[line] == 0xFF) {
            L2_FixedTEIAssignment(line);
            g_teiOnce[line] = 0;
        }
        return "ok";
    }
    if (c == "events" && argc == 1) {
        std::string r = "ok";
        GW_EVENT_RECORD ev;
        for (size_t i = 0; GW_EventGet(i, &ev); ++i)
            r += " " + std::to_string(ev.port) + ":" + std::to_string(ev.event) + ":" + hex(ev.data, ev.kept);
        GW_EventClear();
        return r;
    }
    if (c == "release" && argc == 2 && portArg(argv[1], port)) {
        ISDN_ForcedCallRelease(port);
        return "ok";
    }
    if (c == "ppp" && argc == 3 && portArg(argv[2], port)) {
        if (!strcmp(argv[1], "on")) {
            ppp_enable(port);
            g_PPPch = port;
        } else if (!strcmp(argv[1], "off")) {
            ppp_disable(port);
        } else {
            return "err on|off";
        }
        return "ok";
    }
    if (c == "pppsend" && argc == 4 && portArg(argv[1], port)) {
        if (!parseHex(argv[3], bytes))
            return "err bad frame";
        u32 L = (u32)bytes.size() + 1;
        if (!strcmp(argv[2], "1"))
            ppp_store_data_to_tmpbuf(port, (u16)L, bytes.data(), bytes.size());
        else
            return ppp_xferdata(port, (u8)(L >> 8), (u8)L, bytes.data(), bytes.size()) ? "ok refused" : "ok";
        return "ok";
    }
    if (c == "block" && argc == 3 && portArg(argv[1], port)) {
        g_oBlkChannel[port] = (u8)atoi(argv[2]);
        return "ok";
    }
    if (c == "trace" && argc == 3 && !strcmp(argv[1], "l3")) {
        tr_l3_Flag = strcmp(argv[2], "on") == 0;
        return "ok";
    }
    return "err unknown command";
}

void* controlThread(void*)
{
    std::string path = brd_path("/tmp/l3run.sock");
    std::string dir = brd_path("/tmp");
    mkdir(dir.c_str(), 0755);
    int srv = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (srv < 0 || path.size() >= sizeof a.sun_path) {
        printf("l3run: no control socket\r\n");
        return nullptr;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(srv, 4) < 0) {
        printf("l3run: cannot listen on %s: %s\r\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    for (;;) {
        int c = accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        std::string buf;
        char chunk[4096];
        ssize_t n;
        while ((n = read(c, chunk, sizeof chunk)) > 0) {
            buf.append(chunk, (size_t)n);
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string lineText = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                std::vector<char> cmd(lineText.begin(), lineText.end());
                cmd.push_back(0);
                std::string reply = command(cmd.data()) + "\n";
                if (write(c, reply.data(), reply.size()) < 0)
                    break;
            }
            if (buf.size() > 65536)
                buf.clear(); // an over-long line is dropped
        }
        close(c);
    }
    return nullptr;
}

} // namespace

int main()
{
    if (const char* m = getenv("L3RUN_TEI"))
        for (int l = 0; l < 4; ++l)
            g_oL2TeiMode[l] = !strcmp(m, "auto") ? 1 : !strcmp(m, "fixed") ? 0 : 0xFF;

    devled = brd_open("/dev/devled", O_RDWR | O_NONBLOCK);
    devgpio = brd_open("/dev/devgpio", O_RDWR | O_NONBLOCK);
    brd_ioctl(devgpio, kGpioEnReg, 0);
    u8 id[4] = {0, 0, 0, 0};
    brd_read(devgpio, id, sizeof id, 16);
    u8 lines = 4;
    if (id[0] == 11) {
        lines = 2;
    } else if (id[0] == 12) {
        u8 in[4] = {0, 0, 0, 0};
        brd_read(devgpio, in, sizeof in, 17);
        u32 word = (u32)in[0] | (u32)in[1] << 8 | (u32)in[2] << 16 | (u32)in[3] << 24;
        lines = (word >> 18) & 1 ? 4 : 2;
    }
    const char* names[4] = {"/dev/isacmod1", "/dev/isacmod2", "/dev/isacmod3", "/dev/isacmod4"};
    int* fds[4] = {&isacmod1, &isacmod2, &isacmod3, &isacmod4};
    for (u8 l = 0; l < lines; ++l) {
        *fds[l] = brd_open(names[l], O_RDWR | O_NONBLOCK);
        sleepMs(10);
    }
    MAX_LINE_NUM = lines;
    MAX_PORT_NUM = lines;
    MAX_BCH_NUM = (u8)(2 * lines);
    brd_ioctl(devgpio, kGpioPpReset, 0);
    sleepMs(10);
    brd_ioctl(devgpio, kGpioPpSet, 0);
    printf("l3run: board %u, %u lines\r\n", id[0], lines);
    fflush(stdout);

    ISDN_Initialization();
    pthread_t ctl;
    pthread_create(&ctl, nullptr, controlThread, nullptr);

    u32 pulses = 0;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        TimeCountInterval++;
        if (TimeCountInterval % 3 == 0) {
            pulses++;
            brd_ioctl(devgpio, (pulses & 1) ? kGpioWdogLow : kGpioWdogHigh, 0);
        }
        fflush(stdout);
        next.tv_nsec += 10 * 1000 * 1000;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec++;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
    }
}
