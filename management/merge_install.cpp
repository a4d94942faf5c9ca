// The installer of merged firmware files and the bank logic of the application images.
//
// The checking layer (merge_check.cpp) reads the header and walks the members first; a
// failed header check installs nothing. Members are then installed in file order; the
// first member that fails ends the installation (members before it stay installed).
// Member names become paths only when they are one safe file-name component.
// The new application bank and /etc/autoload are replaced atomically, so that a power cut
// at any point leaves a board that starts the old bank or the new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/gw_startup.h"
#include "management/download.h"
#include "management/merge_file.h"
#include "management/web_files.h"
#include "platform/board_node.h"
#include "platform/board_root.h"
#include "platform/board_run.h"
#include "platform/bootenv.h"

i32 giActiveWorkingRomDir = -1;
volatile u8 g_InvalidNandSize = 0;

namespace {

struct Install {
    std::string dir;  // the installer's directory (board path)
    std::string path; // the merged file (board path)
    i32 fd = -1;
    bool boot = false, kernel = false;
    std::string lastPath; // path of the previous member, for the header read error
};

i32 extract(Install& in, const std::string& target, const MergedRomMember& m)
{
    in.lastPath = target;
    return ExtractFromMergedFile(&in.fd, target.c_str(), m.length, m.compress, in.path.c_str(), m.name);
}

std::string shellQuote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

i32 installBootApp(Install& in, const MergedRomMember& m)
{
    std::string target = in.dir + "/bootapp.rom";
    if (!extract(in, target, m))
        return 0;
    MergeFile_printf("DeMerge:: Merged File [%s] extract success \r\n", target.c_str());
    return 1;
}

i32 installHtml(Install& in, const MergedRomEntry& e)
{
    const MergedRomMember& m = e.member;
    if (!e.nameSafe) {
        MergeFile_printf("DeMerge:: Merged File [%d] unsafe member name refused \r\n", m.type);
        return 0;
    }
    std::string target = in.dir + "/" + e.name;
    if (!extract(in, target, m))
        return 0;
    // An unpacking that fails leaves the member counted as installed.
    if (_HttpCommonHtmlProcess(target.c_str()) == 1)
        MergeFile_printf("DeMerge:: Merged File [%s] extract success \r\n", target.c_str());
    else
        MergeFile_printf("DeMerge:: Merged File [%s] extract fail \r\n", target.c_str());
    MergeFileRemove(target.c_str());
    return 1;
}

i32 installAppRom(Install& in, const MergedRomMember& m)
{
    bool toBank2 = GetActiveWorkingRomDir() == 1;
    const char* target = toBank2 ? MERGE_BANK2 : MERGE_BANK1;
    const char* dir = toBank2 ? "/home/http" : "/home";
    // Room for the whole new image: the old one stays until the new one is complete.
    u32 need = m.length;
    if (m.compress == 1)
        need = (u32)m.name[16] << 24 | (u32)m.name[17] << 16 | (u32)m.name[18] << 8 | m.name[19];
    u64 freeSize = MergeGetDirFreeSize(dir);
    if (freeSize <= need) {
        MergeFile_printf("DeMerge:: [APPROM] Not enought free size [%ld <==> %ld] \r\n", (long)m.length,
                         (long)MergeGetDirFreeSize(in.dir.c_str()));
        return 0;
    }
    MergePause(10);
    std::string tmp = std::string(target) + ".new";
    if (!extract(in, tmp, m)) {
        MergeFile_printf("DeMerge:: Merged File [%s] extract error \r\n", target);
        return 0;
    }
    if (chmod(brd_path(tmp).c_str(), 0755) != 0 || !MergeCommitFile(tmp.c_str(), target)) {
        MergeFileRemove(tmp.c_str());
        MergeFile_printf("DeMerge:: Merged File [%s] extract error \r\n", target);
        return 0;
    }
    MergeFile_printf("DeMerge:: Merged File [%s] extract success \r\n", target);
    if (!MergeReplaceFile(MERGE_AUTOLOAD, target, (u32)std::strlen(target), 0644)) {
        MergeFile_printf("DeMerge:: Autoload Config file open error! \r\n");
        return 0;
    }
    MergeFile_printf("DeMerge:: new executable rom is the %s \r\n", target);
    return 1;
}

i32 installNamed(Install& in, const MergedRomEntry& e, const char* where)
{
    const MergedRomMember& m = e.member;
    const std::string& name = e.name;
    if (!e.nameSafe) {
        MergeFile_printf("DeMerge:: Merged File [%d] unsafe member name refused \r\n", m.type);
        return 0;
    }
    std::string target = std::string(where) + "/" + name;
    MergeFileRemove(target.c_str());
    if (!extract(in, target, m))
        return 0;
    if (m.type != MR_HOME)
        return 1;
    // Device nodes for a driver: named after the file without its ".ko".
    size_t ko = name.find(".ko");
    std::string base = ko == std::string::npos ? name : name.substr(0, ko);
    if (base.empty())
        return 1;
    if (m.name[16]) {
        std::string node = "/dev/" + base + "b";
        MergeFileRemove(node.c_str());
        bool ok = brd_make_node(node.c_str(), true, m.name[16], m.name[17]) == 0;
        MergeFile_printf(ok ? "DeMerge:: Make Block Device [%s] success\r\n"
                            : "DeMerge:: Make Block Device [%s] error \r\n",
                         node.c_str());
    }
    if (m.name[18]) {
        std::string node = "/dev/" + base + "c";
        MergeFileRemove(node.c_str());
        bool ok = brd_make_node(node.c_str(), false, m.name[18], m.name[19]) == 0;
        MergeFile_printf(ok ? "DeMerge:: Make Character Device [%s] success\r\n"
                            : "DeMerge:: Make Character Device [%s] error \r\n",
                         node.c_str());
    }
    return 1;
}

i32 installShell(Install& in, const MergedRomMember& m)
{
    const char* target = "/home/http/execute.sh";
    if (!extract(in, target, m)) {
        MergeFile_printf("DeMerge:: Shell Script [%s] Write Fail!!!!  \r\n", target);
        return 0;
    }
    chmod(brd_path(target).c_str(), 0755);
    // The format carries no signature: the script runs as it came, confined to the board.
    brd_run_shell(("/bin/sh " + shellQuote(brd_path(target))).c_str(), nullptr, nullptr);
    MergeFileRemove(target);
    MergeFile_printf("DeMerge:: Shell Script [%s] Write success  \r\n", target);
    return 1;
}

struct UntarJob {
    const char* tar;
    const char* dir;
};

// In the confined child no console print may be used (another thread of the parent may
// have held its lock at the fork): messages go to standard output and the parent prints.
void sayToStdout(const char* text)
{
    size_t n = std::strlen(text);
    if (write(1, text, n) < 0) {
    }
}

int untarJob(void* arg)
{
    UntarJob* j = static_cast<UntarJob*>(arg);
    return MergeUntar(j->tar, j->dir, sayToStdout) == 1 ? 0 : 1;
}

void printOutput(void*, const char* text, u32 n) { MergeFile_printf("%.*s", (int)n, text); }

i32 installTar(Install& in, const MergedRomMember& m)
{
    const char* target = "/execute.tar";
    if (!extract(in, target, m)) {
        MergeFile_printf("DeMerge:: TAR [%s] Write Fail!!!!  \r\n", target);
        return 0;
    }
    // Unpacked into the board's root directory, in the confined runner as well, so that a
    // fault of the reader still cannot reach the host.
    UntarJob job{target, "/"};
    bool ok = brd_run_confined_fn(untarJob, &job, printOutput, nullptr) == 0;
    MergeFileRemove(target);
    if (!ok) {
        MergeFile_printf("DeMerge:: TAR [%s] Write Fail!!!!  \r\n", target);
        return 0;
    }
    MergeFile_printf("DeMerge:: TAR [%s] Write success  \r\n", target);
    return 1;
}

i32 installThirdparty(Install& in, const MergedRomMember& m)
{
    const char* target = "/home/http/thirdparty.rom";
    if (!extract(in, target, m))
        return 0;
    PrcoessThirdparty(target, m.length);
    MergePause(10);
    MergeFileRemove(target);
    return 1;
}

i32 installMember(Install& in, const MergedRomEntry& e)
{
    const MergedRomMember& m = e.member;
    switch (m.type) {
    case MR_ARMBOOT: {
        i32 r = MergeFlashArmboot(in.fd, m);
        in.boot = in.boot || r == 1;
        return r;
    }
    case MR_KERNEL: {
        i32 r = MergeFlashKernel(in.fd, m);
        in.kernel = in.kernel || r == 1;
        return r;
    }
    case MR_BOOTAPP:
        return installBootApp(in, m);
    case MR_MSP:
        MergeFile_printf("DeMerge:: Currently doesnot support MSP upgrade \r\n");
        return 0;
    case MR_CSP:
        MergeFile_printf("DeMerge:: Currently doesnot support CSP upgrade \r\n");
        return 0;
    case MR_HTML:
        return installHtml(in, e);
    case MR_APPROM:
        return installAppRom(in, m);
    case MR_ETC:
        return installNamed(in, e, "/etc");
    case MR_HOME:
        return installNamed(in, e, "/home");
    case MR_SHELL:
        return installShell(in, m);
    case MR_TAR:
        return installTar(in, m);
    case MR_THIRDPARTY:
        return installThirdparty(in, m);
    default:
        return 0;
    }
}

// Installs the members the check found, in file order; 1 when the walk went through all of
// them and each installed. The walk's own end is reported where the installation reaches it.
i32 installMembers(Install& in, const MergedRomCheck& c)
{
    for (const MergedRomEntry& e : c.members) {
        const MergedRomMember& m = e.member;
        if (!e.tagOk)
            MergeFile_printf("DeMerge:: Merged File [%d] MAGIC mismatch error \r\n", m.type);
        if (!e.install)
            continue;
        if (lseek(in.fd, (off_t)e.offset, SEEK_SET) != (off_t)e.offset)
            return 0;
        if (installMember(in, e) != 1)
            return 0;
        MergePause(10);
    }
    switch (c.walk) {
    case MW_COMPLETE:
        return 1;
    case MW_HEADER_READ:
        MergeFile_printf("DeMerge:: Merged File [%s] Header read error \r\n", in.lastPath.c_str());
        return 0;
    case MW_PAST_END:
        MergeFile_printf("DeMerge:: Merged File [%d] member runs past the end of the file \r\n", c.endType);
        return 0;
    default:
        return 0;
    }
}

} // namespace

void PrcoessThirdparty(const char*, u32) {}

i32 GetWorkingRomDir()
{
    char text[1024];
    std::memset(text, 0, sizeof text);
    int fd = open(brd_path(MERGE_AUTOLOAD).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, text, sizeof text - 1);
        if (n < 0)
            text[0] = 0;
        close(fd);
    }
    MergeFile_printf("Current Working Image is %s\r\n", text);
    return std::strcmp(text, MERGE_BANK1) == 0 ? 1 : 2;
}

i32 GetActiveWorkingRomDir()
{
    if (giActiveWorkingRomDir == -1)
        giActiveWorkingRomDir = GetWorkingRomDir();
    return giActiveWorkingRomDir;
}

i32 DeMergeFile(const char* dir, const char* path, i32 removeAfter)
{
    if (!path || !*path || !dir) {
        MergeFile_printf("DeMerge:: DeMergeFile() Arg error \r\n");
        return 0;
    }
    Install in;
    in.dir = dir;
    in.path = path;
    in.fd = MergeFileOpen(path, O_RDONLY);
    if (in.fd < 0)
        return 0;
    i32 result = 0;
    MergedRomCheck c;
    MergeCheckFile(in.fd, c);
    switch (c.status) {
    case MC_READ_ERROR:
        MergeFile_printf("DeMerge:: Merged File read error \r\n");
        break;
    case MC_ISSUE_MISMATCH:
        MergeFileClose(in.fd);
        if (removeAfter)
            MergeFileRemove(path);
        g_InvalidNandSize = 1;
        MergeFile_printf("DeMerge:: mismatch g_oBoardIssue(%d) with Revision(%d)\r\n", g_oBoardIssue,
                         c.header.revision);
        return -2;
    case MC_CRC_ERROR:
        MergeFile_printf("DeMerge:: Merged File CRC error CRC [%08x <> %08x] size [%d <> %d] \r\n", c.crc, c.header.crc,
                         (int)c.header.length, (int)c.covered);
        break;
    case MC_OK:
        result = installMembers(in, c);
        break;
    }
    MergeFileClose(in.fd);
    if (removeAfter)
        MergeFileRemove(path);
    if (in.boot || in.kernel) {
        MergeFile_printf("DeMergeFile: update, boot=%d, kernel=%d\n\r", in.boot ? 1 : 0, in.kernel ? 1 : 0);
        setbootenv("CSP_sdram_base", "16");
        setbootenv("CSP_sdram_size", "16");
    }
    return result;
}

u8 _IsValidAppImage() { return (u8)(DeMergeFile("/home/http", acUpgradeFileName, 1) & 0xFF); }
