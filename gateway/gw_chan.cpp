/*
 * Builds up and tears down a port's DSP connection, with the port number serving as connection id.
 * The GwPort record carries the state between the two: g_uiConId tells whether the port has a
 * connection, g_oConnectedRxTx which relay directions have to be released, and g_udtrace and
 * g_udsetch whether redirection is wanted and is on. Library calls go through GW_PreparedCall, so
 * each has its expected result recorded before it is made. Teardown ends in resetPort, which
 * readies the record for the next creation.
 */
#include "gateway/gw_chan.h"

#include <cstring>

#include "gateway/board_cmds.h"
#include "gateway/gw_dsp_callbacks.h"
#include "gateway/gw_params.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_service.h"
#include "gateway/gw_srtp.h"
#include "gateway/gw_stats.h"
#include "isdn/isdn_ports.h"
#include "platform/board_services.h"
#include "vdsp/ut_log.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_params.h"

// Ports take slots in pairs, and each pair starts four slots after the one before: port 5 is the
// second of the third pair, 2 * 4 + 1 = 9.
const u16 TimeSlot_vexa[GW_VOICE_PORTS] = {0, 1, 4, 5, 8, 9, 12, 13};

u8 g_uConnectPort = 0;
u8 g_oDestroyErrCnt = 0;

namespace {

constexpr u8 kDestroyFailLimit = 4;

// A request still in progress has been taken by the library, so it does not count as a failure.
bool accepted(i32 st) { return st == 0 || st == VDSP_STATUS_IN_PROGRESS; }

void sendFirstWord(u8 port, u8 row, u16 value) { Set_PassThru_Cmd_ConIDWords(port, row, &value, 1); }

// Clears g_udsetch, by which Vdsp_Destroy_Channel knows that redirection is on even if g_udtrace
// has been switched off since.
void redirectionOff(u8 port)
{
    gw_port(port).g_udsetch = 0;
    Set_PassThru_Cmd(port, PT_TDM_REDIRECT_OFF);
    Set_PassThru_Cmd(port, PT_TDM_REDIRECT2_OFF);
    UT_LOG(UT_MOD_APP, 6, "UD_TDM_REDIRECT >>> DISABLE\r\n");
    Set_PassThru_Cmd(port, PT_PKT_REDIRECT_OFF);
    Set_PassThru_Cmd(port, PT_PKT_REDIRECT2_OFF);
    UT_LOG(UT_MOD_APP, 6, "UD_PACKET_REDIRECT >>> DISABLE\r\n");
    sendFirstWord(port, PT_DEBUG_1010, 0);
    sendFirstWord(port, PT_DEBUG_1011, 0);
    sendFirstWord(port, PT_DEBUG_1012, 0);
    Set_PassThru_Cmd(port, PT_DIAG_REPORT_OFF);
}

// Voice is switched off first and opened again last, so the redirection is set up while the port's
// voice is off.
void redirectionOn(u8 port)
{
    gw_port(port).g_udsetch = 1;
    Set_PassThru_Cmd(port, PT_VOICE_OFF);
    Set_PassThru_Redirect(g_ud_dir);
    Set_PassThru_Cmd(port, PT_TDM_REDIRECT_ON);
    Set_PassThru_Cmd(port, PT_TDM_REDIRECT2_ON);
    UT_LOG(UT_MOD_APP, 1, "UD_TDM_REDIRECT_DSPENCAPS >>> \r\n");
    Set_PassThru_Cmd(port, PT_PKT_REDIRECT_ON);
    Set_PassThru_Cmd(port, PT_PKT_REDIRECT2_ON);
    UT_LOG(UT_MOD_APP, 1, "UD_PACKET_REDIRECT_DSPENCAPS >>> \r\n");
    sendFirstWord(port, PT_DEBUG_1010, 1);
    sendFirstWord(port, PT_DEBUG_1011, 1);
    sendFirstWord(port, PT_DEBUG_1012, 1);
    Set_PassThru_Cmd(port, PT_DIAG_REPORT_ON);
    Set_PassThru_Cmd(port, PT_VOICE_OPEN);
}

// Leaves g_udtrace and g_oCurrentGain alone, because the next creation applies both to the new
// connection.
void resetPort(u8 port)
{
    GwPort& gwp = gw_port(port);
    gwp.g_IPEnable = 0;
    // A negative id means no connection; Vdsp_Destroy_Channel tests for it.
    gwp.g_uiConId = -1;
    gwp.g_PotsEnable = -1;
    gwp.g_dwDestChanIpAddr = 0;
    gwp.g_dwDestChanPort = 0;
    gwp.g_VoiceConnectedChan = 0;
    std::memset(gwp.g_oDestMacAddress, 0, sizeof gwp.g_oDestMacAddress);
    gwp.g_wToneCtrl_Fifo4 = 0x17;
    gwp.g_bEchoCancelDisabled = 0xFF;
    gwp.g_oDtmfBypass = 0;
    gwp.g_info_voice_channel = VoiceChannelInfo{};
    gwp.g_oConnectedRxTx[0] = gwp.g_oConnectedRxTx[1] = 0;
    gwp.g_bNonAdaptJitterSet = 0;
    gwp.g_uSetCodecType = 0xFF;
    gwp.g_ModemFlag = 0;
    if (g_oBlkChannel[port] == 1)
        g_oBlkChannel[port] = 2;
}

} // namespace

i32 Vdsp_Create_Channel(u8 port)
{
    GwPort& gwp = gw_port(port);
    if (port >= GW_VOICE_PORTS)
        return VDSP_STATUS_INVALID_PARAM;
    UT_LOG(UT_MOD_APP, 1, "CreatePOTSEndPoint :ENTRY\n");
    UT_LOG(UT_MOD_APP, 1, "Creating uiConId_g=%u on uiDevId=%u, TimeSlot_vexa[%d]=%d\n", (unsigned)port,
           (unsigned)g_uiDevID, port, TimeSlot_vexa[port]);
    i32 st = GW_PreparedCall(port, [&](const VdspRequest* req) {
        return VDSP_CreateConnection(g_uiDevID, port, VDSP_CHNL_VOIP, TimeSlot_vexa[port], g_TDMCodec, req, nullptr);
    });
    if (!accepted(st)) {
        UT_LOG(UT_MOD_APP, 5, "CreatePOTSEndPoint : Unable to create connection\n");
        UT_LOG(UT_MOD_APP, 1, "CreatePOTSEndPoint :EXIT with FAILURE\n");
        if (st == VDSP_ERR_INVALID_CONNID)
            UT_LOG(UT_MOD_APP, 1, "CreatePOTSEndPointPort = VDSP_ERR_INVALID_CONNID\r\n");
        // Only a connection that exists is the port's: one the library still holds (a destroy
        // the DSP refused) is, any other failure leaves the port without one.
        if (st != VDSP_ERR_INVALID_CONNID)
            return st;
    } else {
        UT_LOG(UT_MOD_APP, 1, "CreatePOTSEndPointPort :EXIT with SUCCESS\n");
    }
    gwp.g_uiConId = port;
    UT_LOG(UT_MOD_APP, 1, "Create Connection[%d]=%d\n", port, (int)gwp.g_uiConId);
    UT_LOG(UT_MOD_APP, 1, "VDSP_RegisterEventCallback >>> ###########\n");
    // Registered only now that the connection is known to exist. The table entry with the port's
    // index is the callback for that connection.
    VDSP_RegisterEventCallback(port, 0, apfnConnEventCallbacks_vexa[port]);
    UT_LOG(UT_MOD_APP, 1, "Channels Created[%d]=%d $$$$$$$$$$$$$$$$$$$$$$$$$$\n", port, (int)gwp.g_uiConId);
    if (gwp.g_udtrace)
        redirectionOn(port);
    Set_PassThru_Cmd(port, PT_CONN_CREATE_A);
    st = Set_PassThru_Cmd(port, PT_CONN_CREATE_B);
    Set_PassThru_Gain(port, gwp.g_oCurrentGain);
    return st;
}

i32 Vdsp_Destroy_Channel(u8 port)
{
    GwPort& gwp = gw_port(port);
    if (port >= GW_VOICE_PORTS || port >= GW_MAX_PORTS)
        return VDSP_STATUS_INVALID_PARAM;
    // Read before resetPort sets the id to -1.
    bool hasConn = gwp.g_uiConId >= 0;

    gwp.g_oReceiveFaxToneData.store(0xFF);
    // With bAppSwitch at 0, CheckResult_PEP no longer takes a late result for a switch-over, so it
    // starts no fax set-up thread for a port being released.
    gwp.bAppSwitch = 0;
    gwp.bAppSwitchToT38 = 0;
    gwp.bAppModeChange = 0xFF;
    gwp.iT38LocalSwitchReqId = -1;

    NMS_PortReleased(port); // the connection's last counters for the running statistics

    if (hasConn && (gwp.g_udtrace || gwp.g_udsetch))
        redirectionOff(port);

    // Each stream has a bit mask of directions: 3 releases directions 1 and 2, 2 only direction 2,
    // and 0 nothing.
    for (u8 s = 1; s <= 2; s++) {
        u8 c = gwp.g_oConnectedRxTx[s - 1];
        for (u8 dir = 1; dir <= 2; dir++) {
            if (!(c & dir))
                continue;
            va_updateRelay(port, 0, 0, nullptr, s, dir, 0, 0);
            // The relay counts streams from 1 but the IPsec call from 0, hence s - 1.
            va_SetupIpsec(port, (u8)(s - 1), dir, 0, 0, 0, 0, nullptr, 0);
        }
    }
    csp_freeRelay_MC(port);

    // A port without a connection has nothing for the DSP to destroy: that is no failure.
    i32 st = 0;
    if (hasConn) {
        // The result of the disable is not used; the destroy is tried in any case and decides the
        // outcome.
        GW_PreparedCall(port, [&](const VdspRequest* req) { return VDSP_DisableConnection(port, req); });
        st = GW_PreparedCall(port, [&](const VdspRequest* req) { return VDSP_DestroyConnection(port, req); });
        // Only a result of 0 ends a run of failures. A destroy still in progress neither clears
        // the count nor adds to it.
        if (st == 0)
            g_oDestroyErrCnt = 0;
    }

    SrtpDeletePort(port);

    if (!accepted(st)) {
        UT_LOG(UT_MOD_APP, 5, "Unable to destroy connection\n");
        // The count is shared by all ports. Failures one to three go on to resetPort, so the port
        // looks free although the library may still hold the connection; the next creation then
        // takes it over through VDSP_ERR_INVALID_CONNID.
        g_oDestroyErrCnt++;
        if (g_oDestroyErrCnt >= kDestroyFailLimit) {
            UT_LOG(UT_MOD_APP, 6, "Vdsp_Destroy_Channel >>> ERROR!!! RESET!!! \r\n");
            g_bWatchdog = 0;
            g_pfnGwRestartWait();
            return st; // only a test's stand-in of the wait returns
        }
    }

    UT_LOG(UT_MOD_APP, 1, "############################ Port=%d, Connection %d Destroyed \n", port, port);
    resetPort(port);
    return st;
}
