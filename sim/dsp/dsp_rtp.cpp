// The DSP model's media path (dsp_rtp.h): coders on spandsp's G.711 and packet loss
// concealment and on bcg729, the RTP sender, the jitter buffer and the per-channel sockets
// at the DSP's media address.
#include "sim/dsp/dsp_rtp.h"

#include "sim/dsp/dsp_media_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

// spandsp's headers need their basic ones first (the umbrella header needs libtiff).
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/plc.h>

// bcg729's headers have no C++ linkage of their own.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include "sim/dsp/dsp_audio.h"
#include "sim/dsp/dsp_model.h"
#include "sim/sim_batch.h"
#include "sim/relay/sim_relay.h"

namespace {

constexpr uint16_t kVoiceOpen = 0x8000;
constexpr uint16_t kVoiceOptions = 0x8001;
constexpr uint16_t kJitter = 0x8090;
constexpr uint16_t kIpHeader = 0x9000;

uint8_t lo(uint16_t w) { return (uint8_t)(w & 0xFF); }
uint8_t hi(uint16_t w) { return (uint8_t)(w >> 8); }

// Record byte b (b >= 8) of a command's words.
int byteAt(const std::vector<uint16_t>& w, size_t b)
{
    size_t i = (b - 8) / 2;
    if (b < 8 || i >= w.size())
        return -1;
    return (b & 1) ? hi(w[i]) : lo(w[i]);
}

static_assert(DSP_RTP_FRAME == TDM_BLOCK, "the media path runs in the engine's blocks");

int16_t sat(int32_t v) { return (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

} // namespace

bool dsp_rtp_coder_known(uint8_t pt) { return pt == DSP_PT_PCMU || pt == DSP_PT_PCMA || pt == DSP_PT_G729; }

// ---- coders -------------------------------------------------------------------------------

DspRtpCodec::DspRtpCodec(uint8_t pt) : pt_(pt)
{
    if (pt_ == DSP_PT_G729) {
        enc_ = initBcg729EncoderChannel(0);
        dec_ = initBcg729DecoderChannel();
    }
}

DspRtpCodec::~DspRtpCodec()
{
    if (enc_)
        closeBcg729EncoderChannel(static_cast<bcg729EncoderChannelContextStruct*>(enc_));
    if (dec_)
        closeBcg729DecoderChannel(static_cast<bcg729DecoderChannelContextStruct*>(dec_));
}

size_t DspRtpCodec::octetsFor(size_t samples) const { return pt_ == DSP_PT_G729 ? samples / 8 : samples; }

void DspRtpCodec::encode(const int16_t* pcm, size_t n, std::vector<uint8_t>& out)
{
    if (pt_ == DSP_PT_G729) {
        for (size_t at = 0; at + DSP_RTP_FRAME <= n; at += DSP_RTP_FRAME) {
            uint8_t b[10];
            uint8_t len = 0;
            if (enc_)
                bcg729Encoder(static_cast<bcg729EncoderChannelContextStruct*>(enc_), pcm + at, b, &len);
            if (len != 10) {
                std::memset(b, 0, sizeof b);
                len = 10;
            }
            out.insert(out.end(), b, b + len);
        }
        return;
    }
    for (size_t i = 0; i < n; i++)
        out.push_back(pt_ == DSP_PT_PCMU ? linear_to_ulaw(pcm[i]) : linear_to_alaw(pcm[i]));
}

bool DspRtpCodec::decode(const uint8_t* d, size_t n, int16_t* pcm)
{
    if (pt_ == DSP_PT_G729) {
        if (n != 10 && n != 2)
            return false;
        if (dec_)
            bcg729Decoder(static_cast<bcg729DecoderChannelContextStruct*>(dec_), d, (uint8_t)n, 0, n == 2 ? 1 : 0, 0,
                          pcm);
        return true;
    }
    if (n != DSP_RTP_FRAME)
        return false;
    for (size_t i = 0; i < n; i++)
        pcm[i] = pt_ == DSP_PT_PCMU ? ulaw_to_linear(d[i]) : alaw_to_linear(d[i]);
    return true;
}

void DspRtpCodec::heard(int16_t* pcm)
{
    std::memcpy(last_, pcm, sizeof last_);
    concealRun_ = 0;
}

void DspRtpCodec::conceal(int16_t* pcm)
{
    std::memset(pcm, 0, DSP_RTP_FRAME * sizeof *pcm);
    if (dec_)
        bcg729Decoder(static_cast<bcg729DecoderChannelContextStruct*>(dec_), nullptr, 0, 1, 0, 0, pcm);
    else
        repeatLast(pcm);
}

// G.711: the last frame heard again, a fifth quieter for each frame in a row that is
// missing, so a lost packet is bridged and a stream that stopped fades out within 50 ms.
// (spandsp's concealment copies its history onto itself with memcpy, which is undefined.)
void DspRtpCodec::repeatLast(int16_t* pcm)
{
    if (concealRun_ < 5)
        concealRun_++;
    const int gain = 5 - (int)concealRun_; // in fifths
    for (size_t i = 0; i < DSP_RTP_FRAME; i++)
        pcm[i] = (int16_t)(last_[i] * gain / 5);
}

// ---- sender -------------------------------------------------------------------------------

DspRtpSender::DspRtpSender(uint32_t seqSeed, uint32_t tsSeed) : seq_((uint16_t)seqSeed), ts_(tsSeed) {}

void DspRtpSender::configure(uint8_t pt, uint8_t firstByte, uint32_t ssrc, unsigned ptimeMs)
{
    if (!codec_ || pt != pt_) {
        codec_ = dsp_rtp_coder_known(pt) ? std::make_unique<DspRtpCodec>(pt) : nullptr;
        pending_.clear();
    }
    pt_ = pt;
    // Version 2, no padding or extension; the CSRC count as given is not sent (no CSRCs).
    first_ = (uint8_t)((firstByte & 0xC0) ? (firstByte & 0xC0) : 0x80);
    if (ssrc != ssrc_)
        marker_ = true;
    ssrc_ = ssrc;
    // G.729 frames are 10 ms: its packet time is a whole number of them.
    if (ptimeMs < 5 || ptimeMs > 200)
        ptimeMs = 20;
    if (pt == DSP_PT_G729 && ptimeMs % 10)
        ptimeMs += 10 - ptimeMs % 10;
    ptime_ = ptimeMs;
}

void DspRtpSender::restart()
{
    marker_ = true;
    pending_.clear();
}

void DspRtpSender::block(const int16_t* pcm, std::vector<std::vector<uint8_t>>& packets)
{
    if (!codec_)
        return;
    pending_.insert(pending_.end(), pcm, pcm + DSP_RTP_FRAME);
    size_t per = (size_t)ptime_ * 8;
    while (pending_.size() >= per) {
        std::vector<uint8_t> p = {first_,
                                  (uint8_t)((marker_ ? 0x80 : 0) | (pt_ & 0x7F)),
                                  (uint8_t)(seq_ >> 8),
                                  (uint8_t)seq_,
                                  (uint8_t)(ts_ >> 24),
                                  (uint8_t)(ts_ >> 16),
                                  (uint8_t)(ts_ >> 8),
                                  (uint8_t)ts_,
                                  (uint8_t)(ssrc_ >> 24),
                                  (uint8_t)(ssrc_ >> 16),
                                  (uint8_t)(ssrc_ >> 8),
                                  (uint8_t)ssrc_};
        codec_->encode(pending_.data(), per, p);
        pending_.erase(pending_.begin(), pending_.begin() + (long)per);
        packets.push_back(std::move(p));
        marker_ = false;
        seq_++;
        ts_ += (uint32_t)per;
    }
}

// ---- jitter buffer ------------------------------------------------------------------------

DspJbSettings dsp_jb_settings(const std::vector<uint16_t>* w)
{
    DspJbSettings s;
    if (!w || w->size() < 6)
        return s;
    const std::vector<uint16_t>& j = *w;
    s.minMs = j[0];
    s.maxMs = j[1] < j[0] ? j[0] : j[1];
    s.startMs = j[2] < s.minMs ? s.minMs : j[2] > s.maxMs ? s.maxMs : j[2];
    s.adaptMs = j[3];
    s.fixed = j[4] == 1 || j[0] == j[1];
    s.dropMs = j[5] < s.maxMs ? s.maxMs : j[5];
    return s;
}

DspJitterBuffer::DspJitterBuffer(uint8_t pt) : codec_(pt) { configure(DspJbSettings{}); }

namespace {
unsigned framesOf(unsigned ms) { return (ms + 9) / 10; }
} // namespace

void DspJitterBuffer::configure(const DspJbSettings& s)
{
    s_ = s;
    target_ = framesOf(s.startMs);
    if (target_ < 1)
        target_ = 1;
}

size_t DspJitterBuffer::depthFrames() const
{
    if (frames_.empty())
        return 0;
    int64_t last = frames_.rbegin()->first;
    return last < play_ ? 0 : (size_t)(last - play_ + 1);
}

void DspJitterBuffer::resync(uint32_t ts)
{
    frames_.clear();
    anchored_ = true;
    anchorTs_ = ts;
    play_ = 0;
    waiting_ = true;
    missRun_ = 0;
}

bool DspJitterBuffer::push(uint16_t seq, uint32_t ts, const uint8_t* payload, size_t n)
{
    bool g729 = codec_.pt() == DSP_PT_G729;
    size_t frameOctets = g729 ? 10 : DSP_RTP_FRAME;
    // G.729: whole 10-byte frames, possibly followed by one 2-byte comfort-noise frame.
    if (n == 0 || (g729 && n % 10 != 0 && n % 10 != 2)) {
        c_.malformed++;
        return false;
    }
    c_.received++;
    c_.receivedOctets += n;

    unsigned frames = (unsigned)((g729 ? n / 10 : (n + DSP_RTP_FRAME - 1) / DSP_RTP_FRAME));
    pktFrames_ = frames < 1 ? 1 : frames > 20 ? 20 : frames;
    if (!anchored_)
        resync(ts);
    int64_t at = (int64_t)(int32_t)(ts - anchorTs_);
    int64_t first = at / (int64_t)DSP_RTP_FRAME; // frame of the first sample
    if (at < 0 && at % (int64_t)DSP_RTP_FRAME)
        first--;
    // Far outside the buffer either way: the sender jumped (a new talk spurt after a long
    // gap, a restarted source); play from this packet on.
    int64_t span = (int64_t)framesOf(s_.dropMs) + 50;
    bool jump = first > play_ + span || first < play_ - span;
    if (jump) {
        resync(ts);
        at = 0;
        first = 0;
    }
    // Sequence numbers as an RTP receiver keeps them: extended by the wraps seen; a sender
    // that jumped starts a new count (what was lost before stays counted).
    if (!seqInit_ || jump) {
        lostBefore_ = c_.lost;
        seqInit_ = true;
        baseSeq_ = maxSeq_ = seq;
        taken_ = 0;
    } else {
        uint16_t delta = (uint16_t)(seq - (uint16_t)maxSeq_);
        if (delta != 0 && delta < 0x8000)
            maxSeq_ += delta;
    }
    taken_++;
    uint64_t expected = (uint64_t)(maxSeq_ - baseSeq_) + 1;
    c_.lost = lostBefore_ + (expected > taken_ ? expected - taken_ : 0);
    if (first < play_ && !waiting_) {
        c_.late++;
        sinceLate_ = 0;
        if (!s_.fixed && target_ < framesOf(s_.maxMs))
            grow_ = true;
        return true;
    }
    if (g729) {
        for (size_t off = 0; off < n; off += off + 10 <= n ? 10 : 2) {
            size_t len = off + 10 <= n ? 10 : 2;
            int64_t f = first + (int64_t)(off / 10);
            Frame& fr = frames_[f];
            std::memcpy(fr.coded, payload + off, len);
            fr.codedLen = (uint8_t)len;
        }
    } else {
        // G.711 is stateless: decoded at once, placed by sample (any packet time), one
        // frame's run of samples at a time.
        bool ulaw = codec_.pt() == DSP_PT_PCMU;
        const int64_t frame = (int64_t)DSP_RTP_FRAME;
        for (size_t i = 0; i < n;) {
            int64_t s = at + (int64_t)i;
            int64_t f = s >= 0 ? s / frame : -((-s + frame - 1) / frame);
            size_t from = (size_t)(s - f * frame);
            size_t run = std::min(n - i, DSP_RTP_FRAME - from);
            if (f >= play_ || waiting_) { // not the part already played
                Frame& fr = frames_[f];
                for (size_t k = 0; k < run; k++)
                    fr.pcm[from + k] = ulaw ? ulaw_to_linear(payload[i + k]) : alaw_to_linear(payload[i + k]);
                fr.codedLen = (uint8_t)frameOctets;
            }
            i += run;
        }
    }
    return true;
}

DspJitterBuffer::Out DspJitterBuffer::pop(int16_t* pcm)
{
    std::memset(pcm, 0, DSP_RTP_FRAME * sizeof *pcm);
    if (!anchored_)
        return SILENCE;
    if (waiting_) {
        // The starting delay counts beyond the packet being played: the wait is for the
        // delay plus one packet's frames.
        if (depthFrames() < target_ + pktFrames_ && !(frames_.size() > 0 && missRun_ >= target_ + pktFrames_)) {
            // Before the buffer is filled, the first frame starts the wait.
            if (!frames_.empty())
                missRun_++;
            return SILENCE;
        }
        waiting_ = false;
        missRun_ = 0;
        if (!frames_.empty())
            play_ = frames_.begin()->first; // from the earliest frame there (reordered too)
    }
    // Frames behind the play-out point are of no use any more.
    frames_.erase(frames_.begin(), frames_.lower_bound(play_));
    // An adaptive buffer grows by one frame after a late packet: one frame concealed in.
    if (grow_) {
        grow_ = false;
        target_++;
        codec_.conceal(pcm);
        c_.concealed++;
        return CONCEAL;
    }
    // Too deep (a burst, or a buffer that shrank): drop the oldest to catch up.
    size_t limit = framesOf(s_.dropMs) > target_ + pktFrames_ ? framesOf(s_.dropMs) : target_ + pktFrames_;
    while (depthFrames() > limit) {
        frames_.erase(frames_.begin(), frames_.upper_bound(play_));
        play_++;
        c_.dropped++;
    }
    if (!s_.fixed && ++sinceLate_ * 10 >= s_.adaptMs && s_.adaptMs > 0) {
        sinceLate_ = 0;
        if (target_ > framesOf(s_.minMs) && target_ > 1) {
            target_--;
            // The shallower buffer takes effect at once: one frame fewer waits.
            if (depthFrames() > target_ + pktFrames_ && frames_.count(play_)) {
                frames_.erase(play_);
                play_++;
                c_.dropped++;
            }
        }
    }
    auto it = frames_.find(play_);
    play_++;
    if (it != frames_.end()) {
        Frame fr = it->second;
        frames_.erase(it);
        missRun_ = 0;
        if (codec_.pt() == DSP_PT_G729) {
            if (!codec_.decode(fr.coded, fr.codedLen, pcm)) {
                codec_.conceal(pcm);
                c_.concealed++;
                return CONCEAL;
            }
        } else {
            std::memcpy(pcm, fr.pcm, sizeof fr.pcm);
            codec_.heard(pcm); // G.711 was decoded on arrival; concealment learns from it
        }
        return FRAME;
    }
    // Nothing for this frame: concealed while later frames wait (a packet lost or late);
    // a buffer run dry is a sender that paused or stopped: silence, and after longer than
    // the buffer holds a fresh start with the next packet.
    if (frames_.empty()) {
        if (++missRun_ > target_ + pktFrames_ + 2) {
            waiting_ = true;
            anchored_ = false;
            missRun_ = 0;
        }
        return SILENCE;
    }
    codec_.conceal(pcm);
    c_.concealed++;
    return CONCEAL;
}

void DspJitterBuffer::reset()
{
    frames_.clear();
    anchored_ = false;
    waiting_ = true;
    missRun_ = 0;
    grow_ = false;
    target_ = framesOf(s_.startMs) < 1 ? 1 : framesOf(s_.startMs);
    seqInit_ = false;
}

std::string DspJitterBuffer::describe() const
{
    char b[160];
    std::snprintf(b, sizeof b, "jb=%s,%u-%ums,target=%ums,depth=%zu", s_.fixed ? "fixed" : "adaptive", s_.minMs,
                  s_.maxMs, target_ * 10, depthFrames());
    return b;
}

// ---- the channels' media paths ------------------------------------------------------------

namespace {

// What a channel's words say about its media.
struct MediaConfig {
    bool voice = false; // voice open with a coder the model has
    uint8_t pt = 0xFF;
    uint8_t firstByte = 0x80;
    uint32_t ssrc = 0;
    unsigned ptimeMs = 20;
    bool txOff = false, rxOff = false;
    bool haveIp = false;
    uint16_t loopType = 0;
    int32_t loopPartner = -1;
    uint32_t dstAddr = 0; // host order
    uint16_t srcPort = 0, dstPort = 0;
    DspJbSettings jb;
};

// Datagrams the relay handed over in the process for the DSP's media endpoint, by the port
// they were sent to; a port is there while a stream's socket is bound at it. The lock is a
// leaf: the relay delivers under its own lock, a stream takes its datagrams under g_lock.
struct Inbox {
    unsigned users = 0; // streams bound at the port
    std::deque<std::vector<uint8_t>> q;
};
constexpr size_t kInboxMax = 64; // datagrams a port keeps, as a socket's buffer would
std::mutex g_inboxLock;
std::map<uint16_t, Inbox> g_inbox;

void inboxOpen(uint16_t port)
{
    std::lock_guard<std::mutex> g(g_inboxLock);
    g_inbox[port].users++;
}

void inboxClose(uint16_t port)
{
    std::lock_guard<std::mutex> g(g_inboxLock);
    auto it = g_inbox.find(port);
    if (it != g_inbox.end() && --it->second.users == 0)
        g_inbox.erase(it);
}

int inboxDeliver(uint16_t port, const uint8_t* d, size_t n)
{
    std::lock_guard<std::mutex> g(g_inboxLock);
    auto it = g_inbox.find(port);
    if (it == g_inbox.end())
        return 0;
    if (it->second.q.size() >= kInboxMax)
        return -1;
    it->second.q.emplace_back(d, d + n);
    return 1;
}

// The datagrams waiting for a port, oldest first.
void inboxTake(uint16_t port, std::deque<std::vector<uint8_t>>& out)
{
    std::lock_guard<std::mutex> g(g_inboxLock);
    auto it = g_inbox.find(port);
    if (it != g_inbox.end())
        out.swap(it->second.q);
}

struct Stream {
    uint16_t channel = 0;
    MediaConfig cfg;
    int fd = -1;
    uint16_t boundPort = 0;
    DspRtpSender sender;
    std::unique_ptr<DspJitterBuffer> jb;
    uint8_t jbPt = 0xFF;
    DspJbSettings jbSet;
    DspRtpCounters tx;       // the sender's part
    DspRtpCounters rxBefore; // receive counters of earlier coders' buffers
    std::vector<int16_t> fromLine;
    bool wasSending = false;
    bool running = false; // the engine runs its blocks
    bool drained = false; // its socket was taken at the start of this block
    Stream(uint32_t a, uint32_t b) : sender(a, b) {}
    ~Stream() { unbind(); }
    void unbind()
    {
        if (fd < 0)
            return;
        inboxClose(boundPort);
        close(fd);
        fd = -1;
    }
};

std::mutex g_lock;
std::map<uint16_t, std::unique_ptr<Stream>> g_streams;

MediaConfig configOf(const DspConnection& k)
{
    MediaConfig m;
    auto vo = k.params.find(kVoiceOpen);
    if (vo != k.params.end() && !vo->second.empty() && vo->second[0] == 1 && vo->second.size() >= 7) {
        const std::vector<uint16_t>& w = vo->second;
        m.firstByte = (uint8_t)byteAt(w, 10);
        m.pt = (uint8_t)(byteAt(w, 11) & 0x7F);
        m.ssrc = (uint32_t)byteAt(w, 18) << 24 | (uint32_t)byteAt(w, 19) << 16 | (uint32_t)byteAt(w, 20) << 8 |
                 (uint32_t)byteAt(w, 21);
        m.voice = k.voice == 1 && dsp_rtp_coder_known(m.pt);
    }
    auto op = k.params.find(kVoiceOptions);
    if (op != k.params.end() && op->second.size() >= 2) {
        unsigned pt = hi(op->second[0]);
        if (pt >= 5 && pt <= 200)
            m.ptimeMs = pt;
        m.txOff = (op->second[0] & 0x0008) != 0;
        m.rxOff = (op->second[1] & 0x8000) != 0;
    }
    auto ip = k.params.find(kIpHeader);
    if (ip != k.params.end() && ip->second.size() >= 13) {
        const std::vector<uint16_t>& w = ip->second;
        m.haveIp = true;
        m.dstAddr = (uint32_t)byteAt(w, 26) << 24 | (uint32_t)byteAt(w, 27) << 16 | (uint32_t)byteAt(w, 28) << 8 |
                    (uint32_t)byteAt(w, 29);
        m.srcPort = (uint16_t)(byteAt(w, 30) << 8 | byteAt(w, 31));
        m.dstPort = (uint16_t)(byteAt(w, 32) << 8 | byteAt(w, 33));
    }
    // A VoIP loopback (0x8012) keeps its type and partner channel.
    if (k.params.count(0x8012)) {
        m.loopType = k.loopType;
        m.loopPartner = k.loop;
    }
    auto jb = k.params.find(kJitter);
    m.jb = dsp_jb_settings(jb == k.params.end() ? nullptr : &jb->second);
    return m;
}

// One datagram towards the channel (under g_lock): RTP of its coder into its jitter buffer.
void takeRtp(Stream& s, const uint8_t* buf, size_t len)
{
    if (!(s.cfg.voice && !s.cfg.rxOff && s.jb))
        return;
    // Version 2, a whole header with its CSRCs and extension, the coder's payload type.
    if (len < 12 || (buf[0] >> 6) != 2 || (buf[1] & 0x7F) != s.cfg.pt) {
        s.tx.malformed++;
        return;
    }
    size_t off = 12 + 4 * (size_t)(buf[0] & 0x0F);
    if ((buf[0] & 0x10) && off + 4 <= len)
        off += 4 + 4 * (size_t)(buf[off + 2] << 8 | buf[off + 3]);
    else if (buf[0] & 0x10)
        off = len; // an extension header cut short
    size_t end = len;
    if ((buf[0] & 0x20) && end > 0)
        end = buf[end - 1] <= end ? end - buf[end - 1] : 0;
    if (off >= end) {
        s.tx.malformed++;
        return;
    }
    uint16_t seq = (uint16_t)(buf[2] << 8 | buf[3]);
    uint32_t ts = (uint32_t)buf[4] << 24 | (uint32_t)buf[5] << 16 | (uint32_t)buf[6] << 8 | buf[7];
    s.jb->push(seq, ts, buf + off, end - off);
}

// Takes what the relay handed over and what the socket holds (under g_lock), a batch per
// system call.
void receive(Stream& s)
{
    if (s.fd >= 0) {
        std::deque<std::vector<uint8_t>> handed;
        inboxTake(s.boundPort, handed);
        for (const std::vector<uint8_t>& p : handed)
            takeRtp(s, p.data(), p.size());
    }
    constexpr unsigned kBatch = 8;
    uint8_t bufs[kBatch][2048];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (int round = 0; round < 8 && s.fd >= 0; round++) {
        sim_batch_prepare(msgs, iov, bufs);
        int got = recvmmsg(s.fd, msgs, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (got <= 0)
            return;
        for (int i = 0; i < got; i++) {
            size_t n = msgs[i].msg_len;
            if (n > sizeof bufs[i] || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
                if (s.cfg.voice && !s.cfg.rxOff)
                    s.tx.malformed++;
                continue;
            }
            takeRtp(s, bufs[i], n);
        }
        if ((unsigned)got < kBatch)
            return;
    }
}

// At the start of every block: one look at the sockets of all channels that the engine runs,
// and what arrived taken from those that hold something, before any channel plays its next
// frame. (Kept between blocks, so that a block allocates nothing.)
void receiveAll()
{
    std::lock_guard<std::mutex> g(g_lock);
    // Never destroyed: the clock may run a block while the program exits.
    static std::vector<pollfd>& fds = *new std::vector<pollfd>;
    static std::vector<Stream*>& of = *new std::vector<Stream*>;
    fds.clear();
    of.clear();
    for (auto& kv : g_streams) {
        Stream& s = *kv.second;
        if (s.fd >= 0 && s.running) {
            fds.push_back({s.fd, POLLIN, 0});
            of.push_back(&s);
            s.drained = true;
        }
    }
    if (fds.empty())
        return;
    if (poll(fds.data(), (nfds_t)fds.size(), 0) < 0)
        for (pollfd& p : fds)
            p.revents = POLLIN; // look at each then
    for (size_t i = 0; i < fds.size(); i++) {
        if (fds[i].revents) {
            receive(*of[i]);
            continue;
        }
        std::deque<std::vector<uint8_t>> handed;
        inboxTake(of[i]->boundPort, handed);
        for (const std::vector<uint8_t>& p : handed)
            takeRtp(*of[i], p.data(), p.size());
    }
}

// The channel a looped connection's packets go to, or none: loopback type 1 back to itself
// (the line hears itself through the coder), types 5 and 6 to the partner channel (two
// connections joined inside the DSP, as for two ports of the board calling each other).
Stream* loopTarget(Stream& s)
{
    if (s.cfg.loopType == 1)
        return &s;
    if ((s.cfg.loopType == 5 || s.cfg.loopType == 6) && s.cfg.loopPartner >= 0) {
        auto it = g_streams.find((uint16_t)s.cfg.loopPartner);
        return it == g_streams.end() ? nullptr : it->second.get();
    }
    return nullptr;
}

void transmit(Stream& s)
{
    std::vector<std::vector<uint8_t>> packets;
    Stream* loop = loopTarget(s);
    bool sending = s.cfg.voice && !s.cfg.txOff && (loop || (s.cfg.haveIp && s.fd >= 0));
    if (sending && !s.wasSending)
        s.sender.restart();
    s.wasSending = sending;
    if (sending)
        s.sender.block(s.fromLine.data(), packets);
    s.fromLine.erase(s.fromLine.begin(), s.fromLine.begin() + (long)DSP_RTP_FRAME);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(s.cfg.dstAddr);
    to.sin_port = htons(s.cfg.dstPort);
    for (const std::vector<uint8_t>& p : packets) {
        if (loop) {
            s.tx.sent++;
            s.tx.looped++;
            s.tx.sentOctets += p.size() - 12;
            takeRtp(*loop, p.data(), p.size());
            continue;
        }
        if (sim_relay_from_dsp(s.cfg.dstAddr, s.cfg.dstPort, p.data(), p.size()) ||
            sendto(s.fd, p.data(), p.size(), MSG_DONTWAIT, (sockaddr*)&to, sizeof to) == (ssize_t)p.size()) {
            s.tx.sent++;
            s.tx.sentOctets += p.size() - 12;
        } else {
            s.tx.sendErrors++;
        }
    }
}

// Every 10 ms block of the channel: the network's next frame onto the line, the line's
// block towards the network.
void onBlock(void* ctx, uint16_t channel, const int16_t* fromLine, int16_t* toLine, size_t n)
{
    std::lock_guard<std::mutex> g(g_lock);
    Stream& s = *static_cast<Stream*>(ctx);
    // A stream's first block (or one the block's look did not cover) takes its own.
    if (!s.drained)
        receive(s);
    s.drained = false;
    s.running = true;
    if (s.jb && s.cfg.voice && !s.cfg.rxOff) {
        int16_t pcm[DSP_RTP_FRAME];
        if (s.jb->pop(pcm) != DspJitterBuffer::SILENCE)
            for (size_t i = 0; i < DSP_RTP_FRAME; i++)
                toLine[i] = sat((int32_t)toLine[i] + pcm[i]);
    }
    s.fromLine.insert(s.fromLine.end(), fromLine, fromLine + n);
    // A line running ahead is caught up: at most three blocks wait.
    if (s.fromLine.size() > 3 * DSP_RTP_FRAME)
        s.fromLine.erase(s.fromLine.begin(), s.fromLine.end() - (long)(3 * DSP_RTP_FRAME));
    if (s.fromLine.size() < DSP_RTP_FRAME)
        s.fromLine.resize(DSP_RTP_FRAME, 0); // a line that gave less: silence for the rest
    // A tone towards IP goes out with the block, added to what the line says.
    int16_t tone[DSP_RTP_FRAME];
    if (dsp_audio_ip_tone(channel, tone))
        for (size_t i = 0; i < DSP_RTP_FRAME; i++)
            s.fromLine[i] = sat((int32_t)s.fromLine[i] + tone[i]);
    transmit(s);
}

DspRtpCounters total(const Stream& s)
{
    DspRtpCounters c = s.tx;
    const DspRtpCounters& r = s.jb ? s.jb->counters() : DspRtpCounters{};
    const DspRtpCounters& b = s.rxBefore;
    c.received = b.received + r.received;
    c.receivedOctets = b.receivedOctets + r.receivedOctets;
    c.lost = b.lost + r.lost;
    c.late = b.late + r.late;
    c.concealed = b.concealed + r.concealed;
    c.dropped = b.dropped + r.dropped;
    c.malformed += b.malformed + r.malformed;
    return c;
}

std::mt19937& rng()
{
    static std::mt19937 r(std::random_device{}());
    return r;
}

} // namespace

uint16_t dsp_rtp_check_voice_open(const std::vector<uint16_t>& w)
{
    if (w.empty() || w[0] != 1)
        return 0;
    int pt = byteAt(w, 11);
    return pt >= 0 && dsp_rtp_coder_known((uint8_t)(pt & 0x7F)) ? 0 : DSP_STATUS_CODER_UNSUPPORTED;
}

void dsp_rtp_update(uint16_t channel, const DspConnection& k)
{
    if (k.type != 2)
        return; // voice channels only (a fax channel carries T.38)
    MediaConfig m = configOf(k);
    Stream* fresh = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_streams.find(channel);
        if (it == g_streams.end()) {
            // Nothing to carry yet: a path comes with the first voice open or IP header.
            if (!m.voice && !m.haveIp)
                return;
            auto s = std::make_unique<Stream>(rng()(), rng()());
            s->channel = channel;
            fresh = s.get();
            it = g_streams.emplace(channel, std::move(s)).first;
        }
        Stream& s = *it->second;
        if (m.haveIp && (s.fd < 0 || s.boundPort != m.srcPort)) {
            s.unbind();
            s.fd = dsp_media_socket(m.srcPort);
            s.boundPort = m.srcPort;
            if (s.fd >= 0)
                inboxOpen(s.boundPort);
        }
        if (m.voice) {
            s.sender.configure(m.pt, m.firstByte, m.ssrc, m.ptimeMs);
            if (!s.jb || s.jbPt != m.pt) {
                if (s.jb) {
                    DspRtpCounters r = s.jb->counters();
                    s.rxBefore.received += r.received;
                    s.rxBefore.receivedOctets += r.receivedOctets;
                    s.rxBefore.lost += r.lost;
                    s.rxBefore.late += r.late;
                    s.rxBefore.concealed += r.concealed;
                    s.rxBefore.dropped += r.dropped;
                    s.rxBefore.malformed += r.malformed;
                }
                s.jb = std::make_unique<DspJitterBuffer>(m.pt);
                s.jbPt = m.pt;
                s.jb->configure(m.jb);
                s.jbSet = m.jb;
            } else if (!(s.jbSet == m.jb)) {
                s.jb->configure(m.jb);
                s.jbSet = m.jb;
            }
            // Reception that starts again starts with an empty buffer.
            bool wasReceiving = s.cfg.voice && !s.cfg.rxOff;
            if (!wasReceiving && !m.rxOff)
                s.jb->reset();
        }
        s.cfg = m;
    }
    if (fresh) {
        sim_relay_set_dsp_delivery(inboxDeliver);
        dsp_audio_set_block_hook(receiveAll);
        dsp_audio_attach(channel, onBlock, fresh);
    }
}

void dsp_rtp_close(uint16_t channel)
{
    std::unique_ptr<Stream> s;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_streams.find(channel);
        if (it == g_streams.end())
            return;
        s = std::move(it->second);
        g_streams.erase(it);
    }
    // After the detach no block runs the stream any more.
    dsp_audio_detach(channel, onBlock, s.get());
}

void dsp_rtp_power_up()
{
    std::map<uint16_t, std::unique_ptr<Stream>> all;
    {
        std::lock_guard<std::mutex> g(g_lock);
        all.swap(g_streams);
    }
    for (auto& kv : all)
        dsp_audio_detach(kv.first, onBlock, kv.second.get());
}

bool dsp_rtp_counters(uint16_t channel, DspRtpCounters& out)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_streams.find(channel);
    if (it == g_streams.end())
        return false;
    out = total(*it->second);
    return true;
}

std::string dsp_rtp_describe(uint16_t channel)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_streams.find(channel);
    if (it == g_streams.end())
        return "none";
    const Stream& s = *it->second;
    DspRtpCounters c = total(s);
    const char* coder = s.cfg.pt == DSP_PT_PCMU   ? "pcmu"
                        : s.cfg.pt == DSP_PT_PCMA ? "pcma"
                        : s.cfg.pt == DSP_PT_G729 ? "g729"
                                                  : "none";
    char b[512];
    std::snprintf(b, sizeof b,
                  "voice=%s coder=%s pt=%u ptime=%u ssrc=%08x tx=%s rx=%s local=%u remote=%u.%u.%u.%u:%u "
                  "socket=%s sent=%llu received=%llu lost=%llu late=%llu concealed=%llu dropped=%llu "
                  "malformed=%llu senderr=%llu looped=%llu seq=%u ts=%u %s",
                  s.cfg.voice ? "on" : "off", coder, s.cfg.pt, s.sender.ptimeMs(), s.cfg.ssrc,
                  s.cfg.txOff ? "off" : "on", s.cfg.rxOff ? "off" : "on", s.boundPort, s.cfg.dstAddr >> 24,
                  (s.cfg.dstAddr >> 16) & 255, (s.cfg.dstAddr >> 8) & 255, s.cfg.dstAddr & 255, s.cfg.dstPort,
                  s.fd >= 0 ? "bound" : "none", (unsigned long long)c.sent, (unsigned long long)c.received,
                  (unsigned long long)c.lost, (unsigned long long)c.late, (unsigned long long)c.concealed,
                  (unsigned long long)c.dropped, (unsigned long long)c.malformed, (unsigned long long)c.sendErrors,
                  (unsigned long long)c.looped, s.sender.nextSeq(), s.sender.nextTs(),
                  s.jb ? s.jb->describe().c_str() : "jb=none");
    return b;
}
