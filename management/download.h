// Firmware and voice-prompt download state shared with the rest of the board.
#ifndef VEXA_MANAGEMENT_DOWNLOAD_H
#define VEXA_MANAGEMENT_DOWNLOAD_H

#include "platform/types.h"

// 1 while a download runs (one at a time). The main loop and the ISDN threads read it
// without a lock as a hint to stand aside.
extern volatile u8 g_bDownloading;

// Board path of the file the last download wrote; the installer takes it from here.
extern char acUpgradeFileName[256];

#endif
