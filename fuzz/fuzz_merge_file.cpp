// A merged firmware file as a download or an upload delivers it, through the installer's
// checking layer (MergeCheckFile), which reads the header and walks the members and runs
// nothing. Every member it admits must lie inside the file, and a name it calls safe must
// be one file-name component. With bit 2 of the control byte
// the members' data is then copied out as the installer does (stored or inflated) into a
// scratch file, which must never hold more than the member declares; no member is installed.
//
// Input: byte 0 the control byte (bit 0: make the body length and CRC right, so the walk is
// reached; bit 1: a board issue that refuses revision 0; bit 2: copy the members out), then
// the file.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "gateway/gw_startup.h"
#include "management/merge_file.h"
#include "fuzz/fuzz_root.h"
#include "platform/board_root.h"

namespace {

void putBe32(u8* b, u32 v)
{
    for (int i = 0; i < 4; i++)
        b[i] = (u8)(v >> (24 - 8 * i));
}

u64 fileSize(const std::string& boardPath)
{
    struct stat st;
    return stat(brd_path(boardPath).c_str(), &st) == 0 ? (u64)st.st_size : 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzBoardRoot("merge", {"/home", "/home/http"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 262144)
        return 0;
    u8 control = data[0];
    std::vector<u8> file(data + 1, data + size);
    if ((control & 1) && file.size() >= MERGED_ROM_HEADER_SIZE) {
        u32 body = (u32)(file.size() - MERGED_ROM_HEADER_SIZE);
        putBe32(&file[24], body);
        putBe32(&file[28], (u32)crc32(0, file.data() + MERGED_ROM_HEADER_SIZE, body));
    }
    g_oBoardIssue = (control & 2) ? 3 : 0;
    const char* path = "/home/http/up.rom";
    FILE* f = fopen(brd_path(path).c_str(), "wb");
    if (f == nullptr)
        return 0;
    if (!file.empty())
        fwrite(file.data(), 1, file.size(), f);
    fclose(f);

    i32 fd = MergeFileOpen(path, O_RDONLY);
    if (fd < 0)
        return 0;
    MergedRomCheck c;
    bool ok = MergeCheckFile(fd, c);
    if (ok && (c.status != MC_OK || c.walk != MW_COMPLETE || c.members.size() != c.header.count))
        __builtin_trap();
    if (!c.members.empty() && c.status != MC_OK)
        __builtin_trap();
    for (const MergedRomEntry& e : c.members) {
        if ((u64)e.offset + e.member.length > file.size()) {
            fprintf(stderr, "member at %u of %u bytes runs past the file's %zu\n", e.offset, e.member.length,
                    file.size());
            __builtin_trap();
        }
        // A name the installer may use is one component that stays in its folder.
        if (e.nameSafe && (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos))
            __builtin_trap();
        const u8* n = e.member.name;
        u64 declared =
            e.member.compress == 1 ? ((u64)n[16] << 24 | (u64)n[17] << 16 | (u64)n[18] << 8 | n[19]) : e.member.length;
        // Inflated members are copied out only up to 1 MiB (the scratch files stay small).
        if (!(control & 4) || !e.install || declared > (1u << 20))
            continue;
        if (lseek(fd, (off_t)e.offset, SEEK_SET) != (off_t)e.offset)
            __builtin_trap();
        const char* out = "/home/member.out";
        if (ExtractFromMergedFile(&fd, out, e.member.length, e.member.compress, path, e.member.name) == 1) {
            if (fileSize(out) != declared)
                __builtin_trap();
        } else if (fileSize(out) != 0) {
            __builtin_trap(); // a refused member leaves nothing behind
        }
        MergeFileRemove(out);
    }
    MergeFileClose(fd);
    MergeFileRemove(path);
    return 0;
}
