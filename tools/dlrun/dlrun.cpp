// dlrun: runs one of the board's download clients on its own, in the board's network
// namespace, printing the clients' console text and a result line.
//
//   dlrun tftp|tftpcrc SERVER REMOTE OUT [--wait MS] [--ok]
//       reads REMOTE block by block into OUT (a host path); prints
//       "blocks N bytes M state S error E". --ok sends the upgrade-succeeded signal.
//   dlrun ftp SERVER active|passive --own ADDR --mac HEX12 [--issue N] [--wait MS]
//       one FTP attempt with the board's address and MAC; the file is installed under
//       VEXA_ROOT; prints "ftp result R quit Q".
#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "gateway/gw_globals.h"
#include "gateway/gw_startup.h"
#include "management/download.h"
#include "management/ftp_client.h"
#include "management/tftp_client.h"
#include "platform/li_print.h"

namespace {

void drain()
{
    u8 buf[LI_PRN_MSG_MAX];
    int n;
    while ((n = LI_GetStringPrn(0, buf)) > 0)
        fwrite(buf, 1, (size_t)n, stdout);
    fflush(stdout);
}

int usage()
{
    std::fprintf(stderr, "usage: dlrun tftp|tftpcrc SERVER REMOTE OUT [--wait MS] [--ok]\n"
                         "       dlrun ftp SERVER active|passive --own ADDR --mac HEX12 [--issue N]\n");
    return 2;
}

int runTftp(bool crc, const char* server, const char* remote, const char* out, bool ok)
{
    struct in_addr a;
    if (inet_pton(AF_INET, server, &a) != 1)
        return usage();
    FILE* f = std::fopen(out, "wb");
    if (!f)
        return 1;
    TftpHandle* h = TftpOpen(a.s_addr, remote);
    if (!h) {
        std::printf("open refused\n");
        std::fclose(f);
        return 1;
    }
    static u8 buf[2048];
    long blocks = 0, bytes = 0;
    for (;;) {
        i32 n = crc ? TftpReadWithCRC(h, buf, sizeof buf) : TftpRead(h, buf, sizeof buf);
        if (n <= 0)
            break;
        std::fwrite(buf, 1, (size_t)n, f);
        ++blocks;
        bytes += n;
    }
    std::fclose(f);
    u32 st = TftpStatus(h);
    if (ok && (st >> 16) == TFTP_STATE_LAST)
        TftpUpgradeOK(h);
    TftpClose(h);
    drain();
    std::printf("blocks %ld bytes %ld state %u error %u\n", blocks, bytes, st >> 16, st & 0xFFFF);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    std::string cmd = argv[1];
    std::string own, mac;
    u32 wait = 0;
    bool ok = false;
    int issue = 0;
    for (int i = 3; i < argc; ++i) {
        std::string o = argv[i];
        if (o == "--wait" && i + 1 < argc)
            wait = (u32)std::atoi(argv[++i]);
        else if (o == "--ok")
            ok = true;
        else if (o == "--own" && i + 1 < argc)
            own = argv[++i];
        else if (o == "--mac" && i + 1 < argc)
            mac = argv[++i];
        else if (o == "--issue" && i + 1 < argc)
            issue = std::atoi(argv[++i]);
    }
    // Board paths only under a board root, never the host's.
    const char* root = std::getenv("VEXA_ROOT");
    if (root == nullptr || root[0] != '/') {
        std::fprintf(stderr, "dlrun: VEXA_ROOT must name the board root\n");
        return 2;
    }
    // Print channels of its own, never those of a gwapp that shares this IPC space.
    if (unshare(CLONE_NEWIPC) != 0)
        std::fprintf(stderr, "dlrun: no IPC namespace of its own\n");
    LI_PrnInitialize(0);
    LI_OpenPrint(0, 2, 65536, 0);
    if (wait)
        g_dwTftpBlockWaitMs = g_dwDlWaitMsOverride = wait;
    int rc = 2;
    if ((cmd == "tftp" || cmd == "tftpcrc") && argc >= 5) {
        rc = runTftp(cmd == "tftpcrc", argv[2], argv[3], argv[4], ok);
    } else if (cmd == "ftp") {
        struct in_addr a;
        if (inet_pton(AF_INET, own.c_str(), &a) != 1 || mac.size() != 12)
            return usage();
        g_dwLocalIpAddr = a.s_addr;
        for (int i = 0; i < 6; ++i)
            g_oMacAddress[i] = (u8)std::strtoul(mac.substr(2 * i, 2).c_str(), nullptr, 16);
        g_oBoardIssue = (u8)issue;
        g_poDownloadBuffer = (u8*)std::malloc(FTP_BUFFER_SIZE);
        std::atomic<bool> done{false};
        std::thread pump([&] {
            while (!done) {
                drain();
                usleep(5000);
            }
        });
        u8 r = FTP_RunAttempt(argv[2], std::string(argv[3]) == "passive");
        done = true;
        pump.join();
        drain();
        std::printf("ftp result %d quit %s\n", r, g_szFtpQuitSent[0] ? g_szFtpQuitSent : "-");
        rc = 0;
    } else {
        return usage();
    }
    LI_ClosePrint(0);
    return rc;
}
