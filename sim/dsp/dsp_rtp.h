// The DSP model's media path: what the VoIP processor does with a voice connection's RTP.
//
// A VoIP channel whose voice is open (0x8000, operation 1) and that has an IP/UDP header
// (0x9000) sends the octets of its time slot, encoded with its coder and packet time, as
// RTP from the DSP's media address (16.0.0.2) and the header's source port to the header's
// destination (the relay's DSP side, 16.0.0.1:5xxxx); what arrives at 16.0.0.2:<source
// port> goes through a jitter buffer and is decoded onto the slot. Every 10 ms block of the
// audio engine (dsp_audio_attach) it drains the socket (all channels' sockets in one look at
// the start of the block), plays one frame and packetises one.
//
// Words read from the connection's commands (record bytes; word N = u16 at byte N):
//   0x8000: w8 operation (1 voice on, 0 off); byte 10 the first RTP byte, byte 11 the
//           payload type; bytes 18-21 the SSRC in network order.
//   0x8001: w8 bits 8-15 the packet time in ms, bit 3 transmission off; w10 bit 15
//           reception off.
//   0x8090: j0 smallest delay ms, j1 largest delay ms, j2 starting delay ms, j3 the period
//           (ms) without late packets after which an adaptive buffer shrinks by one frame,
//           j4 1 = fixed, j5 the depth (ms) above which frames are dropped to catch up. A
//           buffer with j0 = j1 is fixed too.
//   0x9000: bytes 22-25 source address, 26-29 destination address (raw), bytes 30-31 the
//           source port and 32-33 the destination port (network order).
//
// A VoIP loopback (0x8012) keeps the packets inside the DSP: type 1 plays them back onto the
// connection's own slot, types 5 and 6 hand them to the partner channel's jitter buffer.
//
// Coders by payload type: 0 G.711 mu-law, 8 G.711 A-law (spandsp), 18 G.729 (bcg729). A
// voice open naming another payload type is refused with DSP_STATUS_CODER_UNSUPPORTED and
// leaves the voice as it was.
#ifndef VEXA_SIM_DSP_DSP_RTP_H
#define VEXA_SIM_DSP_DSP_RTP_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct DspConnection;

// The status word of a voice open whose coder this DSP cannot run.
constexpr uint16_t DSP_STATUS_CODER_UNSUPPORTED = 7;

constexpr uint8_t DSP_PT_PCMU = 0;
constexpr uint8_t DSP_PT_PCMA = 8;
constexpr uint8_t DSP_PT_G729 = 18;
constexpr size_t DSP_RTP_FRAME = 80; // samples of one 10 ms frame

// What one voice connection sent and received.
struct DspRtpCounters {
    uint64_t sent = 0;       // RTP packets sent
    uint64_t sentOctets = 0; // payload octets sent
    uint64_t received = 0;   // RTP packets taken (late ones included)
    uint64_t receivedOctets = 0;
    uint64_t lost = 0;       // packets expected by sequence number that never came
    uint64_t late = 0;       // packets that came after their play time (discarded)
    uint64_t concealed = 0;  // 10 ms frames played as concealment
    uint64_t dropped = 0;    // frames dropped by the jitter buffer to catch up
    uint64_t malformed = 0;  // datagrams that were not RTP of the connection's coder
    uint64_t sendErrors = 0; // packets the socket refused
    uint64_t looped = 0;     // of the sent, those a loopback kept inside the DSP
};

// The counters of a channel (false when it has no media path).
bool dsp_rtp_counters(uint16_t channel, DspRtpCounters& out);

// Coders the model carries.
bool dsp_rtp_coder_known(uint8_t pt);

// One coder's state for one direction (G.729 keeps state between frames).
class DspRtpCodec {
public:
    explicit DspRtpCodec(uint8_t pt);
    ~DspRtpCodec();
    DspRtpCodec(const DspRtpCodec&) = delete;
    DspRtpCodec& operator=(const DspRtpCodec&) = delete;
    uint8_t pt() const { return pt_; }
    // Octets of n samples (n a multiple of 80 for G.729).
    size_t octetsFor(size_t samples) const;
    void encode(const int16_t* pcm, size_t n, std::vector<uint8_t>& out);
    // Decodes one 10 ms frame of coded octets (80 for G.711, 10 for G.729; a 2-byte G.729
    // frame is comfort noise) into 80 samples; false when the octets do not fit the coder.
    bool decode(const uint8_t* d, size_t n, int16_t* pcm);
    // A G.711 frame decoded elsewhere is played: concealment learns from it (and smooths
    // the frame after a concealed one).
    void heard(int16_t* pcm);
    // A frame that did not come: G.729's own erasure concealment, else packet loss
    // concealment of what was heard before (the last frame repeated, fading).
    void conceal(int16_t* pcm);

private:
    uint8_t pt_;
    void* enc_ = nullptr;
    void* dec_ = nullptr;
    int16_t last_[DSP_RTP_FRAME] = {};
    unsigned concealRun_ = 0;
    void repeatLast(int16_t* pcm);
};

// An RTP sender: 10 ms blocks in, packets of the packet time out, with the sequence number
// and timestamp running on and the marker on the first packet of a talk spurt.
class DspRtpSender {
public:
    DspRtpSender(uint32_t seqSeed, uint32_t tsSeed);
    // A new coder, packet time or SSRC; the codec restarts on a new coder, the sequence
    // and timestamp run on.
    void configure(uint8_t pt, uint8_t firstByte, uint32_t ssrc, unsigned ptimeMs);
    // The next packet starts a talk spurt (voice switched on again).
    void restart();
    void block(const int16_t* pcm, std::vector<std::vector<uint8_t>>& packets);
    unsigned ptimeMs() const { return ptime_; }
    uint16_t nextSeq() const { return seq_; }
    uint32_t nextTs() const { return ts_; }

private:
    std::unique_ptr<DspRtpCodec> codec_;
    uint8_t pt_ = 0xFF, first_ = 0x80;
    uint32_t ssrc_ = 0;
    unsigned ptime_ = 20;
    uint16_t seq_;
    uint32_t ts_;
    bool marker_ = true;
    std::vector<int16_t> pending_;
};

struct DspJbSettings {
    unsigned minMs = 20, maxMs = 200, startMs = 40, adaptMs = 10000;
    bool fixed = false;
    unsigned dropMs = 500;
    bool operator==(const DspJbSettings& o) const
    {
        return minMs == o.minMs && maxMs == o.maxMs && startMs == o.startMs && adaptMs == o.adaptMs &&
               fixed == o.fixed && dropMs == o.dropMs;
    }
};
// The settings of a 0x8090 command's words (from record byte 8 on); the defaults without.
DspJbSettings dsp_jb_settings(const std::vector<uint16_t>* words);

// The jitter buffer of one receive direction, in 10 ms frames, played one per block.
class DspJitterBuffer {
public:
    enum Out { SILENCE, FRAME, CONCEAL };
    explicit DspJitterBuffer(uint8_t pt);
    void configure(const DspJbSettings& s);
    // A received RTP packet (header parsed); false when its payload does not fit the coder.
    bool push(uint16_t seq, uint32_t ts, const uint8_t* payload, size_t n);
    // The next 80 samples: a frame, a concealed frame or silence (nothing to play).
    Out pop(int16_t* pcm);
    // Empty again, waiting for the next packet (the counters stay).
    void reset();
    const DspRtpCounters& counters() const { return c_; }
    unsigned targetFrames() const { return target_; }
    size_t depthFrames() const;
    std::string describe() const;

private:
    struct Frame {
        int16_t pcm[DSP_RTP_FRAME] = {};
        uint8_t coded[10] = {};
        uint8_t codedLen = 0;
    };
    void resync(uint32_t ts);
    DspRtpCodec codec_;
    DspJbSettings s_;
    DspRtpCounters c_;
    std::map<int64_t, Frame> frames_; // by frame number (timestamp / 80 from the anchor)
    bool anchored_ = false;
    uint32_t anchorTs_ = 0;
    int64_t play_ = 0;       // frame number played next
    bool waiting_ = true;    // filling up to the target before playing
    unsigned target_ = 4;    // the delay in frames, beyond one packet's
    unsigned pktFrames_ = 1; // frames of the last packet
    unsigned missRun_ = 0;
    unsigned sinceLate_ = 0;
    bool grow_ = false;
    // Sequence accounting as an RTP receiver does.
    bool seqInit_ = false;
    uint32_t baseSeq_ = 0, maxSeq_ = 0; // extended
    uint64_t taken_ = 0;
    uint64_t lostBefore_ = 0;
};

// Hooks of the command rows.
// A voice open naming a coder the model does not have: the status to answer, else 0.
uint16_t dsp_rtp_check_voice_open(const std::vector<uint16_t>& words);
// The channel's words changed: its media path follows them.
void dsp_rtp_update(uint16_t channel, const DspConnection& k);
void dsp_rtp_close(uint16_t channel);
void dsp_rtp_power_up();

// "ok ..." text of one channel's media path ("none" without one).
std::string dsp_rtp_describe(uint16_t channel);

#endif
