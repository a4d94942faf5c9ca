// Conferences: create and destroy a conference on a device, its participants (each a VoIP
// connection of its own, TDM-side or IP-side), and holding and muting a participant.
#ifndef VEXA_VDSP_VCORE_CONF_H
#define VEXA_VDSP_VCORE_CONF_H

#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_params.h"

enum {
    MSP_FC_CREATE_CONF = 0x9310,
    MSP_FC_DESTROY_CONF = 0x9311,
    MSP_FC_CREATE_PART = 0x9312,
    MSP_FC_MUTE_PART = 0x9314,
    MSP_FC_HOLD_PART = 0x9315,
    MSP_FC_CONF_DTS = 0x9316,
    MSP_FC_PART_DGAIN = 0x9319,
    MSP_FC_PART_AGC = 0x80D1,
};

// Operation data of a conference's or one participant's destruction.
typedef struct {
    u32 confId;           // the conference (found from the participant for a participant's)
    u32 partConId;        // the participant's connection id (a participant's destruction)
    VdspChannel* current; // the participant being destroyed
} VcoreConfDestroyOp;

#define VDSP_CONF_TDM_SIDE 0u
#define VDSP_CONF_IP_SIDE 1u

i32 VDSP_CreateConference(u32 deviceId, u32 confId, const VdspConfOptions* params, u32 dtsEnable,
                          const VdspConfDts* dts, const VdspRequest* req);
i32 VDSP_DestroyConference(u32 confId, const VdspRequest* req);
i32 VDSP_CreateTdmSideParticipant(u32 confId, u32 conId, u16 timeSlot, u8 ucAU_Law, const VdspRequest* req,
                                  VdspEventCallback cb);
i32 VDSP_CreateIpSideParticipant(u32 confId, u32 conId, const VdspRequest* req, VdspEventCallback cb);
i32 APPITF_CreateParticipant(u32 confId, u32 conId, u16 timeSlot, u8 ucAU_Law, u32 role, const VdspRequest* req,
                             VdspEventCallback cb);
i32 VDSP_DestroyParticipant(u32 conId, const VdspRequest* req);
i32 VDSP_EnableParticipant(u32 conId, const VdspRequest* req);
i32 VDSP_DisableParticipant(u32 conId, const VdspRequest* req);
i32 VDSP_PutParticipantOnHold(u32 conId, u32 holdState, u32 srcConId, const VdspRequest* req);
i32 VDSP_MuteParticipant(u32 conId, u16 mute, const VdspRequest* req);

// Builders (class 6 on the supervisor channel, 0x80D1 class 2 on the participant's).
i32 VCORE_CreateConf(VdspChannel* sup, const VdspConfOptions* p);
i32 VCORE_DestroyConf(VdspChannel* sup, u16 confNo);
i32 VCORE_CreatePart(VdspChannel* sup, u32 role, u16 timeSlot, u16 confNo);
i32 VCORE_DestroyPart(VdspChannel* sup, u16 partMsp, u16 confNo);
i32 VCORE_ConfSetDTS(VdspChannel* sup, u16 confNo, const VdspConfDts* d);
i32 VCORE_ConfSetPartDgain(VdspChannel* sup, u16 step);
i32 VCORE_PartAGCSET(VdspChannel* part, const VdspPartAgc* a);
// Mute (0x9314) and hold (0x9315) of a participant, on the supervisor channel whatever
// channel is passed; srcMsp is the source participant's channel for hold state 2, else 0.
i32 VCORE_MuteParticipant(VdspChannel* ch, u16 partMsp, u16 confNo, u16 mute);
i32 VCORE_HoldParticipant(VdspChannel* ch, u16 partMsp, u16 confNo, u16 holdState, u16 srcMsp);

// A destroyed participant leaves its conference's table (the connection destroy's end).
void VCORE_ConfForgetParticipant(VdspChannel* part);

extern const VcoreHandler kVcoreCreateConference;  // operation data: heap VcoreConfCreateOp
extern const VcoreHandler kVcoreCreateParticipant; // operation data: heap channel template
extern const VcoreHandler kVcoreDestroyConference; // operation data: heap VcoreConfDestroyOp
// Hold and mute share one body; operation data: heap VcoreHoldMuteOp.
extern const VcoreHandler kVcorePutParticipantOnHold;
extern const VcoreHandler kVcoreMutePartId;
// One participant's destruction from its conference (voice off first when on, then 0x9313,
// then its channel closed); started on the supervisor channel, operation data: heap
// VcoreConfDestroyOp with the participant's connection id. The connection destroy of a
// participant sends 0x9313 itself; nothing in the library starts this one.
extern const VcoreHandler kVcoreDestroyParticipant;

#endif
