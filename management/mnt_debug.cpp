// The gateway's debug keywords: the last stop of a console line that is neither a command
// nor a keyword of the command loop. The words come joined without blanks; a keyword
// matches the beginning of that text and its arguments stand at fixed places after it.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/board_cmds.h"
#include "gateway/gw_chan.h"
#include "gateway/gw_params.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_startup.h"
#include "gateway/gw_stats.h"
#include "gateway/gw_stats_report.h"
#include "gateway/gw_tone.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"
#include "management/mnt_debug.h"
#include "management/mnt_psu.h"
#include "management/mnt_task.h"
#include "platform/board_dev.h"
#include "platform/board_services.h"
#include "platform/board_state.h"
#include "platform/config.h"
#include "platform/mt_print.h"
#include "platform/netlib.h"
#include "platform/param_keys.h"
#include "vdsp/ut_log.h"

// Takes a console line, strips its blanks and runs the first keyword that the text begins with.
// Set_Serial_Specific tries the keywords in one if chain and returns 1 once one fits, even if its
// arguments are refused, and 0 if none does. The keyword branches read their arguments at fixed
// offsets and change running variables, the stored configuration or prepared pass-through
// commands, whose parameter words stay changed for later sends. Apart from that, mnt_MemoryDump
// shows bytes of the register window, using mnt_ConvertAsciiToHex for the typed address, and
// SetUserDefinedTraceStep sets trace levels.
u8 g_oDigitTrace = 0;

namespace {

bool digitAt(const char* k, size_t pos, size_t len) { return pos < len && k[pos] >= '0' && k[pos] <= '9'; }

// n decimal digits at pos: their value, or -1 when they are not all there.
i32 digitsAt(const char* k, size_t len, size_t pos, size_t n)
{
    // The callers ask for at most 4 digits, so v stays below 10000. Text after the n digits is
    // ignored: "uddis031" still reads port 3.
    i32 v = 0;
    for (size_t i = 0; i < n; i++) {
        if (!digitAt(k, pos + i, len))
            return -1;
        v = v * 10 + (k[pos + i] - '0');
    }
    return v;
}

void usage(const char* text) { mt_printf("\r\n usage : %s\r\n", text); }

// Address keywords: the text after the keyword (at most 19 characters), a dotted address.
bool addressArg(const char* k, size_t len, char out[20], u32* net)
{
    // The keyword takes 5 characters and the longest dotted address 15, so longer text is refused
    // before the copy. out may be filled even when false is returned; net is written only for a
    // valid address and is in network order.
    size_t n = len > 5 ? len - 5 : 0;
    if (n == 0 || n > 15)
        return false;
    memcpy(out, k + 5, n);
    out[n] = '\0';
    struct in_addr a;
    if (inet_aton(out, &a) == 0)
        return false;
    *net = a.s_addr;
    return true;
}

void writeAddress(const char* k, size_t len, u32* running, const char* key, const char* word)
{
    char text[20];
    u32 net = 0;
    if (!addressArg(k, len, text, &net)) {
        char u[40];
        snprintf(u, sizeof u, "%s a.b.c.d", word);
        usage(u);
        return;
    }
    // An address equal to the one in use ends here, without touching the configuration and without
    // a message.
    if (net == *running)
        return;
    *running = net;
    ConfigSetParam(key, text);
    // Pulsed on both sides of the commit, so that the commit alone has to fit into one watchdog
    // period.
    WatchdogPulse(1);
    ConfigCommit();
    WatchdogPulse(1);
    mt_printf("%s : %s\r\n", key, text);
}

void udSwitch(const char* k, size_t len, u8 on, const char* word)
{
    i32 pp = digitsAt(k, len, 5, 2);
    if (pp < 0) {
        char u[48];
        snprintf(u, sizeof u, "%s port[00-07,08:all port]", word);
        usage(u);
        return;
    }
    const char* what = on ? "ENABLE" : "DISABLE";
    // A number that is not a port of this board, not just 08, switches all ports.
    if (pp < (i32)MAX_DEV_NO && pp < (i32)GW_MAX_PORTS) {
        gw_port(pp).g_udtrace = on;
        UT_VxLog(5, 6, "UD Trace >>> %s : port=%d\r\n", what, pp);
    } else {
        for (u32 i = 0; i < GW_MAX_PORTS; i++)
            gw_port(i).g_udtrace = on;
        UT_VxLog(5, 6, "UD Trace >>> %s : all port\r\n", what);
    }
}

void cabinet(const char* k, size_t len, u8 on, const char* word)
{
    // Leading zeros are needed: "enamc 042" gives 42, while "enamc 42" shows the usage.
    i32 n = digitsAt(k, len, 5, 3);
    if (n < 0) {
        char u[40];
        snprintf(u, sizeof u, "%s nnn (000 ~ 999)", word);
        usage(u);
        return;
    }
    g_CabinetCheck = on;
    u8 msg[PSU_CTRL_MAX];
    // PSU_CtrlBytes fills msg and returns the length. As an argument it is evaluated before the
    // call, so the bytes are ready when mnt_SendPsuCtrl runs.
    mnt_SendPsuCtrl(msg, PSU_CtrlBytes(PSU_CtrlOrderNumber(on, (u16)n), msg));
}

// A port digit at pos: its value, or -1 when it is no digit or no port of the board (a
// prepared command is never sent on a port the board lacks).
i32 portAt(const char* k, size_t len, size_t pos, size_t n)
{
    i32 p = digitsAt(k, len, pos, n);
    return (p >= 0 && p < (i32)MAX_DEV_NO && p < (i32)GW_MAX_PORTS) ? p : -1;
}

// Reads exactly 4 characters without knowing the text's length, so the caller must check it: dtune
// wants 12 characters before reading at 8, rdemac at least 10 before reading at 6. A character
// that is no hexadecimal digit counts as 0 but keeps its place: "1g2f" gives 0x102F.
u16 hexAt(const char* k, size_t pos)
{
    u16 v = 0;
    for (size_t i = 0; i < 4; i++) {
        char c = k[pos + i];
        v = (u16)(v << 4);
        if (c >= '0' && c <= '9')
            v |= (u16)(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= (u16)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v |= (u16)(c - 'A' + 10);
    }
    return v;
}

// One hexadecimal digit: its value, -1 for another character (capitals only when allowed).
int nibble(char c, bool capitals)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (capitals && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The MAC typed as 12 hexadecimal characters at pos; a character that is missing or no digit
// counts as 0.
void macAt(const char* k, size_t len, size_t pos, bool capitals, u8 mac[6])
{
    for (size_t i = 0; i < 6; i++) {
        // Each half is tested on its own: a MAC that ends after "0a1" gives 0A, 10 and four zero
        // bytes.
        int hi = pos + 2 * i < len ? nibble(k[pos + 2 * i], capitals) : -1;
        int lo = pos + 2 * i + 1 < len ? nibble(k[pos + 2 * i + 1], capitals) : -1;
        mac[i] = (u8)((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
    }
}

void logMac(const char* what, const u8* m)
{
    UT_VxLog(5, 6, "%s : %02x %02x %02x %02x %02x %02x \r\n", what, m[0], m[1], m[2], m[3], m[4], m[5]);
}

// Bytes of a redirection command (its header counts: byte 8 is parameter word 0's low byte)
// kept for every later send; first and n even.
void keepRedirectBytes(u8 row, u32 first, const u8* b, u32 n)
{
    // Bytes are paired low byte first, and 8 is taken off because the parameter words start at
    // that byte. With first 10, the bytes 00 1A store 0x1A00 in word 1.
    for (u32 i = 0; i + 1 < n; i += 2)
        PassThru_KeepRedirectWord(row, (u8)((first + i - 8) / 2), (u16)(b[i] | b[i + 1] << 8));
}

void redirectTarget(u8 row, const u8* dest)
{
    // The destination fills bytes 10 to 15 (words 1 to 3) and the board's own address bytes 16 to
    // 21 (words 4 to 6), in the order of an Ethernet header.
    keepRedirectBytes(row, 10, dest, 6);
    keepRedirectBytes(row, 16, g_oMacAddress, 6);
}

void redir(const char* k, size_t len)
{
    // Layout without blanks: direction at 5, port at 6 and 7, MAC from 8. A text starting with
    // "redir203" means both directions of port 3.
    if (len <= 5 || k[5] == '?') {
        UT_VxLog(5, 6, "redir dir[0:TDM,1:Packet,2:Both] port[00-07] mac[xxxxxxxxxxxx]\r\n");
        return;
    }
    u8 dest[6];
    macAt(k, len, 8, false, dest);
    logMac("Board Mac", g_oMacAddress);
    logMac("Dest  Mac", dest);
    // Row 1 keeps the target before the port is checked, so a line with a bad port still changes
    // what later redirections use.
    redirectTarget(1, dest);
    i32 pp = portAt(k, len, 6, 2);
    if (pp < 0)
        return; // no port of this board
    u8 port = (u8)pp;
    if (gw_port(port).g_uiConId < 0)
        Vdsp_Create_Channel(port);
    // Voice is switched off before the redirection is set up and opened again as the last command
    // of the sequence.
    Set_PassThru_Cmd(port, PT_VOICE_OFF);
    Set_PassThru_Redirect(1);
    int d = k[5] - '0';
    if (d == 0 || d == 2) {
        Set_PassThru_Cmd(port, PT_TDM_REDIRECT_ON);
        Set_PassThru_Cmd(port, PT_TDM_REDIRECT2_ON);
        UT_VxLog(5, 6, "UD_TDM_REDIRECT_DSPENCAPS >>> \r\n");
    }
    if (d == 1 || d == 2) {
        Set_PassThru_Cmd(port, PT_PKT_REDIRECT_ON);
        Set_PassThru_Cmd(port, PT_PKT_REDIRECT2_ON);
        UT_VxLog(5, 6, "UD_PACKET_REDIRECT_DSPENCAPS >>> \r\n");
    }
    Set_PassThru_Cmd(port, PT_DEBUG_1010);
    Set_PassThru_Cmd(port, PT_DEBUG_1011);
    Set_PassThru_Cmd(port, PT_DEBUG_1012);
    Set_PassThru_Cmd(port, PT_DIAG_REPORT_ON);
    Set_PassThru_Cmd(port, PT_VOICE_OPEN);
    g_ud_dir = 1;
}

void udtrace(const char* k, size_t len)
{
    // Layout without blanks: direction at 7, MAC at 8 to 19, address from 20. The address is read
    // for direction 0 only.
    if (len <= 7 || k[7] == '?') {
        UT_VxLog(5, 6, "udtrace dir[0:IP,1:MAC] mac[xxxxxxxxxxxx] [a.b.c.d]\r\n");
        UT_VxLog(5, 6, "udena port[00-07,08:all port] \r\n");
        UT_VxLog(5, 6, "uddis port[00-07,08:all port] \r\n");
        return;
    }
    u8 d = (u8)(k[7] - '0');
    g_ud_dir = d;
    u8 dest[6];
    macAt(k, len, 8, true, dest);
    logMac("Board Mac", g_oMacAddress);
    logMac("Dest  Mac", dest);
    u32 destIp = 0;
    if (d == 0) {
        char text[16] = "";
        // Without an address n is 0 and the source is the end of k, so nothing is copied. Longer
        // text is cut to 15 characters, which leaves room for the terminator; text that is no
        // address makes destIp 0.
        size_t n = len > 20 ? len - 20 : 0;
        if (n > 15)
            n = 15;
        memcpy(text, k + (len > 20 ? 20 : len), n);
        text[n] = '\0';
        struct in_addr a;
        destIp = inet_aton(text, &a) ? a.s_addr : 0;
        struct in_addr own;
        own.s_addr = g_dwLocalIpAddr;
        // inet_ntoa returns one static buffer, so two addresses in a single log call would show
        // the same text.
        UT_VxLog(5, 6, "Local  IP address : %s\r\n", inet_ntoa(own));
        UT_VxLog(5, 6, "Dest   IP address : %s\r\n", text);
        // The values are in network order, so the mask applies directly. A destination outside the
        // local network is reached through the router, whose MAC then replaces the typed one; if
        // the lookup fails, the typed one stays.
        if ((g_dwLocalIpAddr & g_dwLocalNetMask) != (destIp & g_dwLocalNetMask)) {
            struct sockaddr_in gw;
            memset(&gw, 0, sizeof gw);
            gw.sin_family = AF_INET;
            gw.sin_addr.s_addr = g_dwRouterIpAddr;
            u8 mac[6] = {0};
            if (gethwaddress(0, &gw, mac, 2, 100) == 0) {
                memcpy(dest, mac, 6);
                UT_VxLog(5, 6, "Router IP address : %s\r\n", inet_ntoa(gw.sin_addr));
                logMac("Router  Mac", dest);
            } else {
                UT_VxLog(5, 6, "get hw address failed\r\n");
            }
        }
    }
    if (d >= PASSTHRU_REDIRECT_ROWS)
        return; // no such redirection command
    redirectTarget(d, dest);
    if (d == 0) {
        // The addresses are already in network order, so their bytes are taken as they lie in
        // memory: own address in words 14 and 15, destination in 16 and 17, ports in 18 and 19.
        const u8* own = reinterpret_cast<const u8*>(&g_dwLocalIpAddr);
        const u8* to = reinterpret_cast<const u8*>(&destIp);
        const u8 udp[4] = {0x1F, 0x40, 0x1F, 0x40}; // 8000 twice, network order
        keepRedirectBytes(0, 36, own, 4);
        keepRedirectBytes(0, 40, to, 4);
        keepRedirectBytes(0, 44, udp, 4);
    }
}

void dtune(const char* k, size_t len)
{
    // Port at 5 and 6, word number at 7, four hexadecimal digits from 8: exactly 12 characters,
    // which also keeps hexAt inside the text.
    if (len != 12) {
        UT_VxLog(5, 1, "parameter is wrong : msglen : %d\r\n", (int)len);
        return;
    }
    int d = k[7] - '0';
    if (d != 5 && d != 6 && d != 8) {
        UT_VxLog(5, 1, "parameter is wrong\r\n");
        return;
    }
    // The word is kept before the port is judged, so a bad port still changes the row for later
    // sends. 5, 6 and 8 become parameter words 1, 2 and 4.
    i32 pp = portAt(k, len, 5, 2);
    // word 4 is parameter word 0 of the row
    if (!PassThru_KeepWord(PT_CONN_CREATE_A, (u8)(d - 4), hexAt(k, 8)) || pp < 0)
        return;
    u8 port = (u8)pp;
    // A port that has a channel is left alone. Otherwise a channel is created just for this
    // command and destroyed right after it.
    if (gw_port(port).g_uiConId >= 0)
        return;
    i32 st = Vdsp_Create_Channel(port);
    UT_VxLog(5, 1, "Process_IPKTS_Msg : Vdsp_Create_Channel : %d ****************************** \r\n", (int)st);
    Set_PassThru_Cmd(port, PT_CONN_CREATE_A);
    Vdsp_Destroy_Channel(port);
}

} // namespace

i32 Set_Serial_Specific(const char* text, u8 length)
{
    char k[100];
    size_t len = 0;
    // Blanks are dropped and at most 99 characters kept. A null text gives an empty k, which fits
    // no keyword.
    for (size_t i = 0; text && i < length && text[i] && len < sizeof k - 1; i++)
        if (text[i] != ' ')
            k[len++] = text[i];
    k[len] = '\0';
    // Tests the beginning only, and the first fitting branch below wins. A new keyword that begins
    // with an earlier one, such as "resetall" after "reset", would not be reached.
    auto is = [&](const char* word) { return strncmp(k, word, strlen(word)) == 0; };

    if (is("settr") || is("clrtr")) {
        bool on = is("settr");
        UT_SetDebugLevel(7, on ? 1 : 6);
        ConfigSetParam(PAR_SETCONFIGTRACE, on ? "ON" : "OFF");
        ConfigCommit();
    } else if (is("regmul")) {
        Reg_IPKTS_Msg(0, g_oStartPoint);
    } else if (is("mexit")) {
        g_oMainExit = 1;
        // Switched off before the exit; left running, the watchdog would reset the board once
        // nobody pulses it.
        WatchdogDisable();
        exit(0);
    } else if (is("fifoe")) {
        UT_SetDebugLevel(2, 1);
        mt_printf("UT_SetDebugLevel >>> Fifo VDSP DEBUG\r\n");
    } else if (is("vaiee")) {
        UT_SetDebugLevel(6, 1);
        mt_printf("UT_SetDebugLevel >>> VDSP DEBUG\r\n");
    } else if (is("vaidd")) {
        UT_SetDebugLevel(0, 6);
        mt_printf("UT_SetDebugLevel >>> VDSP NO DEBUG\r\n");
    } else if (is("tdmaa") || is("tdmuu")) {
        bool mu = is("tdmuu");
        g_TDMCodec = mu ? 1 : 0;
        ConfigSetParam(PAR_TDMSIDECODEC, mu ? "ULAW" : "ALAW");
        ConfigCommit();
    } else if (is("miprd")) {
        char v[32] = "";
        if (ConfigGetParam(PAR_RAVPIPADDRESS, v, sizeof v) != CONFIG_OK)
            v[0] = '\0';
        mt_printf("RAVPIPADDRESS : %s\r\n", v);
    } else if (is("mipwr")) {
        char t[20];
        u32 net = 0;
        if (!addressArg(k, len, t, &net)) {
            usage("mipwr a.b.c.d");
        } else {
            // The address is kept as text here. Unlike writeAddress, this branch stores it even if
            // it has not changed.
            memcpy(g_szRAVPIpAddr, t, strlen(t) + 1);
            ConfigSetParam(PAR_RAVPIPADDRESS, t);
            WatchdogPulse(1);
            ConfigCommit();
            mt_printf("RAVPIPADDRESS : %s\r\n", t);
        }
    } else if (is("liprd") || is("riprd") || is("niprd")) {
        GetLocalNetInfo();
    } else if (is("lipwr")) {
        writeAddress(k, len, &g_dwLocalIpAddr, PAR_IF0IPADDRESS, "lipwr");
    } else if (is("ripwr")) {
        writeAddress(k, len, &g_dwRouterIpAddr, PAR_IF0IPGATEWAY, "ripwr");
    } else if (is("nipwr")) {
        writeAddress(k, len, &g_dwLocalNetMask, PAR_IF0IPNETMASK, "nipwr");
    } else if (is("dtmf0") || is("dtmf1")) {
        // nothing
    } else if (is("reset")) {
        // Nothing is recorded: the main loop stops pulsing and the hardware watchdog resets.
        WatchdogRestartPending();
        g_bWatchdog = 0;
    } else if (is("udtrace")) {
        udtrace(k, len);
    } else if (is("redir")) {
        redir(k, len);
    } else if (is("dtune")) {
        dtune(k, len);
    } else if (is("clrch")) {
        for (u8 p = 0; p < MAX_DEV_NO && p < GW_MAX_PORTS; p++)
            if (gw_port(p).g_uiConId >= 0)
                Vdsp_Destroy_Channel(p);
    } else if (is("uddis")) {
        udSwitch(k, len, 0, "uddis");
    } else if (is("udena")) {
        udSwitch(k, len, 1, "udena");
    } else if (is("enamc")) {
        cabinet(k, len, 1, "enamc");
    } else if (is("dismc")) {
        cabinet(k, len, 0, "dismc");
    } else if (is("digit")) {
        i32 d = digitsAt(k, len, 5, 1);
        if (d < 0) {
            usage("digit 0|1");
        } else {
            g_oDigitTrace = (u8)d;
            mt_printf("Digit trace is %s \r\n", d ? "ON" : "OFF");
        }
    } else if (is("ddpar")) {
        // Word 4 is parameter word 0 of the row.
        i32 pp = portAt(k, len, 5, 2), d = digitAt(k, 7, len) ? k[7] - '0' : -1, v = digitsAt(k, len, 8, 4);
        // "ddpar 03 5 0120" puts decimal 120 into parameter word 1 for port 3. The word is kept
        // only after the other tests have passed, and the command goes out only if it was kept.
        if (len != 12)
            mt_printf("parameter is wrong : msglen : %d\r\n", (int)len);
        else if (pp >= 0 && d >= 4 && d <= 6 && v >= 0 && PassThru_KeepWord(PT_CONN_CREATE_B, (u8)(d - 4), (u16)v))
            Set_PassThru_Cmd((u8)pp, PT_CONN_CREATE_B);
    } else if (is("echog")) {
        i32 p = portAt(k, len, 5, 1), g = digitsAt(k, len, 6, 2);
        // "echog 3 12" means port 3 with g_GainLevel[12]. The level is compared with
        // PASSTHRU_GAIN_LEVELS before it is used as an index, and && keeps that order.
        if (p >= 0 && g >= 0 && g < PASSTHRU_GAIN_LEVELS && PassThru_KeepWord(PT_CONSOLE_GAIN, 0, (u16)g_GainLevel[g]))
            Set_PassThru_Cmd((u8)p, PT_CONSOLE_GAIN);
    } else if (is("sgain")) {
        i32 p = portAt(k, len, 6, 1), g = digitsAt(k, len, 7, 2);
        if (p >= 0 && g >= 0 && g < PASSTHRU_GAIN_LEVELS && (k[5] == 'r' || k[5] == 't')) {
            if (k[5] == 'r')
                Set_PassThru_Gain((u8)p, (u8)g);
            else
                Set_PassThru_TxGain((u8)p, (u8)g, 0);
            mt_printf(k[5] == 'r' ? "Set RxGain : port:%d, gain:%d \r\n" : "Set TxGain : port:%d, gain:%d \r\n", p, g);
        }
    } else if (is("rgpio")) {
        u8 buf[8] = {0};
        brd_read(devgpio, buf, sizeof buf, 8);
        mt_printf("buff=%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x\r\n", buf[0], buf[1], buf[2], buf[3], buf[4], buf[5],
                  buf[6], buf[7]);
        mt_printf("Baord Issue = %d\r\n", buf[5] & 7);
    } else if (is("echoc")) {
        i32 p = portAt(k, len, 5, 1);
        // Position 6 is 0 for off and another character for on; position 7 then picks the mode
        // word, 0x900F when it is missing or neither 1 nor 2. A line that ends after the port
        // sends nothing.
        if (p >= 0 && len > 6 && k[6] == '0') {
            Set_PassThru_Cmd((u8)p, PT_ECHO_OFF);
        } else if (p >= 0 && len > 6) {
            char m = len > 7 ? k[7] : '\0';
            u16 mode = m == '1' ? 0x908F : m == '2' ? 0x901F : 0x900F;
            if (PassThru_KeepWord(PT_ECHO_ON, 0, mode))
                Set_PassThru_Cmd((u8)p, PT_ECHO_ON);
        }
    } else if (is("flowc")) {
        i32 p = portAt(k, len, 5, 1);
        if (p >= 0) {
            Set_PassThru_Cmd((u8)p, 51);
            Set_PassThru_Cmd((u8)p, 52);
        }
    } else if (is("tonec")) {
        i32 p = portAt(k, len, 5, 1);
        if (p >= 0 && len > 6)
            Set_PassThru_Cmd((u8)p, k[6] == '0' ? 53 : 54);
    } else if (is("dtmfv")) {
        i32 p = portAt(k, len, 5, 1);
        if (p >= 0 && len > 6)
            Set_PassThru_Cmd((u8)p, k[6] == '0' ? PT_DTMF_MODE_ON : PT_DTMF_MODE_OFF);
    } else if (is("dtmfd")) {
        i32 n = digitsAt(k, len, 5, 2);
        if (n < 0) {
            usage("dtmfd nn (10 ms)");
        } else {
            // Two digits in steps of 10 ms: 12 gives 120 ms, and 990 ms is the longest.
            GW_SetDtmfOnTime((u16)(n * 10));
            mt_printf("DTMF_SEND Duration : %d ms\r\n", (int)(n * 10));
        }
    } else if (is("dtmfp") || is("dtmfi")) {
        bool ip = is("dtmfi");
        i32 p = portAt(k, len, 5, 1), t = digitsAt(k, len, 6, 1);
        if (p < 0 || t < 0) {
            usage(ip ? "dtmfi P d" : "dtmfp P d");
        } else {
            // The digit is added to GW_DTMF_FIRST_TONE, while the message shows it one higher: 0
            // is reported as tone 1.
            mt_printf(ip ? "DTMF_SEND IP : port=%d, tone=%d\r\n" : "DTMF_SEND PCM : port=%d, tone=%d\r\n", (int)p,
                      (int)(t + 1));
            Vdsp_Start_Tone((u8)p, (u8)(GW_DTMF_FIRST_TONE + t), ip ? 1 : 0);
        }
    } else if (is("rdemac")) {
        u16 off = len >= 10 ? hexAt(k, 6) : 0;
        brd_ioctl(devgpio, 0x73, off);
        mt_printf("offset=0x%04x\r\n", off);
    } else if (is("nmsst")) {
        dispNmsStatBuffer();
    } else if (is("alert")) {
        i32 n = digitsAt(k, len, 5, 2);
        if (n >= 0)
            makeAlertIND((u16)n);
    } else if (is("bchlp")) {
        i32 p = portAt(k, len, 5, 1);
        if (p >= 0) {
            Set_PassThru_Cmd((u8)p, PT_VOIP_LOOP_ON);
            mt_printf("Loop Back ON Line= %d \r\n", p);
        }
    } else {
        return 0;
    }
    return 1;
}

// ---- trace switches and the earlier memory display ------------------------------------------

void SetUserDebugLevel(u8) {}

u8 SetUserDefinedTraceStep(u8 level)
{
    // Covers the first 5 modules, or fewer if UT_MOD_COUNT is smaller; later modules keep their
    // level.
    for (int m = 0; m < 5 && m < UT_MOD_COUNT; m++)
        aucSeverity_g[m] = level;
    return level;
}

namespace {

i32 hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

i32 mnt_ConvertAsciiToHex(const char* text, u8* out, u32 length)
{
    if (!text || !out)
        return 0;
    i32 made = 0;
    u32 i = 0;
    // An odd length makes the first character a byte of its own, as if the number had a leading 0:
    // "1a0" gives 01 and A0. out needs (length + 1) / 2 bytes.
    if (length % 2) {
        i32 v = hexValue(text[0]);
        if (v < 0)
            return 0;
        out[made++] = (u8)v;
        i = 1;
    }
    // Each pair's first character is looked at before its second: the text's terminator ends
    // the conversion before anything beyond it is read.
    for (; i + 1 < length; i += 2) {
        i32 hi = hexValue(text[i]);
        if (hi < 0)
            break;
        i32 lo = hexValue(text[i + 1]);
        if (lo < 0)
            break;
        out[made++] = (u8)(hi << 4 | lo);
    }
    // Bytes made before a bad character still count, so a caller has to compare this with the
    // number it expects.
    return made;
}

void mnt_MemoryDump(PAR_ARGUMENTS* args)
{
    u32 base = buls_getregmemory_pa(), size = buls_getregmemory_size();
    if (args->argc < 2) {
        mt_printf("\n\r [usage] memdump hex-addr [byte-count]");
        mt_printf("\n\r  internal registers : 0x%08lx--0x%08lx", (unsigned long)base, (unsigned long)(base + size - 1));
        return;
    }
    // Only the register window is shown: an address typed at the console never reaches
    // memory the program has not mapped.
    const char* a = args->argv[1];
    // Looking at 9 characters is enough to tell 8 digits, the most a 32-bit address has, from too
    // many.
    size_t n = strnlen(a, 9);
    u8 b[4] = {0};
    if (n < 1 || n > 8 || mnt_ConvertAsciiToHex(a, b, (u32)n) != (i32)((n + 1) / 2)) {
        mt_printf("\n\r invalid address input!");
        return;
    }
    u32 addr = 0;
    for (size_t i = 0; i < (n + 1) / 2; i++)
        addr = addr << 8 | b[i];
    const volatile u8* va = static_cast<const volatile u8*>(buls_getregmemory_va());
    // addr < base is tested first, so the subtraction cannot wrap. Comparing the offset with size
    // avoids base + size, which could overflow at the top of the address range.
    if (!va || addr < base || addr - base >= size) {
        mt_printf("\n\r invalid address range! addr=0x%lx", (unsigned long)addr);
        return;
    }
    u32 count = 16;
    if (args->argc > 2) {
        char* end = nullptr;
        unsigned long c = strtoul(args->argv[2], &end, 10);
        if (!end || *end || c == 0) {
            mt_printf("\n\r invalid byte count!");
            return;
        }
        // Clipped while still unsigned long, so a large value is not shortened by the cast to u32.
        count = c > size ? size : (u32)c;
    }
    // At least 1, because the address lies inside the window. A count reaching past the end is
    // shortened without a message.
    u32 left = size - (addr - base);
    if (count > left)
        count = left;
    for (u32 off = 0; off < count; off += 16) {
        char row[96];
        char text[17];
        // A full row takes 9 characters for the address and 48 for 16 bytes, 57 in all, so the
        // text fits and k stays below the size of row.
        size_t k = (size_t)snprintf(row, sizeof row, "%08X ", (unsigned)(addr + off));
        u32 m = count - off < 16 ? count - off : 16;
        for (u32 j = 0; j < m; j++) {
            // Read once through the volatile pointer, so the hexadecimal and the text column show
            // the same access.
            u8 v = va[addr - base + off + j];
            k += (size_t)snprintf(row + k, sizeof row - k, "%02x ", v);
            text[j] = (v >= 0x20 && v < 0x7f) ? (char)v : '.';
        }
        text[m] = '\0';
        mt_printf("\n\r %s %s", row, text);
    }
}
