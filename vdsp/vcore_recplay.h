// Recording and playing speech through the DSP: the channel mode (record, play, stop), the
// DSP's data events collected into frames (each an 8-byte header whose u16 at byte 6 is the
// data length, then the data) and frames sent back in chunks, with the duration timer and the
// stops that the API counts.
#ifndef VEXA_VDSP_VCORE_RECPLAY_H
#define VEXA_VDSP_VCORE_RECPLAY_H

#include "vdsp/vdsp_api.h"

enum {
    MSP_FC_CHANNEL_MODE = 0x9400,
    MSP_FC_MEDIA_HOST = 0x9401,
    MSP_FC_SYNC_DATA = 0x9402,
    MSP_FC_SYNC_EOF = 0x9403,
    MSP_FC_FLOW_CONTROL = 0x9404,
};

#define VDSP_REC_MODE_STOP 0
#define VDSP_REC_MODE_RECORD 1
#define VDSP_REC_MODE_PLAY 2
#define VDSP_FRAME_HEADER 8u
#define VDSP_PLAY_CHUNK 252u // a chunk command: its 8 header bytes and 244 bytes

// A frame being collected from data events.
typedef struct {
    u32 fill;
    u32 last; // the frame is complete (0x9403 came)
    u8* buffer;
    u32 size;
} VcoreFrameBuf;

// Appends the data of one data event to the frame (made on first use, sized from word 18
// plus 8): -1 more follows (0x9402), 0 the frame is complete (0x9403), -68003 no memory,
// -68004 a message too short for what it says.
i32 VCORE_HandleFrame(const GtlMsg* msg, VcoreFrameBuf* frame);

// frameHandler (or none): called with (connection id, level, 0, frame, frame length, request
// id) for each recorded frame, in place of copying it into the buffer.
i32 VDSP_StartRecording(u32 conId, u8 mediaHost, u8 coding, u8 sourceType, u32 durationS, void* buffer, u32 size,
                        VdspCompletionCallback frameHandler, const VdspRequest* req);
i32 VDSP_StopRecording(u32 conId);
i32 VDSP_StartPlaying(u32 conId, u8 mediaHost, u8 coding, u8 sourceType, u32 durationS, const void* buffer, u32 size,
                      const VdspRequest* req);
i32 VDSP_StopPlaying(u32 conId);
// Converts the input frames (recorded frames: 8-byte header, data length at byte 6, 4-byte
// aligned) from one coding to the other through the DSP; the converted frames are written to
// output as a recording is (zeroed first; the bytes written are the completion's length).
i32 VDSP_ConvertHostSpeechData(u32 conId, const void* input, u32 inputSize, u8 inputCoding, void* output,
                               u32 outputSize, u8 outputCoding, const VdspRequest* req);

// Builders (class 2 on the connection's channel). Channel mode (0x9400): mode in the low byte
// of word 8, the connection's coding code in its high byte; word 10: source type (bits 0-3),
// the zero byte (bits 4-7), the requested coding code (high byte). Media host (0x9401) and
// flow control (0x9404): the value in word 8. Data (0x9402, last chunk of a frame 0x9403):
// the chunk's bytes from byte 8, or from byte 12 behind four zero bytes for a frame's first
// chunk. The data indication acknowledges a data event of the DSP with its function code
// (type 5, no answer awaited).
i32 VCORE_SetChnlMode(VdspChannel* ch, u8 mode, u8 connCode, u8 sourceType, u8 zero, u8 reqCode);
i32 VCORE_SetMediaHost(VdspChannel* ch, u8 mediaHost);
i32 VCORE_SetFlowControl(VdspChannel* ch, u16 on);
i32 VCORE_SendData(VdspChannel* ch, u16 fcode, const u8* data, u32 length, u32 firstOfFrame);
i32 VCORE_SendDataInd(VdspChannel* ch, u16 fcode);

extern const VcoreHandler kVcoreStartRecording;
extern const VcoreHandler kVcoreStartPlaying;
extern const VcoreHandler kVcoreConvertHostSpeechData;

#endif
