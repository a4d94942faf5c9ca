// The 10 ms service pass of the main loop and its periodic duties.
#ifndef VEXA_GATEWAY_GW_SERVICE_H
#define VEXA_GATEWAY_GW_SERVICE_H

#include <atomic>

#include "gateway/gw_reset.h"
#include "platform/types.h"

#define GW_ROUTER_REFRESH_PASSES 120000u // about 20 minutes of passes
#define GW_POLL_LOST_TICKS 14000u        // about 140 s without polling
#define GW_KEEPALIVE_TICKS 2000u         // keep-alive cycle in remote mode (20 s)
#define GW_MAX_REREGISTRATIONS 10

extern u32 g_Timer;                   // passes of the router MAC refresh
extern std::atomic<u32> g_LinkStatus; // DSP Ethernet link (1 up); written by the DSP receive thread
extern u16 g_blPolling;               // a poll or keep-alive answer arrived since registering
extern u16 g_wRAVPPolling;            // ticks since the main board's last poll (0: it does not poll)
extern u16 g_wEventPolling;           // ticks of the keep-alive cycle

void ServiceMsgVexa();
void ProcessVEXA();
void ProcessCallBackVdsp();
u8 QUDG_CheckDtmfDigit(u8 digit);

// The deferred release of a port's voice connection, run for every port on every pass.
void General_Gateway_Destroy_Channel(u8 port);

// The wait of a restart the application decides (g_pfnGwRestartWait): gateway/gw_reset.h.

#endif
