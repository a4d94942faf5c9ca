// The relay diagnostics: the readers of the relay texts on scripted files (port table, crypto
// table, counters, missing and malformed files), the snapshot's request line and refusals,
// the header decoder on built frames, and the whole of "rd", "rs", "rp", "ts N" and
// "srtp release all" against simboard's relay with a live stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gw_relay.h"
#include "gateway/gw_startup.h"
#include "management/mnt_cmd.h"
#include "management/mnt_relay.h"
#include "management/mnt_task.h"
#include "management/mnt_tools.h"
#include "management/test/console_line.h"
#include "platform/board_dev.h"
#include "platform/board_root.h"
#include "platform/board_state.h"
#include "sim/sim_test_board.h"

using mnttest::ConsoleLine;

namespace {

// Sets up an argument block the way a typed line would. strncpy leaves no terminator when the text
// fills its limit, so the last byte is set by hand; longer text is cut at PAR_LINE_MAX characters.
void parse(PAR_ARGUMENTS* a, const std::string& text)
{
    par_clear(a);
    strncpy(a->line, text.c_str(), PAR_LINE_MAX);
    a->line[PAR_LINE_MAX] = '\0';
    par_parse(a);
}

// Stands in for the console's dispatch: "ts" and "srtp" have handlers of their own, and everything
// else, an empty line included, goes down the keyword chain. The argc test comes first so that
// argv[0] is not looked at when no word was typed.
void typeLine(const std::string& line)
{
    PAR_ARGUMENTS a;
    parse(&a, line);
    if (a.argc > 0 && (strcmp(a.argv[0], "ts") == 0))
        mnt_ProcTrace(&a);
    else if (a.argc > 0 && strcmp(a.argv[0], "srtp") == 0)
        mnt_ProcRelaySrtp(&a);
    else
        mnt_KeywordChain(&a);
}

// A file that cannot be opened reads as an empty string, so a caller cannot tell missing from
// empty.
std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces the whole file. The stream is closed on return, so the text is on disk before the next
// command reads it; an empty text leaves an empty file.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path);
    f << text;
}

// The scripted files go under the board's root, not the host's /proc. The readers are given plain
// "/proc/driver/..." paths and must map them the same way to find these files.
std::string driverDir() { return brd_path("/proc/driver"); }

// One typed line with the pieces its output must contain and the pieces it must not; the order of
// the pieces is not checked.
struct Case {
    const char* line;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
};

// Takes the output after each line, so a hidden piece is looked for in that line's answer alone.
// "rport 8002" may hide "8003:" although "rp all" has just printed it.
void runCases(ConsoleLine& con, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        typeLine(c.line);
        std::string out = con.output();
        for (const std::string& s : c.shown)
            EXPECT_NE(std::string::npos, out.find(s)) << c.line << ": [" << s << "] in\n" << out;
        for (const std::string& s : c.hidden)
            EXPECT_EQ(std::string::npos, out.find(s)) << c.line << ": not [" << s << "] in\n" << out;
    }
}

// Rows end in "\n\r", in that order, and the port is right-aligned to five characters: 8002 has a
// blank before it, 50000 has none. Both widths are looked up below.
const char kPorts[] = " port: kind sock address:port\n\r"
                      " 8002: net     3 10.1.1.1:8002 [to-dsp]\n\r"
                      " 8003: netc    4 10.1.1.1:8003\n\r"
                      "50000: dsp     5 16.0.0.1:50000\n\r";

// Each command is tried by its short and its long name. A lookup of one port prints the heading
// and the matching row, and an unknown port prints neither.
TEST(RelayTexts, PortsCryptoAndCounters)
{
    ConsoleLine con(0);
    ASSERT_TRUE(con.ok());
    ASSERT_EQ(0, system(("mkdir -p " + driverDir()).c_str()));
    writeFile(driverDir() + "/relay_ports", kPorts);
    writeFile(driverDir() + "/relay_crypt", " [IPSEC SA] dir spi\n\r [CRYPT] requests: 7\n\r");
    // The five numbers after "TOTAL PACKETS:" land in order under RX, TX, DROP, DROP_SSRC and
    // MC_GEN, so 10 20 0 0 3 shows 3 as MC_GEN. The text before the marker is not shown.
    writeFile(driverDir() + "/relay_stat", " relay: RX TX\n\rTOTAL PACKETS: 10 20 0 0 3\n\r");
    runCases(con, {
                      {"rp", {"\r\n\n\r [usage] rp[ort] port-number|all"}, {"port:"}},
                      {"rp all", {std::string("\r\n") + kPorts}, {}},
                      {"rport 8002",
                       {"\r\n port: kind sock address:port\n\r 8002: net     3 10.1.1.1:8002 [to-dsp]\n\r"},
                       {"8003:"}},
                      {"rp 50000", {"50000: dsp     5 16.0.0.1:50000\n\r"}, {"8002:"}},
                      {"rp 8010", {"8010, not registered relay port!\n\r"}, {"port:"}},
                      {"rc", {"\r\n [IPSEC SA] dir spi\n\r [CRYPT] requests: 7\n\r"}, {}},
                      {"rcrypto", {"[CRYPT] requests: 7"}, {}},
                      {"rs",
                       {"\r\n STAT:         RX         TX       DROP  DROP_SSRC     MC_GEN\n\r"
                        "               10         20          0          0          3\n\r"},
                       {}},
                      {"rstat", {"MC_GEN"}, {}},
                  });

    // A table without line ends, counters without their marker, and no driver at all.
    writeFile(driverDir() + "/relay_ports", " port: 8002: net");
    // Without "TOTAL PACKETS:" there is nothing to print: "rs" shows neither its heading nor the
    // missing-driver message, because the file itself was readable.
    writeFile(driverDir() + "/relay_stat", " relay: RX TX 10 20\n\r");
    runCases(con, {{"rp 8002", {"un-recognized format!\n\r"}, {"net"}}, {"rs", {}, {"STAT:", "support"}}});
    // All three files go, then just the crypto table comes back empty. The cases that follow thus
    // cover two missing files and one empty one, with the same message expected for each.
    for (const char* f : {"relay_ports", "relay_crypt", "relay_stat"})
        unlink((driverDir() + "/" + f).c_str());
    writeFile(driverDir() + "/relay_crypt", ""); // empty counts as no driver too
    runCases(con, {{"rp all", {"\r\ndriver is not support!\n\r"}, {}},
                   {"rc", {"\r\ndriver is not support!\n\r"}, {}},
                   {"rs", {"\r\ndriver is not support!\n\r"}, {}}});
}

TEST(RelayTexts, WholeFileReaderAndArgumentSearch)
{
    ConsoleLine con(0);
    ASSERT_EQ(0, system(("mkdir -p " + driverDir()).c_str()));
    // Longer than a 4096-byte page, so a reader that stopped after one page would return a short
    // length and fail the comparison.
    std::string big(5000, 'x');
    writeFile(driverDir() + "/relay_ports", big);
    char* text = nullptr;
    // The result is the text's length, and the text comes back in an allocated, terminated buffer
    // that the caller must free.
    ASSERT_EQ(5000, prof_getRelayMisc(&text, "/proc/driver/relay_ports"));
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(big, std::string(text));
    free(text);
    // Cleared so that the check after the failing call sees a pointer the reader left alone, not
    // the one just freed.
    text = nullptr;
    // Failure to open is returned as minus the error number; a null request to prof_setRelayDump
    // below gives plain -1.
    EXPECT_EQ(-ENOENT, prof_getRelayMisc(&text, "/proc/driver/relay_none"));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(-1, prof_setRelayDump(nullptr));

    PAR_ARGUMENTS a;
    // The words are 0 "rd", 1 "xport=8002" and 2 "decode". A key is found anywhere inside a word:
    // mnt_getargline returns the text from the key on, mnt_getarglineII the text after it in the
    // word of that index. The search for "rd" fails because the command word is not searched, and
    // index 3 lies past the last word.
    parse(&a, "rd xport=8002 decode");
    EXPECT_STREQ("port=8002", mnt_getargline(&a, "port="));
    EXPECT_STREQ("8002", mnt_getarglineII(&a, 1, "port="));
    EXPECT_EQ(nullptr, mnt_getargline(&a, "rd"));
    EXPECT_STREQ("ode", mnt_getarglineII(&a, 2, "dec"));
    EXPECT_EQ(nullptr, mnt_getarglineII(&a, 3, "dec"));
    // Each reader takes at most the digits its width holds, two for 8 bits up to eight for 32, and
    // ignores the rest: "0f9" gives 0x0F and "12345678" read as 24 bits gives 0x123456. Upper and
    // lower case both count.
    EXPECT_EQ(0x0Fu, dmp_atou8("0f9"));
    EXPECT_EQ(0xABCDu, dmp_atou16("abcdef"));
    EXPECT_EQ(0x123456u, dmp_atou24("12345678"));
    EXPECT_EQ(0xDEADBEEFu, dmp_atou32("DEADbeef00"));
    EXPECT_EQ(0x12u, dmp_atou32("12")) << "the text's end stops the reading";
    EXPECT_EQ(15, dmp_atoi8('F'));
}

TEST(RelaySnapshot, RequestLineHelpAndRefusals)
{
    ConsoleLine con(0);
    ASSERT_EQ(0, system(("mkdir -p " + driverDir()).c_str()));
    std::string dump = driverDir() + "/relay_dump";
    // Kept in network order. It is the address a request falls back to when the line names none,
    // and shows up below as "ip=a0a0afd", without a leading zero.
    g_dwLocalIpAddr = htonl(0x0A0A0AFD);
    // Help wins over an otherwise complete request. The "xhx" case shows that the letter is looked
    // for inside a word, not as a word of its own.
    runCases(con, {
                      {"rd", {"\r\nsimple packet snapshot\n\r", "   stop: deactivate capture\n\r"}, {}},
                      {"rdump port=8002 help", {"simple packet snapshot\n\r"}, {}},
                      {"rd port=8002 ?", {"simple packet snapshot\n\r"}, {}},
                      {"rd port=8002 xhx", {"simple packet snapshot\n\r"}, {}},
                  });
    // A known content makes it visible that the two refused lines never write to the driver.
    writeFile(dump, "untouched");
    runCases(con, {{"rd port=8002 ip=300.1.1.1", {" invalid ip-address!\n\r"}, {}},
                   {"rd ip=10.1.1.1 dest", {"port number was not specified!\n\r"}, {}}});
    EXPECT_EQ("untouched", readFile(dump));
    runCases(con, {{"rd stop", {"disable snapshot...\n\r"}, {}}});
    EXPECT_EQ("stop", readFile(dump));

    // The request line is answered by a scripted snapshot text, as the driver would.
    struct Req {
        // The typed line, the exact request it must write, the driver's answer, and pieces of the
        // resulting output. The first row leaves address, side, direction and crypto to their
        // defaults (own address, dest, rx, no); the second sets all four.
        const char* line;
        const char* request;
        // The seconds carry a trailing "l" in the first reply, and 123456 is shown as 123.456. The
        // second reply lacks the "l", and the fraction is then shown as 0.0. Packet bytes print
        // sixteen to a row, so eighteen bytes need a second row at 0010.
        const char* reply;
        std::vector<std::string> shown;
    } reqs[] = {
        {"rd port=8002 wait=20",
         "ip=a0a0afd port=8002 dest dir=rx no",
         "snap a b c d offset: 14 time: 1700000000l 123456 packet:000000000001000000000002080045b8",
         {"0000: 00 00 00 00 00 01 00 00 00 00 00 02 08 00 45 b8\n\r", "-123.456 \n\r"}},
        {"rd port=9001 ip=10.1.2.3 src tx crypto wait=20",
         "ip=a010203 port=9001 src dir=tx crypto",
         "snap a b c d offset: 14 time: 1700000000 123456 packet:"
         "00112233445566778899aabbccddeeff0011",
         {"0000: 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\n\r0010: 00 11\n\r", "-0.0 \n\r"}},
    };
    for (const Req& r : reqs) {
        // Emptied first, so the "stop" left by the previous command is gone and the driver thread
        // sees this row's request.
        writeFile(dump, "");
        std::string seen;
        std::atomic<bool> done{false};
        // Plays the driver: waits for a request, keeps it, and answers once. It writes "seen"
        // without a lock, which holds because the test reads it after the join.
        std::thread driver([&] {
            while (!done) {
                std::string now = readFile(dump);
                if (now.compare(0, 3, "ip=") == 0) {
                    seen = now;
                    writeFile(dump + ".new", r.reply);
                    // The rename puts the answer in place in one step, so the polling command
                    // finds either its own request or the complete reply, never half a file.
                    rename((dump + ".new").c_str(), dump.c_str());
                    return;
                }
                usleep(200);
            }
        });
        typeLine(r.line);
        // Ends the thread when no request ever came; without it the join would hang instead of the
        // test failing.
        done = true;
        driver.join();
        std::string out = con.output();
        EXPECT_EQ(r.request, seen) << r.line;
        for (const std::string& s : r.shown)
            EXPECT_NE(std::string::npos, out.find(s)) << r.line << ": [" << s << "] in\n" << out;
        EXPECT_NE(std::string::npos, out.find("capture time: ")) << out;
        // The command disarms the capture after a packet was shown, just as it does when none
        // arrives.
        EXPECT_EQ("stop", readFile(dump)) << r.line;
    }
    // No packet within the polls: disarmed silently.
    writeFile(dump, "");
    // No thread answers this time and the wait is zero, so the polls run out at once.
    typeLine("rd port=8002 wait=0");
    EXPECT_EQ(std::string::npos, con.output().find("capture time"));
    EXPECT_EQ("stop", readFile(dump));

    // A snapshot file that cannot be written is reported with minus the error number.
    unlink(dump.c_str());
    // A directory in the file's place makes opening for writing fail with EISDIR, 21 on Linux.
    // Unlike a permission bit, this also stops a test run as root.
    ASSERT_EQ(0, mkdir(dump.c_str(), 0755));
    runCases(con, {{"rd port=8002", {"mnt_ProcRelayDump, write, status=-21\n\r"}, {"capture time"}}});
    rmdir(dump.c_str());
}

// Two lower-case digits per byte, high half first: the form in which the snapshot text carries its
// packet.
std::string hx(const std::vector<u8>& b)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (u8 c : b) {
        s += k[c >> 4];
        s += k[c & 15];
    }
    return s;
}

// Ethernet, IPv4 (protocol 17) and UDP headers around a payload.
std::vector<u8> frame(u16 sport, u16 dport, const std::vector<u8>& payload)
{
    std::vector<u8> f = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x08, 0x00};
    // The IP length counts 20 header bytes, 8 of UDP and the payload, but not the 14 of Ethernet.
    // A 36-byte payload gives 64, and the decoder's overall "len" is then 78.
    u16 tot = (u16)(28 + payload.size());
    // 0x45 is version 4 with five words of header, hence hd_len 20. The time to live of 64 is
    // printed in hex as 40. The checksums are fixed fillers and are not computed, here or in the
    // UDP header.
    std::vector<u8> ip = {
        0x45, 0xB8, (u8)(tot >> 8), (u8)tot, 0x12, 0x34, 0, 0, 64, 17, 0xAB, 0xCD, 10, 10, 10, 2, 10, 10, 10, 253};
    f.insert(f.end(), ip.begin(), ip.end());
    // The UDP length includes its own 8 bytes: 36 bytes of payload give 44.
    u16 ul = (u16)(8 + payload.size());
    std::vector<u8> udp = {(u8)(sport >> 8), (u8)sport, (u8)(dport >> 8), (u8)dport, (u8)(ul >> 8), (u8)ul, 0x55, 0x66};
    f.insert(f.end(), udp.begin(), udp.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

TEST(RelaySnapshot, DecoderOfRtpRtcpAndEsp)
{
    ConsoleLine con(0);
    // 0x92 is version 2 with the extension bit and two contributing sources; 0x80 | 8 is the
    // marker with payload type 8. The sequence 0x0102 reads 258 and the timestamp 0x0140 reads
    // 320. One contributing source stands here, and the decoder takes the second from the bytes
    // appended next.
    std::vector<u8> rtp = {0x92, 0x80 | 8, 0x01, 0x02, 0,    0,    0x01, 0x40,
                           0x11, 0x22,     0x33, 0x44, 0xCA, 0xFE, 0xBA, 0xBE};
    // Bytes 0 to 3 become the second source, 00010203. That makes the header 12 + 2 * 4 = 20 of 36
    // bytes, which leaves the expected p_len of 16.
    for (int i = 0; i < 20; i++)
        rtp.push_back((u8)i);
    // 14 is the offset of the IP header behind the Ethernet one. The third argument picks the kind
    // of payload (0 plain, 1 ESP, 2 ESP inside UDP), and the last reads a plain payload as RTCP
    // instead of RTP.
    mnt_DecodeRelayFrame(hx(frame(9000, 8002, rtp)).c_str(), 14, 0, false);
    std::string out = con.output();
    for (const char* s : {"\n\r [ethernet head]\n\r",
                          "   dest-mac: 000000000001\n\r",
                          "    src-mac: 000000000002\n\r",
                          "       type: 0800\n\r",
                          "       len : 78\n\r",
                          "    version: 4\n\r",
                          "     hd_len: 20\n\r",
                          "        tos: b8\n\r",
                          "      t_len: 64\n\r",
                          "         id: 1234\n\r",
                          "        ttl: 40\n\r",
                          "   protocol: 17\n\r",
                          "   checksum: abcd\n\r",
                          "     src-ip: 10.10.10.2\n\r",
                          "    dest-ip: 10.10.10.253\n\r",
                          "   src-port: 9000\n\r",
                          "  dest-port: 8002\n\r",
                          "      t_len: 44\n\r",
                          "   checksum: 5566\n\r",
                          "\n\r [rtp head]\n\r",
                          "   version: 2, ext=yes cc=2\n\r",
                          "    payload: 8, marker=yes\n\r",
                          "   sequence: 258\n\r",
                          "  timestamp: 320l\n\r",
                          "       ssrc: 11223344\n\r",
                          "       csrc: cafebabe\n\r",
                          "       csrc: 00010203\n\r",
                          "      p_len: 16\n\r"})
        EXPECT_NE(std::string::npos, out.find(s)) << s << " in\n" << out;

    // A sender report of 28 bytes without report blocks, then a source description.
    std::vector<u8> rtcp = {0x80, 200, 0,    6,    0xAA, 0xBB, 0xCC, 0xDD, 0,   0,   0,   1, 0, 0,    0,
                            2,    0,   0,    0,    3,    0,    0,    0,    4,   0,   0,   0, 5, 0x81, 202,
                            0,    3,   0xAA, 0xBB, 0xCC, 0xDD, 1,    3,    'a', 'b', 'c', 0, 0, 0};
    // An RTCP length field counts words less one: 6 means 28 bytes and 3 means 16. The decoder
    // steps by these sizes to reach the second packet, and together they fill the 44-byte payload.
    mnt_DecodeRelayFrame(hx(frame(9001, 8003, rtcp)).c_str(), 14, 0, true);
    out = con.output();
    size_t first = out.find("\n\r [rtcp head]\n\r"), second = out.find("\n\r [rtcp head]\n\r", first + 1);
    // Must stop the test here: npos + 1 wraps to 0, and the search for a third heading would start
    // again at the top and find the first.
    ASSERT_NE(std::string::npos, second) << out;
    EXPECT_EQ(std::string::npos, out.find("\n\r [rtcp head]\n\r", second + 1)) << out;
    for (const char* s :
         {"  [sender report packet]\n\r", "       ssrc: aabbccdd\n\r", "   NTP time: 0000000100000002\n\r",
          "  timestamp: 3l\n\r", "    packets: 4l\n\r", "     octets: 5l\n\r", "   rtcp_len: 28\n\r",
          "  source description packet\n\r", "             ssrc: aabbccdd\n\r", "            cname: 1\n\r",
          "              len: 3\n\r", "             name: abc\n\r", "   rtcp_len: 16\n\r"})
        EXPECT_NE(std::string::npos, out.find(s)) << s << " in\n" << out;
    EXPECT_EQ(std::string::npos, out.find("[report block]"));

    // A receiver report with one block; a goodbye.
    std::vector<u8> rr = {0x81, 201, 0, 7, 1, 2,  3, 4, 5, 6,  7, 8, 9, 0,  0,    10,  0, 1,
                          0,    2,   0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0, 13, 0x80, 203, 0, 0};
    // The low bits of 0x81 announce one block. Length 7 makes the report 32 bytes, and the
    // goodbye's length 0 makes it 4, the smallest step the walk can take. Within the block the
    // lost fraction is one byte and the cumulative count the next three.
    mnt_DecodeRelayFrame(hx(frame(9001, 8003, rr)).c_str(), 14, 0, true);
    out = con.output();
    for (const char* s : {"  receiver report packet\n\r", "   [report block]\n\r", "             ssrc: 05060708\n\r",
                          "    fraction lost: 9\n\r", "      cum. number: 10\n\r", "      seq. cycles: 1\n\r",
                          "   highest cycles: 2\n\r", "       int-jitter: 11l\n\r", "     last SR time: 12l\n\r",
                          "         SR delay: 13l\n\r", "  goodbye packet\n\r", "   rtcp_len: 4\n\r"})
        EXPECT_NE(std::string::npos, out.find(s)) << s << " in\n" << out;

    // ESP: the three outer blocks only; UDP-encapsulated ESP: its SPI and sequence.
    std::vector<u8> esp = {0, 0, 0x10, 0x01, 0, 0, 0, 7, 1, 2, 3, 4};
    // The same frame is decoded twice, and the outcome differs by the third argument alone; port
    // 4500 by itself does not select the encapsulated form.
    mnt_DecodeRelayFrame(hx(frame(4500, 4500, esp)).c_str(), 14, 1, false);
    out = con.output();
    EXPECT_NE(std::string::npos, out.find("\n\r [udp head]\n\r"));
    EXPECT_EQ(std::string::npos, out.find("rtp head"));
    EXPECT_EQ(std::string::npos, out.find("udp-encapsulated"));
    mnt_DecodeRelayFrame(hx(frame(4500, 4500, esp)).c_str(), 14, 2, false);
    out = con.output();
    EXPECT_NE(std::string::npos,
              out.find("\n\r [udp-encapsulated]\n\r        spi: 00001001\n\r   sequence: 00000007\n\r"))
        << out;

    // Captures shorter than their headers, and offsets beyond them, read as zeros.
    for (const std::string& h : {std::string(""), std::string("0000"), hx(frame(1, 3, {})).substr(0, 70),
                                 hx(frame(9001, 8003, {0x80, 202, 0, 40, 1, 2, 3, 4, 1, 200}))}) {
        // The four captures are empty, two bytes long, cut at 35 bytes (one byte into the UDP
        // header), and an RTCP packet whose length of 40 words and item length of 200 both reach
        // far past its ten bytes.
        mnt_DecodeRelayFrame(h.c_str(), 14, 0, true);
        mnt_DecodeRelayFrame(h.c_str(), 5000, 0, false);
        // The smallest int, written as a difference because 2147483648 does not fit an int
        // literal. Together with the largest one below, it would expose an offset sum that
        // overflows before it is checked.
        mnt_DecodeRelayFrame(h.c_str(), -2147483647 - 1, 0, true);
        mnt_DecodeRelayFrame(h.c_str(), 2147483647, 0, true);
    }
    // The point is that all sixteen calls returned; the heading merely proves that something was
    // decoded.
    out = con.output();
    EXPECT_NE(std::string::npos, out.find("[ethernet head]"));
}

// ---- against simboard's relay -------------------------------------------------------------

constexpr u32 kBoard = 0x0A0A0AFD; // 10.10.10.253
constexpr u32 kPeer = 0x0A0A0A02;  // 10.10.10.2
constexpr u32 kDsp = 0x10000002;
const u8 kPeerMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// Binding works because the suite has put the address on loopback. The caller closes the socket.
// EXPECT is used since googletest's ASSERT cannot stand in a function that returns a value.
int udp(u32 addr, u16 port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(port);
    EXPECT_EQ(0, bind(s, (sockaddr*)&a, sizeof a));
    return s;
}

class RelayBoard : public ::testing::Test {
protected:
    // Runs once for the suite, since adding an address that is already there fails.
    static void SetUpTestSuite()
    {
        // The test's own namespace (cmake/isolate.sh): the board, the relay's DSP side, a peer.
        const char* iso = getenv("VEXA_ISOLATED");
        // Checked before any address is added, so a run outside the isolated namespace leaves the
        // host's loopback alone.
        ASSERT_TRUE(iso && std::strcmp(iso, "1") == 0) << "run through cmake/isolate.sh";
        ASSERT_EQ(0, system("ip addr add 10.10.10.253/32 dev lo && ip addr add 10.10.10.2/32 dev lo"
                            " && ip addr add 16.0.0.1/32 dev lo && ip addr add 16.0.0.2/32 dev lo"));
    }
    void SetUp() override
    {
        con_ = new ConsoleLine(0);
        ASSERT_TRUE(con_->ok());
        board_ = new SimTestBoard();
        ASSERT_TRUE(board_->up());
        GW_SetBoardSize(4);
        g_dwLocalIpAddr = htonl(kBoard);
        // The relay calls go through this global descriptor, so it is opened after the board is up
        // and closed in TearDown before the board is deleted.
        g_fdIpFilter = brd_open("/dev/devNetc", O_RDWR | O_NONBLOCK);
        ASSERT_GE(g_fdIpFilter, 0);
    }
    void TearDown() override
    {
        brd_close(g_fdIpFilter);
        g_fdIpFilter = -1;
        delete board_;
        delete con_;
    }
    // Null from the start because TearDown also runs when SetUp stopped at an ASSERT, and deleting
    // a null pointer does nothing.
    ConsoleLine* con_ = nullptr;
    SimTestBoard* board_ = nullptr;
};

TEST_F(RelayBoard, SnapshotCountersPortsAndTexts)
{
    ASSERT_EQ(0, csp_initRelay(1));
    // The peer's address and port are in network order. The local port is not passed: stream 0 is
    // what appears below as 8002, with 8003 for its control port.
    ASSERT_EQ(0, va_updateRelay(0, htonl(kPeer), htons(9000), kPeerMac, 1, 1, 1, 0xFFFFFFFF));
    int dsp = udp(kDsp, 8002), peer = udp(kPeer, 9000);

    // The peer streams to 8002 while "rd" waits for its snapshot.
    std::atomic<bool> done{false};
    // Sends again and again because a packet that arrives before "rd" has armed the capture is not
    // in the snapshot.
    std::thread sender([&] {
        // Sequence 7, timestamp 0x0320 = 800, no contributing sources: a 12-byte header in 32
        // bytes leaves the p_len of 20 checked below.
        u8 pkt[32] = {0x80, 0x08, 0x00, 0x07, 0, 0, 0x03, 0x20, 0x11, 0x22, 0x33, 0x44};
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kBoard);
        to.sin_port = htons(8002);
        while (!done) {
            sendto(peer, pkt, sizeof pkt, 0, (sockaddr*)&to, sizeof to);
            u8 sink[64];
            // Drains what the relay forwarded, without waiting, so the DSP side's receive buffer
            // does not fill up while the stream runs.
            while (recv(dsp, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
            usleep(5000);
        }
    });
    typeLine("rd port=8002 decode wait=20");
    done = true;
    sender.join();
    std::string out = con_->output();
    for (const char* s :
         {"0000: 00 00 00 00 00 01 00 00 00 00 00 02 08 00 45 00\n\r", "capture time: ", "     src-ip: 10.10.10.2\n\r",
          "    dest-ip: 10.10.10.253\n\r", "  dest-port: 8002\n\r", "\n\r [rtp head]\n\r", "   sequence: 7\n\r",
          "  timestamp: 800l\n\r", "       ssrc: 11223344\n\r", "      p_len: 20\n\r"})
        EXPECT_NE(std::string::npos, out.find(s)) << s << " in\n" << out;
    EXPECT_EQ("stop", readFile(board_->root() + "/proc/driver/relay_dump"));

    // Done before "rs" and "rp" so that they read texts the relay has just written.
    EXPECT_EQ("ok written", board_->ctl("relay sync"));
    typeLine("rs");
    out = con_->output();
    EXPECT_NE(std::string::npos, out.find(" STAT:         RX ")) << out;
    typeLine("rp 8002");
    out = con_->output();
    EXPECT_NE(std::string::npos, out.find("\n\r 8002: net")) << out;
    EXPECT_NE(std::string::npos, out.find("to-dsp")) << out;
    typeLine("rp 8003");
    EXPECT_NE(std::string::npos, con_->output().find(" 8003: netc"));

    // "ts" with a number asks the relay for its text; one the relay does not know is refused.
    typeLine("ts 0");
    out = con_->output();
    EXPECT_NE(std::string::npos, out.find(" 8002: net")) << out;
    // The relay's refusal comes back as minus EINVAL, which is 22, and is printed.
    typeLine("ts 9");
    EXPECT_NE(std::string::npos, con_->output().find("error=-22\n\r"));

    // "srtp release all": request 211 for the receive side (0), then the transmit side (4).
    ASSERT_EQ("ok cleared", board_->ctl("relay clear"));
    typeLine("srtp release all");
    EXPECT_EQ("ok count=2 codes=211,211", board_->ctl("relay reqs"));
    // Requests are numbered back from the newest, so 2 is the earlier one. The 16 bytes are a
    // little-endian word for the side, 0 or 4, and twelve zero bytes, the 24 digits added here.
    EXPECT_EQ("ok code=211 len=16 " + std::string("00000000") + std::string(24, '0'), board_->ctl("relay req 2"));
    EXPECT_EQ("ok code=211 len=16 " + std::string("04000000") + std::string(24, '0'), board_->ctl("relay req 1"));
    // Without "all" the command sends nothing, so the count stays at two.
    typeLine("srtp release");
    EXPECT_EQ("ok count=2 codes=211,211", board_->ctl("relay reqs"));
    close(dsp);
    close(peer);
}

} // namespace
