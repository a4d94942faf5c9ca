// The DSP library's configuration and default records: the library configuration, the
// countries' tone tables, the parameter blocks that every new connection copies, the
// conference defaults and the device configurations per device type. Set once at library
// start (DMGR_SetVDSPDefaults, DMGR_SetVDSPDeviceConfig); only country 0's tone entries
// change later, when the application writes its own tone plan into them.
#ifndef VEXA_VDSP_VDSP_PARAMS_H
#define VEXA_VDSP_VDSP_PARAMS_H

#include "platform/types.h"

#define VDSP_TONE_COUNT 84
#define VDSP_COUNTRY_COUNT 2
#define VDSP_TONE_SEGMENTS 4
#define VDSP_CODEC_ROWS 32
#define VDSP_DEVICE_TYPES 3
#define VDSP_MEM_AREAS 4
#define VDSP_REPEAT_FOREVER 0xFF

// Channel types.
#define VDSP_CHNL_VOIP 2
#define VDSP_CHNL_FOIP 7

typedef struct {
    u16 freq1;  // Hz, at most 4000
    u16 level1; // at most 692
    u16 freq2;  // 0 for none
    u16 level2;
    u16 onMs;
    u16 offMs;
} VdspToneSegment;

typedef struct {
    u32 direction; // set per call by the tone request
    u16 options[4];
    u8 option03;    // 0..3
    u8 option01;    // 0..1
    u8 repetitions; // VDSP_REPEAT_FOREVER: until stopped
    u8 segments;    // 0..4
    VdspToneSegment seg[VDSP_TONE_SEGMENTS];
} VdspToneDescriptor;

// Caller-ID generation record of a country, copied per request and filled with the call's
// mode and text. Its bytes are placed into the set-up command by position (vcore_cid.cpp):
// b[0] mode, b[1] leading byte (mode 1), b[2] message length, b[3..259] message,
// b[260..297] generation values (u16 values little-endian), b[300..303] u32 alerting-tone
// flag (little-endian), b[304] tone value sent last.
#define VDSP_CIDGEN_BYTES 308
#define VDSP_CIDGEN_TEXT_MAX 257 // bytes 3..259
#define VDSP_CID_ALERT_TONE 25   // the tone entry the alerting tone copies
typedef struct {
    u8 b[VDSP_CIDGEN_BYTES];
    VdspToneDescriptor tone; // the alerting tone, copied when the flag is set
} VdspCidGen;

// Caller-ID detection record: b[0..31] the set-up values, b[32] mode (0 disable, 1 enable,
// 2 and above restart).
#define VDSP_CIDDET_BYTES 36
typedef struct {
    u8 b[VDSP_CIDDET_BYTES];
} VdspCidDet;

typedef struct {
    VdspToneDescriptor tones[VDSP_TONE_COUNT];
    VdspCidGen cidGen;
    VdspCidDet cidDet;
} VdspCountryInfo;

// A conference's data-transfer set (the DSP's, sent with 0x9316).
typedef struct {
    u32 first; // 1 when the set is enabled
    u16 v[10];
} VdspConfDts;

// Gain control of a participant (0x80D1).
typedef struct {
    u32 a0, a1; // flags
    u8 a2, a3;  // 0..2
    u16 a4, a5; // multiples of 8
    u16 a6;     // at most 120
    u16 a7;
    u16 a8; // at most 120
    u16 a9;
} VdspPartAgc;

// Conference defaults (the conference requests read them).
typedef struct {
    u16 maxParticipants;
    u16 packetMs;
    u16 noiseLevel;
    u16 dominantSpeakers;
    VdspConfDts dts; // the set a conference gets when its caller gives none
    VdspPartAgc agc; // participants' gain control, sent when a0 or a1 is set
} VdspConfParams;

// Records of a connection's parameter block; field names as the command builders use them.
typedef struct {
    u32 uVoiceOperation;
    u32 uRtpHeaderV;
    u32 uRtpHeaderP;
    u32 uRtpHeaderX;
    u32 uRtpHeaderCC;
    u32 uRtpHeaderPT;
    u32 uSSRC;
    u32 uCSRC1;
    u32 uCSRC2;
} VdspVopena;

typedef struct {
    u16 j[6];
} VdspJbopt;

typedef struct {
    u8 d[6];
} VdspDtmfOpt;

typedef struct {
    i32 gain1;
    i32 gain2;
} VdspDgain;

typedef struct {
    u8 e[11];
} VdspEchoCancel;

typedef struct {
    u8 o[20]; // o[0] packet interval (ms), o[1]..o[17] options (o[7] companding, o[4] packet path), o[18], o[19]
    u16 w20;
    u8 o22;
    u8 o23;
} VdspVceopt;

typedef struct {
    u32 t[8];
} VdspToneCtrl;

typedef struct {
    u32 r[3];
} VdspToneRelay;

typedef struct {
    u8 headerFlag;
    u8 headerValue;
    u8 ipVersion;
    u8 headerWords;
    u8 tos;
    u16 totalLength;
    u16 identification;
    u16 flagsFragment; // the two header bytes, first byte low
    u8 protocol;
    u8 ttl;
    u16 checksum;
    u16 udpLength;
    u16 udpChecksum;
} VdspIpHdr;

typedef struct {
    u32 f0;
    u32 f1;
    u8 f[7]; // f2..f8
    u8 spare;
} VdspFaxOpt;

typedef struct {
    VdspVopena stVopena;
    VdspJbopt stJbopt;
    VdspDtmfOpt stDtmfOpt;
    VdspDgain stDgain;
    VdspEchoCancel stEchoCancel;
    VdspVceopt stVceopt;
    u32 payloadType[VDSP_CODEC_ROWS]; // RTP payload type per codec number, 0xFF none
    u32 codec;
    VdspToneCtrl stToneCtrl;
    VdspToneRelay stToneRelay;
    VdspIpHdr stIpHdr;
    VdspFaxOpt stFaxOpt;
    u8 faxLevel;
    u32 autoT38Enable;
    u16 autoT38Mask;
} VdspVoipParams;

typedef struct {
    VdspVopena stVopena;
    VdspVceopt stVceopt;
    VdspFaxOpt stFaxOpt;
    VdspIpHdr stIpHdr;
    u8 faxLevel;
} VdspFoipParams;

// Automatic T.38 switch-over triggers (bits of autoT38Mask).
enum {
    eLOCAL_CNG = 0x01,
    eREM_CNG = 0x02,
    eLOCAL_ANS = 0x04,
    eREM_ANS = 0x08,
    eLOCAL_V21 = 0x10,
    eREM_UDPTL = 0x20,
};

typedef struct {
    u32 supported;
    u16 dspCode;
    u8 ranges; // 0..2
    struct {
        u8 maxMs;
        u8 minMs;
    } range[2];
} VdspCodecRow;

typedef struct {
    u32 areas;
    u32 base[VDSP_MEM_AREAS];
    u32 size[VDSP_MEM_AREAS];
} VdspDeviceParams;

typedef struct {
    VdspCodecRow codecs[VDSP_CODEC_ROWS];
    VdspDeviceParams device;
} VdspDeviceConfig;

// The library configuration. The response time is read by every command sent.
typedef struct {
    u32 responseTime; // seconds
    u32 deviceLimit;
    u32 countries;
    VdspCountryInfo* countryInfo;
    VdspConfParams* confParams;
    VdspVoipParams* voipDefaults;
    VdspFoipParams* foipDefaults;
} VdspConfig;

extern VdspConfig stVDSPConfig_g;
extern VdspCountryInfo astCountryInfoList_g[VDSP_COUNTRY_COUNT];
extern VdspConfParams stConfParams_g;
extern VdspVoipParams stVoipDefaultParams_g;
extern VdspFoipParams stFoipDefaultParams_g;
extern VdspDeviceConfig astDeviceConfig_g[VDSP_DEVICE_TYPES];

void DMGR_SetVDSPDefaults();
void DMGR_SetVoIPDefaults(VdspVoipParams* p);
void DMGR_SetFoIPDefaults(VdspFoipParams* p);
void DMGR_SetVDSPDeviceConfig();

#endif
