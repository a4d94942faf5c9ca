// Fax switch-over of a port to T.38. The command handler and the service pass run in the main
// thread, the switch-over's completion on the DSP library's receive thread (CheckResult_PEP),
// the set-up on a thread of its own per port.
#include "gateway/gw_fax.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "gateway/gw_chan.h"
#include "gateway/gw_dsp_callbacks.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_startup.h"
#include "gateway/gw_tc_thread.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"
#include "isdn/layer3.h"
#include "platform/board_state.h"
#include "platform/mt_print.h"
#include "vdsp/ut_log.h"
#include "vdsp/vdsp_api_media.h"

#define FAX_LOG(level, ...) UT_LOG(UT_MOD_APP, level, __VA_ARGS__)

namespace {

void sendEventDefault(u32 callId, u8 code, u16 length, const u8* data, const char* destination)
{
    Send_IPKTS_Msg(callId, code, length, data, destination);
}

void faxEvent(u32 port, FaxToneCode code)
{
    u8 byte = code;
    g_faxLib.sendEvent(gw_port(port).g_dwCallID, IPKTS_EVT_FAX_TONE, 1, &byte, g_szRAVPIpAddr);
}

void createIfMissing(u32 port)
{
    if (gw_port(port).g_uiConId >= 0)
        return;
    g_faxLib.createChannel((u8)port);
    FAX_LOG(1, "put_keyset_tx_queue : Vdsp_Create_Channel : %d ****************************** \n", (int)port);
}

// Frees the record of a request that will never complete and clears what it marked.
void dropRequest(u32 port, u32 id)
{
    GwPort& gwp = gw_port(port);
    if (mutex_g)
        tc_pthread_mutex_lock(mutex_g);
    ResultNode* node = pstTree_g ? static_cast<ResultNode*>(UT_SearchInAVLTree(pstTree_g, id)) : nullptr;
    if (node) {
        UT_RemFromAVLTree(pstTree_g, id);
        free(node);
    }
    if (mutex_g)
        tc_pthread_mutex_unlock(mutex_g);
    gwp.bAppSwitch = 0;
    if (gwp.iT38LocalSwitchReqId == (i32)id)
        gwp.iT38LocalSwitchReqId = -1;
}

// The trigger of codes 4, 16 and 0xFF: one switch-over per call.
void requestSwitch(u32 port, const char* okFmt, const char* failFmt, u8 failLevel)
{
    GwPort& gwp = gw_port(port);
    gwp.bAppSwitch = 1;
    i32 st = SendSwitchToT38(port, &gwp.iT38LocalSwitchReqId, 1);
    if (st == 0) {
        FAX_LOG(1, okFmt, (int)port);
        gwp.bAppModeChange = 1;
    } else {
        FAX_LOG(failLevel, failFmt, (int)st);
    }
}

// A blocking request prepared as every request of the application: its record is matched
// and freed by CheckResult_PEP whatever the result.
template <typename Call>
i32 blocking(u32 port, Call call)
{
    VdspRequest req;
    InitRequestStruct(&req, CheckResult_PEP, (u8)g_ucFlag);
    AddResNode(nullptr, port, 0, req.requestId);
    i32 st = call(&req);
    CheckResult_PEP(port, 0, st, nullptr, 0, req.requestId);
    return st;
}

bool accepted(i32 st) { return st == 0 || st == VDSP_STATUS_IN_PROGRESS; }

// The set-up thread's last step: its own handle (the creator may not have stored one yet),
// then the flag that hands it to the service pass for the join.
void* faxSetupEnds(u32 port, u8 flag)
{
    GwPort& gwp = gw_port(port);
    gwp.tFaxUDPThread = pthread_self();
    gwp.g_FaxIPUDPFlag.store(flag, std::memory_order_release);
    return nullptr;
}

} // namespace

GwFaxLib GW_FaxLibDefault()
{
    GwFaxLib lib;
    lib.switchToT38 = VDSP_SwitchToT38;
    lib.setConnIp = VDSP_SetConnIpParams;
    lib.enable = VDSP_EnableConnection;
    lib.passThru = Set_PassThru_Cmd;
    lib.redirect = Set_PassThru_Redirect;
    lib.createChannel = Vdsp_Create_Channel;
    lib.sendEvent = sendEventDefault;
    return lib;
}

GwFaxLib g_faxLib = GW_FaxLibDefault();

void Fax_Tone_Control(u32 port, const u8* area, u32 length)
{
    if (port >= GW_Ports() || port >= GW_MAX_PORTS)
        return;
    if (!area || length < 1) {
        mt_printf("Fax_Tone_Control [port=%u] : no fax tone code\r\n", (unsigned)port);
        return;
    }
    if (CheckIdleStateToServiceFaxTone((u8)port))
        return;
    switch (static_cast<FaxToneCode>(area[0])) {
    case GW_FAX_CNG:
        createIfMissing(port);
        printf("Fax_Tone_Control CNG \r\n");
        break;
    case GW_FAX_ANS:
        faxEvent(port, GW_FAX_COMPLETE);
        FAX_LOG(6, "Send eCOMPLETE EVT to RAVN\r\n");
        createIfMissing(port);
        printf("Fax_Tone_Control ANS %2x\r\n", (unsigned)gw_port(port).g_oReceiveFaxToneData.load());
        if (gw_port(port).bAppModeChange == 1)
            break;
        printf("Fax_Tone_Control eLOCAL_ANS Mode Fax\r\n");
        requestSwitch(port, "TEST General : SendSwitchToT38 on eLOCAL_ANS for Connection %d success:",
                      "TEST General : SendSwitchToT38 on eLOCAL_ANS Failed Err = %d\n", 5);
        break;
    case GW_FAX_V21:
        if (gw_port(port).bAppModeChange == 1)
            break;
        printf("Fax_Tone_Control eLOCAL_V21 Mode Fax\r\n");
        requestSwitch(port, "TEST General : SendSwitchToT38 on eLOCAL_V21 for Connection %d success:",
                      "TEST General : SendSwitchToT38 on eLOCAL_V21 Failed Err = %d\n", 5);
        break;
    case GW_FAX_COMPLETE:
        FAX_LOG(6, "eCOMPLETE is received from RAVN\r\n");
        if (gw_port(port).bAppModeChange == 1)
            break;
        requestSwitch(port, "SendSwitchToT38 on eCOMPLETE for Connection %d success\r\n",
                      "USER General : SendSwitchToT38 on eCOMPLETE Failed Err = %d\r\n", 1);
        break;
    default:
        break;
    }
}

i32 SendSwitchToT38(u32 port, i32* reqId, u8 async)
{
    GwPort& gwp = gw_port(port);
    if (!g_T38Enable)
        return 0;
    if (port >= GW_MAX_PORTS)
        return -1;
    u8 wasAsked = gwp.bAppSwitchToT38;
    gwp.bAppSwitchToT38 = 1;
    VdspRequest req;
    InitRequestStruct(&req, CheckResult_PEP, async);
    AddResNode(nullptr, port, 0, req.requestId);
    if (reqId)
        *reqId = (i32)req.requestId;
    i32 st = g_faxLib.switchToT38(port, nullptr, &req);
    if (accepted(st)) {
        faxEvent(port, GW_FAX_SWITCHED);
        FAX_LOG(1, "SendSwitchToT38 : VDSP_SwitchToT38 for Connection %d success:", (int)port);
        return 0;
    }
    FAX_LOG(5, "TEST SendSwitchToT38: VDSP_SwitchToT38 Failed Err = %d\n", (int)st);
    // nothing will complete this request: its record goes, and so do the marks it set
    dropRequest(port, req.requestId);
    if (reqId && *reqId == (i32)req.requestId)
        *reqId = -1;
    gwp.bAppSwitchToT38 = wasAsked;
    return -1;
}

void* SetFaxIPUDP(void* arg)
{
    u32 port = (u32)(uintptr_t)arg;
    if (port >= GW_MAX_PORTS) {
        pthread_detach(pthread_self());
        return nullptr;
    }
    printf("Configuring FAX Ports ucCID : %d\r\n", (int)port);
    if (gw_port(port).g_udtrace) {
        g_faxLib.passThru((u8)port, PT_VOICE_OFF);
        g_faxLib.redirect(g_ud_dir);
        g_faxLib.passThru((u8)port, PT_TDM_REDIRECT_ON);
        g_faxLib.passThru((u8)port, PT_TDM_REDIRECT2_ON);
        FAX_LOG(1, "UD_TDM_REDIRECT_DSPENCAPS >>> \r\n");
        g_faxLib.passThru((u8)port, PT_PKT_REDIRECT_ON);
        g_faxLib.passThru((u8)port, PT_PKT_REDIRECT2_ON);
        FAX_LOG(1, "UD_PACKET_REDIRECT_DSPENCAPS >>> \r\n");
        g_faxLib.passThru((u8)port, PT_DIAG_REPORT_ON);
        FAX_LOG(1, "UD_DIAG_REPORTCMD_ENABLE >>> \r\n");
        gw_port(port).g_udsetch = 1;
    }
    g_faxLib.passThru((u8)port, PT_FAX_OPTIONS);
    g_faxLib.passThru((u8)port, PT_FAX_LEVEL);
    g_faxLib.passThru((u8)port, PT_FAX_SETUP);

    // The library writes the ports into the header in network order itself: they are given
    // in host order (the address as raw bytes).
    u8 stream = g_uConnectPort >= 1 && g_uConnectPort <= 2 ? (u8)(g_uConnectPort - 1) : 0;
    VdspConnIpParams ip;
    ip.destIp = htonl(csp_getRelayIp());
    ip.destPort = csp_getRelayPort((u8)port, 0, stream);
    ip.srcIp = g_dwLocalIpAddr;
    // the stream's own port as reported to the main board, or the relay's network-side port
    // of the stream when none was (as the voice connect takes it)
    ip.srcPort = gw_port(port).g_wLocalRTPPort[stream] ? ntohs(gw_port(port).g_wLocalRTPPort[stream])
                                                       : csp_getRelayPort_Remote((u8)port, 0, stream);
    i32 st = blocking(port, [&](const VdspRequest* r) { return g_faxLib.setConnIp(port, &ip, r); });
    if (st != 0) {
        printf("Error in sending Commands thru VDSP_SetConnDestIpUdp for channel\r\n");
        return faxSetupEnds(port, GW_FAX_SETUP_FAILED);
    }
    st = blocking(port, [&](const VdspRequest* r) { return g_faxLib.enable(port, r); });
    if (!accepted(st)) {
        printf("USER Pots2Pots : VDSP_EnableConnection Failed for connId %d\r\n", (int)port);
        return faxSetupEnds(port, GW_FAX_SETUP_FAILED);
    }
    printf("Enabled Connection: %d\r\n", (int)port);
    return faxSetupEnds(port, GW_FAX_SETUP_DONE);
}

void General_Gateway_SetFaxIPUDP(u8 port)
{
    GwPort& gwp = gw_port(port);
    if (port >= GW_MAX_PORTS)
        return;
    u8 flag = gwp.g_FaxIPUDPFlag.load(std::memory_order_acquire);
    if (flag != GW_FAX_SETUP_DONE && flag != GW_FAX_SETUP_FAILED)
        return;
    // the flag is the thread's last step, so the join waits at most for its return
    pthread_join(gwp.tFaxUDPThread, nullptr);
    gwp.g_FaxIPUDPFlag.store(0, std::memory_order_relaxed);
}
