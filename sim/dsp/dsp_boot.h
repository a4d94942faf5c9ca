// The DSP model's further devices 1-9 (MACs 00:11:22:33:44:56 and up, reached on eth0): not
// running at power-up, they answer the boot-loader commands (the broadcast MAC assignment,
// register and memory writes and reads, download blocks, checksum, start, then "supervisor
// ready") and, once started, answer every other command with status 0.
#ifndef VEXA_SIM_DSP_DSP_BOOT_H
#define VEXA_SIM_DSP_DSP_BOOT_H

#include <string>

#include "sim/dsp/dsp_family.h"

constexpr unsigned DSP_BOOT_DEVICES = 9;

// True when the message is for a boot device (its MAC, or a broadcast MAC assignment that
// names one): it is answered here.
bool dsp_boot_receive(unsigned sockId, const DspFrame& in);
void dsp_boot_power_up();
// "dsp boot N": the device's MAC assignment, run state, download block sizes, memory reads.
int dsp_boot_ctl(int argc, char** argv, std::string& reply);

#endif
