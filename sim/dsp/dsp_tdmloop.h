// "dsp tdmloop FROM TO | off": the DSP's output on one time slot comes back from the line
// on another (dsp_tdmloop.cpp), for tests that need a line to hear a channel.
#ifndef VEXA_SIM_DSP_DSP_TDMLOOP_H
#define VEXA_SIM_DSP_DSP_TDMLOOP_H

#include <string>

int dsp_tdmloop_ctl(int argc, char** argv, std::string& reply);

#endif
