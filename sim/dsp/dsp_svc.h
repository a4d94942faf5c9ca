// The DSP model's board services: the firmware version query (0x0022) and boot reply
// lines (0x0025), the Ethernet PHYs behind the DSP's MDIO bus (write 0x9330, read
// 0x9331) with their registers, and the counters of the DSP's network interface towards
// the board (the interface selection 0x0701 and the statistics query, class 5 code 0).
// Test controls: "dsp version TEXT|none|default" and "dsp phy PHY REG [VALUE]".
#ifndef VEXA_SIM_DSP_DSP_SVC_H
#define VEXA_SIM_DSP_DSP_SVC_H

#include <string>

#include "sim/dsp/dsp_model.h"

#define DSP_DEFAULT_VERSION "VEXADSP_4_11_2"

// The rows above the command table's.
const DspRow* dsp_svc_rows(size_t* count);
void dsp_svc_power_up();

// What the DSP's Ethernet towards the board carried: a message received (to the broadcast
// address, or unreadable) and a message sent.
void dsp_svc_note_received(bool broadcast, bool unreadable);
void dsp_svc_note_sent();

int dsp_svc_ctl_version(int argc, char** argv, std::string& reply);
int dsp_svc_ctl_phy(int argc, char** argv, std::string& reply);

#endif
