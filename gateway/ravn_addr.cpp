/*
 * Keeps the main board's address in step across the dotted text, the network-order word, the
 * parameter store and the protocol's copy; the word form is turned into text and takes the same
 * path.
 */
#include "gateway/ravn_addr.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "gateway/board_cmds.h"
#include "platform/config.h"
#include "platform/param_keys.h"

char g_szRAVPIpAddr[20] = "";
u32 g_dwRAVPIpAddr = 0;
char g_szRAVPMacAddr[20] = "";
u8 g_oRAVPMacAddr[6] = {0, 0, 0, 0, 0, 0};

bool GW_SetRavnIpText(const char* text)
{
    if (text == nullptr)
        text = "";
    struct in_addr a;
    u32 word = inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : 0;
    snprintf(g_szRAVPIpAddr, sizeof g_szRAVPIpAddr, "%.15s", text);
    if (g_szRAVPIpAddr[0] != '\0')
        ConfigSetParam(PAR_RAVPIPADDRESS, g_szRAVPIpAddr);
    bool changed = word != g_dwRAVPIpAddr;
    g_dwRAVPIpAddr = word;
    if (changed)
        GW_UpdateProtocolRavnAddr();
    return changed;
}

bool GW_SetRavnIpAddr(u32 netOrder)
{
    u8 b[4];
    // The word is in network order, so its bytes in memory already stand in dotted order.
    memcpy(b, &netOrder, 4);
    char text[20];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return GW_SetRavnIpText(text);
}
