// Unpacking the tar member of a merged file (ustar, GNU long names, pax path records).
//
// Safe by construction rather than by a shell command: names that are absolute or contain
// ".." are refused, every directory on the way is opened without following links (so a link
// an earlier entry made cannot lead a later one out of the target), symbolic links must
// stay inside the target, hard links may only name entries inside it, and device nodes are
// recorded as board_node.h says, never made. Files are created 0644, or 0755 when the
// archive marks them executable; directories 0755. The first refused or damaged entry ends
// the unpacking (entries before it stay).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "management/merge_file.h"
#include "platform/board_root.h"

namespace {

// Walks a tar archive in 512-byte blocks and recreates its entries below a target directory.
// MergeUntar opens both and passes the descriptors to unpack, which checks each header, applies
// any longer name that earlier metadata entries supplied, and makes the entry relative to the
// directory openParent returns. The archive's file position is shared by all the steps: each
// branch that goes on must leave it at the next header, so data and padding are consumed even for
// entries that need neither. g_say holds the message sink of the latest MergeUntar call.
constexpr u32 kBlock = 512;
constexpr u64 kMaxMeta = 65536; // long names and pax records

MergeSay g_say = nullptr;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    // Cuts the message at 511 characters, whatever the length of the entry name in it.
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (g_say)
        g_say(text);
    else
        MergeFile_printf("%s", text);
}

// Owns one descriptor and closes it on every way out of a scope, which the many early returns in
// unpack rely on. Copying is barred because two owners would close the same number twice; -1
// stands for a failed open.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// True only when all n bytes arrived: short reads are continued, and an end of file before the
// last byte is a failure.
bool readAll(int fd, void* buf, size_t n)
{
    u8* p = static_cast<u8*>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool skipBytes(int fd, u64 n)
{
    // lseek may move beyond the end of the file without an error, so a cut in the skipped part
    // shows only when the next header cannot be read.
    off_t at = lseek(fd, 0, SEEK_CUR);
    return at >= 0 && lseek(fd, at + (off_t)n, SEEK_SET) == at + (off_t)n;
}

// Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
u64 padded(u64 n) { return (n + kBlock - 1) / kBlock * kBlock; }

// A numeric field: octal text, or base 256 when its first byte has the top bit set.
bool number(const u8* f, size_t len, u64& v)
{
    v = 0;
    if (f[0] & 0x80) {
        for (size_t i = 1; i < len; i++) {
            // This bound and the one in the octal loop keep the result below 2^63, so at + size in
            // unpack cannot wrap around.
            if (v >> 55)
                return false;
            v = v << 8 | f[i];
        }
        // The first byte must be exactly 0x80; other bits in it would mean a negative or a larger
        // value, and both are refused.
        return !(f[0] & 0x7F);
    }
    size_t i = 0;
    while (i < len && f[i] == ' ')
        i++;
    bool any = false;
    for (; i < len && f[i] >= '0' && f[i] <= '7'; i++) {
        if (v >> 60)
            return false;
        v = v * 8 + (u64)(f[i] - '0');
        any = true;
    }
    for (; i < len; i++)
        if (f[i] != ' ' && f[i] != 0)
            return false;
    // A field without a digit is no number. "0000644" and a NUL gives 420, while eight NULs give
    // false.
    return any;
}

// A name that fills its field has no terminating NUL, so the length bounds the scan.
std::string field(const u8* f, size_t len)
{
    size_t n = 0;
    while (n < len && f[n])
        n++;
    return std::string(reinterpret_cast<const char*>(f), n);
}

bool checksumOk(const u8* h)
{
    u64 stored;
    if (!number(h + 148, 8, stored))
        return false;
    u64 sum = 0;
    // The checksum's own eight bytes count as spaces, as they did when the sum was made. A block
    // of zeros fails this test because its field holds no digit, so unpack must look for the end
    // block first.
    for (u32 i = 0; i < kBlock; i++)
        sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum == stored;
}

// Splits an archive path into its components; false when it is absolute or climbs out.
bool components(const std::string& path, std::vector<std::string>& out)
{
    out.clear();
    if (path.empty() || path[0] == '/')
        return false;
    size_t i = 0;
    // Running up to and including path.size() turns a trailing slash into an empty last piece,
    // which is skipped. "./a//b/" gives a and b; "." gives no component, which unpack takes for
    // the target directory itself.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string c = path.substr(i, j - i);
        // Refused wherever it stands, so even "a/../b", which would stay inside, fails.
        if (c == "..")
            return false;
        if (!c.empty() && c != ".") {
            // unsigned char keeps bytes from 0x80 up out of the control range, so UTF-8 names
            // pass.
            for (unsigned char ch : c)
                if (ch < 0x20 || ch == 0x7F)
                    return false;
            out.push_back(c);
        }
        i = j + 1;
    }
    return true;
}

// Opens the directory that holds the last component, creating missing directories on the
// way when create is set; never follows a link.
int openParent(int top, const std::vector<std::string>& comps, bool create)
{
    // A duplicate, so the loop can close each directory as it moves on while top stays open for
    // the caller. For a single component the duplicate itself is returned; the caller owns the
    // result.
    int cur = dup(top);
    for (size_t i = 0; cur >= 0 && i + 1 < comps.size(); i++) {
        // EEXIST is let through because the openat below judges what stands there: a plain file or
        // a link fails it.
        if (create && mkdirat(cur, comps[i].c_str(), 0755) != 0 && errno != EEXIST) {
            close(cur);
            return -1;
        }
        int next = openat(cur, comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(cur);
        cur = next;
    }
    return cur;
}

// A symbolic link's target must resolve inside the target directory from where it sits.
bool linkStaysInside(const std::vector<std::string>& at, const std::string& target)
{
    if (target.empty() || target[0] == '/')
        return false;
    // Counts the directories between the link and the target's top. A link at a/b/c starts at 2,
    // so "../../x" goes 1, 0, 1 and passes, while "../../../x" reaches -1 and is refused, whatever
    // follows.
    long depth = (long)at.size() - 1;
    size_t i = 0;
    while (i <= target.size()) {
        size_t j = target.find('/', i);
        if (j == std::string::npos)
            j = target.size();
        std::string c = target.substr(i, j - i);
        if (c == "..") {
            if (--depth < 0)
                return false;
        } else if (!c.empty() && c != ".") {
            depth++;
        }
        i = j + 1;
    }
    return true;
}

// Removes what stands at the leaf so that a new entry replaces it (a directory stays).
void clearLeaf(int parent, const std::string& leaf)
{
    struct stat st;
    // Looks at the link itself, so a link is removed and not what it points to. A directory left
    // standing makes the creation that follows fail, which ends the unpacking.
    if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        unlinkat(parent, leaf.c_str(), 0);
}

bool writeFile(int tar, int parent, const std::string& leaf, u64 size, mode_t mode)
{
    clearLeaf(parent, leaf);
    // O_EXCL works only because clearLeaf has freed the name. The new file is a new inode, so
    // other hard links to the replaced file keep their old content.
    Fd out(openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0)
        return false;
    std::vector<u8> buf(MERGE_PIECE);
    while (size > 0) {
        size_t n = size < buf.size() ? (size_t)size : buf.size();
        if (!readAll(tar, buf.data(), n) || MergeFileWrite(out.fd, (u32)n, buf.data()) != (i32)n)
            return false;
        size -= n;
    }
    // The mode given to openat is reduced by the umask; fchmod sets it in full.
    return fchmod(out.fd, mode) == 0;
}

// Parses pax records ("LEN key=value\n") for the path and link path.
bool paxRecords(const std::string& d, std::string& path, std::string& link)
{
    size_t i = 0;
    while (i < d.size()) {
        size_t sp = d.find(' ', i);
        if (sp == std::string::npos)
            return false;
        unsigned long len = 0;
        for (size_t k = i; k < sp; k++) {
            // Testing len before each further digit stops it from growing past the data and
            // overflowing.
            if (d[k] < '0' || d[k] > '9' || len > d.size())
                return false;
            len = len * 10 + (unsigned long)(d[k] - '0');
        }
        // LEN counts the whole record, its own digits, the space and the newline included: "17
        // path=dir/file\n" is 17 bytes. It must reach past the space, or the length computed for
        // rec below would wrap; here that is 17 - 2 - 2 = 13 characters, "path=dir/file".
        if (len <= sp - i + 1 || i + len > d.size() || d[i + len - 1] != '\n')
            return false;
        std::string rec = d.substr(sp + 1, i + len - sp - 2);
        size_t eq = rec.find('=');
        if (eq == std::string::npos)
            return false;
        std::string key = rec.substr(0, eq);
        if (key == "path")
            path = rec.substr(eq + 1);
        else if (key == "linkpath")
            link = rec.substr(eq + 1);
        i += len;
    }
    return true;
}

bool refuse(const std::string& name, const char* why)
{
    say("DeMerge:: TAR entry [%s] refused: %s \r\n", name.c_str(), why);
    return false;
}

bool unpack(int tar, int top, u64 tarSize)
{
    std::string longName, longLink, paxPath, paxLink;
    u8 h[kBlock];
    for (;;) {
        if (!readAll(tar, h, kBlock))
            return refuse("", "archive ends without its end blocks");
        // The first block of zeros ends the walk with success; what follows it is not read.
        bool zero = true;
        for (u8 b : h)
            zero = zero && b == 0;
        if (zero)
            return true;
        if (!checksumOk(h))
            return refuse("", "damaged header");
        u64 size;
        if (!number(h + 124, 12, size))
            return refuse("", "damaged size");
        off_t at = lseek(tar, 0, SEEK_CUR);
        // Applies to every kind of entry, so the sizes used below lie within the file.
        if (at < 0 || (u64)at + size > tarSize)
            return refuse("", "entry runs past the end");
        char type = (char)h[156];
        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            // The archive states this size itself, so it is bounded before a buffer of that size
            // is made.
            if (size > kMaxMeta)
                return refuse("", "metadata too long");
            std::string d((size_t)size, '\0');
            // The data is already read, so only the padding is left: 700 bytes fill 1024, and 324
            // are skipped.
            if (!readAll(tar, &d[0], (size_t)size) || !skipBytes(tar, padded(size) - size))
                return refuse("", "archive cut short");
            if (type == 'L')
                longName = field(reinterpret_cast<const u8*>(d.data()), d.size());
            else if (type == 'K')
                longLink = field(reinterpret_cast<const u8*>(d.data()), d.size());
            else if (type == 'x' && !paxRecords(d, paxPath, paxLink))
                return refuse("", "damaged pax header");
            // The names stay set across this jump, so several metadata entries in a row can
            // describe the one entry after them. A 'g' record is read but not used.
            continue;
        }
        std::string name = field(h, 100);
        if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345])
            name = field(h + 345, 155) + "/" + name;
        // Later assignments win: the header's name gives way to the GNU long name, and that to the
        // pax path. The link name follows the same order.
        if (!longName.empty())
            name = longName;
        if (!paxPath.empty())
            name = paxPath;
        std::string link = field(h + 157, 100);
        if (!longLink.empty())
            link = longLink;
        if (!paxLink.empty())
            link = paxLink;
        // Dropped as soon as they are used; otherwise the next entry would be written under this
        // one's name.
        longName.clear();
        longLink.clear();
        paxPath.clear();
        paxLink.clear();

        std::vector<std::string> comps;
        if (!components(name, comps))
            return refuse(name, "path leaves the target");
        u64 mode = 0;
        // The result is not tested: the mode only chooses between 0755 and 0644 for a file.
        number(h + 100, 8, mode);
        bool ok = true;
        if (comps.empty()) {
            ok = skipBytes(tar, padded(size)); // the target directory itself
        } else {
            // Done before the kind is looked at, so even an entry that is passed over leaves its
            // parent directories behind.
            Fd parent(openParent(top, comps, true));
            const std::string& leaf = comps.back();
            if (parent.fd < 0)
                return refuse(name, "directory on the way cannot be made or is a link");
            switch (type) {
            case '0':
            case '\0':
            case '7':
                // One execute bit is enough: 0744 & 0111 is 0100, so the file becomes 0755, while
                // 0644 gives 0. writeFile has consumed the data, which leaves the padding.
                ok = writeFile(tar, parent.fd, leaf, size, (mode & 0111) ? 0755 : 0644) &&
                     skipBytes(tar, padded(size) - size);
                break;
            case '5': {
                struct stat st;
                // A directory that already exists is accepted with its contents, but a link to a
                // directory is not.
                if (mkdirat(parent.fd, leaf.c_str(), 0755) != 0 &&
                    !(errno == EEXIST && fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISDIR(st.st_mode)))
                    return refuse(name, "directory cannot be made");
                ok = skipBytes(tar, padded(size));
                break;
            }
            case '2':
                // Checked before clearLeaf, so a refused link leaves the present file in place.
                if (!linkStaysInside(comps, link))
                    return refuse(name, "link leads out of the target");
                clearLeaf(parent.fd, leaf);
                ok = symlinkat(link.c_str(), parent.fd, leaf.c_str()) == 0 && skipBytes(tar, padded(size));
                break;
            case '1': {
                std::vector<std::string> src;
                if (!components(link, src) || src.empty())
                    return refuse(name, "link leads out of the target");
                // Nothing is created on the way to the source: a hard link can only name what is
                // already there.
                Fd srcParent(openParent(top, src, false));
                if (srcParent.fd < 0)
                    return refuse(name, "link source not found");
                clearLeaf(parent.fd, leaf);
                // With flags 0 a source that is itself a symbolic link is linked as a link and not
                // followed.
                ok = linkat(srcParent.fd, src.back().c_str(), parent.fd, leaf.c_str(), 0) == 0 &&
                     skipBytes(tar, padded(size));
                break;
            }
            case '3':
            case '4': {
                // Recorded, never made (see platform/board_node.h).
                u64 major = 0, minor = 0;
                number(h + 329, 8, major);
                number(h + 337, 8, minor);
                // Type '3' with major 4 and minor 64 gives the line "char 4 64".
                std::string rec = std::string(type == '4' ? "block " : "char ") + std::to_string(major) + " " +
                                  std::to_string(minor) + "\n";
                clearLeaf(parent.fd, leaf);
                Fd node(openat(parent.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
                ok = node.fd >= 0 && MergeFileWrite(node.fd, (u32)rec.size(), rec.data()) == (i32)rec.size() &&
                     skipBytes(tar, padded(size));
                break;
            }
            default:
                say("DeMerge:: TAR entry [%s] of kind %c passed over \r\n", name.c_str(), type);
                // An unknown kind is no failure; its data is skipped so that the next header is
                // found.
                ok = skipBytes(tar, padded(size));
                break;
            }
        }
        if (!ok)
            return refuse(name, "cannot be written");
    }
}

} // namespace

i32 MergeUntar(const char* tarPath, const char* dir, MergeSay sayTo)
{
    g_say = sayTo;
    if (!tarPath || !dir)
        return 0;
    Fd tar(open(brd_path(tarPath).c_str(), O_RDONLY | O_CLOEXEC));
    Fd top(open(brd_path(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    // The target directory must already exist. These early failures return 0 silently, whereas a
    // failure in unpack has been reported through refuse.
    if (tar.fd < 0 || top.fd < 0 || fstat(tar.fd, &st) != 0)
        return 0;
    return unpack(tar.fd, top.fd, (u64)st.st_size) ? 1 : 0;
}
