// SRTP of the media streams: the relay (/dev/devNetc) holds one context per port, stream and
// direction; the DSP gets the call's master key and salt in pass-through rows 77 and 78.
// Contexts are added, replaced and deleted here; the saved per-stream parameters say which
// contexts stand. Main thread only.
#ifndef VEXA_GATEWAY_GW_SRTP_H
#define VEXA_GATEWAY_GW_SRTP_H

#include "gateway/gw_port.h"
#include "gateway/gw_relay.h"
#include "platform/types.h"

enum { SRTP_DELETE = 0, SRTP_ADD = 1 };
enum { SRTP_DIR_RX = 1, SRTP_DIR_TX = 2 };

#define SRTP_KEY_LEN 16
#define SRTP_SALT_LEN 14
#define SRTP_KEY_ROWS 11
#define SRTP_NO_SSRC_ADD 0xFFFFFFFFu // an add without an SSRC
#define SRTP_NO_SSRC_DEL 0u          // a delete without an SSRC

struct SrtpSetupParams {
    u8 port;
    u32 addr;    // host order: receive the board's own address, transmit the peer's
    u16 udpPort; // host order: receive the stream's own RTP port, transmit the peer's
    u32 ssrc;    // host order
    u8 masterKey[20];
    u8 masterSalt[SRTP_SALT_LEN];
};

// The SRTP contexts a port keeps (g_SavedSrtp, SavedConfSrtp): gateway/gw_port.h.
// Row k - 1 is key k's master key, the first 14 bytes of row k its master salt.
extern const u8 g_aucSrtpKeyTable[SRTP_KEY_ROWS][16];

// The relay's context record of an add or delete (direction 1 receive, 2 transmit).
void SrtpBuildCtxReq(const SrtpSetupParams* p, u8 direction, u8 operation, SrtpCtxReq* req);

// Adds or deletes one context: 0, -2 when the relay refuses, -99 for a port not below
// MAX_DEV_NO or a direction above 2. An add is saved only when the relay took it.
i32 vm_CallSrtpSetup(const SrtpSetupParams* p, u8 stream, u8 direction, u8 operation);

// 1 when address, port or SSRC differ from the saved ones of that port, stream and
// direction; 0 when equal, or for a direction that is neither 1 nor 2.
int CheckSrtpParam(u8 stream, u8 direction, const SrtpSetupParams* p);

// vm_CallSrtpSetup and CheckSrtpParam for a conference port, with its own saved records
// (SavedConfSrtp, streams 0 to 2); -99 also for a stream above 2. Nothing calls them.
i32 vm_ConfSrtpSetup(const SrtpSetupParams* p, u8 stream, u8 direction, u8 operation);
int CheckConfSrtpParam(u8 stream, u8 direction, const SrtpSetupParams* p);
// A conference's SRTP release; there is nothing to release.
void Vdsp_Destroy_SRTPConference(u8 port);

// Chooses the key of a call with SRTP: ie55 is the connect's element 0x55 content, ie55Len
// -1 when the element is absent. Fills the record's key and salt (the relay gets the same key
// as the DSP) and keeps the port's key for rows 77/78. Returns the key index (1 to 10), or 0
// when no key can be had (an element 0x55 that does not decrypt, e.g. not a whole number of
// cipher blocks): the caller must then not let the stream run without SRTP.
u8 SrtpChooseKey(u8 port, u32 ownAddr, u32 peerAddr, const u8* ie55, int ie55Len, SrtpSetupParams* rec);

// The leading parameter words of row 78 with the port's chosen key (the rest of the row is 0).
#define SRTP_ROW78_WORDS 27
void SrtpKeyRowWords(u8 port, u16 w[SRTP_ROW78_WORDS]);

// Sends rows 77 and 78 (the port's chosen key in row 78) on the connection; nothing for key
// index 0. The connection id is the port.
i32 SetSrtpKey(u8 keyIndex, u32 conId);

// A connect's context for one direction of a stream: leaves an equal context alone, replaces
// a different one, adds a missing one (a transmit context resets the DSP's sequence first).
i32 SrtpSetupContext(u8 port, u8 stream, u8 direction, const SrtpSetupParams* rec, u32 conId);

// Deletes every standing context of the stream with its saved parameters.
void SrtpDeleteStream(u8 port, u8 stream);
// Deletes every context of the port and clears its saved parameters, the conference ones
// too (connection destroyed).
void SrtpDeletePort(u8 port);

#endif
