// The application state of a registered board of four ports with known addresses, as the
// main-board message tests and the dispatcher's fuzz target start each case from: no port
// with a connection, call identifiers unset, the restart wait replaced by the caller's.
#ifndef VEXA_GATEWAY_TEST_IPKTS_KNOWN_STATE_H
#define VEXA_GATEWAY_TEST_IPKTS_KNOWN_STATE_H

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "gateway/board_cmds.h"
#include "gateway/gw_params.h"
#include "gateway/gw_port.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_service.h"
#include "gateway/gw_startup.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"
#include "isdn/isdn_ports.h"
#include "isdn/layer2.h"
#include "platform/board_services.h"
#include "platform/board_state.h"
#include "platform/trace_flags.h"

namespace ipktest {

inline u32 ip(const char* text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Works by plain assignment to globals, so calling it again before each case wipes what the last
// one left in them.
inline void KnownBoardState(void (*restartWait)())
{
    g_pfnGwRestartWait = restartWait;
    GW_SetBoardSize(4);
    // Runs over the whole port table, not just the board's four ports, so a case that used a
    // higher port leaves no call identifier behind.
    for (u32 p = 0; p < GW_MAX_PORTS; p++)
        gw_port(p).g_dwCallID = IPKTS_REG_CALLID;
    g_bCallIDSend = 0;
    g_wSlot = 0;
    g_oSlot = 0;
    g_bSetCallID = 0;
    g_bSetCadence = 0;
    g_oStartPoint = 0;
    RetrySec = 100;
    g_iRetryCnt = 0;
    g_bUniCast = 1;
    g_bRemoteMode = 0;
    g_blUseDirectSend = 1;
    g_bDhcpMode = 0;
    g_dwLocalIpAddr = ip("10.0.0.5");
    g_dwRouterIpAddr = ip("10.0.0.1");
    g_dwLocalNetMask = ip("255.255.255.0");
    const u8 mac[7] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x57, 0};
    memcpy(g_oMacAddress, mac, 7);
    // The main board's address is kept as text and in binary; both must name the same host.
    snprintf(g_szRAVPIpAddr, sizeof g_szRAVPIpAddr, "10.0.0.2");
    g_dwRAVPIpAddr = ip("10.0.0.2");
    g_szRAVPMacAddr[0] = '\0';
    memset(g_oRAVPMacAddr, 0, 6);
    g_dwRAVPNetMaskAddr = ip("255.255.255.0");
    memset(g_oTempRAVPMacAddr, 0, sizeof g_oTempRAVPMacAddr);
    g_dwPrivateIpAddr = 0;
    g_dwPrivateNetMaskAddr = 0;
    g_dw2ndPrivateIpAddr = 0;
    g_dw2ndPrivateNetMaskAddr = 0;
    g_bDirectSend = 0;
    g_blPolling = 0;
    g_wRAVPPolling = 0;
    g_wEventPolling = 0;
    g_LinkStatus = 1;
    g_bDownloading = 0;
    memset(g_oBlkChannel, 0, sizeof g_oBlkChannel);
    for (u32 p = 0; p < GW_MAX_PORTS; p++) {
        gw_port(p).g_aucSoftRestartChan = 0;
        // -1 means no connection, since 0 is a valid identifier. This only forgets a connection
        // and destroys nothing.
        gw_port(p).g_uiConId = -1;
        gw_port(p).g_VoiceConnectedChan = 0;
    }
    for (u8& f : g_oL2TeiModeFlag)
        f = 0xFF;
    g_bWatchdog = 1;
    tr_bt_Flag = 0;
    g_T38Enable = 0;
    g_oLedControl = 0;
    G_link_est_start = 0;
    TimeCountInterval = 1;
}

} // namespace ipktest

#endif
