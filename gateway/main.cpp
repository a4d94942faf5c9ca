// gwapp: the gateway program of the VEXA board. The start-up and the main loop never return;
// only the hardware watchdog ends the program.
#include "gateway/gw_startup.h"

int main() { return GW_Main(); }
