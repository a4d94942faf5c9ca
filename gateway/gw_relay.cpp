// The media relay, its multicast relays, IPsec associations, key decryption and the DSP's
// packet rules.
#include "gateway/gw_relay.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gateway/gw_passthru.h"
#include "gateway/gw_startup.h"
#include "platform/board_dev.h"
#include "platform/board_sock.h"
#include "platform/board_state.h"
#include "vdsp/ut_log.h"

// Descriptor the relay requests go through; while it is negative, RelayIoctl and bindSocket fail
// with EBADF without calling the driver.
int g_fdIpFilter = -1;

namespace {

constexpr u32 kRelayIp = 0x10000001;
constexpr u8 kRelayMac[6] = {0, 0, 0, 0, 0, 1};
constexpr u32 kModeSsrc = 0x2; // mode bit of the SSRC filter
constexpr u32 kNoSsrc = 0xFFFFFFFF;
constexpr u8 kModule = 5; // the application's log module

// Host-order fields, byte by byte.
void put32(u8* rec, size_t off, u32 v) { std::memcpy(rec + off, &v, 4); }
void put16(u8* rec, size_t off, u16 v) { std::memcpy(rec + off, &v, 2); }
u32 get32(const u8* rec, size_t off)
{
    u32 v;
    std::memcpy(&v, rec + off, 4);
    return v;
}

// Converted on each call, so an address change reaches the next entry; the endpoint records hold
// host order.
u32 boardAddr() { return ntohl(RdPsysHostIpAddr()); }
const u8* boardMac() { return g_oMacAddress; }

u8 channelCount() { return MAX_DEV_NO < RELAY_CHANNELS ? MAX_DEV_NO : (u8)RELAY_CHANNELS; }

// Must follow the request directly, before another library call can change errno.
int result(int rc) { return rc < 0 ? -errno : 0; }

// Binds through the filter driver rather than bind(); address and port are host order, and the
// relay's MAC is used even for network-side sockets.
int bindSocket(int sock, u32 flags, u32 addr, u16 port)
{
    u8 rec[RELAY_BIND_LEN] = {0};
    put32(rec, 0, (u32)sock);
    put32(rec, 4, flags);
    put32(rec, 8, addr);
    put16(rec, 12, port);
    rec[16] = 6;
    std::memcpy(rec + 17, kRelayMac, 6);
    if (g_fdIpFilter < 0 || sock < 0) {
        errno = EBADF;
        return -1;
    }
    return brd_ioctl_sock(g_fdIpFilter, IOCTL_RELAY_BIND, sock, rec, sizeof rec);
}

// Writes *mode only on success, so callers preset it; the answer comes back in the same record at
// offset 20.
int getMode(int sock, u32* mode)
{
    u8 rec[RELAY_MODE_LEN] = {0};
    put32(rec, 0, (u32)sock);
    if (RelayIoctl(IOCTL_GET_RELAY, rec, sizeof rec) < 0)
        return -1;
    *mode = get32(rec, 20);
    return 0;
}

int wordRequest(unsigned code, int sock, u32 word)
{
    u8 rec[RELAY_WORD_LEN] = {0};
    put32(rec, 0, (u32)sock);
    put32(rec, 4, word);
    return RelayIoctl(code, rec, sizeof rec);
}

// Adds an entry for packets arriving on recvSock. Addresses and ports are host order, and each MAC
// follows its length byte 6. kind is 2 towards the DSP and 1 towards the network. delEntry later
// names the entry by socket, destination address and destination port.
int addEntry(int recvSock, u32 rtcp, u32 srcAddr, u16 srcPort, const u8* srcMac, u32 dstAddr, u16 dstPort,
             const u8* dstMac, u8 tos, u32 kind)
{
    u8 rec[RELAY_ADD_LEN] = {0};
    put32(rec, 0, (u32)recvSock);
    put32(rec, 4, rtcp);
    put32(rec, 8, srcAddr);
    put16(rec, 12, srcPort);
    rec[16] = 6;
    std::memcpy(rec + 17, srcMac, 6);
    put32(rec, 24, dstAddr);
    put16(rec, 28, dstPort);
    rec[32] = 6;
    std::memcpy(rec + 33, dstMac, 6);
    rec[40] = tos;
    rec[41] = 0x80;
    put32(rec, 44, kind);
    return result(RelayIoctl(IOCTL_RELAY_ADD, rec, sizeof rec));
}

int delEntry(int recvSock, u32 dstAddr, u16 dstPort)
{
    u8 rec[RELAY_DEL_LEN] = {0};
    put32(rec, 0, (u32)recvSock);
    put32(rec, 4, dstAddr);
    put16(rec, 8, dstPort);
    return result(RelayIoctl(IOCTL_RELAY_DEL, rec, sizeof rec));
}

// While a channel holds a multicast relay, its socket stands in for the unicast receive sockets in
// the four functions below.
bool hasMC(u8 ch) { return gw_port(ch).g_stRelayMC.sock != -1; }

// Entry towards the DSP (receive direction).
int relayAddRemote(u8 ch, u8 s, u8 rtcp, u32 ssrc)
{
    RelayEndpoint& ep = gw_port(ch).g_tblDspInfo.ep[s][rtcp];
    int recv = hasMC(ch) ? gw_port(ch).g_stRelayMC.sock : ep.sock;
    if (!ep.boardAddr || !ep.boardPort) {
        printf("[VP] va_relayAddRemote : fd=%d, %s, null address:%08x-%d\n\r", recv, rtcp ? "rtcp" : "rtp",
               ep.boardAddr, ep.boardPort);
        return 0;
    }
    if (ssrc != kNoSsrc) {
        // The mode is read first and the SSRC stored before the filter bit goes on, so the filter
        // does not start with an old SSRC. A mode of 0x30 is sent back as 0x32.
        u32 mode = 0;
        if (getMode(recv, &mode) < 0 || wordRequest(IOCTL_SET_RELAY_SSRC, recv, ssrc) < 0)
            return -errno;
        wordRequest(IOCTL_SET_RELAY, recv, mode | kModeSsrc);
    }
    return addEntry(recv, rtcp, kRelayIp, csp_getRelayPort(ch, rtcp, s), kRelayMac, ep.boardAddr, ep.boardPort,
                    ep.boardMac, ep.tos, 2);
}

// Entry towards the network (transmit direction).
int relayAddDsp(u8 ch, u8 s, u8 rtcp)
{
    RelayEndpoint& ep = gw_port(ch).g_tblDspInfo.ep[s][rtcp];
    int recv = hasMC(ch) ? gw_port(ch).g_stRelayMC.sock : gw_port(ch).g_tblDspInfo.dsp[s][rtcp].sock;
    if (!ep.peerAddr || !ep.peerPort) {
        printf("[VP] va_relayAddDsp : fd=%d, %s, null address:%08x-%d\n\r", recv, rtcp ? "rtcp" : "rtp", ep.peerAddr,
               ep.peerPort);
        return 0;
    }
    return addEntry(recv, rtcp, ep.boardAddr, ep.boardPort, ep.boardMac, ep.peerAddr, ep.peerPort, ep.peerMac, ep.tos,
                    1);
}

int relayDelRemote(u8 ch, u8 s, u8 rtcp)
{
    RelayEndpoint& ep = gw_port(ch).g_tblDspInfo.ep[s][rtcp];
    int recv = hasMC(ch) ? gw_port(ch).g_stRelayMC.sock : ep.sock;
    int rc = delEntry(recv, ep.boardAddr, ep.boardPort);
    // The SSRC filter is set on the socket, not in the entry, so it is cleared separately;
    // otherwise the next stream on this socket would still be filtered by the old SSRC.
    u32 mode = 0;
    if (getMode(recv, &mode) == 0 && (mode & kModeSsrc))
        wordRequest(IOCTL_SET_RELAY, recv, mode & ~kModeSsrc);
    return rc;
}

int relayDelDsp(u8 ch, u8 s, u8 rtcp)
{
    RelayEndpoint& ep = gw_port(ch).g_tblDspInfo.ep[s][rtcp];
    int recv = hasMC(ch) ? gw_port(ch).g_stRelayMC.sock : gw_port(ch).g_tblDspInfo.dsp[s][rtcp].sock;
    return delEntry(recv, ep.peerAddr, ep.peerPort);
}

void initRecord(u8 ch)
{
    RelayDspInfo& d = gw_port(ch).g_tblDspInfo;
    // After the clearing the sockets need -1, since 0 is a valid descriptor. dirs starts at 4:
    // switching receive on gives 5, and transmit as well gives 7.
    std::memset(&d, 0, sizeof d);
    d.dirs = 4;
    d.channel = ch;
    d.dspId = ch;
    for (int s = 0; s < 2; s++)
        for (int r = 0; r < 2; r++) {
            d.ep[s][r].sock = -1;
            d.dsp[s][r].sock = -1;
        }
}

// IPsec: 0 ok, else the failing request's errno.
int sendSa(u32 op, u32 addr, u16 port, u32 spi, u32 alg, const u8* key, u32 keyLen)
{
    // Adds or deletes one association; a delete passes alg 0 and no key. Unlike result(), the
    // errno comes back positive.
    IpsecSaReq req;
    std::memset(&req, 0, sizeof req);
    req.op = op;
    req.addr = addr;
    req.port = port;
    req.spi = spi;
    req.alg = alg;
    if (key && keyLen)
        std::memcpy(req.key, key, keyLen < sizeof req.key ? keyLen : sizeof req.key);
    req.keyLen = keyLen;
    req.blockLen = 8;
    int rc = RelayIoctl(IOCTL_IPSEC_SA, &req, sizeof req) < 0 ? errno : 0;
    std::memset(req.key, 0, sizeof req.key); // the key does not linger on the stack
    return rc;
}

// Index selected last, -1 when unknown; it lets vdsp_selectNIF skip the command when the index has
// not changed.
int s_lastNIF = -1;
const u16 kNif[6] = {1, 2, 5, 16, 17, 18};

} // namespace

int RelayIoctl(unsigned code, void* rec, size_t len)
{
    if (g_fdIpFilter < 0) {
        errno = EBADF;
        return -1;
    }
    return brd_ioctl_rec(g_fdIpFilter, code, rec, len);
}

u32 csp_getRelayIp() { return kRelayIp; }

int csp_getRelayMac(u8* mac)
{
    if (mac)
        std::memcpy(mac, kRelayMac, 6);
    return 6;
}

// Four consecutive ports per channel: RTP even, RTCP one above, the second stream two above the
// first. Channel 3, RTCP, stream0 1 gives 50000 + 12 + 2 + 1 = 50015.
u16 csp_getRelayPort(u8 channel, u8 rtcp, u8 stream0)
{
    return (u16)(50000 + 4 * channel + 2 * stream0 + (rtcp ? 1 : 0));
}

// The same scheme on the network side: channel 3, RTCP, stream0 0 gives 8002 + 12 + 1 = 8015.
u16 csp_getRelayPort_Remote(u8 channel, u8 rtcp, u8 stream0)
{
    return (u16)(8002 + 4 * channel + 2 * stream0 + (rtcp ? 1 : 0));
}

u32 RdPsysHostIpAddr() { return g_dwLocalIpAddr; }

RelayDspInfo* va_getDspInfo(u8 channel) { return channel < channelCount() ? &gw_port(channel).g_tblDspInfo : nullptr; }

u32 va_assignDspId(u8 channel, RelayDspInfo* info)
{
    if (info)
        info->dspId = channel;
    return channel;
}

void va_CreateChannel(u8 channel)
{
    if (channel < RELAY_CHANNELS)
        va_assignDspId(channel, &gw_port(channel).g_tblDspInfo);
}

u32 va_virtualCID(u8 channel) { return channel < MAX_DEV_NO ? (u32)channel + MAX_DEV_NO : 0xFFFFFFFF; }

int create_RtpSocket() { return brd_udp_socket(); }

// Announces both port ranges to the driver, closes the sockets of an earlier set-up, then opens
// and binds eight per channel: two streams, RTP and RTCP, on the DSP and network sides. The ranges
// end at the last port the port functions give: with 8 channels, 50000 to 50031 and 8002 to 8033.
int csp_initRelay(u8 channels)
{
    if (channels > RELAY_CHANNELS)
        channels = RELAY_CHANNELS;
    u8 rec[RELAY_INIT_LEN] = {0};
    put32(rec, 0, 2);
    put32(rec, 8, kRelayIp);
    put16(rec, 12, 50000);
    put16(rec, 14, (u16)(49999 + 4 * channels));
    put32(rec, 20, boardAddr());
    put16(rec, 24, 8002);
    put16(rec, 26, (u16)(8001 + 4 * channels));
    RelayIoctl(IOCTL_RELAY_INIT, rec, sizeof rec);
    // Port records begin zeroed, and 0 passes the >= 0 tests below, so without this flag the first
    // run would close descriptor 0.
    static bool s_up = false;
    // Runs to RELAY_CHANNELS rather than channels, so a later set-up with fewer channels also
    // closes the sockets of those dropped.
    for (u8 ch = 0; ch < RELAY_CHANNELS; ch++) {
        // A second set-up must not leave the first one's sockets open.
        for (int s = 0; s < 2 && s_up; s++)
            for (int r = 0; r < 2; r++) {
                if (gw_port(ch).g_tblDspInfo.ep[s][r].sock >= 0)
                    brd_sock_close(gw_port(ch).g_tblDspInfo.ep[s][r].sock);
                if (gw_port(ch).g_tblDspInfo.dsp[s][r].sock >= 0)
                    brd_sock_close(gw_port(ch).g_tblDspInfo.dsp[s][r].sock);
            }
        initRecord(ch);
    }
    s_up = true;
    for (u8 ch = 0; ch < channels; ch++) {
        RelayDspInfo& d = gw_port(ch).g_tblDspInfo;
        for (u8 s = 0; s < 2; s++)
            for (u8 r = 0; r < 2; r++) {
                d.dsp[s][r].sock = create_RtpSocket();
                d.dsp[s][r].channel = ch;
                bindSocket(d.dsp[s][r].sock, r ? 0x30 : 0x20, kRelayIp, csp_getRelayPort(ch, r, s));
            }
        for (u8 s = 0; s < 2; s++)
            for (u8 r = 0; r < 2; r++) {
                d.ep[s][r].sock = create_RtpSocket();
                bindSocket(d.ep[s][r].sock, r ? 0x30 : 0x20, boardAddr(), csp_getRelayPort_Remote(ch, r, s));
            }
        gw_port(ch).g_stRelayMC.sock = -1;
        for (u8 s = 0; s < 2; s++) {
            gw_port(ch).g_dwIPSecSPI_Rx[s] = IpsecRecord{0, 0, 0};
            gw_port(ch).g_dwIPSecSPI_Tx[s] = IpsecRecord{0, 0, 0};
        }
    }
    return 0;
}

// Switches one direction of one stream on or off. Direction 1 receives and uses ssrc; direction 2
// transmits and uses the peer's values, with address and port in network order. Switching on an
// active direction replaces its entries. A bad channel, stream or direction gives -EINVAL.
int va_updateRelay(u8 channel, u32 peerAddr, u16 peerPort, const u8* peerMac, u8 stream, u8 direction, u32 on, u32 ssrc)
{
    if (channel >= channelCount() || (stream != 1 && stream != 2) || (direction != 1 && direction != 2))
        return -EINVAL;
    RelayDspInfo& d = gw_port(channel).g_tblDspInfo;
    u8 s = (u8)(stream - 1);
    RelayEndpoint& rtp = d.ep[s][0];
    RelayEndpoint& rtcp = d.ep[s][1];
    // With a multicast relay, RTP and RTCP would resolve to the same socket, so just the RTP entry
    // is added or deleted.
    bool mc = hasMC(channel);
    u32 bit = direction == 1 ? 1u : 2u;
    u16 own = csp_getRelayPort_Remote(channel, 0, s);
    // DSCP fills the upper six bits of the TOS byte: 46 becomes 184.
    u8 tos = (u8)(g_ucDSCP * 4);
    static const u8 kZeroMac[6] = {0};
    if (!peerMac)
        peerMac = kZeroMac;
    if (!on) {
        if (direction == 1) {
            relayDelRemote(channel, s, 0);
            if (!mc)
                relayDelRemote(channel, s, 1);
        } else {
            relayDelDsp(channel, s, 0);
            if (!mc)
                relayDelDsp(channel, s, 1);
            rtp.txEntry = 0;
            rtcp.txEntry = 0;
        }
        rtp.dirs &= ~bit;
        d.dirs &= ~bit;
        return 0;
    }
    if (direction == 1) {
        // Old entries go first, while the record still holds the address and port they were added
        // with; the delete request is built from those fields. The transmit branch keeps the same
        // order.
        if (rtp.dirs & 1) {
            relayDelRemote(channel, s, 0);
            if (!mc)
                relayDelRemote(channel, s, 1);
        }
        rtp.boardAddr = rtcp.boardAddr = boardAddr();
        rtp.boardPort = own;
        rtcp.boardPort = (u16)(own + 1);
        std::memcpy(rtp.boardMac, boardMac(), 6);
        std::memcpy(rtcp.boardMac, boardMac(), 6);
        rtp.tos = rtcp.tos = tos;
        rtp.dirs |= 1;
        relayAddRemote(channel, s, 0, ssrc);
        if (!mc)
            relayAddRemote(channel, s, 1, ssrc);
    } else {
        if (rtp.dirs & 2) {
            relayDelDsp(channel, s, 0);
            if (!mc)
                relayDelDsp(channel, s, 1);
        }
        // Host order is needed before adding 1 for RTCP; on a little-endian machine, adding to the
        // network-order value would change the wrong byte. Port 5004 gives RTCP 5005.
        u16 port = ntohs(peerPort);
        rtp.boardAddr = rtcp.boardAddr = boardAddr();
        rtp.boardPort = own;
        rtcp.boardPort = (u16)(own + 1);
        rtp.peerAddr = rtcp.peerAddr = ntohl(peerAddr);
        rtp.peerPort = port;
        rtcp.peerPort = (u16)(port + 1);
        std::memcpy(rtp.boardMac, boardMac(), 6);
        std::memcpy(rtcp.boardMac, boardMac(), 6);
        std::memcpy(rtp.peerMac, peerMac, 6);
        std::memcpy(rtcp.peerMac, peerMac, 6);
        rtp.txEntry = rtcp.txEntry = 1;
        rtp.tos = rtcp.tos = tos;
        rtp.dirs |= 2;
        relayAddDsp(channel, s, 0);
        if (!mc)
            relayAddDsp(channel, s, 1);
    }
    d.dirs |= bit;
    return 0;
}

// Lifts the SSRC filter from the stream's network-side RTP socket while its relay entry stays. Bad
// arguments are ignored with 0.
int va_updateRealyClearSSRC(u8 channel, u8 stream)
{
    if (channel >= channelCount() || (stream != 1 && stream != 2))
        return 0;
    int sock = gw_port(channel).g_tblDspInfo.ep[stream - 1][0].sock;
    u32 mode = 0;
    getMode(sock, &mode);
    UT_LOG(kModule, 6, "......  IOCTL_GET_RELAY : get.mode = %08x\n", mode);
    mode &= ~kModeSsrc;
    wordRequest(IOCTL_SET_RELAY, sock, mode);
    UT_LOG(kModule, 6, "......  IOCTL_SET_RELAY : set.mode = %08x\n", mode);
    return 0;
}

int freeRelayAll()
{
    u8 rec[6] = {0};
    return result(RelayIoctl(IOCTL_RELAY_FREE_ALL, rec, sizeof rec));
}

// Both directions are tried even when the first fails, and a failure of either is still returned.
int freeCryptAll()
{
    int rc = 0;
    for (u32 dir = 0; dir < 2; dir++) {
        u8 rec[8] = {0};
        put32(rec, 0, dir);
        if (RelayIoctl(IOCTL_CRYPT_FREE_ALL, rec, sizeof rec) < 0)
            rc = -errno;
    }
    return rc;
}

// Joins a channel to a multicast relay; channels on the same group and port share one socket.
// group and port come in network order and are converted for the request. Errors are positive
// errno values, unlike those of va_updateRelay.
int csp_allocRelay_MC(u8 channel, u32 group, u16 port, const u8* groupMac, u8 direction, u8 stream0)
{
    if (channel >= channelCount() || stream0 > 1)
        return EINVAL;
    RelayMC& mine = gw_port(channel).g_stRelayMC;
    // A channel moving to another group gives up the relay it holds first.
    if (mine.sock != -1 && (mine.group != group || mine.port != port))
        csp_freeRelay_MC(channel);
    int sock = -1;
    // The search includes the channel itself, so repeating a call for the same group reuses its
    // own socket.
    for (u8 i = 0; i < channelCount(); i++)
        if (gw_port(i).g_stRelayMC.sock != -1 && gw_port(i).g_stRelayMC.group == group &&
            gw_port(i).g_stRelayMC.port == port) {
            sock = gw_port(i).g_stRelayMC.sock;
            break;
        }
    bool created = false;
    if (sock < 0) {
        sock = create_RtpSocket();
        if (sock < 0)
            return errno;
        created = true;
    }
    mine.sock = sock;
    mine.dir = direction;
    mine.stream = stream0;
    mine.group = group;
    mine.port = port;
    static const u8 kZeroMac[6] = {0};
    u8 rec[RELAY_MC_LEN] = {0};
    bool tx = direction == 2;
    put32(rec, 0, (u32)sock);
    put32(rec, 4, tx ? 12 : 0);
    put32(rec, 8, ntohl(group));
    put16(rec, 12, ntohs(port));
    rec[16] = 6;
    std::memcpy(rec + 17, groupMac ? groupMac : kZeroMac, 6);
    if (tx) {
        put32(rec, 24, boardAddr());
        put16(rec, 28, csp_getRelayPort_Remote(channel, 0, stream0));
        rec[32] = 6;
        std::memcpy(rec + 33, boardMac(), 6);
    }
    if (g_fdIpFilter < 0)
        return EBADF;
    if (brd_ioctl_sock(g_fdIpFilter, IOCTL_RELAY_MC_ADD, sock, rec, sizeof rec) < 0) {
        int e = errno;
        // Closes the socket only if this call opened it; a reused one may still serve other
        // channels.
        if (created) {
            brd_sock_close(sock);
            mine.sock = -1;
        }
        return e;
    }
    return 0;
}

// Gives up the channel's share. The last holder deletes the relay and closes the socket; a channel
// that holds none gets 0.
int csp_freeRelay_MC(u8 channel)
{
    if (channel >= channelCount())
        return EINVAL;
    RelayMC& mine = gw_port(channel).g_stRelayMC;
    int rc = 0;
    bool shared = false;
    for (u8 i = 0; i < channelCount(); i++)
        if (i != channel && mine.sock != -1 && gw_port(i).g_stRelayMC.sock == mine.sock)
            shared = true;
    if (!shared && mine.sock != -1) {
        u8 rec[24] = {0};
        bool tx = mine.dir == 2;
        put32(rec, 0, (u32)mine.sock);
        put32(rec, 4, tx ? 12 : 0);
        if (tx) {
            put32(rec, 8, boardAddr());
            put16(rec, 12, csp_getRelayPort_Remote(channel, 0, mine.stream));
            rec[16] = 6;
            std::memcpy(rec + 17, boardMac(), 6);
        }
        // The request comes before the close because it names the descriptor, and the system may
        // hand a closed number to another file.
        if (RelayIoctl(IOCTL_RELAY_MC_DEL, rec, sizeof rec) < 0)
            rc = errno;
        brd_sock_close(mine.sock);
    }
    mine = RelayMC{-1, 0, 0, 0, 0};
    return rc;
}

// For each direction in dirBits (bit 0 receive, bit 1 transmit), a nonzero spi adds associations
// for port and port + 1, the RTP and RTCP pair, and spi 0 deletes the recorded ones. A given key
// must hold 8 bytes, or 24 when algorithm is 2.
void va_SetupIpsec(u8 channel, u8 stream0, u8 dirBits, u32 addr, u16 port, u8 algorithm, u32 spi, const u8* key,
                   u8 secFlags)
{
    if (channel >= channelCount() || stream0 > 1)
        return;
    for (u32 dir = 0; dir < 2; dir++) {
        if (!(dirBits & (1u << dir)))
            continue;
        GwPort& gwp = gw_port(channel);
        IpsecRecord& rec = (dir ? gwp.g_dwIPSecSPI_Tx : gwp.g_dwIPSecSPI_Rx)[stream0];
        if (spi == 0 && rec.spi == 0)
            continue;
        if (spi == 0) {
            // Deletes use the recorded address, port and SPI, since the caller's values need not
            // match what was added.
            sendSa(dir, rec.addr, rec.port, rec.spi, 0, nullptr, 0);
            if (sendSa(dir, rec.addr, (u16)(rec.port + 1), rec.spi, 0, nullptr, 0) == 0)
                rec.spi = 0;
            else
                printf(dir ? "TX delete Error!!!\r\n" : "RX delete Error!!!\r\n");
            continue;
        }
        // Transmit with flag 0x08 and address 0 gives 1 + 2 + 4 = 7; receive with neither gives 0.
        u32 op = dir + ((secFlags & 0x08) ? 2 : 0) + (addr == 0 ? 4 : 0);
        bool tdes = algorithm == 2;
        u32 alg = tdes ? 0x10002 : 0x8002;
        u32 keyLen = tdes ? 24 : 8;
        u8 keyBytes[24] = {0};
        if (key)
            std::memcpy(keyBytes, key, keyLen);
        sendSa(op, addr, port, spi, alg, keyBytes, keyLen);
        if (sendSa(op, addr, (u16)(port + 1), spi, alg, keyBytes, keyLen) == 0)
            rec = IpsecRecord{spi, addr, port};
    }
}

// Passes up to VPN_CRYPT_DATA bytes through the driver's cipher, op 17 to encrypt and 18 to
// decrypt. mode 1 to 5 picks the algorithm and key length from the tables, whose entry 0 is a
// filler. Bad arguments give -1, a failed request its positive errno; output is written only on
// success.
int vm_VpnMakeKey(const u8* input, u8* output, u32 length, const u8* key, const u8* iv, u8 mode, u8 encrypt)
{
    static const u32 kAlg[6] = {0, 0x8000, 0x10000, 0x100000, 0x100000, 0x100000};
    static const u32 kKeyLen[6] = {0, 8, 24, 16, 24, 32};
    if (mode < 1 || mode > 5 || length > VPN_CRYPT_DATA || (length && (!input || !output)))
        return -1;
    static VpnCryptReq req; // main thread only; 4 KB kept off the stack
    // The static record keeps its contents between calls, so it is cleared lest an earlier key, IV
    // or input be reused.
    std::memset(&req, 0, sizeof req);
    req.op = encrypt ? 17 : 18;
    req.alg = kAlg[mode] | 2;
    if (length)
        std::memcpy(req.input, input, length);
    req.length = length;
    u32 keyLen = kKeyLen[mode];
    // The key is read as text up to its first zero byte and repeated to fill the length: "abc" in
    // mode 1 becomes "abcabcab".
    size_t textLen = key ? strnlen((const char*)key, keyLen) : 0;
    for (u32 i = 0; textLen && i < keyLen; i++)
        req.key[i] = key[i % textLen];
    req.keyLen = keyLen;
    if (iv)
        std::memcpy(req.iv, iv, 8);
    req.ivLen = 8;
    if (RelayIoctl(IOCTL_CRYPT, &req, sizeof req) < 0)
        return errno;
    if (length)
        std::memcpy(output, req.output, length);
    return 0;
}

// Makes the next vdsp_selectNIF send its command even for the index already selected.
void vdsp_resetNIF() { s_lastNIF = -1; }

// Index 2 maps to 5 and sends 5, 1, 0; index 3 maps to 16 and sends 16, 0, 0. An index above 5
// gives -1 and leaves the selection as it was.
int vdsp_selectNIF(u8 index)
{
    if ((int)index == s_lastNIF)
        return 0;
    if (index > 5)
        return -1;
    u16 nif = kNif[index];
    const u16 words[3] = {nif, (u16)(nif == 5 ? 1 : 0), 0};
    Set_PassThru_Cmd_DeviceWords(PT_NET_ITF_SELECT, words, 3);
    s_lastNIF = index;
    return 0;
}

// Selects the interface first, then replaces the first 13 words of the packet rule row. first and
// last each follow a zero word, as a port needs just 16 bits of the 32-bit pair.
int vdsp_setupRtpPortRange(u8 index, u16 first, u16 last)
{
    vdsp_selectNIF(index);
    const u16 words[13] = {0x0901, 1, 2, 0, 0xFFFF, 0, first, 0, last, 1, 5, 1, 0};
    Set_PassThru_Cmd_DeviceWords(PT_PACKET_RULE, words, 13);
    return 0;
}

// Sends two rules, one for the address and one for the port range. The address is split into
// halves and given twice, where the port rule has first and last, so the range is one address:
// 0x0A000102 gives 0x0A00, 0x0102 both times.
int vdsp_pktRuleConfigDestIpUdpPort(u8 index, u32 addr, u16 first, u16 last)
{
    vdsp_selectNIF(index);
    u16 hi = (u16)(addr >> 16), lo = (u16)addr;
    const u16 ipWords[13] = {0x0301, 1, 0x0010, 0xFFFF, 0xFFFF, hi, lo, hi, lo, 2, 0x0900, 0, 0};
    Set_PassThru_Cmd_DeviceWords(PT_PACKET_RULE, ipWords, 13);
    const u16 portWords[13] = {0x0901, 1, 2, 0, 0xFFFF, 0, first, 0, last, 1, 5, 1, 0};
    Set_PassThru_Cmd_DeviceWords(PT_PACKET_RULE, portWords, 13);
    return 0;
}

// The second word follows dest as in vdsp_selectNIF: 1 for destination 5, otherwise 0.
int vdsp_setDefaultDest(u8 index, u16 dest)
{
    vdsp_selectNIF(index);
    const u16 words[3] = {dest, (u16)(dest == 5 ? 1 : 0), 0};
    Set_PassThru_Cmd_DeviceWords(PT_DEFAULT_DEST, words, 3);
    return 0;
}

// As vdsp_setDefaultDest, but the packet class goes in front, so the word that marks destination 5
// moves to third place.
int vdsp_setDefaultPktDest(u8 index, u16 pktClass, u16 dest)
{
    vdsp_selectNIF(index);
    const u16 words[4] = {pktClass, dest, (u16)(dest == 5 ? 1 : 0), 0};
    Set_PassThru_Cmd_DeviceWords(PT_DEFAULT_PKT_DEST, words, 4);
    return 0;
}
