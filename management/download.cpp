// Download state, the TFTP download thread of an upgrade order and the web upload path.
#include "management/download.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "gateway/gw_reset.h"
#include "management/ftp_client.h"
#include "management/http_server.h"
#include "management/http_util.h"
#include "management/merge_file.h"
#include "management/tftp_client.h"
#include "management/web_files.h"
#include "platform/board_root.h"
#include "platform/board_services.h"
#include "platform/config.h"
#include "platform/eth_registry.h"
#include "platform/mt_print.h"
#include "platform/param_keys.h"

u8 g_bInvalidDownFile = 0;
u8 g_bLastDownloadStatus = 0;
i32 g_iRawFlashFd = -1;
u8* g_poDownloadBuffer = nullptr;
u8* g_poData = nullptr;
u32 g_dwBytesReadIntoBuffer = 0;
u32 g_dwTotalBytesRead = 0;
u32 g_dwBytesUpdate = 0;
u32 iTest = 0;
char acUpgradeFileName[256] = "";
DlUploadCallback g_pfnDlUploadCallback = nullptr;
u32 g_dwDlWaitMsOverride = 0;
pthread_t g_tidDownThread;

namespace {

std::mutex g_openLock;             // opening a download: test and set of g_bDownloading
bool g_uploadOwnsDownload = false; // the running download was opened by a web upload

void sleepUs(u32 us)
{
    struct timespec ts = {(time_t)(us / 1000000u), (long)(us % 1000000u) * 1000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool getKey(const char* key, char* buf, u16 size)
{
    buf[0] = '\0';
    return ConfigGetParam(key, buf, size) == CONFIG_OK && buf[0] != '\0';
}

u32 keyNumber(const char* key, u32 fallback)
{
    char t[16];
    if (!getKey(key, t, sizeof t))
        return fallback;
    char* end = nullptr;
    unsigned long v = strtoul(t, &end, 10);
    return (end && *end == '\0' && v > 0 && v < 100000) ? (u32)v : fallback;
}

bool safeComponent(const char* n)
{
    return n && *n && strlen(n) < 200 && strchr(n, '/') == nullptr && strcmp(n, ".") != 0 && strcmp(n, "..") != 0;
}

bool writeAll(int fd, const u8* p, u32 n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (u32)w;
    }
    return true;
}

void closeFile()
{
    if (g_iRawFlashFd >= 0) {
        fsync(g_iRawFlashFd);
        sleepUs(100);
        close(g_iRawFlashFd);
    }
    g_iRawFlashFd = -1;
    free(g_poDownloadBuffer);
    g_poDownloadBuffer = nullptr;
    g_poData = nullptr;
}

void endState()
{
    acUpgradeFileName[0] = '\0';
    g_iRawFlashFd = -1;
    g_bInvalidDownFile = 0;
    g_uploadOwnsDownload = false;
    g_bDownloading = 0;
}

// Opens /home/<local> or /home/http/<local> for a download; the lock is held.
bool openFile(const char* dir, const char* local)
{
    snprintf(acUpgradeFileName, sizeof acUpgradeFileName, "%s/%s", dir, local);
    std::string path = brd_path(acUpgradeFileName);
    unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        acUpgradeFileName[0] = '\0';
        return false;
    }
    u8* buf = (u8*)malloc(DL_BUFFER_SIZE);
    if (buf == nullptr) {
        close(fd);
        unlink(path.c_str());
        acUpgradeFileName[0] = '\0';
        return false;
    }
    g_iRawFlashFd = fd;
    g_poDownloadBuffer = buf;
    g_poData = buf;
    g_dwBytesReadIntoBuffer = g_dwTotalBytesRead = g_dwBytesUpdate = 0;
    g_bDownloading = 1;
    WatchdogDisable();
    return true;
}

// The board back in service after a download that cannot succeed: the line chips'
// interrupts and the watchdog were switched off for it, so restart through the watchdog.
void restartAfterFailure(const char* reason)
{
    g_bDownloading = 0;
    WatchdogEnable();
    reset_gw(reason);
}

// A transfer that broke off: the file is closed and kept under its name, not installed (a
// failed transfer is never taken for a complete file). The thread's last try after its final
// attempt hands it to the installer, whose checks take only a whole file. A file whose name
// does not fit the model code is removed as always.
i32 keepBrokenFile()
{
    if (g_bInvalidDownFile)
        return _DownloadDiscard();
    closeFile();
    char kept[sizeof acUpgradeFileName];
    snprintf(kept, sizeof kept, "%s", acUpgradeFileName);
    endState();
    snprintf(acUpgradeFileName, sizeof acUpgradeFileName, "%s", kept);
    return 0;
}

// The local name of a TFTP download. The remote name may hold '/': the local name stays
// one component.
void localName(const char* remote, char* local, size_t size)
{
    char safe[TFTP_NAME_MAX + 1];
    snprintf(safe, sizeof safe, "%s", remote ? remote : "");
    for (char* p = safe; *p; ++p)
        if (*p == '/' || *p == '\\')
            *p = '_';
    snprintf(local, size, "RQ%s____,rom", safe);
}

i32 downloadOnce(u32 server, const char* remote, bool crc)
{
    char local[128];
    localName(remote, local, sizeof local);
    if (!_DownloadInitialize("TFTP", local))
        return 0;
    TftpHandle* h = TftpOpen(server, remote);
    if (h == nullptr) {
        mt_printf("Error opening TFTP connection\r\n");
        return _DownloadDiscard();
    }
    i32 result = 0;
    while (g_bDownloading) {
        i32 n = crc ? TftpReadWithCRC(h, g_poData, 2048) : TftpRead(h, g_poData, 2048);
        if (n <= 0) {
            // A failed transfer is never a complete file: only the end of the file is
            // handed to the installer.
            if ((TftpStatus(h) >> 16) == TFTP_STATE_LAST)
                result = _DownloadTerminate();
            else
                result = keepBrokenFile();
            break;
        }
        if (_DownloadProcessChunk((u32)n, n >= 2048 ? 0 : 1) == 0) {
            mt_printf("TFTP: download file write failed\r\n");
            TftpAbort(h, 3);
            result = _DownloadDiscard();
            break;
        }
        if ((TftpStatus(h) >> 16) == TFTP_STATE_LAST) {
            result = _DownloadTerminate();
            break;
        }
    }
    if (crc && result == 1)
        TftpUpgradeOK(h);
    TftpClose(h);
    return result;
}

} // namespace

DlSchedule DL_Schedule()
{
    DlSchedule s;
    u32 sec = keyNumber(PAR_DLWAITSEC, 0);
    u32 att = keyNumber(PAR_DLATTEMPTS, 0);
    s.waitMs = g_dwDlWaitMsOverride ? g_dwDlWaitMsOverride : sec ? sec * 1000u : 30000u;
    s.tftpPauseMs = s.waitMs;
    s.ftpPauseMs = 2 * s.waitMs;
    s.tftpAttempts = att ? att : 10;
    s.ftpAttempts = att ? att : 3;
    return s;
}

void DL_ClearUpgradeKeys()
{
    ConfigSetParam("UPGRADE", "NO");
    ConfigSetParam("UPGR_METHOD", "");
    ConfigSetParam("UPGR_MODE", "");
    ConfigSetParam("UPGR_SERV", "");
    ConfigSetParam("UPGR_FILENAME", "");
    ConfigCommit();
}

void Secsleep(i32 n)
{
    for (i32 i = 0; i < n; ++i)
        sleepUs(1000000u);
}

static void msSleep(u32 ms)
{
    for (; ms >= 1000; ms -= 1000)
        sleepUs(1000000u);
    sleepUs(ms * 1000u);
}

i32 _DownloadInitialize(const char* method, const char* local)
{
    (void)method;
    std::lock_guard<std::mutex> lock(g_openLock);
    if (g_iRawFlashFd >= 0 || g_bDownloading || !safeComponent(local))
        return 0;
    iTest = 0;
    char pattern[16];
    snprintf(pattern, sizeof pattern, "??%s*", DL_MODEL_CODE);
    if (_HttpFileNameCompare(local, pattern)) {
        _HttpMaskFileDelete(pattern);
        g_bInvalidDownFile = 0;
    } else {
        g_bInvalidDownFile = 1;
    }
    mt_printf("Compared File Name [%d][%s][%s]\r\n", g_bInvalidDownFile, local, pattern);
    if (!openFile("/home", local)) {
        g_bInvalidDownFile = 0;
        return 0;
    }
    mt_printf("File Open Sucess for upgrading [%s]\r\n", acUpgradeFileName);
    return 1;
}

u32 _DownloadProcessChunk(u32 length, u8 last)
{
    if (g_poDownloadBuffer == nullptr || g_iRawFlashFd < 0)
        return 0;
    if (length > DL_BUFFER_SIZE - g_dwBytesReadIntoBuffer)
        return 0; // more than the caller could have placed
    g_dwTotalBytesRead += length;
    g_dwBytesUpdate += length;
    g_poData += length;
    g_dwBytesReadIntoBuffer += length;
    if (g_dwTotalBytesRead == 0)
        return 0;
    if (!last && g_dwBytesReadIntoBuffer <= DL_WRITE_SIZE - 1)
        return length;
    u32 n = last ? g_dwBytesReadIntoBuffer : DL_WRITE_SIZE;
    if (n > 0 && !writeAll(g_iRawFlashFd, g_poDownloadBuffer, n))
        return 0;
    g_dwBytesReadIntoBuffer -= n;
    memmove(g_poDownloadBuffer, g_poDownloadBuffer + n, g_dwBytesReadIntoBuffer);
    g_poData = g_poDownloadBuffer + g_dwBytesReadIntoBuffer;
    iTest += n;
    mt_printf("Download File [%d] Write[%d] \r\n", (int)iTest, (int)n);
    return n ? n : length;
}

i32 _DownloadTerminate()
{
    closeFile();
    i32 result;
    if (!g_bInvalidDownFile && acUpgradeFileName[0]) {
        result = DeMergeFile("/home/http", acUpgradeFileName, 1);
    } else {
        if (acUpgradeFileName[0])
            unlink(brd_path(acUpgradeFileName).c_str());
        result = -1; // received and discarded: never counts as installed
    }
    endState();
    return result;
}

i32 _DownloadDiscard()
{
    closeFile();
    if (acUpgradeFileName[0])
        unlink(brd_path(acUpgradeFileName).c_str());
    endState();
    return 0;
}

i32 _DownloadImageToFlashWithCRC(u32 server, const char* remote) { return downloadOnce(server, remote, true); }

i32 _TftpDownloadImageToFlash(u32 server, const char* remote) { return downloadOnce(server, remote, false); }

namespace {

// The TFTP thread of an order runs, in a download or in the pause between two attempts.
std::atomic<bool> g_downThreadRuns{false};

struct DownThreadEnd {
    ~DownThreadEnd() { g_downThreadRuns = false; }
};

// The thread's last try: the file of its last attempt, when it is still there and no other
// download has taken the name since.
bool lastTryInstalls(const std::string& ownFile)
{
    {
        std::lock_guard<std::mutex> lock(g_openLock);
        if (g_bDownloading || ownFile != acUpgradeFileName)
            return false;
        g_bDownloading = 1; // no other download opens meanwhile
    }
    bool installed = _IsValidAppImage() == 1; // the low byte of -2 is no installation
    acUpgradeFileName[0] = '\0';
    g_bDownloading = 0;
    return installed;
}

} // namespace

void* _RomDownFromRavp(void* arg)
{
    (void)arg;
    DownThreadEnd end;
    setthreadname("_RomDownFromRavp");
    DlSchedule sched = DL_Schedule();
    g_dwTftpBlockWaitMs = sched.waitMs;
    char mode[32], server[32], remote[TFTP_NAME_MAX + 2];
    getKey("UPGR_MODE", mode, sizeof mode);
    bool fixed = strcmp(mode, "FIXED") == 0;
    if (fixed && getKey("UPGR_SERV", server, sizeof server)) {
        if (!getKey("UPGR_FILENAME", remote, sizeof remote))
            snprintf(remote, sizeof remote, "%s", DL_MODEL_CODE);
    } else {
        if (!fixed)
            mt_printf(">>> Start : _RomdDownFromRavp \r\n");
        if (!getKey("RAVPIPADDRESS", server, sizeof server))
            snprintf(server, sizeof server, "%s", "10.10.10.1");
        snprintf(remote, sizeof remote, "%s", DL_MODEL_CODE);
    }
    struct in_addr a;
    if (inet_pton(AF_INET, server, &a) != 1)
        a.s_addr = 0;
    mt_printf("from [RAVP Address is %s] start!! \r\n", server);

    char local[128];
    localName(remote, local, sizeof local);
    const std::string ownFile = std::string("/home/") + local;
    for (u32 i = 0; i < sched.tftpAttempts; ++i) {
        printf("TFTP: call _DownloadImageToFlashWithCRC... \n");
        fflush(stdout);
        i32 r = _DownloadImageToFlashWithCRC(a.s_addr, remote);
        printf("TFTP: _DownloadImageToFlashWithCRC=%d \n", r);
        fflush(stdout);
        if (r == -2) {
            mt_printf("TFTP: Invalid revision error! \n");
            restartAfterFailure("TFTP: Invalid revision error!");
            return nullptr;
        }
        if (r == 1) {
            DL_ClearUpgradeKeys();
            g_bDownloading = 0;
            mt_printf(" Download complete!! %s \r\n", server);
            Secsleep(1);
            WatchdogEnable();
            reset_gw("Download complete!!");
            return nullptr;
        }
        if (i + 1 < sched.tftpAttempts)
            msSleep(sched.tftpPauseMs);
    }
    if (lastTryInstalls(ownFile)) {
        DL_ClearUpgradeKeys();
        sleepUs(10);
        WatchdogEnable();
        reset_gw("_RomDownFromRavp 01");
        return nullptr;
    }
    // Nothing installed: the lines' interrupts and the watchdog were switched off for the
    // download, so the board comes back into service through a watchdog restart.
    restartAfterFailure("_RomDownFromRavp 01");
    return nullptr;
}

i32 _NormalFileDownloadInit(const char* name)
{
    std::lock_guard<std::mutex> lock(g_openLock);
    if (g_iRawFlashFd >= 0 || g_bDownloading || !safeComponent(name))
        return 0;
    iTest = 0;
    if (!openFile("/home/http", name))
        return 0;
    g_bInvalidDownFile = 1;
    mt_printf("Normal File Open Sucess for upgrading [%s]\r\n", acUpgradeFileName);
    return 1;
}

i32 _NormalFileDownTerminate(u8 ok, i32 subType)
{
    closeFile();
    i32 result = 0;
    if (ok && acUpgradeFileName[0])
        result = QEVPromptProcess(subType, acUpgradeFileName);
    if (acUpgradeFileName[0])
        unlink(brd_path(acUpgradeFileName).c_str());
    endState();
    return result;
}

i32 _UploadCallback(i32 type, i32 subType, const char* name, u8 flags, const u8* data, i32 length)
{
    if (name == nullptr) {
        mt_printf("pchFilename is NULL\r\n");
        return -1;
    }
    if (data == nullptr) {
        mt_printf("poData is NULL\r\n");
        return -1;
    }
    const bool prompt = type == 1;
    if ((flags & 1) && !g_bDownloading) {
        bool opened = false;
        if (prompt) {
            mt_printf("Normal Download Start %s \r\n", name);
            opened = _NormalFileDownloadInit(name) == 1;
        } else {
            char file[256];
            if (_HttpGetFileName(name, file)) {
                mt_printf("Romfile Download Start %s \r\n", file);
                opened = _DownloadInitialize("HTTP", file) == 1;
            }
        }
        if (opened)
            g_uploadOwnsDownload = true;
    }
    if (!g_uploadOwnsDownload || !g_bDownloading)
        return (flags & 2) ? 0 : 1; // dropped: never reaches another download's buffer
    i32 result = 1;
    if (length < 0 || length > 2048 || (u32)length > DL_BUFFER_SIZE - g_dwBytesReadIntoBuffer) {
        result = 0;
    } else if (length > 0) {
        memcpy(g_poData, data, (size_t)length);
        result = (i32)_DownloadProcessChunk((u32)length, (flags & 2) ? 1 : 0);
    } else if (flags & 2) {
        result = (i32)_DownloadProcessChunk(0, 1);
    }
    if (result != 0 && (flags & 2)) {
        mt_printf("Download Result is Success [%d] \r\n", g_bInvalidDownFile);
        g_bLastDownloadStatus = 1;
        if (prompt)
            return _NormalFileDownTerminate(1, subType);
        printf("Start _DownloadTerminate... \n");
        i32 r = _DownloadTerminate();
        printf("return _DownloadTerminate=%d \n", r);
        fflush(stdout);
        return r;
    }
    if (result == 0) {
        mt_printf("Download Result is Fail [%d] \r\n", flags & 2);
        g_bLastDownloadStatus = 0;
        if (prompt)
            _NormalFileDownTerminate(0, subType);
        else
            _DownloadDiscard();
        return 0;
    }
    return result;
}

void _UpgradeInit()
{
    g_pfnDlUploadCallback = _UploadCallback;
    HttpFileUploadRegister(_UploadCallback);
}

bool DL_OrderRuns() { return g_bDownloading || g_downThreadRuns; }

bool DL_StartThread(u8 method)
{
    // One download at a time: a second thread would fetch into the same file.
    bool idle = false;
    if (g_bDownloading || !g_downThreadRuns.compare_exchange_strong(idle, true)) {
        mt_printf("Upgrade order refused: a download runs\r\n");
        return false;
    }
    if (method == 2) {
        // Like the TFTP thread's, the FTP client's run ends only in a restart.
        FTPClientStart();
        return true;
    }
    if (pthread_create(&g_tidDownThread, nullptr, _RomDownFromRavp, nullptr) != 0) {
        g_downThreadRuns = false;
        mt_printf("TFTP download thread not started\r\n");
        return false;
    }
    return true;
}
