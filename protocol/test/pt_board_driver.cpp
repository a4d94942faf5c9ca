// The board side of the packet protocol for integration tests. Starts the protocol as the
// application does and bridges its queues:
//   stdin:  "send <hex payload> <ip> [port]"   MPPPEvt to one address (reliable)
//           "sendmc <hex payload>"             MPPPEvt to the group
//           "open"                             opens "/msg/appmain" for receiving
//           "ravn <ip>"                        the main board's address (ptKTSProtSetRAVNAddr)
//           "version"                          prints the main board's protocol version
//           "stun <type> <ip> <port>"          starts address discovery: "stun <result>"
//           "stunstate"                        "stunstate <overall> <step 0..4> <mapped ip> <port> <nat>"
//           "second <ip> <port>"               the second discovery server
//           "quit"
//   stdout: "ready", "ok", "app <code> <sub> <hex block 2>" for each record of "/msg/appmain",
//           "version <n>"
// Options: --ip A.B.C.D --mac xx:xx:xx:xx:xx:xx [--ravn A.B.C.D] [--ravn-mac xx:..] [--direct]
//          [--closed] (do not open "/msg/appmain" at start) [--stun] (address discovery on)
//          [--param KEY=VALUE] (stored in the parameter store before the protocol starts)
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_state.h"
#include "platform/config.h"
#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_prot.h"
#include "protocol/pt_stun.h"
#include "protocol/pt_timer.h"
#include "protocol/test/pt_upcalls_fake.h"

namespace {

std::atomic<i32> g_app{-1};
std::atomic<bool> g_stop{false};

bool ParseMac(const char* text, u8* mac)
{
    unsigned v[6];
    if (sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = (u8)v[i];
    return true;
}

std::vector<u8> FromHex(const std::string& h)
{
    std::vector<u8> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back((u8)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
    return v;
}

u32 HostIp(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

void Pump()
{
    u8 rec[1024];
    while (!g_stop) {
        i32 h = g_app;
        i32 n = h >= 0 ? ptMsgQReceive(h, rec, sizeof rec) : -1;
        if (n <= 0) {
            ptTmrMSleep(10);
            continue;
        }
        u32 sub = 0;
        u8* b2 = nullptr;
        u16 l2 = 0;
        ptMsgQGetParamType3(rec, &sub, nullptr, nullptr, &b2, &l2);
        std::string hex;
        char two[3];
        for (u16 i = 0; i < l2; ++i) {
            snprintf(two, sizeof two, "%02x", b2[i]);
            hex += two;
        }
        printf("app %u %u %s\n", rec[1], sub, hex.c_str());
        fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* ip = "10.10.10.253";
    const char* ravn = nullptr;
    bool openApp = true;
    u32 protFlags = 0;
    std::vector<std::string> params;
    g_oMacAddress[0] = 0x02;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--ip" && i + 1 < argc)
            ip = argv[++i];
        else if (a == "--mac" && i + 1 < argc)
            ParseMac(argv[++i], g_oMacAddress);
        else if (a == "--ravn" && i + 1 < argc)
            ravn = argv[++i];
        else if (a == "--ravn-mac" && i + 1 < argc)
            ParseMac(argv[++i], ptFakeRavnMac);
        else if (a == "--direct")
            ptFakeDirectSend = 1;
        else if (a == "--closed")
            openApp = false;
        else if (a == "--stun")
            protFlags = 1;
        else if (a == "--param" && i + 1 < argc)
            params.push_back(argv[++i]);
    }
    if (getenv("VEXA_ROOT") != nullptr)
        ConfigParamInit();
    for (const std::string& p : params) {
        size_t eq = p.find('=');
        if (eq == std::string::npos)
            continue;
        ConfigSetParam(p.substr(0, eq).c_str(), p.substr(eq + 1).c_str());
    }
    if (!params.empty())
        ConfigCommit();
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    g_dwLocalIpAddr = a.s_addr;
    if (ptKTSProtInitialize(protFlags) != 0) {
        printf("ptKTSProtInitialize Fail\r\n");
        return 1;
    }
    if (ravn != nullptr) {
        ptFakeRavnIp = HostIp(ravn);
        ptKTSProtSetRAVNAddr(HostIp(ravn), 0xFFFFFF00);
    }
    if (openApp)
        g_app = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_RX_NOWAIT, 0);
    i32 tx = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_TX, 0);
    std::thread pump(Pump);
    printf("ready\n");
    fflush(stdout);

    char line[4096];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        char cmd[32] = {0}, arg1[2100] = {0}, arg2[64] = {0}, arg3[16] = {0};
        int n = sscanf(line, "%31s %2099s %63s %15s", cmd, arg1, arg2, arg3);
        std::string c = cmd;
        bool ok = true;
        if (c == "quit")
            break;
        if (c == "send" && n >= 3) {
            std::vector<u8> p = FromHex(arg1);
            u8 addr[10] = {PT_ADDR_IE_IP, 4, 0, 0, 0, 0, PT_ADDR_IE_PORT, 2, 0, 0};
            u32 dst = HostIp(arg2);
            u16 port = n >= 4 ? (u16)atoi(arg3) : PT_SIG_PORT;
            memcpy(addr + 2, &dst, 4);
            memcpy(addr + 8, &port, 2);
            ok = ptMsgQSendType3Msg(tx, 0, MPPPEvt, PT_SUBMSG_UC_SEND, addr, 10, p.data(), (u16)p.size()) == 0;
        } else if (c == "sendmc" && n >= 2) {
            std::vector<u8> p = FromHex(arg1);
            ok = ptMsgQSendMPPPEvtMC(tx, 0, p.data(), (u16)p.size()) == 0;
        } else if (c == "open") {
            g_app = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_RX_NOWAIT, 0);
            ok = g_app >= 0;
        } else if (c == "ravn" && n >= 2) {
            ptFakeRavnIp = HostIp(arg1);
            ptKTSProtSetRAVNAddr(HostIp(arg1), 0xFFFFFF00);
        } else if (c == "stun" && n >= 4) {
            printf("stun %d\n", ptPktCmnStartSTUNProc((u8)atoi(arg1), HostIp(arg2), (u16)atoi(arg3)));
        } else if (c == "stunstate") {
            u32 mip = 0;
            u16 mport = 0;
            ptPktCmnGetSTUNCurMappedAddr(&mip, &mport);
            in_addr m{htonl(mip)};
            printf("stunstate %u", ptPktCmnGetSTUNProcState());
            for (int i = 0; i < 5; ++i)
                printf(" %u", ptPktCmnGetSTUNStepState(i));
            printf(" %s %u %u\n", inet_ntoa(m), mport, ptPktCmnCheckSTUNRepPeerNATEnv());
        } else if (c == "second" && n >= 3) {
            ptPktCmnSet2ndSTUNServerInfo(HostIp(arg1), (u16)atoi(arg2));
        } else if (c == "version") {
            printf("version %u\n", g_ucRAVNProtVersion);
        } else {
            ok = false;
        }
        printf(ok ? "ok\n" : "err\n");
        fflush(stdout);
    }
    g_stop = true;
    pump.join();
    ptKTSProtTerminate();
    return 0;
}
