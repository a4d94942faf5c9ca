// The network identity requests: the Ethernet header of the device or of a connection, the
// device's IP service and address, and a connection's IPv4 and UDP header. The order is
// enforced: device header before its address, its IP service before any connection header.
#include <cstring>

#include "vdsp/ut_log.h"
#include "vdsp/vcore_media.h"

#define NET_TRACE(...) UT_LOG(UT_MOD_ENGINE, 2, __VA_ARGS__)

namespace {

// Ends a request with a status alone: the result fields are cleared first, so nothing left in them
// goes out with the completion. Every handler here returns this value at once and does not touch
// req afterwards; a new handler should do the same.
i32 complete(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    req->status = status;
    req->resultData = nullptr;
    req->resultLength = 0;
    VCORE_DoReqCompletion(ch, req, 1);
    return status;
}

bool onSupervisor(const VdspChannel* ch) { return ch->mspChannel == DMGR_SUPERVISOR; }

// ---- Ethernet header ----

VcoreEthMacOp* macOf(VcoreRequest* req) { return static_cast<VcoreEthMacOp*>(req->opData); }

i32 macFinish(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    NET_TRACE("VCORE_SetEthMac: Completing Req (State = %d) Status = %d\n", (int)req->state, (int)status);
    NET_TRACE("VCORE_SetEthMac: Exiting with status %d\n", (int)status);
    return complete(ch, req, status);
}

i32 macSendHeader(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg);

// State 1. A message is an error here, since this request has sent nothing yet. The supervisor
// channel stands for the device's own header and skips the voice test; any other channel must be
// VoIP and have its parameters.
i32 macVoiceOff(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    NET_TRACE("Entered VCORE_SetEthMac\n");
    NET_TRACE("VCORE_SetEthMac: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    VcoreEthMacOp* op = macOf(req);
    if (!op || msg)
        return macFinish(ch, req, VDSP_ERR_INVALID);
    // Cleared first, so that macCheckHeader does not switch on a voice that was already off before
    // the request.
    op->voiceOff = 0;
    if (!onSupervisor(ch)) {
        if (ch->channelType != VDSP_CHNL_VOIP || !ch->params)
            return macFinish(ch, req, VCORE_ST_NOT_SUPPORTED);
        VdspVoipParams* p = static_cast<VdspVoipParams*>(ch->params);
        // The header of a running voice channel changes only while its voice is off, unless
        // its packet path is closed anyway.
        if (p->stVopena.uVoiceOperation != 0 && p->stVceopt.o[4] != 1) {
            // The stored operation goes to 0 before the call, which passes these same parameters.
            // When the call returns 0, the request waits and macSendHeader gets the answer as its
            // message.
            p->stVopena.uVoiceOperation = 0;
            op->voiceOff = 1;
            i32 rc = VCORE_VoipVopena(ch, &p->stVopena, nullptr);
            return rc != 0 ? macFinish(ch, req, rc) : 0;
        }
    }
    // No command went out, so no answer will start state 2 and its handler is called directly. The
    // state must be moved by hand too: the next answer goes to the row after it, here
    // macCheckHeader.
    req->state = 2;
    return macSendHeader(ch, req, nullptr);
}

i32 macSendHeader(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    NET_TRACE("VCORE_SetEthMac: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    // A null message means the voice was not touched, so there is no answer to check.
    if (msg) {
        i32 st = VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, MSP_FC_VOPENA);
        if (st != 0)
            return macFinish(ch, req, st);
    }
    VcoreEthMacOp* op = macOf(req);
    i32 rc = VCORE_SendEthMacAddr(ch, op->src, op->dst);
    return rc != 0 ? macFinish(ch, req, rc) : 0;
}

// State 3, the answer to the header. Device and connection headers are answered with different
// classes and function codes, so the expected pair is chosen by the channel.
i32 macCheckHeader(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    NET_TRACE("VCORE_SetEthMac: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (!msg)
        return macFinish(ch, req, VDSP_ERR_INVALID);
    bool sup = onSupervisor(ch);
    i32 st = VCORE_CheckStatus(msg, ch->mspChannel, sup ? MSP_CLASS_DEVICE : MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP,
                               sup ? MSP_FC_ETH_HDR_DEV : MSP_FC_ETH_HDR);
    if (sup) {
        // ipService refuses the device's address until this flag is 1, so only an accepted header
        // sets it.
        if (st == 0)
            ch->device->ethHeaderSet = 1;
        return macFinish(ch, req, st);
    }
    if (st != 0)
        return macFinish(ch, req, st); // the voice stays off
    VdspVoipParams* p = static_cast<VdspVoipParams*>(ch->params);
    // The voice comes back only if this request switched it off and the stored operation is still
    // 0. Example: operation 1 at the start becomes 0 with voiceOff 1 in state 1, is set to 1 again
    // here, and macCheckVoiceOn ends the request. If the voice was off from the start, the request
    // ends here.
    if (macOf(req)->voiceOff == 1 && p && p->stVopena.uVoiceOperation == 0) {
        p->stVopena.uVoiceOperation = 1;
        i32 rc = VCORE_VoipVopena(ch, &p->stVopena, nullptr);
        return rc != 0 ? macFinish(ch, req, rc) : 0;
    }
    return macFinish(ch, req, 0);
}

i32 macCheckVoiceOn(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    NET_TRACE("VCORE_SetEthMac: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (!msg)
        return macFinish(ch, req, VDSP_ERR_INVALID);
    return macFinish(ch, req,
                     VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, MSP_FC_VOPENA));
}

// ---- device address (supervisor channel) ----

const VdspIpAddrInfo* ipOf(VcoreRequest* req) { return static_cast<const VdspIpAddrInfo*>(req->opData); }

i32 ipFinish(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    NET_TRACE("VCORE_SetDeviceIPAddr: Completing Req (State = %d) Status = %d\n", (int)req->state, (int)status);
    NET_TRACE("VCORE_SetDeviceIPAddr: Exiting with status %d\n", (int)status);
    return complete(ch, req, status);
}

// States 3 to 5 cannot go on without an answer, so a null message is an error for them. State 2
// may run without one and calls this only when it has a message.
i32 ipCheck(VdspChannel* ch, GtlMsg* msg, u16 fcode)
{
    if (!msg)
        return VDSP_ERR_INVALID;
    return VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_DEVICE, MSP_TYPE_CONFIG_RESP, fcode);
}

i32 ipSendAddress(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg);

i32 ipService(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    NET_TRACE("Entered VCORE_SetDeviceIPAddr\n");
    NET_TRACE("VCORE_SetDeviceIPAddr: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    VdspDevice* dev = ch->device;
    if (dev->ethHeaderSet != 1) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_SetDeviceIPAddr: Ethernet header not set on Device\n");
        return ipFinish(ch, req, VCORE_ST_WRONG_ORDER);
    }
    const VdspIpAddrInfo* ip = ipOf(req);
    if (!ip || msg)
        return ipFinish(ch, req, VDSP_ERR_INVALID);
    // With ipServiceState already nonzero, as for a second address request, the service is not
    // configured again: option1 and option2 go unused and the address is sent at once.
    if (dev->ipServiceState == 0) {
        i32 rc = VCORE_IpServiceConfig(ch, ip->option1, ip->option2);
        return rc != 0 ? ipFinish(ch, req, rc) : 0;
    }
    req->state = 2;
    return ipSendAddress(ch, req, nullptr);
}

// State 2: the service's answer (when it was sent), then the address or the list.
i32 ipSendAddress(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    NET_TRACE("VCORE_SetDeviceIPAddr: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (msg) {
        i32 st = ipCheck(ch, msg, MSP_FC_IP_SERVICE);
        if (st != 0)
            return ipFinish(ch, req, st);
        // Recorded before the address goes out, so if the address is then refused, the next
        // request starts with the address. hdrSend also requires this value.
        ch->device->ipServiceState = 1;
    }
    const VdspIpAddrInfo* ip = ipOf(req);
    // The clamp keeps the list inside addrs: a count of 14 gives 10. Mode 0 ignores count and
    // sends addrs[0] alone.
    u32 count = ip->count < VDSP_IP_ADDRS ? ip->count : VDSP_IP_ADDRS;
    i32 rc = ip->mode == 0 ? VCORE_SetIpAddr(ch, ip->addrs[0]) : VCORE_SetIpAddrList(ch, ip->addrs, count);
    return rc != 0 ? ipFinish(ch, req, rc) : 0;
}

i32 ipStored(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    NET_TRACE("VCORE_SetDeviceIPAddr: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    const VdspIpAddrInfo* ip = ipOf(req);
    // This test of mode must match the one in ipSendAddress, because it tells which of the two
    // commands is being answered.
    i32 st = ipCheck(ch, msg, ip->mode == 0 ? MSP_FC_IP_ADDR : MSP_FC_IP_ADDR_LIST);
    if (st != 0)
        return ipFinish(ch, req, st);
    VdspDevice* dev = ch->device;
    // Even for a list the device keeps one address, the first, which VCORE_SetSrcDestConIpUdp puts
    // in a connection's header as the source. ipMode becomes 2 or 1 but not 0, which that request
    // takes as no address set. Both values stay if ARP or ICMP fails afterwards.
    dev->deviceIp = ip->addrs[0];
    dev->ipMode = ip->mode == 0 ? 2 : 1;
    // A device running when opened (the board's DSP) has ARP and ICMP on already.
    if (dev->bootMode == 0)
        return ipFinish(ch, req, 0);
    i32 rc = VCORE_EnableARP(ch);
    return rc != 0 ? ipFinish(ch, req, rc) : 0;
}

// State 4, entered only when ARP was sent. ICMP goes out once ARP is accepted, and ipDone checks
// its answer.
i32 ipIcmp(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    NET_TRACE("VCORE_SetDeviceIPAddr: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    i32 st = ipCheck(ch, msg, MSP_FC_ENABLE_ARP);
    if (st != 0)
        return ipFinish(ch, req, st);
    i32 rc = VCORE_EnableICMP(ch);
    return rc != 0 ? ipFinish(ch, req, rc) : 0;
}

i32 ipDone(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    NET_TRACE("VCORE_SetDeviceIPAddr: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    return ipFinish(ch, req, ipCheck(ch, msg, MSP_FC_ICMP));
}

// ---- connection IP header ----

i32 hdrFinish(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    NET_TRACE("VCORE_SetConnIPParams: Completing Req (State = %d) Status = %d\n", (int)req->state, (int)status);
    NET_TRACE("VCORE_SetConnIPParams: Exiting with status %d\n", (int)status);
    return complete(ch, req, status);
}

i32 hdrSend(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    NET_TRACE("Entered VCORE_SetConnIPParams\n");
    NET_TRACE("VCORE_SetConnIPParams: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (!req->opData || msg)
        return hdrFinish(ch, req, VDSP_ERR_INVALID);
    // This needs the service accepted by ipSendAddress; it does not test whether an address was
    // stored.
    if (ch->device->ipServiceState != 1) {
        UT_ErrorLog(UT_MOD_API, "VCORE_SetConnIPParams:Send IP_SERVICE_CONFIG or call VDSP_SetDeviceIpAddr first\n");
        return hdrFinish(ch, req, VCORE_ST_WRONG_ORDER);
    }
    if (ch->channelType != VDSP_CHNL_VOIP && ch->channelType != VDSP_CHNL_FOIP)
        return hdrFinish(ch, req, VDSP_ERR_INVALID);
    i32 rc = VCORE_SetIpHdrChnl(ch, static_cast<const VdspConnIpParams*>(req->opData));
    return rc != 0 ? hdrFinish(ch, req, rc) : 0;
}

i32 hdrCheck(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    NET_TRACE("VCORE_SetConnIPParams: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (!msg)
        return hdrFinish(ch, req, VDSP_ERR_INVALID);
    i32 st = VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, MSP_FC_IP_HDR);
    // A refused header leaves the flag as it was.
    if (st == 0)
        ch->ipHeaderSet = 1;
    return hdrFinish(ch, req, st);
}

// Row order is state order, counted from 1. The handlers that set req->state to 2 depend on it, so
// a row added in front or between means changing them as well.
const VcoreStateRow kMacRows[] = {
    {"voice off", macVoiceOff},
    {"Ethernet header", macSendHeader},
    {"check header", macCheckHeader},
    {"check voice on", macCheckVoiceOn},
};
const VcoreStateRow kIpRows[] = {
    {"IP service", ipService}, {"address", ipSendAddress}, {"check address", ipStored},
    {"ICMP", ipIcmp},          {"check ICMP", ipDone},
};
const VcoreStateRow kHdrRows[] = {{"IP header", hdrSend}, {"check IP header", hdrCheck}};

} // namespace

// The number after the table is its row count and must change with it.
const VcoreHandler kVcoreSetEthMac = {"VCORE_SetEthMac", kMacRows, 4, 0};
const VcoreHandler kVcoreSetDeviceIPAddr = {"VCORE_SetDeviceIPAddr", kIpRows, 5, 0};
const VcoreHandler kVcoreSetConnIPParams = {"VCORE_SetConnIPParams", kHdrRows, 2, 0};
