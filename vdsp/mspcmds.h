// The MSP command builders (VCORE_ builders): one function per DSP command. Each writes its
// command in the DSP's own host-order format (eight header bytes, then 16-bit parameter words
// or raw bytes), checks its values, and either sends it at once on the channel or, for the
// batch-capable builders given a batch message, appends it to that message.
#ifndef VEXA_VDSP_MSPCMDS_H
#define VEXA_VDSP_MSPCMDS_H

#include "platform/types.h"
#include "vdsp/dmgr.h"
#include "vdsp/gtl.h"
#include "vdsp/vdsp_params.h"

// Size of a batch message's fifo; a builder refuses a command that would not fit in it with
// the closing zero word.
#define VCORE_BATCH_FIFO 256

// Function codes.
enum {
    MSP_FC_CREATE_CHANNEL = 0x0010,
    MSP_FC_DESTROY_CHANNEL = 0x0011,
    MSP_FC_SPU_FEATURE = 0x0013,
    MSP_FC_ETH_HDR_DEV = 0x0100,
    MSP_FC_ENABLE_ARP = 0x0105,
    MSP_FC_MULTI_CMDS = 0x010A,
    MSP_FC_IP_ADDR_LIST = 0x010F,
    MSP_FC_IP_HDR_DEV = 0x0300,
    MSP_FC_IP_SERVICE = 0x0302,
    MSP_FC_IP_ADDR = 0x0303,
    MSP_FC_ICMP = 0x0304,
    MSP_FC_IP_SERVICE_ALT = 0x0500,
    MSP_FC_VOPENA = 0x8000,
    MSP_FC_VCEOPT = 0x8001,
    MSP_FC_DTMFOPT = 0x8002,
    MSP_FC_FAXOPT = 0x8003,
    MSP_FC_DGAIN = 0x8005,
    MSP_FC_ECHO_CANCEL = 0x8006,
    MSP_FC_RPPH = 0x8007,
    MSP_FC_TONE_GEN = 0x8009,
    MSP_FC_LOOPBACK = 0x8012,
    MSP_FC_TONE_OFF = 0x8014,
    MSP_FC_NTE = 0x801E,
    MSP_FC_FAX_LEVEL = 0x8026,
    MSP_FC_PLTYP_TX = 0x802B,
    MSP_FC_PLTYP_RX = 0x802D,
    MSP_FC_TONE_CTRL = 0x805B,
    MSP_FC_JBOPT = 0x8090,
    MSP_FC_TONE_RELAY = 0x8092,
    MSP_FC_IP_HDR = 0x9000,
    MSP_FC_ETH_HDR = 0x9010,
    MSP_FC_THC_REDIRECT = 0x9200,
    MSP_FC_THC_MODE = 0x9201,
    MSP_FC_DESTROY_PART = 0x9313,
};

// Names for traces ("?" for an unknown value).
const char* VCORE_ClassName(u8 cls);
const char* VCORE_TypeName(u8 type);
const char* VCORE_FcodeName(u16 fcode);

// Addresses of a connection given to the IP header builder (addresses in network byte
// order, ports in host order).
typedef struct {
    u32 destIp;
    u16 destPort;
    u32 srcIp;
    u16 srcPort;
} VdspConnIpParams;

// The RTP payload header record (four bytes and five words).
typedef struct {
    u8 b[4];
    u16 w[5];
} VdspRpph;

// Stamps the message and the command header; -68004 for a length above 255 (the length byte
// cannot hold it), else 0.
i32 VCORE_SetupCmdMsg(GtlMsg* msg, u16 mspChannel, u8 cls, u8 type, u16 fcode, u32 length);

i32 VCORE_CreateChannel(VdspChannel* ch, u16 channelType, u16 timeSlot);
i32 VCORE_DestroyChannel(VdspChannel* ch, u16 mspChannel);
i32 VCORE_VoipVopena(VdspChannel* ch, const VdspVopena* p, GtlMsg* batch);
i32 VCORE_VoipVceopt(VdspChannel* ch, const VdspVceopt* p, GtlMsg* batch);
i32 VCORE_VoipDtmfOpt(VdspChannel* ch, const VdspDtmfOpt* p, GtlMsg* batch);
i32 VCORE_SetFaxOptions(VdspChannel* ch, const VdspFaxOpt* p, GtlMsg* batch);
i32 VCORE_VoipDgain(VdspChannel* ch, const VdspDgain* p, GtlMsg* batch);
i32 VCORE_VoipEchoCancel(VdspChannel* ch, const VdspEchoCancel* p, GtlMsg* batch);
i32 VCORE_VoipRPPH(VdspChannel* ch, const VdspRpph* p);
i32 VCORE_VoIPLoopback(VdspChannel* ch, u16 partnerMsp, u16 type);
i32 VCORE_ToneOff(VdspChannel* ch, u16 value);
i32 VCORE_SendNteCmd(VdspChannel* ch, u32 a, u32 b, u16 c, u16 d, u16 e);
i32 VCORE_SetFaxLvl(VdspChannel* ch, u8 level, GtlMsg* batch);
i32 VCORE_PlTypSet(VdspChannel* ch, u8 codec, u8 payloadType, u32 direction);
i32 VCORE_SetToneCtrlOptions(VdspChannel* ch, const VdspToneCtrl* p, GtlMsg* batch);
i32 VCORE_VoipJbopt(VdspChannel* ch, const VdspJbopt* p, GtlMsg* batch);
i32 VCORE_SetToneRelayOptions(VdspChannel* ch, const VdspToneRelay* p, GtlMsg* batch);
i32 VCORE_SetIpHdrChnl(VdspChannel* ch, const VdspConnIpParams* ip);
i32 VCORE_SendEthMacAddr(VdspChannel* ch, const u8* srcMac, const u8* destMac);
i32 VCORE_ThcRedirectRx(VdspChannel* ch, u16 mspChannel);
i32 VCORE_ThcModeEnable(VdspChannel* ch);
i32 VCORE_EnableARP(VdspChannel* ch);
i32 VCORE_EnableMultiCmds(VdspChannel* ch, u32 on);
i32 VCORE_SetIpAddrList(VdspChannel* ch, const u32* addrs, u32 count);
i32 VCORE_SPUFeatureControl(VdspChannel* ch);
i32 VCORE_IpServiceConfig(VdspChannel* ch, u8 option1, u8 option2);
i32 VCORE_SetIpAddr(VdspChannel* ch, u32 addr);
i32 VCORE_EnableICMP(VdspChannel* ch);

// Copies the parameters of one sent command (at cmd, avail bytes readable) back into a VoIP
// connection's parameter block.
void VCORE_ExtractVoIPParams(VdspChannel* ch, VdspVoipParams* p, const u8* cmd, u32 avail);

#endif
