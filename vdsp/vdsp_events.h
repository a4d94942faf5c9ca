// The DSP's unsolicited events as the library hands them to the application: an event code
// and a record whose fields depend on the code (see VCORE_ProcessEvent, vcore_dispatch.cpp).
#ifndef VEXA_VDSP_VDSP_EVENTS_H
#define VEXA_VDSP_VDSP_EVENTS_H

#include "platform/types.h"

typedef enum {
    VDSP_DEVICE_EVENT = 0,         // 0x9305
    VDSP_TONE_DETECT_EVENT = 1,    // 0x800D
    VDSP_TONE_GEN_CMPLT_EVENT = 2, // 0x8010
    VDSP_EVENT_800F = 3,
    VDSP_EVENT_800E = 4,
    VDSP_EVENT_8027 = 5,
    VDSP_EVENT_801F = 6,
    VDSP_EVENT_8020 = 7,
    VDSP_CALLERID_GEN_EVENT = 8,     // 0x803D
    VDSP_EVENT_8017_A = 9,           // 0x8017 with 0x40, 0x44, 0x45
    VDSP_EVENT_8017_B = 10,          // 0x8017 with 0x46, 0x47, 0x48
    VDSP_CALLERID_DETECT_EVENT = 11, // 0x80AD
    VDSP_REMOTE_DETECT_EVENT = 12,   // 0x805C
    VDSP_T38_SWITCHOVER_EVENT = 13,
    VDSP_ERROR_EVENT = 14, // 0x0000
    VDSP_UNDEFINED_EVENT = 15,
} VdspEventCode;

#define VDSP_EVENT_MAX_WORDS 128

typedef struct {
    u32 deviceId;
    u32 value;
} VdspEvtDevice; // 0
typedef struct {
    u32 conId;
    u16 usDetectedTone;
    u16 word14;
    u32 timeStamp;
} VdspEvtTone; // 1
typedef struct {
    u32 conId;
    u16 word8;
} VdspEvtWord; // 2, 8, 9, 10
typedef struct {
    u32 conId;
    u32 value;
} VdspEvtValue; // 3, 4, 5
typedef struct {
    u32 conId;
} VdspEvtConn; // 6
typedef struct {
    u32 conId;
    u32 value1;
    u16 word12;
    u32 value2;
    u16 word14;
} VdspEvt8020; // 7
typedef struct {
    u32 conId;
    u16 word8;
    u8 byte11;
    const u8* text; // fifo byte 10 on; valid only during the callback
    u16 textLength; // bytes of the message from byte 10 on (the text never reaches beyond)
} VdspEvtCallerId;  // 11
typedef struct {
    u32 conId;
    u8 high;
    u8 low;
    u16 word10;
} VdspEvtRemote; // 12
typedef struct {
    u32 conId;
    i32 status;
    u32 trigger;
} VdspEvtT38; // 13
typedef struct {
    u8 deviceLevel;
    u32 id;
    u16 word8;
    u8 byte10;
    u16 word14;
    u32 value;
} VdspEvtError; // 14
typedef struct {
    u8 supervisor; // 1 the device's own channel
    u32 id;        // connection id, or device id on the supervisor channel
    u8 index;
    u8 cls;
    u8 type;
    u16 fcode;
    u16 count;
    u16 words[VDSP_EVENT_MAX_WORDS]; // from fifo byte 6 on
} VdspEvtRaw;                        // 15

typedef union {
    VdspEvtDevice device;
    VdspEvtTone tone;
    VdspEvtWord word;
    VdspEvtValue value;
    VdspEvtConn conn;
    VdspEvt8020 e8020;
    VdspEvtCallerId callerId;
    VdspEvtRemote remote;
    VdspEvtT38 t38;
    VdspEvtError error;
    VdspEvtRaw raw;
} VdspEventRecord;

typedef void (*VdspEventCallback)(VdspEventCode code, VdspEventRecord* record);

#endif
