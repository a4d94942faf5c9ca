// The web server's side of the gateway's upcalls (gateway/gw_mgmt_upcalls.h): start-up
// starts the page server here.
#include <cstring>

#include "gateway/gw_mgmt_upcalls.h"
#include "management/download.h"
#include "management/http_server.h"
#include "platform/config.h"
#include "platform/mt_print.h"

i32 HttpWebserverStart(void)
{
    if (g_bWebserverRunning) {
        mt_printf("Error: Webserver thread already running\r\n");
        return g_bWebserverRunning;
    }
    g_bKillWebserver = 0;
    g_bWebserverRunning = 1;
    _UpgradeInit();
    char pw[200];
    if (ConfigGetParam("$PWVAL", pw, sizeof pw) == CONFIG_OK)
        g_bAuthenticationOn = pw[0] ? 1 : 0;
    if (_HttpStartServer() != 0)
        g_bWebserverRunning = 0;
    return g_bWebserverRunning;
}
