// Reports of the main board's network management: the statistics reports of the running
// requests and the DSP alarm table with its alarm events. Everything runs in the main thread
// except saveDspAlarm, which the DSP library's receive thread calls.
#ifndef VEXA_GATEWAY_GW_STATS_REPORT_H
#define VEXA_GATEWAY_GW_STATS_REPORT_H

#include <atomic>

#include "gateway/gw_stats.h"
#include "platform/types.h"

#define NMS_ALARMS 10

// Events to the main board.
#define NMS_EVT_STAT_REPORT 0x90
#define NMS_EVT_LINE_STATUS 0x91
#define NMS_EVT_DSP_ALARM 0x92

struct DspAlarmEntry {
    std::atomic<u8> pending{0};
    u8 spare1;
    u8 type;
    u8 spare2;
    i16 source;
    u16 value;
};

extern DspAlarmEntry DspAlarm[NMS_ALARMS];

u32 saveDspAlarm(u8 type, u8 source, u16 value);
void clearDspAlarm(u8 index);
void checkDspAlarm();

void Send_Packet_Stat(u8 index);
void Send_Voice_Stat(u8 index);
void Send_Fax_Stat(u8 index);
void Send_DSPAlarm(u8 type, u8 source, u16 value);
i32 makeAlertIND(u16 code);
void Host2Net(u8* destination, const u8* source, u32 size);

// The element list of request index's next report (98, 50 or 66 bytes); 0 for an index or
// item out of range. out holds at least 98 bytes.
u16 NMS_BuildStatReport(u8 index, u8* out);

#endif
