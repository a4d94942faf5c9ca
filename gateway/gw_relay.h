// The media relay of the board kernel (/dev/devNetc) as the application drives it: the
// relay's sockets and per-port, per-stream entries, the multicast relays of paging, the IPsec
// associations, key decryption, and the DSP's packet rules that steer media to the relay.
//
// A channel is a port (0 to MAX_DEV_NO - 1), a stream 1 or 2. The DSP side of the relay is
// 16.0.0.1 with ports 50000 + 4 x channel + 2 x (stream - 1) (RTP, the next port RTCP); the
// network side is the board's own address with 8002 + 4 x channel + 2 x (stream - 1).
// Every request record is in host byte order and filled byte by byte.
#ifndef VEXA_GATEWAY_GW_RELAY_H
#define VEXA_GATEWAY_GW_RELAY_H

#include <cstddef>

#include "gateway/gw_port.h"
#include "platform/types.h"

#define RELAY_CHANNELS 8 // the most channels the relay serves (MAX_DEV_NO of a four-line board)

// Request codes of /dev/devNetc.
enum {
    IOCTL_RELAY_INIT = 0,
    IOCTL_RELAY_BIND = 1,
    IOCTL_RELAY_MC_ADD = 3,
    IOCTL_RELAY_MC_DEL = 4,
    IOCTL_RELAY_ADD = 5,
    IOCTL_RELAY_DEL = 6,
    IOCTL_GET_RELAY = 7,
    IOCTL_SET_RELAY = 8,
    IOCTL_RELAY_FREE_ALL = 12,
    IOCTL_RELAY_TEXT = 17, // the console's text query ("ts" with a number)
    IOCTL_SET_RELAY_SSRC = 21,
    IOCTL_CRYPT = 100,
    IOCTL_IPSEC_SA = 101,
    IOCTL_CRYPT_FREE_ALL = 103,
    IOCTL_SRTP_CTX = 201,
    IOCTL_SRTP_RELEASE = 211, // the console's release of all SRTP state of one side
};

// Record sizes.
#define RELAY_INIT_LEN 28
#define RELAY_BIND_LEN 23
#define RELAY_MC_LEN 40
#define RELAY_ADD_LEN 48
#define RELAY_DEL_LEN 13
#define RELAY_MODE_LEN 24
#define RELAY_WORD_LEN 8
#define IPSEC_SA_LEN 160
#define VPN_CRYPT_LEN 4412

// The request records of the crypto services, host byte order, reserved bytes 0.

// IOCTL_IPSEC_SA: one security association added or deleted (algorithm 0).
struct IpsecSaReq {
    u32 op;   // 0 receive / 1 transmit, + 2 by the connect's flag bit 3, + 4 without an address
    u32 addr; // host order
    u16 port; // UDP port, host order
    u16 reserved0;
    u32 spi;      // host order
    u32 alg;      // 0x8002 DES, 0x10002 triple DES, 0 delete
    u8 key[64];   // keyLen bytes used
    u32 keyLen;   // 8 or 24
    u32 blockLen; // 8
    u8 reserved1[64];
    u32 reserved2; // 0
};
static_assert(sizeof(IpsecSaReq) == 160, "record layout");
static_assert(offsetof(IpsecSaReq, spi) == 12 && offsetof(IpsecSaReq, key) == 20, "record layout");
static_assert(offsetof(IpsecSaReq, keyLen) == 84 && offsetof(IpsecSaReq, reserved2) == 156, "record layout");

#define VPN_CRYPT_DATA 2048

// IOCTL_CRYPT: a block of data encrypted or decrypted by the driver.
struct VpnCryptReq {
    u32 op;  // 17 encrypt, 18 decrypt
    u32 alg; // algorithm word | 2
    u8 input[VPN_CRYPT_DATA];
    u8 output[VPN_CRYPT_DATA]; // written by the driver
    u32 length;
    u8 key[64];
    u32 keyLen;
    u8 iv[8];
    u8 reserved0[24];
    u32 ivLen; // 8
    u8 reserved1[64];
    u32 reserved2; // 0
    u8 reserved3[128];
    u32 reserved4; // 0
};
static_assert(sizeof(VpnCryptReq) == 4412, "record layout");
static_assert(offsetof(VpnCryptReq, output) == 2056 && offsetof(VpnCryptReq, length) == 4104, "record layout");
static_assert(offsetof(VpnCryptReq, key) == 4108 && offsetof(VpnCryptReq, keyLen) == 4172, "record layout");
static_assert(offsetof(VpnCryptReq, iv) == 4176 && offsetof(VpnCryptReq, ivLen) == 4208, "record layout");
static_assert(offsetof(VpnCryptReq, reserved2) == 4276 && offsetof(VpnCryptReq, reserved4) == 4408, "record layout");

// IOCTL_SRTP_CTX: one SRTP context of a stream and direction added or deleted.
struct SrtpCtxReq {
    u32 flags; // 4 transmit (0 receive), + 2 with an SSRC
    u32 addr;  // host order
    u16 port;  // UDP port, host order
    u16 reserved0;
    u32 crypto; // add: key length 16 in bits 9..17, salt length 14 in bits 18..26; delete 0
    u16 suite;  // add 0x0DC0; delete 0
    u8 reserved1[25];
    u8 masterKey[16];
    u8 reserved2[16];
    u8 masterSalt[14];
    u8 reserved3[19];
    u32 ssrc; // with flag 2
    u8 reserved4[8];
    u16 tail; // add 0x0080; delete 0
    u16 reserved5;
};
static_assert(sizeof(SrtpCtxReq) == 124, "record layout");
static_assert(offsetof(SrtpCtxReq, masterKey) == 43 && offsetof(SrtpCtxReq, masterSalt) == 75, "record layout");
static_assert(offsetof(SrtpCtxReq, ssrc) == 108 && offsetof(SrtpCtxReq, tail) == 120, "record layout");

extern int g_fdIpFilter; // /dev/devNetc, negative while not open

// A channel's relay sockets, multicast relay and IPsec associations (g_tblDspInfo,
// g_stRelayMC, g_dwIPSecSPI_Rx/Tx, with their record types): gateway/gw_port.h.

// A request on the relay device: 0 or -1 with errno (EBADF when the device is not open).
int RelayIoctl(unsigned code, void* rec, size_t len);

// ---- addresses ------------------------------------------------------------------------
u32 csp_getRelayIp();         // 0x10000001 (host order)
int csp_getRelayMac(u8* mac); // 00:00:00:00:00:01, returns 6
u16 csp_getRelayPort(u8 channel, u8 rtcp, u8 stream0);
u16 csp_getRelayPort_Remote(u8 channel, u8 rtcp, u8 stream0);
u32 RdPsysHostIpAddr();                  // g_dwLocalIpAddr as stored (network order)
RelayDspInfo* va_getDspInfo(u8 channel); // none at or above MAX_DEV_NO
u32 va_assignDspId(u8 channel, RelayDspInfo* info);
void va_CreateChannel(u8 channel);
u32 va_virtualCID(u8 channel);
int create_RtpSocket();

// ---- set-up and entries ------------------------------------------------------------------
int csp_initRelay(u8 channels);
int va_updateRelay(u8 channel, u32 peerAddr, u16 peerPort, const u8* peerMac, u8 stream, u8 direction, u32 on,
                   u32 ssrc);
int va_updateRealyClearSSRC(u8 channel, u8 stream);
int freeRelayAll();
int freeCryptAll();

// ---- multicast relays of paging -------------------------------------------------------------
int csp_allocRelay_MC(u8 channel, u32 group, u16 port, const u8* groupMac, u8 direction, u8 stream0);
int csp_freeRelay_MC(u8 channel);

// ---- IPsec and key decryption ---------------------------------------------------------------
void va_SetupIpsec(u8 channel, u8 stream0, u8 dirBits, u32 addr, u16 port, u8 algorithm, u32 spi, const u8* key,
                   u8 secFlags);
// Decrypts or encrypts length bytes (at most 2048, a multiple of the cipher's block) with
// mode 1 DES, 2 triple DES, 3 AES-128, 4 AES-192, 5 AES-256. The key is a text (the media
// key texts): its bytes up to the mode's key length are used, and a shorter text repeats
// from its start to fill it (AES-256 takes the 24-character text and its first 8 characters
// again). The IV is 8 bytes. 0, -1 for a mode outside 1..5 or a length the record cannot
// carry, or the driver's errno.
int vm_VpnMakeKey(const u8* input, u8* output, u32 length, const u8* key, const u8* iv, u8 mode, u8 encrypt);

// ---- the DSP's packet rules -----------------------------------------------------------------
int vdsp_selectNIF(u8 index);
int vdsp_setupRtpPortRange(u8 index, u16 first, u16 last);
int vdsp_pktRuleConfigDestIpUdpPort(u8 index, u32 addr, u16 first, u16 last);
int vdsp_setDefaultDest(u8 index, u16 dest);
int vdsp_setDefaultPktDest(u8 index, u16 pktClass, u16 dest);
// Forgets the interface last selected (a new DSP start).
void vdsp_resetNIF();

#endif
