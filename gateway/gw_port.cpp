#include "gateway/gw_port.h"

namespace {
GwPort s_port[GW_MAX_PORTS];
GwPort s_spare; // what a port number out of range reaches
} // namespace

GwPort& gw_port(u32 n) { return n < GW_MAX_PORTS ? s_port[n] : s_spare; }

u8 GwPort::number() const { return this == &s_spare ? (u8)GW_MAX_PORTS : (u8)(this - s_port); }
