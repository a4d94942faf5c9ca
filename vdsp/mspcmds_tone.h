// The MSP command builders of tones and of the TDM bus interface: tone generation (0x8009),
// and the TDM select (0x0417), bus enable (0x0405) and bus parameter (0x0407) commands.
#ifndef VEXA_VDSP_MSPCMDS_TONE_H
#define VEXA_VDSP_MSPCMDS_TONE_H

#include "platform/types.h"
#include "vdsp/dmgr.h"
#include "vdsp/vdsp_params.h"

enum {
    MSP_FC_TDM_ENABLE_BUS = 0x0405,
    MSP_FC_TDM_BUS_PARAM = 0x0407,
    MSP_FC_TDM_SELECT = 0x0417,
};

#define VDSP_TDM_BUSES 4

// One bus parameter set of the TDM record.
typedef struct {
    u8 busId; // below the bus mode
    u8 b[8];  // flags b1 to b8
    u8 spare;
    u16 x; // 3 to 1023
    u8 b12;
    u8 b13;
    u16 y; // at most 4095
    u16 z; // at most 4095
    u16 spare2;
} VdspTdmBus;

// The caller's TDM record: bus mode (1, 2 or 4), buses in use (at most the mode) and four
// bus parameter sets, of which the first ones up to the buses in use are used.
typedef struct {
    u8 busMode;
    u8 spare;
    u8 buses;
    u8 spare2;
    VdspTdmBus bus[VDSP_TDM_BUSES];
} VdspTdmParams;

// Length of a tone generation command with n segments.
#define VCORE_TONE_CMD_LEN(n) (24u + 16u * (n))

// Writes the tone generation command of a descriptor into f (room for 96 bytes, cleared by
// the caller); its length, or -68004 when the descriptor is out of range.
i32 VCORE_BuildTonGen(const VdspToneDescriptor* t, u8* f);
i32 VCORE_StartTonGen(VdspChannel* ch, const VdspToneDescriptor* t);
// Checks the whole TDM record: 0 or -68004.
i32 VCORE_CheckTdmParams(const VdspTdmParams* p);
// Checks the record and sends TDM select with its bus mode.
i32 VCORE_SelectTdm(VdspChannel* ch, const VdspTdmParams* p);
i32 VCORE_TdmEnableBus(VdspChannel* ch, u8 buses);
// Writes the bus parameter command of one bus set into f (room for 20 bytes, cleared).
void VCORE_BuildTdmParam(const VdspTdmBus* b, u8* f);
i32 VCORE_SetupTdmParam(VdspChannel* ch, const VdspTdmBus* b);

#endif
