// isdnrun: started by simboard in place of gwapp, it opens the board's devices as the
// start-up does, starts the ISDN stack and keeps the hardware watchdog pulsed, and takes
// test commands on a Unix stream socket at the board path /tmp/isdnrun.sock (one command a
// line, one reply line each, "ok ..." or "err ...").
//
// Without --with-l3 only layers 1 and 2 and the timer task run, and the records that layer
// 2 sends up (L2TOL3Q) are kept here for the "l3" command; with --with-l3 the whole stack
// runs as in gwapp.
//
// Commands (line 1..4 as on the console):
//   tei LINE fixed|auto|unset   the line's TEI mode
//   fixedtei LINE               L2_FixedTEIAssignment, as the line attributes command does
//   establish LINE              DL-ESTABLISH-REQUEST (TEI 255)
//   release LINE                DL-RELEASE-REQUEST for the line's TEI
//   send LINE HEX               DL-DATA-REQUEST with the message bytes
//   l3                          the records layer 2 sent up since the last call:
//                               "ok code:line:tei:HEX ..." (without --with-l3)
//   state                       "ok l1=F7,F3 l2=6,3 tei=0,255"
//   trace l1|l2 on|off
// With --with-l3 (or ISDNRUN_WITH_L3 in the environment) also, port 0..7:
//   q931 PORT HEX               a main-board Q.931 command (VEXB_Q931CmdProcess); HEX is the
//                               IPKTS message from its code byte: code, length (2 bytes), body
//   lineattr PORT HEX           line attributes command (VEXB_SetLineAttributes), same form
//   forcerel PORT               forced release (ISDN_ForcedCallRelease)
//   events                      events to the main board since the last call:
//                               "ok port:event:HEX ..."
//   l3state                     "ok U0,U1,..." for every port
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
#include <mutex>
#include <string>
#include <vector>

#include "gateway/gw_globals.h"
#include "isdn/isdn_services.h"
#include "isdn/isdn_timers.h"
#include "isdn/layer1.h"
#include "isdn/layer2.h"
#include "isdn/layer3.h"
#include "gateway/gw_upcalls.h"
#include "platform/board_dev.h"
#include "platform/board_root.h"
#include "platform/trace_flags.h"

namespace {

constexpr unsigned long kGpioEnReg = 0x50;
constexpr unsigned long kGpioWdogHigh = 0x51;
constexpr unsigned long kGpioWdogLow = 0x52;
constexpr unsigned long kGpioPpReset = 0x55;
constexpr unsigned long kGpioPpSet = 0x56;

bool g_withL3 = false;
std::mutex g_l3Lock;
std::vector<std::string> g_l3Records;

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

bool parseHex(const char* s, MAILBOX& mb)
{
    size_t n = strlen(s);
    if (n % 2 || n / 2 > COM_QUEUE_MSG_MAX)
        return false;
    for (size_t i = 0; i < n / 2; ++i) {
        unsigned v;
        if (sscanf(s + 2 * i, "%2x", &v) != 1)
            return false;
        mb.msg[i] = (u8)v;
    }
    mb.length = (u16)(n / 2);
    return true;
}

bool lineArg(const char* s, u8& line)
{
    int v = s ? atoi(s) : 0;
    if (v < 1 || v > MAX_LINE_NUM)
        return false;
    line = (u8)(v - 1);
    return true;
}

void toL2(u8 line, u8 code, u8 tei, const MAILBOX* msg)
{
    MAILBOX mb{};
    if (msg)
        mb = *msg;
    mb.code = code;
    mb.line = line;
    mb.sapi = 0;
    mb.tei = tei;
    COM_AddQ(&L3TOL2Q[line], &mb, mb.length);
}

std::string command(char* text)
{
    char* argv[4] = {};
    int argc = 0;
    for (char* t = strtok(text, " \t\r\n"); t && argc < 4; t = strtok(nullptr, " \t\r\n"))
        argv[argc++] = t;
    if (!argc)
        return "err empty";
    std::string c = argv[0];
    u8 line = 0;
    if (c == "tei" && argc == 3 && lineArg(argv[1], line)) {
        std::string m = argv[2];
        g_oL2TeiMode[line] = m == "fixed" ? 0 : m == "auto" ? 1 : 0xFF;
        return "ok";
    }
    if (c == "fixedtei" && argc == 2 && lineArg(argv[1], line))
        return L2_FixedTEIAssignment(line) ? "ok" : "ok not fixed";
    if (c == "establish" && argc == 2 && lineArg(argv[1], line)) {
        toL2(line, DL_ESTABLISH_REQUEST, 255, nullptr);
        return "ok";
    }
    if (c == "release" && argc == 2 && lineArg(argv[1], line)) {
        toL2(line, DL_RELEASE_REQUEST, l2cb[line].tei, nullptr);
        return "ok";
    }
    if (c == "send" && argc == 3 && lineArg(argv[1], line)) {
        MAILBOX mb{};
        if (!parseHex(argv[2], mb))
            return "err bad message";
        toL2(line, DL_DATA_REQUEST, 255, &mb);
        return "ok";
    }
    if (c == "l3" && argc == 1) {
        std::lock_guard<std::mutex> guard(g_l3Lock);
        std::string r = "ok";
        for (const std::string& s : g_l3Records)
            r += " " + s;
        g_l3Records.clear();
        return r;
    }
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
    if ((c == "q931" || c == "lineattr") && argc == 3) {
        int port = atoi(argv[1]);
        MAILBOX raw{};
        if (port < 0 || port >= MAX_BCH_NUM || !parseHex(argv[2], raw) || raw.length < 3)
            return "err bad command";
        u16 len = (u16)(raw.msg[1] << 8 | raw.msg[2]);
        if (c == "q931")
            VEXB_Q931CmdProcess((u8)port, len, raw.msg, raw.length);
        else
            VEXB_SetLineAttributes((u8)port, len, raw.msg, raw.length);
        return "ok";
    }
    if (c == "forcerel" && argc == 2) {
        int port = atoi(argv[1]);
        if (port < 0 || port >= MAX_BCH_NUM)
            return "err bad port";
        ISDN_ForcedCallRelease((u8)port);
        return "ok";
    }
    if (c == "events" && argc == 1) {
        std::string r = "ok";
        GW_EVENT_RECORD e;
        for (size_t i = 0; GW_EventGet(i, &e); ++i)
            r += " " + std::to_string(e.port) + ":" + std::to_string(e.event) + ":" +
                 hex(e.data, e.kept);
        GW_EventClear();
        return r;
    }
    if (c == "l3state" && argc == 1) {
        std::string r = "ok ";
        for (u8 port = 0; port < MAX_BCH_NUM; ++port)
            r += (port ? ",U" : "U") + std::to_string(L3_GetState(port));
        return r;
    }
    if (c == "trace" && argc == 3) {
        u8 on = strcmp(argv[2], "on") == 0;
        if (!strcmp(argv[1], "l1"))
            tr_l1_Flag = on;
        else if (!strcmp(argv[1], "l2"))
            tr_l2_Flag = on;
        else
            return "err bad layer";
        return "ok";
    }
    return "err unknown command";
}

void* controlThread(void*)
{
    std::string path = brd_path("/tmp/isdnrun.sock");
    std::string dir = brd_path("/tmp");
    mkdir(dir.c_str(), 0755);
    int srv = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (srv < 0 || path.size() >= sizeof a.sun_path) {
        printf("isdnrun: no control socket\r\n");
        return nullptr;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(srv, 4) < 0) {
        printf("isdnrun: cannot listen on %s: %s\r\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    for (;;) {
        int c = accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        std::string buf;
        char chunk[512];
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
            if (buf.size() > 4096)
                buf.clear(); // an over-long line is dropped
        }
        close(c);
    }
    return nullptr;
}

// Stands in for layer 3: keeps what layer 2 sends up.
void drainL2ToL3()
{
    MAILBOX mb;
    while (COM_CheckQ(&L2TOL3Q)) {
        if (!COM_DeleteQ(&L2TOL3Q, &mb))
            continue;
        std::string r = std::to_string(mb.code) + ":" + std::to_string(mb.line + 1) + ":" +
                        std::to_string(mb.tei) + ":" + hex(mb.msg, mb.length);
        printf("L2->L3 %s\r\n", r.c_str());
        std::lock_guard<std::mutex> guard(g_l3Lock);
        if (g_l3Records.size() < 1000)
            g_l3Records.push_back(r);
    }
}

void startStack()
{
    if (g_withL3) {
        ISDN_Initialization();
        return;
    }
    COM_InitTimers(&L3_TmrBlk, L3_Timer, L3_TIMER_COUNT);
    COM_InitTimers(&L2_TmrBlk, L2_Timer, L2_TIMER_COUNT);
    COM_InitTimers(&L1_TmrBlk, L1_Timer, L1_TIMER_COUNT);
    TIME_TICK_10ms = 0;
    TIME_TICK_50ms = 0;
    DEV_FIXED_Q* rings[5] = {L2TOL1Q, L1TOL2Q, MDLTOL2Q, MDLPRIMQ, L2TOITSELFQ};
    for (auto* r : rings)
        for (int line = 0; line < ISDN_MAX_LINES; ++line)
            VEXB_InitFixedQueue(&r[line], "ISDNRUN");
    COM_InitQ(&L2TOL3Q);
    for (int line = 0; line < ISDN_MAX_LINES; ++line)
        COM_InitQ(&L3TOL2Q[line]);
    pthread_create(&tLayer1Thread, nullptr, _layer_1, nullptr);
    sleepMs(1);
    pthread_create(&tLayer2Thread, nullptr, _lapd_2, nullptr);
    sleepMs(1);
    pthread_create(&tTimerThread, nullptr, _tmrtask_t, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--with-l3"))
            g_withL3 = true;
        else if (!strncmp(argv[i], "--tei=", 6))
            setenv("ISDNRUN_TEI", argv[i] + 6, 1);
    }
    // simboard passes no arguments; the mode can also come from the environment.
    if (const char* m = getenv("ISDNRUN_TEI"))
        for (int l = 0; l < 4; ++l)
            g_oL2TeiMode[l] = !strcmp(m, "auto") ? 1 : !strcmp(m, "fixed") ? 0 : 0xFF;
    if (getenv("ISDNRUN_WITH_L3"))
        g_withL3 = true;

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
        if (*fds[l] < 0)
            printf("devicePEB%d file open fail !!! \r\n", l + 1);
        sleepMs(10);
    }
    MAX_LINE_NUM = lines;
    MAX_PORT_NUM = lines;
    MAX_BCH_NUM = (u8)(2 * lines);
    brd_ioctl(devgpio, kGpioPpReset, 0);
    sleepMs(10);
    brd_ioctl(devgpio, kGpioPpSet, 0);
    printf("isdnrun: board %u, %u lines%s\r\n", id[0], lines, g_withL3 ? ", layer 3" : "");
    fflush(stdout);

    startStack();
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
        if (!g_withL3)
            drainL2ToL3();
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
