// rtpend: a small RTP endpoint for the voice tests and the voice benchmark. It sends a tone as
// RTP with a chosen coder, packet time and SSRC, and receives RTP on the same socket, decoding
// it by payload type (0 PCMU, 8 PCMA, 18 G.729) to report the tone's frequency and level or to
// write the audio to a WAV file.
//
//   rtpend [--bind [ADDR:]PORT] [--to ADDR:PORT] [--codec pcma|pcmu|g729] [--ptime MS]
//          [--ssrc N] [--tone HZ[/DBM0]] [--lead MS] [--burst MS] [--seconds S]
//          [--skip MS] [--wav PATH] [--onset DBM0] [--srtp KEY_SALT_BASE64] [--drop N] [--rx-ms MS]
//   rtpend --measure PATH [--skip MS] [--until MS] [--onset DBM0]
//
// Without --to nothing is sent; without --bind a free port is taken. Sending starts with
// --lead ms of silence (default 0), then the tone for --burst ms (default: until the end),
// then silence. With --drop N every N-th packet is left unsent (its sequence number is used
// all the same, as a packet lost on the way). The first packet carries the marker bit. Receiving ignores the first --skip ms
// of audio (the far end's start hold) before measuring. With --rx-ms the run goes on past
// --seconds (sending as before) until the audio received after the skipped part holds MS ms,
// 20 s longer at the most, so that a far end that starts late still gives what is measured.
// At the end it prints:
//   tx packets=N codec=C ptime=P ssrc=0xS dropped=N [burst_mono=T]
//   rx packets=N pt=P ptime=MS ssrc=0xS from=A:P seq_errors=N lost=N bad=N   (ptime: the
//                           audio of the last packet)
//   rx tone freq=F level=L samples=N
//   rx onset mono=T tail_ms=M   (with --onset: the arrival, on the monotonic clock, of the
//                           first packet whose level is above the threshold, and the audio
//                           in it from its first sample above the threshold to its end)
// With --srtp (the 30 bytes of master key and salt in base64, as in an SDP crypto line) what
// is sent is protected and what arrives is unprotected with AES_CM_128_HMAC_SHA1_80; datagrams
// that fail are counted as bad. An SSRC given as 0x... is hexadecimal. Exit status 0, or 2 on a usage or socket error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#include <srtp2/srtp.h>
// spandsp's G.711 header needs its basic ones first (its umbrella header needs libtiff).
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

namespace {

enum class Codec { Pcmu = 0, Pcma = 8, G729 = 18 };

// 0 dBm0 is 3.14 dB below a full-scale sine on the G.711 laws.
constexpr double kFullScaleDbm0 = 3.14;
constexpr size_t kMaxSamples = 8000u * 600u;

struct Options {
    sockaddr_in bind{};
    sockaddr_in to{};
    bool send = false;
    Codec codec = Codec::Pcma;
    unsigned ptime = 20;
    uint32_t ssrc = 0x12345678u;
    double freq = 1000.0;
    double dbm0 = -10.0;
    unsigned leadMs = 0;
    long burstMs = -1;
    double seconds = 3.0;
    unsigned skipMs = 0;
    std::string wav;
    bool onset = false;
    double onsetDbm0 = -30.0;
    std::vector<uint8_t> srtpKey;
    std::string measure;
    long untilMs = -1;
    unsigned drop = 0;
    unsigned rxMs = 0;
};

bool base64(const char* s, std::vector<uint8_t>& out)
{
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned acc = 0;
    int bits = 0;
    out.clear();
    for (; *s && *s != '='; s++) {
        size_t v = abc.find(*s);
        if (v == std::string::npos)
            return false;
        acc = (acc << 6) | (unsigned)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((uint8_t)(acc >> bits));
        }
    }
    return true;
}

double monoNow()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

bool parseAddr(const char* s, sockaddr_in& a, bool portOnly)
{
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    std::string text(s);
    std::string host = "0.0.0.0";
    std::string port = text;
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else if (!portOnly) {
        return false;
    }
    char* end = nullptr;
    unsigned long p = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || *end || p > 65535)
        return false;
    a.sin_port = htons((uint16_t)p);
    return inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1;
}

bool parseArgs(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; i++) {
        std::string k = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* v = argv[++i];
        if (k == "--bind") {
            if (!parseAddr(v, o.bind, true))
                return false;
        } else if (k == "--to") {
            if (!parseAddr(v, o.to, false))
                return false;
            o.send = true;
        } else if (k == "--codec") {
            std::string c = v;
            if (c == "pcma")
                o.codec = Codec::Pcma;
            else if (c == "pcmu")
                o.codec = Codec::Pcmu;
            else if (c == "g729")
                o.codec = Codec::G729;
            else
                return false;
        } else if (k == "--ptime") {
            o.ptime = (unsigned)std::strtoul(v, nullptr, 10);
            if (o.ptime < 10 || o.ptime > 120 || o.ptime % 10)
                return false;
        } else if (k == "--ssrc") {
            o.ssrc = (uint32_t)std::strtoul(v, nullptr, 0);
        } else if (k == "--tone") {
            if (std::sscanf(v, "%lf/%lf", &o.freq, &o.dbm0) < 1)
                return false;
        } else if (k == "--lead") {
            o.leadMs = (unsigned)std::strtoul(v, nullptr, 10);
        } else if (k == "--burst") {
            o.burstMs = std::strtol(v, nullptr, 10);
        } else if (k == "--seconds") {
            o.seconds = std::strtod(v, nullptr);
            if (!(o.seconds > 0 && o.seconds <= 600))
                return false;
        } else if (k == "--skip") {
            o.skipMs = (unsigned)std::strtoul(v, nullptr, 10);
        } else if (k == "--wav") {
            o.wav = v;
        } else if (k == "--srtp") {
            if (!base64(v, o.srtpKey) || o.srtpKey.size() != 30)
                return false;
        } else if (k == "--measure") {
            o.measure = v;
        } else if (k == "--drop") {
            o.drop = (unsigned)std::strtoul(v, nullptr, 10);
        } else if (k == "--until") {
            o.untilMs = std::strtol(v, nullptr, 10);
        } else if (k == "--onset") {
            o.onset = true;
            o.onsetDbm0 = std::strtod(v, nullptr);
        } else if (k == "--rx-ms") {
            o.rxMs = (unsigned)std::strtoul(v, nullptr, 10);
            if (o.rxMs > 600000)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// The tone source: a sine at the given level, silent outside [lead, lead + burst).
struct ToneSource {
    double step, amp;
    double phase = 0;
    uint64_t at = 0;
    uint64_t from, to;
    ToneSource(const Options& o)
        : step(2 * M_PI * o.freq / 8000.0), amp(32768.0 * std::pow(10.0, (o.dbm0 - kFullScaleDbm0) / 20.0)),
          from((uint64_t)o.leadMs * 8), to(o.burstMs < 0 ? UINT64_MAX : from + (uint64_t)o.burstMs * 8)
    {}
    int16_t next()
    {
        double v = 0;
        if (at >= from && at < to) {
            v = amp * std::sin(phase);
            phase += step;
        }
        at++;
        if (v > 32767)
            v = 32767;
        if (v < -32768)
            v = -32768;
        return (int16_t)(v >= 0 ? v + 0.5 : v - 0.5);
    }
};

void put16(uint8_t* p, unsigned v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

void put32(uint8_t* p, uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}

// What arrived, in order of arrival.
struct Receiver {
    bcg729DecoderChannelContextStruct* g729 = nullptr;
    unsigned packets = 0, seqErrors = 0, lost = 0, bad = 0;
    int pt = -1;
    uint32_t ssrc = 0;
    bool haveSeq = false;
    uint16_t lastSeq = 0;
    sockaddr_in from{};
    std::vector<int16_t> audio;
    double onsetAt = -1;
    double onsetTailMs = 0;
    size_t lastPacketSamples = 0;

    ~Receiver()
    {
        if (g729)
            closeBcg729DecoderChannel(g729);
    }

    // Decodes one datagram; anything that is not RTP of a coder we know is counted as bad.
    void take(const uint8_t* d, size_t n, const sockaddr_in& src, double at, const Options& o)
    {
        if (n < 12 || (d[0] >> 6) != 2) {
            bad++;
            return;
        }
        size_t hdr = 12 + 4u * (d[0] & 0x0F);
        if (d[0] & 0x10) { // header extension
            if (n < hdr + 4) {
                bad++;
                return;
            }
            hdr += 4 + 4u * (((unsigned)d[hdr + 2] << 8) | d[hdr + 3]);
        }
        size_t end = n;
        if (d[0] & 0x20) { // padding
            if (d[n - 1] == 0 || d[n - 1] > n - hdr) {
                bad++;
                return;
            }
            end -= d[n - 1];
        }
        if (hdr > end) {
            bad++;
            return;
        }
        int type = d[1] & 0x7F;
        if (type != 0 && type != 8 && type != 18) {
            bad++;
            return;
        }
        uint16_t seq = (uint16_t)((d[2] << 8) | d[3]);
        uint32_t s = ((uint32_t)d[8] << 24) | ((uint32_t)d[9] << 16) | ((uint32_t)d[10] << 8) | d[11];
        if (packets == 0) {
            pt = type;
            ssrc = s;
            from = src;
        }
        packets++;
        if (haveSeq) {
            uint16_t gap = (uint16_t)(seq - lastSeq);
            if (gap != 1) {
                seqErrors++;
                if (gap > 1 && gap < 1000)
                    lost += gap - 1u;
            }
        }
        haveSeq = true;
        lastSeq = seq;
        const uint8_t* pl = d + hdr;
        size_t len = end - hdr;
        size_t before = audio.size();
        if (type == 18) {
            if (!g729)
                g729 = initBcg729DecoderChannel();
            int16_t out[80];
            // 10-octet frames, then an optional 2-octet comfort-noise frame
            while (len >= 10) {
                bcg729Decoder(g729, pl, 10, 0, 0, 0, out);
                append(out, 80);
                pl += 10;
                len -= 10;
            }
            if (len == 2) {
                bcg729Decoder(g729, pl, 2, 0, 1, 1, out);
                append(out, 80);
            }
        } else {
            for (size_t i = 0; i < len && audio.size() < kMaxSamples; i++)
                audio.push_back(type == 8 ? alaw_to_linear(pl[i]) : ulaw_to_linear(pl[i]));
        }
        if (audio.size() > before)
            lastPacketSamples = audio.size() - before;
        if (o.onset && onsetAt < 0 && audio.size() > before) {
            double p = 0;
            for (size_t i = before; i < audio.size(); i++)
                p += (double)audio[i] * audio[i];
            p /= (double)(audio.size() - before);
            double level = 10 * std::log10(std::max(2 * p, 1e-9) / (32768.0 * 32768.0)) + kFullScaleDbm0;
            if (level > o.onsetDbm0) {
                onsetAt = at;
                // the audio from the burst's first loud sample to the packet's end: how long
                // the burst had been on the line when the packet could be sent at the earliest
                double amp = 32768.0 * std::pow(10.0, (o.onsetDbm0 - kFullScaleDbm0) / 20.0);
                size_t first = before;
                while (first < audio.size() && std::abs((int)audio[first]) < amp)
                    first++;
                onsetTailMs = (double)(audio.size() - first) / 8.0;
            }
        }
    }

    void append(const int16_t* s, size_t n)
    {
        for (size_t i = 0; i < n && audio.size() < kMaxSamples; i++)
            audio.push_back(s[i]);
    }
};

double goertzelPower(const int16_t* x, size_t n, double freq)
{
    double k = 2 * std::cos(2 * M_PI * freq / 8000.0);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; i++) {
        double s0 = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// The strongest frequency (coarse 10 Hz scan, then 1 Hz) and the level of the whole signal.
void measure(const int16_t* x, size_t n, double& freq, double& level)
{
    freq = 0;
    level = -99;
    if (n < 400)
        return;
    size_t m = std::min<size_t>(n, 8000); // one second is enough to find the peak
    double best = -1;
    for (double f = 50; f <= 3950; f += 10) {
        double p = goertzelPower(x, m, f);
        if (p > best) {
            best = p;
            freq = f;
        }
    }
    double centre = freq;
    for (double f = centre - 10; f <= centre + 10; f += 0.5) {
        double p = goertzelPower(x, m, f);
        if (p > best) {
            best = p;
            freq = f;
        }
    }
    double sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += (double)x[i] * x[i];
    double ms = sum / (double)n;
    level = 10 * std::log10(std::max(2 * ms, 1e-9) / (32768.0 * 32768.0)) + kFullScaleDbm0;
}

bool writeWav(const std::string& path, const std::vector<int16_t>& a)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    uint32_t data = (uint32_t)(a.size() * 2);
    uint8_t h[44];
    auto le32 = [](uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; i++)
            p[i] = (uint8_t)(v >> (8 * i));
    };
    std::memcpy(h, "RIFF", 4);
    le32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    le32(h + 16, 16);
    h[20] = 1; // PCM, one channel
    h[21] = 0;
    h[22] = 1;
    h[23] = 0;
    le32(h + 24, 8000);
    le32(h + 28, 16000);
    h[32] = 2;
    h[33] = 0;
    h[34] = 16;
    h[35] = 0;
    std::memcpy(h + 36, "data", 4);
    le32(h + 40, data);
    bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h;
    for (int16_t s : a) {
        uint8_t b[2] = {(uint8_t)(s & 0xFF), (uint8_t)((uint16_t)s >> 8)};
        ok = ok && std::fwrite(b, 1, 2, f) == 2;
    }
    return std::fclose(f) == 0 && ok;
}

const char* codecName(Codec c) { return c == Codec::Pcma ? "pcma" : c == Codec::Pcmu ? "pcmu" : "g729"; }

// A recording as 16-bit samples: WAV (data after the 44-octet header of a plain PCM file) or
// A-law octets.
bool readRecording(const std::string& path, std::vector<int16_t>& out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::vector<uint8_t> d;
    uint8_t b[65536];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0 && d.size() < 2 * kMaxSamples)
        d.insert(d.end(), b, b + n);
    std::fclose(f);
    out.clear();
    if (d.size() >= 44 && !std::memcmp(d.data(), "RIFF", 4) && !std::memcmp(d.data() + 8, "WAVE", 4)) {
        for (size_t i = 44; i + 1 < d.size(); i += 2)
            out.push_back((int16_t)(d[i] | (d[i + 1] << 8)));
    } else {
        for (uint8_t a : d)
            out.push_back(alaw_to_linear(a));
    }
    return true;
}

int measureFile(const Options& o)
{
    std::vector<int16_t> a;
    if (!readRecording(o.measure, a)) {
        std::fprintf(stderr, "rtpend: cannot read %s\n", o.measure.c_str());
        return 2;
    }
    // With --onset, --skip and --until count from the first 5 ms whose level is above the
    // threshold (the audio's start), not from the recording's.
    size_t at = 0;
    if (o.onset) {
        while (at + 40 <= a.size()) {
            double p = 0;
            for (size_t i = at; i < at + 40; i++)
                p += (double)a[i] * a[i];
            double l = 10 * std::log10(std::max(2 * p / 40.0, 1e-9) / (32768.0 * 32768.0)) + kFullScaleDbm0;
            if (l > o.onsetDbm0)
                break;
            at += 40;
        }
    }
    size_t from = std::min(a.size(), at + (size_t)o.skipMs * 8);
    size_t to = o.untilMs < 0 ? a.size() : std::min(a.size(), at + (size_t)o.untilMs * 8);
    to = std::max(from, to);
    double freq = 0, level = -99;
    measure(a.data() + from, to - from, freq, level);
    std::printf("tone freq=%.1f level=%.1f samples=%zu\n", freq, level, to - from);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    o.bind.sin_family = AF_INET;
    if (!parseArgs(argc, argv, o)) {
        std::fprintf(stderr, "usage: rtpend [--bind [ADDR:]PORT] [--to ADDR:PORT] [--codec pcma|pcmu|g729] "
                             "[--ptime MS] [--ssrc N] [--tone HZ[/DBM0]] [--lead MS] [--burst MS] [--drop N] "
                             "[--seconds S] [--skip MS] [--wav PATH] [--onset DBM0] [--srtp KEY_SALT_BASE64] "
                             "[--rx-ms MS]\n"
                             "       rtpend --measure PATH [--skip MS] [--until MS] [--onset DBM0]\n");
        return 2;
    }
    if (!o.measure.empty())
        return measureFile(o);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, (const sockaddr*)&o.bind, sizeof o.bind) != 0) {
        std::fprintf(stderr, "rtpend: socket: %s\n", std::strerror(errno));
        return 2;
    }
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in local{};
    socklen_t ll = sizeof local;
    getsockname(fd, (sockaddr*)&local, &ll);
    std::printf("bound port=%u\n", ntohs(local.sin_port));
    std::fflush(stdout);

    srtp_t srtpTx = nullptr, srtpRx = nullptr;
    if (!o.srtpKey.empty()) {
        srtp_policy_t pol;
        std::memset(&pol, 0, sizeof pol);
        srtp_crypto_policy_set_rtp_default(&pol.rtp); // AES_CM_128_HMAC_SHA1_80
        srtp_crypto_policy_set_rtcp_default(&pol.rtcp);
        pol.key = o.srtpKey.data();
        pol.window_size = 128;
        bool ok = srtp_init() == srtp_err_status_ok;
        pol.ssrc.type = ssrc_any_outbound;
        ok = ok && srtp_create(&srtpTx, &pol) == srtp_err_status_ok;
        pol.ssrc.type = ssrc_any_inbound;
        ok = ok && srtp_create(&srtpRx, &pol) == srtp_err_status_ok;
        if (!ok) {
            std::fprintf(stderr, "rtpend: SRTP set-up failed\n");
            return 2;
        }
    }
    ToneSource tone(o);
    bcg729EncoderChannelContextStruct* enc = o.codec == Codec::G729 ? initBcg729EncoderChannel(0) : nullptr;
    const unsigned samples = o.ptime * 8;
    uint16_t seq = (uint16_t)(o.ssrc * 7u);
    uint32_t ts = o.ssrc ^ 0x5A5A5A5Au;
    unsigned sent = 0, built = 0, dropped = 0;
    double burstAt = -1;
    Receiver rx;

    const double start = monoNow();
    const double stop = start + o.seconds;
    const double last = stop + (o.rxMs ? 20.0 : 0.0);
    auto heardEnough = [&] { return !o.rxMs || rx.audio.size() >= ((size_t)o.skipMs + o.rxMs) * 8; };
    double nextSend = start;
    std::vector<uint8_t> pkt(12 + samples + SRTP_MAX_TRAILER_LEN);
    std::vector<int16_t> pcm(samples);
    uint8_t buf[2048];
    for (;;) {
        double now = monoNow();
        if (now >= last || (now >= stop && heardEnough()))
            break;
        if (o.send && now >= nextSend) {
            for (unsigned i = 0; i < samples; i++)
                pcm[i] = tone.next();
            uint64_t first = tone.at - samples;
            if (burstAt < 0 && first + samples > tone.from && first <= tone.from && o.leadMs > 0)
                burstAt = now;
            pkt[0] = 0x80;
            pkt[1] = (uint8_t)((sent == 0 ? 0x80 : 0) | (int)o.codec);
            put16(&pkt[2], seq);
            put32(&pkt[4], ts);
            put32(&pkt[8], o.ssrc);
            size_t len = 12;
            if (o.codec == Codec::G729) {
                for (unsigned f = 0; f < samples; f += 80) {
                    uint8_t n = 0;
                    bcg729Encoder(enc, &pcm[f], &pkt[len], &n);
                    len += n;
                }
            } else {
                for (unsigned i = 0; i < samples; i++)
                    pkt[len++] = o.codec == Codec::Pcma ? linear_to_alaw(pcm[i]) : linear_to_ulaw(pcm[i]);
            }
            int plen = (int)len;
            if (srtpTx && srtp_protect(srtpTx, pkt.data(), &plen) != srtp_err_status_ok)
                plen = -1;
            len = plen < 0 ? 0 : (size_t)plen;
            built++;
            if (o.drop && built % o.drop == 0)
                dropped++;
            else if (plen >= 0 && sendto(fd, pkt.data(), len, 0, (const sockaddr*)&o.to, sizeof o.to) == (ssize_t)len)
                sent++;
            seq++;
            ts += samples;
            nextSend += o.ptime / 1000.0;
            continue;
        }
        double until = o.send ? std::min(nextSend, now >= stop ? last : stop) : now >= stop ? now + 0.02 : stop;
        int waitMs = (int)std::ceil((until - now) * 1000.0);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs < 0 ? 0 : waitMs) > 0 && (p.revents & POLLIN)) {
            sockaddr_in src{};
            socklen_t sl = sizeof src;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr*)&src, &sl);
            int un = (int)n;
            if (n > 0 && srtpRx && srtp_unprotect(srtpRx, buf, &un) != srtp_err_status_ok)
                rx.bad++;
            else if (n > 0)
                rx.take(buf, (size_t)un, src, monoNow(), o);
        }
    }
    if (enc)
        closeBcg729EncoderChannel(enc);
    if (srtpTx)
        srtp_dealloc(srtpTx);
    if (srtpRx)
        srtp_dealloc(srtpRx);
    close(fd);

    if (o.send) {
        std::printf("tx packets=%u codec=%s ptime=%u ssrc=0x%08x dropped=%u", sent, codecName(o.codec), o.ptime, o.ssrc,
                    dropped);
        if (burstAt >= 0)
            std::printf(" burst_mono=%.6f", burstAt);
        std::printf("\n");
    }
    char from[INET_ADDRSTRLEN] = "-";
    inet_ntop(AF_INET, &rx.from.sin_addr, from, sizeof from);
    std::printf("rx packets=%u pt=%d ptime=%zu ssrc=0x%08x from=%s:%u seq_errors=%u lost=%u bad=%u\n", rx.packets,
                rx.pt, rx.lastPacketSamples / 8, rx.ssrc, from, ntohs(rx.from.sin_port), rx.seqErrors, rx.lost, rx.bad);
    size_t skip = std::min(rx.audio.size(), (size_t)o.skipMs * 8);
    double freq = 0, level = -99;
    measure(rx.audio.data() + skip, rx.audio.size() - skip, freq, level);
    std::printf("rx tone freq=%.1f level=%.1f samples=%zu\n", freq, level, rx.audio.size() - skip);
    if (o.onset)
        std::printf("rx onset mono=%.6f tail_ms=%.3f\n", rx.onsetAt, rx.onsetTailMs);
    if (!o.wav.empty() && !writeWav(o.wav, rx.audio)) {
        std::fprintf(stderr, "rtpend: cannot write %s\n", o.wav.c_str());
        return 2;
    }
    return 0;
}
