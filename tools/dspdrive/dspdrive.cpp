// dspdrive: the DSP library on its own against the board's DSP, in the board's network
// namespace with VEXA_ROOT set: opens device 0, creates voice connections on time slots,
// plays tones on them and prints the DSP's events until enough have come or time is up.
//
//   dspdrive --conn ID:SLOT ... [--play ID:SEGMENTS [--repeat R] [--dir D]] ...
//            [--stop ID:MS] [--auto-t38 ID:MASK] [--fax ID:SRCPORT:DESTPORT] [--events N] [--wait MS]
//            [--hold MS]
//   SEGMENTS: F1/L1/F2/L2/ON/OFF[,...] (Hz, level words, ms), at most four.
// Prints "created ID channel M", "tone ID status S", "ready", one "event ..." line per event
// ("event 1 conn C tone T", "event 13 conn C status S trigger T", "event N conn C") and
// "done". --auto-t38 arms the automatic switch-over to T.38 with the trigger mask. It ends after
// --wait ms, or once N events have come and --hold ms have passed. --fax gives the device its
// IP identity, switches the connection to T.38 at once, sets its IP header (source SRCPORT,
// destination 16.0.0.1:DESTPORT) and enables it ("fax ID status S").
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vdsp/dmgr.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_api_media.h"

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
unsigned g_events = 0;

void onEvent(VdspEventCode code, VdspEventRecord* rec)
{
    std::lock_guard<std::mutex> l(g_lock);
    if (code == VDSP_TONE_DETECT_EVENT)
        std::printf("event 1 conn %u tone %u\n", rec->tone.conId, rec->tone.usDetectedTone);
    else if (code == VDSP_T38_SWITCHOVER_EVENT)
        std::printf("event 13 conn %u status %d trigger %u\n", rec->t38.conId, (int)rec->t38.status,
                    rec->t38.trigger);
    else
        std::printf("event %d conn %u\n", (int)code, rec->word.conId);
    std::fflush(stdout);
    g_events++;
    g_cv.notify_all();
}

struct Play {
    u32 conn;
    VdspToneDescriptor tone;
};

bool parseSegments(const char* s, VdspToneDescriptor& t)
{
    t = VdspToneDescriptor{};
    while (*s && t.segments < VDSP_TONE_SEGMENTS) {
        unsigned v[6];
        int used = 0;
        if (std::sscanf(s, "%u/%u/%u/%u/%u/%u%n", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &used) != 6)
            return false;
        t.seg[t.segments++] = {(u16)v[0], (u16)v[1], (u16)v[2], (u16)v[3], (u16)v[4], (u16)v[5]};
        s += used;
        if (*s == ',')
            s++;
    }
    return t.segments > 0 && *s == 0;
}

int usage()
{
    std::fprintf(stderr, "usage: dspdrive --conn ID:SLOT ... [--play ID:F1/L1/F2/L2/ON/OFF,... [--repeat R] "
                         "[--dir D]] [--stop ID:MS] [--events N] [--wait MS]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::pair<u32, u16>> conns;
    std::vector<Play> plays;
    std::vector<std::pair<u32, unsigned>> stops, autoT38;
    struct Fax {
        u32 conn;
        unsigned src, dest;
    };
    std::vector<Fax> faxes;
    unsigned wantEvents = 0, waitMs = 0, holdMs = 0;
    u8 repeat = VDSP_REPEAT_FOREVER, dir = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned x = 0, y = 0;
        int mask = 0;
        if (!v)
            return usage();
        i++;
        if (a == "--conn" && std::sscanf(v, "%u:%u", &x, &y) == 2) {
            conns.push_back({x, (u16)y});
        } else if (a == "--play" && std::sscanf(v, "%u:", &x) == 1 && std::strchr(v, ':')) {
            Play p{x, {}};
            if (!parseSegments(std::strchr(v, ':') + 1, p.tone))
                return usage();
            p.tone.repetitions = repeat;
            p.tone.direction = dir;
            plays.push_back(p);
        } else if (a == "--repeat") {
            repeat = (u8)std::atoi(v);
        } else if (a == "--dir") {
            dir = (u8)std::atoi(v);
        } else if (a == "--stop" && std::sscanf(v, "%u:%u", &x, &y) == 2) {
            stops.push_back({x, y});
        } else if (a == "--auto-t38" && std::sscanf(v, "%u:%i", &x, &mask) == 2) {
            autoT38.push_back({x, (unsigned)mask});
        } else if (a == "--fax" && std::sscanf(v, "%u:%u:%u", &x, &y, (unsigned*)&mask) == 3) {
            faxes.push_back({x, y, (unsigned)mask});
        } else if (a == "--events") {
            wantEvents = (unsigned)std::atoi(v);
        } else if (a == "--wait") {
            waitMs = (unsigned)std::atoi(v);
        } else if (a == "--hold") {
            holdMs = (unsigned)std::atoi(v);
        } else {
            return usage();
        }
    }
    if (VDSP_Init() != 0)
        return 1;
    stVDSPConfig_g.responseTime = 5;
    i32 rc = VDSP_OpenDevice(0, onEvent);
    if (rc != 0) {
        std::printf("open %d\n", (int)rc);
        return 1;
    }
    for (auto& c : conns) {
        rc = VDSP_CreateConnection(0, c.first, VDSP_CHNL_VOIP, c.second, 0, nullptr, onEvent);
        VdspChannel* ch = DMGR_GetConnection(c.first);
        std::printf("created %u channel %d status %d\n", c.first, ch ? (int)ch->mspChannel : -1, (int)rc);
    }
    for (auto& t : autoT38) {
        VdspT38Options o{};
        o.useCurrent = 1;
        o.autoEnable = 1;
        o.autoMask = (u16)t.second;
        std::printf("auto-t38 %u status %d\n", t.first, (int)VDSP_ConfigureT38Options(t.first, &o, nullptr));
    }
    if (!faxes.empty()) {
        const u8 dsp[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E}, relay[6] = {0, 0, 0, 0, 0, 1};
        VdspIpAddrInfo ip{};
        ip.count = 1;
        ip.addrs[0] = htonl(0x0A0A0AFD);
        VDSP_SetEthMac(0, VCORE_LEVEL_DEVICE, dsp, relay, nullptr);
        VDSP_SetDeviceIPAddr(0, &ip, nullptr);
    }
    for (Fax& f : faxes) {
        rc = VDSP_SwitchToT38(f.conn, nullptr, nullptr);
        VdspConnIpParams ip{htonl(0x10000001), (u16)f.dest, htonl(0x0A0A0AFD), (u16)f.src};
        if (rc == 0)
            rc = VDSP_SetConnIpParams(f.conn, &ip, nullptr);
        if (rc == 0)
            rc = VDSP_EnableConnection(f.conn, nullptr);
        std::printf("fax %u status %d\n", f.conn, (int)rc);
    }
    // Each tone goes into its own entry of country 0's table, as the application writes its
    // tone plan there.
    u32 id = 83;
    for (Play& p : plays) {
        astCountryInfoList_g[0].tones[id] = p.tone;
        rc = VDSP_StartTone(p.conn, (u8)p.tone.direction, id, 0, nullptr);
        std::printf("tone %u status %d\n", p.conn, (int)rc);
        id--;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::milliseconds(waitMs);
    for (auto& s : stops) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(s.second));
        std::printf("stop %u status %d\n", s.first, (int)VDSP_StopTone(s.first, 0, nullptr));
        std::fflush(stdout);
    }
    {
        std::unique_lock<std::mutex> l(g_lock);
        g_cv.wait_until(l, deadline, [&] { return wantEvents && g_events >= wantEvents; });
    }
    std::this_thread::sleep_until(std::min(deadline, start + std::chrono::milliseconds(holdMs)));
    for (auto& c : conns)
        VDSP_DestroyConnection(c.first, nullptr);
    VDSP_Close();
    std::printf("done\n");
    return 0;
}
