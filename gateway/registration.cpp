// Registration with the main board and polling: the registration timer and its message, the
// call-ID set that answers it, the status message, the multicast membership of the
// registration group, and the polls and keep-alives. Main thread, except
// Multicast_Membership_Drop_Add and Polling_Ack, which the DSP link hook also calls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "gateway/board_cmds.h"
#include "gateway/gw_globals.h"
#include "gateway/gw_params.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_service.h"
#include "gateway/gw_startup.h"
#include "gateway/gw_tone.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"
#include "isdn/layer3.h"
#include "platform/board_services.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/mt_print.h"
#include "platform/netlib.h"
#include "platform/param_keys.h"
#include "protocol/pt_msg_record.h"
#include "protocol/pt_pkt_rx.h"
#include "protocol/pt_stun.h"
#include "vdsp/ut_log.h"

u32 g_dwPrivateIpAddr = 0;
u32 g_dwPrivateNetMaskAddr = 0;
u32 g_dw2ndPrivateIpAddr = 0;
u32 g_dw2ndPrivateNetMaskAddr = 0;

namespace {

constexpr u8 kModuleType = 0x76;
constexpr u8 kStartPointCallIdSet = 0x63;
constexpr i32 kRetryAfterCallIdSet = 12000; // at least another 120 s
constexpr i32 kRetryNewMainBoard = 1000;    // the refused new main board is answered 10 s later
constexpr i32 kRetryShort = 5;
constexpr i32 kRetryUnicastCycle = 500;
constexpr i32 kRetryLongestCycle = 9000; // the longest wait between two registrations
constexpr u16 kRtpBase = 8002;
const char kSwVersion[4] = {'4', '0', 'R', 'e'};
const char kSwDate[11] = {'(', '0', '2', '/', 'A', 'P', 'R', '/', '1', '1', ')'};

void sleepMs(long ms)
{
    struct timespec ts = {0, ms * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void putBe16(u8* p, u16 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

void putBe32(u8* p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// Element writers: type, length, value at *n of a list whose buffer the caller sized.
void putIe(u8* buf, u32* n, u8 type, const void* value, u8 len)
{
    buf[(*n)++] = type;
    buf[(*n)++] = len;
    memcpy(buf + *n, value, len);
    *n += len;
}
void putIeByte(u8* buf, u32* n, u8 type, u8 v) { putIe(buf, n, type, &v, 1); }
void putIeNet32(u8* buf, u32* n, u8 type, u32 netOrder) { putIe(buf, n, type, &netOrder, 4); }
void putIeBe16(u8* buf, u32* n, u8 type, u16 v)
{
    u8 b[2];
    putBe16(b, v);
    putIe(buf, n, type, b, 2);
}
void putIeBe32(u8* buf, u32* n, u8 type, u32 v)
{
    u8 b[4];
    putBe32(b, v);
    putIe(buf, n, type, b, 4);
}

// The board's own MAC, address and protocol port, as registration and status carry them.
void putOwnAddress(u8* buf, u32* n)
{
    putIe(buf, n, IPKTS_IE_MAC, g_oMacAddress, 6);
    putIeNet32(buf, n, IPKTS_IE_IP, g_dwLocalIpAddr);
}

// The main board's private networks, taken as they come (4-byte values in network order).
void takePrivateNet(const IpktsIe& ie)
{
    static const struct {
        u8 type;
        u32* value;
    } kNets[] = {
        {IPKTS_IE_PRIV_NETMASK, &g_dwPrivateNetMaskAddr},
        {IPKTS_IE_PRIV_NET, &g_dwPrivateIpAddr},
        {IPKTS_IE_PRIV2_NET, &g_dw2ndPrivateIpAddr},
        {IPKTS_IE_PRIV2_NETMASK, &g_dw2ndPrivateNetMaskAddr},
    };
    if (ie.len != 4)
        return;
    for (const auto& n : kNets)
        if (n.type == ie.type)
            *n.value = IPKTS_GetNet32(ie.value);
}

void startDiscovery() { ptPktCmnStartSTUNProc(0, ntohl(g_dwRAVPIpAddr), IPKTS_PORT); }

// The mapped address and the main board's NAT flag, when the discovery knows them.
void appendMapped(u8* buf, u32* off)
{
    if (!ptPktCmnCheckSTUNEnabled() || g_ulSTUNMappedIPAddr == 0)
        return;
    putIeBe32(buf, off, IPKTS_IE_MAPPED_IP, g_ulSTUNMappedIPAddr);
    putIeBe16(buf, off, IPKTS_IE_MAPPED_PORT, g_usSTUNMappedPort);
    putIeByte(buf, off, IPKTS_IE_RAVN_NAT, g_blRAVNinNATEnv == 1 ? 1 : 0);
}

} // namespace

void Multicast_Membership_Drop_Add(u32 group)
{
    int sock = group ? g_siMCSocket : g_siPktRxMCSocket;
    if (sock < 0)
        return;
    struct ip_mreq m;
    memset(&m, 0, sizeof m);
    m.imr_multiaddr.s_addr = group ? group : htonl(PT_MC_GROUP_ADDR);
    m.imr_interface.s_addr = g_dwLocalIpAddr;
    // A membership that the switch or the kernel lost is only restored by leaving first.
    setsockopt(sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
    sleepMs(20);
    setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    sleepMs(10);
}

void Reg_IPKTS_Msg(u8 unicast, u8 startPoint)
{
    u8 buf[128];
    u32 n = 0;
    u8 devs = GW_Ports();

    static const u8 kPacketization[4] = {0x01, 0x14, 0x02, 0x14};

    putOwnAddress(buf, &n);
    putIeByte(buf, &n, IPKTS_IE_MODULE_TYPE, kModuleType);
    putIeBe16(buf, &n, IPKTS_IE_UDP_PORT, IPKTS_PORT);
    putIeByte(buf, &n, IPKTS_IE_PORT_COUNT, MAX_DEV_NO == 4 ? 4 : 8);
    putIeByte(buf, &n, IPKTS_IE_BASE_CODEC, 0);
    putIe(buf, &n, IPKTS_IE_PACKETIZATION, kPacketization, sizeof kPacketization);
    putIeByte(buf, &n, IPKTS_IE_START_POINT, startPoint);
    putIeByte(buf, &n, IPKTS_IE_43, 8);
    if (!g_bRemoteMode) {
        u32 flags = 0;
        if (g_blUseDirectSend != 1)
            flags |= 1u;
        if (g_bDhcpMode == 1)
            flags |= 2u;
        putIeBe32(buf, &n, IPKTS_IE_LOCAL_FLAGS, flags);
        if (g_blUseDirectSend != 1)
            appendMapped(buf, &n);
    } else {
        putIeByte(buf, &n, IPKTS_IE_REMOTE_MODE, 2);
        appendMapped(buf, &n);
    }
    putIeByte(buf, &n, IPKTS_IE_56, 0x19);
    putIeNet32(buf, &n, IPKTS_IE_RAVP_IP, g_dwRAVPIpAddr);
    putIeNet32(buf, &n, IPKTS_IE_GATEWAY, g_dwRouterIpAddr);
    if (gw_port(0).g_aucSoftRestartChan) {
        buf[n++] = IPKTS_IE_CALLS_UP;
        buf[n++] = devs;
        for (u8 p = 0; p < devs; p++)
            buf[n++] = L3_GetState(p) != 0 ? 1 : 0;
    }
    buf[n] = 0; // the board's lists carry a zero byte behind the counted area

    Multicast_Membership_Drop_Add(0);
    Send_IPKTS_Msg(IPKTS_REG_CALLID, IPKTS_EVT_REGISTRATION, (u16)n, buf, unicast ? g_szRAVPIpAddr : nullptr);
}

void Process_VexaRegIPKTS()
{
    u8 stun = ptPktCmnCheckSTUNEnabled();
    if (RetrySec == 10 && stun)
        startDiscovery();
    RetrySec--;
    if (RetrySec > 0)
        return;

    g_wSlot = 0;
    g_oSlot = 0;
    g_bUniCast = 1;
    RetrySec = kRetryShort;

    if (stun) {
        switch (ptPktCmnGetSTUNProcState()) {
        case PT_STUN_ST_IDLE:
            startDiscovery();
            return;
        case PT_STUN_ST_INPROG:
            return;
        case PT_STUN_ST_SUCCESS:
            ptPktCmnGetSTUNCurMappedAddr(&g_ulSTUNMappedIPAddr, &g_usSTUNMappedPort);
            g_blRAVNinNATEnv = ptPktCmnCheckSTUNRepPeerNATEnv();
            break;
        case PT_STUN_ST_FAILURE:
            g_ulSTUNMappedIPAddr = 0;
            g_usSTUNMappedPort = 0;
            startDiscovery();
            break;
        default:
            break;
        }
    }

    if (g_bRemoteMode || g_blUseDirectSend != 1) {
        RetrySec = kRetryUnicastCycle;
    } else {
        // Unicast, multicast, multicast: a board whose main board moved is found by the group.
        g_iRetryCnt++;
        i32 n = g_iRetryCnt;
        RetrySec = 1000 * n + 6000;
        if (n >= 2) {
            g_bUniCast = 0;
            if (n > 2)
                g_iRetryCnt = 0;
            if (g_bDhcpMode && g_dwLocalIpAddr == 0) {
                UT_LOG(UT_MOD_APP, 6, "DHCP >>> Restart!!!\r\n");
                GW_IpktsRestartWait();
                return;
            }
        }
    }

    g_blPolling = 0;
    g_bDirectSend = 0;
    Reg_IPKTS_Msg(g_bUniCast, g_oStartPoint);
    // a board that registers is no longer configured
    g_bSetCallID = 0;
    g_bSetCadence = 0;
    // and takes the tone tables afresh: what came before counts no more
    GW_ToneTablesForget();
}

void CallID_Set_Ack(u8 port, u8 slot, const u8* elements, u16 length)
{
    // for another board, or naming a board in an element cut off by the area's end
    const u8* mac = IPKTS_GetIEFixed(elements, length, IPKTS_IE_MAC, 6);
    if (SearchIE(elements, IPKTS_IE_MAC, length) != nullptr && (mac == nullptr || memcmp(mac, g_oMacAddress, 6) != 0))
        return;

    u16 slotWord = 0;
    const u8* s = IPKTS_GetIEFixed(elements, length, IPKTS_IE_SLOT, 2);
    if (s != nullptr)
        slotWord = (u16)((s[0] << 8) | s[1]);

    g_oStartPoint = kStartPointCallIdSet;

    if (g_bSetCallID == 1) {
        // A repeated set is taken only from the main board that gave the first one.
        const u8* ip = IPKTS_GetIEFixed(elements, length, IPKTS_IE_RAVP_IP, 4);
        char text[20];
        if (ip == nullptr)
            return;
        GW_DottedFromBytes(ip, text, sizeof text);
        if (strcmp(text, g_szRAVPIpAddr) != 0)
            return;
    }

    g_oSlot = slot;
    g_wSlot = slotWord;
    // The set puts the next registration at least 120 s off; repeated sets do not stack
    // their waits (a run of them would silence the board for hours).
    if (RetrySec > kRetryLongestCycle)
        RetrySec = kRetryLongestCycle;
    RetrySec += kRetryAfterCallIdSet;
    g_bSetCallID = 1;
    Parse_CallID_Set(port, length, elements);
}

void Parse_CallID_Set(u8 port, u16 length, const u8* elements)
{
    (void)port;
    bool restart = false;
    bool ravnChanged = false;
    bool direct = GW_LocalDirectFixed();
    char text[20];

    // A new main board (other MAC and other address than the stored ones) is refused once:
    // only its second answer, with the MAC remembered now, is taken.
    const u8* newMac = IPKTS_GetIEFixed(elements, length, IPKTS_IE_RAVP_MAC, 6);
    const u8* newIp = IPKTS_GetIEFixed(elements, length, IPKTS_IE_RAVP_IP, 4);
    if (newMac != nullptr && memcmp(newMac, g_oRAVPMacAddr, 6) != 0 && newIp != nullptr &&
        IPKTS_GetNet32(newIp) != g_dwRAVPIpAddr && memcmp(newMac, g_oTempRAVPMacAddr, 6) != 0) {
        memcpy(g_oTempRAVPMacAddr, newMac, 6);
        RetrySec = kRetryNewMainBoard;
        g_bSetCadence = 0;
        g_bSetCallID = 0;
        return;
    }

    // The elements in place (the dispatcher has checked the area against the record).
    u16 off = 0;
    IpktsIe ie;
    while (IPKTS_NextIE(elements, length, &off, &ie)) {
        switch (ie.type) {
        case IPKTS_IE_IP:
            if (ie.len != 4)
                break;
            if (direct && IPKTS_GetNet32(ie.value) != g_dwLocalIpAddr && IPKTS_GetNet32(ie.value) != 0) {
                GW_DottedFromBytes(ie.value, text, sizeof text);
                ConfigSetParam(PAR_IF0IPADDRESS, text);
                setbootenv("ipaddr", text);
                mt_printf("IF0IPADDRESS : %s\r\n", text);
                g_dwLocalIpAddr = IPKTS_GetNet32(ie.value);
                restart = true;
            }
            break;
        case UXT_IE_CALL_ID: {
            mt_printf("UXT_IE_CALL_ID Len= %d \r\n", ie.len);
            u8 entries = (u8)(ie.len / 5);
            if (entries > GW_Ports()) {
                mt_printf("UXT_IE_CALL_ID : %d entries for %d ports, the rest ignored\r\n", entries, GW_Ports());
                entries = GW_Ports();
            }
            for (u8 k = 0; k < entries; k++) {
                memcpy(&gw_port(k).g_dwCallID, ie.value + k * 5 + 1, 4);
                mt_printf("UXT_IE_CALL_ID[%d]= %08x \r\n", k, (unsigned)gw_port(k).g_dwCallID);
            }
            break;
        }
        case IPKTS_IE_PRIV_NETMASK:
        case IPKTS_IE_PRIV_NET:
        case IPKTS_IE_PRIV2_NET:
        case IPKTS_IE_PRIV2_NETMASK:
            takePrivateNet(ie);
            break;
        case IPKTS_IE_RAVP_MAC:
            // a new main board's MAC also restarts the reset count
            if (ie.len == 6 && GW_StoreRavnMac(ie.value))
                ConfigSetParam(PAR_RESETCOUNT, "0000");
            break;
        case IPKTS_IE_RAVP_IP:
            if (ie.len != 4)
                break;
            if (GW_SetRavnIpAddr(IPKTS_GetNet32(ie.value)))
                ravnChanged = true;
            mt_printf("RAVPIPADDRESS : %s\r\n", g_szRAVPIpAddr);
            if (!g_bRemoteMode && g_blUseDirectSend == 1 && g_dwRAVPIpAddr != 0)
                route(0, ntohl(g_dwRAVPIpAddr), 0xFFFFFFFFu);
            break;
        case IPKTS_IE_RAVP_NETMASK:
            if (ie.len != 4)
                break;
            if (g_dwRAVPNetMaskAddr != IPKTS_GetNet32(ie.value))
                ravnChanged = true;
            g_dwRAVPNetMaskAddr = IPKTS_GetNet32(ie.value);
            GW_DottedFromBytes(ie.value, text, sizeof text);
            ConfigSetParam(PAR_RAVPIPNETMASK, text);
            break;
        case IPKTS_IE_RESET_COUNT:
            if (ie.len != 2)
                break;
            snprintf(text, sizeof text, "%02x%02x", ie.value[0], ie.value[1]);
            ConfigSetParam(PAR_RESETCOUNT, text);
            break;
        case IPKTS_IE_GATEWAY:
            if (ie.len != 4)
                break;
            if (direct && IPKTS_GetNet32(ie.value) != g_dwRouterIpAddr) {
                g_dwRouterIpAddr = IPKTS_GetNet32(ie.value);
                GW_DottedFromBytes(ie.value, text, sizeof text);
                ConfigSetParam(PAR_IF0IPGATEWAY, text);
                setbootenv("gatewayip", text);
                mt_printf("IF0IPGATEWAY : %s\r\n", text);
                restart = true;
            }
            break;
        case IPKTS_IE_CONTAINER: {
            u16 sub = 0;
            IpktsIe s;
            while (IPKTS_NextIE(ie.value, ie.len, &sub, &s)) {
                if (s.type == IPKTS_SUB_T38 && s.len >= 1) {
                    g_T38Enable = s.value[0];
                    mt_printf(g_T38Enable ? "Board Attribute : T38 Enable\r\n" : "Board Attribute : T38 Disable\r\n");
                }
            }
            break;
        }
        default:
            break;
        }
    }
    if (ravnChanged)
        GW_UpdateProtocolRavnAddr();

    // The own netmask: the private network's when the board lies in it, else the main
    // board's. A network without a mask is no network, and a zero mask is never taken.
    if (direct) {
        u32 mask = g_dwRAVPNetMaskAddr;
        if (g_dwPrivateNetMaskAddr != 0 &&
            (g_dwLocalIpAddr & g_dwPrivateNetMaskAddr) == (g_dwPrivateIpAddr & g_dwPrivateNetMaskAddr))
            mask = g_dwPrivateNetMaskAddr;
        if (mask != 0 && mask != g_dwLocalNetMask) {
            g_dwLocalNetMask = mask;
            GW_DottedFromBytes((const u8*)&mask, text, sizeof text);
            ConfigSetParam(PAR_IF0IPNETMASK, text);
            setbootenv("netmask", text);
            mt_printf("IF0IPNETMASK : %s\r\n", text);
            restart = true;
        }
    }

    // a changed own network restarts the board; else the call IDs are taken and reported
    WatchdogPulse(1);
    if (restart) {
        mt_printf("Parse_CallID_Set >>> Reset !!!\r\n");
        ConfigCommit();
        WatchdogPulse(1);
        GW_IpktsRestartWait();
        return;
    }
    if (SearchIE(elements, IPKTS_IE_CALLID_ELEMENT, length) != nullptr)
        g_bCallIDSend = 1;
    ConfigCommit();
    Status_IPKTS_Msg();
}

void Status_IPKTS_Msg()
{
    u8 buf[256];
    u32 n = 0;
    u8 devs = GW_Ports();
    if (devs > 8)
        devs = 8; // the buffer holds the relay ports of at most 8 ports

    putIeByte(buf, &n, IPKTS_IE_MODULE_TYPE, kModuleType);
    for (u8 rtcp = 0; rtcp < 2; rtcp++) {
        buf[n++] = rtcp ? IPKTS_IE_RTCP_PORTS : IPKTS_IE_RTP_PORTS;
        buf[n++] = (u8)(5 * devs);
        for (u8 p = 0; p < devs; p++) {
            u16 base = (u16)(kRtpBase + 4 * p + rtcp);
            buf[n++] = (u8)(p + 1);
            putBe16(buf + n, base);
            putBe16(buf + n + 2, (u16)(base + 2));
            n += 4;
            if (!rtcp) {
                gw_port(p).g_wLocalRTPPort[0] = htons(base);
                gw_port(p).g_wLocalRTPPort[1] = htons((u16)(base + 2));
            }
        }
    }
    static const u8 kStatusSub[3] = {IPKTS_SUB_STATUS, 1, 1};
    putOwnAddress(buf, &n);
    putIeBe16(buf, &n, IPKTS_IE_UDP_PORT, IPKTS_PORT);
    putIeByte(buf, &n, IPKTS_IE_PORT_COUNT, 8); // 8 also on a two-line board: the main board expects it
    putIe(buf, &n, IPKTS_IE_SW_VERSION, kSwVersion, sizeof kSwVersion);
    putIe(buf, &n, IPKTS_IE_SW_DATE, kSwDate, sizeof kSwDate);
    putIeByte(buf, &n, IPKTS_IE_43, 8);
    putIe(buf, &n, IPKTS_IE_CONTAINER, kStatusSub, sizeof kStatusSub);
    buf[n] = 0;

    Send_IPKTS_Msg(gw_port(0).g_dwCallID, IPKTS_EVT_STATUS, (u16)n, buf, g_szRAVPIpAddr);
}

void Cmd_Polling(u8 port, const u8* elements, u16 length)
{
    g_blPolling = 1;
    if (length >= 1 && elements != nullptr && elements[0] == 0xAA) {
        g_wEventPolling = 0; // the main board's answer to a keep-alive
        return;
    }
    Polling_Ack(port);
    g_wRAVPPolling = 1;
}

void Polling_Ack(u8 port)
{
    if (port >= GW_MAX_PORTS)
        return;
    Send_IPKTS_Msg(gw_port(port).g_dwCallID, IPKTS_EVT_POLLING, 0, nullptr, g_szRAVPIpAddr);
}

void Polling_Event()
{
    static const u8 kKeepAlive[3] = {0xAA, 0x01, 0x01};
    Send_IPKTS_Msg(gw_port(0).g_dwCallID, IPKTS_EVT_POLLING, sizeof kKeepAlive, kKeepAlive, g_szRAVPIpAddr);
}
