#include "gateway/gw_globals.h"

std::atomic<u8> g_oDestroyLineValue[GW_MAX_PORTS];
