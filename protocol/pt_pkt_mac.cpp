// Checksum and message authentication code of the system packet protocol. The MAC is the
// Message Authenticator Algorithm (ISO 8731-2) on 16-bit words, keyed per packet by J and K,
// which mix header words, the sender's address as the receiver sees it and the system key.
#include <arpa/inet.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "platform/config.h"
#include "platform/param_keys.h"
#include "protocol/pt_pkt_format.h"

namespace {

// Main-loop constants: or-ed into F and G and masking them. Fixed for the whole system; set
// by ptPktCmnABCD at the start of every MAC, under the MAC lock like the other working words.
const u16 kMacA = 0x0801;
const u16 kMacB = 0x4021;
const u16 kMacC = 0x7FDF;
const u16 kMacD = 0xFBFF;
u16 g_usA, g_usB, g_usC, g_usD;

// Holds the default until a key is loaded; read and replaced under the lock below.
u32 g_ulPktMACKey = PKT_MAC_DEFAULT_KEY;
pthread_mutex_t g_tMACSema = PTHREAD_MUTEX_INITIALIZER;

// X and Y are the running halves of the result, V and W drive the multipliers, and S and T are
// kept back to be fed in as the last two words.
struct MacState {
    u16 X, Y, V, W, S, T;
};

u16 Word(const u8* p, u32 index) { return ptPktGetBe16(p + 2 * index); }

// Derives the six starting words from powers of J (4, 6, 8) and K (5, 7, 9), each computed under
// both moduli and xor-ed together.
void ptPktCmnPrelude(u16 j, u16 k, MacState* st)
{
    u16 j1 = j, k1 = k, p = 0;
    ptPktCmnByt(&j1, &k1, &p);
    // The pattern has four bits, so q lies between 1 and 256; it is 1 when no byte needed
    // replacing.
    u16 q = (u16)((p + 1) * (p + 1));

    u16 a2 = ptPktCmnMul1(j1, j1), b2 = ptPktCmnMul2(j1, j1);
    u16 a4 = ptPktCmnMul1(a2, a2), b4 = ptPktCmnMul2(b2, b2);
    u16 a6 = ptPktCmnMul1(a2, a4), b6 = ptPktCmnMul2(b2, b4);
    u16 a8 = ptPktCmnMul1(a2, a6), b8 = ptPktCmnMul2(b2, b6);
    u16 h4 = a4 ^ b4, h6 = a6 ^ b6, h8 = a8 ^ b8;

    u16 c2 = ptPktCmnMul1(k1, k1), d2 = ptPktCmnMul2(k1, k1);
    u16 c4 = ptPktCmnMul1(c2, c2), d4 = ptPktCmnMul2(d2, d2);
    u16 c5 = ptPktCmnMul1(k1, c4), d5 = ptPktCmnMul2(k1, d4);
    u16 c7 = ptPktCmnMul1(c2, c5), d7 = ptPktCmnMul2(d2, d5);
    u16 c9 = ptPktCmnMul1(c2, c7), d9 = ptPktCmnMul2(d2, d7);
    u16 h0 = c5 ^ d5;
    u16 h5 = ptPktCmnMul2(h0, q);
    u16 h7 = c7 ^ d7, h9 = c9 ^ d9;

    u16 unused;
    st->X = h4;
    st->Y = h5;
    ptPktCmnByt(&st->X, &st->Y, &unused);
    st->V = h6;
    st->W = h7;
    ptPktCmnByt(&st->V, &st->W, &unused);
    st->S = h8;
    st->T = h9;
    ptPktCmnByt(&st->S, &st->T, &unused);
}

void ptPktCmnMainLoop(MacState* st, u16 m)
{
    // V turns left by one bit for each word, so equal message words meet different multipliers.
    st->V = (u16)((st->V << 1) | (st->V >> 15));
    u16 e = st->V ^ st->W;
    st->X ^= m;
    st->Y ^= m;
    // The masks pin bits of the multipliers: f has bits 0 and 11 set and bits 5 and 15 clear, g
    // has bits 0, 5 and 14 set and bit 10 clear. Neither can be zero. Both must be computed before
    // X and Y change, since each uses the other half.
    u16 f = (u16)(((u16)(e + st->Y) | g_usA) & g_usC);
    u16 g = (u16)(((u16)(e + st->X) | g_usB) & g_usD);
    st->X = ptPktCmnMul1(st->X, f);
    st->Y = ptPktCmnMul2(st->Y, g);
}

u16 ptPktCmnCoda(const MacState* st) { return st->X ^ st->Y; }

void ptPktCmnABCD()
{
    g_usA = kMacA;
    g_usB = kMacB;
    g_usC = kMacC;
    g_usD = kMacD;
}

} // namespace

void ptPktReadHeader(const u8* w, PktHeader* h)
{
    h->version = w[0];
    h->SndrType = w[1];
    h->MsgType = w[2];
    h->flags = w[3];
    h->payloadLen = ptPktGetBe16(w + 4);
    h->MsgSeqNo = ptPktGetBe16(w + 6);
    h->ackSeqNo = ptPktGetBe16(w + 8);
    h->Checksum = ptPktGetBe16(w + 10);
    h->MAC = ptPktGetBe16(w + 12);
}

void ptPktWriteHeader(u8* w, const PktHeader* h)
{
    w[0] = h->version;
    w[1] = h->SndrType;
    w[2] = h->MsgType;
    w[3] = h->flags;
    ptPktPutBe16(w + 4, h->payloadLen);
    ptPktPutBe16(w + 6, h->MsgSeqNo);
    ptPktPutBe16(w + 8, h->ackSeqNo);
    ptPktPutBe16(w + 10, h->Checksum);
    ptPktPutBe16(w + 12, h->MAC);
}

u16 ptPktCmnBuildChecksum(const u8* packet)
{
    if (packet == nullptr)
        return 0;
    u32 n = (u32)ptPktGetBe16(packet + 4) + PKT_HEADER_LEN;
    u32 sum = 0;
    // An odd last byte counts as the low-order byte of its word, as all peers compute it.
    if (n & 1)
        sum += packet[n - 1];
    for (u32 i = 0; i < n / 2; ++i) {
        // Skipping these two words lets a receiver recompute the sum without blanking the fields
        // first.
        if (i == 5 || i == 6)
            continue; // the checksum and MAC fields
        sum += Word(packet, i);
    }
    // Two folds are needed as the first can carry again: 0x1FFFF becomes 0x10000, then 0x10001,
    // whose low word 1 inverts to 0xFFFE.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return (u16)~sum;
}

void ptPktCmnMul16(u16 x, u16 y, u16* hi, u16* lo)
{
    // The casts matter: u16 operands would be promoted to int, and 0xFFFF * 0xFFFF does not fit a
    // signed 32-bit int.
    u32 p = (u32)x * (u32)y;
    *hi = (u16)(p >> 16);
    *lo = (u16)p;
}

// Multiplies modulo 65535, where 65536 equals 1, so the high half is simply added to the low half.
// 0x8000 * 4 is 0x20000 and gives 2. Zero can also come out as 0xFFFF.
u16 ptPktCmnMul1(u16 x, u16 y)
{
    u16 u, l;
    ptPktCmnMul16(x, y, &u, &l);
    u32 s = (u32)u + l;
    if (s > 0xFFFF)
        s = (s + 1) & 0xFFFF;
    return (u16)s;
}

// Multiplies modulo 65534, where 65536 equals 2, so the high half counts double and each carry
// adds 2. 0x8000 * 4 gives 4 here.
u16 ptPktCmnMul2(u16 x, u16 y)
{
    u16 u, l;
    ptPktCmnMul16(x, y, &u, &l);
    u32 d = 2u * u;
    if (d > 0xFFFF)
        d = (d + 2) & 0xFFFF;
    u32 s = d + l;
    if (s > 0xFFFF)
        s = (s + 2) & 0xFFFF;
    return (u16)s;
}

// Drops the carry from doubling the high half, so it matches ptPktCmnMul2 whenever that half is
// below 0x8000.
u16 ptPktCmnMul2A(u16 x, u16 y)
{
    u16 u, l;
    ptPktCmnMul16(x, y, &u, &l);
    u32 d = (2u * u) & 0xFFFF;
    u32 s = d + l;
    if (s > 0xFFFF)
        s = (s + 2) & 0xFFFF;
    return (u16)s;
}

// Replaces bytes 0x00 and 0xFF, which would weaken the multiplications, and records their
// positions as bits, first byte highest. 0x0012 and 0xFF34 become 0x0112 and 0xFA34 with pattern
// 10.
void ptPktCmnByt(u16* x, u16* y, u16* pattern)
{
    u8 b[4] = {(u8)(*x >> 8), (u8)*x, (u8)(*y >> 8), (u8)*y};
    u16 p = 0;
    for (u8& byte : b) {
        p = (u16)(2 * p);
        if (byte == 0) {
            p = (u16)(p + 1);
            byte = (u8)p;
        } else if (byte == 255) {
            p = (u16)(p + 1);
            byte = (u8)(255 - p);
        }
    }
    *x = (u16)((b[0] << 8) | b[1]);
    *y = (u16)((b[2] << 8) | b[3]);
    *pattern = p;
}

// J takes the version, sender, type, flags and sequence number, K the payload length, acknowledged
// number and checksum. All of these must be final before the MAC is built.
void ptPktCmnBuildJK(const u8* packet, u32 addrValueNet, u16* j, u16* k)
{
    u32 addr = ntohl(addrValueNet);
    u16 aH = (u16)(addr >> 16), aL = (u16)addr;
    u16 kH = (u16)(g_ulPktMACKey >> 16), kL = (u16)g_ulPktMACKey;
    *j = Word(packet, 0) ^ Word(packet, 1) ^ Word(packet, 3) ^ aH ^ kH;
    *k = Word(packet, 2) ^ Word(packet, 4) ^ Word(packet, 5) ^ aL ^ kL;
}

u16 ptPktCmnBuildMAC(const u8* packet, u32 addrValueNet, bool full)
{
    if (packet == nullptr)
        return 0;
    u32 n = ptPktGetBe16(packet + 4);
    // The short form covers at most 9 payload bytes: a payload of 40 gives 23 covered bytes, the
    // header included.
    if (!full && n >= 10)
        n = 9;
    u32 covered = n + PKT_HEADER_LEN;

    // The lock covers the key as well as the shared constants, so one MAC cannot mix two keys.
    pthread_mutex_lock(&g_tMACSema);
    u16 j, k;
    ptPktCmnBuildJK(packet, addrValueNet, &j, &k);
    MacState st;
    ptPktCmnPrelude(j, k, &st);
    ptPktCmnABCD();
    // Words are taken from the tail to the head. With 23 bytes covered, byte 22 goes first as a
    // low-order byte, then words 10 down to 7, then 5 down to 0; both ends must keep this order.
    if (covered & 1)
        ptPktCmnMainLoop(&st, packet[covered - 1]);
    for (u32 i = covered / 2; i-- > 7;)
        ptPktCmnMainLoop(&st, Word(packet, i));
    for (u32 i = 6; i-- > 0;)
        ptPktCmnMainLoop(&st, Word(packet, i)); // word 6 is the MAC itself
    ptPktCmnMainLoop(&st, st.S);
    ptPktCmnMainLoop(&st, st.T);
    u16 z = ptPktCmnCoda(&st);
    pthread_mutex_unlock(&g_tMACSema);
    return z;
}

void ptPktCmnSetMACKey(u32 key)
{
    pthread_mutex_lock(&g_tMACSema);
    g_ulPktMACKey = key;
    pthread_mutex_unlock(&g_tMACSema);
}

// The key is a secret of the installation: it is never printed, only its absence or a
// malformed value is reported.
i32 ptPktCmnLoadMACKey()
{
    char text[32];
    memset(text, 0, sizeof text);
    u32 key = PKT_MAC_DEFAULT_KEY;
    i32 result = 0;
    // A missing parameter is not an error: the default key is used and the result stays 0.
    if (ConfigGetParam(PAR_PKTMACKEY, text, sizeof text) == CONFIG_OK) {
        u32 value = 0;
        size_t len = strlen(text);
        // Exactly eight digits fill the 32 bits, so leading zeros must be written out: 0000001F is
        // accepted as 31, 1F is not.
        bool ok = len == 8;
        for (size_t i = 0; ok && i < len; ++i) {
            char c = text[i];
            u32 d;
            if (c >= '0' && c <= '9')
                d = (u32)(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = (u32)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = (u32)(c - 'A' + 10);
            else {
                ok = false;
                break;
            }
            value = (value << 4) | d;
        }
        if (ok) {
            key = value;
        } else {
            printf("PKTMACKEY is not 8 hexadecimal digits, default key used\r\n");
            result = -1;
        }
    }
    memset(text, 0, sizeof text);
    // A key is set on each path, so a malformed parameter installs the default as well as
    // returning -1.
    ptPktCmnSetMACKey(key);
    return result;
}

// The mutex is initialised statically, so there is nothing to create here.
i32 ptPktCmnInitMACLock() { return 0; }
void ptPktCmnTermMACLock() {}
