// Writing merged firmware files: the members go to a temporary file first, since the header
// in front of them carries their CRC and length.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "management/merge_file.h"
#include "management/merge_writer.h"

namespace {
// A member's length field holds 32 bits.
bool tooLong(u64 n) { return n > 0xFFFFFFFFull; }
} // namespace

// Appends one member at the current position of fd: its fixed-size header, then the source's bytes
// unchanged, since compress is only recorded here. Gives the source length, or -1 on failure,
// which can leave a partial member behind in fd. A given name must have 20 readable bytes.
i32 AddToMergeFile(i32 fd, const char* source, u16 type, u16 compress, const char* version, i32, const u8* name)
{
    if (fd < 0 || !source)
        return -1;
    int in = MergeFileOpen(source, O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0 || tooLong((u64)st.st_size)) {
        MergeFileClose(in);
        return -1;
    }
    MergedRomMember m;
    std::memset(&m, 0, sizeof m);
    std::memcpy(m.tag, "ALYH", 4);
    m.type = type;
    m.compress = compress;
    // At most four characters are kept, with no terminator; "1.2" is stored as those three
    // characters and a zero from the memset.
    for (int i = 0; version && i < 4 && version[i]; i++)
        m.version[i] = (u8)version[i];
    if (name)
        std::memcpy(m.name, name, 20);
    if (type == MR_ETC || type == MR_HOME) {
        // Files for /etc and /home are named after their source; the numbers behind the
        // name (device numbers, inflated length) are kept.
        const char* base = std::strrchr(source, '/');
        base = base ? base + 1 : source;
        size_t n = std::strlen(base);
        // Bytes 16 to 19 are where the installer reads device numbers or the inflated length, so a
        // 17-character name is refused for MR_HOME but fits an uncompressed MR_ETC member.
        size_t room = (type == MR_HOME || compress == 1) ? 16 : 20;
        if (n == 0 || n > room || !MergeNameIsSafe(base)) {
            MergeFileClose(in);
            return -1;
        }
        std::memset(m.name, 0, room);
        std::memcpy(m.name, base, n);
    }
    m.length = (u32)st.st_size;
    u8 raw[MERGED_ROM_MEMBER_SIZE];
    MergedRomMemberWrite(m, raw);
    bool ok = MergeFileWrite(fd, sizeof raw, raw) == (i32)sizeof raw;
    std::vector<u8> buf(MERGE_PIECE);
    u32 left = m.length;
    while (ok && left > 0) {
        u32 n = left < MERGE_PIECE ? left : MERGE_PIECE;
        // The header already states the length, so a source that became shorter since fstat must
        // fail the member.
        ok = MergeFileRead(in, n, buf.data()) == (i32)n && MergeFileWrite(fd, n, buf.data()) == (i32)n;
        left -= n;
        MergePause(10);
    }
    MergeFileClose(in);
    return ok ? (i32)m.length : -1;
}

// Returns 1 on success and 0 on failure. The target is truncated before the first member is read,
// so a failed merge also loses an older file of that name.
i32 MergeFile(const MergeFileList* list, i32 count, const char* workDir)
{
    if (!list || count < 0 || count > MERGE_MAX_MEMBERS)
        return 0;
    std::string tmp = std::string(workDir && *workDir ? workDir : ".") + "/MergeTemp.dat";
    int out = MergeFileOpen(list->target, O_RDWR | O_CREAT | O_TRUNC);
    int t = MergeFileOpen(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC);
    bool ok = out >= 0 && t >= 0;
    for (i32 i = 0; ok && i < count; i++) {
        const MergeMemberEntry& s = list->members[i];
        ok = AddToMergeFile(t, s.source, s.type, s.compress, s.version, 0, s.name) >= 0;
    }
    i32 len = -1;
    u32 crc = 0;
    // No seek follows, so the copy loop below starts at the position this call leaves in t.
    if (ok)
        crc = GetFileCRC32(t, 0, &len);
    ok = ok && len >= 0;
    if (ok) {
        MergedRomHeader h;
        std::memcpy(h.magic, "KorvoROM", 8);
        h.revision = list->revision;
        h.count = (u16)count;
        h.length = (u32)len;
        h.crc = crc;
        u8 raw[MERGED_ROM_HEADER_SIZE];
        MergedRomHeaderWrite(h, raw);
        ok = MergeFileWrite(out, sizeof raw, raw) == (i32)sizeof raw;
        std::vector<u8> buf(MERGE_PIECE);
        for (;;) {
            // An earlier failed write gives n = 0 and ends the loop with ok still false; a
            // negative read clears ok.
            i32 n = ok ? MergeFileRead(t, MERGE_PIECE, buf.data()) : 0;
            if (n <= 0) {
                ok = ok && n == 0;
                break;
            }
            ok = MergeFileWrite(out, (u32)n, buf.data()) == n;
        }
        ok = ok && fsync(out) == 0;
    }
    MergeFileClose(t);
    // close comes first in the expression so that it runs even after a failure, and its own error
    // also fails the merge.
    if (out >= 0)
        ok = close(out) == 0 && ok;
    MergeFileRemove(tmp.c_str());
    if (!ok)
        MergeFileRemove(list->target);
    return ok ? 1 : 0;
}
