// Firmware and voice-prompt download state shared with the rest of the board: the flag
// g_bDownloading lives with the board's shared state.
#ifndef VEXA_MANAGEMENT_DOWNLOAD_H
#define VEXA_MANAGEMENT_DOWNLOAD_H

#include "platform/board_state.h"

// Board path of the file the last download wrote; the installer takes it from here.
extern char acUpgradeFileName[256];

#endif
