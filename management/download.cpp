// Download state (g_bDownloading: platform/board_state.cpp).
#include "management/download.h"

char acUpgradeFileName[256] = "";
