// Datagrams into the receive path, one per run or (with FUZZ_PKT_SEQUENCE) a run of them
// against the state earlier ones left: duplicate table, discovery and parameter sessions,
// timers. Each datagram is preceded by a control byte: bit 0 makes checksum and MAC right
// (so that most inputs reach the dispatch), bits 1-2 pick the source (main board, another
// host, the board itself, a discovery server), bit 3 switches address discovery on, bit 4
// takes the multicast socket as the arrival socket. The bytes behind the datagram are
// poisoned, so a read past what arrived fails at once.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_pkt_format.h"
#include "protocol/pt_pkt_rx.h"
#include "protocol/pt_prot.h"
#include "protocol/pt_stun.h"
#include "protocol/pt_timer.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define RX_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define RX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef RX_POISON
#define RX_POISON(p, n) ((void)(p), (void)(n))
#define RX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

const u32 kMainBoard = 0x0A0A0A02; // 10.10.10.2
const u32 kBoard = 0x0A0A0AFD;     // 10.10.10.253
const u32 kSources[4] = {kMainBoard, 0x0A0A0A09, kBoard, 0x0A0A0A05};

i32 g_app = -1;
PtRxBuffer* g_slot = nullptr;

u32 MacAddressValue(const u8* pkt, u32 srcHost)
{
    u8 cls = pkt[2] >> 4, flags = pkt[3];
    if (cls == PKT_CLASS_CONTROL && (flags & (PKT_FLAG_ACK | PKT_FLAG_NAK)) && (flags & PKT_FLAG_SHORTMAC))
        return htonl(PKT_MAC_ADDR_ACK);
    if (cls == PKT_CLASS_PPPP)
        return htonl(PKT_MAC_ADDR_PPPP);
    if (cls == PKT_CLASS_MPMP)
        return htonl(PKT_MAC_ADDR_MPMP);
    return htonl(srcHost);
}

void Drain()
{
    u8 rec[PT_MSGQ_MAX_RECORD];
    while (ptMsgQReceive(g_app, rec, sizeof rec) > 0) {
    }
}

void OneDatagram(u8 control, const u8* data, size_t n)
{
    if (n > PKT_MAX_DATAGRAM)
        n = PKT_MAX_DATAGRAM;
    if (n < PKT_HEADER_LEN)
        return; // the socket read drops these before any handling
    u32 src = kSources[(control >> 1) & 3];
    memset(g_slot, 0, sizeof *g_slot);
    memcpy(g_slot->data, data, n);
    if ((control & 1) && ptPktGetBe16(g_slot->data + 4) + PKT_HEADER_LEN == n) {
        ptPktPutBe16(g_slot->data + 10, ptPktCmnBuildChecksum(g_slot->data));
        ptPktPutBe16(g_slot->data + 12, ptPktCmnBuildMAC(g_slot->data, MacAddressValue(g_slot->data, src),
                                                         (g_slot->data[3] & PKT_FLAG_SHORTMAC) == 0));
    }
    g_blPtSTUNEnabled = (control & 8) != 0;
    g_slot->descriptor = (control & 16) ? g_siPktRxMCSocket : g_siPktRxSocket;
    g_slot->source.sin_family = AF_INET;
    g_slot->source.sin_addr.s_addr = htonl(src);
    g_slot->source.sin_port = htons(PT_SIG_PORT);
    g_slot->sourceLen = sizeof g_slot->source;
    g_slot->length = (i32)n;
    RX_POISON(g_slot->data + n, sizeof g_slot->data - n);
    ptPktRxHandleForTest(g_slot);
    RX_UNPOISON(g_slot->data + n, sizeof g_slot->data - n);
    Drain();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ptMsgQInitialize();
    ptTmrInitialize();
    g_app = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_RX_NOWAIT, 0);
    g_ulPtLocalIPAddr = kBoard;
    const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(g_aucPtLocalMacAddr, mac, 6);
    ptPktCmnSetMACKey(PKT_MAC_DEFAULT_KEY);
    ptPktCmnInitSTUNVars();
    ptPktCmnInitParamVars();
    ptPktRxInitDChk();
    ptKTSProtSetRAVNAddr(kMainBoard, 0xFFFFFF00);
    g_slot = new PtRxBuffer;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
#ifdef FUZZ_PKT_SEQUENCE
    // Records of a 2-byte big-endian length, the control byte and the datagram.
    size_t off = 0;
    while (off + 3 <= size) {
        size_t len = (size_t)((data[off] << 8) | data[off + 1]);
        u8 control = data[off + 2];
        off += 3;
        if (len > size - off)
            len = size - off;
        OneDatagram(control, data + off, len);
        off += len;
    }
    ptTmrAppTimerProcess();
#else
    if (size < 1)
        return 0;
    OneDatagram(data[0], data + 1, size - 1);
#endif
    return 0;
}
