// One configuration request through the whole DSP library (request engine, sequence index,
// response timer, transport, DSPE adapter, receive thread, dispatch, blocking completion)
// against simboard's DSP model, beside the floor: a bare round trip of one command buffer
// over the DSPE socket family in the same run. Prints requests per second, the median and
// 99th percentile round trip of both, and their ratio.
// Needs root (it makes its own network and IPC namespaces with the DSP's eth1).
#include "bench/bench_args.h"
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "platform/board_dsp_sock.h"
#include "sim/sim_test_board.h"
#include "vdsp/dmgr.h"
#include "vdsp/gtl.h"
#include "vdsp/test/one_cmd_handler.h"
#include "vdsp/ut_log.h"
#include "vdsp/ut_timer.h"
#include "vdsp/vcore.h"

namespace {

// Microseconds on the monotonic clock, so a step of the wall clock during the run cannot distort a
// difference. Single readings mean nothing by themselves.
double nowUs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// perSecond counts requests per second of total time; median and p99 are round trip times in
// microseconds.
struct Figures {
    double perSecond, median, p99;
};

// Takes v by value because it sorts it; v must hold at least one sample. With 3000 samples the
// median is v[1500] and p99 is v[2970]. The rate comes from totalUs and not from the sum of the
// samples: 3000 trips in 1500000 us give 2000 per second.
Figures figures(std::vector<double> v, double totalUs)
{
    std::sort(v.begin(), v.end());
    return {v.size() / (totalUs / 1e6), v[v.size() / 2], v[std::min(v.size() - 1, (size_t)(v.size() * 0.99))]};
}

// The floor: one command buffer out and its answer back on a DSPE socket of our own.
struct Bare {
    // Stays -1 until open() gets a socket; main closes it at the end.
    int fd = -1;
    // Filled once by open() and then used as the destination of each roundTrip().
    u8 addr[BRD_DSPE_ADDR_LEN] = {};
    // Gives false at the first step that fails. eth1 must exist by then, since both its hardware
    // address and its index go into the addresses built here.
    bool open()
    {
        fd = brd_dsp_socket(BRD_DSPE_FAMILY, SOCK_RAW, BRD_DSPE_PROTOCOL);
        u8 mac[6];
        u32 ifIndex = 0;
        if (fd < 0 || brd_if_hwaddr("eth1", mac) != 0 || brd_if_index("eth1", &ifIndex) != 0)
            return false;
        const u8 dsp[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
        // Registration record: the DSP's six address bytes at 0, the interface index in host byte
        // order at 8, and zeros everywhere else.
        u8 reg[16] = {};
        memcpy(reg, dsp, 6);
        memcpy(reg + 8, &ifIndex, 4);
        if (brd_dsp_setsockopt(fd, BRD_DSPE_SOL, BRD_DSPE_OPT_REGISTER, reg, sizeof reg) != 0)
            return false;
        // The fields lie at fixed byte offsets: interface index at 4, the DSP's address at 8,
        // eth1's own at 14 (8 + 6). Bytes not set here stay zero from the member's initialiser.
        addr[0] = BRD_DSPE_FAMILY;
        addr[2] = 0x88;
        addr[3] = 0x9B;
        memcpy(addr + 4, &ifIndex, 4);
        memcpy(addr + 8, dsp, 6);
        memcpy(addr + 14, mac, 6);
        addr[20] = 1;
        addr[22] = 10; // channel 10
        return true;
    }
    // True only if the answer is exactly one buffer that starts with the index just sent, so an
    // answer to another index counts as a failure.
    bool roundTrip(u8 index)
    {
        // The full buffer length is sent although only 16 bytes are cleared per call; the rest is
        // zero because the array is static and nothing writes there.
        static u8 buf[BRD_DSPE_BUF_LEN];
        memset(buf, 0, 16);
        buf[0] = index;
        buf[1] = 10;
        buf[2] = MSP_CLASS_CHANNEL;
        buf[3] = MSP_TYPE_CONFIG;
        // Low byte first: 0x01, 0x80 is the 0x8001 that the library's request in main carries, so
        // both paths ask for the same function.
        buf[4] = 0x01;
        buf[5] = 0x80;
        buf[6] = 3;
        iovec iov{buf, sizeof buf};
        msghdr mh{};
        mh.msg_name = addr;
        mh.msg_namelen = sizeof addr;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        if (brd_dsp_sendmsg(fd, &mh, 0) < 0)
            return false;
        // One receive can deliver several buffers, so there is room for the largest number.
        static u8 in[BRD_DSPE_MAX_BUFS][BRD_DSPE_BUF_LEN];
        iovec riov[BRD_DSPE_MAX_BUFS];
        for (int i = 0; i < BRD_DSPE_MAX_BUFS; i++)
            riov[i] = {in[i], BRD_DSPE_BUF_LEN};
        u8 from[BRD_DSPE_ADDR_LEN];
        u32 count = 0;
        msghdr rh{};
        rh.msg_name = from;
        rh.msg_namelen = sizeof from;
        rh.msg_iov = riov;
        rh.msg_iovlen = BRD_DSPE_MAX_BUFS;
        // Points at a plain u32 for the number of buffers, not at control message headers. It
        // starts at 0, so a receive that leaves it alone fails the count check.
        rh.msg_control = &count;
        return brd_dsp_recvmsg(fd, &rh, 0) > 0 && count == 1 && in[0][0] == index;
    }
};

} // namespace

int main(int argc, char** argv)
{
    const int n = (int)BenchArgs(argc, argv,
                                 "usage: dsp_req_bench [REQUESTS]\n"
                                 "  One configuration request through the DSP library against the DSP model, REQUESTS\n"
                                 "  times (default 3000), beside a bare round trip over the DSP socket family.\n"
                                 "  Needs root: makes its own network and IPC namespaces.\n",
                                 3000);
    // Must come before the board and the library start anything, since threads and processes
    // inherit the namespaces of the thread that creates them.
    if (unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0) {
        perror("unshare (needs root)");
        return 1;
    }
    // The pair lives in the new network namespace and goes away with it, so nothing removes it at
    // the end.
    if (system("ip link set lo up && ip link add eth1 type veth peer name dsp0 && ip link set eth1 up") != 0)
        return 1;
    SimTestBoard board;
    if (!board.up()) {
        fprintf(stderr, "simboard did not start\n");
        return 1;
    }
    UT_Init();
    DMGR_Init();
    VCORE_Init();
    if (GTL_Init(VCORE_GTLReadCallback) != 0 || GTL_Open(0) != 0) {
        fprintf(stderr, "transport did not open device 0\n");
        return 1;
    }
    VdspDevice d;
    DMGR_BuildDevice(&d, 0, 0, 400, 0, 0);
    DMGR_AddDevice(&d);
    VdspDevice* dev = DMGR_GetDevice(0);
    VCORE_InitChannel(dev, DMGR_SUPERVISOR, nullptr);
    VdspChannel t{};
    t.uiConId = 10;
    t.channelType = VDSP_CHNL_VOIP;
    VdspChannel* ch = VCORE_InitChannel(dev, 10, &t);
    Bare bare;
    if (!ch || !bare.open()) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    const OneCmd op = {MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, 0x8001, 20};
    // Results are ignored here. The index runs from 1 to 255 and then starts again at 1, so 0 is
    // never sent.
    for (int i = 0; i < 200; i++) { // warm-up of both paths
        bare.roundTrip((u8)(i % 255 + 1));
        oneCmdBlocking(ch, op);
    }
    std::vector<double> bareLat, libLat;
    double bareTotal = 0, libTotal = 0;
    int failures = 0;
    // Interleaved in rounds of 100 so that both see the same machine load.
    for (int round = 0; round < n / 100; round++) {
        double t0 = nowUs();
        for (int i = 0; i < 100; i++) {
            double s = nowUs();
            // A failed trip still adds its time to the samples, so the figures are only meaningful
            // with zero failures.
            if (!bare.roundTrip((u8)(i % 255 + 1)))
                failures++;
            bareLat.push_back(nowUs() - s);
        }
        // Ends the bare half and starts the library half, so no time between them is lost or
        // counted twice.
        double t1 = nowUs();
        for (int i = 0; i < 100; i++) {
            double s = nowUs();
            if (oneCmdBlocking(ch, op) != 0)
                failures++;
            libLat.push_back(nowUs() - s);
        }
        double t2 = nowUs();
        bareTotal += t1 - t0;
        libTotal += t2 - t1;
    }
    Figures b = figures(bareLat, bareTotal), l = figures(libLat, libTotal);
    printf("DSP request benchmark, %zu round trips each against the DSP model (failures: %d)\n", libLat.size(),
           failures);
    printf("  bare command over the DSPE socket family: %8.0f /s  median %7.1f us  p99 %7.1f us\n", b.perSecond,
           b.median, b.p99);
    printf("  configuration request through the library: %7.0f /s  median %7.1f us  p99 %7.1f us\n", l.perSecond,
           l.median, l.p99);
    // The rate is divided the other way round from the times, so above 1 means a slower library in
    // all three: medians of 50 and 100 us give 2.00x.
    printf("  library / floor: median %.2fx  p99 %.2fx  rate %.2fx\n", l.median / b.median, l.p99 / b.p99,
           b.perSecond / l.perSecond);
    // The transport stops first, then the two channels close, then the modules in reverse order of
    // their initialisation.
    brd_dsp_close(bare.fd);
    GTL_Shutdown();
    VCORE_CloseChnl(ch);
    VCORE_CloseChnl(&dev->supervisor);
    VCORE_Close();
    DMGR_Close();
    UT_Close();
    return failures ? 1 : 0;
}
