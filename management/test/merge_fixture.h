// Building merged files and containers byte by byte for the installer's tests, from the
// format alone (not with the product's writers), and a scratch board root.
#ifndef VEXA_MANAGEMENT_TEST_MERGE_FIXTURE_H
#define VEXA_MANAGEMENT_TEST_MERGE_FIXTURE_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "management/merge_file.h"
#include "platform/board_root.h"
#include "platform/li_print.h"
#include "platform/test/printed_text.h"

// Strings serve as byte buffers and may hold NULs, so literals with embedded zeros need an
// explicit length and sizes come from size().
typedef std::string Bytes;

// Appends the low n bytes of v, highest first: 0x0102 with n = 2 adds 01 02. n may be at most 4,
// the width of v.
inline void PutBe(Bytes& b, u32 v, int n)
{
    for (int i = n - 1; i >= 0; i--)
        b += (char)(u8)(v >> (8 * i));
}

inline Bytes Gzip(const Bytes& data)
{
    z_stream z{};
    // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one.
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the stream settings, so it is taken after the init call. With that much
    // room, a single deflate call with Z_FINISH completes the stream.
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

struct MemberOpt {
    std::string version = "0001";
    bool gzip = false;
    u8 dev[4] = {0, 0, 0, 0}; // bytes 16..19 of the name field for type 7
    const char* tag = "ALYH";
    long declared = -1; // inflated length to declare (default: the real one)
};

// Builds a 36-byte header (tag 4, type 2, gzip flag 2, version 4, name field 20, stored length 4)
// followed by the data. Nothing is validated, so tests can build wrong members on purpose.
inline Bytes Member(u16 type, const Bytes& data, const std::string& name, MemberOpt o = MemberOpt())
{
    Bytes stored = o.gzip ? Gzip(data) : data;
    Bytes h(o.tag, 4);
    PutBe(h, type, 2);
    PutBe(h, o.gzip ? 1 : 0, 2);
    // Pads a short version with zeros on the right and cuts a long one: "12" becomes "1200".
    h += (o.version + "0000").substr(0, 4);
    Bytes field(20, '\0');
    // A name of 20 or more characters fills the field with no terminating NUL.
    field.replace(0, name.size() < 20 ? name.size() : 20, name.substr(0, 20));
    if (type == MR_HOME)
        for (int i = 0; i < 4; i++)
            field[16 + i] = (char)o.dev[i];
    // Comes after the device bytes because both use bytes 16 to 19: in a gzipped MR_HOME member
    // the inflated length wins.
    if (o.gzip) {
        Bytes len;
        PutBe(len, o.declared >= 0 ? (u32)o.declared : (u32)data.size(), 4);
        field.replace(16, 4, len);
    }
    h += field;
    // The length counts the bytes in the file, so for gzip it is the compressed size.
    PutBe(h, (u32)stored.size(), 4);
    return h + stored;
}

// Builds the 32-byte header and the body: revision at byte 10, count at 16, body length at 24, CRC
// at 28. A count of 0 or more overrides the real number of members, while length and CRC still
// match the body, so only the walk can notice.
inline Bytes Merged(const std::vector<Bytes>& members, u8 revision = 1, int count = -1)
{
    Bytes body;
    for (const Bytes& m : members)
        body += m;
    Bytes h("KorvoROM", 8);
    h += Bytes(2, '\0');
    h += (char)revision;
    h += Bytes(5, '\0');
    PutBe(h, count < 0 ? (u32)members.size() : (u32)count, 2);
    h += Bytes(6, '\0');
    PutBe(h, (u32)body.size(), 4);
    PutBe(h, (u32)crc32(0, (const Bytef*)body.data(), (uInt)body.size()), 4);
    return h + body;
}

// A container entry and a whole container (count as given).
inline Bytes Entry(const std::string& name, const Bytes& data, long sizeField = -1)
{
    Bytes e;
    // This length covers the 4-byte size field and the name, not itself or the data: the name "ab"
    // gives 6.
    PutBe(e, 4 + (u32)name.size(), 2);
    PutBe(e, sizeField >= 0 ? (u32)sizeField : (u32)data.size(), 4);
    return e + name + data;
}

inline Bytes Container(u16 count, const std::vector<Bytes>& entries)
{
    Bytes c;
    PutBe(c, count, 2);
    for (const Bytes& e : entries)
        c += e;
    return c;
}

inline Bytes HexBytes(const std::string& hex)
{
    Bytes b;
    // Takes digits in pairs without separators, so "0aff" gives two bytes; an odd last digit is
    // ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return b;
}

// A scratch board root with the board's directories, the console print channel open for
// reading back, and the installer's state reset.
class MergeRoot {
public:
    MergeRoot()
    {
        char tmpl[] = "/tmp/vexa-merge-XXXXXX";
        // mkdtemp fills in the template in place, so tmpl holds the real path only after a
        // successful call.
        root_ = mkdtemp(tmpl) ? tmpl : "";
        // Parents come before their children, since mkdir creates one level at a time.
        for (const char* d : {"/home", "/home/http", "/etc", "/dev", "/nand1", "/nand1/ppt", "/nand1/ppt/3"})
            mkdir((root_ + d).c_str(), 0755);
        brd_set_root(root_);
        // No running bank is set by default; a test that needs one sets it after this constructor.
        giActiveWorkingRomDir = -1;
        g_InvalidNandSize = 0;
        LI_PrnInitialize(0);
        LI_OpenPrint(0, 2, 262144, 0);
    }
    ~MergeRoot()
    {
        LI_ClosePrint(0);
        brd_set_root("");
        // Skips the removal when no directory was created.
        if (!root_.empty())
            system(("rm -rf '" + root_ + "'").c_str());
    }
    std::string host(const std::string& boardPath) const { return root_ + boardPath; }
    void put(const std::string& boardPath, const Bytes& data, mode_t mode = 0644) const
    {
        // The stream is a temporary, so the file is flushed and closed before chmod, which then
        // sets the exact mode whatever the umask.
        std::ofstream(host(boardPath), std::ios::binary) << data;
        chmod(host(boardPath).c_str(), mode);
    }
    // Follows symlinks and returns an empty string for a missing file, so use exists() to tell
    // missing from empty.
    Bytes get(const std::string& boardPath) const
    {
        std::ifstream f(host(boardPath), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    bool exists(const std::string& boardPath) const
    {
        struct stat st;
        // lstat looks at the link itself, so a dangling symlink still counts as existing.
        return lstat(host(boardPath).c_str(), &st) == 0;
    }
    mode_t mode(const std::string& boardPath) const
    {
        struct stat st;
        // Keeps the permission bits without the file type; a missing file gives 0.
        return lstat(host(boardPath).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // Installs data as the merged file "/home/http/up.rom"; the installer's result.
    i32 install(const Bytes& data, i32 removeAfter = 1) const
    {
        put("/home/http/up.rom", data);
        return DeMergeFile("/home/http", "/home/http/up.rom", removeAfter);
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

#endif
