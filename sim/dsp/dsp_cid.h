// Caller ID in the DSP model, on spandsp's ADSI transmitter and receiver. The set-up (0x803A)
// picks the standard (its byte 260: 0 Bellcore CLASS, 1 ETSI CLIP); the message command
// (0x8039 with a leading byte, 0x803B without) carries the text "MMDDHHMM|NUMBER|NAME"
// (a text without '|' is the number alone), which the channel sends towards the line as
// one multiple-data message and then raises generation done (0x803D). Detection (0x80B1
// word 8 = 3 on, 1 off; its standard from the set-up 0x80AE, byte 0) hears the line and
// raises 0x80AD for each message: word 8 the message type, from byte 10 the text in the
// same form.
#ifndef VEXA_SIM_DSP_DSP_CID_H
#define VEXA_SIM_DSP_DSP_CID_H

#include <string>

#include "sim/dsp/dsp_model.h"

constexpr uint16_t DSP_CID_DONE = 0x803D;
constexpr uint16_t DSP_CID_DETECTED = 0x80AD;

void dsp_cid_setup(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_cid_message(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_cid_stop(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_cid_detect_setup(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_cid_detect_ctrl(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_cid_power_up();

#endif
