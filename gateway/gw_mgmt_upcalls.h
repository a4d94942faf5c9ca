// The gateway's calls into the management services above it: declared here, implemented by
// management/mgmt_upcalls.cpp.
#ifndef VEXA_GATEWAY_GW_MGMT_UPCALLS_H
#define VEXA_GATEWAY_GW_MGMT_UPCALLS_H

#include "platform/types.h"

// Starts the console side (serial console, print and input channels, remote maintenance,
// the maintenance console and the watchdog back-up). The thread creation's result, 0 on
// success.
i32 UartInit(void);

// Starts the firmware download of a stored upgrade order (FTP client for method 2, the TFTP
// download thread otherwise); implemented by management/download_upcalls.cpp.
void GW_StartUpgradeDownload(u8 method);
// 1 while a firmware download runs or the thread of an upgrade order runs (also in its pause
// between attempts); implemented by management/download_upcalls.cpp.
u8 GW_UpgradeDownloadRuns(void);

// Hands a control message of 1..24 bytes to the power-supply monitor without waiting (byte 0:
// 1 start, 0 stop; with 4 bytes and byte 1 = 0, bytes 2-3 the cabinet number, high first).
// The length queued, 0 when refused.
i32 GW_SendPsuCtrl(const u8* data, i32 length);

// Starts the web server thread (once); 1 while it runs. Implemented by
// management/http_upcalls.cpp.
i32 HttpWebserverStart(void);

#endif
