// The DSPE socket family: each socket is one device-channel connection; its frames are
// checked here before the model sees them, so that a malformed request never stops simboard.
#include "sim/dsp/dsp_family.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/board_dev_wire.h"
#include "platform/board_dsp_wire.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/sim_dsp.h"
#include "sim/sim_log.h"

namespace {

constexpr uint32_t kSol = 269;
constexpr uint32_t kOptRegister = 1;
// The registration value: bytes 0 to 5 the MAC, 8 to 11 the interface index, 12 the no-acknowledge
// flag.
constexpr size_t kOptLen = 16;
constexpr uint32_t kProtocol = 0x889B;

struct Registration {
    uint8_t mac[6];
    uint32_t ifIndex;
    bool noAck;
};

// sendLock guards alive and sending on fd, while regs is guarded by g_lock. Shared ownership keeps
// the object valid for a sender after it has left the map.
struct Sock {
    unsigned id = 0;
    int fd = -1;
    std::mutex sendLock; // one message at a time, and none after the connection ended
    bool alive = true;
    std::vector<Registration> regs;
};

std::mutex g_lock;
std::map<unsigned, std::shared_ptr<Sock>> g_socks;
unsigned g_nextId = 1;

// Takes g_lock itself, so it must not be called with that lock held. An unknown id gives null.
std::shared_ptr<Sock> find(unsigned id)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_socks.find(id);
    return it == g_socks.end() ? nullptr : it->second;
}

// Puts the result, 0 or a negative errno, at byte 0 and aux at byte 12; the rest of the header
// stays zero.
bool reply(int s, int32_t result, uint32_t aux)
{
    uint8_t r[BRDW_REP_HDR] = {};
    brdw_put32(&r[0], (uint32_t)result);
    brdw_put32(&r[12], aux);
    return brdw_send(s, r, sizeof r, -1);
}

// Walks regs, so the caller must hold g_lock.
bool registered(const Sock& s, const uint8_t mac[6])
{
    for (const Registration& r : s.regs)
        if (std::memcmp(r.mac, mac, 6) == 0)
            return true;
    return false;
}

// One message from gwapp: checked whole, then handed to the model.
void deliver(unsigned id, const uint8_t* in, size_t n)
{
    // A message shorter than its header counts as 0 buffers, so the count is not read past the
    // end.
    uint32_t count = n >= BRDW_DSP_HDR ? brdw_get32(in + 4) : 0;
    // The length must match exactly: two buffers need the header plus 3016 bytes. Limiting count
    // to DSP_MAX_BUFS also keeps the copy below inside frame->bufs.
    if (n < BRDW_DSP_HDR || in[0] != BRDW_DSP_FRAME || count < 1 || count > DSP_MAX_BUFS ||
        n != BRDW_DSP_HDR + count * DSP_BUF_LEN) {
        sim_klog("dsp: malformed message of %zu bytes dropped", n);
        return;
    }
    const uint8_t* addr = in + 8;
    // The family is stored low byte first, so 27 is 1B 00, while the protocol is in network order,
    // 88 9B.
    if ((uint16_t)(addr[0] | addr[1] << 8) != DSP_FAMILY || addr[2] != 0x88 || addr[3] != 0x9B) {
        sim_klog("dsp: message with a foreign address dropped");
        return;
    }
    auto frame = std::make_unique<DspFrame>();
    std::memcpy(frame->addr, addr, DSP_ADDR_LEN);
    frame->count = count;
    std::memcpy(frame->bufs, in + BRDW_DSP_HDR, count * DSP_BUF_LEN);
    static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    bool broadcast = std::memcmp(addr + DSP_SA_DST, kBroadcast, 6) == 0;
    {
        // find releases g_lock before it is taken again here. The block ends before the model is
        // called, as the family functions that list or look up sockets take the same lock.
        std::shared_ptr<Sock> s = find(id);
        if (!s)
            return;
        std::lock_guard<std::mutex> g(g_lock);
        if (!broadcast && !registered(*s, addr + DSP_SA_DST)) {
            sim_klog("dsp: message to an unregistered device dropped");
            return;
        }
    }
    dsp_model_receive(id, *frame);
}

} // namespace

// Builds the wire message before taking sendLock, so the lock covers only the alive check and the
// send.
bool dsp_family_send(unsigned sockId, const DspFrame& f)
{
    std::shared_ptr<Sock> s = find(sockId);
    if (!s || f.count < 1 || f.count > DSP_MAX_BUFS)
        return false;
    std::vector<uint8_t> msg(BRDW_DSP_HDR + f.count * DSP_BUF_LEN, 0);
    msg[0] = BRDW_DSP_FRAME;
    brdw_put32(&msg[4], f.count);
    std::memcpy(&msg[8], f.addr, DSP_ADDR_LEN);
    std::memcpy(&msg[BRDW_DSP_HDR], f.bufs, f.count * DSP_BUF_LEN);
    std::lock_guard<std::mutex> g(s->sendLock);
    if (!s->alive)
        return false;
    ssize_t n;
    do {
        // Does not wait for a slow reader and raises no SIGPIPE when the peer has gone; both cases
        // end as false.
        n = send(s->fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == (ssize_t)msg.size();
}

// The break lists a socket at most once for a MAC.
std::vector<DspRegistration> dsp_family_registered(const uint8_t mac[6])
{
    std::vector<DspRegistration> out;
    std::lock_guard<std::mutex> g(g_lock);
    for (const auto& e : g_socks)
        for (const Registration& r : e.second->regs)
            if (std::memcmp(r.mac, mac, 6) == 0) {
                out.push_back({e.first, r.ifIndex});
                break;
            }
    return out;
}

unsigned dsp_family_socket_count()
{
    std::lock_guard<std::mutex> g(g_lock);
    return (unsigned)g_socks.size();
}

extern "C" {

// Serves one socket for its whole life: it answers the open request, then blocks in the receive
// loop until the peer closes or an error occurs.
void sim_dsp_serve_socket(int s, uint32_t family, uint32_t type, uint32_t protocol)
{
    if (family != DSP_FAMILY) {
        reply(s, -EAFNOSUPPORT, 0);
        return;
    }
    // The mask drops flags such as SOCK_CLOEXEC that may be combined with the type.
    if ((type & 0xF) != SOCK_RAW || protocol != kProtocol) {
        reply(s, -EPROTONOSUPPORT, 0);
        return;
    }
    auto sock = std::make_shared<Sock>();
    sock->fd = s;
    {
        std::lock_guard<std::mutex> g(g_lock);
        sock->id = g_nextId++;
        // After the counter wraps, 0 is skipped and so never given as an id.
        if (g_nextId == 0)
            g_nextId = 1;
        // Entered before the reply carries the id out, so an option request using it at once finds
        // the socket.
        g_socks[sock->id] = sock;
    }
    if (reply(s, 0, sock->id)) {
        // One byte more than the largest message; with MSG_TRUNC recv reports the full length, so
        // an oversized one is noticed and dropped whole.
        std::vector<uint8_t> in(BRDW_DSP_MAX_MSG + 1);
        for (;;) {
            ssize_t n = recv(s, in.data(), in.size(), MSG_TRUNC);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if ((size_t)n > in.size() - 1) {
                sim_klog("dsp: oversized message of %zd bytes dropped", n);
                continue;
            }
            deliver(sock->id, in.data(), (size_t)n);
        }
    }
    // The socket is closed: no answer goes to it any more.
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_socks.erase(sock->id);
    }
    // Waits for a send in progress. Once alive is false, no sender touches fd, whose number may be
    // reused after it is closed.
    std::lock_guard<std::mutex> g(sock->sendLock);
    sock->alive = false;
}

// Arrives on a connection of its own; token is the id returned when the socket was opened.
void sim_dsp_serve_option(int s, uint32_t token, uint32_t level, uint32_t name, const uint8_t* value, size_t len)
{
    std::shared_ptr<Sock> sock = find(token);
    if (!sock) {
        reply(s, -EBADF, 0);
        return;
    }
    if (level != kSol || name != kOptRegister) {
        reply(s, -ENOPROTOOPT, 0);
        return;
    }
    if (len != kOptLen || !value) {
        reply(s, -EINVAL, 0);
        return;
    }
    Registration r;
    std::memcpy(r.mac, value, 6);
    r.ifIndex = brdw_get32(value + 8);
    r.noAck = value[12] != 0;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Registering the same MAC again succeeds but keeps the first entry with its interface
        // index.
        if (!registered(*sock, r.mac))
            sock->regs.push_back(r);
    }
    sim_klog("dsp: device %02x:%02x:%02x:%02x:%02x:%02x registered on interface %u%s", r.mac[0], r.mac[1], r.mac[2],
             r.mac[3], r.mac[4], r.mac[5], r.ifIndex, r.noAck ? " (no acknowledge)" : "");
    reply(s, 0, 0);
}

} // extern "C"
