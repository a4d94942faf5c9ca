// Bench routines of the DSP path that the running program never calls: they drive the
// library by hand on a board under test (read a DSP image, split a typed line into words,
// wait for outstanding requests, set a connection's T.38 options, hang the device-level and
// generic event callbacks on the library) and check completions without the request lock.
#ifndef VEXA_GATEWAY_GW_DSP_HARNESS_H
#define VEXA_GATEWAY_GW_DSP_HARNESS_H

#include "platform/types.h"
#include "vdsp/vcore_media.h"
#include "vdsp/vdsp_events.h"

// A completion check as CheckResult_PEP's, without mutex_g and without the switch-over: for
// a bench that issues requests from one thread. The record is matched, logged and freed.
void CheckResult_P2P(u32 conId, u8 cmdLevel, i32 status, void* data, u32 length, u32 reqId);

// Reads the DSP image file at a board path into a new heap buffer (the caller frees it).
// 0 with *image and *length set; -1 after the error line, nothing allocated: no out
// pointer, a file that cannot be opened or read, an empty one or one larger than
// GW_IMAGE_MAX_BYTES.
#define GW_IMAGE_MAX_BYTES (16u * 1024u * 1024u)
i32 ReadImage(const char* fileName, u8** image, u32* length);

// Waits up to `seconds` in 10 ms steps until no request handed out is outstanding (the
// request tree holds no record). 0 once none is, -1 when some still are at the end.
i32 CondDelay(u32 seconds);

// Splits a line into its words (separated by spaces, tabs, CR and LF) into words[0..]. The
// word count, or -1 for no line or words, a line longer than GW_PARSE_MAX_LINE characters,
// more than GW_PARSE_MAX_WORDS words or a word longer than GW_PARSE_MAX_WORD characters.
#define GW_PARSE_MAX_LINE 5100
#define GW_PARSE_MAX_WORDS 17
#define GW_PARSE_MAX_WORD 255
i32 ParseStr(const char* line, char (*words)[GW_PARSE_MAX_WORD + 1]);

// Stores the connection's T.38 options in the library, prepared as every request of the
// application (blocking with g_ucFlag 0). The library's result.
i32 SendConfigureT38(u32 conId, const VdspT38Options* opts);

// Registers DevEventCallback for the board's DSP (g_uiDevID, device level) and
// GenericEventCallback as the library's global callback. 0, or the first refusal.
i32 TEST_ConfigVDSP();
void DevEventCallback(VdspEventCode code, VdspEventRecord* rec);
void GenericEventCallback(VdspEventCode code, VdspEventRecord* rec);

#endif
