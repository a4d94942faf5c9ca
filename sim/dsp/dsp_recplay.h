// Record and play in the DSP model. Channel mode (0x9400, word 8 low byte) 1 records what
// the channel hears from its line as frames of 20 ms: an 8-byte header (bytes 0-1 the coding
// code from word 8's high byte, 2-5 the frame number, 6-7 the data length 160) and 160
// A-law or mu-law octets (the channel's law), each sent to the host as one data event
// (0x9403) whose words carry four zero bytes and the frame; 2 plays: the chunks the host
// sends (0x9402, the last of a frame 0x9403; the first with four zero bytes before the
// frame) are joined into frames whose octets go towards the line in real time; 0 stops both
// (what was received still plays out). Media host 1 (0x9401, word 8) before mode 2 makes
// the channel a converter instead: each frame the host sends is decoded by the coding code of
// word 8's high byte and encoded by that of word 10's high byte (4 mu-law, 5 A-law, 8 G.729;
// another refuses the mode with status 7), and the converted frame goes back to the host in
// data events (0x9402 chunks, the last 0x9403) before the answer to the frame's last chunk.
#ifndef VEXA_SIM_DSP_DSP_RECPLAY_H
#define VEXA_SIM_DSP_DSP_RECPLAY_H

#include "sim/dsp/dsp_model.h"

constexpr uint16_t DSP_SYNC_DATA = 0x9402;
constexpr uint16_t DSP_SYNC_EOF = 0x9403;

void dsp_recplay_mode(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_recplay_flow(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_recplay_chunk(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_recplay_host(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_recplay_power_up();

#endif
