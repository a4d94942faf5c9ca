// File routines of the installer and the container unpackers, the byte-wise header codecs,
// the CRC of a file and the atomic file replacement.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "management/merge_file.h"
#include "platform/board_root.h"
#include "platform/mt_print.h"

namespace {
// Converts merged-file headers between bytes and structs and gives the installer its file
// primitives: retried reads and writes, CRC, copy and replacement that survives a power cut.
// Replacement writes and syncs a temporary file, then hands it to the commit routine, which
// renames it and syncs the directory; that order is what keeps the old file until the new one is
// complete. Copying and the CRC run on the same read routine and pause between pieces. The hook
// here is the one piece of shared state; while it is null, reported steps do nothing.
MergeStepHook g_stepHook = nullptr;

// Shifting single bytes keeps the result independent of the processor's byte order and of the
// buffer's alignment.
u16 be16(const u8* b) { return (u16)(b[0] << 8 | b[1]); }
u32 be32(const u8* b) { return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3]; }
void put16(u8* b, u16 v)
{
    b[0] = (u8)(v >> 8);
    b[1] = (u8)v;
}
void put32(u8* b, u32 v)
{
    b[0] = (u8)(v >> 24);
    b[1] = (u8)(v >> 16);
    b[2] = (u8)(v >> 8);
    b[3] = (u8)v;
}

// "/etc/autoload" gives "/etc", "/x" gives "/" rather than an empty string, and a name without a
// slash gives the current directory.
std::string dirOf(const std::string& path)
{
    size_t s = path.rfind('/');
    if (s == std::string::npos)
        return ".";
    return s == 0 ? "/" : path.substr(0, s);
}

// A rename is an entry in the directory, so syncing the file alone does not make the new name
// durable.
bool syncDir(const std::string& hostDir)
{
    int d = open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0)
        return false;
    bool ok = fsync(d) == 0;
    close(d);
    return ok;
}
} // namespace

// b must hold 32 bytes. Nothing is validated here, not even the magic; values are taken as they
// stand.
MergedRomHeader MergedRomHeaderRead(const u8* b)
{
    MergedRomHeader h;
    std::memcpy(h.magic, b, 8);
    h.revision = b[10];
    h.count = be16(b + 16);
    h.length = be32(b + 24);
    h.crc = be32(b + 28);
    return h;
}

void MergedRomHeaderWrite(const MergedRomHeader& h, u8* b)
{
    // Bytes without a field, such as 8, 9 and 11 to 15, are written as zero.
    std::memset(b, 0, MERGED_ROM_HEADER_SIZE);
    std::memcpy(b, h.magic, 8);
    b[10] = h.revision;
    put16(b + 16, h.count);
    put32(b + 24, h.length);
    put32(b + 28, h.crc);
}

MergedRomMember MergedRomMemberRead(const u8* b)
{
    MergedRomMember m;
    std::memcpy(m.tag, b, 4);
    m.type = be16(b + 4);
    m.compress = be16(b + 6);
    std::memcpy(m.version, b + 8, 4);
    std::memcpy(m.name, b + 12, 20);
    m.length = be32(b + 32);
    return m;
}

void MergedRomMemberWrite(const MergedRomMember& m, u8* b)
{
    std::memcpy(b, m.tag, 4);
    put16(b + 4, m.type);
    put16(b + 6, m.compress);
    std::memcpy(b + 8, m.version, 4);
    std::memcpy(b + 12, m.name, 20);
    put32(b + 32, m.length);
}

bool MergeNameIsSafe(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    // As unsigned char, bytes from 0x80 up pass; as signed values they would fall below 0x20 and
    // be refused.
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}

void MergePause(unsigned us)
{
    // A pause of the length asked for: the thread's default timer slack (50 µs) would make
    // every short pause several times longer and an installation of thousands of pieces
    // seconds slower.
    int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    // The slack is in nanoseconds, so this is 1 µs.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    // us must stay below 1000000, because nanosleep rejects a nanosecond part of a whole second or
    // more.
    timespec t{0, (long)us * 1000L};
    // An interrupted sleep leaves the remaining time in t, so the loop sleeps only the rest.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    if (slack > 0)
        prctl(PR_SET_TIMERSLACK, (unsigned long)slack, 0, 0, 0);
}

void MergeSetStepHook(MergeStepHook hook) { g_stepHook = hook; }

void MergeStep(const char* step)
{
    if (g_stepHook)
        g_stepHook(step);
}

i32 MergeFile_printf(const char* format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The finished text goes through "%s" so that a percent sign in it is not read as a format
    // again. Text beyond 1023 characters is cut.
    return mt_printf("%s", text);
}

i32 MergeFileOpen(const char* path, i32 flags)
{
    if (!path)
        return -1;
    std::string host = brd_path(path);
    // Created files replace what was there (the old file's mode and links are not kept).
    if ((flags & O_CREAT) && (flags & O_ACCMODE) == O_RDWR)
        unlink(host.c_str());
    int fd = open(host.c_str(), flags | O_CLOEXEC, 0644);
    return fd < 0 ? -1 : fd;
}

// Returns what one successful read gives, which may be less than length, and 0 at the end of the
// file. Only errors are retried, up to 51 reads in all, so callers needing an exact amount must
// compare the result.
i32 MergeFileRead(i32 fd, u32 length, void* buffer)
{
    ssize_t n = -1;
    for (int tries = 0; tries <= 50; tries++) {
        n = read(fd, buffer, length);
        if (n >= 0)
            return (i32)n;
        // A bad descriptor cannot recover, so retrying would only waste time.
        if (errno == EBADF)
            break;
        MergeFile_printf("DeMerge:: MergeFileRead - Read Error \r\n");
        MergePause(2);
    }
    return (i32)n;
}

// Short writes are continued from where they stopped, within 51 calls. The result is either the
// full length or -1; a partial count is not reported, though those bytes may already be in the
// file.
i32 MergeFileWrite(i32 fd, u32 length, const void* buffer)
{
    const u8* p = static_cast<const u8*>(buffer);
    u32 done = 0;
    ssize_t last = -1;
    for (int calls = 0; calls < 51 && done < length; calls++) {
        last = write(fd, p + done, length - done);
        if (last > 0)
            done += (u32)last;
        else
            MergePause(2);
    }
    if (done == length)
        return (i32)length;
    return last < 0 ? (i32)last : -1;
}

i32 MergeFileSeek(i32 fd, i32 offset, i32 origin)
{
    off_t r = lseek(fd, (off_t)offset, origin);
    return r < 0 ? -1 : (i32)r;
}

void MergeFileClose(i32 fd)
{
    if (fd >= 0)
        close(fd);
}

i32 MergeFileRemove(const char* path)
{
    if (!path)
        return -1;
    if (unlink(brd_path(path).c_str()) != 0) {
        int e = errno;
        if (e == ENOENT)
            return 0; // nothing to remove is not an error of the caller
        MergeFile_printf(" MergeFileRemove error [%d]!\r\n", e);
        return -1;
    }
    return 0;
}

u64 MergeGetDirFreeSize(const char* dir)
{
    if (!dir)
        return 0;
    struct statvfs s;
    if (statvfs(brd_path(dir).c_str(), &s) != 0)
        return 0;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
    return (u64)s.f_bavail * (u64)s.f_frsize;
}

u32 GetFileCRC32(i32 fd, u32 offset, i32* length)
{
    struct stat st;
    uLong crc = crc32(0L, Z_NULL, 0);
    i64 covered = -1;
    if (fstat(fd, &st) == 0 && (u64)st.st_size >= offset && lseek(fd, offset, SEEK_SET) >= 0) {
        std::unique_ptr<u8[]> buf(new (std::nothrow) u8[MERGE_PIECE]);
        // With 40000 bytes and offset 32, left is 39968, read as 16384, 16384 and 7200. An offset
        // equal to the size reads nothing and reports 0 bytes covered.
        i64 left = (i64)st.st_size - offset;
        covered = left;
        int empty = 0, reads = 0;
        while (buf && left > 0) {
            u32 want = left < (i64)MERGE_PIECE ? (u32)left : MERGE_PIECE;
            i32 n = MergeFileRead(fd, want, buf.get());
            if (n <= 0) {
                // Only consecutive failures count, as a successful read resets the counter; the
                // 51st gives up and marks the CRC as not covering the file.
                if (++empty > 50) {
                    covered = -1;
                    break;
                }
                fsync(fd);
                MergePause(10);
                continue;
            }
            empty = 0;
            crc = crc32(crc, buf.get(), (uInt)n);
            left -= n;
            if (++reads % 200 == 0)
                fsync(fd);
            MergePause(10);
        }
        if (!buf)
            covered = -1;
    }
    // Callers that go on reading must seek first, as walkMembers does.
    lseek(fd, 0, SEEK_SET);
    if (length)
        *length = covered > 0x7FFFFFFF ? -1 : (i32)covered;
    return (u32)crc;
}

// tmp must already be complete and synced, and on the same file system as path. If the rename
// fails, tmp is removed and the old file stays. A false result can also mean that the new file is
// in place but its directory could not be synced.
bool MergeCommitFile(const char* tmp, const char* path)
{
    std::string hostTmp = brd_path(tmp), host = brd_path(path);
    if (rename(hostTmp.c_str(), host.c_str()) != 0) {
        unlink(hostTmp.c_str());
        return false;
    }
    MergeStep("renamed");
    bool ok = syncDir(dirOf(host));
    MergeStep("directory synced");
    return ok;
}

bool MergeReplaceFile(const char* path, const void* data, u32 length, u32 mode)
{
    std::string tmp = std::string(path) + ".new";
    std::string hostTmp = brd_path(tmp);
    // A leftover from an interrupted run would make the O_EXCL open below fail.
    unlink(hostTmp.c_str());
    int fd = open(hostTmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = MergeFileWrite(fd, length, data) == (i32)length;
    MergeStep("written");
    // The umask may have trimmed the mode given to open, so it is set again. The sync must precede
    // the rename, or a power cut could leave the new name on incomplete data.
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    MergeStep("synced");
    // close stands first so that it runs even when an earlier step failed.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(hostTmp.c_str());
        return false;
    }
    return MergeCommitFile(tmp.c_str(), path);
}

i32 MergeFileCopy(const char* source, const char* target, i32 removeSource)
{
    if (!source || !target)
        return 0;
    int in = MergeFileOpen(source, O_RDONLY);
    if (in < 0)
        return 0;
    struct stat st;
    if (fstat(in, &st) != 0) {
        MergeFileClose(in);
        return 0;
    }
    int out = MergeFileOpen(target, O_RDWR | O_CREAT | O_TRUNC);
    if (out < 0) {
        MergeFileClose(in);
        return 0;
    }
    std::unique_ptr<u8[]> buf(new (std::nothrow) u8[MERGE_PIECE]);
    i64 copied = 0;
    int passes = 0, empty = 0;
    while (buf && copied < st.st_size) {
        i32 n = MergeFileRead(in, MERGE_PIECE, buf.get());
        if (n <= 0) {
            if (++empty > 50)
                break; // the source ended early or cannot be read
            MergePause(10);
            continue;
        }
        empty = 0;
        if (MergeFileWrite(out, (u32)n, buf.get()) != n)
            break;
        copied += n;
        if (++passes > 200) {
            passes = 0;
            MergePause(10);
            fsync(out);
        }
    }
    // The size taken at opening is the measure: a source that ends early leaves copied short and
    // the copy fails.
    bool ok = copied == st.st_size && fsync(out) == 0;
    MergeFileClose(in);
    ok = close(out) == 0 && ok;
    // The source goes only after the target is synced and closed; on failure the partial target
    // goes and the source stays.
    if (!ok)
        MergeFileRemove(target);
    else if (removeSource == 1)
        MergeFileRemove(source);
    return ok ? 1 : 0;
}
