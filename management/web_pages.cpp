// The board's page variables and form effects: identity, versions, up time, line states,
// configuration keys, the web password as its CRC-16 check value, restart and the fault log.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "gateway/gw_board.h"
#include "gateway/gw_reset.h"
#include "gateway/gw_startup.h"
#include "isdn/layer1.h"
#include "isdn/layer2.h"
#include "isdn/layer3.h"
#include "management/http_server.h"
#include "platform/board_root.h"
#include "platform/board_services.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/faultlog.h"
#include "platform/mt_print.h"
#include "platform/param_keys.h"

// Supplies the values of page variables and acts on submitted forms. The substitution callback
// looks a variable up by name and fills in its value, leaving it empty for unknown or withheld
// names; the post callback walks the submitted pairs in order, changes configuration, password or
// boot settings, and returns a code along with the page to go to next. A log request leads from
// there into LogView, which joins the page head and the fault log in a temporary file and leaves
// its descriptor in the socket. Both callbacks use HttpIsSecretKey to keep secret values out of
// pages and traces.
i32 HttpFormatLogTemplate(const char* tmpl, i32 count, const char* const marks[3], char* out, i32 outSize);

// Boot-server address that a fixed-address set-up goes back to (network byte order).
static const u32 kWebFixedServerIP = 0x0A0A0A01; // 10.10.10.1

// Bits that can be combined: LAST_OPT cuts the list to the newest entry and STACK_OPT is passed on
// when an entry is fetched. FILEDUMP_OPT shows the log file instead, and the other two then have
// no effect.
enum : u8 { STACK_OPT = 1, LAST_OPT = 2, FILEDUMP_OPT = 4 };

bool HttpIsSecretKey(const char* name)
{
    // Matches parts of a name and respects case: .PASSWORD and NEWPASSWORD both contain PASSW, and
    // $PWVAL is caught by its first character. A new key that must stay private needs a name that
    // matches here or a place among the hidden keys.
    return name[0] == '$' || ConfigIsHiddenKey(name) || strstr(name, "PASSW") || strstr(name, "KEY");
}

// Serves as the list of permitted redirect targets. The whole name must match, so index.htm passes
// but /index.htm and index.htm?x=1 do not.
bool HttpIsBoardPage(const char* name)
{
    static const char* const kPages[] = {"index.htm",  "password.htm", "logout.htm",  "log.htm",   "upsuccess.htm",
                                         "upfail.htm", "network.htm",  "logpage.htm", "setpw.htm", "upload.htm",
                                         "/"};
    for (const char* p : kPages)
        if (strcmp(p, name) == 0)
            return true;
    return false;
}

i32 DefaultWebFileUploadCallback(i32, i32, const char*, u8, const u8*, i32) { return 0; }

static void _WebCopy(HttpSubstVar* v, const char* text) { snprintf(v->szValue, sizeof v->szValue, "%s", text); }

// Returns 1 even for a name it does not know, with an empty value. The order of the tests matters:
// .PASSWORD must come before the secret-key test, which would match it as well, and that test
// before the configuration lookup, which would show the value.
i32 DefaultWebSubstCallback(HttpSubstVar* v)
{
    const char* n = v->pszName;
    char tmp[1024];
    v->szValue[0] = '\0';
    if (strcmp(n, ".PASSWORD") == 0) {
        if (ConfigGetParam("$PWVAL", tmp, 200) == CONFIG_OK)
            _WebCopy(v, "Y");
    } else if (strcmp(n, ".PWWAIT") == 0) {
        // the password page tells a peer whose tries are used up how long it must wait
        u32 wait = HttpPasswordTryWait(g_dwHttpPagePeer, g_pfnHttpClock());
        if (wait)
            snprintf(v->szValue, sizeof v->szValue, "%u", (unsigned)wait);
    } else if (strncmp(n, "CFGPARAMNAME", 12) == 0 && n[12] >= '0' && n[12] <= '9') {
        // The digit test above keeps a name without a number from being read by atoi as index 0;
        // CFGPARAMNAME12 asks for index 12.
        int i = atoi(n + 12);
        // Hidden keys are not even named.
        if (ConfigGetParamName(i, tmp, 200) == CONFIG_OK && !HttpIsSecretKey(tmp))
            _WebCopy(v, tmp);
    } else if (!strcmp(n, "APPSWVERSION") || !strcmp(n, "ROMAVERSION") || !strcmp(n, "ROMBVERSION") ||
               !strcmp(n, "ROMATYPE") || !strcmp(n, "ROMBTYPE") || !strcmp(n, "MAC")) {
    } else if (!strcmp(n, "SYSUPTIME")) {
        _WebCopy(v, sysupstring);
    } else if (!strcmp(n, "IF0CONNSTATUS")) {
        _WebCopy(v, "Up");
    } else if (!strcmp(n, "SWREVISION")) {
        snprintf(v->szValue, sizeof v->szValue, "%s - %s", "4.0Kd", "02 APR 2011");
    } else if (!strcmp(n, "BOOTVER")) {
        char name[] = "board_version";
        mt_printf("THIS GW IS %d\r\n", ISDN_Board_ID_Type);
        if (getbootenv(name, tmp, -1) == 0) // by name (index 0 would be the first variable)
            _WebCopy(v, tmp);
        else
            _WebCopy(v, "N/A");
    } else if (!strcmp(n, "BDISSUE")) {
        snprintf(v->szValue, sizeof v->szValue, "%d", g_oBoardIssue);
    } else if (!strcmp(n, "UTILNAME") || !strcmp(n, "GWPORTTYPE")) {
        _WebCopy(v, g_UTIL_NAME);
    } else if (!strcmp(n, "GWLINETYPE")) {
        const char* t = (ISDN_Board_ID_Type == 1 || ISDN_Board_ID_Type == 4) ? "ISDN" : "NOT_ISDN";
        mt_printf("THIS GW IS %s\r\n", t);
        _WebCopy(v, t);
    } else if (!strcmp(n, "L1STATE")) {
        // Emptied first, so that a layer that writes nothing shows as empty and not as leftover
        // text.
        tmp[0] = '\0';
        LAYER1_GetState(tmp);
        _WebCopy(v, tmp);
    } else if (!strcmp(n, "L2STATE")) {
        tmp[0] = '\0';
        LAYER2_GetState(tmp);
        _WebCopy(v, tmp);
    } else if (!strcmp(n, "L3STATELINEA")) {
        tmp[0] = '\0';
        LAYER3_GetState(1, MAX_DEV_NO, tmp);
        _WebCopy(v, tmp);
    } else if (!strcmp(n, "L3STATELINEB") || !strcmp(n, "L3STATELINEC")) {
    } else if (HttpIsSecretKey(n)) {
        // passwords, keys and the password check are never shown
    } else if (ConfigGetParam(n, tmp, 200) == CONFIG_OK) {
        _WebCopy(v, tmp);
    }
    return 1;
}

static u16 _WebCrc(const char* text) { return EccCrc16(0, (const u8*)text, (int)strlen(text)); }

static void _WebWrite(i32 fd, const char* text, size_t n)
{
    if (n && write(fd, text, n) < 0)
        printf("log page write failed\r\n");
}

// buffer must hold 2048 bytes: it is cleared here and collects the lines of the file dump, while
// the entry list builds its text in strings.
static void Http_Reset_Log(char* buffer, u8 options, i32 file)
{
    printf("Http_Reset_Log = [fd=%d, opt=%x]\r\n", file, options);
    memset(buffer, 0, 2048);
    if (!(options & FILEDUMP_OPT)) {
        i32 count = getfaultlog(-1, 0, nullptr, 0);
        i32 size = count > 0 ? getfaultlog(-2, 0, nullptr, 0) : 0;
        if (size <= 0)
            count = 0;
        if (count <= 0)
            return;
        printf("Http_Reset_Log : size[%d]\r\n", size);
        std::string entry((size_t)size + 1, '\0');
        for (i32 i = (options & LAST_OPT) ? count - 1 : 0; i < count; ++i) {
            memset(&entry[0], 0, entry.size());
            i32 got = getfaultlog(i, 1, &entry[0], (options & STACK_OPT) ? 1 : 0);
            if (got < 0)
                continue;
            size_t len = strnlen(entry.data(), entry.size() - 1);
            std::string html = "index(" + std::to_string(i + 1) + ")<BR>" + std::string(60, '*') + "<BR>";
            size_t p = 0;
            while (p < len) {
                const char* lf = (const char*)memchr(entry.data() + p, '\n', len - p);
                // e lies just past the line feed. For "ab\n\rcd" the first piece ends at 3, the
                // carriage return at 3 is passed over and the next piece starts at 4.
                size_t e = lf ? (size_t)(lf - entry.data()) + 1 : len;
                html.append(entry.data() + p, e - p);
                html += "<BR>";
                p = e;
                // Lines end "\n\r" in a log of the old kind and "\n" in the board's own: only
                // carriage returns are passed over, never a line's first character.
                if (lf && p < len && entry[p] == '\r')
                    ++p;
                if (lf && p < len && entry[p] == '\r')
                    ++p;
            }
            _WebWrite(file, html.data(), html.size());
        }
        return;
    }
    std::string path = brd_path("/fault_log.txt");
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        _WebWrite(file, "No S/W fault log<BR>", 20);
        return;
    }
    char line[256];
    size_t used = 0;
    while (fgets(line, sizeof line, f)) {
        // fgets gives at most 255 characters; the 4-character break tag and the terminator make
        // 260. Writing out once used passes 1787 keeps snprintf from cutting a line, so its result
        // equals what was stored and used stays correct.
        if (used + 260 > 2047) {
            _WebWrite(file, buffer, used);
            used = 0;
        }
        used += (size_t)snprintf(buffer + used, 2048 - used, "%s<BR>", line);
    }
    _WebWrite(file, buffer, used);
    fclose(f);
}

i32 LogView(HttpSocket* s, HttpPostVars* vars)
{
    u8 opt = 0;
    const char* marks[3] = {"", "", ""}; // FILEDUMP_OPT, LAST_OPT, STACK_OPT
    for (i32 i = 1; i < vars->iCount; ++i) {
        const char* n = vars->apszName[i];
        if (!strcmp(n, "FILEDUMP_OPT")) {
            opt |= FILEDUMP_OPT;
            marks[0] = "checked";
        } else if (!strcmp(n, "LAST_OPT")) {
            opt |= LAST_OPT;
            marks[1] = "checked";
        } else if (!strcmp(n, "STACK_OPT")) {
            opt |= STACK_OPT;
            marks[2] = "checked";
        } else if (!strcmp(n, "LOG_CLEAR"))
            getfaultlog(-3, 0, nullptr, 0);
    }
    // Counted after the loop, so a LOG_CLEAR in the same form is already reflected in the number.
    i32 count = getfaultlog(-1, 0, nullptr, 0);
    if (count < 1)
        count = 0;
    std::string path = brd_path("/home/http/logview.tmp");
    if (s->iFile > 0) {
        printf("close file[%d]\r\n", s->iFile);
        close(s->iFile);
        s->iFile = 0;
    }
    // Unlinking gives the new page a file of its own, so a reader still holding the old one open
    // is not cut off by O_TRUNC.
    if (access(path.c_str(), F_OK) == 0) {
        printf("remove file[%d]\r\n", unlink(path.c_str()));
    }
    if (!_HttpLoadFile("log.htm")) {
        snprintf(vars->szRedirect, sizeof vars->szRedirect, "log.htm");
        printf("reset log html file Read fail \r\n");
        return 0;
    }
    char* out = (char*)malloc(2048);
    if (!out)
        return 0;
    i32 len = HttpFormatLogTemplate(HttpTempFileBuf, count, marks, out, 2048);
    if (len < 0) {
        // a template that is not the page's four fields fails the page
        free(out);
        snprintf(vars->szRedirect, sizeof vars->szRedirect, "log.htm");
        printf("reset log html file Read fail \r\n");
        return 0;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    printf("merge file open[%d]\r\n", fd);
    if (fd < 0) {
        free(out);
        return 0;
    }
    // The descriptor now belongs to the socket and must stay open when this method returns; the
    // next log view closes it if it is still set.
    s->iFile = fd;
    // Must be written before Http_Reset_Log, which clears the same buffer.
    _WebWrite(fd, out, (size_t)len);
    Http_Reset_Log(out, opt, fd);
    _WebWrite(fd, "</FORM></FONT></BODY></HTML>", 28);
    free(out);
    return 5;
}

// Returns 1 for a matching password, 3 for a new one, 4 for a cleared one, LogView's result for a
// log request and otherwise 0. Setting or clearing the password ends the walk: pairs after it are
// not looked at, while those before it have taken effect.
i32 DefaultWebPostCallback(HttpSocket* s, HttpPostVars* vars, const char*)
{
    snprintf(vars->szRedirect, sizeof vars->szRedirect, "index.htm");
    i32 result = 0;
    u32 now = g_pfnHttpClock();
    for (i32 i = 0; i < vars->iCount; ++i) {
        const char* n = vars->apszName[i];
        const char* v = vars->apszValue[i];
        bool secret = !strcmp(n, ".PASSWORD") || !strcmp(n, "NEWPASSWORD") || HttpIsSecretKey(n);
        mt_printf("DefaultWebPostCallback [%s]=>%s\r\n", n, secret ? "" : v);
        if (!strcmp(n, "REDIRECT") || !strcmp(n, ".REDIRECT")) {
            // only the board's own pages; anything else keeps the start page
            if (HttpIsBoardPage(v))
                snprintf(vars->szRedirect, sizeof vars->szRedirect, "%s", v);
        } else if (!strcmp(n, "NEWPASSWORD")) {
            if (*v) {
                char num[16];
                snprintf(num, sizeof num, "%d", _WebCrc(v));
                ConfigSetParam("$PWVAL", num);
                ConfigCommit();
                return 3;
            }
            ConfigSetParam("$PWVAL", "");
            ConfigCommit();
            return 4;
        } else if (!strcmp(n, ".PASSWORD")) {
            char pw[30];
            if (ConfigGetParam("$PWVAL", pw, 30) != CONFIG_OK)
                continue;
            // Asked before the comparison, so once a peer's tries are used up even the right
            // password is refused.
            if (!HttpPasswordTryAllowed(s->dwPeer, now)) {
                mt_printf("password tries exceeded\r\n");
                continue;
            }
            if ((u32)_WebCrc(v) == (u32)strtoul(pw, nullptr, 10))
                result = 1;
            else {
                mt_printf("password did not match\r\n");
                HttpPasswordTryFailed(s->dwPeer, now);
            }
        } else if (!strcmp(n, "RESET")) {
            // Committed before the restart, together with keys set by earlier pairs of the form.
            ConfigSetParam("UPGRADE", "NO");
            ConfigCommit();
            WatchdogEnable();
            reset_gw("Web Reset Button");
        } else if (!strcmp(n, "LOGVIEW")) {
            printf("LOGVIEW \r\n");
            i32 r = LogView(s, vars);
            // This return bypasses the commit at the end, so keys set by earlier pairs are saved
            // here.
            ConfigCommit();
            return r;
        } else if (n[0] == '.') {
        } else {
            if (!par_FindKey(n) || !par_ValueFitsForm(n, v)) {
                mt_printf("Web post [%s] dropped: not a key or not its form\r\n", n);
                continue;
            }
            ConfigSetParam(n, v);
            if (!strcmp(n, "IF0DHCP")) {
                // The value DHCP zeroes the local network and the server address; any other
                // accepted value sets the fixed server address.
                if (!strcmp(v, "DHCP")) {
                    SetLocalNetwork(0, 0, 0);
                    SetLocalServerIP(0);
                } else
                    SetLocalServerIP(htonl(kWebFixedServerIP));
            } else if (!strcmp(n, "IF0IPADDRESS")) {
                printf("ipaddr : %s \n", v);
                // Goes to the boot variables as well as the configuration, so both receive the
                // same address; gateway and netmask are handled the same way.
                setbootenv("ipaddr", v);
            } else if (!strcmp(n, "IF0IPGATEWAY")) {
                printf("gatewayip : %s \n", v);
                setbootenv("gatewayip", v);
            } else if (!strcmp(n, "IF0IPNETMASK")) {
                printf("netmask : %s \n", v);
                setbootenv("netmask", v);
            }
        }
    }
    ConfigCommit();
    return result;
}
