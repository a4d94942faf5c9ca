// isdnrun: started by simboard in place of gwapp, it opens the board's devices as the
// start-up does, starts the ISDN stack and keeps the hardware watchdog pulsed, and takes
// test commands on a Unix stream socket at the board path /tmp/isdnrun.sock (one command a
// line, one reply line each, "ok ..." or "err ...").
//
// Without --with-l3 only layers 1 and 2 and the timer task run, and the records that layer
// 2 sends up (L2TOL3Q) are kept here for the "l3" command; with --with-l3 the whole stack
// runs as in gwapp.
//
// Commands (line 1..4 as on the console):
//   tei LINE fixed|auto|unset   the line's TEI mode
//   fixedtei LINE               L2_FixedTEIAssignment, as the line attributes command does
//   establish LINE              DL-ESTABLISH-REQUEST (TEI 255)
//   release LINE                DL-RELEASE-REQUEST for the line's TEI
//   send LINE HEX               DL-DATA-REQUEST with the message bytes
//   l3                          the records layer 2 sent up since the last call:
//                               "ok code:line:tei:HEX ..." (without --with-l3)
//   state                       "ok l1=F7,F3 l2=6,3 tei=0,255"
//   trace l1|l2 on|off
// With --with-l3 (or ISDNRUN_WITH_L3 in the environment) also, port 0..7:
//   q931 PORT HEX               a main-board Q.931 command (VEXB_Q931CmdProcess); HEX is the
//                               IPKTS message from its code byte: code, length (2 bytes), body
//   lineattr PORT HEX           line attributes command (VEXB_SetLineAttributes), same form
//   forcerel PORT               forced release (ISDN_ForcedCallRelease)
//   events                      events to the main board since the last call:
//                               "ok port:event:HEX ..."
//   l3state                     "ok U0,U1,..." for every port
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "isdn/test/isdn_upcalls_fake.h"
#include "isdn/isdn_services.h"
#include "isdn/isdn_timers.h"
#include "isdn/layer1.h"
#include "isdn/layer2.h"
#include "isdn/layer3.h"
#include "platform/board_thread.h"
#include "platform/trace_flags.h"
#include "tools/standin.h"

namespace {

bool g_withL3 = false;
std::mutex g_l3Lock;
std::vector<std::string> g_l3Records;

bool parseHex(const char* s, MAILBOX& mb)
{
    std::vector<u8> bytes;
    if (!standinParseHex(s, bytes, COM_QUEUE_MSG_MAX))
        return false;
    memcpy(mb.msg, bytes.data(), bytes.size());
    mb.length = (u16)bytes.size();
    return true;
}

bool lineArg(const char* s, u8& line)
{
    int v = s ? atoi(s) : 0;
    if (v < 1 || v > MAX_LINE_NUM)
        return false;
    line = (u8)(v - 1);
    return true;
}

void toL2(u8 line, u8 code, u8 tei, const MAILBOX* msg)
{
    MAILBOX mb{};
    if (msg)
        mb = *msg;
    mb.code = code;
    mb.line = line;
    mb.sapi = 0;
    mb.tei = tei;
    COM_AddQ(&L3TOL2Q[line], &mb, mb.length);
}

std::string command(char* text)
{
    char* argv[4] = {};
    int argc = standinSplit(text, argv, 4);
    if (!argc)
        return "err empty";
    std::string c = argv[0];
    u8 line = 0;
    if (c == "tei" && argc == 3 && lineArg(argv[1], line)) {
        std::string m = argv[2];
        g_oL2TeiMode[line] = m == "fixed" ? 0 : m == "auto" ? 1 : 0xFF;
        return "ok";
    }
    if (c == "fixedtei" && argc == 2 && lineArg(argv[1], line))
        return L2_FixedTEIAssignment(line) ? "ok" : "ok not fixed";
    if (c == "establish" && argc == 2 && lineArg(argv[1], line)) {
        toL2(line, DL_ESTABLISH_REQUEST, 255, nullptr);
        return "ok";
    }
    if (c == "release" && argc == 2 && lineArg(argv[1], line)) {
        toL2(line, DL_RELEASE_REQUEST, l2cb[line].tei, nullptr);
        return "ok";
    }
    if (c == "send" && argc == 3 && lineArg(argv[1], line)) {
        MAILBOX mb{};
        if (!parseHex(argv[2], mb))
            return "err bad message";
        toL2(line, DL_DATA_REQUEST, 255, &mb);
        return "ok";
    }
    if (c == "l3" && argc == 1) {
        std::lock_guard<std::mutex> guard(g_l3Lock);
        std::string r = "ok";
        for (const std::string& s : g_l3Records)
            r += " " + s;
        g_l3Records.clear();
        return r;
    }
    if (c == "state" && argc == 1)
        return standinStackState();
    if ((c == "q931" || c == "lineattr") && argc == 3) {
        int port = atoi(argv[1]);
        MAILBOX raw{};
        if (port < 0 || port >= MAX_BCH_NUM || !parseHex(argv[2], raw) || raw.length < 3)
            return "err bad command";
        u16 len = (u16)(raw.msg[1] << 8 | raw.msg[2]);
        if (c == "q931")
            VEXB_Q931CmdProcess((u8)port, len, raw.msg, raw.length);
        else
            VEXB_SetLineAttributes((u8)port, len, raw.msg, raw.length);
        return "ok";
    }
    if (c == "forcerel" && argc == 2) {
        int port = atoi(argv[1]);
        if (port < 0 || port >= MAX_BCH_NUM)
            return "err bad port";
        ISDN_ForcedCallRelease((u8)port);
        return "ok";
    }
    if (c == "events" && argc == 1)
        return standinTakeEvents();
    if (c == "l3state" && argc == 1)
        return standinL3States();
    if (c == "trace" && argc == 3) {
        u8 on = strcmp(argv[2], "on") == 0;
        if (!strcmp(argv[1], "l1"))
            tr_l1_Flag = on;
        else if (!strcmp(argv[1], "l2"))
            tr_l2_Flag = on;
        else
            return "err bad layer";
        return "ok";
    }
    return "err unknown command";
}

// Stands in for layer 3: keeps what layer 2 sends up.
void drainL2ToL3()
{
    MAILBOX mb;
    while (COM_CheckQ(&L2TOL3Q)) {
        if (!COM_DeleteQ(&L2TOL3Q, &mb))
            continue;
        std::string r = std::to_string(mb.code) + ":" + std::to_string(mb.line + 1) + ":" + std::to_string(mb.tei) +
                        ":" + standinHex(mb.msg, mb.length);
        printf("L2->L3 %s\r\n", r.c_str());
        std::lock_guard<std::mutex> guard(g_l3Lock);
        if (g_l3Records.size() < 1000)
            g_l3Records.push_back(r);
    }
}

void startStack()
{
    if (g_withL3) {
        ISDN_Initialization();
        return;
    }
    ISDN_InitPoolsAndRings();
    COM_InitQ(&L2TOL3Q);
    for (int line = 0; line < ISDN_MAX_LINES; ++line)
        COM_InitQ(&L3TOL2Q[line]);
    brd_thread_create(&tLayer1Thread, "_layer_1", 0, 0, _layer_1, nullptr);
    standinSleepMs(1);
    brd_thread_create(&tLayer2Thread, "_lapd_2", 0, 0, _lapd_2, nullptr);
    standinSleepMs(1);
    brd_thread_create(&tTimerThread, "_tmrtask_t", 0, 0, _tmrtask_t, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--with-l3"))
            g_withL3 = true;
        else if (!strncmp(argv[i], "--tei=", 6))
            setenv("ISDNRUN_TEI", argv[i] + 6, 1);
    }
    // simboard passes no arguments; the mode can also come from the environment.
    standinTeiModeFromEnv("ISDNRUN_TEI");
    if (getenv("ISDNRUN_WITH_L3"))
        g_withL3 = true;

    u8 lines = 0;
    u8 id = standinOpenBoard(true, lines);
    printf("isdnrun: board %u, %u lines%s\r\n", id, lines, g_withL3 ? ", layer 3" : "");
    fflush(stdout);

    startStack();
    static const StandinSocket sock = {"/tmp/isdnrun.sock", "isdnrun", command, 512, 4096};
    standinServe(sock);
    standinMainLoop(g_withL3 ? nullptr : drainL2ToL3);
}
