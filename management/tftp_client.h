// TFTP read client (octet mode, one transfer at a time, driven block by block by the caller),
// with the board's CRC variant (a CRC-32 of the payload behind every block number) and the
// upgrade-succeeded signal that tells the main board a fetched file was installed.
#ifndef VEXA_MANAGEMENT_TFTP_CLIENT_H
#define VEXA_MANAGEMENT_TFTP_CLIENT_H

#include <netinet/in.h>

#include "platform/types.h"

#define TFTP_TAG 0x67899876u

#define TFTP_STATE_OPENED 1
#define TFTP_STATE_REQ_SENT 2
#define TFTP_STATE_RECEIVING 3
#define TFTP_STATE_LAST 4
#define TFTP_STATE_FAILED 5

#define TFTP_ERR_STATE 100    // packet in a wrong state
#define TFTP_ERR_SEND 101     // a send failed
#define TFTP_ERR_REQUESTS 102 // too many requests
#define TFTP_ERR_TIMEOUT 103  // no block within the wait

#define TFTP_NAME_MAX 63
#define TFTP_MIN_BUFFER 1501
#define TFTP_MAX_BUFFER 65534

typedef struct {
    u32 tag;
    u32 state;
    u32 error;
    i32 socket;
    u32 server;    // host order
    u32 reqLength; // name length + 9
    u8 request[100];
    u32 reqCount;
    u32 expected; // next block to accept, from 1 (16 bits on the wire)
    struct sockaddr_in peer;
    u8 peerFixed; // 1 once the first block fixed the transfer's port
    u32 blocks;   // blocks accepted so far: the only ones a duplicate may be
} TftpHandle;

// Wait for one block before the transfer fails, in milliseconds (30000). The request or the
// previous acknowledgement is repeated after a quarter, a half and three quarters of it.
// Tests shorten it.
extern u32 g_dwTftpBlockWaitMs;

// CRC-32 of the CRC variant: polynomial 0x04C11DB7, most significant bit first, no
// reflection, no final inversion; EccCrc32(0, "123456789", 9) == 0x89A1897F.
extern const u32 gadw_EccCrc32Table[256];
u32 EccCrc32(u32 crc, const u8* data, i32 length);

// Server address in network order. Null for a missing name or one of 64 characters or
// more, the address 0 or 255.255.255.255, or a socket that cannot be made.
TftpHandle* TftpOpen(u32 server, const char* name);
// Payload length of the next block, placed at the start of buf; 0 at the end or on failure.
// size must lie between 1501 and 65534.
i32 TftpReadWithCRC(TftpHandle* h, u8* buf, i32 size);
i32 TftpRead(TftpHandle* h, u8* buf, i32 size);
void TftpUpgradeOK(TftpHandle* h);

// The packets of a transfer, all to its peer. _TftpSendPkt: false (state failed, error 101)
// when the send failed. _TftpSendAck acknowledges a block on the transfer's own port only
// (nothing before the first block fixed it), followed by ERROR 0 once the transfer failed.
// _TftpSendReq (re)sends the read request; the eleventh fails the transfer (102).
bool _TftpSendPkt(TftpHandle* h, const u8* packet, u32 length, const char* what);
void _TftpSendErr(TftpHandle* h, u16 code);
void _TftpSendAck(TftpHandle* h, u16 block);
void _TftpSendReq(TftpHandle* h);
void TftpClose(TftpHandle* h);
void TftpAbort(TftpHandle* h, u16 code);
u32 TftpStatus(const TftpHandle* h);

#endif
