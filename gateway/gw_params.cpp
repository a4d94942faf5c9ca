// Application parameters.
//
// At start the working state gets known values, the keys the application depends on are
// made to exist, they are read into the working variables, the network settings are fixed
// (from the boot environment, or from eth0 under DHCP) and written back, so that the store
// always shows the values in use.
#include "gateway/gw_params.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/gw_globals.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_startup.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"
#include "platform/board_state.h"
#include "platform/board_dev.h"
#include "platform/board_services.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/mt_print.h"
#include "platform/netlib.h"
#include "platform/param_keys.h"
#include "vdsp/ut_log.h"

u8 g_blUseDirectSend = 1;
u8 g_bDhcpMode = 0;
u8 g_bSetCallID = 0;
u8 g_bSetCadence = 0;
i32 g_iRetryCnt = 0;
u8 g_oStartPoint = 0;
u8 g_bUniCast = 1;
u8 g_oSlot = 0;
u16 g_wSlot = 0;
u32 g_ulSTUNMappedIPAddr = 0;
u16 g_usSTUNMappedPort = 0;
u8 g_oTempRAVPMacAddr[6] = {0};
i32 RetrySec = 0;
u8 g_DualFilterEnabled = 1;
u16 g_wDualFilterMode = 0x920F;
u8 g_FaxEchocan = 1;
u16 g_wNetJitter = 20;
u8 g_bNetJitterSet = 0;
u8 g_TDMCodec = 0;
u8 g_blRtpDiffServEnabled = 0;
u8 g_ucRtpDSCPParam = 0;
u32 g_dwRAVPNetMaskAddr = 0;

char g_adwIPSecDefaultKey[GW_MEDIA_KEY_LEN];
char g_adwIPSecSharedKey[GW_MEDIA_KEY_LEN];

namespace {

// Reads a key; false when it is absent or does not fit the buffer.
bool getKey(const char* name, char* buf, u16 size) { return ConfigGetParam(name, buf, size) == CONFIG_OK; }

void dotted(u32 netOrder, char* out, size_t size)
{
    struct in_addr a;
    a.s_addr = netOrder;
    if (!inet_ntop(AF_INET, &a, out, (socklen_t)size))
        out[0] = '\0';
}

void macText(const u8* mac, char* out, size_t size)
{
    snprintf(out, size, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// A fixed-mode address key takes the boot environment's value when absent or different; in
// DHCP mode it is only written when absent.
void syncAddressKey(const char* key, u32 netOrder, bool dhcp)
{
    char in[100];
    char want[20];
    dotted(netOrder, want, sizeof want);
    bool have = getKey(key, in, sizeof in);
    if (!have || (!dhcp && strcmp(in, want) != 0))
        ConfigSetParam(key, want);
}

// The media key texts are board settings; a missing key stands for the text the main board
// ships with (the default is not copied into the store). They are read, never printed.
void loadMediaKey(const char* key, char* out)
{
    char val[100];
    memset(out, 0, GW_MEDIA_KEY_LEN);
    if (!getKey(key, val, sizeof val))
        snprintf(val, sizeof val, "%s", par_DefaultValue(key));
    memcpy(out, val, strnlen(val, GW_MEDIA_KEY_LEN - 1));
}

// Six '0'/'1' characters, most significant DSCP bit first, into ToS bits 7 to 2.
// Returns false at the first other character (the bits parsed so far stay in tos).
bool parseDscpBits(const char* text, u8* tos)
{
    for (int i = 0; i < 6; i++) {
        if (text[i] == '1')
            *tos |= (u8)(0x80 >> i);
        else if (text[i] != '0')
            return false;
    }
    return true;
}

void applyTos(u8 tos)
{
    i32 r = setipoptions(tos, 128);
    if (r < 0)
        mt_printf("Error!!! DIFFSERV Setting : err = %d, DSCP = 0x%02x\r\n", (int)r, (unsigned)(g_ucDSCP * 4));
}

} // namespace

void _InitializeMiscConfigParams()
{
    // The keys written with their defaults (par_DefaultValue) when missing.
    struct Default {
        const char* key;
        const char* notice;
    };
    static const Default kDefaults[] = {
        {PAR_IF0DHCP, "IF0DHCP is not set ==> FIXED mode\r\n"},
        {PAR_IPMODE, "IPMODE is not set ==> Local Mode\r\n"},
        {PAR_SETDIRECTSENDING, nullptr},
        {PAR_RAVPIPADDRESS, nullptr},
        {PAR_BTENABLE, nullptr},
    };
    char buf[30];
    bool written = false;

    ConfigSetParam(PAR_IF0ENABLED, par_DefaultValue(PAR_IF0ENABLED));
    for (const Default& d : kDefaults) {
        if (getKey(d.key, buf, sizeof buf))
            continue;
        if (d.notice)
            mt_printf("%s", d.notice);
        ConfigSetParam(d.key, par_DefaultValue(d.key));
        written = true;
    }
    if (written)
        ConfigCommit();
}

void IPKTS_SetParam()
{
    char val[100];

    // dual echo filter
    if (getKey(PAR_DUALFILTER, val, sizeof val)) {
        if (strcmp(val, "DISABLED") == 0) {
            g_DualFilterEnabled = 0;
        } else {
            g_DualFilterEnabled = 1;
            g_wDualFilterMode = strcmp(val, "DFDATTEN") == 0 ? 0x920F : 0x900F;
            printf("DUALFILTER : fifo[4]=%04x\r\n", g_wDualFilterMode);
        }
    } else {
        g_DualFilterEnabled = 1;
        g_wDualFilterMode = 0x920F;
    }
    printf("DUALFILTER = %d, %04x\r\n", g_DualFilterEnabled, g_wDualFilterMode);

    if (getKey(PAR_FAXECHOCAN, val, sizeof val)) {
        g_FaxEchocan = strcmp(val, "DISABLED") == 0 ? 0 : 1;
        UT_LOG(UT_MOD_APP, 6,
               g_FaxEchocan ? "Fax Echo Cancellation > ENABLE \r\n" : "Fax Echo Cancellation > DISABLE \r\n");
    } else {
        g_FaxEchocan = 1;
    }

    if (getKey(PAR_NETWORK_JITTER, val, sizeof val)) {
        g_wNetJitter = (u16)strtoul(val, nullptr, 10);
        g_bNetJitterSet = 1;
        UT_LOG(UT_MOD_APP, 6, "NETWORK_JITTER : %d\r\n", g_wNetJitter);
    } else {
        ConfigSetParam(PAR_NETWORK_JITTER, par_DefaultValue(PAR_NETWORK_JITTER));
    }

    if (getKey(PAR_SETCONFIGTRACE, val, sizeof val) && strcmp(val, "ON") == 0)
        UT_SetDebugLevel(7, 1);

    if (getKey(PAR_RESETCAUSE, val, sizeof val) && strcmp(val, "NO") != 0) {
        g_oStartPoint = (u8)(val[0] - '0');
        ConfigSetParam(PAR_RESETCAUSE, "NO");
    }

    if (getKey(PAR_IPMODE, val, sizeof val) && strcmp(val, "REMOTE") == 0) {
        g_bRemoteMode = 1;
        g_blUseDirectSend = 0;
        ConfigSetParam(PAR_SETDIRECTSENDING, "NO");
    } else {
        g_bRemoteMode = 0;
        ConfigSetParam(PAR_IPMODE, "LOCAL");
        if (getKey(PAR_SETDIRECTSENDING, val, sizeof val) && strcmp(val, "NO") == 0) {
            g_blUseDirectSend = 0;
        } else {
            g_blUseDirectSend = 1;
            ConfigSetParam(PAR_SETDIRECTSENDING, "YES");
        }
    }

    g_TDMCodec = 0;
    if (getKey(PAR_TDMSIDECODEC, val, sizeof val))
        g_TDMCodec = strcmp(val, "ALAW") == 0 ? 0 : 1;

    if (getKey(PAR_IF0DHCP, val, sizeof val)) {
        g_bDhcpMode = strcmp(val, "FIXED") == 0 ? 0 : 1;
    } else {
        mt_printf("IF0DHCP is not set\r\n");
        g_bDhcpMode = 0;
    }
    ConfigSetParam(PAR_IF0DHCP_A, g_bDhcpMode ? "Dynamic" : "Static");

    // the main board's address and MAC go straight into their 20-byte fields
    if (getKey(PAR_RAVPIPADDRESS, val, sizeof g_szRAVPIpAddr)) {
        GW_SetRavnIpText(val);
        mt_printf("IPKTS_SetParam >>> RAVN   IP Addr : %s\r\n", g_szRAVPIpAddr);
        mt_printf("IPKTS_SetParam >>> RAVN   IP Addr : %08x %08x\r\n", (unsigned)g_dwRAVPIpAddr,
                  (unsigned)ntohl(g_dwRAVPIpAddr));
    } else {
        GW_SetRavnIpText("");
    }
    if (getKey(PAR_RAVPMACADDRESS, g_szRAVPMacAddr, sizeof g_szRAVPMacAddr)) {
        MacStrtoHex(g_oRAVPMacAddr, g_szRAVPMacAddr);
        mt_printf("IPKTS_SetParam >>> RAVN  MAC Addr : %s\r\n", g_szRAVPMacAddr);
    } else {
        g_szRAVPMacAddr[0] = '\0';
    }
    if (getKey(PAR_RAVPIPNETMASK, val, sizeof val)) {
        struct in_addr a;
        g_dwRAVPNetMaskAddr = inet_pton(AF_INET, val, &a) == 1 ? a.s_addr : 0;
    }

    // own address keys against the boot environment's values loaded before
    bool dhcp = g_bDhcpMode != 0;
    syncAddressKey(PAR_IF0IPADDRESS, g_dwLocalIpAddr, dhcp);
    syncAddressKey(PAR_IF0IPGATEWAY, g_dwRouterIpAddr, dhcp);
    syncAddressKey(PAR_IF0IPNETMASK, g_dwLocalNetMask, dhcp);
    char mac[20];
    macText(g_oMacAddress, mac, sizeof mac);
    if (!getKey(PAR_IF0MAC, val, sizeof val) || !dhcp)
        ConfigSetParam(PAR_IF0MAC, mac);

    g_wVlanTag = 0xFFFF;
    if (getKey(PAR_IF0VLANTAG, val, sizeof val) && val[0]) {
        g_wVlanTag = (u16)strtoul(val, nullptr, 10);
        mt_printf("VLANTAG >>> %d\r\n", g_wVlanTag);
    }
    g_oPriorityTag = 0;
    if (getKey(PAR_IF0PRIORITYTAG, val, sizeof val) && val[0]) {
        g_oPriorityTag = (u8)strtoul(val, nullptr, 10);
        mt_printf("PRIORITYTAG >>> %d\r\n", g_oPriorityTag);
    }
    if (g_wVlanTag == 0xFFFF)
        resetvlantag(0);
    else
        setvlantag(0, g_oPriorityTag, g_wVlanTag);
}

void _InitializeDiffServParam()
{
    char val[100];
    u8 tos = 0;
    bool on = false;

    g_ucDSCP = 0;
    g_blRtpDiffServEnabled = getKey(PAR_DIFFSERV_RTP, val, sizeof val) && strcmp(val, "ENABLED") == 0;
    if (!g_blRtpDiffServEnabled)
        goto off;
    if (!getKey(PAR_PHBCLASS_RTP, val, sizeof val))
        return; // marking stays on with DSCP 0 and nothing is applied

    if (strcmp(val, "PHB_DE") == 0) {
        tos = 0;
        on = true;
    } else if (strcmp(val, "PHB_EF") == 0) {
        tos = 0xB8;
        on = true;
    } else if (strcmp(val, "PHB_AF") == 0 || strcmp(val, "PHB_UD") == 0) {
        const char* bitsKey = strcmp(val, "PHB_AF") == 0 ? PAR_PHBAF_RTP : PAR_DSCPUD_RTP;
        char bits[100];
        if (getKey(bitsKey, bits, sizeof bits)) {
            on = parseDscpBits(bits, &tos);
            if (!on) {
                // the bits parsed so far are applied once, then the marking goes off; the
                // protocol's sockets keep the unmarked type of service
                g_ucDSCP = (u8)(tos / 4);
                applyTos(tos);
            }
        }
    }
    if (on) {
        g_ucRtpDSCPParam = tos;
        g_ucDSCP = (u8)(tos / 4);
        applyTos(tos);
        return;
    }
    g_blRtpDiffServEnabled = 0;
off:
    applyTos(0x10);
    g_ucDSCP = 4;
}

void SetDiffServCodePointAll(u8 dscp)
{
    if (dscp == 0xFF) {
        ConfigSetParam(PAR_IF0DIFFSERV, "DISABLED");
        ConfigSetParam(PAR_DIFFSERV_RTP, "DISABLED");
        ConfigCommit();
        return;
    }
    ConfigSetParam(PAR_IF0DIFFSERV, "ENABLED");
    ConfigSetParam(PAR_DIFFSERV_RTP, "ENABLED");
    if (dscp & 0xC0)
        dscp &= 0x3F;

    char bits[7];
    for (int i = 0; i < 6; i++)
        bits[i] = (dscp & (0x20 >> i)) ? '1' : '0';
    bits[6] = '\0';

    static const u8 kAssured[] = {10, 12, 14, 18, 20, 22, 26, 28, 30, 34, 36, 38};
    bool assured = false;
    for (u8 a : kAssured)
        assured = assured || a == dscp;

    const char* cls;
    if (dscp == 0) {
        cls = "PHB_DE";
    } else if (assured) {
        cls = "PHB_AF";
        ConfigSetParam(PAR_IF0PHBAF, bits);
        ConfigSetParam(PAR_PHBAF_RTP, bits);
    } else if (dscp == 46) {
        cls = "PHB_EF";
    } else {
        cls = "PHB_UD";
        ConfigSetParam(PAR_IF0DSCPUD, bits);
        ConfigSetParam(PAR_DSCPUD_RTP, bits);
    }
    ConfigSetParam(PAR_IF0PHBCLASS, cls);
    ConfigSetParam(PAR_PHBCLASS_RTP, cls);
    ConfigCommit();
}

void Err_InitializeValue() { UT_LOG(UT_MOD_APP, 6, "Err_InitVal >>> Dhcp mode!!!\r\n"); }

i32 InitializeValue()
{
    char text[20];

    // working flags
    g_blUseDirectSend = 1;
    g_bWatchdog = 1;
    g_bDownloading = 0;
    g_bDhcpMode = 0;
    g_bRemoteMode = 0;
    g_bSetCallID = 0;
    g_bSetCadence = 0;
    g_iRetryCnt = 0;
    g_oStartPoint = 0;
    g_bUniCast = 1;
    g_oSlot = 0;
    g_wSlot = 0;
    g_ulSTUNMappedIPAddr = 0;
    g_usSTUNMappedPort = 0;
    memset(g_oTempRAVPMacAddr, 0, sizeof g_oTempRAVPMacAddr);
    g_DualFilterEnabled = 1;
    g_FaxEchocan = 1;
    g_wNetJitter = 20;
    g_TDMCodec = 0;
    g_wVlanTag = 0xFFFF;
    g_oPriorityTag = 0;
    g_blRtpDiffServEnabled = 0;
    g_ucRtpDSCPParam = 0;

    // the basic keys
    _InitializeMiscConfigParams();

    // per-port start values
    GW_ResetPortState(MAX_DEV_NO);

    // own MAC cleared; the media key texts
    memset(g_oMacAddress, 0, sizeof g_oMacAddress);
    loadMediaKey(PAR_MEDIA_DEFAULT_KEY, g_adwIPSecDefaultKey);
    loadMediaKey(PAR_MEDIA_SHARED_KEY, g_adwIPSecSharedKey);

    // the boot environment's network settings (compared with the keys below)
    GetLocalNetInfo();

    // the application's parameters and the packets' DiffServ marking
    IPKTS_SetParam();
    _InitializeDiffServParam();

    // no new main board seen yet; the first registration's wait, spread by the own MAC
    memset(g_oTempRAVPMacAddr, 0, sizeof g_oTempRAVPMacAddr);
    RetrySec = g_bRemoteMode ? 10 : (g_oMacAddress[5] % 5) * 100 + 100;

    if (!g_bDhcpMode) {
        // fixed address from the boot environment
        if (GetLocalNetInfo() == -1) {
            mt_printf("GetLocalNetInfo fail\r\n");
            return -1;
        }
        dotted(g_dwLocalIpAddr, text, sizeof text);
        ConfigSetParam(PAR_IF0IPADDRESS, text);
        ConfigSetParam(PAR_IF0IPADDRESS_A, text);
        dotted(g_dwRouterIpAddr, text, sizeof text);
        ConfigSetParam(PAR_IF0IPGATEWAY, text);
        ConfigSetParam(PAR_IF0IPGATEWAY_A, text);
        dotted(g_dwLocalNetMask, text, sizeof text);
        ConfigSetParam(PAR_IF0IPNETMASK, text);
        ConfigSetParam(PAR_IF0IPNETMASK_A, text);
        macText(g_oMacAddress, text, sizeof text);
        ConfigSetParam(PAR_IF0MAC, text);
    } else {
        // DHCP: what eth0 was given
        u32 ip = 0, mask = 0, gw = 0;
        if (get_my_ip_addr(&ip) == -1 || get_my_netmask_addr(&mask) == -1 || get_my_gateway_addr(&gw) == -1) {
            mt_printf("\n\n\n\nDHCP failed\r\n");
            return -1;
        }
        g_dwLocalIpAddr = ip;
        g_dwLocalNetMask = mask;
        g_dwRouterIpAddr = gw;
        memset(g_oMacAddress, 0, sizeof g_oMacAddress);
        u8 macBuf[8] = {0};
        if (devBootEnv < 0 || brd_ioctl_rec(devBootEnv, BOOTENV_GET_MAC, macBuf, sizeof macBuf) != 0) {
            mt_printf("IOCTL_GET_IP fail!\r\n");
            return -1;
        }
        memcpy(g_oMacAddress, macBuf, 6);
        dotted(g_dwLocalIpAddr, text, sizeof text);
        ConfigSetParam(PAR_IF0IPADDRESS_A, text);
        dotted(g_dwRouterIpAddr, text, sizeof text);
        ConfigSetParam(PAR_IF0IPGATEWAY_A, text);
        dotted(g_dwLocalNetMask, text, sizeof text);
        ConfigSetParam(PAR_IF0IPNETMASK_A, text);
    }

    // every key written above to flash at once
    ConfigCommit();
    return 0;
}
