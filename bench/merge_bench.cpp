// Installer figures: a merged file of a 4 MB application image (stored, then gzip-compressed)
// and 50 small files for /etc, installed by DeMergeFile, beside the same work done by hand
// in the same run: "gzip -d" of the image (or a copy of it, for the stored one) and copies of
// the 50 files into new files, each with fsync. Median of several rounds. Runs in a board root under
// $TMPDIR (or /tmp), removed at the end.
#include "bench/bench_args.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "management/merge_file.h"
#include "platform/board_root.h"

namespace {

// Odd, so the median is the true middle round: the fourth of seven.
constexpr int kRounds = 7;
constexpr int kFiles = 50;
constexpr size_t kImage = 4 << 20;

// A string used as a byte buffer. It may hold zero bytes, so its length must come from size() and
// never from a terminator.
typedef std::string Bytes;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Ends the program if the file cannot be opened or takes fewer bytes than given, since a round is
// pointless without its input.
void WriteFile(const std::string& path, const Bytes& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

Bytes Gzip(const Bytes& data)
{
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own,
    // which "gzip -d" needs to read the result.
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream and gives the worst case size, so the single
    // deflate call with Z_FINISH has room for everything. The surplus is cut off afterwards by
    // total_out.
    Bytes out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = (Bytef*)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = (Bytef*)&out[0];
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Builds one member: the fixed-size header followed by the data as stored.
Bytes Member(u16 type, const Bytes& data, const char* name, bool gz)
{
    Bytes stored = gz ? Gzip(data) : data;
    MergedRomMember m;
    std::memset(&m, 0, sizeof m);
    std::memcpy(m.tag, "ALYH", 4);
    m.type = type;
    m.compress = gz ? 1 : 0;
    std::memcpy(m.version, "0001", 4);
    // At most 15 characters are copied into the zeroed field, so name[15] stays zero as terminator
    // and the bytes from 16 on are free for the size below.
    std::strncpy(reinterpret_cast<char*>(m.name), name, 15);
    // A compressed member carries its unpacked size, high byte first, behind the name: 4 MB is
    // 0x00400000, stored as 00 40 00 00. An uncompressed one leaves these bytes zero.
    if (gz) {
        u32 n = (u32)data.size();
        m.name[16] = (u8)(n >> 24);
        m.name[17] = (u8)(n >> 16);
        m.name[18] = (u8)(n >> 8);
        m.name[19] = (u8)n;
    }
    // The size in the file, after compression if there is any, which is the distance to the next
    // member.
    m.length = (u32)stored.size();
    u8 raw[MERGED_ROM_MEMBER_SIZE];
    MergedRomMemberWrite(m, raw);
    return Bytes(reinterpret_cast<char*>(raw), sizeof raw) + stored;
}

// Puts the file header before finished members. Length and CRC cover the whole body, member
// headers included, but not this header, so the body must be complete first. count must match the
// members in it.
Bytes Merged(const Bytes& body, u16 count)
{
    MergedRomHeader h;
    std::memcpy(h.magic, "KorvoROM", 8);
    h.revision = 1;
    h.count = count;
    h.length = (u32)body.size();
    h.crc = (u32)crc32(0, (const Bytef*)body.data(), (uInt)body.size());
    u8 raw[MERGED_ROM_HEADER_SIZE];
    MergedRomHeaderWrite(h, raw);
    return Bytes(reinterpret_cast<char*>(raw), sizeof raw) + body;
}

void CopySync(const std::string& from, const std::string& to)
{
    int in = open(from.c_str(), O_RDONLY);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char buf[65536];
    ssize_t n;
    while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, (size_t)n) != n)
            break;
    if (out >= 0) {
        // Keeps the flush inside the measured time; without it the copy could end with data only
        // in the page cache.
        fsync(out);
        close(out);
    }
    if (in >= 0)
        close(in);
}

// Flushes a file another process wrote. fsync acts on the file and not on the descriptor's own
// writes, so a read-only descriptor is enough.
void SyncFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Sorts its own copy, so the caller's rounds keep their order. v must not be empty; with seven
// rounds it returns v[3].
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    BenchArgs(argc, argv,
              "usage: merge_bench\n"
              "  Installs a merged file (a 4 MB image, stored and gzip-compressed, and 50 small files)\n"
              "  beside gzip -d and plain copies of the same; median of several rounds.\n",
              0);
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexa-merge-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated buffer.
    std::vector<char> tmpl(base.begin(), base.end());
    tmpl.push_back(0);
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string root = tmpl.data();
    // Parents come before their children, because mkdir makes one level only. /src and /out serve
    // the work by hand.
    for (const char* d : {"/home", "/home/http", "/etc", "/src", "/out"})
        mkdir((root + d).c_str(), 0755);
    brd_set_root(root);

    // An image that compresses about as a program does: runs of text and varying bytes.
    Bytes image(kImage, '\0');
    // A fixed seed gives the same image, and so the same compressed size, in every run. The u32
    // arithmetic wraps by design.
    u32 x = 12345;
    for (size_t i = 0; i < kImage; i++) {
        x = x * 1103515245u + 12345u;
        // Every third block of 64 bytes is text: bytes 0 to 63, then 192 to 255. The others take
        // six bits from the top byte of x, as the low bits of such a generator repeat quickly.
        image[i] = (i / 64) % 3 == 0 ? (char)("gateway program text "[i % 21]) : (char)(x >> 24 & 0x3F);
    }
    std::vector<Bytes> small;
    // Sizes grow from 2000 to 6753 bytes (2000 + 97 * 49).
    for (int i = 0; i < kFiles; i++)
        small.push_back(Bytes(2000 + 97 * i, (char)('a' + i % 26)));
    WriteFile(root + "/src/image", image);
    Bytes gz = Gzip(image);
    WriteFile(root + "/src/image.gz", gz);
    for (int i = 0; i < kFiles; i++)
        WriteFile(root + "/src/f" + std::to_string(i) + ".cfg", small[i]);

    std::printf("merge_bench: image %zu bytes (gzip %zu), %d files of %zu..%zu bytes, median of %d\n", image.size(),
                gz.size(), kFiles, small.front().size(), small.back().size(), kRounds);
    // By hand, once per round: "gzip -d" of the image and copies of the 50 files (the
    // anchor), and a plain copy of the image with the same copies.
    auto byHand = [&](bool gunzip) {
        // New files, as the installer's are.
        unlink((root + "/out/image").c_str());
        for (int i = 0; i < kFiles; i++)
            unlink((root + "/out/f" + std::to_string(i) + ".cfg").c_str());
        // Started after the old files are gone, so their removal is not measured.
        double t0 = Now();
        if (gunzip) {
            // With -c the compressed source stays in place for the next round. The time includes
            // starting the shell and gzip.
            std::string cmd = "gzip -dc '" + root + "/src/image.gz' > '" + root + "/out/image'";
            if (std::system(cmd.c_str()) != 0)
                std::exit(1);
            SyncFile(root + "/out/image");
        } else {
            CopySync(root + "/src/image", root + "/out/image");
        }
        for (int i = 0; i < kFiles; i++)
            CopySync(root + "/src/f" + std::to_string(i) + ".cfg", root + "/out/f" + std::to_string(i) + ".cfg");
        return Now() - t0;
    };
    // Index 0 is the stored image and 1 the compressed one; by hand these are the plain copy and
    // gzip -d.
    std::vector<double> inst[2], hand[2];
    Bytes files[2];
    // The image is the first member and the only one ever compressed; with the 50 small files that
    // makes a count of 51.
    for (int c = 0; c < 2; c++) {
        Bytes body = Member(MR_APPROM, image, "app.rom", c == 1);
        for (int i = 0; i < kFiles; i++)
            body += Member(MR_ETC, small[i], ("f" + std::to_string(i) + ".cfg").c_str(), false);
        files[c] = Merged(body, kFiles + 1);
    }
    for (int r = 0; r < kRounds; r++) {
        // Both kinds run in each round, next to their counterpart by hand, so a slow spell of the
        // machine does not fall on one of them alone.
        for (int c = 0; c < 2; c++) {
            WriteFile(root + "/home/http/up.rom", files[c]);
            // Set again before each install, so that all of them start from the same value.
            giActiveWorkingRomDir = 1;
            double t0 = Now();
            // These paths carry no root prefix, unlike those given to WriteFile: the installer
            // works below the board root set earlier. Only a result of 1 counts as success.
            i32 res = DeMergeFile("/home/http", "/home/http/up.rom", 0);
            inst[c].push_back(Now() - t0);
            if (res != 1) {
                std::fprintf(stderr, "merge_bench: install failed (%d)\n", (int)res);
                return 1;
            }
            hand[c].push_back(byHand(c == 1));
        }
    }
    // Both installs are compared with this one figure: an anchor of 40 ms and an install of 50 ms
    // print a ratio of 1.25.
    double anchor = Median(hand[1]);
    std::printf("  by hand: gzip -d + 50 copies, fsync   %7.1f ms (the anchor)\n", anchor * 1e3);
    std::printf("  by hand: copy + 50 copies, fsync      %7.1f ms\n", Median(hand[0]) * 1e3);
    std::printf("  install, image stored                %7.1f ms   ratio %.2f to the anchor, %.2f to the plain copy\n",
                Median(inst[0]) * 1e3, Median(inst[0]) / anchor, Median(inst[0]) / Median(hand[0]));
    std::printf("  install, image gzip                  %7.1f ms   ratio %.2f to the anchor\n", Median(inst[1]) * 1e3,
                Median(inst[1]) / anchor);
    brd_set_root("");
    std::string rm = "rm -rf '" + root + "'";
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
