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

// Starts the web server thread (once); 1 while it runs. Implemented by
// management/http_upcalls.cpp.
i32 HttpWebserverStart(void);

#endif
