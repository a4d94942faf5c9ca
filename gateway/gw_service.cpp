// The service pass: at most one main-board message, the registration timer while the board
// is not configured, the periodic duties, the fax tones flagged by the DSP callbacks, the
// watchdog pulse and the router MAC refresh. All application timers count these passes.
#include "gateway/gw_service.h"

#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include "gateway/gw_chan.h"
#include "gateway/gw_fax.h"
#include "gateway/gw_globals.h"
#include "gateway/gw_params.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_startup.h"
#include "gateway/gw_tone.h"
#include "gateway/gw_stats.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"
#include "platform/board_state.h"
#include "platform/board_services.h"
#include "platform/config.h"
#include "platform/netlib.h"
#include "platform/param_keys.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_stun.h"
#include "vdsp/ut_log.h"

u32 g_Timer = 0;
std::atomic<u32> g_LinkStatus{1};
u16 g_blPolling = 0;
u16 g_wRAVPPolling = 0;
u16 g_wEventPolling = 0;

namespace {

constexpr u8 kEventFaxTone = 0x4A;
constexpr u8 kEventDigit = 0xBB;
constexpr u16 kPlcOffTicks = 200;
constexpr u8 kToneGuardMax = 30;

bool anyPortBlocked()
{
    for (u8 p = 0; p < GW_Ports(); p++)
        if (g_oBlkChannel[p])
            return true;
    return false;
}

bool anyVoicePath()
{
    for (u8 p = 0; p < GW_Ports(); p++)
        if (gw_port(p).g_VoiceConnectedChan == 1)
            return true;
    return false;
}

// Lost polling with no call to keep: the reset cause is stored for the next registration.
void restartPollingLost()
{
    ConfigSetParam(PAR_RESETCAUSE, "33");
    ConfigCommit();
    g_pfnGwRestartWait();
}

// Address discovery is refreshed before a re-registration that must keep calls up. Returns
// false while the discovery is still in progress (the pass stops and looks again later).
bool refreshDiscovery(u16 counter)
{
    if (!ptPktCmnCheckSTUNEnabled())
        return true;
    if (counter == GW_POLL_LOST_TICKS && ptPktCmnGetSTUNProcState() != PT_STUN_ST_INPROG)
        ptPktCmnStartSTUNProc(0, ntohl(g_dwRAVPIpAddr), IPKTS_PORT);
    switch (ptPktCmnGetSTUNProcState()) {
    case PT_STUN_ST_SUCCESS:
        ptPktCmnGetSTUNCurMappedAddr(&g_ulSTUNMappedIPAddr, &g_usSTUNMappedPort);
        g_blRAVNinNATEnv = ptPktCmnCheckSTUNRepPeerNATEnv();
        return true;
    case PT_STUN_ST_INPROG:
        return false;
    case PT_STUN_ST_FAILURE:
        g_ulSTUNMappedIPAddr = 0;
        g_usSTUNMappedPort = 0;
        return true;
    default:
        return true;
    }
}

// Polling is lost: no poll of the main board, or no answer to the keep-alives, for about
// 140 s. A blocked port postpones the decision by one period; calls that must survive get a
// re-registration (at most ten); otherwise the board restarts.
void pollingLost(bool mainBoardPolls)
{
    if (anyPortBlocked()) {
        g_iRetryCnt = 0;
        g_wRAVPPolling = 1;
        return;
    }
    if (anyVoicePath()) {
        if (!refreshDiscovery(mainBoardPolls ? g_wRAVPPolling : g_wEventPolling))
            return;
        g_bDirectSend = 0;
        if (mainBoardPolls) {
            g_blPolling = 0;
            g_wRAVPPolling = 1;
        } else {
            g_wEventPolling = 0;
        }
        g_iRetryCnt++;
        g_oStartPoint = 3;
        if (g_iRetryCnt <= GW_MAX_REREGISTRATIONS) {
            Reg_IPKTS_Msg(1, 3);
            return;
        }
    } else if (!mainBoardPolls) {
        g_blPolling = 0;
    }
    restartPollingLost();
}

void pollingSupervision()
{
    if (!g_blPolling)
        return;

    if (g_wRAVPPolling) {
        // the main board polls this board
        g_wRAVPPolling = (u16)(g_wRAVPPolling + 1);
        if (g_wRAVPPolling >= GW_POLL_LOST_TICKS)
            pollingLost(true);
        return;
    }

    // the board polls the main board: keep-alives in remote mode once the tones arrived
    if (!(g_bRemoteMode && g_bSetCadence))
        return;
    g_wEventPolling = (u16)(g_wEventPolling + 1);
    if (g_wEventPolling % GW_KEEPALIVE_TICKS != 0)
        return;
    if (g_wEventPolling < GW_POLL_LOST_TICKS)
        Polling_Event();
    else
        pollingLost(false);
}

void refreshRouterMac()
{
    g_Timer++;
    if (g_Timer <= GW_ROUTER_REFRESH_PASSES - 1)
        return;
    g_Timer = 0;
    if (!g_dwRouterIpAddr)
        return;

    // the hardware watchdog is off for the ARP wait (at most 100 ms)
    WatchdogDisable();
    struct sockaddr_in router;
    memset(&router, 0, sizeof router);
    router.sin_family = AF_INET;
    router.sin_addr.s_addr = g_dwRouterIpAddr;
    u8 mac[7] = {0};
    if (gethwaddress(0, &router, mac, 2, 100) == 0) {
        const char* fmt = "Router Mac=%02x %02x %02x %02x %02x %02x \r\n";
        if (memcmp(mac, g_oRouterMacAddr, 6) != 0) {
            memcpy(g_oRouterMacAddr, mac, 6);
            fmt = "Router Mac Changed=%02x %02x %02x %02x %02x %02x \r\n";
        }
        printf(fmt, g_oRouterMacAddr[0], g_oRouterMacAddr[1], g_oRouterMacAddr[2], g_oRouterMacAddr[3],
               g_oRouterMacAddr[4], g_oRouterMacAddr[5]);
    }
    // also switches pulsing on again, unless a restart is pending
    WatchdogEnable();
}

} // namespace

u8 QUDG_CheckDtmfDigit(u8 digit) { return digit; }

void General_Gateway_Destroy_Channel(u8 port)
{
    GwPort& gwp = gw_port(port);
    if (port >= GW_MAX_PORTS || gwp.g_oDestroyLineValue != 1)
        return;
    // a port under the B-channel loop-back keeps its connection
    if (gwp.g_uiConId >= 0 && loop_back_mode == 0)
        Vdsp_Destroy_Channel(port);
    else if (g_oBlkChannel[port] == 1)
        g_oBlkChannel[port] = 2; // a block ordered while busy applies once the call is released
    gwp.g_oDestroyLineValue = 0;
}

void ProcessVEXA()
{
    u8 ports = GW_Ports();

    // statistics and DSP alarms, once a second
    if (TimeCountInterval % 100 == 0)
        NMS_SecondStep();

    // tone guard
    for (u8 p = 0; p < ports; p++) {
        u8 guard = gw_port(p).g_bOnToneGen.load();
        if (guard) {
            guard++;
            gw_port(p).g_bOnToneGen.store(guard > kToneGuardMax ? 0 : guard);
        }
    }

    // queued digits towards the line, one per port that plays none
    for (u8 p = 0; p < ports; p++)
        if (gw_port(p).g_bOnToneGen.load() == 0)
            Dev_Cmd_Dtmf(p);

    // per-port bookkeeping
    for (u8 p = 0; p < ports; p++) {
        if (gw_port(p).g_wTxDisabled) {
            gw_port(p).g_wTxDisabled--;
            if (gw_port(p).g_wTxDisabled == 0) {
                gw_port(p).g_wPacket_Tx_Fifo4 &= (u16)~0x0008;
                Set_PassThru_Cmd(p, PT_VOICE_OPTIONS); // the DSP only learns of it by the word
            }
        }
        if (gw_port(p).g_wDigitSendTime)
            gw_port(p).g_wDigitSendTime--;
        General_Gateway_Destroy_Channel(p);
        General_Gateway_SetFaxIPUDP(p);
        if (gw_port(p).g_wDisablePLC) {
            gw_port(p).g_wDisablePLC--;
            if (gw_port(p).g_wDisablePLC == 0) {
                gw_port(p).g_wPacket_PLC_Fifo8 = 1;
                Set_PassThru_Cmd(p, PT_VOICE_OPTIONS);
                UT_LOG(UT_MOD_APP, 1, "Enable PLC >>> port=%d\r\n", p);
            }
        }
        // the flag is read before its data byte; the callback stored the data first
        if (gw_port(p).g_bDigitDetected.load(std::memory_order_acquire) == 1) {
            u8 digit = gw_port(p).g_oDigitDetectedData.load(std::memory_order_relaxed);
            Send_IPKTS_Msg(gw_port(p).g_dwCallID, kEventDigit, 1, &digit, g_szRAVPIpAddr);
            gw_port(p).g_bDigitDetected.store(0, std::memory_order_relaxed);
            if (gw_port(p).g_wDisablePLC == 0) {
                gw_port(p).g_wPacket_PLC_Fifo8 = 0;
                Set_PassThru_Cmd(p, PT_VOICE_OPTIONS);
                UT_LOG(UT_MOD_APP, 1, "Disable PLC >>> port=%d\r\n", p);
            }
            gw_port(p).g_wDisablePLC = kPlcOffTicks;
        }
    }

    // the main board's polling supervision
    pollingSupervision();
}

void ProcessCallBackVdsp()
{
    u8 ports = GW_Ports();
    for (u8 p = 0; p < ports; p++) {
        if (gw_port(p).g_bReceiveFaxTone.load(std::memory_order_acquire) != 1)
            continue;
        FaxToneCode tone = static_cast<FaxToneCode>(gw_port(p).g_oReceiveFaxToneData.load(std::memory_order_relaxed));
        if (g_T38Enable) {
            u8 byte = tone;
            Send_IPKTS_Msg(gw_port(p).g_dwCallID, kEventFaxTone, 1, &byte, g_szRAVPIpAddr);
            printf("DEBUG <<<<<<<<< g_T38Enable >>>>>>>>>>>\r\n");
        }
        if ((tone == GW_FAX_V21 || tone == GW_FAX_ANS) && gw_port(p).g_bNonAdaptJitterSet == 0) {
            UT_LOG(UT_MOD_APP, 6, "<<<<<<<<< AUTO FAX MODE >>>>>>>>>>>\r\n");
            printf("DEBUG <<<<<<<<< AUTO FAX MODE >>>>>>>>>>>\r\n");
            gw_port(p).g_bNonAdaptJitterSet = 1;
            if (g_T38Enable)
                va_updateRealyClearSSRC(p, g_uConnectPort);
            Set_PassThru_Cmd(p, PT_JITTER_FAX);
            Set_PassThru_Cmd(p, g_FaxEchocan ? GW_FaxEchoRow() : GW_EchoOffRow());
            printf("DEBUG 2>>> %d %d\r\n", g_FaxEchocan, g_DualFilterEnabled);
        }
        gw_port(p).g_bReceiveFaxTone.store(0, std::memory_order_relaxed);
        gw_port(p).g_oReceiveFaxToneData.store(GW_FAX_NONE, std::memory_order_relaxed);
    }
}

void ServiceMsgVexa()
{
    bool downloading = g_bDownloading != 0;

    // at most one message; dropped while a download runs
    i32 n =
        ptMsgQReceive(g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN], g_ascAppMainMsgQRcvBuf, sizeof g_ascAppMainMsgQRcvBuf);
    if (n > 0 && !downloading) {
        Process_IPKTS_Msg(g_ascAppMainMsgQRcvBuf, n);
        memset(g_ascAppMainMsgQRcvBuf, 0, sizeof g_ascAppMainMsgQRcvBuf);
    }

    if (!downloading) {
        // registration timer until configured, paused while the DSP link is down
        if ((!g_bSetCallID || !g_bSetCadence) && g_LinkStatus)
            Process_VexaRegIPKTS();
        // the per-port service pass
        ProcessVEXA();
    }

    // the DSP library's callbacks, the watchdog pulse and the router's MAC
    ProcessCallBackVdsp();
    if (g_bWatchdog)
        WatchdogPulse(0);
    refreshRouterMac();
}
