// Line control of the main board's network management: the ports' block state, the line
// status request and the forced release of a port's call. Main thread only.
#include "gateway/gw_line_ctrl.h"

#include <cstdio>
#include <cstring>

#include "gateway/gw_chan.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"
#include "isdn/isdn_ports.h"
#include "isdn/layer3.h"
#include "platform/board_state.h"
#include "vdsp/gtl.h"
#include "vdsp/ut_log.h"
#include "vdsp/vcore.h"
#include "vdsp/vdsp_api.h"

#define NLOG(level, ...) UT_LOG(UT_MOD_APP, level, __VA_ARGS__)

#include "gateway/gw_stats_report.h"

// Reports one status byte per port: 1 with a connection, otherwise 2 when a block mark is set and
// 0 when none is. The arguments are ignored, so the answer covers all ports whatever the request
// named.
void Send_Line_Status(const u8*, u16)
{
    u8 n = NMS_Ports();
    // Each element is an id, a length and its value. The fixed part takes 3 + 6 + 3 + 2 = 14
    // bytes, ending in the length n of the last element, whose n status bytes follow from index
    // 14.
    u8 list[14 + NMS_STAT_PORTS] = {
        NMS_IE_CTRL_ITEM, 1, 1, NMS_IE_CTRL_PORTS, 4, 0xFF, 0xFF, 0xFF, 0xFF, 3, 1, 1, 4, n};
    char blk[4 * NMS_STAT_PORTS + 1] = "";
    char sts[NMS_STAT_PORTS + 1] = "";
    size_t at = 0;
    for (u8 p = 0; p < n; p++) {
        // The connection is tested first, so a busy port whose block is still pending (mark 1)
        // reports 1, not 2.
        u8 s = NMS_HasConnection(p) ? 1 : (g_oBlkChannel[p] ? 2 : 0);
        list[14 + p] = s;
        at += (size_t)std::snprintf(blk + at, sizeof blk - at, " %d", g_oBlkChannel[p]);
        sts[p] = (char)('0' + s);
    }
    sts[n] = '\0';
    NLOG(1, "g_oBlkChannel : %s\r\n", blk);
    NLOG(1, "ChannelStatus : %s\r\n", sts);
    Send_IPKTS_Msg(gw_port(0).g_dwCallID, NMS_EVT_LINE_STATUS, (u16)(14 + n), list, g_szRAVPIpAddr);
}

// Returns -1 only when the control item is absent; an unassigned item is logged and still gives 0.
i32 Cmd_Line_Control(u8, const u8* elements, u16 length)
{
    const u8* item = IPKTS_GetIEFixed(elements, length, NMS_IE_CTRL_ITEM, 1);
    if (!item) {
        NLOG(1, "Cmd_Line_Control :: ie(0x01 => NMS_IE_CTRL_ITEM) search fail\r\n");
        return -1;
    }
    switch (item[0]) {
    case 1:
        Send_Line_Status(elements, length);
        break;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
        NMS_LineControl(elements, length);
        break;
    case 7:
        NMS_ResetGw();
        break;
    default:
        NLOG(1, "Unassigned Ctrl Item (%d)\r\n", item[0]);
        break;
    }
    return 0;
}

namespace {

// A block takes effect at once on an idle port; a busy port's call goes on and the port is
// blocked when its connection is destroyed.
void blockPort(u8 port) { g_oBlkChannel[port] = NMS_HasConnection(port) ? 1 : 2; }

} // namespace

void NMS_LineControl(const u8* elements, u16 length)
{
    const u8* item = IPKTS_GetIEFixed(elements, length, NMS_IE_CTRL_ITEM, 1);
    if (!item)
        return;
    u8 n = NMS_Ports();
    u8 what = item[0];
    // Items 4 (unblock) and 5 (block) act on all ports and return before the port list is looked
    // up, so they need none.
    if (what == 4 || what == 5) {
        for (u8 p = 0; p < n; p++) {
            if (what == 4)
                g_oBlkChannel[p] = 0;
            else
                blockPort(p);
        }
        return;
    }
    if (what != 2 && what != 3 && what != 6)
        return;
    u8 len = 0;
    const u8* list = IPKTS_GetIE(elements, length, NMS_IE_CTRL_PORTS, &len);
    if (!list) {
        NLOG(1, "NMS_IE_CTRL_ITEM is missing\r\n");
        return;
    }
    for (u8 i = 0; i < len; i++) {
        u8 port = list[i];
        // With n = 8, the list 2, 9, 3 handles port 2 and stops at 9; port 3 is not reached.
        if (port >= n)
            break; // the ports before it have been handled
        if (what == 6) {
            forcedCallRelease(port);
            continue;
        }
        NLOG(1, "blk/ublk port(%d) BlkUblk(%d)\r\n", port, what);
        // Item 2 clears either mark, so it also cancels a block still waiting for a call to end.
        if (what == 3)
            blockPort(port);
        else
            g_oBlkChannel[port] = 0;
    }
}

void NMS_ResetGw() {}

void forcedCallRelease(u8 port)
{
    NLOG(1, "forcedCallRelease port(%d)\r\n", port);
    ISDN_ForcedCallRelease(port);
    // Tested after the ISDN release, so a connection already gone by then is not destroyed again.
    if (NMS_HasConnection(port))
        Vdsp_Destroy_Channel(port);
}
