// Download state.
#include "management/download.h"

volatile u8 g_bDownloading = 0;
char acUpgradeFileName[256] = "";
