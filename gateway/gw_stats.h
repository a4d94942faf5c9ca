// Statistics gathering of the main board's network management: the requests for Ethernet,
// voice and fax counters, their running sums and samples. Main thread only. The reports and
// the DSP alarm table: gateway/gw_stats_report.h; line control: gateway/gw_line_ctrl.h.
#ifndef VEXA_GATEWAY_GW_STATS_H
#define VEXA_GATEWAY_GW_STATS_H

#include <cstddef>

#include "gateway/gw_port.h"
#include "platform/types.h"

#define NMS_STAT_PORTS 32
#define NMS_VOICE_RESP_MAX 200
#define NMS_T38_RESP_LEN 92

// Element types of the main board's statistics and line-control commands.
enum NmsIeType : u8 {
    NMS_IE_MSID = 1,
    NMS_IE_STAT_IND = 2,
    IE_STAT_ITEM = 3,
    NMS_IE_STAT_PERIOD = 4,
    NMS_IE_STAT_TIME = 5,
    NMS_IE_STAT_DATA = 6,
    NMS_IE_STAT_TARGET = 0x30,
    NMS_IE_STAT_PORTS = 0x31,
    NMS_IE_CTRL_ITEM = 1,
    NMS_IE_CTRL_PORTS = 2,
};

enum : u8 { NMS_ITEM_PACKET = 1, NMS_ITEM_VOICE = 2, NMS_ITEM_FAX = 3 };

struct NmsStatRecord {
    u32 MSID; // the 4 bytes of the MSID element as received
    u8 used;
    u8 item; // NMS_ITEM_*
    u8 target;
    u8 period;  // units of 10 s
    u16 count;  // reports asked for
    u16 report; // reports sent so far (the next report's number)
    i16 timer;  // seconds to the next timed report
    u16 spare;
    u32 channel;  // port mask (port 0 = most significant bit)
    u32 released; // ports whose connection was released while the request ran
};

struct NmsPacketCounters {
    u64 rxPackets, rxBytes;
    u32 rxErrors, rxDrops, rxFifo, rxFrame, rxCompressed, rxMulticast;
    u64 txPackets, txBytes;
    u32 txErrors, txDrops, txFifo, txCollisions, txCarrier, txCompressed;
};

extern const u32 ChannelMask[NMS_STAT_PORTS];
extern NmsStatRecord NmsStatData[NMS_STAT_RECORDS];
extern NmsPacketCounters NmsPacketData;
extern u32 NmsVoiceData[NMS_STAT_RECORDS][NMS_VOICE_VALUES];
extern u32 NmsFaxData[NMS_STAT_RECORDS][NMS_FAX_VALUES];

// Where the Ethernet counters are read (the board namespace's own file; tests point it
// elsewhere).
extern const char* g_pszNmsNetDevPath;

// ---- gathering --------------------------------------------------------------------------
i32 checkStatData(u16 length, const u8* elements);
i32 findStatBuffer();
void clearStatBuffer(u8 index);
void startPacketStatGathering(u16 length, const u8* elements);
void startVoiceStatGathering(u16 length, const u8* elements);
void startFaxStatGathering(u16 length, const u8* elements);
void stopStatGathering(u16 length, const u8* elements);
void accmulatePacketStat();
void accmulateVoiceStat(u32 port, u8 index);
void accmulateFaxStat(u32 port, u8 index);
u32 getVoiceStat(u8 port, u8* buffer, u8 size);
u32 getT38Stat(u8 port, u8* buffer, u8 size);
void getPacketStat();
// Skips the interface name of a /proc/net/dev line into name (at least 128 bytes); returns
// the rest of the line behind the ":".
const char* get_name(char* name, const char* line);
// Reads the eth0 line of a /proc/net/dev text into out; false when there is none.
bool NMS_ParseNetDev(const char* text, NmsPacketCounters* out);

// The once-a-second step of the service pass: alarms, then the timed reports.
void NMS_SecondStep();
// A port's DSP connection is being released: its last counters go into every running
// request that gathers it, and its next connection starts with a first sample.
void NMS_PortReleased(u8 port);

// Console display of the running requests (keyword "nmsst").
void dispNmsStatBuffer();
// A port's voice or T.38 statistics on the console; mode 1 shows a live row once a second
// until the DSP stops answering, then the whole answer; any other mode queries once.
void dispStat(u8 port, i32 mode);
void dispT38Stat(u8 port, i32 mode);

// The main board's statistics request (command of the dispatcher).
void Cmd_Stat_Req(u8 port, const u8* elements, u16 length);

// The ports a request can name: the board's ports, never beyond the tables.
u8 NMS_Ports();
// The port has a DSP connection.
bool NMS_HasConnection(u32 port);

#endif
