// The media relay end to end against simboard's relay device: every request record as the
// relay sees it, forwarding both ways with and without the SSRC filter, multicast relays
// shared between ports, IPsec on a stream (decoded by tshark with the keys, and received
// from an ESP sender of the test's own), key decryption vectors, refused records and the
// relay texts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/gw_port.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_startup.h"
#include "platform/board_dev.h"
#include "platform/board_state.h"
#include "sim/sim_test_board.h"
#include "gateway/test/relay_test_util.h"

namespace {

using namespace relay_test;

// Drives the relay calls on a simulated board and checks them from two sides: the request records
// the relay device logged, and the datagrams that arrive at ordinary UDP sockets. A test calls
// csp_initRelay first, since that binds the relay's sockets, then sets entries with va_updateRelay
// and sends as the DSP or as the peer. The log is read with req(n), where 1 is the newest record,
// and "relay clear" empties it, so the numbers count from the last clear. Expected records are
// built as hex text in little-endian pieces; mac() writes a hardware address the way the records
// carry it, a 06 and then the six bytes.
std::string mac(const u8* m) { return "06" + hex(m, 6); }

// Reads two digits at a time. An odd last digit is dropped, and comparing i + 1 with the size
// keeps an empty string out of the loop, where size() - 1 would wrap around. A pair such as "zz"
// makes stoul throw.
std::vector<u8> unhex(const std::string& s)
{
    std::vector<u8> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back((u8)std::stoul(s.substr(i, 2), nullptr, 16));
    return v;
}

// Adds nothing to its base; it gives these tests the suite name Relay.
class Relay : public RelayBoardTest {};

} // namespace

TEST_F(Relay, PortsOfChannelsAndStreams)
{
    // A channel takes four ports in a row on either side, two streams with RTP and then RTCP: base
    // + 4 * ch + 2 * stream0 + rtcp, with base 50000 towards the DSP and 8002 towards the network.
    // Channel 3, stream 1, RTCP gives 50000 + 12 + 2 + 1 = 50015 and 8017.
    struct Row {
        u8 ch, rtcp, stream0;
        u16 dsp, net;
    } rows[] = {{0, 0, 0, 50000, 8002}, {0, 1, 0, 50001, 8003}, {0, 0, 1, 50002, 8004},
                {3, 0, 1, 50014, 8016}, {3, 1, 1, 50015, 8017}, {7, 1, 1, 50031, 8033}};
    for (const Row& r : rows) {
        EXPECT_EQ(r.dsp, csp_getRelayPort(r.ch, r.rtcp, r.stream0));
        EXPECT_EQ(r.net, csp_getRelayPort_Remote(r.ch, r.rtcp, r.stream0));
    }
    u8 m[6];
    EXPECT_EQ(6, csp_getRelayMac(m));
    EXPECT_EQ("000000000001", hex(m, 6));
    EXPECT_EQ(0x10000001u, csp_getRelayIp());
    EXPECT_EQ(g_dwLocalIpAddr, RdPsysHostIpAddr());
    EXPECT_EQ(9u, va_virtualCID(1));
    // Channel 8 is out of range; one call answers with all ones and the other with a null pointer,
    // so a caller has to test for the form that belongs to its call.
    EXPECT_EQ(0xFFFFFFFFu, va_virtualCID(8));
    EXPECT_EQ(nullptr, va_getDspInfo(8));
}

TEST_F(Relay, SetUpSendsTheInitAndEightBindsPerChannel)
{
    ASSERT_EQ(0, csp_initRelay(2));
    // One init and then eight binds for either of the two channels: 1 + 2 * 8 = 17. The eight are
    // two streams, RTP and RTCP, on the DSP side and on the network side.
    EXPECT_EQ("ok count=17 codes=0,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1", ctl("relay reqs"));
    // The init record gives the port ranges, ends included. Two channels at four ports each make
    // 50000 to 50007 and 8002 to 8009.
    EXPECT_EQ("ok code=0 len=28 " + le32(2) + zeros(4) + le32(0x10000001) + le16(50000) + le16(50007) + zeros(4) +
                  le32(kBoard) + le16(8002) + le16(8009),
              req(17));
    // The last bind: channel 1, stream 2, network-side RTCP.
    const RelayDspInfo* d = va_getDspInfo(1);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(4u, d->dirs);
    EXPECT_EQ(1u, d->dspId);
    EXPECT_EQ("ok code=1 len=23 " + le32((u32)d->ep[1][1].sock) + le32(0x30) + le32(kBoard) + le16(8009) + zeros(2) +
                  "06000000000001",
              req(1));
    // The first bind of channel 1: its DSP-side RTP socket of stream 1.
    EXPECT_EQ("ok code=1 len=23 " + le32((u32)d->dsp[0][0].sock) + le32(0x20) + le32(0x10000001) + le16(50004) +
                  zeros(2) + "06000000000001",
              req(8));
    // The port is printed five characters wide, hence the space before 8002 and none before 50000.
    // Together with the "\n\r" this matches the start of a line and not a port named further along
    // in one.
    std::string ports = text("relay_ports");
    for (const char* line : {"\n\r 8002:", "\n\r 8009:", "\n\r50000:", "\n\r50007:"})
        EXPECT_NE(std::string::npos, ports.find(line)) << line << "\n" << ports;
    EXPECT_EQ(std::string::npos, ports.find("\n\r 8010:"));
}

TEST_F(Relay, ForwardsBothWaysWithTheSsrcFilter)
{
    ASSERT_EQ(0, csp_initRelay(1));
    // The DSP's sockets use the network-side port numbers 8002 and 8003. They send to 50000 and
    // 50001 at 0x10000001, and what the relay forwards to them comes from there.
    int dsp = own(udp(kDsp, 8002)), dspc = own(udp(kDsp, 8003));
    int peer = own(udp(kPeer, 9000)), peerc = own(udp(kPeer, 9001));
    int nat = own(udp(kNat, 7777));
    const RelayDspInfo* d = va_getDspInfo(0);
    int netRtp = d->ep[0][0].sock, dspRtp = d->dsp[0][0].sock;

    // Transmit: the DSP's RTP and RTCP leave from the board's ports, marked with the DSCP.
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    // The address and port go in network order. The numbers after the hardware address are the
    // stream, counted from 1, the direction (1 receive, 2 transmit) and on or off; the last
    // argument is the SSRC to let through, with 0xFFFFFFFF for no filter.
    ASSERT_EQ(0, va_updateRelay(0, htonl(kPeer), htons(9000), kPeerMac, 1, 2, 1, 0xFFFFFFFF));
    EXPECT_EQ("ok count=2 codes=5,5", ctl("relay reqs"));
    // The RTP entry is sent before the RTCP one, so it is req(2). A transmit entry belongs to the
    // DSP-side socket, where the DSP's packets come in; it carries the new source, the new
    // destination and, as its last word, 1 for transmit. Receive entries end in 2.
    EXPECT_EQ("ok code=5 len=48 " + le32((u32)dspRtp) + le32(0) + le32(kBoard) + le16(8002) + zeros(2) +
                  mac(kBoardMac) + "00" + le32(kPeer) + le16(9000) + zeros(2) + mac(kPeerMac) + "00" + "b880" +
                  zeros(2) + le32(1),
              req(2));
    sendTo(dsp, 0x10000001, 50000, rtp(0xABCD0001, 1));
    Got g = recvOne(peer);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(rtp(0xABCD0001, 1), g.data);
    EXPECT_EQ(kBoard, g.from);
    EXPECT_EQ(8002, g.fromPort);
    // This is the whole TOS byte: DSCP 46 shifted left by the two ECN bits gives 0xB8.
    EXPECT_EQ(0xB8, g.tos);
    // The call above named port 9000 only. The RTCP entry goes to the next port up, so this packet
    // has to arrive at 9001, and it leaves from 8003.
    sendTo(dspc, 0x10000001, 50001, {0x80, 0xC8, 0, 1, 0xAB, 0xCD, 0, 1});
    g = recvOne(peerc);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(8003, g.fromPort);

    // Receive with an SSRC: mode read, SSRC set, filter bit set, then the entry, RTP and RTCP.
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    ASSERT_EQ(0, va_updateRelay(0, htonl(kPeer), htons(9000), kPeerMac, 1, 1, 1, 0x11223344));
    EXPECT_EQ("ok count=8 codes=7,21,8,5,7,21,8,5", ctl("relay reqs"));
    // The four RTP requests are req(8) to req(5) and the four for RTCP are req(4) to req(1). The
    // mode is read before it is written, so that the filter bit, value 2, can be added to what is
    // there.
    EXPECT_EQ("ok code=7 len=24 " + le32((u32)netRtp) + zeros(20), req(8));
    EXPECT_EQ("ok code=21 len=8 " + le32((u32)netRtp) + le32(0x11223344), req(7));
    EXPECT_EQ("ok code=8 len=8 " + le32((u32)netRtp) + le32(2), req(6));
    EXPECT_EQ("ok code=5 len=48 " + le32((u32)netRtp) + le32(0) + le32(0x10000001) + le16(50000) + zeros(2) +
                  "06000000000001" + "00" + le32(kBoard) + le16(8002) + zeros(2) + mac(kBoardMac) + "00" + "b880" +
                  zeros(2) + le32(2),
              req(5));
    EXPECT_EQ("ok code=5 len=48 " + le32((u32)d->ep[0][1].sock) + le32(1) + le32(0x10000001) + le16(50001) + zeros(2) +
                  "06000000000001" + "00" + le32(kBoard) + le16(8003) + zeros(2) + mac(kBoardMac) + "00" + "b880" +
                  zeros(2) + le32(2),
              req(1));

    // The counters run on through the test, so they are compared with a value taken just before
    // sending. The wrong SSRC goes first: if it passed, recvOne would return it in place of packet
    // 3.
    long rx0 = stat("rx");
    sendTo(peer, kBoard, 8002, rtp(0x55555555, 2)); // another SSRC: filtered
    sendTo(peer, kBoard, 8002, rtp(0x11223344, 3));
    g = recvOne(dsp);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(rtp(0x11223344, 3), g.data);
    EXPECT_EQ(0x10000001u, g.from);
    EXPECT_EQ(50000, g.fromPort);
    EXPECT_EQ(0xB8, g.tos);
    // A filtered datagram counts as received too. Waiting for both makes sure the relay has dealt
    // with the first one before its drop counter is read.
    awaitRx(rx0 + 2);
    EXPECT_EQ(1, stat("drop_ssrc"));
    // A peer behind address translation sends from elsewhere: taken, the SSRC decides.
    sendTo(nat, kBoard, 8002, rtp(0x11223344, 4));
    g = recvOne(dsp);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(rtp(0x11223344, 4), g.data);

    // Filter cleared (the fax switch-over): any SSRC passes.
    ASSERT_EQ(0, va_updateRealyClearSSRC(0, 1));
    sendTo(peer, kBoard, 8002, rtp(0x55555555, 5));
    g = recvOne(dsp);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(rtp(0x55555555, 5), g.data);

    // Receive off: the entries go, the RTCP socket's filter bit is cleared again.
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    ASSERT_EQ(0, va_updateRelay(0, 0, 0, nullptr, 1, 1, 0, 0xFFFFFFFF));
    // For either socket the entry is deleted and the mode read, and the mode is written back just
    // where the filter bit was still set. The clear above had already taken it off the RTP socket,
    // so a single request 8 goes out, for RTCP.
    EXPECT_EQ("ok count=5 codes=6,7,6,7,8", ctl("relay reqs"));
    EXPECT_EQ("ok code=6 len=13 " + le32((u32)netRtp) + le32(kBoard) + le16(8002) + zeros(3), req(5));
    EXPECT_EQ("ok code=8 len=8 " + le32((u32)d->ep[0][1].sock) + le32(0), req(1));
    rx0 = stat("rx");
    long drop0 = stat("drop");
    sendTo(peer, kBoard, 8002, rtp(0x11223344, 6));
    // Once rx has moved, the relay has handled the datagram, so the short wait below is enough to
    // show that nothing was passed on.
    awaitRx(rx0 + 1);
    EXPECT_EQ(drop0 + 1, stat("drop"));
    EXPECT_FALSE(recvOne(dsp, 50).ok);
    // Bit 0 alone is tested because the transmit entry from the start of the test is still in
    // place.
    EXPECT_EQ(0u, va_getDspInfo(0)->ep[0][0].dirs & 1);
}

TEST_F(Relay, MissingAddressesSendNothing)
{
    ASSERT_EQ(0, csp_initRelay(1));
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    // Switching on without an address counts as success and does nothing. A channel or stream out
    // of range is an error instead: channel 8 and stream 3 both give -EINVAL.
    ASSERT_EQ(0, va_updateRelay(0, 0, 0, nullptr, 2, 2, 1, 0xFFFFFFFF));
    EXPECT_EQ("ok count=0 codes=", ctl("relay reqs"));
    EXPECT_EQ(-EINVAL, va_updateRelay(8, htonl(kPeer), htons(9000), kPeerMac, 1, 2, 1, 0));
    EXPECT_EQ(-EINVAL, va_updateRelay(0, htonl(kPeer), htons(9000), kPeerMac, 3, 2, 1, 0));
}

// Two ports on one group share its relay; freeing the one or the other first keeps it for the
// one left, and the last frees it.
TEST_F(Relay, MulticastRelaySharedAndFreedInEitherOrder)
{
    ASSERT_EQ(0, csp_initRelay(2));
    const u32 group = 0xEF010203; // 239.1.2.3
    const u8 groupMac[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
    // The second round runs on the same board and takes the same group again, so anything the
    // first round failed to give back would show in its counts and sockets.
    for (int order = 0; order < 2; order++) {
        SCOPED_TRACE(order);
        ASSERT_EQ("ok cleared", ctl("relay clear"));
        ASSERT_EQ(0, csp_allocRelay_MC(0, htonl(group), htons(5000), groupMac, 1, 0));
        ASSERT_EQ(0, csp_allocRelay_MC(1, htonl(group), htons(5000), groupMac, 1, 0));
        // The second port reuses the first one's socket but still sends its own request 3, which
        // makes two requests for one descriptor.
        int mc = gw_port(0).g_stRelayMC.sock;
        ASSERT_GE(mc, 0);
        EXPECT_EQ(mc, gw_port(1).g_stRelayMC.sock);
        EXPECT_EQ("ok count=2 codes=3,3", ctl("relay reqs"));
        EXPECT_EQ("ok code=3 len=40 " + le32((u32)mc) + le32(0) + le32(group) + le16(5000) + zeros(2) + mac(groupMac) +
                      zeros(17),
                  req(1));

        // Receive entries use the multicast socket and make no RTCP entry; one datagram to
        // the group reaches the DSP of both ports.
        ASSERT_EQ(0, va_updateRelay(0, htonl(group), htons(5000), groupMac, 1, 1, 1, 0xFFFFFFFF));
        ASSERT_EQ(0, va_updateRelay(1, htonl(group), htons(5000), groupMac, 1, 1, 1, 0xFFFFFFFF));
        EXPECT_EQ("ok count=4 codes=3,3,5,5", ctl("relay reqs"));
        // Stream 1 of channel 0 is on 8002 and that of channel 1 four ports higher, on 8006. The
        // copies come from the matching DSP-side ports, 50000 and 50004.
        int dsp0 = own(udp(kDsp, 8002)), dsp1 = own(udp(kDsp, 8006));
        int sender = own(udp(kPeer, 0));
        in_addr ifa;
        ifa.s_addr = htonl(kPeer);
        // Sets the interface the group datagram leaves by. Without it the routing table would
        // choose, and the datagram might not reach the board.
        setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
        // One datagram to the group moves mc_gen by one, although two copies of it are delivered.
        long gen0 = stat("mc_gen");
        sendTo(sender, group, 5000, rtp(0x0CCCCCCC, 1));
        Got a = recvOne(dsp0), b = recvOne(dsp1);
        ASSERT_TRUE(a.ok);
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(rtp(0x0CCCCCCC, 1), a.data);
        EXPECT_EQ(50000, a.fromPort);
        EXPECT_EQ(50004, b.fromPort);
        EXPECT_EQ(gen0 + 1, stat("mc_gen"));
        ASSERT_EQ(0, va_updateRelay(0, 0, 0, nullptr, 1, 1, 0, 0xFFFFFFFF));
        ASSERT_EQ(0, va_updateRelay(1, 0, 0, nullptr, 1, 1, 0, 0xFFFFFFFF));

        u8 first = order == 0 ? 0 : 1, second = order == 0 ? 1 : 0;
        ASSERT_EQ("ok cleared", ctl("relay clear"));
        // While the other port still uses the relay, this forgets the socket in the port's own
        // record and sends no request. The last port to leave causes request 4.
        EXPECT_EQ(0, csp_freeRelay_MC(first));
        EXPECT_EQ(-1, gw_port(first).g_stRelayMC.sock);
        EXPECT_EQ(mc, gw_port(second).g_stRelayMC.sock);
        EXPECT_EQ("ok count=0 codes=", ctl("relay reqs"));
        EXPECT_NE(-1, fcntl(mc, F_GETFD)); // still open for the port left
        EXPECT_EQ(0, csp_freeRelay_MC(second));
        EXPECT_EQ("ok code=4 len=24 " + le32((u32)mc) + zeros(20), req(1));
        EXPECT_EQ(-1, gw_port(second).g_stRelayMC.sock);
        // The next round binds 8002 and 8006 again, which would fail while these sockets are open.
        for (int& s : socks_)
            close(s);
        socks_.clear();
    }
}

TEST_F(Relay, MulticastTransmitRecordsCarryTheStreamsPort)
{
    ASSERT_EQ(0, csp_initRelay(2));
    const u32 group = 0xEF141332;
    const u8 groupMac[6] = {0x01, 0x00, 0x5E, 0x14, 0x13, 0x32};
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    ASSERT_EQ(0, csp_allocRelay_MC(1, htonl(group), htons(6000), groupMac, 2, 1));
    int mc = gw_port(1).g_stRelayMC.sock;
    // Channel 1, stream 2 has network port 8002 + 4 + 2 = 8008. Here the record also carries the
    // board's address, that port and the board's hardware address, which are zeros in the receive
    // test above.
    EXPECT_EQ("ok code=3 len=40 " + le32((u32)mc) + le32(12) + le32(group) + le16(6000) + zeros(2) + mac(groupMac) +
                  zeros(1) + le32(kBoard) + le16(8008) + zeros(2) + mac(kBoardMac) + zeros(1),
              req(1));
    // The DSP's stream goes to the group from the board's port.
    ASSERT_EQ(0, va_updateRelay(1, htonl(group), htons(6000), groupMac, 2, 2, 1, 0xFFFFFFFF));
    // Bound to no particular address, so that datagrams sent to the group address are accepted;
    // the membership is then taken on the peer's interface.
    int listener = own(udp(0, 6000));
    ip_mreq m;
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(kPeer);
    ASSERT_EQ(0, setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m));
    int dsp = own(udp(kDsp, 8008));
    // 50006 is the DSP-side port of channel 1, stream 2: 50000 + 4 + 2.
    sendTo(dsp, 0x10000001, 50006, rtp(0x0DDDDDDD, 1));
    Got g = recvOne(listener);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(rtp(0x0DDDDDDD, 1), g.data);
    EXPECT_EQ(8008, g.fromPort);
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    EXPECT_EQ(0, csp_freeRelay_MC(1));
    // The release names the board's address and port 8008 again, as the set-up did, where a
    // receive relay is released with zeros after the socket.
    EXPECT_EQ("ok code=4 len=24 " + le32((u32)mc) + le32(12) + le32(kBoard) + le16(8008) + zeros(2) + mac(kBoardMac) +
                  zeros(1),
              req(1));
}

namespace {

// The test's own ESP sender: ESP in UDP with triple DES in CBC mode, the inner UDP header,
// padding 1, 2, 3 ..., pad length and next header 17.
std::vector<u8> espPacket(const u8* key, u32 spi, u32 seq, const std::vector<u8>& data)
{
    // The inner UDP header: port 8000 to port 8002, the length including these 8 bytes, and
    // checksum 0, which in IPv4 means none was computed.
    std::vector<u8> pt = {0x1F, 0x40, 0x1F, 0x42, (u8)((8 + data.size()) >> 8), (u8)(8 + data.size()), 0, 0};
    pt.insert(pt.end(), data.begin(), data.end());
    // Fills the text up to a multiple of 8 once the two trailer bytes are added. With 32 bytes of
    // RTP there are 40, plus 2 is 42, so 6 bytes of padding make 48.
    u8 pad = (u8)((8 - (pt.size() + 2) % 8) % 8);
    for (u8 i = 1; i <= pad; i++)
        pt.push_back(i);
    pt.push_back(pad);
    pt.push_back(17);
    std::vector<u8> out = {(u8)(spi >> 24),
                           (u8)(spi >> 16),
                           (u8)(spi >> 8),
                           (u8)spi,
                           (u8)(seq >> 24),
                           (u8)(seq >> 16),
                           (u8)(seq >> 8),
                           (u8)seq,
                           1,
                           2,
                           3,
                           4,
                           5,
                           6,
                           7,
                           8};
    std::vector<u8> ct(pt.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    // The IV is taken from its place in the packet, straight after the 8 bytes of SPI and sequence
    // number, so the receiver finds the one that was used.
    EVP_EncryptInit_ex(c, EVP_des_ede3_cbc(), nullptr, key, &out[8]);
    // The ESP padding is already in place. With OpenSSL's own padding left on, another block would
    // be added and the trailer would no longer be the last two bytes.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, ct.data(), &n1, pt.data(), (int)pt.size());
    EVP_EncryptFinal_ex(c, ct.data() + n1, &n2);
    EVP_CIPHER_CTX_free(c);
    // Nothing follows the ciphertext: the packet has no authentication value.
    out.insert(out.end(), ct.begin(), ct.begin() + n1 + n2);
    return out;
}

// A pcap file of frames.
void writePcap(const std::string& path, const std::vector<std::vector<u8>>& frames)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    // A failed assertion here returns from this helper alone; the test that called it runs on.
    ASSERT_NE(nullptr, f);
    // The pcap file header, written in host order; a reader tells the order from the first word.
    // On a little-endian machine 0x00040002 is the two 16-bit fields major 2 and minor 4. The last
    // two words are the largest capture length and link type 1, Ethernet.
    u32 hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    std::fwrite(hdr, 4, 6, f);
    for (const auto& fr : frames) {
        // A zero time stamp, then the captured and the original length, which are equal because
        // the frames are whole.
        u32 rec[4] = {0, 0, (u32)fr.size(), (u32)fr.size()};
        std::fwrite(rec, 4, 4, f);
        std::fwrite(fr.data(), 1, fr.size(), f);
    }
    std::fclose(f);
}

} // namespace

TEST_F(Relay, IpsecOnAStreamIsEspInUdpThatTsharkDecodesWithTheKeys)
{
    ASSERT_EQ(0, csp_initRelay(1));
    const u8 key[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x23, 0x45, 0x67, 0x89,
                        0xAB, 0xCD, 0xEF, 0x01, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
    // Removing what is not there sends nothing.
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    va_SetupIpsec(0, 0, 3, kPeer, 9000, 2, 0, nullptr, 0);
    EXPECT_EQ("ok count=0 codes=", ctl("relay reqs"));

    // Transmit association: two records, the RTP port and the next.
    va_SetupIpsec(0, 0, 2, kPeer, 9000, 2, 0x1234, key, 0x01);
    EXPECT_EQ("ok count=2 codes=101,101", ctl("relay reqs"));
    // The key sits in a 64-byte field that starts at offset 20, 24 bytes and 40 zeros here, with
    // its length behind it at offset 84.
    std::string sa = "ok code=101 len=160 " + le32(1) + le32(kPeer) + le16(9000) + zeros(2) + le32(0x1234) +
                     le32(0x10002) + hex(key, 24) + zeros(40) + le32(24) + le32(8) + zeros(64) + le32(0);
    EXPECT_EQ(sa, req(2));
    EXPECT_NE(std::string::npos, req(1).find(le32(kPeer) + le16(9001)));
    EXPECT_EQ(0x1234u, gw_port(0).g_dwIPSecSPI_Tx[0].spi);
    // Receive association on the board's own port, with flag bit 3 (operation + 2).
    va_SetupIpsec(0, 0, 1, kBoard, 8002, 2, 0x5678, key, 0x08);
    EXPECT_NE(std::string::npos, req(2).find("code=101 len=160 " + le32(2) + le32(kBoard) + le16(8002)));
    EXPECT_EQ(0x5678u, gw_port(0).g_dwIPSecSPI_Rx[0].spi);

    ASSERT_EQ(0, va_updateRelay(0, htonl(kPeer), htons(9000), kPeerMac, 1, 2, 1, 0xFFFFFFFF));
    ASSERT_EQ(0, va_updateRelay(0, htonl(kPeer), htons(9000), kPeerMac, 1, 1, 1, 0xFFFFFFFF));
    int dsp = own(udp(kDsp, 8002)), peer = own(udp(kPeer, 9000));

    // What leaves the board, captured on the wire.
    int cap = own(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    ASSERT_GE(cap, 0);
    sendTo(dsp, 0x10000001, 50000, rtp(0xABCD0001, 7));
    Got g = recvOne(peer);
    ASSERT_TRUE(g.ok);
    // The peer gets the SPI 0x00001234 first, high byte leading. RTP could not start with 0, since
    // its version 2 sits in the top bits of the first byte.
    EXPECT_EQ(0x00u, g.data[0]);
    EXPECT_EQ(0x12u, g.data[2]);
    EXPECT_EQ(0x34u, g.data[3]);
    std::vector<std::vector<u8>> frames;
    // Other traffic may be seen as well, so up to 50 frames are looked at, and 200 ms of silence
    // ends the search.
    for (int i = 0; i < 50; i++) {
        u8 buf[2048];
        pollfd p{cap, POLLIN, 0};
        if (poll(&p, 1, 200) != 1)
            break;
        ssize_t n = recv(cap, buf, sizeof buf, MSG_DONTWAIT);
        // IPv4 UDP from the board's 8002 to the peer's 9000
        if (n > 42 && buf[12] == 8 && buf[13] == 0 && buf[23] == 17 && ((buf[34] << 8) | buf[35]) == 8002 &&
            ((buf[36] << 8) | buf[37]) == 9000) {
            frames.emplace_back(buf, buf + n);
            // The socket is not tied to an interface and can see one datagram more than once, so
            // the first match is enough.
            break;
        }
    }
    ASSERT_EQ(1u, frames.size());
    std::string pcap = board_->root() + "/esp.pcap";
    writePcap(pcap, frames);
    // Port 9000 has to be declared as ESP in UDP, because tshark would not take it for that by
    // itself. The association must match the packet in addresses, SPI, cipher and key, or the
    // contents stay encrypted. With occurrence=f a field that appears twice in the packet is
    // printed once.
    std::string out = run("tshark -n -r " + pcap +
                          " -d udp.port==9000,udpencap"
                          " -o esp.enable_encryption_decode:TRUE"
                          " -o 'uat:esp_sa:\"IPv4\",\"10.10.10.253\",\"10.10.10.2\",\"0x00001234\","
                          "\"TripleDES-CBC [RFC2451]\",\"0x" +
                          hex(key, 24) +
                          "\",\"NULL\",\"\"'"
                          " -T fields -E occurrence=f -e esp.spi -e esp.sequence -e esp.protocol -e esp.pad_len"
                          " -e esp.contained_data 2>/dev/null");
    // The fields are split at white space, so an empty one would shift those after it; the raw
    // output is therefore printed with every failure.
    std::istringstream fields(out);
    std::string spi, seq, proto, pad, contained;
    fields >> spi >> seq >> proto >> pad >> contained;
    EXPECT_EQ("0x00001234", spi) << out;
    EXPECT_EQ("1", seq) << out;
    EXPECT_EQ("0x11", proto) << out; // UDP
    // The decrypted datagram: the UDP header of the stream, then the DSP's RTP.
    std::vector<u8> want = {0x1F, 0x42, 0x23, 0x28, 0, 40, 0, 0};
    std::vector<u8> r = rtp(0xABCD0001, 7);
    want.insert(want.end(), r.begin(), r.end());
    EXPECT_EQ(hex(want.data(), want.size()), contained) << out;

    // Inbound: ESP from the peer to the board's port reaches the DSP decrypted; anything
    // else on the protected port is dropped.
    sendTo(peer, kBoard, 8002, rtp(0x0BAD0BAD, 1));
    sendTo(peer, kBoard, 8002, espPacket(key, 0x9999, 1, rtp(0x0BAD0BAD, 2)));
    sendTo(peer, kBoard, 8002, espPacket(key, 0x5678, 1, rtp(0x0600D000, 3)));
    // The plain packet and the one with the unknown SPI 0x9999 were sent first, so either would be
    // read here in place of packet 3 if it got through.
    g = recvOne(dsp);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(rtp(0x0600D000, 3), g.data);
    EXPECT_FALSE(recvOne(dsp, 50).ok);

    // Removing: two deletes each, and the association is forgotten.
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    va_SetupIpsec(0, 0, 3, 0, 0, 0, 0, nullptr, 0);
    EXPECT_EQ("ok count=4 codes=101,101,101,101", ctl("relay reqs"));
    // The call passed zeros, so the address, port and SPI come from what the set-up had
    // remembered. A delete has 0 where the set-up record has 0x10002, and it carries no key. The
    // newest record is the transmit one for port 9001, which shows that the receive association
    // went first.
    EXPECT_EQ("ok code=101 len=160 " + le32(1) + le32(kPeer) + le16(9001) + zeros(2) + le32(0x1234) + zeros(4) +
                  zeros(64) + le32(0) + le32(8) + zeros(64) + le32(0),
              req(1));
    EXPECT_EQ(0u, gw_port(0).g_dwIPSecSPI_Tx[0].spi);
    EXPECT_EQ(0u, gw_port(0).g_dwIPSecSPI_Rx[0].spi);
    // The relay entries were not touched, so the same stream goes on, now in the clear.
    sendTo(dsp, 0x10000001, 50000, rtp(0xABCD0001, 8));
    g = recvOne(peer);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(rtp(0xABCD0001, 8), g.data);
}

TEST_F(Relay, KeyDecryptionMatchesKnownAnswers)
{
    struct Vec {
        u8 mode;
        const char* key;
        const char* iv;
        const char* plain;
        const char* cipher;
    } vecs[] = {
        // DES-CBC, FIPS 81.
        {1, "0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
         "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
        // Triple DES, SP 800-67's example in its first block (IV 0, so CBC = ECB there).
        {2, "0123456789abcdef23456789abcdef01456789abcdef0123", "0000000000000000", "5468652071756663",
         "a826fd8ce53b855f"},
        // AES, SP 800-38A CBC: the record's 8-byte IV 0001..07 is followed by zeros, so the
        // first block is given as P1 xor the difference to the vector's IV 0001..0f.
        {3, "2b7e151628aed2a6abf7158809cf4f3c", "0001020304050607",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
        {4, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "0001020304050607",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"},
        {5, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "0001020304050607",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
    };
    ASSERT_EQ(0, csp_initRelay(1));
    for (const Vec& v : vecs) {
        SCOPED_TRACE((int)v.mode);
        std::vector<u8> key = unhex(v.key), iv = unhex(v.iv), plain = unhex(v.plain), cipher = unhex(v.cipher);
        // In CBC the first block is encrypted as plain xor IV, so a difference in the IV can be
        // moved into the text. Byte 8 is 0xe9 and the vector's IV has 0x08 there where the record
        // has 0, so 0xe9 ^ 0x08 = 0xe1 gives the same cipher block. Later blocks depend on the
        // cipher text alone and stay as they are.
        if (v.mode >= 3)
            for (int i = 8; i < 16; i++)
                plain[i] ^= (u8)i; // 08..0f
        // The zero ends the key for a callee that takes it as text. None of the keys above has a
        // zero byte of its own, so none is cut short.
        key.push_back(0);          // a text
        std::vector<u8> out(cipher.size());
        // The last argument is 1 to encrypt and 0 to decrypt. Encrypting is held against the
        // published cipher text first, since a round trip alone would also pass with two matching
        // mistakes.
        ASSERT_EQ(0, vm_VpnMakeKey(plain.data(), out.data(), (u32)plain.size(), key.data(), iv.data(), v.mode, 1));
        EXPECT_EQ(v.cipher, hex(out.data(), out.size()));
        ASSERT_EQ(0, vm_VpnMakeKey(cipher.data(), out.data(), (u32)cipher.size(), key.data(), iv.data(), v.mode, 0));
        EXPECT_EQ(hex(plain.data(), plain.size()), hex(out.data(), out.size()));
        // In place.
        std::vector<u8> buf = cipher;
        // Input and output are the same buffer here, so the result must not depend on input that
        // has already been overwritten.
        ASSERT_EQ(0, vm_VpnMakeKey(buf.data(), buf.data(), (u32)buf.size(), key.data(), iv.data(), v.mode, 0));
        EXPECT_EQ(plain, buf);
    }
    // AES-256 from a 24-character key text: the text, then its first 8 characters again.
    const char* text24 = "abcdefghijklmnopqrstuvwx";
    const char* text32 = "abcdefghijklmnopqrstuvwxabcdefgh";
    u8 iv[8] = {1, 2, 3, 4, 5, 6, 7, 8}, in[32] = {0}, a[32], b[32];
    ASSERT_EQ(0, vm_VpnMakeKey(in, a, 32, (const u8*)text24, iv, 5, 1));
    ASSERT_EQ(0, vm_VpnMakeKey(in, b, 32, (const u8*)text32, iv, 5, 1));
    EXPECT_EQ(hex(b, 32), hex(a, 32));
    // The record: request 100 as the relay saw it.
    std::string r = req(1);
    ASSERT_EQ(0u, r.find("ok code=100 len=4412 " + le32(17) + le32(0x100002)));
    std::string body = r.substr(std::string("ok code=100 len=4412 ").size());
    // The offsets count bytes of the record and are doubled because the body is hex text. After 8
    // bytes of head and 4096 of data comes the data length at 4104, then the key at 4108 with its
    // length at 4172, and the IV at 4176 with its length at 4208.
    EXPECT_EQ(le32(32), body.substr(2 * 4104, 8));
    EXPECT_EQ(hex((const u8*)text32, 32), body.substr(2 * 4108, 64));
    EXPECT_EQ(le32(32), body.substr(2 * 4172, 8));
    EXPECT_EQ(hex(iv, 8), body.substr(2 * 4176, 16));
    EXPECT_EQ(le32(8), body.substr(2 * 4208, 8));
    // Refusals: a mode outside 1..5, more than the record carries, a length off the block.
    EXPECT_EQ(-1, vm_VpnMakeKey(in, a, 8, (const u8*)text24, iv, 0, 0));
    EXPECT_EQ(-1, vm_VpnMakeKey(in, a, 8, (const u8*)text24, iv, 6, 0));
    std::vector<u8> big(4096);
    // 2049 is not a multiple of 8 either, yet the answer is -1 and not EINVAL, so the size is
    // checked before the block length.
    EXPECT_EQ(-1, vm_VpnMakeKey(big.data(), big.data(), 2049, (const u8*)text24, iv, 2, 0));
    // A length that does not fit the cipher's block comes back as a positive errno: 7 for the
    // 8-byte block of DES, and 8 for the 16-byte block of AES.
    EXPECT_EQ(EINVAL, vm_VpnMakeKey(in, a, 7, (const u8*)text24, iv, 1, 0));
    EXPECT_EQ(EINVAL, vm_VpnMakeKey(in, a, 8, (const u8*)text24, iv, 3, 0));
}

// Records that are short, out of range or name a socket the relay was not given are refused
// with an errno, and nothing is read past them.
TEST_F(Relay, BadRecordsAreRefused)
{
    ASSERT_EQ(0, csp_initRelay(1));
    const RelayDspInfo* d = va_getDspInfo(0);
    struct Row {
        unsigned code;
        std::vector<u8> rec;
        int err;
        const char* what;
    };
    // Builds a record of n zero bytes and writes 32-bit words in host order at the given byte
    // offsets. The offsets are not checked, so one must leave room for four bytes. Two 16-bit
    // fields can share a word: 50000 | (60000 << 16) is a range's first and last port.
    auto rec = [](size_t n, std::vector<std::pair<size_t, u32>> words) {
        std::vector<u8> r(n, 0);
        for (auto& w : words)
            std::memcpy(&r[w.first], &w.second, 4);
        return r;
    };
    u32 net = (u32)d->ep[0][0].sock;
    // A case spoils one thing and keeps the fields checked with it plausible, so that the errno
    // belongs to the fault it names. The kind at offset 44, for example, is a valid 2 in the cases
    // about the socket and the RTCP flag. 0xFFFFFFFB is -5 when read as a signed socket number.
    std::vector<Row> rows = {
        {IOCTL_RELAY_ADD, rec(20, {{0, net}}), EFAULT, "short entry"},
        {IOCTL_RELAY_ADD, rec(48, {{0, 999}, {44, 2}}), EBADF, "socket never bound"},
        {IOCTL_RELAY_ADD, rec(48, {{0, 0xFFFFFFFB}, {44, 2}}), EBADF, "negative socket"},
        {IOCTL_RELAY_ADD, rec(48, {{0, net}, {4, 7}, {44, 2}}), EINVAL, "RTCP flag 7"},
        {IOCTL_RELAY_ADD, rec(48, {{0, net}, {44, 9}}), EINVAL, "kind 9"},
        {IOCTL_RELAY_DEL, rec(13, {{0, 4242}}), EBADF, "delete on a stranger"},
        {IOCTL_GET_RELAY, rec(8, {{0, net}}), EFAULT, "mode record too short"},
        {IOCTL_SET_RELAY_SSRC, rec(8, {{0, 31337}}), EBADF, "SSRC of a stranger"},
        {IOCTL_RELAY_BIND, rec(23, {{0, 77}, {4, 0x20}, {8, 0x10000001}, {12, 50000}, {16, 6}}), ENOTSOCK,
         "bind without a socket"},
        {IOCTL_RELAY_INIT, rec(28, {{0, 2}, {12, 50000u | (60000u << 16)}, {24, 8002u | (18002u << 16)}}), EINVAL,
         "init range too large"},
        {IOCTL_CRYPT, rec(4412, {{0, 18}, {4, 0x10002}, {4104, 4096}, {4172, 24}, {4208, 8}}), EINVAL,
         "crypt length beyond the record"},
        {IOCTL_CRYPT, rec(4412, {{0, 18}, {4, 0x10002}, {4104, 8}, {4172, 9}, {4208, 8}}), EINVAL,
         "crypt key length 9"},
        {IOCTL_CRYPT, rec(4412, {{0, 19}, {4, 0x10002}, {4104, 8}, {4172, 24}, {4208, 8}}), EINVAL,
         "crypt operation 19"},
        {IOCTL_CRYPT, rec(100, {{0, 18}}), EFAULT, "crypt record cut short"},
        {IOCTL_IPSEC_SA, rec(160, {{0, 1}, {8, 9000}, {12, 5}, {16, 0x10002}, {84, 16}}), EINVAL,
         "triple DES with 16 key bytes"},
        {IOCTL_IPSEC_SA, rec(160, {{0, 9}, {8, 9000}, {12, 5}, {16, 0x8002}, {84, 8}}), EINVAL, "operation 9"},
        {IOCTL_IPSEC_SA, rec(160, {{0, 1}, {8, 9000}, {12, 5}}), ENOENT, "delete of nothing"},
        {IOCTL_SRTP_CTX, rec(124, {{0, 0x81}}), EINVAL, "SRTP flags 0x81"},
        {55, rec(8, {}), ENOTTY, "unknown request"},
    };
    for (Row& r : rows) {
        // Cleared because a successful call does not reset errno, and a value left from the case
        // before could pass for this one's.
        errno = 0;
        EXPECT_EQ(-1, RelayIoctl(r.code, r.rec.data(), r.rec.size())) << r.what;
        EXPECT_EQ(r.err, errno) << r.what;
    }
    // A bind with a socket but outside the relay's ports.
    int s = own(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Port 40000 lies in neither of the ranges given at the init. brd_ioctl_sock hands the socket
    // over with the record, which the bind case in the table lacks, so the request gets past
    // ENOTSOCK and as far as the address.
    std::vector<u8> b = rec(23, {{0, (u32)s}, {4, 0x20}, {8, 0x10000001}, {12, 40000}});
    b[16] = 6;
    EXPECT_EQ(-1, brd_ioctl_sock(g_fdIpFilter, IOCTL_RELAY_BIND, s, b.data(), b.size()));
    EXPECT_EQ(EADDRNOTAVAIL, errno);
    // The relay is still there and well.
    EXPECT_EQ("ok", ctl("ping").substr(0, 2));
    EXPECT_EQ(0, va_updateRelay(0, htonl(kPeer), htons(9000), kPeerMac, 1, 2, 1, 0xFFFFFFFF));
}

TEST_F(Relay, TextsAfterAScriptedSequence)
{
    ASSERT_EQ(0, csp_initRelay(1));
    int dsp = own(udp(kDsp, 8002)), peer = own(udp(kPeer, 9000));
    ASSERT_EQ(0, va_updateRelay(0, htonl(kPeer), htons(9000), kPeerMac, 1, 1, 1, 0x11223344));
    ASSERT_EQ(0, va_updateRelay(0, htonl(kPeer), htons(9000), kPeerMac, 1, 2, 1, 0xFFFFFFFF));
    const u8 key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    va_SetupIpsec(0, 1, 2, kPeer, 9100, 1, 0xCAFE, key, 0x01);
    // An SRTP context as the SRTP set-up sends it (flags 4 + 2: transmit with an SSRC).
    std::vector<u8> srtp(124, 0);
    u32 w[] = {6, kPeer};
    std::memcpy(&srtp[0], &w[0], 4);
    std::memcpy(&srtp[4], &w[1], 4);
    u16 port = 9000;
    std::memcpy(&srtp[8], &port, 2);
    u32 crypto = 0x5038200B, ssrc = 0x0A0B0C0D;
    std::memcpy(&srtp[12], &crypto, 4);
    for (int i = 0; i < 16; i++)
        srtp[43 + i] = (u8)(0xA0 + i); // master key
    std::memcpy(&srtp[108], &ssrc, 4);
    ASSERT_EQ(0, RelayIoctl(IOCTL_SRTP_CTX, srtp.data(), srtp.size()));

    // The snapshot: armed by its request line, filled by the next datagram to 8002.
    std::string dumpPath = board_->root() + "/proc/driver/relay_dump";
    {
        // The block closes the stream, so the request line is in the file before the first
        // datagram goes out. The address is in hex: a0a0afd is 10.10.10.253.
        std::ofstream f(dumpPath);
        f << "ip=a0a0afd port=8002 dest dir=rx no";
    }
    std::string dump;
    // The relay may take up the request line some time after it was written, so datagrams are sent
    // until one shows in the dump, at most 200 of them. Reading each one at the DSP keeps them
    // from piling up in its socket.
    for (int i = 0; i < 200; i++) {
        sendTo(peer, kBoard, 8002, rtp(0x11223344, (u16)i));
        ASSERT_TRUE(recvOne(dsp).ok);
        dump = readFile(dumpPath);
        if (dump.find("packet:") != std::string::npos)
            break;
        usleep(5000);
    }
    sendTo(peer, kBoard, 8002, rtp(0x99999999, 1)); // filtered
    // The transmit SRTP context names its SSRC: the DSP's stream of that SSRC leaves protected.
    sendTo(dsp, 0x10000001, 50000, rtp(0x0A0B0C0D, 1));
    ASSERT_TRUE(recvOne(peer).ok);

    std::istringstream words(dump);
    std::vector<std::string> wv;
    std::string word;
    while (words >> word)
        wv.push_back(word);
    ASSERT_GE(wv.size(), 11u) << dump;
    EXPECT_EQ("14", wv[6]) << dump;
    EXPECT_EQ('l', wv[8].back()) << dump;
    size_t at = dump.find("packet:");
    ASSERT_NE(std::string::npos, at);
    // The frame is the hex after the 7 characters of "packet:", up to the next space or line end.
    // With 14 bytes of Ethernet, 20 of IP and 8 of UDP, the IP header starts at 14, the
    // destination address at 30, the destination port at 36, RTP at 42 and its SSRC at 50.
    std::vector<u8> frame = unhex(dump.substr(at + 7, dump.find_first_of("\n ", at) - at - 7));
    ASSERT_GE(frame.size(), 42u + 12);
    EXPECT_EQ(0x45, frame[14]);
    EXPECT_EQ(kBoard, (u32)frame[30] << 24 | (u32)frame[31] << 16 | (u32)frame[32] << 8 | frame[33]);
    EXPECT_EQ(8002, frame[36] << 8 | frame[37]);
    EXPECT_EQ(0x11223344u, (u32)frame[50] << 24 | (u32)frame[51] << 16 | (u32)frame[52] << 8 | frame[53]);
    {
        std::ofstream f(dumpPath);
        f << "stop";
    }

    std::string ports = text("relay_ports");
    size_t head = ports.find("\n\r");
    ASSERT_NE(std::string::npos, head);
    size_t line = ports.find("\n\r 8002:");
    ASSERT_NE(std::string::npos, line) << ports;
    // Cuts out the line for 8002, so that the SSRC and "to-dsp" are not found in the line of
    // another port.
    std::string l8002 = ports.substr(line + 2, ports.find("\n\r", line + 2) - line - 2);
    EXPECT_NE(std::string::npos, l8002.find("11223344")) << l8002;
    EXPECT_NE(std::string::npos, l8002.find("to-dsp")) << l8002;
    line = ports.find("\n\r50000:");
    ASSERT_NE(std::string::npos, line) << ports;
    EXPECT_NE(std::string::npos, ports.find("to-net 10.10.10.253:8002->10.10.10.2:9000", line));

    std::string st = text("relay_stat");
    at = st.find("TOTAL PACKETS:");
    ASSERT_NE(std::string::npos, at) << st;
    unsigned long v[5];
    // 15 skips the 14 characters of "TOTAL PACKETS:" and the space. The first two numbers are the
    // received and sent counts; the fourth is 1 for the single datagram with SSRC 0x99999999.
    ASSERT_EQ(5, std::sscanf(st.c_str() + at + 15, " %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4])) << st;
    EXPECT_EQ((unsigned long)stat("rx"), v[0]);
    EXPECT_EQ((unsigned long)stat("tx"), v[1]);
    EXPECT_EQ(1u, v[3]);
    EXPECT_EQ(0u, v[4]);

    std::string crypt = text("relay_crypt");
    EXPECT_NE(std::string::npos, crypt.find("0000cafe")) << crypt;
    EXPECT_NE(std::string::npos, crypt.find("des-cbc")) << crypt;
    // The association was set up for port 9100 and its second record covers the next port, hence
    // 9101.
    EXPECT_NE(std::string::npos, crypt.find("10.10.10.2:9101")) << crypt;
    std::string srtpText = text("relay_srtp");
    // One context request gives two transmit entries, index 0 for RTP and index 1 for RTCP.
    EXPECT_NE(std::string::npos, srtpText.find(" [TX INFO(index=0)] rtp")) << srtpText;
    EXPECT_NE(std::string::npos, srtpText.find(" [TX INFO(index=1)] rtcp")) << srtpText;
    EXPECT_NE(std::string::npos, srtpText.find(" [RX INFO(end)]")) << srtpText;
    EXPECT_NE(std::string::npos, srtpText.find(" [TX INFO(end)]")) << srtpText;
    EXPECT_NE(std::string::npos, srtpText.find("0a0b0c0d")) << srtpText;
    // No key anywhere.
    for (const std::string& t : {ports, st, crypt, srtpText}) {
        // The two strings are the first four bytes of the DES key and of the SRTP master key, as
        // hex.
        EXPECT_EQ(std::string::npos, t.find("13345779")) << t;
        EXPECT_EQ(std::string::npos, t.find("a0a1a2a3")) << t;
    }
    // Request 17: the same texts through the device.
    std::vector<u8> q(12300, 0);
    u32 room = 12288;
    std::memcpy(&q[4], &room, 4);
    ASSERT_EQ(0, RelayIoctl(17, q.data(), q.size()));
    u32 len;
    std::memcpy(&len, &q[4], 4);
    ASSERT_GT(len, 0u);
    ASSERT_LE(len, room);
    std::string t17((const char*)&q[8], len);
    // The heading of the ports text, up to its first "\n\r", has to open the answer.
    EXPECT_EQ(0u, t17.find(ports.substr(0, head))) << t17;
    // SRTP release, receive then transmit.
    std::vector<u8> rel(16, 0);
    ASSERT_EQ(0, RelayIoctl(211, rel.data(), rel.size()));
    rel[0] = 4;
    ASSERT_EQ(0, RelayIoctl(211, rel.data(), rel.size()));
    EXPECT_EQ(std::string::npos, text("relay_srtp").find("INFO(index="));
}

// The texts show the relay as it stands when a reader opens them, without a sync: the
// counters of what was just forwarded, and a text that did not change is left as it was.
TEST_F(Relay, TextsShowTheRelayWhenOpened)
{
    ASSERT_EQ(0, csp_initRelay(1));
    int dsp = own(udp(kDsp, 8002)), peer = own(udp(kPeer, 9000));
    ASSERT_EQ(0, va_updateRelay(0, htonl(kPeer), htons(9000), kPeerMac, 1, 2, 1, 0xFFFFFFFF));
    std::string dir = board_->root() + "/proc/driver/";
    // The board refreshes the texts either when a reader opens them or when something changes, and
    // it tells which. On open, the first read has to be right; on change, the loops below retry
    // for up to 400 * 5 ms = 2 s.
    bool onOpen = ctl("relay texts") == "ok on open";
    EXPECT_TRUE(onOpen || ctl("relay texts") == "ok on change") << ctl("relay texts");
    for (u16 n = 1; n <= 3; n++) {
        sendTo(dsp, 0x10000001, 50000, rtp(0xABCD0001, n));
        ASSERT_TRUE(recvOne(peer).ok);
        // The counters start at zero with the new relay and the peer has received the packet
        // before the text is read, so round n shows n received, n sent and nothing dropped.
        std::string want = "TOTAL PACKETS: " + std::to_string(n) + " " + std::to_string(n) + " 0 0 0\n\r";
        std::string st = readFile(dir + "relay_stat");
        // Where the texts are rewritten on change, the relay's thread writes after it sent.
        for (int i = 0; !onOpen && i < 400 && st.find(want) == std::string::npos; i++) {
            usleep(5000);
            st = readFile(dir + "relay_stat");
        }
        EXPECT_NE(std::string::npos, st.find(want)) << st;
        std::string ports = readFile(dir + "relay_ports");
        for (int i = 0; !onOpen && i < 400 && ports.find("pkts=" + std::to_string(n) + "]") == std::string::npos; i++) {
            usleep(5000);
            ports = readFile(dir + "relay_ports");
        }
        size_t line = ports.find("\n\r50000:");
        ASSERT_NE(std::string::npos, line) << ports;
        EXPECT_NE(std::string::npos,
                  ports.find("to-net 10.10.10.253:8002->10.10.10.2:9000 tos=b8 pkts=" + std::to_string(n) + "]", line))
            << ports;
    }
    if (onOpen) {
        // Nothing moved: opening the text again leaves the file untouched.
        struct stat before, after;
        ASSERT_EQ(0, ::stat((dir + "relay_stat").c_str(), &before));
        EXPECT_NE(std::string::npos, readFile(dir + "relay_stat").find("TOTAL PACKETS: 3 3 0 0 0"));
        ASSERT_EQ(0, ::stat((dir + "relay_stat").c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
        EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    }
}

TEST_F(Relay, FreeAllRequestsCarryTheirRecords)
{
    ASSERT_EQ(0, csp_initRelay(1));
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    EXPECT_EQ(0, freeRelayAll());
    EXPECT_EQ(0, freeCryptAll());
    // The relay is emptied with one request 12, the crypto side with two requests 103, one with 0
    // and one with 1 in the first word.
    EXPECT_EQ("ok count=3 codes=12,103,103", ctl("relay reqs"));
    EXPECT_EQ("ok code=12 len=6 " + zeros(6), req(3));
    EXPECT_EQ("ok code=103 len=8 " + zeros(8), req(2));
    EXPECT_EQ("ok code=103 len=8 " + le32(1) + zeros(4), req(1));
    // Without the device every request fails at the call.
    brd_close(g_fdIpFilter);
    // The sign of the result differs between the calls: freeRelayAll returns the errno negated and
    // vm_VpnMakeKey returns it positive. The null buffers go with a length of 0.
    g_fdIpFilter = -1;
    EXPECT_EQ(-EBADF, freeRelayAll());
    EXPECT_EQ(EBADF, vm_VpnMakeKey((const u8*)"12345678", nullptr, 0, (const u8*)"k", nullptr, 1, 0));
}

// A port that moves to another group gives up the relay it held, so its socket is not left
// open and joined behind it.
TEST_F(Relay, MovingToAnotherGroupFreesTheOldRelay)
{
    ASSERT_EQ(0, csp_initRelay(1));
    const u8 macA[6] = {0x01, 0x00, 0x5E, 0x01, 0x01, 0x01}, macB[6] = {0x01, 0x00, 0x5E, 0x02, 0x02, 0x02};
    ASSERT_EQ(0, csp_allocRelay_MC(0, htonl(0xEF010101), htons(5000), macA, 1, 0));
    // Kept now because the port's record is overwritten by the move. Comparing the old and new
    // numbers would prove little, as the system may give a closed descriptor's number to the next
    // socket.
    int old = gw_port(0).g_stRelayMC.sock;
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    ASSERT_EQ(0, csp_allocRelay_MC(0, htonl(0xEF020202), htons(5002), macB, 1, 0));
    // The old relay is released before the new one is set up: 4 comes before 3.
    EXPECT_EQ("ok count=2 codes=4,3", ctl("relay reqs"));
    EXPECT_EQ("ok code=4 len=24 " + le32((u32)old) + zeros(20), req(2));
    EXPECT_EQ(0u, req(1).find("ok code=3 len=40 " + le32((u32)gw_port(0).g_stRelayMC.sock) + le32(0) +
                              le32(0xEF020202) + le16(5002)));
    // The 8 are the sockets bound for the one channel, so what remains is the number of multicast
    // sockets: one after the move, not two, and none after the release.
    EXPECT_EQ(1, stat("sockets") - 8);
    EXPECT_EQ(0, csp_freeRelay_MC(0));
    EXPECT_EQ(0, stat("sockets") - 8);
}

// Each port and stream on its own ports, both ways, with the SSRC filter and without.
TEST_F(Relay, EveryPortAndStreamForwardsOnItsOwnPorts)
{
    ASSERT_EQ(0, csp_initRelay(4));
    struct Row {
        // The ports follow 8002 or 50000 + 4 * ch + 2 * (stream - 1): channel 3, stream 2 has 8016
        // and 50014. The peer ports differ too, so a packet sent through another row's entry would
        // not arrive.
        u8 ch, stream;
        u16 net, dsp, peer;
    } rows[] = {{0, 2, 8004, 50002, 9100}, {1, 1, 8006, 50004, 9200}, {3, 2, 8016, 50014, 9300}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.net);
        for (int filter = 0; filter < 2; filter++) {
            int dsp = own(udp(kDsp, r.net)), peer = own(udp(kPeer, r.peer));
            // The channel number is part of the SSRC, so a filter set on the wrong channel would
            // drop the good packet.
            u32 ssrc = filter ? 0x01020300u + r.ch : 0xFFFFFFFF;
            ASSERT_EQ(0, va_updateRelay(r.ch, htonl(kPeer), htons(r.peer), kPeerMac, r.stream, 2, 1, 0xFFFFFFFF));
            ASSERT_EQ(0, va_updateRelay(r.ch, htonl(kPeer), htons(r.peer), kPeerMac, r.stream, 1, 1, ssrc));
            sendTo(dsp, 0x10000001, r.dsp, rtp(0xD0D0D000 + r.ch, 1));
            Got g = recvOne(peer);
            ASSERT_TRUE(g.ok);
            EXPECT_EQ(r.net, g.fromPort);
            EXPECT_EQ(rtp(0xD0D0D000 + r.ch, 1), g.data);
            if (filter)
                sendTo(peer, kBoard, r.net, rtp(0x0BADBAD0, 2)); // dropped by the filter
            // Without a filter an SSRC that was never announced has to pass.
            u32 good = filter ? ssrc : 0x77777777;
            sendTo(peer, kBoard, r.net, rtp(good, 3));
            g = recvOne(dsp);
            ASSERT_TRUE(g.ok);
            EXPECT_EQ(rtp(good, 3), g.data);
            EXPECT_EQ(r.dsp, g.fromPort);
            EXPECT_FALSE(recvOne(dsp, 30).ok);
            // Both directions are switched off, so the round with the filter starts with no entry
            // from the one before; dirs then has to be 0 as a whole.
            ASSERT_EQ(0, va_updateRelay(r.ch, 0, 0, nullptr, r.stream, 1, 0, 0xFFFFFFFF));
            ASSERT_EQ(0, va_updateRelay(r.ch, 0, 0, nullptr, r.stream, 2, 0, 0xFFFFFFFF));
            EXPECT_EQ(0u, va_getDspInfo(r.ch)->ep[r.stream - 1][0].dirs);
            // The next round binds the same two addresses again, so these sockets have to be
            // closed first.
            for (int& s : socks_)
                close(s);
            socks_.clear();
        }
    }
    // One dropped packet for each of the three rows, from the round with the filter; the round
    // without it adds none.
    EXPECT_EQ(3, stat("drop_ssrc"));
}
