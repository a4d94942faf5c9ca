// The relay diagnostics of the console: "rp", "rc", "rs" and "rd" read the texts the media
// relay driver publishes under /proc/driver/ (the board root's, through brd_path).
#include "management/mnt_relay.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "gateway/gw_relay.h"
#include "management/mnt_task.h"
#include "platform/board_root.h"
#include "platform/mt_print.h"

namespace {

// Reads the relay driver's text files and shows them on the console, whole, by line or decoded.
// prof_getRelayMisc hands each reader a heap copy that the reader frees. The snapshot command
// writes a request to the dump file, polls the same file until a packet appears, prints its bytes
// in rows and, if asked, passes the hexadecimal text to mnt_DecodeRelayFrame, which walks the
// headers from Ethernet to RTP or RTCP. At the end it writes "stop", after the last use of the
// captured text.
const char kDumpFile[] = "/proc/driver/relay_dump";

void sleepUs(long us)
{
    struct timespec t = {us / 1000000L, (us % 1000000L) * 1000L};
    nanosleep(&t, nullptr);
}

void notSupported() { mt_printf("driver is not support!\n\r"); }

// The frame being decoded: its hexadecimal text and its length in bytes. A field that lies
// beyond the captured bytes reads as 0, so a short capture never reads past its text.
struct Frame {
    const char* hex;
    i32 len;
    // Compares off with len - bytes rather than adding to off, so a large offset cannot overflow.
    // In a 60-byte frame a two-byte field fits at 58 but not at 59.
    bool has(i32 off, i32 bytes) const { return off >= 0 && bytes >= 0 && off <= len - bytes; }
    u32 u8at(i32 off) const { return has(off, 1) ? dmp_atou8(dmp_getindex(hex, off)) : 0; }
    u32 u16at(i32 off) const { return has(off, 2) ? dmp_atou16(dmp_getindex(hex, off)) : 0; }
    u32 u24at(i32 off) const { return has(off, 3) ? dmp_atou24(dmp_getindex(hex, off)) : 0; }
    u32 u32at(i32 off) const { return has(off, 4) ? dmp_atou32(dmp_getindex(hex, off)) : 0; }
    std::string dotted(i32 off) const
    {
        char b[20];
        snprintf(b, sizeof b, "%u.%u.%u.%u", u8at(off), u8at(off + 1), u8at(off + 2), u8at(off + 3));
        return b;
    }
    // The 12 characters of a MAC address as they stand (blanks beyond the capture).
    std::string mac(i32 off) const
    {
        std::string s(12, ' ');
        // Each byte is tested by itself, so an address cut off by the capture still shows the part
        // that was caught.
        for (i32 i = 0; i < 6; i++)
            if (has(off + i, 1))
                s.replace((size_t)(2 * i), 2, dmp_getindex(hex, off + i), 2);
        return s;
    }
};

void reportBlocks(const Frame& f, i32 at, i32 end)
{
    // A block takes 24 bytes, and a shorter rest is ignored. The end comes from the packet's own
    // length field, not from the capture, so blocks past the capture print as zeros.
    while (end - at > 23) {
        mt_printf("   [report block]\n\r");
        mt_printf("             ssrc: %08x\n\r", f.u32at(at));
        mt_printf("    fraction lost: %d\n\r", (int)f.u8at(at + 4));
        mt_printf("      cum. number: %d\n\r", (int)f.u24at(at + 5));
        mt_printf("      seq. cycles: %d\n\r", (int)f.u16at(at + 8));
        mt_printf("   highest cycles: %d\n\r", (int)f.u16at(at + 10));
        mt_printf("       int-jitter: %ul\n\r", f.u32at(at + 12));
        mt_printf("     last SR time: %ul\n\r", f.u32at(at + 16));
        mt_printf("         SR delay: %ul\n\r", f.u32at(at + 20));
        at += 24;
    }
}

void decodeRtcp(const Frame& f, i32 p, i32 remaining)
{
    // One datagram can carry several RTCP packets back to back; offset steps from one head to the
    // next until the captured bytes are used up.
    for (i32 offset = 0; offset < remaining;) {
        mt_printf("\n\r [rtcp head]\n\r");
        i32 q = p + offset;
        // The length field counts 32-bit words less one: 7 means 32 bytes, a receiver report of 8
        // bytes with one 24-byte block. Even a field read as 0 gives 4, so the loop always moves
        // on.
        i32 n = ((i32)f.u16at(q + 2) + 1) * 4;
        switch (f.u8at(q + 1)) {
        case 200:
            mt_printf("  [sender report packet]\n\r");
            mt_printf("       ssrc: %08x\n\r", f.u32at(q + 4));
            mt_printf("   NTP time: %08x%08x\n\r", f.u32at(q + 8), f.u32at(q + 12));
            mt_printf("  timestamp: %ul\n\r", f.u32at(q + 16));
            mt_printf("    packets: %ul\n\r", f.u32at(q + 20));
            mt_printf("     octets: %ul\n\r", f.u32at(q + 24));
            reportBlocks(f, q + 28, q + n);
            break;
        case 201:
            mt_printf("  receiver report packet\n\r");
            mt_printf("       ssrc: %08x\n\r", f.u32at(q + 4));
            reportBlocks(f, q + 8, q + n);
            break;
        case 202: {
            mt_printf("  source description packet\n\r");
            // Six bytes are needed for the ssrc, the item type and the length, so a shorter rest
            // ends the walk.
            for (i32 c = q + 4; q + n - c > 5;) {
                mt_printf("             ssrc: %08x\n\r", f.u32at(c));
                mt_printf("            cname: %d\n\r", (int)f.u8at(c + 4));
                i32 k = (i32)f.u8at(c + 5);
                mt_printf("              len: %d\n\r", k);
                if (k == 0)
                    break;
                std::string name;
                // The length byte may promise more than was captured; the name then ends with the
                // capture instead of filling up with NULs.
                for (i32 i = 0; i < k && f.has(c + 6 + i, 1); i++)
                    name += (char)f.u8at(c + 6 + i);
                mt_printf("             name: %s\n\r", name.c_str());
                c += 6 + k;
            }
            break;
        }
        case 203:
            mt_printf("  goodbye packet\n\r");
            break;
        case 204:
            mt_printf("  application defined packet\n\r");
            break;
        default:
            mt_printf("  unknown packet\n\r");
            break;
        }
        mt_printf("   rtcp_len: %d\n\r", n);
        offset += n;
    }
}

// The words of the snapshot text separated by white space, up to the packet marker.
std::vector<std::string> words(const char* text, size_t upto)
{
    std::vector<std::string> w;
    size_t i = 0;
    // The cap bounds the work on an unexpectedly long text; the caller looks no further than the
    // tenth word.
    while (i < upto && w.size() < 16) {
        while (i < upto && strchr(" \t\r\n\v\f", text[i]))
            i++;
        size_t s = i;
        while (i < upto && !strchr(" \t\r\n\v\f", text[i]))
            i++;
        if (i > s)
            w.emplace_back(text + s, i - s);
    }
    return w;
}

void dumpHelp()
{
    static const char* const kHelp[] = {
        "simple packet snapshot\n\r",
        " usage : rd[ump] port=port-num [ip=ip-address] [src|dest] [rx|tx]\n\r",
        "              [crypto] [stop] [decode] [esp|udpencap|rtp|rtcp] [wait=seconds]\n\r",
        "  arguments:\n\r",
        "   port-num: the udp port to capture\n\r",
        "   ip-address: ip address in dotted decimal, default=local\n\r",
        "   src|dest: target in ip/udp layer, source or destination, default=dest\n\r",
        "   rx|tx: machine in tcp/ip machines, rx or tx machine, default=rx\n\r",
        "   crypto: before the crypto engine or after, default=after crypto engine\n\r",
        "   decode: decode rtp/rtcp header information, default=not\n\r",
        "   esp|udpencap|rtp|rtcp: specifies the packet type\n\r",
        "   wait: waiting time in seconds, default=0.1 second\n\r",
        "   stop: deactivate capture\n\r",
    };
    for (const char* l : kHelp)
        mt_printf("%s", l);
}

} // namespace

// Returns the number of bytes read, 0 for an empty file or a negative errno. *buffer is set only
// once the text has been read, so the caller must start it at nullptr, and must free it
// afterwards.
i32 prof_getRelayMisc(char** buffer, const char* path)
{
    FILE* f = fopen(brd_path(path).c_str(), "re");
    if (!f)
        return -errno;
    char line[1024];
    size_t total = 0;
    size_t n;
    // A first pass only counts the bytes, because files under /proc commonly report no usable
    // size.
    while ((n = fread(line, 1, sizeof line, f)) > 0)
        total += n;
    rewind(f);
    if (total == 0) {
        fclose(f);
        return 0;
    }
    size_t room = total + 1024;
    char* buf = (char*)malloc(room);
    if (!buf) {
        fclose(f);
        return -ENOMEM;
    }
    // The file may have grown between the passes: never beyond the allocation.
    size_t got = 0;
    while (got < room - 1 && (n = fread(buf + got, 1, room - 1 - got, f)) > 0)
        got += n;
    buf[got] = '\0';
    fclose(f);
    *buffer = buf;
    return (i32)got;
}

i32 prof_setRelayDump(const char* text)
{
    if (!text)
        return -1;
    FILE* f = fopen(brd_path(kDumpFile).c_str(), "we");
    if (!f)
        return -errno;
    size_t len = strlen(text);
    size_t w = fwrite(text, 1, len, f);
    // stdio holds a short text back until the flush, so a refusal by the driver shows up here and
    // not at fwrite. errno is saved before fclose can change it.
    int err = (w != len || fflush(f) != 0) ? errno : 0;
    fclose(f);
    if (err || w != len)
        return err ? -err : -EIO;
    return (i32)w;
}

const char* mnt_getargline(const PAR_ARGUMENTS* args, const char* needle)
{
    // Starts behind the command word and matches anywhere inside an argument, so callers use it as
    // a yes/no test for a keyword.
    for (i32 i = 1; i < args->argc; i++)
        if (const char* p = strstr(args->argv[i], needle))
            return p;
    return nullptr;
}

const char* mnt_getarglineII(const PAR_ARGUMENTS* args, i32 first, const char* needle)
{
    for (i32 i = first < 0 ? 0 : first; i < args->argc; i++) {
        const char* p = strstr(args->argv[i], needle);
        // Returns the text behind the needle, which is empty when nothing follows it: "port="
        // gives "", not nullptr.
        if (p)
            return p + strlen(needle);
    }
    return nullptr;
}

// Two characters per byte: byte 14 starts at character 28.
const char* dmp_getindex(const char* base, i32 i) { return base + 2 * i; }

u8 dmp_atoi8(char c)
{
    if (c >= '0' && c <= '9')
        return (u8)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (u8)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return (u8)(c - 'A' + 10);
    return 0;
}

namespace {
// The first `chars` characters at p as hexadecimal; the text's end stops the reading.
u32 hexField(const char* p, int chars)
{
    u32 v = 0;
    // A character that is no hexadecimal digit counts as 0, and a text that ends early gives the
    // value of the digits seen: "1f" read as four characters is 0x1f.
    for (int i = 0; i < chars && p[i]; i++)
        v = (v << 4) | dmp_atoi8(p[i]);
    return v;
}
} // namespace

u32 dmp_atou8(const char* p) { return hexField(p, 2) & 0xFF; }
u32 dmp_atou16(const char* p) { return hexField(p, 4) & 0xFFFF; }
u32 dmp_atou24(const char* p) { return hexField(p, 6); }
u32 dmp_atou32(const char* p) { return hexField(p, 8); }

// o is the byte offset of the IP header; type 1 stops after the UDP head, 2 shows the
// encapsulation head, and 0 goes on to RTP or RTCP.
void mnt_DecodeRelayFrame(const char* hex, i32 o, i32 type, bool rtcp)
{
    Frame f{hex, (i32)(strlen(hex) / 2)};
    // An offset outside the frame reads its fields as zeros; held inside so that the counts
    // below cannot overflow.
    if (o < 0)
        o = 0;
    if (o > f.len)
        o = f.len;
    i32 remaining = f.len;
    mt_printf("\n\r [ethernet head]\n\r");
    mt_printf("   dest-mac: %s\n\r", f.mac(0).c_str());
    mt_printf("    src-mac: %s\n\r", f.mac(6).c_str());
    mt_printf("       type: %04x\n\r", f.u16at(12));
    mt_printf("       len : %d\n\r", f.len);
    remaining -= o;
    mt_printf("\n\r [ip head]\n\r");
    u32 b0 = f.u8at(o);
    // The low four bits count 32-bit words. With o = 14 and a first byte of 0x45 the version is 4
    // and h is 20, so the UDP head starts at byte 34 and its payload at 42.
    i32 h = (i32)(b0 & 15) * 4;
    mt_printf("    version: %d\n\r", (int)(b0 >> 4));
    mt_printf("     hd_len: %d\n\r", h);
    mt_printf("        tos: %02x\n\r", f.u8at(o + 1));
    mt_printf("      t_len: %d\n\r", (int)f.u16at(o + 2));
    mt_printf("         id: %04x\n\r", f.u16at(o + 4));
    mt_printf("        ttl: %02x\n\r", f.u8at(o + 8));
    u32 proto = f.u8at(o + 9);
    mt_printf("   protocol: %d\n\r", (int)proto);
    mt_printf("   checksum: %04x\n\r", f.u16at(o + 10));
    mt_printf("     src-ip: %s\n\r", f.dotted(o + 12).c_str());
    mt_printf("    dest-ip: %s\n\r", f.dotted(o + 16).c_str());
    remaining -= h;
    i32 u = o + h;
    mt_printf("\n\r [udp head]\n\r");
    mt_printf("   src-port: %d\n\r", (int)f.u16at(u));
    mt_printf("  dest-port: %d\n\r", (int)f.u16at(u + 2));
    mt_printf("      t_len: %d\n\r", (int)f.u16at(u + 4));
    mt_printf("   checksum: %04x\n\r", f.u16at(u + 6));
    remaining -= 8;
    // 17 is UDP; for another protocol the bytes behind the UDP head have no meaning to the
    // decoders below.
    if (proto != 17 || type == 1)
        return;
    i32 p = u + 8;
    if (type == 2) {
        mt_printf("\n\r [udp-encapsulated]\n\r");
        mt_printf("        spi: %08x\n\r", f.u32at(p));
        mt_printf("   sequence: %08x\n\r", f.u32at(p + 4));
        return;
    }
    if (rtcp) {
        decodeRtcp(f, p, remaining);
        return;
    }
    mt_printf("\n\r [rtp head]\n\r");
    u32 r0 = f.u8at(p), r1 = f.u8at(p + 1);
    // The low four bits of the first byte count the csrc words that follow the 12 fixed bytes;
    // 0x80 means version 2 with no extension and none of them.
    i32 c = (i32)(r0 & 15);
    mt_printf("   version: %d, ext=%s cc=%d\n\r", (int)(r0 >> 6), (r0 & 0x10) ? "yes" : "no", c);
    mt_printf("    payload: %d, marker=%s\n\r", (int)(r1 & 0x7F), (r1 & 0x80) ? "yes" : "no");
    mt_printf("   sequence: %u\n\r", f.u16at(p + 2));
    mt_printf("  timestamp: %ul\n\r", f.u32at(p + 4));
    mt_printf("       ssrc: %08x\n\r", f.u32at(p + 8));
    for (i32 i = 0; i < c; i++)
        mt_printf("       csrc: %08x\n\r", f.u32at(p + 12 + 4 * i));
    // A 214-byte frame with 42 bytes of lower headers leaves 172, and without csrc words 160 of
    // payload. A capture cut inside the headers can make this negative.
    mt_printf("      p_len: %d\n\r", remaining - 12 - 4 * c);
}

void mnt_ProcRelayPorts(PAR_ARGUMENTS* args)
{
    mt_printf("\r\n");
    if (args->argc < 2) {
        mt_printf("\n\r [usage] rp[ort] port-number|all");
        return;
    }
    bool all = strcmp(args->argv[1], "all") == 0;
    int port = all ? 0 : atoi(args->argv[1]);
    char* text = nullptr;
    if (prof_getRelayMisc(&text, "/proc/driver/relay_ports") <= 0 || !text) {
        // A result of 0 can still come with an allocated, empty text, when the file emptied
        // between the two passes.
        free(text);
        notSupported();
        return;
    }
    if (all) {
        mnt_DumpPrint(text, (i32)strlen(text));
    } else {
        char start[16];
        // Padding to five places keeps a short number from matching the tail of a longer one: 5004
        // is searched as " 5004:", which "15004:" does not contain.
        snprintf(start, sizeof start, "%5u:", (unsigned)port);
        const char* at = strstr(text, start);
        const char* headEnd = strstr(text, "\n\r");
        if (!at) {
            mt_printf("%d, not registered relay port!\n\r", port);
        } else if (!headEnd) {
            mt_printf("un-recognized format!\n\r");
        } else {
            const char* lineEnd = strstr(at, "\n\r");
            // The lines lie inside one text without their own NUL, so they are printed by length;
            // the last one may lack a line end and then runs to the end of the text.
            int headLen = (int)(headEnd - text), lineLen = lineEnd ? (int)(lineEnd - at) : (int)strlen(at);
            mt_printf("%.*s\n\r", headLen < 159 ? headLen : 159, text);
            mt_printf("%.*s\n\r", lineLen < 159 ? lineLen : 159, at);
        }
    }
    free(text);
}

void mnt_ProcRelayCrypto(void)
{
    mt_printf("\r\n");
    char* text = nullptr;
    if (prof_getRelayMisc(&text, "/proc/driver/relay_crypt") > 0 && text)
        mnt_DumpPrint(text, (i32)strlen(text));
    else
        notSupported();
    free(text);
}

void mnt_ProcRelayStat(void)
{
    char* text = nullptr;
    if (prof_getRelayMisc(&text, "/proc/driver/relay_stat") <= 0 || !text) {
        free(text);
        mt_printf("\r\n");
        notSupported();
        return;
    }
    static const char kMark[] = "TOTAL PACKETS:";
    const char* at = strstr(text, kMark);
    unsigned long v[5];
    // sizeof counts the NUL, so sizeof kMark - 1 is the character right after the colon. Testing
    // it keeps the scan, which starts one further, inside the text. With fewer than five numbers
    // nothing is printed.
    if (at && at[sizeof kMark - 1] &&
        sscanf(at + sizeof kMark, " %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5) {
        mt_printf("\r\n");
        mt_printf(" STAT:         RX         TX       DROP  DROP_SSRC     MC_GEN\n\r");
        mt_printf("       %10lu %10lu %10lu %10lu %10lu\n\r", v[0], v[1], v[2], v[3], v[4]);
    }
    free(text);
}

void mnt_ProcRelayDump(PAR_ARGUMENTS* args)
{
    mt_printf("\r\n");
    // Keywords match as parts of words, so an argument with an "h" anywhere brings up the help; a
    // new keyword must neither contain that letter nor another keyword.
    if (args->argc < 2 || mnt_getargline(args, "?") || mnt_getargline(args, "h") || mnt_getargline(args, "help")) {
        dumpHelp();
        return;
    }
    if (mnt_getargline(args, "stop")) {
        prof_setRelayDump("stop");
        mt_printf("disable snapshot...\n\r");
        return;
    }
    u32 ip;
    if (const char* t = mnt_getarglineII(args, 1, "ip=")) {
        struct in_addr a;
        if (inet_pton(AF_INET, t, &a) != 1) {
            mt_printf(" invalid ip-address!\n\r");
            return;
        }
        // Host order, so that %x in the request puts the first number of the dotted address in the
        // top digits.
        ip = ntohl(a.s_addr);
    } else {
        ip = ntohl(RdPsysHostIpAddr());
    }
    const char* portText = mnt_getarglineII(args, 1, "port=");
    if (!portText) {
        mt_printf("port number was not specified!\n\r");
        return;
    }
    int port = atoi(portText);
    bool src = mnt_getargline(args, "src") != nullptr;
    bool tx = mnt_getargline(args, "tx") != nullptr;
    bool crypto = mnt_getargline(args, "crypto") != nullptr;
    bool decode = mnt_getargline(args, "decode") != nullptr;
    // "esp" wins when both packet types are given.
    i32 type = mnt_getargline(args, "esp") ? 1 : mnt_getargline(args, "udpencap") ? 2 : 0;
    // With neither word given the port decides by the usual pairing: even 5004 is taken as RTP,
    // odd 5005 as RTCP.
    bool rtcp = mnt_getargline(args, "rtcp") || (!mnt_getargline(args, "rtp") && (port & 1));
    long polls = 100;
    if (const char* w = mnt_getarglineII(args, 1, "wait=")) {
        // The console is held while polling: a wait is held to an hour at most.
        double secs = atof(w);
        // Written as a negated test so that a NaN, which atof accepts as text, also becomes 0.
        if (!(secs >= 0))
            secs = 0;
        if (secs > 3600)
            secs = 3600;
        polls = (long)(100 * secs);
    }
    char request[128];
    snprintf(request, sizeof request, "ip=%x port=%d %s dir=%s %s", ip, port, src ? "src" : "dest", tx ? "tx" : "rx",
             crypto ? "crypto" : "no");
    i32 r = prof_setRelayDump(request);
    if (r < 0) {
        mt_printf("mnt_ProcRelayDump, write, status=%d\n\r", (int)r);
        return;
    }
    char* text = nullptr;
    const char* frame = nullptr;
    for (long n = 0; n < polls; n++) {
        sleepUs(1000);
        // The reader leaves text alone when the file is empty, so the pointer freed in the last
        // round must not remain in it.
        text = nullptr;
        r = prof_getRelayMisc(&text, kDumpFile);
        if (r < 0) {
            mt_printf("mnt_ProcRelayDump, read, status=%d\n\r", (int)r);
            return;
        }
        const char* mark = text ? strstr(text, "packet:") : nullptr;
        if (mark && mark[7]) {
            // Points into text, seven characters past the start of "packet:". The loop leaves
            // without freeing text, which has to live until the last use of frame.
            frame = mark + 7;
            break;
        }
        free(text);
        text = nullptr;
    }
    if (frame) {
        // The frame ends at its last hexadecimal character (a line end after it is not part of it).
        size_t len = 0;
        while (isxdigit((unsigned char)frame[len]))
            len++;
        std::string hex(frame, len);
        // 32 digits make a row of 16 bytes, labelled with the byte offset: row 2 starts at digit
        // 64 and prints as 0020. An unpaired last digit is left out.
        for (size_t row = 0; row * 32 < len; row++) {
            std::string line;
            for (size_t i = row * 32; i + 1 < len && i < row * 32 + 32; i += 2) {
                line += ' ';
                line += hex[i];
                line += hex[i + 1];
            }
            mt_printf("%04x:%s\n\r", (unsigned)(row * 16), line.c_str());
            sleepUs(1);
        }
        std::vector<std::string> w = words(text, (size_t)(frame - 7 - text));
        long off = w.size() >= 7 ? strtol(w[6].c_str(), nullptr, 10) : 0;
        // Bounded before the cast, since the number comes from the driver's text; the decoder then
        // holds it inside the frame.
        i32 offset = off < 0 ? 0 : off > 0x7FFFFFFL ? 0x7FFFFFF : (i32)off;
        long long secs = 0;
        unsigned long usec = 0;
        if (w.size() >= 9) {
            secs = strtoll(w[8].c_str(), nullptr, 10);
            // Microseconds are read only when the seconds word ends in "l", where strtoll stops.
            // Words are never empty, so back() has a character to look at.
            if (w[8].back() == 'l' && w.size() >= 10)
                usec = strtoul(w[9].c_str(), nullptr, 10);
        }
        time_t t = (time_t)secs;
        struct tm tmv;
        memset(&tmv, 0, sizeof tmv);
        localtime_r(&t, &tmv);
        // The microseconds are split at the thousands: 123456 prints as 123.456.
        mt_printf("capture time: %04d/%02d/%02d, %02d:%02d:%02d-%u.%u \n\r", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, (unsigned)(usec / 1000), (unsigned)(usec % 1000));
        // Uses the copy in hex, not frame: the decoder takes the frame's length from strlen, and
        // text after the last digit would be counted as captured bytes.
        if (decode)
            mnt_DecodeRelayFrame(hex.c_str(), offset, type, rtcp);
    }
    free(text);
    prof_setRelayDump("stop");
}
