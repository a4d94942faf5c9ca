// The main board's commands for the board as a whole: restart order and restart notice, the
// main board's information, LED flash, MAC changes, the upgrade order, the board attributes,
// and the cabinet-check event of the power-supply monitor. All run on the main thread except
// Send_CabinetCheck_Msg.
#ifndef VEXA_GATEWAY_BOARD_CMDS_H
#define VEXA_GATEWAY_BOARD_CMDS_H

#include "gateway/gw_globals.h"
#include "gateway/gw_port.h"
#include "platform/types.h"

#define IPKTS_TONE_RING_ENTRIES 82 // level index per tone and ring id

extern u8 g_oL2TeiModeFlag[ISDN_MAX_LINES]; // 0 once a line-attributes command started fixed TEI (0xFF before)
extern u8 g_CabinetCheck;                   // forward the power-supply monitor's reports as event 0x01

// Board attributes kept for the voice path.
extern u16 g_sIPKTSToneRingTbl[IPKTS_TONE_RING_ENTRIES];
extern u8 g_oDefaultPCM_HDTMFLevel;
extern u8 g_oDefaultRTP_HDTMFLevel;
extern u8 g_oBaseCodec;
extern u8 g_o711Packetizaton;
extern u8 g_oCompCodecPacketizaton;
// The same setting under the name the codec and packetization command reads it by: the
// packetization of G.723 (codec 4), which the board attributes set as the compressed codec's.
extern u8& g_o723Packetizaton;
extern u16 g_wCabinetNumber; // last cabinet number of the board attributes

void Cmd_Restart(u8 port, const u8* area, u16 length);
void RAVP_Restart(u8 port, const u8* area, u16 length);
i32 Parse_RAVP_Info_Set(u8 port, u16 length, const u8* area);
void Cmd_Led_Flash(u8 order);
void Mac_Change(const u8* area, u16 length);
void Set_CMMac_Change(u8 port, const u8* area, u16 length);
void Cmd_Upgrade(const u8* area, u16 length);
// message starts at the code byte; length is the element area's length, whose bytes follow
// the code and the two length bytes.
void VEXB_SetBoardAttributes(u16 length, const u8* message);
// Power-supply monitor thread: event 0x01 with the text when the cabinet check is on; 1 sent.
u8 Send_CabinetCheck_Msg(u8 length, const u8* text);

// ---- shared by the board commands and the registration --------------------------------------

// Local mode with direct sending and a fixed address: the main board may set the board's
// own address, gateway and netmask only then.
bool GW_LocalDirectFixed();
// Pulsing stops and the thread waits for the hardware watchdog (g_pfnGwRestartWait).
void GW_IpktsRestartWait();
// The main board's address or netmask changed: the packet protocol checks senders with it.
void GW_UpdateProtocolRavnAddr();
// The dotted text of an address carried in network order (4 bytes as on the wire).
void GW_DottedFromBytes(const u8* b, char* out, u16 size);
// 12 lower-case hexadecimal digits of a MAC.
void GW_MacText12(const u8* mac, char* out, u16 size);
// Takes a main-board MAC from a message: when its text differs from the one kept, it is
// stored in g_szRAVPMacAddr, under "RAVPMACADDRESS" and in g_oRAVPMacAddr. True when it changed.
bool GW_StoreRavnMac(const u8* mac);

#endif
