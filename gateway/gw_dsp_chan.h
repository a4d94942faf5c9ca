// The application's own synchronous channel to the DSP: commands written straight to the
// DSP's transport that wait up to 2 s for their answer, and what is built on it: the DSP
// firmware version check with the DSP fault state, and Ethernet PHY register access over
// MDIO. The answers come through the library's response hook (vp_gtlReadCB), which also
// captures the firmware's version lines from its boot reply.
#ifndef VEXA_GATEWAY_GW_DSP_CHAN_H
#define VEXA_GATEWAY_GW_DSP_CHAN_H

#include <atomic>

#include "platform/types.h"
#include "vdsp/gtl.h"
#include "vdsp/ut_util.h"

#define VDSP_PT_WAIT_MS 2000
#define VDSP_VERSION_TEXT_MAX 84 // the version query's text buffer
#define VDSP_PT_MAX_WORDS 123    // the length byte holds 8 + 2 x words

extern std::atomic<u8> g_msgIndex;  // index of the next command
extern UtAvlTree* g_valWaitGtlResp; // waiting commands by (index << 16) | function code

// Test hook of the DSP fault state: rounds of the blink before it returns (negative: never).
extern std::atomic<int> g_iDspFaultRounds;

// Creates the waiter tree (once; the DSP start-up calls it before the first command).
void vdsp_initPassThruChannel();

// Sends one command on the DSP's channel `channel` (0xFFFF the device) and waits up to 2 s
// for its answer, decoded by function code into `answer` (at most answerSize bytes; NULL
// for none). 0 answered, -1 no memory, -3 refused (by the transport, or more than 123
// words), -4 waiter not registered, else the wait's error.
i32 vdsp_sendPassThruData(u32 device, u8 cls, u8 type, u16 channel, u16 fcode, const u16* words, u16 count,
                          u32 answerSize, void* answer);
// The response hook's work: 1 when the message's first command was an answer handed to a
// waiting command here (the library then leaves the message alone), else 0.
u32 vdsp_passThruRead(u32 device, const GtlMsg* msg);

i32 vdsp_semWaitMS(SSem sem, u32 ms);
// Parameter word n of a received command: -1 when the command's length does not hold it.
i32 vdsp_getRespondedPara(const u8* command, u16 n, u16* out);
u32 RTC_RetrieveMS();
u32 RTC_GetInterval(u32 a, u32 b, u32 period);
// The field behind the (n + 1)-th delimiter, up to the next one or the end, into field
// (at most fieldSize - 1 characters and a terminator); its length, 0 when there is none.
u32 vdsp_btVersionDelimiter(const char* text, char delimiter, u32 n, char* field, u32 fieldSize);
// The firmware version text (VDSP_VERSION_TEXT_MAX bytes) by query; 0 when answered.
i32 vdsp_getSpuCodeVersion(char* text);
// The version check: the text's length when the fields behind its first three '_' are
// nonzero numbers (the text copied to a given buffer of VDSP_VERSION_TEXT_MAX bytes), else 0.
u32 va_veryfySpuCodeVersion(char* text);
// The DSP fault state: watchdog off, the warning and the LEDs blinking for ever.
void vdsp_initProcFault(u32 ignored);

u16 vdsp_readRegMDII(u8 phy, u8 reg);
i32 vdsp_writeRegMDII(u8 phy, u8 reg, u16 value);
// The board's two PHYs: address 1 when wan is nonzero, 2 otherwise.
u16 getphyregister(u8 wan, u8 reg);
i32 setphyregister(u8 wan, u8 reg, u16 value);
i32 getlinkstatus(u8 wan);
i32 downlinkphy(u8 wan);
i32 uplinkphy(u8 wan);
i32 getlinkpowerdown(u8 wan);
i32 getphylink(u8 wan, u8* duplex, u8* speed, u8* link);
i32 setphylink(u8 wan, u8 duplex, u8 speed100);
i32 miiautonego(u8 wan, u8* fullDuplex, u8* speed100);

#endif
