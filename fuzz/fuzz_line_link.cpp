// The S/T line link as a network-side peer drives it: arbitrary messages over the line
// socket into the link's reader, the line chip model and the driver's receive path (chip
// FIFO bytes into the D and B rings), on a board brought up once with line 1 active.
//
// Input: messages, each a length byte pair (big endian, at most 4200: the link's own limit
// is crossed too) and that many bytes (cut at the input's end). After sending them the
// harness serves interrupts until the link has read everything, drains both receive rings
// through the line device and the chip's messages from the socket, and activates the line
// again when the messages took it down.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <linux/sockios.h>

#include <cstring>

#include "sim/test/isacmod_board.h"

using namespace isacmod_test;

namespace {

struct Rig {
    Board b{11};
    File g{kGpio};
    File l1{kLineMajor[0]};
    int peer = -1;

    Rig()
    {
        b.bringUp(g, {&l1}, true);
        peer = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", b.linePath(0).c_str());
        if (peer < 0 || connect(peer, (sockaddr*)&sa, sizeof sa) != 0)
            std::abort();
        activate();
    }

    uint8_t state() { return l1.read(0xA3).bytes.at(1); }

    // Takes every message the chip sent; the last INFO seen, or -1.
    int drainPeer()
    {
        int info = -1;
        uint8_t buf[4200];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return info;
            if (n == 2 && buf[0] == 0x01)
                info = buf[1];
        }
    }

    void send(const uint8_t* m, size_t n)
    {
        for (int tries = 0; tries < 200; tries++) {
            if (::send(peer, m, n, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || (errno != EAGAIN && errno != ENOBUFS))
                return;
            settle();
        }
    }

    // Serves interrupts until the link thread has read all that was sent (bounded).
    void settle()
    {
        for (int i = 0; i < 2000; i++) {
            sim_irq_run_until_idle(1000);
            drainRings();
            drainPeer();
            int queued = 0;
            if (ioctl(peer, SIOCOUTQ, &queued) != 0 || queued == 0)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        sim_irq_run_until_idle(1000);
        drainRings();
    }

    void drainRings()
    {
        for (size_t cmd : {rxCommand(0), rxCommand(1)})
            for (int i = 0; i < 64 && l1.read(cmd).bytes.size() > 1; i++) {
            }
        for (int i = 0; i < 64 && l1.read(0xA2).bytes.size() > 1; i++) {
        }
    }

    // The network's activation: INFO 2 until the chip answers INFO 3, then INFO 4 (bounded).
    void activate()
    {
        std::vector<uint8_t> t = l1.read(0xA5).bytes;
        if (t.size() > 1 && t[1] == 1)
            l1.write(0xA5, {}); // a pending deactivation timer expires now
        const uint8_t info2[] = {0x01, 2}, info4[] = {0x01, 4};
        send(info2, sizeof info2);
        for (int i = 0; i < 200; i++) {
            sim_irq_run_until_idle(1000);
            if (drainPeer() == 3)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        send(info4, sizeof info4);
        for (int i = 0; i < 200 && state() != 6; i++) {
            sim_irq_run_until_idle(1000);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        drainRings();
    }
};

Rig* g_rig;

// The board's scratch root goes with the run.
void cleanUp()
{
    std::string cmd = "rm -rf '" + g_rig->b.root() + "'";
    (void)!std::system(cmd.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig* rig = g_rig = new Rig;
    static bool cleaned = (std::atexit(cleanUp), true);
    (void)cleaned;
    size_t i = 0;
    while (i + 2 <= size) {
        size_t len = (size_t)data[i] << 8 | data[i + 1];
        i += 2;
        if (len > 4200)
            len = 4200;
        if (len > size - i)
            len = size - i;
        rig->send(data + i, len); // empty ones too: the link drops them as malformed
        i += len;
    }
    rig->settle();
    if (rig->state() != 6)
        rig->activate();
    return 0;
}
