#include "gateway/ravn_addr.h"

#include <arpa/inet.h>
#include <string.h>

#include "gateway/gw_globals.h"

char g_szRAVPIpAddr[20] = "";
u32 g_dwRAVPIpAddr = 0;
char g_szRAVPMacAddr[20] = "";
u8 g_oRAVPMacAddr[6] = {0, 0, 0, 0, 0, 0};

i32 GetRavn_MacSearch(const u32* ipHostOrder, u8 mac[6]) {
    if (!g_bDirectSend || ipHostOrder == nullptr || mac == nullptr) return 0;
    char text[sizeof g_szRAVPIpAddr];
    memcpy(text, g_szRAVPIpAddr, sizeof text);
    text[sizeof text - 1] = '\0';
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return 0;
    if (ntohl(a.s_addr) != *ipHostOrder) return 0;
    // No MAC known yet (no "RAVPMACADDRESS"): a frame to 00:00:00:00:00:00 would be lost, so
    // the packet takes the ordinary way.
    static const u8 kNone[6] = {0, 0, 0, 0, 0, 0};
    if (memcmp(g_oRAVPMacAddr, kNone, 6) == 0) return 0;
    memcpy(mac, g_oRAVPMacAddr, 6);
    return 1;
}
