// Unpacking and writing web-file and voice-prompt containers (see web_files.h).
//
// Entry names become paths only when they are one safe file-name component of at most 255
// bytes; an unsafe or damaged entry fails the unpacking (files before it stay, the partly
// written one is removed). An end entry at the very end of the file with fewer than 200
// bytes (as older writers made it) gives what it has.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "management/merge_file.h"
#include "management/web_files.h"
#include "platform/board_root.h"

namespace {

// Turns container files into directories of files and back. One unpacking loop serves web files
// and prompts, steered by an Unpack that gives the source, the output directory and the kind; the
// kind selects the end-entry name, the messages and whether files are flushed to storage. Entries
// are checked, then copied in pieces by copyEntry, and the first failure stops the loop. The
// builder lists a directory, sorts the names and writes the same layout, under the same limits for
// name length and end data.
struct Unpack {
    bool prompt;
    std::string outDir;
    std::string container;
};

bool readExact(int fd, void* buf, u32 n) { return MergeFileRead(fd, n, buf) == (i32)n; }

// Copies n bytes from the container to path; with atMost, fewer at the end of the file.
bool copyEntry(int fd, const std::string& path, u32 n, bool atMost, bool sync)
{
    int out = MergeFileOpen(path.c_str(), O_RDWR | O_CREAT | O_TRUNC);
    if (out < 0)
        return false;
    // An entry of 0 bytes still gets a buffer of 1; the loop is then skipped and an empty file
    // remains.
    std::vector<u8> buf(std::min<u32>(n ? n : 1, MERGE_PIECE));
    bool ok = true;
    while (ok && n > 0) {
        u32 want = std::min<u32>(n, (u32)buf.size());
        i32 got = MergeFileRead(fd, want, buf.data());
        // A short read is taken as the end of the container. With atMost what came is kept, so 150
        // bytes where 200 were asked for are written and count as success; without it the entry
        // fails.
        if (got <= 0 || (u32)got < want) {
            if (!atMost || got < 0)
                ok = false;
            if (got > 0 && MergeFileWrite(out, (u32)got, buf.data()) != got)
                ok = false;
            break;
        }
        ok = MergeFileWrite(out, want, buf.data()) == (i32)want;
        n -= want;
    }
    if (sync && fsync(out) != 0)
        ok = false;
    // close stands first so that it runs even after a failure; its own error, which can report a
    // late write problem, fails the entry too.
    ok = close(out) == 0 && ok;
    if (!ok)
        MergeFileRemove(path.c_str());
    return ok;
}

i32 unpack(const Unpack& u)
{
    int fd = MergeFileOpen(u.container.c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    u8 cnt[2];
    if (!readExact(fd, cnt, 2)) {
        if (u.prompt)
            MergeFile_printf(" QEV Prompt File %s V File Num Read error!\r\n", u.container.c_str());
        MergeFileClose(fd);
        return 0;
    }
    u32 count = (u32)cnt[0] << 8 | cnt[1];
    const char* endName = u.prompt ? PROMPT_END_NAME : HTML_END_NAME;
    bool ok = true;
    // Ends at the count or at the end entry, whichever comes first. A count of 0 writes nothing
    // and still gives 1.
    for (u32 i = 0; ok && i < count; i++) {
        u8 hdr[6];
        if (!readExact(fd, hdr, 6)) {
            ok = false;
            break;
        }
        u32 h = (u32)hdr[0] << 8 | hdr[1];
        u32 size = (u32)hdr[2] << 24 | (u32)hdr[3] << 16 | (u32)hdr[4] << 8 | hdr[5];
        // Names of 1 to 255 bytes give 5 to 259 here. The first test refuses an empty name, which
        // gives 4, and smaller values, where the unsigned h - 4 would wrap.
        if (h < 5 || h - 4 > HTML_NAME_MAX) {
            MergeFile_printf(" Merge file entry %u has a bad name length %u \r\n", i, h);
            ok = false;
            break;
        }
        char nameBuf[HTML_NAME_MAX + 1];
        if (!readExact(fd, nameBuf, h - 4)) {
            ok = false;
            break;
        }
        std::string name(nameBuf, h - 4);
        // Has to come before the name is joined to the output directory, because a name such as
        // ../x would lead out of it.
        if (!MergeNameIsSafe(name)) {
            MergeFile_printf(" Merge file entry %u has an unsafe name \r\n", i);
            ok = false;
            break;
        }
        bool end = name == endName;
        std::string out = u.outDir + "/" + name;
        MergeFileRemove(out.c_str());
        if (!copyEntry(fd, out, end ? HTML_END_DATA : size, end, u.prompt)) {
            if (u.prompt)
                MergeFile_printf(" QEV Prompt %s open error from merge file \r\n", out.c_str());
            ok = false;
            break;
        }
        if (u.prompt)
            MergeFile_printf(" QEV Prompt %s is extracted from merge file \r\n", out.c_str());
        if (end)
            break;
        MergePause(2);
    }
    MergeFileClose(fd);
    return ok ? 1 : 0;
}

} // namespace

i32 _HttpCommonHtmlProcess(const char* path)
{
    if (!path)
        return 0;
    return unpack(Unpack{false, "/home/http", path});
}

i32 QEVPromptProcess(i32 subType, const char* path)
{
    if (!path)
        return 0;
    // unpack returns 0 both for a container it cannot open and for a damaged one. The probe
    // separates them, so the removal below is not reached for a file that could not be opened.
    int probe = MergeFileOpen(path, O_RDONLY);
    if (probe < 0)
        return 0;
    MergeFileClose(probe);
    // Sub-type 3 unpacks to /nand1/ppt/3. The prompt flag also has each file flushed to storage
    // before the container, the source of the data, is removed.
    i32 r = unpack(Unpack{true, "/nand1/ppt/" + std::to_string(subType), path});
    if (r)
        MergeFile_printf(" QEV Prompt File Extract Success!\r\n");
    MergeFileRemove(path);
    return r;
}

i32 MakeHtmlMergeFile(const char* dir, const char* target, i32 kind)
{
    if (!dir || !target) {
        MergeFile_printf(" MakeHtmlMergeFile [D:%x F:%x] Pointer error !\r\n", (unsigned)(dir != nullptr),
                         (unsigned)(target != nullptr));
        return 0;
    }
    MergeFile_printf(" MakeHtmlMergeFile [D:%s F:%s] !\r\n", dir, target);
    DIR* d = opendir(brd_path(dir).c_str());
    if (!d) {
        MergeFile_printf(" MakeHtmlMergeFile open dir [%s] error !\r\n", dir);
        return 0;
    }
    std::vector<std::string> names;
    for (dirent* e; (e = readdir(d));) {
        std::string n = e->d_name;
        struct stat st;
        if (n == "." || n == ".." || stat(brd_path(std::string(dir) + "/" + n).c_str(), &st) != 0 ||
            S_ISDIR(st.st_mode))
            continue;
        names.push_back(n);
    }
    closedir(d);
    // readdir promises no order; sorting makes the same directory give its entries in the same
    // order every time.
    std::sort(names.begin(), names.end());
    const char* endName = kind == 1 ? PROMPT_END_NAME : HTML_END_NAME;
    bool hasEnd = std::find(names.begin(), names.end(), endName) != names.end();
    if (hasEnd) {
        // The end entry stops the reader: it goes last.
        names.erase(std::find(names.begin(), names.end(), endName));
        names.push_back(endName);
    }
    // Opened after the listing, so a target newly created inside the same directory is not added
    // to itself.
    int out = MergeFileOpen(target, O_RDWR | O_CREAT | O_TRUNC);
    if (out < 0) {
        MergeFile_printf(" MakeHtmlMergeFile open Target file [%s] error !\r\n", target);
        return 0;
    }
    // The count field has 16 bits, so more than 65535 files fail the build. For 300 files the two
    // bytes are 1 and 44.
    bool ok = names.size() <= 0xFFFF;
    u8 cnt[2] = {(u8)(names.size() >> 8), (u8)names.size()};
    if (!ok || MergeFileWrite(out, 2, cnt) != 2) {
        MergeFile_printf(" MakeHtmlMergeFile write Target file [%s] error - 1 !\r\n", target);
        ok = false;
    }
    // Writes one entry and gives false at the first short write. The 9-byte name index.htm gives h
    // = 13; empty data skips the third write.
    auto entry = [&](const std::string& name, const std::vector<u8>& data) {
        u32 h = 4 + (u32)name.size();
        u32 size = (u32)data.size();
        u8 hdr[6] = {(u8)(h >> 8), (u8)h, (u8)(size >> 24), (u8)(size >> 16), (u8)(size >> 8), (u8)size};
        return MergeFileWrite(out, 6, hdr) == 6 &&
               MergeFileWrite(out, (u32)name.size(), name.data()) == (i32)name.size() &&
               (data.empty() || MergeFileWrite(out, size, data.data()) == (i32)size);
    };
    for (size_t i = 0; ok && i < names.size(); i++) {
        const std::string& n = names[i];
        MergeFile_printf(" MakeHtmlMergeFile Add file [%s] !\r\n", n.c_str());
        if (n.size() > HTML_NAME_MAX) {
            MergeFile_printf(" MakeHtmlMergeFile merge file [%s] error - 3 !\r\n", n.c_str());
            ok = false;
            break;
        }
        std::string src = std::string(dir) + "/" + n;
        int in = MergeFileOpen(src.c_str(), O_RDONLY);
        struct stat st;
        if (in < 0 || fstat(in, &st) != 0) {
            MergeFile_printf(" MakeHtmlMergeFile open file [%s] error !\r\n", src.c_str());
            MergeFileClose(in);
            ok = false;
            break;
        }
        // The reader takes 200 bytes for the end entry: it carries exactly that many.
        bool end = n == endName;
        // The end entry starts as 200 zeros, so a shorter file is padded and a longer one cut at
        // 200; other files take their full size.
        std::vector<u8> data(end ? HTML_END_DATA : (size_t)st.st_size, 0);
        size_t want = std::min<size_t>(data.size(), (size_t)st.st_size);
        bool got = want == 0 || MergeFileRead(in, (u32)want, data.data()) == (i32)want;
        MergeFileClose(in);
        if (!got) {
            MergeFile_printf(" MakeHtmlMergeFile merge file [%s] error - 4 !\r\n", src.c_str());
            ok = false;
        } else if (!entry(n, data)) {
            MergeFile_printf(" MakeHtmlMergeFile merge file [%s] error - 5 !\r\n", src.c_str());
            ok = false;
        } else {
            MergeFile_printf(" MakeHtmlMergeFile merge file [%s], write-%d success !\r\n", src.c_str(),
                             (int)data.size());
        }
    }
    if (ok && !hasEnd) {
        // Not counted in the file count: the reader stops at it anyway.
        std::vector<u8> text(HTML_END_DATA, 0);
        std::snprintf(reinterpret_cast<char*>(text.data()), text.size(), "%s %s", kind == 1 ? "RQ38N" : "RQ37V",
                      "____");
        if (!entry(endName, text)) {
            MergeFile_printf(" MakeHtmlMergeFile merge final file error - 6 !\r\n");
            ok = false;
        }
    }
    // fsync and close stand before the old ok so that they run after a failure too, and success is
    // reported once the data has been flushed.
    ok = fsync(out) == 0 && ok;
    ok = close(out) == 0 && ok;
    if (!ok) {
        MergeFileRemove(target);
        return 0;
    }
    MergeFile_printf(" MakeHtmlMergeFile write Target file [%s] success !\r\n", target);
    return 1;
}
