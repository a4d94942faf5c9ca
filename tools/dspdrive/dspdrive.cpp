// dspdrive: the DSP library on its own against the board's DSP, in the board's network
// namespace with VEXA_ROOT set: opens device 0, creates voice connections on time slots,
// plays tones on them and prints the DSP's events until enough have come or time is up.
//
//   dspdrive --conn ID:SLOT ... [--play ID:SEGMENTS [--repeat R] [--dir D]] ...
//            [--stop ID:MS] [--auto-t38 ID:MASK] [--fax ID:SRCPORT:DESTPORT] [--events N] [--wait MS]
//            [--hold MS] [--rtp ID:PT:PTIME:LPORT:RPORT:SSRC] ...
//   SEGMENTS: F1/L1/F2/L2/ON/OFF[,...] (Hz, level words, ms), at most four.
//   --rtp: the connection's RTP as the gateway orders it: the device's Ethernet header and
//   address (once), the IP/UDP header from the board's address and LPORT to the relay
//   16.0.0.1:RPORT, voice options with the packet time (transmission and reception on) and
//   voice open with payload type PT and SSRC (hexadecimal). Prints "rtp ID status S".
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
#include "vdsp/mspcmds.h"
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
        std::printf("event 13 conn %u status %d trigger %u\n", rec->t38.conId, (int)rec->t38.status, rec->t38.trigger);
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

struct Rtp {
    u32 conn;
    unsigned pt, ptime, lport, rport, ssrc;
};

i32 passThru(u32 conn, u16 fcode, const std::vector<u16>& words)
{
    std::vector<u8> c = {(u8)(8 + 2 * words.size()), 0, 0, 2, (u8)fcode, (u8)(fcode >> 8), 0, 0};
    for (u16 w : words) {
        c.push_back((u8)w);
        c.push_back((u8)(w >> 8));
    }
    while (c.size() % 4)
        c.push_back(0);
    GtlMsg m{3, (u16)c.size(), 0, 0, (u32)c.size(), c.data()};
    return VDSP_PassThru(conn, VCORE_LEVEL_CONNECTION, &m, nullptr, nullptr, nullptr);
}

// The board's own address as the boot environment gave it (the board namespace's eth0).
u32 boardAddr()
{
    const char* e = std::getenv("VEXA_BOARD_IP");
    unsigned a = 10, b = 10, c = 10, d = 253;
    if (e)
        std::sscanf(e, "%u.%u.%u.%u", &a, &b, &c, &d);
    return (u32)(a << 24 | b << 16 | c << 8 | d);
}

i32 setUpRtp(const Rtp& r, bool& deviceDone)
{
    u32 own = boardAddr();
    if (!deviceDone) {
        const u8 dsp[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E}, relay[6] = {0, 0, 0, 0, 0, 1};
        VdspIpAddrInfo ip{};
        ip.count = 1;
        ip.addrs[0] = (u32)((own >> 24) | ((own >> 8) & 0xFF00) | ((own << 8) & 0xFF0000) | (own << 24));
        i32 rc = VDSP_SetEthMac(0, VCORE_LEVEL_DEVICE, dsp, relay, nullptr);
        if (rc == 0)
            rc = VDSP_SetDeviceIPAddr(0, &ip, nullptr);
        if (rc != 0)
            return rc;
        deviceDone = true;
    }
    // Addresses in network order, ports in host order.
    auto net = [](u32 a) { return (u32)((a >> 24) | ((a >> 8) & 0xFF00) | ((a << 8) & 0xFF0000) | (a << 24)); };
    VdspConnIpParams hdr{net(0x10000001), (u16)r.rport, net(own), (u16)r.lport};
    i32 rc = VDSP_SetConnIpParams(r.conn, &hdr, nullptr);
    if (rc == 0)
        rc = passThru(r.conn, 0x8001, {(u16)(r.ptime << 8 | 0x32), 0x3C00, 4, 0, 1});
    if (rc == 0)
        rc = passThru(r.conn, 0x8000,
                      {1, (u16)(0x80 | r.pt << 8), 0, 0, 0, (u16)((r.ssrc >> 24) | ((r.ssrc >> 16) & 0xFF) << 8),
                       (u16)(((r.ssrc >> 8) & 0xFF) | (r.ssrc & 0xFF) << 8)});
    return rc;
}

int usage()
{
    std::fprintf(stderr, "usage: dspdrive --conn ID:SLOT ... [--play ID:F1/L1/F2/L2/ON/OFF,... [--repeat R] "
                         "[--dir D]] [--stop ID:MS] [--rtp ID:PT:PTIME:LPORT:RPORT:SSRC] [--events N] [--wait MS]\n");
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
    std::vector<Rtp> rtps;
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
        } else if (a == "--rtp") {
            Rtp r{};
            if (std::sscanf(v, "%u:%u:%u:%u:%u:%x", &r.conn, &r.pt, &r.ptime, &r.lport, &r.rport, &r.ssrc) != 6)
                return usage();
            rtps.push_back(r);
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
    bool deviceDone = false;
    for (const Rtp& r : rtps)
        std::printf("rtp %u status %d\n", r.conn, (int)setUpRtp(r, deviceDone));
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
