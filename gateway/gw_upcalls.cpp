#include "gateway/gw_upcalls.h"

#include <arpa/inet.h>

#include <cstring>

#include "gateway/gw_globals.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"

void VEXB_SendEventToRAVP(u8 port, u8 event, u16 length, const u8* data)
{
    if (port >= GW_MAX_PORTS || g_oBlkChannel[port] == 2)
        return;
    if (length != 0 && data == nullptr)
        return;
    // The event message, with the port's call ID, to the main board's address. Before that
    // address is known there is no one to tell.
    if (g_szRAVPIpAddr[0] != '\0')
        GW_SendPortEvent(port, event, length, data);
}

u8 Gateway_Destroy_Channel(u8 port)
{
    if (port < GW_MAX_PORTS)
        gw_port(port).g_oDestroyLineValue = 1;
    return port;
}

i32 GetRavn_MacSearch(const u32* ipHostOrder, u8 mac[6])
{
    if (!g_bDirectSend || ipHostOrder == nullptr || mac == nullptr)
        return 0;
    // The stored word (GW_SetRavnIpText); 0 is no address.
    if (g_dwRAVPIpAddr == 0 || ntohl(g_dwRAVPIpAddr) != *ipHostOrder)
        return 0;
    // No MAC known yet (no "RAVPMACADDRESS"): a frame to 00:00:00:00:00:00 would be lost, so
    // the packet takes the ordinary way.
    static const u8 kNone[6] = {0, 0, 0, 0, 0, 0};
    if (memcmp(g_oRAVPMacAddr, kNone, 6) == 0)
        return 0;
    memcpy(mac, g_oRAVPMacAddr, 6);
    return 1;
}
