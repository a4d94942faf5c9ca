// The DSP model's fax relay: UDPTL framing, the T.38 gateway per FoIP channel and its
// sockets in the board's network.
#include "sim/dsp/dsp_t38.h"

#include "sim/dsp/dsp_media_sock.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "sim/dsp/dsp_audio.h"
#include "sim/dsp/dsp_fax_spandsp.h"
#include "sim/sim_log.h"

// ---- UDPTL framing ----------------------------------------------------------------------

namespace {

// Writes a length or count in the shortest form: 5 becomes 0x05, and 300 (0x012C) becomes 0x81
// 0x2C. Above 16383 it returns false and appends nothing.
bool putLen(DspBytes& o, size_t n)
{
    if (n < 0x80) {
        o.push_back((uint8_t)n);
        return true;
    }
    if (n <= DSP_UDPTL_MAX_IFP) {
        o.push_back((uint8_t)(0x80 | (n >> 8)));
        o.push_back((uint8_t)(n & 0xFF));
        return true;
    }
    return false;
}

// A length determinant at pos; fragmented forms (0xC0 and up) are refused.
bool getLen(const uint8_t* d, size_t n, size_t& pos, size_t& len)
{
    if (pos >= n)
        return false;
    uint8_t b = d[pos++];
    if (!(b & 0x80)) {
        len = b;
        return true;
    }
    // Only the form with top bits 10 passes, and its second octet must be there: 0x81 0x2C gives 1
    // x 256 + 44 = 300.
    if ((b & 0xC0) != 0x80 || pos >= n)
        return false;
    len = (size_t)(b & 0x3F) << 8 | d[pos++];
    return true;
}

// An open type (determinant and octets) that lies wholly inside the datagram.
bool getOpen(const uint8_t* d, size_t n, size_t& pos, DspBytes* out)
{
    size_t len = 0;
    // After getLen succeeds pos is at most n, so n - pos cannot wrap; adding len to pos is not
    // needed for the check. A null out skips the octets but still moves pos past them.
    if (!getLen(d, n, pos, len) || len > n - pos)
        return false;
    if (out)
        out->assign(d + pos, d + pos + len);
    pos += len;
    return true;
}

} // namespace

// Sequence 5 with primary AA and one earlier packet BB gives 00 05 01 AA 00 01 01 BB. The packet
// is built aside and swapped in at the end, so a refusal halfway leaves out untouched.
bool dsp_udptl_encode(uint16_t seq, const DspBytes& primary, const std::vector<DspBytes>& earlier, DspBytes& out)
{
    if (primary.empty() || primary.size() > DSP_UDPTL_MAX_IFP || earlier.size() > DSP_UDPTL_MAX_REDUNDANCY)
        return false;
    DspBytes o;
    o.push_back((uint8_t)(seq >> 8));
    o.push_back((uint8_t)seq);
    putLen(o, primary.size());
    o.insert(o.end(), primary.begin(), primary.end());
    o.push_back(0x00); // error recovery: secondary IFP packets
    putLen(o, earlier.size());
    for (const DspBytes& e : earlier) {
        // One empty or oversized earlier packet refuses the whole datagram, because dropping it
        // would shift the sequence numbers the receiver derives from position.
        if (e.empty() || !putLen(o, e.size()))
            return false;
        o.insert(o.end(), e.begin(), e.end());
    }
    out.swap(o);
    return true;
}

bool dsp_udptl_decode(const uint8_t* d, size_t n, DspUdptlPacket& out)
{
    // Covers the two sequence octets read directly; the later reads check their own bounds.
    if (!d || n < 4)
        return false;
    DspUdptlPacket p;
    p.seq = (uint16_t)(d[0] << 8 | d[1]);
    size_t pos = 2;
    // The last test makes sure there is an octet left for the error-recovery choice.
    if (!getOpen(d, n, pos, &p.primary) || p.primary.empty() || pos >= n)
        return false;
    uint8_t choice = d[pos++];
    size_t count = 0;
    if (choice == 0x00) {
        if (!getLen(d, n, pos, count) || count > DSP_UDPTL_MAX_REDUNDANCY)
            return false;
        for (size_t i = 0; i < count; i++) {
            DspBytes e;
            if (!getOpen(d, n, pos, &e) || e.empty())
                return false;
            p.secondary.push_back(std::move(e));
        }
    } else if (choice == 0x80) {
        p.fec = true;
        // The correction data is walked only to find where the datagram ends. secondary stays
        // empty, so a packet lost before this one cannot be recovered from it.
        if (!getOpen(d, n, pos, nullptr) || !getLen(d, n, pos, count) || count > DSP_UDPTL_MAX_REDUNDANCY)
            return false;
        for (size_t i = 0; i < count; i++)
            if (!getOpen(d, n, pos, nullptr))
                return false;
    } else {
        return false;
    }
    if (pos != n)
        return false;
    out = std::move(p);
    return true;
}

// With 10 expected, packet 12 carrying three earlier ones delivers 10, 11 and 12. If it carries
// only one, 11 and 12 are delivered and 10 is skipped for good.
std::vector<std::pair<uint16_t, DspBytes>> DspUdptlRx::take(const DspUdptlPacket& p)
{
    std::vector<std::pair<uint16_t, DspBytes>> out;
    // The first packet sets the starting point, so its own redundancy is not delivered.
    if (!started_) {
        started_ = true;
        next_ = p.seq;
    }
    // The difference is taken modulo 65536 so that the order survives the wrap: with 65535
    // expected, sequence 1 is 2 ahead. Half the range or more counts as behind.
    uint16_t ahead = (uint16_t)(p.seq - next_);
    if (ahead >= 0x8000) { // before what was delivered: old or repeated
        dropped_++;
        return out;
    }
    size_t k = ahead < p.secondary.size() ? ahead : p.secondary.size();
    for (; k > 0; k--) {
        // secondary[0] is seq - 1, so counting k down delivers the oldest first.
        out.emplace_back((uint16_t)(p.seq - k), p.secondary[k - 1]);
        recovered_++;
    }
    out.emplace_back(p.seq, p.primary);
    next_ = (uint16_t)(p.seq + 1);
    return out;
}

// The number and the history move on only after encoding succeeds, so a refused packet leaves no
// gap in the sequence. The first packets carry fewer earlier ones, until the history has filled.
bool DspUdptlTx::frame(const DspBytes& ifp, DspBytes& out)
{
    std::vector<DspBytes> earlier(history_.begin(), history_.end());
    if (!dsp_udptl_encode(seq_, ifp, earlier, out))
        return false;
    seq_++;
    // With depth 0 the history stays empty and packets go out without redundancy.
    if (depth_) {
        history_.push_front(ifp);
        if (history_.size() > depth_)
            history_.pop_back();
    }
    return true;
}

// ---- settings ---------------------------------------------------------------------------

DspT38Settings dsp_t38_settings(const std::vector<uint16_t>& w)
{
    // Missing words leave the defaults of the structure. A first word of 0x2300 has 3 in bits 8-10
    // and bit 13 set, which gives 9600 with ECM.
    DspT38Settings s;
    if (w.size() >= 1) {
        static const unsigned kRates[8] = {2400, 4800, 7200, 9600, 12000, 14400, 14400, 14400};
        s.maxRate = kRates[(w[0] >> 8) & 7];
        s.ecm = (w[0] >> 13) & 1;
    }
    if (w.size() >= 3) {
        unsigned r = w[2] & 7;
        s.redundancy = r ? r : 3;
    }
    return s;
}

// ---- the gateway ------------------------------------------------------------------------

namespace {

// spandsp calls this from inside the gateway calls that audio() makes; user is the gateway given
// at init.
int onTx(t38_core_state_t*, void* user, const uint8_t* buf, int len, int)
{
    // every packet goes once: the redundancy of the later ones repeats it
    if (len > 0)
        static_cast<DspT38Gateway*>(user)->sendIfp(buf, (size_t)len);
    return 0;
}

// Bounds the memory used when datagrams arrive but no audio block comes to drain them.
constexpr size_t kInboxMax = 256;

} // namespace

DspT38Gateway::DspT38Gateway(const DspT38Settings& s, Send send, void* ctx) : tx_(s.redundancy), send_(send), ctx_(ctx)
{
    gw_ = t38_gateway_init(nullptr, onTx, this);
    // A failed init leaves gw_ null; audio() then gives silence.
    if (!gw_)
        return;
    // The rate only selects modem families: 2400 and 4800 leave V.27ter alone, 7200 and 9600 add
    // V.29, and 12000 and 14400 both add V.17.
    int modems = T30_SUPPORT_V27TER;
    if (s.maxRate >= 7200)
        modems |= T30_SUPPORT_V29;
    if (s.maxRate >= 12000)
        modems |= T30_SUPPORT_V17;
    t38_gateway_set_supported_modems(gw_, modems);
    t38_gateway_set_ecm_capability(gw_, s.ecm ? 1 : 0);
    t38_gateway_set_transmit_on_idle(gw_, 1);
}

DspT38Gateway::~DspT38Gateway()
{
    if (gw_)
        t38_gateway_free(gw_);
}

// Must not take lock_, because audio() already holds it on this path and the mutex is not
// recursive.
void DspT38Gateway::sendIfp(const uint8_t* buf, size_t len)
{
    DspBytes pkt;
    if (!tx_.frame(DspBytes(buf, buf + len), pkt))
        return;
    counts_.sent++;
    if (send_)
        send_(ctx_, pkt.data(), pkt.size());
}

// Only decodes and queues; spandsp is left to audio(), so the socket thread never enters the
// gateway.
void DspT38Gateway::receive(const uint8_t* d, size_t n)
{
    std::lock_guard<std::mutex> g(lock_);
    DspUdptlPacket p;
    // A well-formed datagram that finds 256 waiting is dropped and counted here as well.
    if (!dsp_udptl_decode(d, n, p) || inbox_.size() >= kInboxMax) {
        counts_.malformed++;
        return;
    }
    counts_.received++;
    inbox_.push_back(std::move(p));
}

void DspT38Gateway::audio(const int16_t* fromLine, size_t heard, int16_t* toLine, size_t n)
{
    std::lock_guard<std::mutex> g(lock_);
    if (!gw_) {
        std::memset(toLine, 0, n * sizeof *toLine);
        return;
    }
    t38_core_state_t* core = t38_gateway_get_t38_core_state(gw_);
    // Everything that has arrived is fed in before the modems run, so it can take effect in this
    // block.
    while (!inbox_.empty()) {
        unsigned before = rx_.recovered();
        for (auto& ifp : rx_.take(inbox_.front()))
            t38_core_rx_ifp_packet(core, ifp.second.data(), (int)ifp.second.size(), ifp.first);
        // Adds just what this packet recovered, since rx_ keeps a running total.
        counts_.recovered += rx_.recovered() - before;
        inbox_.pop_front();
    }
    // The modems hear every sample that came; towards the line they fill the whole block, so
    // that a block in which the line gave less puts no gap of silence into a signal.
    std::vector<int16_t> in(fromLine, fromLine + heard);
    // The samples are copied because spandsp takes a pointer to non-const ones.
    t38_gateway_rx(gw_, in.data(), (int)heard);
    int got = t38_gateway_tx(gw_, toLine, (int)n);
    // A negative result would turn into a huge index in the loop below. If 50 of 80 samples came,
    // the loop zeroes 50 to 79.
    if (got < 0)
        got = 0;
    for (size_t i = (size_t)got; i < n; i++)
        toLine[i] = 0;
}

DspT38Gateway::Counts DspT38Gateway::counts()
{
    std::lock_guard<std::mutex> g(lock_);
    return counts_;
}

// ---- the model's channels ---------------------------------------------------------------

namespace {

constexpr uint32_t kRelayIp = 0x10000001; // 16.0.0.1, the relay's DSP side

// The audio callback and the thread hold plain pointers to this, so stopRelay must end both before
// the last shared reference goes; destroying a thread still joinable would end the program.
struct Relay {
    uint16_t channel = 0;
    uint16_t port = 0, dest = 0;
    int fd = -1;
    std::unique_ptr<DspT38Gateway> gw;
    std::atomic<bool> stop{false};
    std::thread rx;
};

// Guards the map only. Relays are stopped outside it, so the wait for a thread does not hold up
// other channels.
std::mutex g_lock;
std::map<uint16_t, std::shared_ptr<Relay>> g_relays;

void sendUdp(void* ctx, const uint8_t* d, size_t n)
{
    Relay* r = static_cast<Relay*>(ctx);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kRelayIp);
    to.sin_port = htons(r->dest);
    // Runs within an audio block, so it must not wait: if the socket cannot take the packet it is
    // lost, and the redundancy of later ones can make up for it.
    sendto(r->fd, d, n, MSG_DONTWAIT | MSG_NOSIGNAL, (sockaddr*)&to, sizeof to);
}

void onBlock(void* ctx, uint16_t, const int16_t* fromLine, int16_t* toLine, size_t n)
{
    // n is what the line gave, which may be less than a block; toLine needs room for TDM_BLOCK
    // samples and is filled whole.
    static_cast<Relay*>(ctx)->gw->audio(fromLine, n, toLine, TDM_BLOCK);
}

void rxLoop(Relay* r)
{
    uint8_t buf[2048];
    while (!r->stop.load()) {
        pollfd p{r->fd, POLLIN, 0};
        // The timeout lets the loop notice stop within about 100 ms when nothing arrives.
        if (poll(&p, 1, 100) <= 0)
            continue;
        // Does not block even after poll reported data, since the datagram may turn out not to be
        // readable and the loop would then miss stop.
        ssize_t n = recv(r->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            r->gw->receive(buf, (size_t)n);
    }
}

// The order matters: the audio callback and the thread both use the descriptor, so each is ended
// before it is closed. Otherwise its number could be reused while they still send or read.
void stopRelay(const std::shared_ptr<Relay>& r)
{
    dsp_audio_detach(r->channel, onBlock, r.get());
    r->stop = true;
    if (r->rx.joinable())
        r->rx.join();
    if (r->fd >= 0)
        close(r->fd);
    r->fd = -1;
}

} // namespace

bool dsp_t38_start(uint16_t channel, const std::vector<uint16_t>& faxOptWords, const std::vector<uint16_t>& ipHdrWords)
{
    // The old relay must release its port before the new one binds. If the start then fails, the
    // channel is left without a relay.
    dsp_t38_stop(channel);
    // record bytes 30-31 and 32-33 are words 11 and 12 from byte 8; each holds its two
    // header octets with the earlier one in the low half
    if (ipHdrWords.size() < 13) {
        sim_klog("dsp: t38 channel %u has no IP header", (unsigned)channel);
        return false;
    }
    // Swaps the octets: port 16384 is 0x40 0x00 in the header, held as 0x0040, and comes out as
    // 0x4000.
    auto net = [](uint16_t w) { return (uint16_t)((w & 0xFF) << 8 | w >> 8); };
    auto r = std::make_shared<Relay>();
    r->channel = channel;
    r->port = net(ipHdrWords[11]);
    r->dest = net(ipHdrWords[12]);
    if (!r->port || !r->dest) {
        sim_klog("dsp: t38 channel %u: no ports in its IP header", (unsigned)channel);
        return false;
    }
    std::string why;
    r->fd = dsp_media_socket(r->port, &why);
    if (r->fd < 0) {
        sim_klog("dsp: t38 channel %u: cannot bind 16.0.0.2:%u: %s", (unsigned)channel, (unsigned)r->port, why.c_str());
        return false;
    }
    r->gw.reset(new DspT38Gateway(dsp_t38_settings(faxOptWords), sendUdp, r.get()));
    // The thread reads fd and gw at once, so both are set before it starts. A failure return added
    // after this point would have to call stopRelay first.
    r->rx = std::thread(rxLoop, r.get());
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_relays[channel] = r;
    }
    // Attached last, when the gateway exists and the relay can already be found by dsp_t38_stop.
    dsp_audio_attach(channel, onBlock, r.get());
    sim_klog("dsp: t38 channel %u on 16.0.0.2:%u to 16.0.0.1:%u", (unsigned)channel, (unsigned)r->port,
             (unsigned)r->dest);
    return true;
}

// Does nothing for a channel without a relay. Erasing under the lock means that of two callers
// only one gets the relay to stop.
void dsp_t38_stop(uint16_t channel)
{
    std::shared_ptr<Relay> r;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_relays.find(channel);
        if (it == g_relays.end())
            return;
        r = it->second;
        g_relays.erase(it);
    }
    stopRelay(r);
}

void dsp_t38_stop_all()
{
    std::map<uint16_t, std::shared_ptr<Relay>> all;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Takes the whole map in one step, so the threads are joined without the lock.
        all.swap(g_relays);
    }
    for (auto& kv : all)
        stopRelay(kv.second);
}

std::string dsp_t38_describe(uint16_t channel)
{
    std::shared_ptr<Relay> r;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_relays.find(channel);
        if (it == g_relays.end())
            return "";
        // The shared reference keeps the relay alive if the channel is stopped while its counts
        // are being read.
        r = it->second;
    }
    DspT38Gateway::Counts c = r->gw->counts();
    char t[160];
    snprintf(t, sizeof t, "t38 sent=%u received=%u malformed=%u recovered=%u port=%u dest=%u", c.sent, c.received,
             c.malformed, c.recovered, (unsigned)r->port, (unsigned)r->dest);
    return t;
}
