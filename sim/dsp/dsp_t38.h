// The DSP model's fax relay: a channel switched to FoIP (type 7) runs spandsp's T.38 gateway
// between its TDM slot (the fax modems' audio, 10 ms blocks through dsp_audio_attach) and
// T.38 packets carried in UDPTL (ITU-T T.38 clause 9, the transport of RFC 3362).
//
// UDPTL on the wire (ASN.1 PER, aligned): sequence number (2 octets, network order), the
// primary IFP packet as an open type (length determinant, then the octets), then the error
// recovery: octet 0x00 and the redundant earlier IFP packets (a count determinant, then each
// as an open type, the most recent first), or octet 0x80 and forward error correction (taken
// apart and ignored: this model sends redundancy only). Length determinants: one octet below
// 128, two octets (0x80 | high six bits, low octet) below 16384; fragmented ones are refused.
//
// Model conventions of the settings words the library sends:
//   fax options (0x8003) word 0 bits 8-10: the fastest modem offered (0 2400, 1 4800,
//   2 7200, 3 9600 (V.27ter and V.29), 4 12000, 5 and above 14400 (V.17 too)); bit 13: ECM
//   allowed; word 2 bits 0-2: earlier IFP packets carried in every UDPTL packet (0: 3);
//   fax level (0x8026) word 0: kept, not applied.
// The packets leave from 16.0.0.2 and the connection's source port (IP header 0x9000, record
// bytes 30-31) towards 16.0.0.1 and its destination port (bytes 32-33), both in network
// order, and arrive at 16.0.0.2 and the source port, where the media relay delivers them.
#ifndef VEXA_SIM_DSP_DSP_T38_H
#define VEXA_SIM_DSP_DSP_T38_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

typedef std::vector<uint8_t> DspBytes;

// ---- UDPTL framing ----------------------------------------------------------------------

constexpr size_t DSP_UDPTL_MAX_IFP = 16383; // what a two-octet determinant holds
constexpr size_t DSP_UDPTL_MAX_REDUNDANCY = 16;

struct DspUdptlPacket {
    uint16_t seq = 0;
    DspBytes primary;
    std::vector<DspBytes> secondary; // seq - 1, seq - 2, ...
    bool fec = false;                // error recovery by FEC (its data dropped)
};

// false (out unchanged) for an empty or oversized IFP packet or too many earlier ones.
bool dsp_udptl_encode(uint16_t seq, const DspBytes& primary, const std::vector<DspBytes>& earlier, DspBytes& out);
// false for anything malformed: short, a determinant beyond the datagram, fragmented, an
// empty primary, an unknown error-recovery choice, trailing octets.
bool dsp_udptl_decode(const uint8_t* d, size_t n, DspUdptlPacket& out);

// The receiving side's order: every IFP packet once, in sequence, the lost ones taken from the
// redundancy of later packets when they carry them; old and repeated packets dropped.
class DspUdptlRx {
public:
    // The IFP packets (with their sequence numbers) that p makes deliverable, in order.
    std::vector<std::pair<uint16_t, DspBytes>> take(const DspUdptlPacket& p);
    unsigned recovered() const { return recovered_; }
    unsigned dropped() const { return dropped_; }

private:
    bool started_ = false;
    uint16_t next_ = 0;
    unsigned recovered_ = 0, dropped_ = 0;
};

// The sending side: each IFP packet with a new sequence number and the earlier ones.
class DspUdptlTx {
public:
    explicit DspUdptlTx(unsigned depth = 3)
        : depth_(depth > DSP_UDPTL_MAX_REDUNDANCY ? DSP_UDPTL_MAX_REDUNDANCY : depth)
    {}
    bool frame(const DspBytes& ifp, DspBytes& out);

private:
    unsigned depth_;
    uint16_t seq_ = 0;
    std::deque<DspBytes> history_; // most recent first
};

// ---- settings -----------------------------------------------------------------------------

struct DspT38Settings {
    unsigned maxRate = 9600;
    bool ecm = true;
    unsigned redundancy = 3;
};
// From the words of the fax options command as the model keeps them (from record byte 8).
DspT38Settings dsp_t38_settings(const std::vector<uint16_t>& faxOptWords);

// ---- the gateway --------------------------------------------------------------------------

struct t38_gateway_state_s;

// One channel's T.38 gateway. audio() runs on the TDM clock, receive() on the socket's
// thread; both are safe to call concurrently.
class DspT38Gateway {
public:
    typedef void (*Send)(void* ctx, const uint8_t* d, size_t n);
    DspT38Gateway(const DspT38Settings& s, Send send, void* ctx);
    ~DspT38Gateway();
    DspT38Gateway(const DspT38Gateway&) = delete;
    DspT38Gateway& operator=(const DspT38Gateway&) = delete;

    // One block: the heard samples of the line's audio in, n samples of audio towards the line
    // out (replaces toLine).
    void audio(const int16_t* fromLine, size_t heard, int16_t* toLine, size_t n);
    // A received datagram; malformed ones are counted and dropped.
    void receive(const uint8_t* d, size_t n);

    struct Counts {
        unsigned sent = 0, received = 0, malformed = 0, recovered = 0;
    };
    Counts counts();

    // The gateway's packet out (called by spandsp under the lock).
    void sendIfp(const uint8_t* buf, size_t len);

private:
    std::mutex lock_;
    t38_gateway_state_s* gw_ = nullptr;
    DspUdptlTx tx_;
    DspUdptlRx rx_;
    Send send_;
    void* ctx_;
    std::deque<DspUdptlPacket> inbox_; // datagrams taken apart, waiting for the next block
    Counts counts_;
};

// ---- the model's channels -----------------------------------------------------------------

// Starts the fax relay of a FoIP channel (replacing one it had) on its sockets in the
// board's network, from the words of its fax options and IP header commands; false (with a
// line in the kernel log) when the ports are missing or the socket cannot be bound.
bool dsp_t38_start(uint16_t channel, const std::vector<uint16_t>& faxOptWords, const std::vector<uint16_t>& ipHdrWords);
void dsp_t38_stop(uint16_t channel);
void dsp_t38_stop_all();
// "t38 sent=N received=N malformed=N recovered=N port=P dest=D", or "" without a relay.
std::string dsp_t38_describe(uint16_t channel);

#endif
