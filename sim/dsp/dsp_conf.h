// Conferences in the DSP model: conference numbers below 64, participant channels below 128.
// A TDM-side participant hears the sum of the other participants' audio from their lines
// (each member's block of the previous clock tick at the latest) and never its own; a muted
// participant is heard by nobody; hold state 1 takes a participant out (it hears nothing and
// is not heard), state 2 lets it hear its source participant alone.
#ifndef VEXA_SIM_DSP_DSP_CONF_H
#define VEXA_SIM_DSP_DSP_CONF_H

#include "sim/dsp/dsp_model.h"

constexpr unsigned DSP_CONFS = 64;
constexpr unsigned DSP_PARTICIPANT_CHANNELS = 128;

// Command rows (class 6 on the supervisor): 0x9310 to 0x9316.
void dsp_conf_create(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_conf_destroy(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_conf_create_part(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_conf_destroy_part(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_conf_mute(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_conf_hold(DspDevice& dev, const DspCommand& c, DspAnswer& a);
void dsp_conf_dts(DspDevice& dev, const DspCommand& c, DspAnswer& a);

void dsp_conf_power_up();

#endif
