/*
 * Opens the board's devices, answers text commands about the ISDN stack over a Unix socket and
 * paces the program in 10 ms steps. standinOpenBoard has to run first, because it fills the global
 * descriptors and the line and channel counts that the state answers and the watchdog pulse rely
 * on. standinServe then starts a thread that feeds each received line to the command callback,
 * while standinMainLoop keeps its own thread for good. The callback therefore runs concurrently
 * with everyTick.
 */
#include "tools/standin.h"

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

#include "gateway/gw_board.h"
#include "isdn/test/isdn_upcalls_fake.h"
#include "isdn/layer1.h"
#include "isdn/layer2.h"
#include "isdn/layer3.h"
#include "platform/board_dev.h"
#include "platform/board_root.h"
#include "platform/board_services.h"

void standinSleepMs(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // A signal cuts nanosleep short and leaves the remaining time in ts, so the next round sleeps
    // only the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

std::string standinHex(const u8* b, size_t n)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(t, sizeof t, "%02x", b[i]);
        s += t;
    }
    return s;
}

bool standinParseHex(const char* s, std::vector<u8>& out, size_t max)
{
    // A null or empty string succeeds with an empty out; on a bad digit out keeps the bytes read
    // before it.
    size_t n = s ? strlen(s) : 0;
    if (n % 2 || n / 2 > max)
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

int standinSplit(char* text, char** argv, int max)
{
    int argc = 0;
    // strtok writes terminators into text and argv points into it, so text must outlive argv.
    for (char* t = strtok(text, " \t\r\n"); t && argc < max; t = strtok(nullptr, " \t\r\n"))
        argv[argc++] = t;
    return argc;
}

void standinTeiModeFromEnv(const char* var)
{
    if (const char* m = getenv(var))
        for (int l = 0; l < ISDN_MAX_LINES; ++l)
            g_oL2TeiMode[l] = !strcmp(m, "auto") ? 1 : !strcmp(m, "fixed") ? 0 : 0xFF;
}

u8 standinOpenBoard(bool reportOpenFail, u8& lines)
{
    devled = brd_open("/dev/devled", O_RDWR | O_NONBLOCK);
    devgpio = brd_open("/dev/devgpio", O_RDWR | O_NONBLOCK);
    brd_ioctl(devgpio, GPIO_EN_REG, 0);
    u8 id[4] = {0, 0, 0, 0};
    brd_read(devgpio, id, sizeof id, GPIO_RD_BOARD_ID);
    lines = 4;
    if (id[0] == 11) {
        lines = 2;
    } else if (id[0] == 12) {
        u8 in[4] = {0, 0, 0, 0};
        brd_read(devgpio, in, sizeof in, GPIO_RD_INPUTS);
        // The bytes are joined lowest first, so bit 18 is bit 2 of in[2]: 0x04 there gives 4
        // lines, 0x00 gives 2.
        u32 word = (u32)in[0] | (u32)in[1] << 8 | (u32)in[2] << 16 | (u32)in[3] << 24;
        lines = (word >> 18) & 1 ? 4 : 2;
    }
    const char* names[4] = {"/dev/isacmod1", "/dev/isacmod2", "/dev/isacmod3", "/dev/isacmod4"};
    int* fds[4] = {&isacmod1, &isacmod2, &isacmod3, &isacmod4};
    for (u8 l = 0; l < lines; ++l) {
        *fds[l] = brd_open(names[l], O_RDWR | O_NONBLOCK);
        if (*fds[l] < 0 && reportOpenFail)
            printf("devicePEB%d file open fail !!! \r\n", l + 1);
        standinSleepMs(10);
    }
    MAX_LINE_NUM = lines;
    MAX_PORT_NUM = lines;
    MAX_BCH_NUM = (u8)(2 * lines);
    // The reset is held for 10 ms, after the line devices have been opened.
    brd_ioctl(devgpio, GPIO_PP_RESET, 0);
    standinSleepMs(10);
    brd_ioctl(devgpio, GPIO_PP_SET, 0);
    return id[0];
}

namespace {

void* serveThread(void* arg)
{
    const StandinSocket& sock = *static_cast<const StandinSocket*>(arg);
    std::string path = brd_path(sock.sockPath);
    std::string dir = brd_path("/tmp");
    mkdir(dir.c_str(), 0755);
    int srv = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (srv < 0 || path.size() >= sizeof a.sun_path) {
        printf("%s: no control socket\r\n", sock.prog);
        return nullptr;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // A socket file left by an earlier run would make bind fail.
    unlink(path.c_str());
    if (bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(srv, 4) < 0) {
        printf("%s: cannot listen on %s: %s\r\n", sock.prog, path.c_str(), strerror(errno));
        return nullptr;
    }
    std::vector<char> chunk(sock.chunk);
    for (;;) {
        int c = accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        std::string buf;
        ssize_t n;
        while ((n = read(c, chunk.data(), chunk.size())) > 0) {
            // A command may arrive split over several reads, so the text after the last newline
            // waits in buf.
            buf.append(chunk.data(), (size_t)n);
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string lineText = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                // The callback gets a writable, terminated copy, which a splitter such as
                // standinSplit needs.
                std::vector<char> cmd(lineText.begin(), lineText.end());
                cmd.push_back(0);
                std::string reply = sock.command(cmd.data()) + "\n";
                if (write(c, reply.data(), reply.size()) < 0)
                    break;
            }
            if (buf.size() > sock.maxPending)
                buf.clear(); // an over-long line is dropped
        }
        close(c);
    }
    return nullptr;
}

} // namespace

void standinServe(const StandinSocket& sock)
{
    pthread_t ctl;
    // Only the address of sock is handed over, so the caller's object must live as long as the
    // thread.
    pthread_create(&ctl, nullptr, serveThread, const_cast<StandinSocket*>(&sock));
}

std::string standinStackState()
{
    std::string l1 = "ok l1=", l2 = " l2=", tei = " tei=";
    for (u8 i = 0; i < MAX_LINE_NUM; ++i) {
        const char* sep = i ? "," : "";
        l1 += sep + std::string(L1_StateGet(i));
        l2 += sep + std::to_string(l2cb[i].state);
        tei += sep + std::to_string(l2cb[i].tei);
    }
    return l1 + l2 + tei;
}

std::string standinL3States()
{
    std::string r = "ok ";
    for (u8 port = 0; port < MAX_BCH_NUM; ++port)
        r += (port ? ",U" : "U") + std::to_string(L3_GetState(port));
    return r;
}

std::string standinTakeEvents()
{
    std::string r = "ok";
    GW_EVENT_RECORD e;
    for (size_t i = 0; GW_EventGet(i, &e); ++i)
        r += " " + std::to_string(e.port) + ":" + std::to_string(e.event) + ":" + standinHex(e.data, e.kept);
    GW_EventClear();
    return r;
}

void standinMainLoop(void (*everyTick)())
{
    u32 pulses = 0;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        TimeCountInterval++;
        // The level flips every 30 ms, which makes a full watchdog period 60 ms.
        if (TimeCountInterval % 3 == 0) {
            pulses++;
            brd_ioctl(devgpio, (pulses & 1) ? GPIO_WDOG_LOW : GPIO_WDOG_HIGH, 0);
        }
        if (everyTick)
            everyTick();
        fflush(stdout);
        // The deadline advances from the previous deadline, not from the current time, so the time
        // spent in everyTick does not add up as drift. At 995 ms the sum is 1005 ms, carried as
        // one second and 5 ms.
        next.tv_nsec += 10 * 1000 * 1000;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec++;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
    }
}
