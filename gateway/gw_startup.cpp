// Start-up: the whole life of the main thread. The board is identified through the GPIO
// device, every table is sized from that, the devices are opened, the parameters loaded,
// the subsystems started in a fixed order, and the 10 ms main loop runs for ever. There is
// no orderly end: only the hardware watchdog stops the program.
#include "gateway/gw_startup.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <stdio_ext.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway/gw_board.h"
#include "gateway/gw_dsp_init.h"
#include "gateway/gw_globals.h"
#include "gateway/gw_mgmt_upcalls.h"
#include "gateway/gw_params.h"
#include "gateway/gw_service.h"
#include "gateway/ravn_addr.h"
#include "isdn/isdn_services.h"
#include "platform/board_dev.h"
#include "platform/board_services.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/eth_registry.h"
#include "platform/faultlog.h"
#include "platform/mt_print.h"
#include "platform/netlib.h"
#include "platform/param_keys.h"
#include "platform/trace_flags.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_prot.h"
#include "protocol/pt_pkt_tx.h"
#include "protocol/pt_stun.h"
#include "vdsp/ut_log.h"

u8 LINE_PER_BOARD = 4;
u8 MAX_DEV_NO = 8;
u8 MAX_NUM_OF_TE_PER_LINE = 8;
u8 BASIC_BCH_NUM = 8;
u8 NO_OF_BCH_PER_BOARD = 8;
u8 ISDN_Board_ID_Type = 4;

volatile u8 g_oMainExit = 1;
char g_UTIL_NAME[10];
char g_TRACE_VERSION[20];
u8 g_oBoardIssue = 0;

i32 g_atAppMainMsgQIDs[7] = {-1, -1, -1, -1, -1, -1, -1};
u8 g_ascAppMainMsgQRcvBuf[1024];
int g_siMCSocket = -1;
u8 g_oRouterMacAddr[7];

namespace {

constexpr u8 kBoardD801 = 11;
constexpr u8 kBoardD805 = 12;

// Reads the GPIO device into a cleared buffer (the driver looks at its first bytes).
void readGpio(u8* buf, size_t size, size_t count)
{
    memset(buf, 0, size);
    if (devgpio >= 0)
        brd_read(devgpio, buf, size, count);
}

// Identifies the board and opens its line devices; the line count (2 or 4).
u8 identifyBoard()
{
    u8 buf[5];
    readGpio(buf, sizeof buf, GPIO_RD_BOARD_ID);
    u8 code = buf[0];
    if (code == kBoardD801) {
        OpenPebDevDriver(0);
        printf("DSP_D801 \r");
        return 2;
    }
    if (code == kBoardD805) {
        readGpio(buf, sizeof buf, GPIO_RD_INPUTS);
        printf("DSP_D805 port = %x %x %x %x\r\n", buf[0], buf[1], buf[2], buf[3]);
        if (buf[2] & 0x04) {
            OpenPebDevDriver(1);
            printf("DSP_D805 4 port\r");
            return 4;
        }
        OpenPebDevDriver(0);
        printf("DSP_D805 2 port\r");
        return 2;
    }
    OpenPebDevDriver(1);
    printf("DSP_UNKNOWN %X \r\n", code);
    return 4;
}

// With a fixed address and no application queue the network settings are taken as broken:
// gateway a.b.c.1 and netmask 255.255.255.0 are stored before the restart.
void repairNetworkAndRestart()
{
    u32 own = ntohl(g_dwLocalIpAddr);
    u32 gw = (own & 0xFFFFFF00u) | 1u;
    g_dwRouterIpAddr = htonl(gw);
    g_dwLocalNetMask = htonl(0xFFFFFF00u);
    char text[20];
    struct in_addr a;
    a.s_addr = g_dwLocalNetMask;
    inet_ntop(AF_INET, &a, text, sizeof text);
    ConfigSetParam(PAR_IF0IPNETMASK, text);
    setbootenv("netmask", text);
    a.s_addr = g_dwRouterIpAddr;
    inet_ntop(AF_INET, &a, text, sizeof text);
    ConfigSetParam(PAR_IF0IPGATEWAY, text);
    setbootenv("gatewayip", text);
    ConfigCommit();
    g_bWatchdog = 0;
    g_pfnGwRestartWait();
}

} // namespace

void GW_SetBoardSize(u8 lines)
{
    LINE_PER_BOARD = lines;
    MAX_DEV_NO = (u8)(lines * 2);
    MAX_NUM_OF_TE_PER_LINE = (u8)(lines * 2);
    MAX_LINE_NUM = lines;
    MAX_PORT_NUM = lines;
    MAX_BCH_NUM = (u8)(lines * 2);
    BASIC_BCH_NUM = (u8)(lines * 2);
    NO_OF_BCH_PER_BOARD = (u8)(lines * 2);
    ISDN_Board_ID_Type = 4;
    snprintf(g_UTIL_NAME, sizeof g_UTIL_NAME, "%s", lines == 2 ? "VEXA2" : "VEXA4");
    snprintf(g_TRACE_VERSION, sizeof g_TRACE_VERSION, "%s-%s", g_UTIL_NAME, GW_SW_VERSION);
}

u8 GW_Ports() { return MAX_DEV_NO < GW_MAX_PORTS ? MAX_DEV_NO : (u8)GW_MAX_PORTS; }

i32 CreateSvcThread()
{
    // the packet protocol; the flag switches address discovery on in remote mode
    if (ptKTSProtInitialize(g_bRemoteMode ? 1 : 0) != 0)
        printf("ptKTSProtInitialize Fail\r\n");
    ptKTSProtSetRAVNAddr(ntohl(g_dwRAVPIpAddr), ntohl(g_dwRAVPNetMaskAddr));

    // the application's receive queue
    g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN] = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_RX_NOWAIT, 0);
    printf("g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN] : %d\r\n", (int)g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN]);

    // without its receive queue the application cannot run: the network settings are
    // repaired and the board restarts
    if (g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN] < 0 && !g_bDhcpMode) {
        repairNetworkAndRestart();
        return -1; // only when the wait for the restart returns (tests)
    }

    // the protocol's transmit queue
    g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX] = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_TX, 0);
    printf("g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX] : %d\r\n", (int)g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX]);
    memset(g_ascAppMainMsgQRcvBuf, 0, sizeof g_ascAppMainMsgQRcvBuf);

    // the type of service of the board's packets
    ptPktTxSetIPToSValue(g_ucRtpDSCPParam);

    // address discovery towards the main board
    if (ptPktCmnCheckSTUNEnabled())
        ptPktCmnStartSTUNProc(0, ntohl(g_dwRAVPIpAddr), 5588);

    // the router's MAC; the hardware watchdog is off around the ARP wait
    WatchdogDisable();
    struct sockaddr_in router;
    memset(&router, 0, sizeof router);
    router.sin_family = AF_INET;
    router.sin_addr.s_addr = g_dwRouterIpAddr;
    memset(g_oRouterMacAddr, 0, sizeof g_oRouterMacAddr);
    gethwaddress(0, &router, g_oRouterMacAddr, 2, 100);
    printf("Router Mac=%02x %02x %02x %02x %02x %02x \r\n", g_oRouterMacAddr[0], g_oRouterMacAddr[1],
           g_oRouterMacAddr[2], g_oRouterMacAddr[3], g_oRouterMacAddr[4], g_oRouterMacAddr[5]);
    WatchdogEnable();

    // the media multicast socket (paging)
    g_siMCSocket = socket(AF_INET, SOCK_DGRAM, 0);
    UT_LOG(UT_MOD_APP, 6, "g_siMCSocket : %d\r\n", g_siMCSocket);
    return 0;
}

int GW_Main()
{
    u8 buf[5];

    // the main thread under its name; the main loop is not running yet
    g_oMainExit = 1;
    setthreadname("main");

    // the main thread runs at the lowest priority: the protocol and stack threads come first
    printf("Current Priority is %d\r\n", getpriority(PRIO_PROCESS, (id_t)getpid()));
    setpriority(PRIO_PROCESS, (id_t)getpid(), 20);
    printf("Changed Priority is %d\r\n", getpriority(PRIO_PROCESS, (id_t)getpid()));
    printf("*** Start Main *** \r");

    // LED and GPIO devices, the board's version texts, the fault log's size
    OpenLedDevDriver();
    OpenGpioDevDriver();
    Board_SetGlobalVar();
    resizefaultlog(20);

    // board identification and line devices
    u8 lines = identifyBoard();
    GW_SetBoardSize(lines);

    // board issue
    readGpio(buf, sizeof buf, GPIO_RD_INPUTS);
    g_oBoardIssue = buf[1] & 7;
    printf("VEXA 2/4 Board Issue = %x \r\n", g_oBoardIssue);

    // line chips' reset pulse
    if (devgpio >= 0) {
        brd_ioctl(devgpio, GPIO_PP_RESET, 0);
        msleep(10);
        brd_ioctl(devgpio, GPIO_PP_SET, 0);
    }

    // boot environment and register window, the parameter store, the trace flags and the
    // application's start values
    sysupstring[0] = '\0';
    VEXA_InitDev();
    ConfigParamInit();
    Mon_Init_TrFlag();
    if (InitializeValue() == -1)
        Err_InitializeValue();

    // the DSP, its relay and its device configuration; a failed firmware check never returns.
    // The main loop does not pulse the watchdog yet, and a DSP that is slow or silent keeps
    // each step waiting for its answer (up to the library's response time): the hardware
    // watchdog is off meanwhile, so that such a DSP leaves a board without voice instead of
    // one that restarts for ever.
    WatchdogDisable();
    Vdsp_Init_Dev();
    WatchdogEnable();

    // the packet protocol and the application's queues, then the ISDN stack
    CreateSvcThread();
    ISDN_Initialization();

    // the console side; its result is not acted upon
    UartInit();

    // the web server
    HttpWebserverStart();

    // the main loop
    g_oMainExit = 0;
    for (;;) {
        TimeCountInterval = TimeCountInterval + 1;
        ServiceMsgVexa();
        // A pass that printed nothing leaves nothing to flush.
        if (__fpending(stdout) != 0)
            fflush(stdout);
        struct timespec ts = {0, 10000000L};
        nanosleep(&ts, nullptr);
    }
}
