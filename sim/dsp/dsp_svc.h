// The DSP model's board services: the firmware version query (0x0022) and boot reply
// lines (0x0025), and the Ethernet PHYs behind the DSP's MDIO bus (write 0x9330, read
// 0x9331) with their registers. Test controls: "dsp version TEXT|none|default" and
// "dsp phy PHY REG [VALUE]".
#ifndef VEXA_SIM_DSP_DSP_SVC_H
#define VEXA_SIM_DSP_DSP_SVC_H

#include <string>

#include "sim/dsp/dsp_model.h"

#define DSP_DEFAULT_VERSION "VEXADSP_4_11_2"

// The rows above the command table's.
const DspRow* dsp_svc_rows(size_t* count);
void dsp_svc_power_up();

int dsp_svc_ctl_version(int argc, char** argv, std::string& reply);
int dsp_svc_ctl_phy(int argc, char** argv, std::string& reply);

#endif
