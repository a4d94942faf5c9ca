/*
 * Defines the shared port and LED bytes, zero until first written.
 */
#include "isdn/isdn_ports.h"

u8 g_oBlkChannel[GW_MAX_PORTS] = {0};
u8 g_PPPch = 0;
volatile u8 G_link_est_start = 0;
volatile u8 g_oLedControl = 0;
