// The DSP model's per-channel statistics: the voice counters answered to the voice
// statistics query (class 1, type 14) and the T.38 counters answered to the T.38 query
// (class 1, type 15), and the alert indication the DSP raises on request (device command
// 0x0409). Counters start at zero when a channel is created; tests set them with the
// control "dsp stats", the media path adds to them through the setters or a source.
//
// Voice answer, as 32-bit little-endian words at byte 4 x N of the answer: words 0-3 the
// header (status word in word 2), words 4-44 the counters (word 14 transmitted voice
// packets, 19 received, 16/21 comfort noise, 24 out of sequence, 25 bad headers, 26 late,
// 29 lost, 10/11 concealment, 39-44 discards, ...). T.38 answer: 92 bytes, fields at their
// byte offsets, 2 or 4 bytes little-endian.
#ifndef VEXA_SIM_DSP_DSP_STATS_H
#define VEXA_SIM_DSP_DSP_STATS_H

#include <cstdint>
#include <string>

#include "sim/dsp/dsp_model.h"

constexpr unsigned DSP_VSTAT_WORDS = 45; // words 0-44 of the voice answer
constexpr unsigned DSP_T38STAT_LEN = 92;

// Voice counter words by name.
enum : unsigned {
    DSP_VS_CALL_TIMER = 4,
    DSP_VS_INTERP_CONCEAL = 10,
    DSP_VS_SILENCE_CONCEAL = 11,
    DSP_VS_JB_OVERFLOW = 12,
    DSP_VS_TX_VOICE = 14,
    DSP_VS_TX_SIGNAL = 15,
    DSP_VS_TX_CN = 16,
    DSP_VS_RX_VOICE = 19,
    DSP_VS_RX_SIGNAL = 20,
    DSP_VS_RX_CN = 21,
    DSP_VS_OUT_OF_SEQ = 24,
    DSP_VS_BAD_HEADER = 25,
    DSP_VS_LATE = 26,
    DSP_VS_RX_OCTETS = 28,
    DSP_VS_LOST = 29,
    DSP_VS_DISCARD_FIRST = 39,
    DSP_VS_DISCARD_LAST = 44,
};

struct DspStatsCounters {
    uint32_t voice[DSP_VSTAT_WORDS] = {};
    uint8_t fax[DSP_T38STAT_LEN] = {};
};

// Called before a query is answered, with a copy of the channel's kept counters to which it
// adds the media path's own counts (the answer is the sum); nullptr removes it. It runs while the model answers, under the
// model's lock: it may take locks of its own, never call the model's controls.
typedef void (*DspStatsSource)(uint16_t channel, DspStatsCounters& counters);
void dsp_stats_source(DspStatsSource fn);

void dsp_stats_clear(uint16_t channel);
bool dsp_stats_set_voice(uint16_t channel, unsigned word, uint32_t value);
bool dsp_stats_add_voice(uint16_t channel, unsigned word, uint32_t delta);
// The field at a T.38 byte offset (its width from the answer's layout); false for an
// offset that starts no field.
bool dsp_stats_set_fax(uint16_t channel, unsigned offset, uint32_t value);
DspStatsCounters dsp_stats_get(uint16_t channel);

// Rows of the command table.
void dsp_stats_voice_answer(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_stats_t38_answer(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_stats_alert_answer(DspDevice& dev, const DspCommand& c, DspAnswer& a);

// Raises the alert indication with the code (class 0x75 on the supervisor channel).
bool dsp_stats_raise_alert(uint16_t code);

// Controls: "stats CH clear | voice WORD=VALUE... | fax OFFSET=VALUE... | show" and
// "alert CODE".
int dsp_stats_ctl(int argc, char** argv, std::string& reply);
int dsp_alert_ctl(int argc, char** argv, std::string& reply);

#endif
