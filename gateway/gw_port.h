// One record per port: the state the voice channel, its tones and digits, the fax switch-over,
// the pass-through commands, the media relay, SRTP, the statistics, the registration and the
// DSP callbacks keep for one port of the board, under the names the gateway has always given
// it. gw_port(n) is the one way to a port;
// board-wide state stays in its own modules. Main thread only, except the atomics: those the
// DSP library's threads and layer 3 write for the main thread (data first, then the flag).
#ifndef VEXA_GATEWAY_GW_PORT_H
#define VEXA_GATEWAY_GW_PORT_H

#include <pthread.h>

#include <atomic>

#include "platform/board_state.h"
#include "platform/types.h"

#define GW_DTMF_QUEUE 30   // digit slots per port
#define NMS_STAT_RECORDS 5 // statistics requests that run at once
#define NMS_VOICE_VALUES 8
#define NMS_FAX_VALUES 12

// The last connect's stream with its peer.
struct VoiceChannelInfo {
    u8 stream;    // 1 or 2, 0 none
    u32 peerAddr; // network order
    u32 peerPort; // the two element bytes as received
    u8 peerMac[6];
};

// One end of a stream on the network side (RTP or RTCP).
struct RelayEndpoint {
    i32 sock;      // network-side socket
    u32 dirs;      // directions of the stream (bit 0 receive, bit 1 transmit; RTP record)
    u32 boardAddr; // host order
    u16 boardPort; // host order
    u32 peerAddr;  // host order
    u16 peerPort;  // host order
    u8 tos;
    u32 txEntry; // 1 while a transmit entry stands
    u8 peerMac[6];
    u8 boardMac[6];
};

struct RelayDspSock {
    i32 sock;
    u32 channel;
};

struct RelayDspInfo {
    u32 dirs; // directions in use on the channel (4 after set-up)
    u32 channel;
    u32 dspId;
    RelayEndpoint ep[2][2]; // [stream - 1][0 RTP, 1 RTCP]
    RelayDspSock dsp[2][2]; // DSP-side sockets, same index
};

struct RelayMC {
    i32 sock; // -1 none
    u8 dir;
    u8 stream; // stream - 1
    u32 group; // network order
    u16 port;  // as received (network order)
};

// An SRTP context as last added, per direction.
struct SavedSrtpDir {
    u32 addr;
    u16 port;
    u32 ssrc;
};

struct SavedSrtp {
    u32 useFlag; // bit 0 a receive context stands, bit 1 a transmit context
    SavedSrtpDir rx, tx;
};

#define SRTP_CONF_STREAMS 3 // a conference port's streams, 0 to 2

// An IPsec association in the relay, per direction and stream.
struct IpsecRecord {
    u32 spi; // 0 none
    u32 addr;
    u16 port;
};

// The master key and salt of the port's call SRTP, kept for the relay's contexts.
#define GW_SRTP_KEY_LEN 16
#define GW_SRTP_SALT_LEN 14
struct CallKey {
    u8 key[GW_SRTP_KEY_LEN];
    u8 salt[GW_SRTP_SALT_LEN];
};

struct GwPort {
    // The DSP connection and the words patched into its pass-through rows.
    i32 g_uiConId = 0; // DSP connection of the port, -1 none (set at start-up)
    u16 g_wPacket_Codec_Fifo5 = 0;
    u16 g_wPacket_Ssrc_Fifo9 = 0;
    u16 g_wPacket_Ssrc_Fifo10 = 0;
    u16 g_wPacket_Tx_Fifo4 = 0;
    u16 g_wPacket_PLC_Fifo8 = 0;
    u16 g_wPacket_Rx_Fifo5 = 0;
    u16 g_wToneCtrl_Fifo4 = 0x17;
    u8 g_uSetCodecType = 0;
    u16 g_wDest_Port = 0;
    u8 g_VoiceConnectedChan = 0;
    u8 g_bNonAdaptJitterSet = 0;
    u8 g_bEchoCancelDisabled = 0;
    u8 g_udtrace = 0; // the console's debug redirection switch of the port
    u16 g_wTxDisabled = 0;
    u16 g_wDigitSendTime = 0; // the port's digit sending countdown
    u16 g_wDisablePLC = 0;

    // The voice channel: the last connect's peer and the connection's paths.
    u32 g_dwDestChanIpAddr = 0; // peer address of the last connect (network order), 0 none
    u32 g_dwDestChanPort = 0;   // peer port of the last connect (as received), 0 none
    VoiceChannelInfo g_info_voice_channel = {};
    u8 g_oDestMacAddress[7] = {};
    u8 g_oConnectedRxTx[2] = {}; // [stream - 1]: bit 0 receive, bit 1 transmit
    u8 g_IPEnable = 0;           // 1 once the connection's IP path is set up
    i32 g_PotsEnable = -1;       // local loop: the other port, -1 none
    u8 g_ModemFlag = 0;
    u8 g_oDtmfBypass = 0;
    u8 g_udsetch = 0;                       // debug redirection applied to the connection
    u16 g_wLocalRTPPort[2] = {};            // network-side RTP ports by stream - 1 (network order)
    u32 g_dwCallID = 0xFEFEFEFEu;           // call identifier: IPKTS_REG_CALLID until the call-ID set assigns one
    u8 g_aucSoftRestartChan = 0;            // port 0's only: the last restart order was soft
    std::atomic<u8> g_oDestroyLineValue{0}; // 1: release the port's voice channel (set by layer 3)

    // Gains of the pass-through path.
    u8 g_oCurrentGain = 0;
    i16 g_CurrentRxGain = 0;
    i16 g_CurrentTxGain = 0;
    i32 g_IncGain = 0;

    // Tones and digits.
    u8 g_AudioToneIPKTS = 0; // tone played towards the line by 0x44, 0 none
    u8 g_bToneGenDigit[GW_DTMF_QUEUE] = {};
    u8 g_bToneGenStart = 0; // next slot to write
    u8 g_bToneGenLast = 0;  // next slot to play
    u8 g_bToneGenCom = 0;   // digits waiting
    // Handed over from the DSP callbacks: data first, then the flag.
    std::atomic<u8> g_bDigitDetected{0};
    std::atomic<u8> g_oDigitDetectedData{0};
    std::atomic<u8> g_bReceiveFaxTone{0};
    std::atomic<u8> g_oReceiveFaxToneData{0};
    // Tone guard of a playing tone or digit: set by the DSP callbacks, counted up per tick.
    std::atomic<u8> g_bOnToneGen{0};

    // The media relay of the port's channel: its sockets and its multicast relay.
    RelayDspInfo g_tblDspInfo = {};
    RelayMC g_stRelayMC = {-1, 0, 0, 0, 0};

    // SRTP contexts in the relay: by stream - 1, and the conference port's by stream.
    SavedSrtp g_SavedSrtp[2] = {};
    SavedSrtp SavedConfSrtp[SRTP_CONF_STREAMS] = {};
    CallKey callKey = {};

    // IPsec associations in the relay, by stream - 1.
    IpsecRecord g_dwIPSecSPI_Rx[2] = {};
    IpsecRecord g_dwIPSecSPI_Tx[2] = {};

    // The port's last statistics sample per request, the base of the next difference.
    u32 PreviousVoiceData[NMS_STAT_RECORDS][NMS_VOICE_VALUES] = {};
    u32 PreviousFaxData[NMS_STAT_RECORDS][NMS_FAX_VALUES] = {};

    // The fax switch-over to T.38.
    u8 g_bSendT38FaxStart = 0;
    u8 bAppSwitch = 0;
    u8 bAppSwitchToT38 = 0;
    u8 bAppModeChange = 0;
    i32 iT38LocalSwitchReqId = 0;
    pthread_t tFaxUDPThread = {};
    std::atomic<u8> g_FaxIPUDPFlag{0}; // GW_FAX_SETUP_DONE / GW_FAX_SETUP_FAILED from the set-up thread

    // The port's number (GW_MAX_PORTS for the spare record).
    u8 number() const;
};

// Port n's record. A number at or beyond GW_MAX_PORTS reaches a spare record that no port
// owns, so a wrong number can never write into a neighbour.
GwPort& gw_port(u32 n);

#endif
