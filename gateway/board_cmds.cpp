// The main board's commands for the board as a whole. A command for another board (MAC, MAC
// range, main-board address or MAC that do not match) is ignored without a message. The
// restarts that a command decides store what must survive, commit the store and wait for the
// hardware watchdog.
#include "gateway/board_cmds.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "gateway/gw_board.h"
#include "gateway/gw_globals.h"
#include "gateway/gw_mgmt_upcalls.h"
#include "gateway/gw_params.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_service.h"
#include "gateway/gw_startup.h"
#include "gateway/gw_tone.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"
#include "isdn/layer1.h"
#include "isdn/layer2.h"
#include "platform/board_services.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/mt_print.h"
#include "platform/netlib.h"
#include "platform/param_keys.h"
#include "protocol/pt_prot.h"
#include "protocol/pt_pkt_tx.h"
#include "protocol/pt_stun.h"

// Handlers read typed elements out of a received area and turn them into changes to globals, the
// parameter store and the boot environment. Restart orders and notices first check who sent them,
// then take over the main board's addresses through Parse_RAVP_Info_Set, and end either in
// registerAgain, which only resets registration state, or in restartWithCause, which commits and
// hands the thread to the restart wait. The upgrade order follows the same store-then-commit
// pattern before it starts a download. Board attributes act at once on the voice, line and network
// settings and are not written to the store here.
u8 g_oL2TeiModeFlag[ISDN_MAX_LINES] = {0xFF, 0xFF, 0xFF, 0xFF};
u8 g_CabinetCheck = 0;
u16 g_sIPKTSToneRingTbl[IPKTS_TONE_RING_ENTRIES] = {0};
u8 g_oDefaultPCM_HDTMFLevel = 20;
u8 g_oDefaultRTP_HDTMFLevel = 20;
u8 g_oBaseCodec = 0;
u8 g_o711Packetizaton = 20;
u8 g_oCompCodecPacketizaton = 30;
// Bound to the variable above, so the fallback of 30 for a zero packetization shows under this
// name too.
u8& g_o723Packetizaton = g_oCompCodecPacketizaton;
u16 g_wCabinetNumber = 0;

namespace {

constexpr u8 kAddressedByIp = 2;
constexpr u8 kMethodTftp = 1;
constexpr u8 kMethodFtp = 2;
constexpr u8 kCompressedCodec = 4;
// The name buffer is one byte larger for the terminator: 127 characters fit, 128 are refused.
constexpr u32 kFileNameMax = 127;

// Stops at the first port with a connection id of zero or more; only a negative id counts as no
// connection.
bool anyDspConnection()
{
    for (u8 p = 0; p < GW_Ports(); p++)
        if (gw_port(p).g_uiConId >= 0)
            return true;
    return false;
}

// The sender named in a restart order or notice: by the main board's address (element 0x2D
// = 2) or by its MAC.
bool addressedByIp(const u8* area, u16 length)
{
    // A missing element, or any value other than 2, means the sender is named by its MAC.
    const u8* by = IPKTS_GetIEFixed(area, length, IPKTS_IE_ADDRESSED_BY, 1);
    return by != nullptr && by[0] == kAddressedByIp;
}

// Compares texts, so the kept address must be in plain dotted form without leading zeros. An empty
// kept address matches nothing; a caller that wants to accept any sender in that case has to test
// for it.
bool ravnIpMatches(const u8* ip)
{
    char text[20];
    GW_DottedFromBytes(ip, text, sizeof text);
    return strcmp(text, g_szRAVPIpAddr) == 0;
}

// The comparison is case-sensitive: the kept MAC must be 12 lower-case digits without separators,
// as GW_StoreRavnMac writes it.
bool ravnMacMatches(const u8* mac)
{
    char text[20];
    GW_MacText12(mac, text, sizeof text);
    return strcmp(text, g_szRAVPMacAddr) == 0;
}

// Writes the same text to the parameter store and the boot environment. Nothing is committed here;
// callers go on to restartWithCause, which does that.
void storeAddress(const char* key, const char* bootVar, const u8* value)
{
    char text[20];
    GW_DottedFromBytes(value, text, sizeof text);
    ConfigSetParam(key, text);
    setbootenv(bootVar, text);
}

void storeDefaultAddress()
{
    ConfigSetParam(PAR_IF0IPADDRESS, "10.1.1.1");
    setbootenv("ipaddr", "10.1.1.1");
}

// Changed own addresses go to the store and the boot loader before the reset.
void restartWithCause(const char* cause, bool directSend)
{
    // Set before the commit below so that the flag survives the reset together with the new
    // address. The pulses on both sides keep the watchdog from running out while the store is
    // written.
    if (directSend) {
        WatchdogPulse(1);
        ConfigSetParam(PAR_DIRECTSEND, "YES");
    }
    // Callers pass "11" for a restart order and "22" for a restart notice; the cause must be in
    // the store before the commit.
    ConfigSetParam(PAR_RESETCAUSE, cause);
    ConfigCommit();
    if (directSend)
        WatchdogPulse(1);
    GW_IpktsRestartWait();
}

// A registration without a board reset; calls stay up unless the main board clears them.
void registerAgain()
{
    // These two flags also steer the restart commands: with g_bSetCallID at 0 a notice with a
    // known reset count is no longer dropped as a repeat, and with g_bSetCadence at 0 Cmd_Restart
    // does not reset the board because of open connections.
    g_bSetCallID = 0;
    g_bSetCadence = 0;
    memset(g_oTempRAVPMacAddr, 0, sizeof g_oTempRAVPMacAddr);
    // A STUN run already in progress is left alone rather than started a second time.
    if (ptPktCmnCheckSTUNEnabled() && ptPktCmnGetSTUNProcState() != PT_STUN_ST_INPROG)
        ptPktCmnStartSTUNProc(0, ntohl(g_dwRAVPIpAddr), IPKTS_PORT);
}

void registerAgainAfterNotice(u8 port)
{
    // The port comes from the caller, so it is checked before it indexes the port table; the
    // registration restarts either way.
    if (port < GW_MAX_PORTS)
        gw_port(port).g_dwCallID = IPKTS_REG_CALLID;
    g_bUniCast = 1;
    // The last MAC byte picks one of five delays from 100 to 500, so boards hearing the same
    // notice do not all register together. A last byte of 7 gives 7 % 5 = 2, hence 300.
    RetrySec = (g_oMacAddress[5] % 5) * 100 + 100;
    g_oStartPoint = 2;
    g_iRetryCnt = 0;
    registerAgain();
}

} // namespace

bool GW_LocalDirectFixed() { return !g_bRemoteMode && g_blUseDirectSend == 1 && !g_bDhcpMode; }

void GW_IpktsRestartWait()
{
    // Whatever has to outlive the reset must be stored and committed before this point.
    g_bWatchdog = 0;
    g_pfnGwRestartWait();
}

// The globals hold network byte order while the protocol takes host order, hence the conversion.
void GW_UpdateProtocolRavnAddr() { ptKTSProtSetRAVNAddr(ntohl(g_dwRAVPIpAddr), ntohl(g_dwRAVPNetMaskAddr)); }

void GW_DottedFromBytes(const u8* b, char* out, u16 size)
{
    snprintf(out, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

void GW_MacText12(const u8* mac, char* out, u16 size)
{
    snprintf(out, size, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Keeps the text, the stored parameter and the binary form in step. It does not commit; the result
// lets the caller decide whether a commit is worthwhile.
bool GW_StoreRavnMac(const u8* mac)
{
    char text[20];
    GW_MacText12(mac, text, sizeof text);
    if (strcmp(text, g_szRAVPMacAddr) == 0)
        return false;
    snprintf(g_szRAVPMacAddr, sizeof g_szRAVPMacAddr, "%s", text);
    ConfigSetParam(PAR_RAVPMACADDRESS, text);
    // Converted from the global text, so this has to follow the copy above.
    MacStrtoHex(g_oRAVPMacAddr, g_szRAVPMacAddr);
    return true;
}

// Takes the main board's MAC, address and netmask from an area; elements of another type or a
// wrong length are skipped. Callers must check the sender first, because this overwrites the very
// values that ravnIpMatches and ravnMacMatches compare against.
i32 Parse_RAVP_Info_Set(u8 port, u16 length, const u8* area)
{
    (void)port;
    bool changed = false;
    char text[20];
    u16 off = 0;
    IpktsIe ie;
    // Walked in place: the dispatcher has bounded the area by the bytes received.
    while (IPKTS_NextIE(area, length, &off, &ie)) {
        switch (ie.type) {
        case IPKTS_IE_RAVP_MAC:
            if (ie.len == 6)
                GW_StoreRavnMac(ie.value);
            break;
        case IPKTS_IE_RAVP_IP:
            if (ie.len != 4)
                break;
            if (GW_SetRavnIpAddr(IPKTS_GetNet32(ie.value)))
                changed = true;
            // The full mask makes this a route to that single host. It is requested for each valid
            // address element, even when the address did not change.
            if (!g_bRemoteMode && g_blUseDirectSend == 1 && g_dwRAVPIpAddr != 0)
                route(0, ntohl(g_dwRAVPIpAddr), 0xFFFFFFFFu);
            break;
        case IPKTS_IE_RAVP_NETMASK:
            if (ie.len != 4)
                break;
            // Compared before the assignment below, which would otherwise hide the change.
            if (IPKTS_GetNet32(ie.value) != g_dwRAVPNetMaskAddr)
                changed = true;
            g_dwRAVPNetMaskAddr = IPKTS_GetNet32(ie.value);
            GW_DottedFromBytes(ie.value, text, sizeof text);
            ConfigSetParam(PAR_RAVPIPNETMASK, text);
            break;
        default:
            break;
        }
    }
    // Done once after the walk, so a message with both address and netmask hands over the final
    // pair. A new MAC alone does not need it.
    if (changed)
        GW_UpdateProtocolRavnAddr();
    return 0;
}

void Cmd_Restart(u8 port, const u8* area, u16 length)
{
    const u8* mac = IPKTS_GetIEFixed(area, length, IPKTS_IE_MAC, 6);
    // An order without a MAC element goes on to the sender check; one whose element is unreadable
    // or names another board ends here.
    if (SearchIE(area, IPKTS_IE_MAC, length) != nullptr && (mac == nullptr || memcmp(mac, g_oMacAddress, 6) != 0))
        return;

    if (addressedByIp(area, length)) {
        const u8* ip = IPKTS_GetIEFixed(area, length, IPKTS_IE_RAVP_IP, 4);
        if (ip == nullptr || !ravnIpMatches(ip))
            return;
    } else {
        const u8* rmac = IPKTS_GetIEFixed(area, length, IPKTS_IE_RAVP_MAC, 6);
        if (rmac == nullptr || !ravnMacMatches(rmac))
            return;
    }

    // Soft restart: calls stay up, and the next registration says which ports are busy.
    bool soft = false;
    u8 calls = 0;
    const u8* up = IPKTS_GetIE(area, length, IPKTS_IE_CALLS_UP, &calls);
    // The element being present stops the polling count even if no call is up. One non-zero byte
    // is enough for a soft restart: 00 00 01 is soft, while 00 00 or an empty element is not.
    if (up == nullptr) {
        gw_port(0).g_aucSoftRestartChan = 0;
    } else {
        g_wRAVPPolling = 0;
        for (u8 i = 0; i < calls; i++)
            soft = soft || up[i] != 0;
        gw_port(0).g_aucSoftRestartChan = soft ? 1 : 0;
    }

    Parse_RAVP_Info_Set(port, length, area);

    if (GW_LocalDirectFixed()) {
        bool stored = false;
        const u8* ip = IPKTS_GetIEFixed(area, length, IPKTS_IE_IP, 4);
        // A zero address or the one already in use is no change, so a repeated order does not
        // reset the board again.
        if (ip != nullptr && IPKTS_GetNet32(ip) != 0 && IPKTS_GetNet32(ip) != g_dwLocalIpAddr) {
            storeAddress(PAR_IF0IPADDRESS, "ipaddr", ip);
            stored = true;
        }
        const u8* gw = IPKTS_GetIEFixed(area, length, IPKTS_IE_GATEWAY, 4);
        if (gw != nullptr && IPKTS_GetNet32(gw) != g_dwRouterIpAddr) {
            storeAddress(PAR_IF0IPGATEWAY, "gatewayip", gw);
            stored = true;
        }
        // Decided before the soft flag is looked at: a changed own address or gateway needs the
        // reset even with calls up.
        if (stored) {
            restartWithCause("11", true);
            return;
        }
    }

    // A reset is needed only if the main board reports no calls while this board, with its cadence
    // set, still holds a connection. Otherwise registering again is enough.
    if (!soft && g_bSetCadence && anyDspConnection()) {
        restartWithCause("11", false);
        return;
    }

    g_oStartPoint = 1;
    g_bUniCast = 1;
    g_iRetryCnt = 0;
    RetrySec = 1; // the next pass registers
    registerAgain();
}

// Handles the main board's notice that it restarted. A sender named by address leads to a new
// registration each time, while one named by MAC is also checked against the stored reset count to
// drop repeats.
void RAVP_Restart(u8 port, const u8* area, u16 length)
{
    // A range that cannot be read names no board for sure: like a MAC element that cannot be
    // read, it is not taken as "every board".
    const u8* range = IPKTS_GetIEFixed(area, length, IPKTS_IE_MAC_RANGE, 2);
    // The range is inclusive and covers the last MAC byte only: 10 1F selects boards ending in 10
    // to 1F hexadecimal.
    if (SearchIE(area, IPKTS_IE_MAC_RANGE, length) != nullptr &&
        (range == nullptr || g_oMacAddress[5] < range[0] || g_oMacAddress[5] > range[1]))
        return;
    bool direct = GW_LocalDirectFixed();
    const u8* setDefault = IPKTS_GetIEFixed(area, length, IPKTS_IE_DEFAULT_ADDR, 1);
    bool toDefault = setDefault != nullptr && setDefault[0] == 1;

    if (addressedByIp(area, length)) {
        const u8* ip = IPKTS_GetIEFixed(area, length, IPKTS_IE_RAVP_IP, 4);
        if (ip == nullptr)
            return;
        // With no main-board address kept yet, any sender is accepted and its address is learned
        // below.
        if (!ravnIpMatches(ip) && g_szRAVPIpAddr[0] != '\0')
            return;
        Parse_RAVP_Info_Set(port, length, area);
        if (direct) {
            bool stored = false;
            if (toDefault) {
                storeDefaultAddress();
                stored = true;
            }
            const u8* gw = IPKTS_GetIEFixed(area, length, IPKTS_IE_GATEWAY, 4);
            if (gw != nullptr && IPKTS_GetNet32(gw) != g_dwRouterIpAddr) {
                storeAddress(PAR_IF0IPGATEWAY, "gatewayip", gw);
                stored = true;
            }
            if (stored) {
                restartWithCause("22", true);
                return;
            }
        }
        registerAgainAfterNotice(port);
        mt_printf("RAVP_Restart[1e] >>> IP\r\n");
        return;
    }

    const u8* rmac = IPKTS_GetIEFixed(area, length, IPKTS_IE_RAVP_MAC, 6);
    if (rmac == nullptr)
        return;
    if (!ravnMacMatches(rmac) && g_szRAVPMacAddr[0] != '\0')
        return;
    // Comes before the reset count is read, so an order to go back to the default address works
    // without one.
    if (direct && toDefault) {
        storeDefaultAddress();
        restartWithCause("22", true);
        return;
    }
    const u8* count = IPKTS_GetIEFixed(area, length, IPKTS_IE_RESET_COUNT, 2);
    char stored[100];
    // Without a readable count in the notice and one in the store, a repeat could not be told from
    // a new restart, so the notice is dropped.
    if (count == nullptr || ConfigGetParam(PAR_RESETCOUNT, stored, sizeof stored) != CONFIG_OK)
        return;
    char text[8];
    // Four lower-case digits, the form in which the count is stored: bytes 01 0A become "010a".
    snprintf(text, sizeof text, "%02x%02x", count[0], count[1]);
    // a repeated notice of the same restart
    if (g_bSetCallID && strcmp(text, stored) == 0)
        return;
    Parse_RAVP_Info_Set(port, length, area);
    ConfigSetParam(PAR_RESETCOUNT, text);
    registerAgainAfterNotice(port);
    mt_printf("RAVP_Restart[1e] >>> MAC\r\n");
}

void Cmd_Led_Flash(u8 order) { g_oLedControl = order ? 1 : 0; }

void Mac_Change(const u8* area, u16 length)
{
    const u8* mac = IPKTS_GetIEFixed(area, length, IPKTS_IE_MAC, 6);
    if (mac == nullptr)
        return;
    char text[20];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    // All zeros and the broadcast address cannot serve as a board's own MAC. The lower-case "ff"
    // matches what the format above produces.
    if (strcmp(text, "00:00:00:00:00:00") == 0 || strcmp(text, "ff:ff:ff:ff:ff:ff") == 0)
        return;
    WatchdogPulse(1);
    SetLocalMacAddress(mac);
    ConfigSetParam(PAR_IF0MAC, text);
    WatchdogPulse(1);
    ConfigCommit();
    WatchdogPulse(1);
    GW_IpktsRestartWait();
}

void Set_CMMac_Change(u8 port, const u8* area, u16 length)
{
    (void)port;
    const u8* mac = IPKTS_GetIEFixed(area, length, IPKTS_IE_MAC, 6);
    if (mac == nullptr)
        return;
    // Commits only on a real change, so a repeated order does not write the store again.
    if (GW_StoreRavnMac(mac))
        ConfigCommit();
}

void Cmd_Upgrade(const u8* area, u16 length)
{
    // One download at a time: an order while one runs (or waits between its attempts) would
    // start a second thread on the same file. The running order's keys stay as they are.
    if (g_bDownloading || GW_UpgradeDownloadRuns()) {
        mt_printf("Cmd_Upgrade : a download runs, order refused\r\n");
        return;
    }
    char server[20] = "";
    char name[kFileNameMax + 1] = "";
    u8 len = 0;

    const u8* srv = IPKTS_GetIE(area, length, 0x01, &len);
    if (srv != nullptr) {
        // Server and file name are both checked before any key is written, so a refused order
        // leaves the stored upgrade settings untouched. An absent element counts as an empty text.
        if (len != 4) {
            mt_printf("Cmd_Upgrade : server element of %d bytes, order refused\r\n", len);
            return;
        }
        GW_DottedFromBytes(srv, server, sizeof server);
    }
    const u8* file = IPKTS_GetIE(area, length, 0x02, &len);
    if (file != nullptr) {
        // A zero byte inside the name would cut it short as a C string, so such a name is refused
        // rather than shortened.
        if (len > kFileNameMax || memchr(file, '\0', len) != nullptr) {
            mt_printf("Cmd_Upgrade : file name of %d bytes, order refused\r\n", len);
            return;
        }
        memcpy(name, file, len);
        name[len] = '\0';
    }
    u8 method = 0;
    const u8* m = IPKTS_GetIE(area, length, 0x04, &len);
    if (m != nullptr && len >= 1)
        method = m[0];

    ConfigSetParam(PAR_UPGR_SERV, server);
    if (ConfigSetParam(PAR_UPGR_FILENAME, name) != CONFIG_OK)
        mt_printf("Cmd_Upgrade : file name not stored (%s)\r\n", name);
    ConfigSetParam(PAR_UPGR_METHOD, method == kMethodTftp ? "TFTP" : "FTP");
    // The mode is rewritten only for methods 1 and 2; otherwise the stored mode stays. Mode 1
    // becomes "FIXED" for TFTP and "PASV" for FTP, and anything else clears it.
    if (method == kMethodTftp || method == kMethodFtp) {
        const u8* mode = IPKTS_GetIE(area, length, 0x03, &len);
        const char* text = "";
        if (mode != nullptr && len >= 1 && mode[0] == 1)
            text = method == kMethodTftp ? "FIXED" : "PASV";
        ConfigSetParam(PAR_UPGR_MODE, text);
    }
    ConfigSetParam(PAR_UPGRADE, "YES");
    ConfigSetParam(PAR_RESETCOUNT, "0000");
    WatchdogPulse(1);
    ConfigCommit();
    WatchdogPulse(1);

    g_wRAVPPolling = 0;
    L1_DisableAllISACInterrupts();
    // Switched off before the download starts, so that a long transfer is not ended by a hardware
    // reset.
    WatchdogDisable();
    GW_StartUpgradeDownload(method);
}

// Elements are applied in the order they arrive, so a later one overrides an earlier one that
// touches the same setting. Those too short for their fields are skipped.
void VEXB_SetBoardAttributes(u16 length, const u8* message)
{
    if (message == nullptr)
        return;
    const u8* area = message + 3;
    bool cabinetSeen = false;
    bool cabinetNumberSeen = false;
    u16 off = 0;
    IpktsIe ie;
    while (IPKTS_NextIE(area, length, &off, &ie)) {
        const u8* v = ie.value;
        switch (ie.type) {
        case IPKTS_IE_TONE_LEVELS: {
            // entries 1 .. L/2 - 1 take value bytes 1 .. L/2 - 1, never past the table
            u32 last = ie.len / 2 ? ie.len / 2 - 1 : 0;
            // An element of 10 bytes gives last = 4 and sets entries 1 to 4; one of 400 bytes
            // would give 199 and is cut to 81. Below 4 bytes nothing is set, and entry 0 is never
            // written here.
            if (last > IPKTS_TONE_RING_ENTRIES - 1)
                last = IPKTS_TONE_RING_ENTRIES - 1;
            for (u32 i = 1; i <= last; i++)
                g_sIPKTSToneRingTbl[i] = v[i];
            break;
        }
        case IPKTS_IE_BASE_CODEC:
            if (ie.len >= 1)
                g_oBaseCodec = v[0];
            break;
        case IPKTS_IE_DATE_TIME:
            if (ie.len >= 7) {
                setSystemTime(v);
                mt_printf("d[%d], m[%d], y[%d], w[%d], h[%d], m[%d], s[%d]\r\n", v[0], v[1], v[2], v[3], v[4], v[5],
                          v[6]);
                set_systemUptime(v);
            }
            break;
        case UXT_IE_DTMF_SEND:
            if (ie.len == 2 && v[0] == 1 && v[1] != 0) {
                // The value counts in tens: 8 gives 80, and the largest, 255, gives 2550, which
                // fits the 16-bit argument.
                GW_SetDtmfOnTime((u16)(v[1] * 10));
                mt_printf("UXT_IE_DTMF_SEND : %d\r\n", v[1] * 10);
            }
            break;
        case IPKTS_IE_DTMF_LEVELS:
            if (ie.len < 2)
                break;
            g_oDefaultPCM_HDTMFLevel = v[0];
            for (u8 p = 0; p < GW_MAX_PORTS; p++)
                gw_port(p).g_oCurrentGain = v[0];
            g_oDefaultRTP_HDTMFLevel = v[1];
            // These two groups of twelve entries follow the PCM level, so they replace what an
            // earlier tone-level element put there.
            for (u32 i = 49; i <= 60; i++)
                g_sIPKTSToneRingTbl[i] = v[0];
            for (u32 i = 65; i <= 76; i++)
                g_sIPKTSToneRingTbl[i] = v[0];
            mt_printf("PCM_HDTMF=%d, RTP_HDTMF=%d\r\n", v[0], v[1]);
            break;
        case IPKTS_IE_TEI_MODE:
            if (ie.len < 1)
                break;
            if (v[0] == 1)
                mt_printf("****** AutoTeiMode Board base \r\n");
            else
                mt_printf("****** FixedTeiMode Board base \r\n");
            for (u8 l = 0; l < ISDN_MAX_LINES; l++)
                g_oL2TeiMode[l] = v[0] == 1 ? 1 : 0;
            break;
        case IPKTS_IE_CODEC_PACKETIZATION:
            if (ie.len < 4)
                break;
            // Two pairs of codec and packetization: 04 1E 00 14 sets the compressed codec to 30
            // and the other to 20.
            for (u8 i = 0; i < 4; i += 2) {
                if (v[i] == kCompressedCodec)
                    g_oCompCodecPacketizaton = v[i + 1];
                else
                    g_o711Packetizaton = v[i + 1];
            }
            // A packetization of zero is not kept; the start values 20 and 30 come back instead.
            if (g_o711Packetizaton == 0)
                g_o711Packetizaton = 20;
            if (g_oCompCodecPacketizaton == 0)
                g_oCompCodecPacketizaton = 30;
            break;
        case IPKTS_IE_DSCP: {
            if (ie.len < 1)
                break;
            u8 d = v[0];
            // 0xFF keeps the current code point, which is then applied again below.
            if (d != 0xFF)
                g_ucDSCP = d;
            // The code point fills the upper six bits of the TOS byte: 46 becomes 184 (0xB8).
            u8 tos = (u8)(g_ucDSCP * 4);
            i32 r = setipoptions(tos, 128);
            if (r < 0)
                mt_printf("Error!!! DIFFSERV Setting : err = %d, DSCP = 0x%02x\r\n", (int)r, tos);
            ptPktTxSetIPToSValue(tos);
            SetDiffServCodePointAll(d);
            mt_printf("DIFF_SERV_PRETAG >>> DSCP = %02x\r\n", d);
            break;
        }
        case IPKTS_IE_CONTAINER: {
            u16 so = 0;
            IpktsIe s;
            // The inner walk has its own offset and is bounded by the container's length, so the
            // outer walk goes on undisturbed.
            while (IPKTS_NextIE(v, ie.len, &so, &s)) {
                if (s.type == IPKTS_SUB_T38 && s.len >= 1) {
                    g_T38Enable = s.value[0];
                    mt_printf(g_T38Enable ? "Board Attribute : T38 Enable\r\n" : "Board Attribute : T38 Disable\r\n");
                } else if (s.type == IPKTS_SUB_CABINET_CHECK && s.len >= 1) {
                    g_CabinetCheck = s.value[0];
                    cabinetSeen = true;
                    mt_printf("Cabinet Check : %d \r\n", g_CabinetCheck);
                } else if (s.type == IPKTS_SUB_CABINET_NUMBER && s.len >= 2) {
                    // High byte first: 01 2C gives 300.
                    g_wCabinetNumber = (u16)((s.value[0] << 8) | s.value[1]);
                    cabinetNumberSeen = true;
                    mt_printf("Cabinet Number : %d \r\n", g_wCabinetNumber);
                }
            }
            break;
        }
        default:
            break;
        }
    }
    // Waits for the end of the walk because check and number may come in either order. A number
    // without a check is kept but sends nothing.
    if (cabinetSeen) {
        PSU_CTRL_MSG m =
            cabinetNumberSeen ? PSU_CtrlOrderNumber(g_CabinetCheck, g_wCabinetNumber) : PSU_CtrlOrder(g_CabinetCheck);
        u8 ctrl[PSU_CTRL_BYTES_MAX];
        GW_SendPsuCtrl(ctrl, PSU_CtrlBytes(m, ctrl));
    }
}

u8 Send_CabinetCheck_Msg(u8 length, const u8* text)
{
    // At 252 the four header bytes fill the buffer exactly, and the container length of 254 still
    // fits its byte. A null text is accepted only with length 0.
    if (length > 252 || (length && text == nullptr))
        return 0;
    if (!g_CabinetCheck)
        return 0;
    u8 buf[256];
    buf[0] = IPKTS_IE_CONTAINER;
    // The container length counts the inner type and length bytes too: a text of 5 gives 7 here
    // and 9 bytes sent.
    buf[1] = (u8)(length + 2);
    buf[2] = IPKTS_SUB_PSU_TEXT;
    buf[3] = length;
    if (length)
        memcpy(buf + 4, text, length);
    Send_IPKTS_Msg(gw_port(0).g_dwCallID, IPKTS_EVT_CABINET_CHECK, (u16)(length + 4), buf, g_szRAVPIpAddr);
    return 1;
}
