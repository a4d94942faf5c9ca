// Reading and checking a merged firmware file before anything of it is installed: the
// header (board issue, body length and CRC) and the walk over the member headers. Nothing
// here writes, installs or runs; the installer acts on the members found, in their order.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "gateway/gw_startup.h"
#include "management/merge_file.h"

namespace {

constexpr u8 kMaxIssue72K = 2; // this board's model code allows issues 0 to 2

// The member's name field as text: up to the first NUL, at most limit bytes.
std::string nameText(const MergedRomMember& m, size_t limit)
{
    size_t n = 0;
    while (n < limit && m.name[n])
        n++;
    return std::string(reinterpret_cast<const char*>(m.name), n);
}

// The file a member becomes: web-file containers are named after their version; files for
// /etc and /home carry their name, in 20 bytes or in 16 where bytes 16 to 19 hold numbers.
std::string installName(const MergedRomMember& m)
{
    if (m.type == MR_HTML) {
        char name[16];
        std::snprintf(name, sizeof name, "RQ37V%c%c%c%c.rom", m.version[0], m.version[1], m.version[2], m.version[3]);
        return name;
    }
    if (m.type != MR_ETC && m.type != MR_HOME)
        return std::string();
    bool numbers = m.compress == 1 || m.type == MR_HOME;
    return nameText(m, numbers ? 16 : 20);
}

// Every member header from offset 32 on, each followed by its data; ends at the count, at
// a header the file cannot hold whole, or at data running past fileSize.
void walkMembers(i32 fd, MergedRomCheck& out, u64 fileSize)
{
    if (MergeFileSeek(fd, (i32)MERGED_ROM_HEADER_SIZE, SEEK_SET) != (i32)MERGED_ROM_HEADER_SIZE) {
        out.walk = MW_SEEK_ERROR;
        return;
    }
    u64 at = MERGED_ROM_HEADER_SIZE;
    for (u32 i = 0; i < out.header.count; i++) {
        u8 raw[MERGED_ROM_MEMBER_SIZE];
        if (MergeFileRead(fd, sizeof raw, raw) != (i32)sizeof raw) {
            out.walk = MW_HEADER_READ;
            return;
        }
        at += MERGED_ROM_MEMBER_SIZE;
        MergedRomMember m = MergedRomMemberRead(raw);
        if (at + m.length > fileSize) {
            out.walk = MW_PAST_END;
            out.endType = m.type;
            return;
        }
        MergedRomEntry e;
        e.member = m;
        e.offset = (u32)at;
        e.tagOk = std::memcmp(m.tag, "ALYH", 4) == 0;
        e.install = e.tagOk && m.type < MR_TYPES;
        e.name = installName(m);
        e.nameSafe = MergeNameIsSafe(e.name);
        out.members.push_back(e);
        at += m.length;
        if (lseek(fd, (off_t)at, SEEK_SET) != (off_t)at) {
            out.walk = MW_SEEK_ERROR;
            return;
        }
    }
    out.walk = MW_COMPLETE;
}

} // namespace

bool MergeCheckFile(i32 fd, MergedRomCheck& out)
{
    out = MergedRomCheck();
    u8 raw[MERGED_ROM_HEADER_SIZE];
    if (fd < 0 || MergeFileSeek(fd, 0, SEEK_SET) != 0 || MergeFileRead(fd, sizeof raw, raw) != (i32)sizeof raw) {
        out.status = MC_READ_ERROR;
        return false;
    }
    out.header = MergedRomHeaderRead(raw);
    if (out.header.revision == 0 && g_oBoardIssue > kMaxIssue72K) {
        out.status = MC_ISSUE_MISMATCH;
        return false;
    }
    out.crc = GetFileCRC32(fd, MERGED_ROM_HEADER_SIZE, &out.covered);
    if (out.crc != out.header.crc || out.covered < 0 || (u32)out.covered != out.header.length) {
        out.status = MC_CRC_ERROR;
        return false;
    }
    out.status = MC_OK;
    walkMembers(fd, out, (u64)out.covered + MERGED_ROM_HEADER_SIZE);
    return out.walk == MW_COMPLETE;
}
