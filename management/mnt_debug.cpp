// The gateway's debug keywords: the last stop of a console line that is neither a command
// nor a keyword of the command loop. The words come joined without blanks; a keyword
// matches the beginning of that text and its arguments stand at fixed places after it.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/board_cmds.h"
#include "gateway/gw_params.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_startup.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"
#include "management/mnt_psu.h"
#include "management/mnt_task.h"
#include "platform/board_services.h"
#include "platform/board_state.h"
#include "platform/config.h"
#include "platform/mt_print.h"
#include "platform/param_keys.h"
#include "vdsp/ut_log.h"

u8 g_oDigitTrace = 0;

namespace {

bool digitAt(const char* k, size_t pos, size_t len) { return pos < len && k[pos] >= '0' && k[pos] <= '9'; }

// n decimal digits at pos: their value, or -1 when they are not all there.
i32 digitsAt(const char* k, size_t len, size_t pos, size_t n)
{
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
    if (net == *running)
        return;
    *running = net;
    ConfigSetParam(key, text);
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
    if (pp < (i32)MAX_DEV_NO && pp < (i32)GW_MAX_PORTS) {
        g_udtrace[pp] = on;
        UT_VxLog(5, 6, "UD Trace >>> %s : port=%d\r\n", what, pp);
    } else {
        for (u32 i = 0; i < GW_MAX_PORTS; i++)
            g_udtrace[i] = on;
        UT_VxLog(5, 6, "UD Trace >>> %s : all port\r\n", what);
    }
}

void cabinet(const char* k, size_t len, u8 on, const char* word)
{
    i32 n = digitsAt(k, len, 5, 3);
    if (n < 0) {
        char u[40];
        snprintf(u, sizeof u, "%s nnn (000 ~ 999)", word);
        usage(u);
        return;
    }
    g_CabinetCheck = on;
    u8 msg[4] = {on, 0, (u8)(n >> 8), (u8)n};
    mnt_SendPsuCtrl(msg, 4);
}

// Keywords whose state (the DSP request engine, tones, the relay, statistics, the line
// chips' devices) is not part of this build.
const char* const kNotBuilt[] = {"redir", "dtune", "ddpar", "dtmfd", "dtmfp", "dtmfi", "echog",
                                 "sgain", "rgpio", "echoc", "flowc", "tonec", "dtmfv", "udtrace",
                                 "clrch", "rdemac", "nmsst", "alert", "bchlp"};

} // namespace

i32 Set_Serial_Specific(const char* text, u8 length)
{
    char k[100];
    size_t len = 0;
    for (size_t i = 0; text && i < length && text[i] && len < sizeof k - 1; i++)
        if (text[i] != ' ')
            k[len++] = text[i];
    k[len] = '\0';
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
    } else {
        for (const char* w : kNotBuilt)
            if (is(w)) {
                mt_printf("\r\n %s : not available in this build\r\n", w);
                return 1;
            }
        return 0;
    }
    return 1;
}
