// The DSP device set-up at start.
#include "gateway/gw_dsp_init.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>

#include "gateway/gw_dsp_callbacks.h"
#include "gateway/gw_dsp_chan.h"
#include "gateway/gw_params.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_startup.h"
#include "gateway/gw_tc_thread.h"
#include "platform/board_dev.h"
#include "platform/board_run.h"
#include "platform/board_state.h"
#include "vdsp/ut_log.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_api_media.h"
#include "vdsp/vdsp_params.h"

#define INIT_LOG(level, ...) UT_LOG(UT_MOD_APP, level, __VA_ARGS__)

static VdspIpAddrInfo stIPAddrInfo1_g;

// Bus mode 1, one bus: set 0 with flags 1,0,0,1,1,1,1,0, X 32, b12 0, b13 1, Y and Z 511.
static VdspTdmParams astTdmSetupParams_g = {1, 0, 1, 0, {{0, {1, 0, 0, 1, 1, 1, 1, 0}, 0, 32, 0, 1, 511, 511, 0}}};

// The destination of the DSP's device-level Ethernet header: a fixed, locally administered
// unicast address (the DSP only needs it to be constant).
const u8 aucDesMacAddr1_g[6] = {0x02, 0x56, 0x45, 0x58, 0x41, 0x01};

static u8 g_bEcControlEnable = 0; // cleared at set-up, and stays 0
u32 g_dwMulticastIP[GW_MC_GROUPS];
u32 g_uiDspInitResponseTime = 0;

namespace {

bool ok(i32 st) { return st == VDSP_STATUS_SUCCESS || st == VDSP_STATUS_IN_PROGRESS; }

u32 groupEntries()
{
    u32 n = (u32)GW_Ports() * 3u;
    return n < GW_MC_GROUPS ? n : GW_MC_GROUPS;
}

} // namespace

void CleanUp(u32, u32, u32) {}

void GlobalInit()
{
    memset(&stIPAddrInfo1_g, 0, sizeof stIPAddrInfo1_g);
    stIPAddrInfo1_g.count = 1;
    stIPAddrInfo1_g.mode = 0;
    stIPAddrInfo1_g.addrs[0] = g_dwLocalIpAddr;
    stIPAddrInfo1_g.option1 = 1;
    stIPAddrInfo1_g.option2 = 2;
    pstTree_g = nullptr;
    uiReqId_g = 0;

    pthread_mutex_t* m = static_cast<pthread_mutex_t*>(calloc(1, sizeof(pthread_mutex_t)));
    if (!m)
        return; // requests run without the lock
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = tc_pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        if (rc == EINVAL)
            printf("Invalid mutex.\n");
        else if (rc == EBUSY)
            printf("Busy mutex.\n");
        printf("mutex initialization failed.\n");
        free(m);
        return;
    }
    mutex_g = m;
}

u8 IsMulticastIP(u32 group)
{
    u32 n = groupEntries();
    for (u32 i = 0; i < n; i++)
        if (g_dwMulticastIP[i] == group)
            return 1;
    return 0;
}

u32 GetIdxMulticastIP()
{
    u32 n = groupEntries();
    for (u32 i = 0; i < n; i++)
        if (g_dwMulticastIP[i] == 0)
            return i;
    return 0;
}

void SetReceiveMulticast(u32 group)
{
    if (IsMulticastIP(group)) {
        INIT_LOG(1, "SUPVSR_SET_MULTICAST_PAGING >>> 0x%08x is already exist!!!\r\n", group);
        return;
    }
    g_dwMulticastIP[GetIdxMulticastIP()] = group;
    INIT_LOG(1, "SUPVSR_SET_MULTICAST_PAGING >>> 0x%08x\r\n", group);
    // parameter bytes 2 to 7: 01:00:5E and the group's low 23 bits, as raw bytes
    const u8* a = reinterpret_cast<const u8*>(&group);
    u8 mac[6] = {0x01, 0x00, 0x5E, (u8)(a[1] & 0x7F), a[2], a[3]};
    u16 words[4] = {0x0000, (u16)(mac[0] | mac[1] << 8), (u16)(mac[2] | mac[3] << 8), (u16)(mac[4] | mac[5] << 8)};
    Set_PassThru_Cmd_DeviceWords(PT_MULTICAST_PAGING, words, 4);
}

i32 Vdsp_Init_Dev()
{
    GlobalInit();

    pstTree_g = UT_CreateAVLTree();
    if (!pstTree_g)
        INIT_LOG(5, "TEST Pots2Pots : Cannot Create AVL Tree\n");

    // the host's DSP-side interface gets a host-only address
    brd_run_shell("ifconfig eth1 0.0.0.1 netmask 255.255.255.255", nullptr, nullptr);

    i32 st = VDSP_Init();
    if (!ok(st))
        INIT_LOG(5, "VDSP_Init Failed\n");
    else
        INIT_LOG(1, "VDSP_Init SUCCESS\n");
    INIT_LOG(1, "TEST Pots2Pots : ucMode -> MASTER\n");
    if (g_uiDspInitResponseTime)
        stVDSPConfig_g.responseTime = g_uiDspInitResponseTime;

    st = VDSP_OpenDevice(g_uiDevID, nullptr);
    if (!ok(st))
        INIT_LOG(5, "VDSP_OpenDevice Failed\n");
    else
        INIT_LOG(1, "VDSP_OpenDevice SUCCESS\n");

    vdsp_initPassThruChannel();
    if (!g_valWaitGtlResp) {
        UT_ErrorLog(UT_MOD_APP, "VAINIT : create VAL tree for device fail!\n");
        return -1;
    }

    // the firmware version: a DSP without a usable one puts the board into the fault state
    char version[VDSP_VERSION_TEXT_MAX];
    memset(version, 0, sizeof version);
    printf("ST %d : query about msp spucode_version : ", 1);
    if (vdsp_getSpuCodeVersion(version) == 0)
        printf("%s\n\r", version);
    else
        printf("no response\n\r");
    printf("ST %d : spucode_version verification : ", 2);
    if (va_veryfySpuCodeVersion(version) == 0) {
        printf("zero revision code read!\n\r");
        printf("entering dsp fault mode...\n\r\r\n");
        vdsp_initProcFault(0);
        return -1; // only a test's fault state comes back
    }
    printf("passed!\n\r\r\n");

    Set_PassThru_Cmd_Device(PT_DEVICE_QUERY);

    // the media relay
    g_fdIpFilter = brd_open("/dev/devNetc", O_RDWR | O_NONBLOCK);
    if (g_fdIpFilter >= 0)
        csp_initRelay(MAX_DEV_NO);
    else
        printf("VAINIT : dev(ipfilter) open fail!\n\r");

    // the DSP's own header is untagged whatever the board's interface uses
    g_wVlanTag = 0xFFFF;

    st = VDSP_SetTDMParams(g_uiDevID, &astTdmSetupParams_g, nullptr);
    if (!ok(st))
        INIT_LOG(5, "VDSP_SetTdmParams Failed\n");
    else
        INIT_LOG(5, "VDSP_SetTdmParams SUCCESS\n");

    printf("SUPVSR_SET_TS_MODE \r\n");
    Set_PassThru_TSMode(PT_TS_MODE);

    st = VDSP_SetEthMac(g_uiDevID, 1, g_oMacAddress, aucDesMacAddr1_g, nullptr);
    if (!ok(st))
        INIT_LOG(5, "Error in sending Commands thru VDSP_SetEthMac for Device\n");
    else
        INIT_LOG(1, "Command Successful thru VDSP_SetEthmac  for Device\n");

    st = VDSP_SetDeviceIPAddr(g_uiDevID, &stIPAddrInfo1_g, nullptr);
    if (!ok(st))
        INIT_LOG(5, "Error in sending Commands thru VDSP_SetDeviceIPAddr for Device\n");
    else
        INIT_LOG(1, "Command Successful thru  VDSP_SetDeviceIPAddr for Device\n");

    Set_PassThru_Cmd_Device(PT_MULTICAST_DEFAULT);

    // packet rules: the DSP's RTP ports, the relay's network-side ports on the board's
    // address, the default destinations, then interface 0 again
    vdsp_setupRtpPortRange(0, 60000, 64095);
    vdsp_pktRuleConfigDestIpUdpPort(4, ntohl(RdPsysHostIpAddr()), 8002, 8990);
    vdsp_setDefaultDest(2, 16);
    vdsp_setDefaultPktDest(2, 3, 16);
    vdsp_selectNIF(0);

    Set_PassThru_Cmd_Device(PT_PHY_SETUP);

    SetReceiveMulticast(htonl(0xE0000001u)); // 224.0.0.1

    g_bEcControlEnable = 0;
    u16 ec = g_DualFilterEnabled ? 0x1004 : 0x0004;
    return Set_PassThru_Cmd_DeviceWords(PT_FEATURE_CONTROL, &ec, 1);
}
