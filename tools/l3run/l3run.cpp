// l3run: started by simboard in place of gwapp. It opens the board's devices as the start-up
// does, starts the whole ISDN stack, keeps the hardware watchdog pulsed, and plays the main
// board's side of the stack on a Unix stream socket at the board path /tmp/l3run.sock (one
// command a line, one reply line each, "ok ..." or "err ...").
//
// Commands (ports 0..7, lines 1..4):
//   state                  "ok l1=F7,F3 l2=7,3 tei=0,255"
//   l3                     "ok U0,U10,..." the layer 3 state of every port
//   q931 PORT HEX          a Q.931 command from its code byte on (code, length, type, elements)
//   attr PORT HEX          line attributes (command 70) with these elements; then the link
//                          start mark and, for an even port in fixed mode, the fixed TEI
//   events                 events sent to the main board since the last call, and cleared:
//                          "ok PORT:EVENT:HEX ..."
//   release PORT           forced release
//   ppp on|off PORT        commands 190 / 191
//   pppsend PORT MORE HEX  command 192 with the more flag and the frame bytes
//   block PORT VALUE       the port's block state
//   trace l3 on|off
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "isdn/test/isdn_upcalls_fake.h"
#include "isdn/bchhdlc.h"
#include "isdn/isdn_services.h"
#include "isdn/layer2.h"
#include "isdn/layer3.h"
#include "platform/trace_flags.h"
#include "tools/standin.h"

namespace {

u8 g_teiOnce[4] = {0xFF, 0xFF, 0xFF, 0xFF};

bool parseHex(const char* s, std::vector<u8>& out) { return standinParseHex(s, out, 4096); }

bool portArg(const char* s, u8& port)
{
    if (!s)
        return false;
    char* e;
    long v = strtol(s, &e, 10);
    if (*e || v < 0 || v >= MAX_BCH_NUM)
        return false;
    port = (u8)v;
    return true;
}

std::string command(char* text)
{
    char* argv[5] = {};
    int argc = standinSplit(text, argv, 5);
    if (!argc)
        return "err empty";
    std::string c = argv[0];
    u8 port = 0;
    std::vector<u8> bytes;
    if (c == "state" && argc == 1)
        return standinStackState();
    if (c == "l3" && argc == 1)
        return standinL3States();
    if (c == "q931" && argc == 3 && portArg(argv[1], port)) {
        if (!parseHex(argv[2], bytes) || bytes.size() < 3)
            return "err bad command";
        u16 L = (u16)(bytes[1] << 8 | bytes[2]);
        VEXB_Q931CmdProcess(port, L, bytes.data(), bytes.size());
        return "ok";
    }
    if (c == "attr" && argc == 3 && portArg(argv[1], port)) {
        std::vector<u8> el;
        if (!parseHex(argv[2], el))
            return "err bad elements";
        bytes = {70, (u8)(el.size() >> 8), (u8)el.size()};
        bytes.insert(bytes.end(), el.begin(), el.end());
        VEXB_SetLineAttributes(port, (u16)el.size(), bytes.data(), bytes.size());
        G_link_est_start = 1;
        u8 line = port / 2;
        if (port % 2 == 0 && g_oL2TeiMode[line] == 0 && g_teiOnce[line] == 0xFF) {
            L2_FixedTEIAssignment(line);
            g_teiOnce[line] = 0;
        }
        return "ok";
    }
    if (c == "events" && argc == 1)
        return standinTakeEvents();
    if (c == "release" && argc == 2 && portArg(argv[1], port)) {
        ISDN_ForcedCallRelease(port);
        return "ok";
    }
    if (c == "ppp" && argc == 3 && portArg(argv[2], port)) {
        if (!strcmp(argv[1], "on")) {
            ppp_enable(port);
            g_PPPch = port;
        } else if (!strcmp(argv[1], "off")) {
            ppp_disable(port);
        } else {
            return "err on|off";
        }
        return "ok";
    }
    if (c == "pppsend" && argc == 4 && portArg(argv[1], port)) {
        if (!parseHex(argv[3], bytes))
            return "err bad frame";
        u32 L = (u32)bytes.size() + 1;
        if (!strcmp(argv[2], "1"))
            ppp_store_data_to_tmpbuf(port, (u16)L, bytes.data(), bytes.size());
        else
            return ppp_xferdata(port, (u8)(L >> 8), (u8)L, bytes.data(), bytes.size()) ? "ok refused" : "ok";
        return "ok";
    }
    if (c == "block" && argc == 3 && portArg(argv[1], port)) {
        g_oBlkChannel[port] = (u8)atoi(argv[2]);
        return "ok";
    }
    if (c == "trace" && argc == 3 && !strcmp(argv[1], "l3")) {
        tr_l3_Flag = strcmp(argv[2], "on") == 0;
        return "ok";
    }
    return "err unknown command";
}

} // namespace

int main()
{
    standinTeiModeFromEnv("L3RUN_TEI");
    u8 lines = 0;
    u8 id = standinOpenBoard(false, lines);
    printf("l3run: board %u, %u lines\r\n", id, lines);
    fflush(stdout);

    ISDN_Initialization();
    static const StandinSocket sock = {"/tmp/l3run.sock", "l3run", command, 4096, 65536};
    standinServe(sock);
    standinMainLoop(nullptr);
}
