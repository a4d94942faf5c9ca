// The DSP model's audio engine: every channel created on a TDM time slot hears that slot's
// octets from the line and speaks on it, one 10 ms block (TDM_BLOCK samples) at a time on
// the TDM bus clock (sim/tdm_bus.h). Per block and channel:
//   1. the octets heard from the line are decoded by the channel's companding law;
//   2. the detectors (DTMF, fax tones: CNG, answer tone, V.21 preamble) hear them and raise
//      tone events (0x800D: word 8 the tone number, 0xFF the end of a tone);
//   3. the block towards the line starts as silence, the tone generator writes into it
//      (direction 0; direction 1 goes towards IP and is not heard on the slot);
//   4. the attached processors (conferences, caller ID, record and play) see the block
//      from the line and may add into the block towards the line;
//   5. the block is encoded and written to the slot.
// A tone towards IP (direction 1) is kept for the block, for the media path to send.
// Tone numbers: 0-9 DTMF 0-9, 10 *, 11 #, 12-15 A-D, 0x10 answer tone, 0x20 CNG, 0x22 V.21,
// 0xFF end of tone.
//
// Level words (tone segments) are tenths of a dB below 0 dBm0: 100 is -10 dBm0.
#ifndef VEXA_SIM_DSP_DSP_AUDIO_H
#define VEXA_SIM_DSP_DSP_AUDIO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/tdm_bus.h"

constexpr uint16_t DSP_TONE_END = 0xFF;
constexpr uint16_t DSP_TONE_ANS = 0x10;
constexpr uint16_t DSP_TONE_CNG = 0x20;
constexpr uint16_t DSP_TONE_V21 = 0x22;
constexpr uint8_t DSP_TONE_FOREVER = 0xFF; // repeat count of a tone that plays until stopped

// The one place where level words become dBm0.
inline float dsp_level_dbm0(uint16_t level) { return -(float)level / 10.0f; }

struct DspToneSegment {
    uint16_t f1 = 0, l1 = 0, f2 = 0, l2 = 0; // Hz and level words; f2 0: one frequency
    uint16_t onMs = 0, offMs = 0;
};

// A tone as the tone generation command (0x8009) gives it.
struct DspTone {
    uint8_t direction = 0; // 0 towards the line, 1 towards IP
    uint8_t repeat = 0;    // passes after the first; DSP_TONE_FOREVER until stopped
    std::vector<DspToneSegment> segs;
};

// Decodes the words of a tone generation command (from record byte 8 on); false when they
// do not hold a tone.
bool dsp_tone_from_words(const std::vector<uint16_t>& w, DspTone& out);

// A channel's life (the command rows call these): open on creation with its slot (a slot
// outside the bus hears and speaks nothing), close on destruction.
void dsp_audio_open(uint16_t channel, uint16_t slot, bool alaw);
void dsp_audio_close(uint16_t channel);
void dsp_audio_set_law(uint16_t channel, bool alaw);
// Detection of DTMF and fax tones (on for a new channel).
void dsp_audio_set_detect(uint16_t channel, bool on);
// Plays a tone, replacing the one playing; after a finite repeat count the channel raises
// tone generation complete (0x8010).
void dsp_audio_tone(uint16_t channel, const DspTone& tone);
void dsp_audio_tone_off(uint16_t channel);

// Extra processing of a channel, called on the clock for each block with the n linear samples
// heard from the line (from none to three blocks: a line a little slow gives less, one caught
// up after a stall more; every sample heard is handed on once) and the whole block towards
// the line, TDM_BLOCK samples whatever was heard (the tone is in it already), to add into. It
// runs under the engine's lock (recursive): it may call the functions above.
typedef void (*DspAudioProc)(void* ctx, uint16_t channel, const int16_t* fromLine, int16_t* toLine, size_t n);
void dsp_audio_attach(uint16_t channel, DspAudioProc fn, void* ctx);
void dsp_audio_detach(uint16_t channel, DspAudioProc fn, void* ctx);

// Called once at the start of every block, before any channel runs, under the engine's
// lock: the media path takes what arrived for all its channels in one pass there.
typedef void (*DspAudioBlockHook)();
void dsp_audio_set_block_hook(DspAudioBlockHook hook);

// The block of the tone playing towards IP (direction 1) in the block being run, for the
// media path's processor; false when none plays.
bool dsp_audio_ip_tone(uint16_t channel, int16_t* out);

// Raises an event of the channel from a processor: it leaves with the block's own events
// (through the sink, after the engine's lock is released); outside a block at once.
void dsp_audio_raise(uint16_t channel, uint16_t fcode, const std::vector<uint16_t>& words);

// The channel's audio state in one line ("none" when it has none).
std::string dsp_audio_describe(uint16_t channel);

// Raises an event of a channel (class 2, type 3) to every socket of device 0; the engine's
// own events go through it, after its lock is released.
typedef void (*DspAudioEventSink)(uint16_t channel, uint16_t fcode, const std::vector<uint16_t>& words);
void dsp_audio_set_event_sink(DspAudioEventSink sink);

void dsp_audio_start();    // listens on the TDM bus clock
void dsp_audio_power_up(); // every channel gone
void dsp_audio_stop();

// One block of the engine, for tests that drive it without the clock.
void dsp_audio_run_block();

#endif
