// The boot devices of the DSP model. Boot-loader buffers on the wire: b0 index, b2 class 4,
// b3 type, b4-5 function code 0, b6-7 word count, parameter words from b8 (little-endian,
// the adapter's second swap), image and memory data with the bytes of each word swapped.
#include "sim/dsp/dsp_boot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/dsp/dsp_model.h"

namespace {

constexpr uint8_t kBootRespType = 0x14;
constexpr uint8_t kClassSupervisor = 3;
constexpr uint8_t kSupervisorReady = 0xD4;
// Upper bound in bytes of one memory read answer; a larger count is cut to it, not refused.
constexpr size_t kMaxRead = 1400;

// State of one device. Memory and registers are sparse maps, so an address that was never written
// has no entry and reads as 0.
struct BootDevice {
    uint8_t mac[6];
    bool macAssigned = false;
    bool running = false;
    std::map<uint32_t, uint16_t> regs;
    std::map<uint32_t, uint8_t> mem;
    std::vector<unsigned> blocks; // download block sizes, in order
    unsigned reads = 0;
};

// Guards g_dev. It is not recursive and dsp_boot_receive still holds it while sending its answers,
// so a send must not come back into this file on the same thread.
std::mutex g_lock;
BootDevice g_dev[DSP_BOOT_DEVICES];

uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
void put16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Only the last byte differs between devices: index 0 ends in 0x56, index 8 in 0x5E.
void macOf(unsigned i, uint8_t mac[6])
{
    const uint8_t base[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};
    std::memcpy(mac, base, 6);
    mac[5] = (uint8_t)(base[5] + i);
}

void initDevices()
{
    for (unsigned i = 0; i < DSP_BOOT_DEVICES; i++) {
        g_dev[i] = BootDevice{};
        macOf(i, g_dev[i].mac);
    }
}

// Fills the MACs before anything can arrive. It has to stay below g_dev, because objects of one
// source file are constructed in the order of their definition.
struct Init {
    Init() { initDevices(); }
} g_init;

BootDevice* byMac(const uint8_t* mac)
{
    for (BootDevice& d : g_dev)
        if (std::memcmp(d.mac, mac, 6) == 0)
            return &d;
    return nullptr;
}

// The reply frame of a device to the message's sender.
std::shared_ptr<DspFrame> replyFrame(const DspFrame& in, const BootDevice& d, uint16_t channel)
{
    auto f = std::make_shared<DspFrame>();
    std::memcpy(f->addr, in.addr, DSP_ADDR_LEN);
    // The ends are swapped from the request, not from the copy in f, so writing the destination
    // first cannot spoil the source.
    std::memcpy(f->addr + DSP_SA_DST, in.addr + DSP_SA_SRC, 6);
    std::memcpy(f->addr + DSP_SA_SRC, d.mac, 6);
    put16(f->addr + DSP_SA_KIND, 1);
    put16(f->addr + DSP_SA_CHANNEL, channel);
    return f;
}

// One boot-loader answer: class 4, type 0x14, the given words, or raw (already swapped) data.
void bootAnswer(DspFrame& f, uint8_t index, const std::vector<uint16_t>& words, const std::vector<uint8_t>& data = {})
{
    uint8_t* b = f.bufs[f.count++];
    std::memset(b, 0, DSP_BUF_LEN);
    b[0] = index;
    b[2] = DSP_CLASS_BOOT;
    b[3] = kBootRespType;
    // Data is counted in whole words: 5 bytes count as 3, and the memset above leaves the padding
    // byte zero.
    size_t n = words.size() + (data.size() + 1) / 2;
    put16(b + 6, (uint16_t)n);
    for (size_t i = 0; i < words.size(); i++)
        put16(b + 8 + 2 * i, words[i]);
    if (!data.empty())
        std::memcpy(b + 8 + 2 * words.size(), data.data(), data.size());
}

// Answers one boot-loader command; false when the device stays silent.
bool bootCommand(BootDevice& d, const uint8_t* b, DspFrame& out, bool& ready)
{
    uint8_t type = b[3];
    size_t words = get16(b + 6);
    // Checked before any parameter is read, since the word count comes from the message and
    // everything below relies on it.
    if (8 + 2 * words > DSP_BUF_LEN)
        return false;
    // A parameter beyond the word count reads as 0, so a short command never picks up stale buffer
    // bytes.
    auto w = [&](size_t i) -> uint32_t { return i < words ? get16(b + 8 + 2 * i) : 0; };
    // The high word comes first: words 0x0001 and 0x2000 give address 0x00012000.
    uint32_t addr = w(0) << 16 | w(1);
    switch (type) {
    case 0x1B:
        d.macAssigned = true;
        break;
    case 11:
        d.regs[addr] = (uint16_t)w(2);
        break;
    case 10:
        // The count test keeps a read from creating the register, which operator[] alone would do.
        bootAnswer(out, b[0], {d.regs.count(addr) ? d.regs[addr] : (uint16_t)0});
        return true;
    case 5: {
        uint32_t count = w(2);
        if (count > 2 * (words - 3))
            count = (uint32_t)(2 * (words - 3)); // never past what came
        const uint8_t* data = b + 14;
        // The index with its lowest bit flipped undoes the byte swap within each word: data[1]
        // goes to addr, data[0] to addr + 1.
        for (uint32_t i = 0; i < count; i++)
            d.mem[addr + i] = data[i ^ 1u];
        d.blocks.push_back(count);
        break;
    }
    case 4: {
        uint32_t count = w(2) < kMaxRead ? w(2) : (uint32_t)kMaxRead;
        // An odd count is rounded up, as the answer carries whole words: 3 bytes asked for give 4.
        std::vector<uint8_t> data(count + (count & 1), 0);
        for (uint32_t i = 0; i < data.size(); i++) {
            // The same swap as on writing, so a block read back from an address it was written to
            // has the bytes in the order they were sent.
            auto it = d.mem.find(addr + (i ^ 1u));
            data[i] = it == d.mem.end() ? 0 : it->second;
        }
        d.reads++;
        bootAnswer(out, b[0], {}, data);
        return true;
    }
    case 16:
        bootAnswer(out, b[0], {1}); // nonzero: the checksum matched
        return true;
    case 6:
        d.running = true;
        // Only noted here: the caller sends the supervisor message after the frame that holds this
        // command's answer.
        ready = true;
        break;
    default:
        break;
    }
    // Commands that return no data, unknown ones included, are answered with a single zero word.
    bootAnswer(out, b[0], {0});
    return true;
}

} // namespace

bool dsp_boot_receive(unsigned sockId, const DspFrame& in)
{
    static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t* dst = in.addr + DSP_SA_DST;
    std::lock_guard<std::mutex> g(g_lock);
    BootDevice* d = nullptr;
    if (std::memcmp(dst, kBroadcast, 6) == 0) {
        const uint8_t* b = in.bufs[0];
        // A broadcast has no device in its address, so only a MAC assignment that carries all
        // three MAC words is taken; any other is left to the caller by returning false.
        if (in.count < 1 || b[2] != DSP_CLASS_BOOT || b[3] != 0x1B || get16(b + 6) < 3)
            return false;
        uint8_t mac[6];
        for (int i = 0; i < 3; i++) {
            uint16_t v = get16(b + 8 + 2 * i);
            // Each word holds its first MAC byte in the high half: 0x0011 gives 0x00, then 0x11.
            mac[2 * i] = (uint8_t)(v >> 8);
            mac[2 * i + 1] = (uint8_t)v;
        }
        d = byMac(mac);
        if (!d)
            return true; // no such device: nobody answers
    } else {
        d = byMac(dst);
        if (!d)
            return false;
    }
    bool ready = false;
    // One frame gathers the answers to the whole message. A buffer adds one answer at most, so the
    // loop's limit on buffers also bounds the answers.
    auto out = replyFrame(in, *d, 0);
    for (uint32_t i = 0; i < in.count && i < DSP_MAX_BUFS; i++) {
        const uint8_t* b = in.bufs[i];
        if (b[2] == DSP_CLASS_BOOT) {
            // Before its MAC is assigned a device has no address to be reached at.
            if (b[3] == 0x1B || d->macAssigned)
                bootCommand(*d, b, *out, ready);
            continue;
        }
        // Until the start command has run, only boot-loader buffers are answered; indications get
        // no answer at any time.
        if (!d->running || b[3] == DSP_TYPE_INDICATION)
            continue;
        DspCommand c;
        if (!dsp_parse_buffer(b, get16(in.addr + DSP_SA_CHANNEL), c))
            return true;
        DspAnswer a;
        a.send = true;
        a.cls = c.cls;
        a.type = c.type == DSP_TYPE_COMMAND ? DSP_TYPE_RESPONSE : DSP_TYPE_QUERY_RESPONSE;
        a.fcode = c.fcode;
        a.params = {0};
        put16(out->addr + DSP_SA_CHANNEL, c.channel);
        dsp_write_buffer(out->bufs[out->count++], c.index, a);
    }
    if (out->count > 0)
        dsp_model_send(sockId, out);
    if (ready) {
        auto r = replyFrame(in, *d, DSP_SUPERVISOR);
        DspAnswer a;
        a.send = true;
        a.cls = kClassSupervisor;
        a.type = kSupervisorReady;
        a.fcode = 0;
        a.params = {0xFFFF};
        dsp_write_buffer(r->bufs[r->count++], 0, a);
        dsp_model_send(sockId, r);
    }
    return true;
}

void dsp_boot_power_up()
{
    std::lock_guard<std::mutex> g(g_lock);
    initDevices();
}

int dsp_boot_ctl(int argc, char** argv, std::string& r)
{
    char* e = nullptr;
    unsigned long n = argc == 1 ? std::strtoul(argv[0], &e, 0) : 0;
    // Base 0 also accepts hexadecimal. Trailing characters are refused through *e, and an empty
    // argument converts to 0, which the range check refuses.
    if (argc != 1 || !e || *e || n < 1 || n > DSP_BOOT_DEVICES) {
        r = "usage: dsp boot DEVICE (1-9)";
        return 1;
    }
    std::lock_guard<std::mutex> g(g_lock);
    const BootDevice& d = g_dev[n - 1];
    std::string blocks;
    // Sizes are joined in download order, so blocks of 512 and 256 bytes show as 512,256.
    for (unsigned s : d.blocks)
        blocks += (blocks.empty() ? "" : ",") + std::to_string(s);
    char b[160];
    std::snprintf(b, sizeof b, "mac=%d running=%d blocks=%s reads=%u memory=%zu", d.macAssigned ? 1 : 0,
                  d.running ? 1 : 0, blocks.empty() ? "-" : blocks.c_str(), d.reads, d.mem.size());
    r = b;
    return 0;
}
