// The DSP model's check of the device set-up that the board sends at start: every command
// on the device's own channel is noted with its words, and "dsp setup" shows them in order
// ("dsp setup check" compares them with the expected steps and their fixed words).
#ifndef VEXA_SIM_DSP_DSP_SETUP_H
#define VEXA_SIM_DSP_DSP_SETUP_H

#include <string>

#include "sim/dsp/dsp_model.h"

// Called for every command received on the device's channel.
void dsp_setup_note(const DspCommand& cmd);
void dsp_setup_clear();
// The commands noted, "FCODE=W,W,..." joined by spaces.
std::string dsp_setup_show();
// "ok N" when the noted commands are the set-up's steps in order with their fixed words,
// else where and how they differ.
std::string dsp_setup_check();

int dsp_setup_ctl(int argc, char** argv, std::string& reply);

#endif
