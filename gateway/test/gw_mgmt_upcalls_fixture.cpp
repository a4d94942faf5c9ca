// Fakes of the gateway's calls into the management services: gateway tests never start a
// console side.
#include "gateway/gw_mgmt_upcalls.h"

i32 UartInit(void) { return 0; }

// The method of the last upgrade order handed over; -1 none.
int g_iFakeUpgradeMethod = -1;

void GW_StartUpgradeDownload(u8 method) { g_iFakeUpgradeMethod = method; }

// 1: an upgrade order's thread runs (set by tests).
u8 g_oFakeOrderRuns = 0;
u8 GW_UpgradeDownloadRuns(void) { return g_oFakeOrderRuns; }

i32 GW_SendPsuCtrl(const u8*, i32 length) { return length; }

// Gateway tests never start a web server.
i32 HttpWebserverStart(void) { return 0; }
