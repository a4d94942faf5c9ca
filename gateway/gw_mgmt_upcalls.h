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

// A control message of the power-supply monitor. On its queue it is 1 to 24 bytes: byte 0
// the order; with 4 bytes and byte 1 = 0, bytes 2-3 the cabinet (MC) number to program first,
// high byte first; 1 byte alone starts without programming a number.
struct PSU_CTRL_MSG {
    u8 order;     // PSU_CTRL_START takes the serial port from the console, PSU_CTRL_STOP gives
                  // it back; other values are ignored
    u8 form;      // PSU_CTRL_FORM_NUMBER: mcNumber is given
    u16 mcNumber; // the cabinet number
    i32 length;   // bytes on the queue
};

#define PSU_CTRL_STOP 0
#define PSU_CTRL_START 1
#define PSU_CTRL_FORM_NUMBER 0
#define PSU_CTRL_BYTES_MAX 24

// An order alone (1 byte) or an order with the cabinet number (4 bytes).
inline PSU_CTRL_MSG PSU_CtrlOrder(u8 order)
{
    PSU_CTRL_MSG m = {order, 0, 0, 1};
    return m;
}
inline PSU_CTRL_MSG PSU_CtrlOrderNumber(u8 order, u16 mcNumber)
{
    PSU_CTRL_MSG m = {order, PSU_CTRL_FORM_NUMBER, mcNumber, 4};
    return m;
}

// The message's bytes as the queue carries them (out holds PSU_CTRL_BYTES_MAX); the length.
inline i32 PSU_CtrlBytes(const PSU_CTRL_MSG& m, u8* out)
{
    i32 n = m.length < 1 ? 1 : m.length > PSU_CTRL_BYTES_MAX ? PSU_CTRL_BYTES_MAX : m.length;
    for (i32 i = 0; i < n; i++)
        out[i] = 0;
    out[0] = m.order;
    if (n >= 4) {
        out[1] = m.form;
        out[2] = (u8)(m.mcNumber >> 8);
        out[3] = (u8)m.mcNumber;
    }
    return n;
}

// A received message of length bytes (1..24) read back.
inline PSU_CTRL_MSG PSU_CtrlRead(const u8* data, i32 length)
{
    PSU_CTRL_MSG m = {data[0], 0xFF, 0, length};
    if (length >= 2)
        m.form = data[1];
    if (length >= 4)
        m.mcNumber = (u16)((data[2] << 8) | data[3]);
    return m;
}

// Hands a control message (its bytes, 1..24) to the power-supply monitor without waiting.
// The length queued, 0 when refused.
i32 GW_SendPsuCtrl(const u8* data, i32 length);

// Starts the web server thread (once); 1 while it runs. Implemented by
// management/http_upcalls.cpp.
i32 HttpWebserverStart(void);

#endif
