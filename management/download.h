// Firmware and voice-prompt download state shared with the rest of the board, the TFTP
// download thread of an upgrade order, and the web upload path.
#ifndef VEXA_MANAGEMENT_DOWNLOAD_H
#define VEXA_MANAGEMENT_DOWNLOAD_H

#include <pthread.h>

#include "platform/board_state.h"
#include "platform/types.h"

#define DL_MODEL_CODE "72K"
#define DL_BUFFER_SIZE 0x10800u // 65536 bytes and room for the piece that crosses the mark
#define DL_WRITE_SIZE 65536u

// g_bDownloading (platform/board_state.h): 1 while a download runs, one at a time.
// 1 when the file being received is not installed as firmware (name does not fit the model
// code, or a prompt container).
extern u8 g_bInvalidDownFile;
extern u8 g_bLastDownloadStatus; // outcome of the last web upload
extern i32 g_iRawFlashFd;        // the file being written, -1 none
extern u8* g_poDownloadBuffer;
extern u8* g_poData; // where the next piece goes
extern u32 g_dwBytesReadIntoBuffer;
extern u32 g_dwTotalBytesRead;
extern u32 g_dwBytesUpdate;
extern u32 iTest; // bytes written to the file in this download

// Board path of the file the last download wrote; the installer takes it from here.
extern char acUpgradeFileName[256];

// Waits and attempts of the download paths ("DLWAITSEC", "DLATTEMPTS"); read by the
// download threads when they start.
struct DlSchedule {
    u32 waitMs;       // 30000: TFTP block wait, FTP connect/send/reply/data waits
    u32 tftpAttempts; // 10
    u32 tftpPauseMs;  // 30000
    u32 ftpAttempts;  // 3
    u32 ftpPauseMs;   // 60000
};
DlSchedule DL_Schedule();
// When not 0, the wait in milliseconds in place of the setting (tools).
extern u32 g_dwDlWaitMsOverride;

// Empties the upgrade order keys ("UPGRADE" = "NO") and commits: after an installed file.
void DL_ClearUpgradeKeys();

void Secsleep(i32 n);

// TFTP download thread of an upgrade order (argument ignored).
void* _RomDownFromRavp(void* arg);
// One download with the CRC variant: 1 installed, -2 the file does not fit the board
// issue, 0 any other failure. server in network order.
i32 _DownloadImageToFlashWithCRC(u32 server, const char* remote);
// The same over plain TFTP without the success signal.
i32 _TftpDownloadImageToFlash(u32 server, const char* remote);

// 1 when a download was opened on /home/<local>; 0 when one is open already, the name is
// not one plain file-name component, or the file cannot be created.
i32 _DownloadInitialize(const char* method, const char* local);
// Takes the piece the caller placed at g_poData: the bytes written by this call, length
// when only buffered, 0 when nothing was received or a write failed.
u32 _DownloadProcessChunk(u32 length, u8 last);
// Closes the file and installs it: the installer's 1, 0 or -2; -1 for a file whose name
// did not fit the model code (removed, never installed).
i32 _DownloadTerminate();
// Closes and removes the file without installing it; 0.
i32 _DownloadDiscard();

i32 _NormalFileDownloadInit(const char* name);
i32 _NormalFileDownTerminate(u8 ok, i32 subType);

// The web server's upload callback: type 1 a prompt container (subType its directory),
// anything else a firmware file; flags bit 0 first piece, bit 1 last piece. -1 for a
// missing name or data; on the last piece 1 for an installed file or unpacked container.
i32 _UploadCallback(i32 type, i32 subType, const char* name, u8 flags, const u8* data, i32 length);
// Installs _UploadCallback in the web server (through the hook below until it exists).
void _UpgradeInit();
typedef i32 (*DlUploadCallback)(i32, i32, const char*, u8, const u8*, i32);
extern DlUploadCallback g_pfnDlUploadCallback;

// Starts the download thread of an upgrade order: the FTP client for method 2, the TFTP
// thread otherwise (the gateway's GW_StartUpgradeDownload comes here). Refused (false)
// while a download runs or an order's thread runs, also in its pause between attempts.
bool DL_StartThread(u8 method);
// True while a download runs or an upgrade order's thread runs.
bool DL_OrderRuns();
// The TFTP download thread of the last upgrade order started.
extern pthread_t g_tidDownThread;

#endif
