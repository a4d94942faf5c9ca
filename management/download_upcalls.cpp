// The download's side of the gateway's upcalls (gateway/gw_mgmt_upcalls.h): the main
// board's upgrade order hands over here.
#include "gateway/gw_mgmt_upcalls.h"

#include "management/download.h"

void GW_StartUpgradeDownload(u8 method) { DL_StartThread(method); }

u8 GW_UpgradeDownloadRuns(void) { return DL_OrderRuns() ? 1 : 0; }
