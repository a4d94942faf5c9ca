/*
 * Carries out the main board's voice connect and disconnect orders for a port. A connect order is
 * read element by element into one Connect record, and the later steps use that record to set up
 * the DSP connection, relay entries, media security and IP headers in turn. Progress is kept in
 * the port's GwPort fields, so receive and transmit orders arriving separately build on each
 * other. The steps depend on their order: checks come before changes, and the connected bits are
 * set last because earlier steps test their old values. A peer on this board is joined in the DSP
 * instead.
 */
#include "gateway/gw_voice.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "gateway/board_cmds.h"
#include "gateway/gw_chan.h"
#include "gateway/gw_dsp_init.h"
#include "gateway/gw_params.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_srtp.h"
#include "gateway/gw_startup.h"
#include "gateway/ipkts.h"
#include "platform/board_services.h"
#include "platform/board_state.h"
#include "platform/mt_print.h"
#include "platform/netlib.h"
#include "vdsp/ut_log.h"
#include "vdsp/vdsp_api_media.h"

// Non-zero puts bit 0x40 into the transmit word of the next connect order, in
// holdStartAndSetWords.
u8 g_oVad = 0;

namespace {

constexpr u8 kIeStream = 0x1A;
constexpr u8 kIeGain = 0x19;
constexpr u8 kIeSsrc = 0x52;
constexpr u8 kIeSpi = 0x53;
constexpr u8 kIeKeyAlg = 0x54;
constexpr u8 kIeKey = 0x55;
constexpr u8 kIeSecurity = 0x56;
constexpr u8 kIeDtmfBypass = 0x0A;
// Size of the IPsec key buffer in Connect, and the cap put on a received key's length.
constexpr u8 kKeyMax = 24;
constexpr u16 kTxHoldTicks = 20;
// The directions are single bits, so g_oConnectedRxTx and the SRTP useFlag can hold both: 3 means
// receive and transmit.
constexpr u8 kDirRx = 1;
constexpr u8 kDirTx = 2;

// Destination MAC of the DSP's Ethernet header whoever the peer is; the peer's own MAC goes into
// the relay entries.
const u8 kRelayMac[6] = {0, 0, 0, 0, 0, 1};

u32 be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// An address as stored (network order) by its bytes.
u8 addrByte(u32 netAddr, int i) { return reinterpret_cast<const u8*>(&netAddr)[i]; }

// The mask drops bit 0x10, so first bytes 239 (0xEF) and 255 (0xFF) match, while 224 (0xE0) does
// not.
bool isMulticastPeer(u32 netAddr) { return (addrByte(netAddr, 0) & 0xEF) == 0xEF; }

void groupMac(u32 netAddr, u8 mac[6])
{
    mac[0] = 0x01;
    mac[1] = 0x00;
    mac[2] = 0x5E;
    mac[3] = (u8)(addrByte(netAddr, 1) & 0x7F);
    mac[4] = addrByte(netAddr, 2);
    mac[5] = addrByte(netAddr, 3);
}

// All zeros stands for a MAC not known.
bool zeroMac(const u8* m)
{
    static const u8 kZero[6] = {0};
    return std::memcmp(m, kZero, 6) == 0;
}

// The stream's own network-side RTP port in network order, as reported to the main board.
u16 ownRtpPortNet(u8 port, u8 stream0)
{
    GwPort& gwp = gw_port(port);
    // The stored port is in network order already and 0 means none is stored; the relay's number
    // is in host order, hence the htons below.
    if (gwp.g_wLocalRTPPort[stream0])
        return gwp.g_wLocalRTPPort[stream0];
    return htons(csp_getRelayPort_Remote(port, 0, stream0));
}

// netAddr is in network order and goes into the socket address as it is. The callers take 0 as
// success and any other result as a failed lookup.
int arp(u32 netAddr, u8 mac[6], u32 flags)
{
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = netAddr;
    return gethwaddress(0, &sa, mac, flags, 100);
}

// The peer MAC of a transmit stream without element 0x01: by ARP in the board's networks,
// else the router's.
void resolvePeerMac(u32 peer, u8 mac[6])
{
    // The watchdog stays off for the lookups. Leave no early return between here and
    // WatchdogEnable, or it would stay off.
    WatchdogDisable();
    bool local = (g_dwLocalIpAddr & g_dwLocalNetMask) == (peer & g_dwLocalNetMask);
    // The two private networks count only with direct sending on and remote mode off; an address
    // of 0 means that network is not set.
    bool priv =
        g_bRemoteMode == 0 && g_blUseDirectSend == 1 &&
        ((g_dwPrivateIpAddr && (peer & g_dwPrivateNetMaskAddr) == (g_dwPrivateIpAddr & g_dwPrivateNetMaskAddr)) ||
         (g_dw2ndPrivateIpAddr &&
          (peer & g_dw2ndPrivateNetMaskAddr) == (g_dw2ndPrivateIpAddr & g_dw2ndPrivateNetMaskAddr)));
    bool useRouter = true;
    if (local || priv) {
        int r = arp(peer, mac, 4);
        if (r == 0)
            useRouter = false;
        else
            printf(" Fail gethwaddress1.... value = %d\r\n", r);
    } else if (zeroMac(g_oRouterMacAddr)) {
        // The answer goes into a local buffer first, so a failed lookup leaves the shared router
        // MAC zero and the next call asks again. Without a router address the peer itself is
        // looked up.
        u8 rm[6] = {0};
        int r = arp(g_dwRouterIpAddr ? g_dwRouterIpAddr : peer, rm, 2);
        if (r == 0)
            std::memcpy(g_oRouterMacAddr, rm, 6);
        else
            printf("get hw address failed %d\r\n", r);
    }
    // Reached with the flag still set for a peer outside the networks, and for a local peer that
    // did not answer.
    if (useRouter)
        std::memcpy(mac, g_oRouterMacAddr, 6);
    WatchdogEnable();
}

// The value is split low half first: SSRC bytes 12 34 56 78 load as 0x78563412, so Fifo9 gets
// 0x3412 and Fifo10 gets 0x7856.
void setSsrcWords(GwPort& p, u32 ssrcLe)
{
    p.g_wPacket_Ssrc_Fifo9 = (u16)ssrcLe;
    p.g_wPacket_Ssrc_Fifo10 = (u16)(ssrcLe >> 16);
}

// Picks one of three set-ups: adaptive jitter for speech, or fixed modem or fax jitter once
// g_bNonAdaptJitterSet is set. In each, the dual filter setting chooses between the two families
// of echo commands.
void echoAndJitter(GwPort& p)
{
    u8 port = p.number();
    if (p.g_bNonAdaptJitterSet == 0) {
        // Values above 1 are undone when the port is back on adaptive jitter; exactly 1 is left
        // alone, so echo cancelling is not switched on again here.
        if (p.g_bEchoCancelDisabled > 1) {
            p.g_bEchoCancelDisabled = 0;
            Set_PassThru_Cmd(port, g_DualFilterEnabled ? PT_ECHO2_ON : PT_ECHO_ON);
        }
        Set_PassThru_Cmd(port, PT_JITTER_ADAPTIVE);
    } else if (p.g_ModemFlag == 1) {
        Set_PassThru_Cmd(port, PT_JITTER_MODEM);
        Set_PassThru_Cmd(port, g_DualFilterEnabled ? PT_ECHO2_OFF : PT_ECHO_OFF);
    } else {
        Set_PassThru_Cmd(port, PT_JITTER_FAX);
        if (g_FaxEchocan)
            Set_PassThru_Cmd(port, g_DualFilterEnabled ? PT_ECHO2_OFF_FAX : PT_ECHO_FAX);
        else if (p.g_bEchoCancelDisabled != 1)
            Set_PassThru_Cmd(port, g_DualFilterEnabled ? PT_ECHO2_OFF : PT_ECHO_OFF);
    }
}

void logPaths(u8 port, u32 destIp, u16 destPort, u8 stream, u16 srcPort)
{
    UT_LOG(UT_MOD_APP, 1, "Port=%d, DestIP=%08x, DestUdpPort=%04x\n", port, (unsigned)destIp, destPort);
    UT_LOG(UT_MOD_APP, 1, "Port=%d, ConnPort=%d, SrcPort=%04x\n", port, stream, srcPort);
}

// Mixed byte orders: the address is in network order, both ports are in host order. Returns 0 on
// success, as openIpPath tests it.
i32 setIpHeader(u8 port, u32 destIpNet, u16 destPort, u16 srcPort)
{
    VdspConnIpParams ip;
    ip.destIp = destIpNet;
    ip.destPort = destPort;
    ip.srcIp = g_dwLocalIpAddr;
    ip.srcPort = srcPort;
    return GW_PreparedCall(port, [&](const VdspRequest* req) { return VDSP_SetConnIpParams(port, &ip, req); });
}

i32 setEthHeader(u8 port)
{
    return GW_PreparedCall(
        port, [&](const VdspRequest* req) { return VDSP_SetEthMac(port, 0, g_oMacAddress, kRelayMac, req); });
}

// One port of a local loop: its IP path towards the relay, the other port's peer port as
// its source, and its voice words.
void loopPath(u8 x, u8 other, u32 ssrcLe)
{
    u16 dest = csp_getRelayPort(x, 0, 0);
    // The other port's order named this port as its peer, so its stored peer port is this port's
    // own RTP port. It is kept in network order, hence ntohs.
    u16 src = ntohs((u16)gw_port(other).g_dwDestChanPort);
    logPaths(x, csp_getRelayIp(), dest, 1, src);
    Set_PassThru_Cmd(x, PT_VOICE_OFF);
    setIpHeader(x, htonl(csp_getRelayIp()), dest, src);
    setEthHeader(x);
    Set_PassThru_Cmd(x, PT_TONE_RELAY_OFF);
    // The high byte is the packetization, 0x14 = 20. These are the start words 0x0038 and 0xFC00
    // with the hold bit 0x0008 and the receive-off bit 0x8000 cleared, so both directions of the
    // loop run at once.
    gw_port(x).g_wPacket_Tx_Fifo4 = 0x1430;
    gw_port(x).g_wPacket_Rx_Fifo5 = 0x7C00;
    gw_port(x).g_wPacket_PLC_Fifo8 = 1;
    Set_PassThru_Cmd(x, PT_VOICE_OPTIONS);
    gw_port(x).g_uSetCodecType = 0;
    setSsrcWords(gw_port(x), ssrcLe);
    // Codec 0 in the high byte plus 0x80, the same layout openIpPath uses.
    gw_port(x).g_wPacket_Codec_Fifo5 = 0x0080;
    Set_PassThru_Cmd(x, PT_VOICE_OPEN);
    // Marks the path as set, so localLoop passes over this port when a later order for the same
    // loop arrives.
    gw_port(x).g_IPEnable = 1;
}

// Joins two ports of this board once each has been told to connect to the other. The first order
// just records its partner; the second one finds the match and sets up both sides.
void localLoop(u8 port, u16 peerPortNet, u32 ssrcLe)
{
    // Looks for the port that owns the peer's RTP port, over both streams of each port. Both
    // numbers are compared in network order.
    int q = -1;
    for (u8 p = 0; p < GW_Ports() && q < 0; p++)
        for (u8 s = 0; s < 2; s++)
            if (ownRtpPortNet(p, s) == peerPortNet) {
                q = p;
                break;
            }
    if (q < 0) {
        mt_printf("Dev_Connect_Voice [port=%d] : peer port %u is no port of this board\r\n", port,
                  (unsigned)ntohs(peerPortNet));
        return;
    }
    gw_port(port).g_PotsEnable = q;
    // Order for port 0 naming port 1: port 0 stores 1, port 1 does not yet hold 0, so it ends
    // here. When port 1's order stores 0, port 0 already holds 1 and the loop is built.
    if (gw_port(q).g_PotsEnable != (i32)port)
        return;
    u8 other = (u8)q;
    // The calling port went through createConnection before this; the partner may have no
    // connection at this moment.
    if (gw_port(other).g_uiConId < 0) {
        Vdsp_Create_Channel(other);
        UT_LOG(UT_MOD_APP, 1,
               "Process_IPKTS_Msg : Vdsp_Create_Channel > VDSP_Loopback port=%d ****************************** \n",
               other);
    }
    // The loopback command is sent only if at least one side was set up now, so repeated orders
    // for a running loop do not send it again.
    bool setNow = false;
    const u8 pair[2] = {port, other};
    for (u8 x : pair) {
        if (gw_port(x).g_IPEnable)
            continue;
        loopPath(x, x == port ? other : port, ssrcLe);
        setNow = true;
    }
    if (setNow) {
        UT_LOG(UT_MOD_APP, 1, "Process_IPKTS_Msg : VDSP_Loopback >>> ConId[%d]=%d, ConId[%d]=%d **************** \n",
               port, (int)gw_port(port).g_uiConId, other, (int)gw_port(other).g_uiConId);
        GW_PreparedCall(port, [&](const VdspRequest* req) { return VDSP_Loopback(port, other, 5, req); });
    }
}

// One connect order, decoded. Dev_Connect_Voice zeroes it first, so an element that was not sent
// reads as 0 or false. Note the byte orders: peer and peerPortNet stay in network order for
// storing and comparing, and are converted where a host-order value is needed.
struct Connect {
    u8 port;
    u32 peer;        // network order
    u16 peerPortNet; // as received
    u8 stream;
    u8 dir;
    bool self;
    bool mc;
    u8 mac[6];
    u8 codec;
    u8 pkt;
    bool hasSsrc;
    u32 ssrcLe;   // loaded little-endian from the element's bytes
    u32 ssrcHost; // the element's bytes as a number
    u8 keyIndex;
    bool srtpKeyless; // SRTP asked for and no key to be had
    SrtpSetupParams srtp;
    bool ipsec;
    u8 ipsecAlg;
    u32 spi; // host order
    u8 secFlags;
    u8 ipsecKey[kKeyMax];
};

// Media security from element 0x56: an SRTP key index, or IPsec with its key.
void chooseSecurity(Connect& c, const u8* area, u16 n)
{
    const u8* f = IPKTS_GetIEFixed(area, n, kIeSecurity, 1);
    // A missing element counts as flags 0, which asks for neither SRTP nor IPsec.
    c.secFlags = f ? f[0] : 0;
    printf("SRTP SET 1>>>> key=%x\r\n", c.secFlags);
    const u8* spi = IPKTS_GetIEFixed(area, n, kIeSpi, 4);
    const u8* alg = IPKTS_GetIEFixed(area, n, kIeKeyAlg, 1);
    u8 keyLen = 0;
    const u8* key = IPKTS_GetIE(area, n, kIeKey, &keyLen);
    // Keeps a longer element from running past the 24-byte key buffer.
    if (keyLen > kKeyMax)
        keyLen = kKeyMax;
    // Bit 0x10 asks for SRTP. A missing key element is passed as length -1, which keeps it apart
    // from a present but empty one. Index 0 back means no key, and chooseSrtpOrIpsec then refuses
    // the order.
    if ((c.secFlags & 0x10) && spi) {
        std::memset(&c.srtp, 0, sizeof c.srtp);
        c.keyIndex = SrtpChooseKey(c.port, ntohl(g_dwLocalIpAddr), ntohl(c.peer), key, key ? keyLen : -1, &c.srtp);
        c.srtpKeyless = c.keyIndex == 0;
        return;
    }
    // IPsec needs bits 0x10 and 0x04 clear and both the SPI and algorithm elements present.
    if ((c.secFlags & 0x10) || (c.secFlags & 0x04) || !spi || !alg)
        return;
    c.spi = be32(spi);
    c.ipsecAlg = alg[0];
    std::memset(c.ipsecKey, 0, sizeof c.ipsecKey);
    if (key && keyLen) {
        const u8* text = (const u8*)g_adwIPSecDefaultKey;
        if (vm_VpnMakeKey(key, c.ipsecKey, keyLen, text, text, c.ipsecAlg, 0) != 0) {
            mt_printf("Dev_Connect_Voice [port=%d] : media key of %u bytes not decrypted, no IPsec\r\n", c.port,
                      (unsigned)keyLen);
            return;
        }
    } else {
        // Without a key element, or with an empty one, the board's shared key is used.
        std::memcpy(c.ipsecKey, g_adwIPSecSharedKey, kKeyMax);
    }
    // The low two bits must be exactly 01: flags 0x01 turn IPsec on, 0x03 do not.
    c.ipsec = (c.secFlags & 0x03) == 0x01;
}

// The order's stream and direction with the peer's address and port. Nothing to do (false)
// on a port switched to T.38 in this call, without a peer or a stream 1 or 2, or with a
// direction, peer address or peer port that cannot be.
bool readPeerAddress(const GwPort& p, Connect& c, const u8* area, u16 n)
{
    if (p.bAppSwitchToT38)
        return false;
    const u8* ip = IPKTS_GetIEFixed(area, n, IPKTS_IE_IP, 4);
    const u8* sd = IPKTS_GetIEFixed(area, n, kIeStream, 2);
    if (!ip || !sd || (sd[0] != 1 && sd[0] != 2))
        return false;
    c.stream = sd[0];
    c.dir = sd[1];
    std::memcpy(&c.peer, ip, 4);
    const u8* pp = IPKTS_GetIEFixed(area, n, IPKTS_IE_RTP_PORTS, 2);
    // Without this element the port stays 0 and is refused below.
    if (pp)
        std::memcpy(&c.peerPortNet, pp, 2);
    if (c.dir != kDirRx && c.dir != kDirTx) {
        mt_printf("Dev_Connect_Voice [port=%d] : direction %u refused\r\n", c.port, (unsigned)c.dir);
        return false;
    }
    if (c.peer == 0 || c.peerPortNet == 0) {
        mt_printf("Dev_Connect_Voice [port=%d] : peer %s port %u refused\r\n", c.port,
                  c.peer == 0 ? "address 0" : "address", (unsigned)ntohs(c.peerPortNet));
        return false;
    }
    // Decides the whole IP path later: a peer with the board's own address goes to localLoop and
    // gets no SRTP.
    c.self = c.peer == g_dwLocalIpAddr;
    c.mc = isMulticastPeer(c.peer);
    return true;
}

// The sent MAC wins, then the board's own for a local peer, then a lookup for a unicast transmit
// stream. A receive stream without the element keeps a zero MAC, and a group's MAC is filled in by
// joinPagingGroup.
void readPeerMac(Connect& c, const u8* area, u16 n)
{
    const u8* m = IPKTS_GetIEFixed(area, n, IPKTS_IE_MAC, 6);
    if (m)
        std::memcpy(c.mac, m, 6);
    else if (c.self)
        std::memcpy(c.mac, g_oMacAddress, 6);
    else if (c.dir == kDirTx && !c.mc)
        resolvePeerMac(c.peer, c.mac);
}

void readCodecAndSsrc(Connect& c, const u8* area, u16 n)
{
    const u8* cd = IPKTS_GetIEFixed(area, n, IPKTS_IE_BASE_CODEC, 1);
    c.codec = cd ? cd[0] : g_oBaseCodec;
    const u8* pk = IPKTS_GetIEFixed(area, n, IPKTS_IE_PACKETIZATION, 1);
    // A missing or zero packetization takes the board's default, which differs for G.711 (codecs 0
    // and 8) and the other codecs.
    c.pkt = (pk && pk[0]) ? pk[0] : ((c.codec == 0 || c.codec == 8) ? g_o711Packetizaton : g_oCompCodecPacketizaton);
    const u8* ss = IPKTS_GetIEFixed(area, n, kIeSsrc, 4);
    if (ss) {
        c.hasSsrc = true;
        // The same four bytes are kept both ways: 00 00 00 05 gives ssrcLe 0x05000000 for the DSP
        // words and ssrcHost 5 for the relay filter and SRTP.
        c.ssrcLe = (u32)ss[0] | (u32)ss[1] << 8 | (u32)ss[2] << 16 | (u32)ss[3] << 24;
        c.ssrcHost = be32(ss);
    }
}

// SRTP or IPsec as the main board asks; false for a stream it wants protected and that would
// go out in the clear.
bool chooseSrtpOrIpsec(Connect& c, const u8* area, u16 n)
{
    chooseSecurity(c, area, n);
    if (c.srtpKeyless) {
        mt_printf("Dev_Connect_Voice [port=%d] : SRTP key element not readable, refused\r\n", c.port);
        return false;
    }
    return true;
}

// A changed peer or stream builds the connection anew; the new peer is kept.
void renewOnChangedPeer(GwPort& p, const Connect& c)
{
    const VoiceChannelInfo& info = p.g_info_voice_channel;
    // Stored zeros mean nothing is known yet and do not count as a change. The usual second order,
    // same peer and stream in the other direction, thus keeps the connection. info.stream still
    // holds the previous order's stream, as recordStream runs later.
    if (p.g_uiConId >= 0 &&
        ((p.g_dwDestChanIpAddr && p.g_dwDestChanIpAddr != c.peer) ||
         (p.g_dwDestChanPort && p.g_dwDestChanPort != c.peerPortNet) || (info.stream && info.stream != c.stream)))
        Vdsp_Destroy_Channel(c.port);
    p.g_dwDestChanIpAddr = c.peer;
    p.g_dwDestChanPort = c.peerPortNet;
}

// The first stream of the call (after a rebuild too) starts from the default words.
void takeStartWords(GwPort& p)
{
    if (p.g_VoiceConnectedChan == 0) {
        // Both directions start switched off: 0x8000 blocks receiving and 0x0008 holds
        // transmission, until holdStartAndSetWords or the service pass clears them.
        p.g_wPacket_Rx_Fifo5 = 0xFC00;
        p.g_wPacket_Tx_Fifo4 = 0x0038;
    }
}

void createConnection(const GwPort& p, const Connect& c)
{
    // The second direction of a stream reuses the connection that the first one made.
    if (p.g_uiConId >= 0)
        return;
    i32 st = Vdsp_Create_Channel(c.port);
    UT_LOG(UT_MOD_APP, 1, "Process_IPKTS_Msg : Vdsp_Create_Channel : %d ****************************** \n", (int)st);
}

// Paging: the board's membership of the group, the group's MAC, the DSP's reception of a
// receive stream and the multicast relay.
void joinPagingGroup(Connect& c)
{
    if (!c.mc)
        return;
    Multicast_Membership_Drop_Add(c.peer);
    // Replaces whatever MAC readPeerMac found, so this must run before recordStream and
    // addRelayEntries use it.
    groupMac(c.peer, c.mac);
    if (c.dir == kDirRx)
        SetReceiveMulticast(c.peer);
    csp_allocRelay_MC(c.port, c.peer, c.peerPortNet, c.mac, c.dir, (u8)(c.stream - 1));
}

void setGains(const GwPort& p, const Connect& c, const u8* area, u16 n)
{
    u8 gl = 0;
    const u8* g = IPKTS_GetIE(area, n, kIeGain, &gl);
    if (!g || gl != 1)
        return;
    // These are the bits from before this order. A receive gain is sent on first connect and again
    // when its index changes; a transmit gain is sent on first connect only.
    u8 connected = p.g_oConnectedRxTx[c.stream - 1];
    if (c.dir == kDirRx) {
        if (!(connected & kDirRx) || p.g_oCurrentGain != g[0])
            Set_PassThru_Gain(c.port, g[0]);
    } else if (!(connected & kDirTx)) {
        Set_PassThru_TxGain(c.port, g[0], 1);
    }
}

void recordStream(GwPort& p, const Connect& c)
{
    VoiceChannelInfo& info = p.g_info_voice_channel;
    info.stream = c.stream;
    info.peerAddr = c.peer;
    info.peerPort = c.peerPortNet;
    // A receive order may carry no MAC, so it must not overwrite the one saved by a transmit
    // order.
    if (c.dir == kDirTx)
        std::memcpy(info.peerMac, c.mac, 6);
}

// A transmit stream to a group sends straight to it: no relay entries.
void addRelayEntries(const GwPort& p, const Connect& c)
{
    if (c.dir == kDirTx && c.mc)
        return;
    UT_LOG(UT_MOD_APP, 1, "001 uiRTPSSRC : %08x oRxTx : %d\r\n", (unsigned)c.ssrcHost, c.dir);
    // The relay gets the SSRC as a filter only for a receive stream with a known SSRC and adaptive
    // jitter; in the other cases it gets 0xFFFFFFFF.
    u32 filter = (c.dir == kDirRx && c.ssrcHost != 0 && p.g_bNonAdaptJitterSet == 0) ? c.ssrcHost : 0xFFFFFFFFu;
    va_updateRelay(c.port, c.peer, c.peerPortNet, c.mac, c.stream, c.dir, 1, filter);
}

// The address and port the stream's IPsec and SRTP protect (host order): the board's own for
// a receive stream, the peer's for a transmit stream.
u32 securedAddr(const Connect& c) { return c.dir == kDirRx ? ntohl(g_dwLocalIpAddr) : ntohl(c.peer); }
// Example: for receiving on stream 2 this is the board's own port of stream index 1; for
// transmitting it is the port in the order.
u16 securedPort(const Connect& c)
{
    return c.dir == kDirRx ? ntohs(ownRtpPortNet(c.port, (u8)(c.stream - 1))) : ntohs(c.peerPortNet);
}

void setupIpsec(const Connect& c)
{
    if (c.ipsec)
        va_SetupIpsec(c.port, (u8)(c.stream - 1), c.dir, securedAddr(c), securedPort(c), c.ipsecAlg, c.spi, c.ipsecKey,
                      c.secFlags);
}

// SRTP in the relay, for a peer other than the board itself.
void setupSrtp(Connect& c)
{
    // Key index 0 means SRTP was not chosen; a local loop does not pass through the relay.
    if (!c.keyIndex || c.self)
        return;
    c.srtp.port = c.port;
    c.srtp.addr = securedAddr(c);
    c.srtp.udpPort = securedPort(c);
    c.srtp.ssrc = c.ssrcHost;
    const char* dn = c.dir == kDirRx ? "RX" : "TX";
    // Read before the set-up call, so the log line can tell a renewed context from a first one.
    bool had = (gw_port(c.port).g_SavedSrtp[c.stream - 1].useFlag & c.dir) != 0;
    if (had) {
        int diff = CheckSrtpParam(c.stream, c.dir, &c.srtp);
        UT_LOG(UT_MOD_APP, 1, "if (%d) is 0, do not update srtp info\n", diff);
    }
    i32 r = SrtpSetupContext(c.port, c.stream, c.dir, &c.srtp, c.port);
    UT_LOG(UT_MOD_APP, 1,
           had ? "%d = 31. vm_CallSrtpSetup(port(%d/%d), %s, ssrc(%lx)SRTP_ADD)\n"
               : "%d = 30. vm_CallSrtpSetup(port(%d/%d), %s, ssrc(%lx)SRTP_ADD)\n",
           (int)r, c.port, c.stream, dn, (unsigned long)c.ssrcHost);
}

// The connection's first IP path: towards the relay (or the group), its headers, codec and
// SSRC words, then echo and jitter.
void openIpPath(GwPort& p, const Connect& c)
{
    u8 s0 = (u8)(c.stream - 1);
    p.g_IPEnable = 1;
    u16 src = ntohs(ownRtpPortNet(c.port, s0));
    u32 destIp = htonl(csp_getRelayIp());
    u16 dest = csp_getRelayPort(c.port, 0, s0);
    // Paging goes straight to the group, matching addRelayEntries, which makes no relay entry for
    // it.
    if (c.dir == kDirTx && c.mc) {
        destIp = c.peer;
        dest = ntohs(c.peerPortNet);
    }
    Set_PassThru_Cmd(c.port, PT_VOICE_OFF);
    logPaths(c.port, ntohl(destIp), dest, c.stream, src);
    Set_PassThru_Cmd(c.port, PT_VOICE_OFF);
    if (setIpHeader(c.port, destIp, dest, src) == 0)
        UT_LOG(UT_MOD_APP, 1, "VDSP_SetConnIpParams SUCCESS!!!\n");
    else
        UT_LOG(UT_MOD_APP, 1, "Error in sending Commands thru VDSP_SetConnIpParams\n");
    UT_LOG(UT_MOD_APP, 1, ">>>>>> VDSP_SetEthMac >>>>>>>\n");
    setEthHeader(c.port);
    // Remembered so that updateIpPath can see a later order's MAC as new.
    std::memcpy(p.g_oDestMacAddress, c.mac, 6);
    p.g_uSetCodecType = c.codec;
    // The codec goes in the high byte: codec 8 gives 0x0880.
    p.g_wPacket_Codec_Fifo5 = (u16)(c.codec * 256 + 0x80);
    u32 ssrc = c.ssrcLe;
    if (c.dir == kDirRx) {
        // A receive order does not say which SSRC the port sends with, so the call ID plus 1
        // serves until a transmit order brings its own. updateIpPath compares against this same
        // value.
        ssrc = p.g_dwCallID + 1;
        UT_LOG(UT_MOD_APP, 1, "SSRC >>>> 0x%08x\r\n", (unsigned)ssrc);
    }
    setSsrcWords(p, ssrc);
    Set_PassThru_Cmd(c.port, PT_TONE_RELAY_OFF);
    echoAndJitter(p);
}

// An IP path set up already takes a new MAC and a transmit stream's own SSRC; true when the
// voice is to open again.
bool updateIpPath(GwPort& p, const Connect& c)
{
    // A zero MAC means the order had none and the known one stays.
    if (!zeroMac(c.mac) && std::memcmp(c.mac, p.g_oDestMacAddress, 6) != 0)
        std::memcpy(p.g_oDestMacAddress, c.mac, 6);
    // A receive order changes nothing here, and neither does a transmit SSRC equal to the starting
    // value; the voice keeps running.
    if (c.dir != kDirTx || c.ssrcLe == p.g_dwCallID + 1)
        return false;
    setSsrcWords(p, c.ssrcLe);
    // The voice is closed here and opened again by Dev_Connect_Voice on the true returned, which
    // makes the DSP take the new SSRC words.
    Set_PassThru_Cmd(c.port, PT_VOICE_OFF);
    if (c.keyIndex)
        SetSrtpKey(c.keyIndex, c.port);
    return true;
}

// The IP path: both ports of the board joined in the DSP for a local loop, else opened or
// updated; true when the voice is to open with codec and SSRC.
bool setIpPath(GwPort& p, const Connect& c)
{
    if (c.self) {
        localLoop(c.port, c.peerPortNet, c.ssrcLe);
        // loopPath has already opened the voice on both ports, so the caller must not do it again.
        return false;
    }
    if (p.g_IPEnable)
        return updateIpPath(p, c);
    openIpPath(p, c);
    return true;
}

void setDtmfBypass(GwPort& p, const Connect& c, const u8* area, u16 n)
{
    const u8* db = IPKTS_GetIEFixed(area, n, kIeDtmfBypass, 1);
    // Acts on an element with value 0, and once: the flag keeps later orders from repeating the
    // commands. A missing element changes nothing.
    if (db && db[0] == 0 && !p.g_oDtmfBypass) {
        p.g_oDtmfBypass = 1;
        Set_PassThru_Cmd(c.port, PT_DTMF_MODE_OFF);
        Set_PassThru_Cmd(c.port, PT_TONE_BIT0_CLEAR);
    }
}

// The direction words; the first transmit of a stream holds transmission for a while (the
// service pass lets it go), and the packetization field takes the new value (a changed one
// must not mix with the old).
void holdStartAndSetWords(GwPort& p, const Connect& c)
{
    u8 connected = p.g_oConnectedRxTx[c.stream - 1];
    if (c.dir == kDirRx) {
        p.g_wPacket_Rx_Fifo5 &= (u16)~0x8000;
    } else if (!(connected & kDirTx)) {
        // Bit 0x0008 holds transmission and the counter gives its length, 20 ticks. A repeated
        // transmit order takes the branch below and releases the hold at once.
        p.g_wPacket_Tx_Fifo4 |= 0x0008;
        p.g_wTxDisabled = kTxHoldTicks;
    } else {
        p.g_wPacket_Tx_Fifo4 &= (u16)~0x0008;
    }
    // The low byte is kept and the high byte replaced. With 0x0038, g_TDMCodec 0, g_oVad set and
    // packetization 20 the result is 0x1478; an old packetization left in would be ORed with the
    // new one.
    p.g_wPacket_Tx_Fifo4 = (u16)((p.g_wPacket_Tx_Fifo4 & 0x00FF) | g_TDMCodec | (g_oVad ? 0x40 : 0) | (u16)c.pkt << 8);
    // A local loop still waiting for its partner has no path yet, so the words are not sent.
    if (p.g_IPEnable)
        Set_PassThru_Cmd(c.port, PT_VOICE_OPTIONS);
}

void markConnected(GwPort& p, const Connect& c)
{
    // Must stay the last step: takeStartWords, setGains and holdStartAndSetWords all need the
    // state from before this order.
    p.g_VoiceConnectedChan = 1;
    p.g_oConnectedRxTx[c.stream - 1] |= c.dir;
    g_uConnectPort = c.stream;
}

} // namespace

// Runs one connect order, for one stream in one direction; a two-way call takes two orders. Can be
// repeated for a connected stream, which then updates it.
void Dev_Connect_Voice(u32 portArg, const u8* area, u32 length)
{
    if (portArg >= GW_Ports() || portArg >= GW_VOICE_PORTS || !area)
        return;
    // The element search takes a 16-bit length, so a longer area is cut at 65,535 bytes instead of
    // wrapping to a small number.
    u16 n = length > 0xFFFF ? 0xFFFF : (u16)length;
    GwPort& p = gw_port(portArg);
    Connect c;
    std::memset(&c, 0, sizeof c);
    c.port = (u8)portArg;

    if (!readPeerAddress(p, c, area, n))
        return;
    readPeerMac(c, area, n);
    readCodecAndSsrc(c, area, n);
    if (!chooseSrtpOrIpsec(c, area, n))
        return;
    // The first step that drops a connection or stores the new peer. All refusals come before it,
    // so a refused order leaves both as they were.
    renewOnChangedPeer(p, c);
    takeStartWords(p);
    createConnection(p, c);
    joinPagingGroup(c);
    setGains(p, c, area, n);
    recordStream(p, c);
    addRelayEntries(p, c);
    setupIpsec(c);
    setupSrtp(c);
    if (setIpPath(p, c))
        Set_PassThru_Cmd(c.port, PT_VOICE_OPEN);
    setDtmfBypass(p, c, area, n);
    holdStartAndSetWords(p, c);
    markConnected(p, c);
}

// Ends one direction of one stream. The DSP connection itself is kept, so a later connect order
// can use it again.
void Dev_Disconnect_Voice(u32 portArg, const u8* area, u32 length)
{
    if (portArg >= GW_Ports() || portArg >= GW_VOICE_PORTS || !area)
        return;
    u8 port = (u8)portArg;
    u16 n = length > 0xFFFF ? 0xFFFF : (u16)length;
    const u8* sd = IPKTS_GetIEFixed(area, n, kIeStream, 2);
    if (!sd || (sd[0] != 1 && sd[0] != 2))
        return;
    u8 stream = sd[0], dir = sd[1];
    if (dir != kDirRx && dir != kDirTx) {
        mt_printf("Dev_Disconnect_Voice [port=%d] : direction %u refused\r\n", port, (unsigned)dir);
        return;
    }
    u8 s0 = (u8)(stream - 1);
    gw_port(port).g_oConnectedRxTx[s0] &= (u8)~dir;
    bool hasConn = gw_port(port).g_uiConId >= 0;
    // The two streams share the port's transmit and receive words, so a direction is switched off
    // in the DSP only when neither stream uses it. If stream 2 still transmits, ending transmit on
    // stream 1 leaves the word alone.
    u8 both = (u8)(gw_port(port).g_oConnectedRxTx[0] | gw_port(port).g_oConnectedRxTx[1]);
    if (dir == kDirTx && !(both & kDirTx) && hasConn) {
        gw_port(port).g_wPacket_Tx_Fifo4 |= 0x0008;
        Set_PassThru_Cmd(port, PT_VOICE_OPTIONS);
    } else if (dir == kDirRx && !(both & kDirRx) && hasConn) {
        gw_port(port).g_wPacket_Rx_Fifo5 |= 0x8000;
        Set_PassThru_Cmd(port, PT_VOICE_OPTIONS);
    }
    // The 0 before the last argument marks a removal, where addRelayEntries passes 1; address,
    // port and MAC are not needed for it.
    va_updateRelay(port, 0, 0, nullptr, stream, dir, 0, 0);
    va_SetupIpsec(port, s0, dir, 0, 0, 0, 0, nullptr, 0);
    // SrtpDeleteStream takes no direction, so it waits until both directions of the stream have
    // ended. The saved SSRCs are logged before the call.
    if (gw_port(port).g_oConnectedRxTx[s0] == 0) {
        const SavedSrtp& sv = gw_port(port).g_SavedSrtp[s0];
        UT_LOG(UT_MOD_APP, 1, "SavedSrtp[%d][%d].UseFlag= %d\n", port, s0, (int)sv.useFlag);
        if (sv.useFlag & 1)
            UT_LOG(UT_MOD_APP, 1, "%d = 43. vm_CallSrtpSetup(port(%d/%d),  RX, ssrc(%lx), SRTP_DELETE)\n", 0, port,
                   stream, (unsigned long)sv.rx.ssrc);
        if (sv.useFlag & 2)
            UT_LOG(UT_MOD_APP, 1, "%d = 44. vm_CallSrtpSetup(port(%d/%d), TX, ssrc(%lx), SRTP_DELETE)\n", 0, port,
                   stream, (unsigned long)sv.tx.ssrc);
        SrtpDeleteStream(port, stream);
    }
}

// Copies an order's element area with the SPI and key values zeroed; types and lengths stay, so
// the copy can still be walked. The out buffer must hold n bytes.
void GW_RedactConnectArea(const u8* area, u16 n, u8* out)
{
    if (!area || !out)
        return;
    std::memcpy(out, area, n);
    // walked as the element search walks it: types above 127 are single bytes
    u32 off = 0;
    while (off < n) {
        u8 t = out[off];
        if (t > 127) {
            off++;
            continue;
        }
        // A type byte at the very end has no length byte to read.
        if (off + 1 >= n)
            break;
        u32 len = out[off + 1];
        if (t == kIeSpi || t == kIeKey) {
            // Stops at the end of the area when the length claims more: with n 10, an element at 0
            // of length 24 is cleared from byte 2 up to byte 9.
            u32 end = off + 2 + len > n ? n : off + 2 + len;
            std::memset(out + off + 2, 0, end - (off + 2));
        }
        // Moves past type, length and value: a 24-byte key at offset 0 puts the next element at
        // 26. Even length 0 advances by 2, so the walk ends.
        off += len + 2;
    }
}
