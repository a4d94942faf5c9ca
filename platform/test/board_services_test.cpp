// Board services against a fake of the board's device server: the watchdog requests, the
// boot-environment records byte by byte, the memory windows; eth0 queries in the test's own
// network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "console_test_board.h"
#include "platform/board_state.h"
#include "platform/board_dev.h"
#include "platform/board_services.h"
#include "platform/bootenv.h"
#include "platform/li_print.h"
#include "platform/test/printed_text.h"

namespace {

using contest::Bytes;
using contest::DevRequest;
using contest::FakeDevServer;
using contest::TempRoot;

// Runs the board services against a fake device server and judges them mostly by the requests the
// server logged: watchdog ioctls, boot-environment records and memory mappings. The fixture opens
// the two devices into the globals devgpio and devBootEnv and resets the shared watchdog state, so
// that its tests start from the same pulse phase. Tests that need an answer install a handler that
// fills the reply buffers. The eth0 and start-script tests stand outside the fixture: the first
// uses a real network interface, the second a script written under a temporary root.
class BoardServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        devgpio = brd_open("/dev/devgpio", O_RDWR | O_NONBLOCK);
        devBootEnv = brd_open("/dev/bootenv", O_RDWR | O_NONBLOCK);
        ASSERT_GE(devgpio, 0);
        ASSERT_GE(devBootEnv, 0);
        g_bWatchdog = 0;
        g_iTmpVal = 0;
        g_bRestartPending = 0;
        TimeCountInterval = 0;
        LI_PrnInitialize(0);
        // Drops whatever the setup itself caused, so that the log a test reads holds just its own
        // requests.
        server.clearLog();
    }
    void TearDown() override
    {
        brd_close(devgpio);
        brd_close(devBootEnv);
        devgpio = -1;
        devBootEnv = -1;
        g_bRestartPending = 0;
        LI_ClosePrint(0);
    }
    std::vector<u32> gpio() { return server.ioctls("/dev/devgpio"); }
    // The records written to the boot environment by request code.
    std::vector<DevRequest> bootRecs()
    {
        std::vector<DevRequest> r;
        for (const auto& q : server.log())
            if (q.op == BRDW_OP_IOCTL_REC && q.device == "/dev/bootenv")
                r.push_back(q);
        return r;
    }
    std::string console() { return TakePrinted(0); }

    // Has to stay ahead of server, which is built from its path; members are constructed in this
    // order and destroyed in reverse.
    TempRoot root;
    FakeDevServer server{root.root()};
};

// The main loop calls WatchdogPulse(0) on every tick: the line changes level every third
// tick, low first.
TEST_F(BoardServices, PulseRhythmIsEveryThirdTick)
{
    g_bWatchdog = 1;
    std::vector<u32> expect;
    for (u32 tick = 1; tick <= 13; tick++) {
        TimeCountInterval = tick;
        WatchdogPulse(0);
        // expect.size() is the number of pulses so far, and an even number means low comes next:
        // ticks 3, 6, 9 and 12 give low, high, low, high.
        if (tick % 3 == 0)
            expect.push_back(expect.size() % 2 == 0 ? GPIO_WDOG_LOW : GPIO_WDOG_HIGH);
        ASSERT_EQ(expect, gpio()) << "after tick " << tick;
    }
    // Thirteen ticks contain four multiples of three, and g_iTmpVal has gone up from 0 by one for
    // each pulse.
    EXPECT_EQ(4u, g_iTmpVal);
    // The literal codes pin the values behind the constants; a changed constant would still pass
    // the comparison in the loop but fail here.
    EXPECT_EQ((std::vector<u32>{0x52, 0x51, 0x52, 0x51}), gpio());
}

TEST_F(BoardServices, PulseCases)
{
    // Tick 0 counts as a multiple of three and pulses. A forced pulse overrides both conditions:
    // it goes out with pulsing off and on a tick between two beats.
    struct Row {
        const char* name;
        u8 watchdog;
        u32 tick;
        u8 force;
        size_t requests;
    } rows[] = {
        {"on, tick 3", 1, 3, 0, 1},  {"on, tick 4", 1, 4, 0, 0},  {"on, tick 0", 1, 0, 0, 1},
        {"off, tick 3", 0, 3, 0, 0}, {"off, forced", 0, 4, 1, 1}, {"on, forced off-tick", 1, 5, 1, 1},
    };
    for (const Row& r : rows) {
        server.clearLog();
        g_bWatchdog = r.watchdog;
        TimeCountInterval = r.tick;
        WatchdogPulse(r.force);
        EXPECT_EQ(r.requests, gpio().size()) << r.name;
    }
}

TEST_F(BoardServices, ForcedPulsesAlternateFromLow)
{
    // g_bWatchdog is still 0 from SetUp, so the requests come from the force argument alone, and
    // forced pulses step through the same low and high alternation as the rhythm.
    for (int i = 0; i < 3; i++)
        WatchdogPulse(1);
    EXPECT_EQ((std::vector<u32>{GPIO_WDOG_LOW, GPIO_WDOG_HIGH, GPIO_WDOG_LOW}), gpio());
}

TEST_F(BoardServices, EnableDisableAndHigh)
{
    EXPECT_EQ(0, WatchdogEnable());
    EXPECT_EQ(1, g_bWatchdog);
    EXPECT_EQ(0, WatchdogDisable());
    EXPECT_EQ(0, g_bWatchdog);
    // Set by hand, because WatchdogDisable has just cleared it and the test has to see
    // WatchdogHigh clear it as well.
    g_bWatchdog = 1;
    EXPECT_EQ(0, WatchdogHigh());
    EXPECT_EQ(0, g_bWatchdog);
    EXPECT_EQ((std::vector<u32>{GPIO_WDOG_ENABLE, GPIO_WDOG_DISABLE, GPIO_WDOG_HIGH}), gpio());
    for (const auto& q : server.log()) {
        if (q.op == BRDW_OP_IOCTL) {
            EXPECT_EQ(0u, q.b) << "argument 0";
        }
    }
}

// Once a restart is pending, no other thread's Enable/Disable pair may keep the board alive.
TEST_F(BoardServices, PendingRestartIsSticky)
{
    WatchdogEnable();
    WatchdogRestartPending();
    EXPECT_EQ(0, g_bWatchdog);
    server.clearLog();

    WatchdogDisable(); // e.g. an ARP wait in another thread
    WatchdogEnable();
    EXPECT_EQ(0, g_bWatchdog) << "pulsing stays off";
    EXPECT_EQ(std::vector<u32>{GPIO_WDOG_ENABLE}, gpio())
        << "the hardware watchdog is never switched off, only (again) on";

    server.clearLog();
    g_bWatchdog = 0;
    // Ticks 0 to 29 hold ten multiples of three, so a rhythm that still ran would have left ten
    // requests.
    for (u32 tick = 0; tick < 30; tick++) {
        TimeCountInterval = tick;
        WatchdogPulse(0);
    }
    EXPECT_TRUE(gpio().empty()) << "no pulse reaches the line";

    // An Enable of another thread that looked at the flag just before the restart was decided
    // may leave a stale 1 behind: the rhythm still stays off.
    g_bWatchdog = 1;
    for (u32 tick = 0; tick < 30; tick++) {
        TimeCountInterval = tick;
        WatchdogPulse(0);
    }
    EXPECT_TRUE(gpio().empty()) << "a stale g_bWatchdog of 1 pulses nothing";
}

// A restart decided while the hardware watchdog is off (a long operation switched it off)
// switches it on again, or the board would wait for ever.
TEST_F(BoardServices, PendingRestartSwitchesTheHardwareWatchdogOn)
{
    struct Row {
        const char* name;
        bool hardwareOff;
    } rows[] = {{"hardware watchdog on", false}, {"hardware watchdog off", true}};
    for (const Row& r : rows) {
        // The row before leaves the restart pending, and then WatchdogDisable would no longer
        // switch the hardware off, which the second row depends on.
        g_bRestartPending = 0;
        WatchdogEnable();
        if (r.hardwareOff)
            WatchdogDisable();
        server.clearLog();
        WatchdogRestartPending();
        // Both rows expect the same single request: the enable is sent even when the hardware
        // watchdog is already on.
        EXPECT_EQ(std::vector<u32>{GPIO_WDOG_ENABLE}, gpio()) << r.name;
        EXPECT_EQ(0, g_bWatchdog) << r.name;
    }
}

// Threads that switch pulsing on and off around their waits, racing a restart decision:
// once the decision is taken, pulsing is off and stays off, whatever the interleaving.
TEST_F(BoardServices, PendingRestartWinsAgainstConcurrentEnables)
{
    for (int round = 0; round < 200; round++) {
        g_bRestartPending = 0;
        g_bWatchdog = 1;
        std::atomic<bool> go{false};
        std::thread other([&] {
            // Spins instead of sleeping so that both threads make their calls at nearly the same
            // moment; the 200 rounds then vary the interleaving.
            while (!go.load()) {
            }
            for (int i = 0; i < 20; i++) {
                WatchdogDisable();
                WatchdogEnable();
            }
        });
        go = true;
        WatchdogRestartPending();
        other.join();
        // Read only after the join, because the other thread's last WatchdogEnable may come after
        // the restart decision and must not leave a 1 behind.
        ASSERT_EQ(0, g_bWatchdog) << "round " << round;
    }
}

TEST_F(BoardServices, NetworkRecordByteLayout)
{
    EXPECT_EQ(0, SetLocalNetwork(inet_addr("10.10.10.253"), inet_addr("255.255.255.0"), inet_addr("10.10.10.254")));
    auto recs = bootRecs();
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(static_cast<u32>(BOOTENV_SET_NETINFO), recs[0].a);
    // own address, gateway, netmask; each the number of the dotted text, little-endian.
    EXPECT_EQ((Bytes{0xFD, 0x0A, 0x0A, 0x0A, 0xFE, 0x0A, 0x0A, 0x0A, 0x00, 0xFF, 0xFF, 0xFF}), recs[0].part1);

    const u8 mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(0, SetLocalMacAddress(mac));
    ASSERT_EQ(0, LI_OpenPrint(0, 2, 16384, 1));
    EXPECT_EQ(0, SetLocalServerIP(inet_addr("192.168.1.2")));
    recs = bootRecs();
    // The log has not been cleared, so bootRecs returns all three records in the order sent and
    // index 0 is still the network record.
    ASSERT_EQ(3u, recs.size());
    EXPECT_EQ(static_cast<u32>(BOOTENV_SET_MAC), recs[1].a);
    // The record is eight bytes long: the six address bytes are followed by two zeros.
    EXPECT_EQ((Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0, 0}), recs[1].part1);
    EXPECT_EQ(static_cast<u32>(BOOTENV_SET_SERVERIP), recs[2].a);
    EXPECT_EQ((Bytes{0x02, 0x01, 0xA8, 0xC0}), recs[2].part1) << "0xC0A80102";
    char line[64];
    // On a little-endian machine inet_addr gives 0x0201A8C0, printed as 201a8c0, while the record
    // holds the same address as the number 0xC0A80102.
    snprintf(line, sizeof line, "\n\nSetLocalServerIP : %x\r\n", inet_addr("192.168.1.2"));
    EXPECT_EQ(line, console()) << "printed with the address as given";
}

TEST_F(BoardServices, GetLocalNetInfoStoresNetworkOrder)
{
    server.setHandler([](const DevRequest& q, Bytes& r1, Bytes&) {
        if (q.op != BRDW_OP_IOCTL_REC)
            return 0;
        if (q.a == BOOTENV_GET_NETINFO)
            r1 = {0xFD, 0x0A, 0x0A, 0x0A, 0xFE, 0x0A, 0x0A, 0x0A, 0x00, 0xFF, 0xFF, 0xFF};
        // The last two bytes are not part of the address; they are non-zero so that copying them
        // along would show.
        if (q.a == BOOTENV_GET_MAC)
            r1 = {0x02, 0x00, 0x0A, 0x0A, 0x0A, 0xFD, 0x77, 0x88};
        return 0;
    });
    // A stale value: with 0x77 in the same place of the answer, the check for 0 proves that the
    // byte is neither left alone nor copied.
    g_oMacAddress[6] = 0x55;
    ASSERT_EQ(0, LI_OpenPrint(0, 2, 16384, 1));
    ASSERT_EQ(0, GetLocalNetInfo());
    EXPECT_EQ(inet_addr("10.10.10.253"), g_dwLocalIpAddr);
    EXPECT_EQ(inet_addr("10.10.10.254"), g_dwRouterIpAddr);
    EXPECT_EQ(inet_addr("255.255.255.0"), g_dwLocalNetMask);
    EXPECT_EQ(0, memcmp(g_oMacAddress, "\x02\x00\x0A\x0A\x0A\xFD\x00", 7)) << "seventh byte 0";
    std::string out = console();
    EXPECT_NE(std::string::npos, out.find("Local MAC Addr : 02 00 0a 0a 0a fd \r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("VEXA_InitVal >>> Local  IP Addr : ")) << out;
}

TEST_F(BoardServices, GetLocalNetInfoFailure)
{
    // Only the MAC query fails. The network query would succeed, yet nothing of it may reach the
    // address globals.
    server.setHandler([](const DevRequest& q, Bytes&, Bytes&) {
        return (q.op == BRDW_OP_IOCTL_REC && q.a == BOOTENV_GET_MAC) ? -5 : 0;
    });
    g_dwLocalIpAddr = 0x01020304;
    memset(g_oMacAddress, 0xEE, sizeof g_oMacAddress);
    ASSERT_EQ(0, LI_OpenPrint(0, 2, 16384, 1));
    EXPECT_EQ(-1, GetLocalNetInfo());
    EXPECT_EQ("IOCTL_GET_IP fail!\r\n", console());
    EXPECT_EQ(0x01020304u, g_dwLocalIpAddr) << "addresses untouched";
    for (u8 b : g_oMacAddress)
        EXPECT_EQ(0, b) << "the MAC address is cleared in any case";
}

// The Ethernet driver reports the DSP memory areas; only an area 0 longer than 0xFFFFF and
// a non-empty area 1 are mapped.
TEST_F(BoardServices, MemoryWindows)
{
    struct Row {
        u32 len0, len1;
        bool mapped0, mapped1;
    } rows[] = {
        {0x100000, 0x3000, true, true},
        {0xFFFFF, 0, false, false},
        {0x101234, 0x1800, true, true}, // lengths are rounded down to the page
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.len0));
        server.setHandler([&r](const DevRequest& q, Bytes& r1, Bytes& r2) {
            if (q.op != BRDW_OP_ETH || q.a != 0x89FB)
                return 0;
            // area byte at offset 16 of the interface request; the answer fills the buffer.
            u8 area = r1[16];
            u32 pa = area == 0 ? 0x03000000u : 0x04000000u;
            u32 len = area == 0 ? r.len0 : r.len1;
            // The reply is two little-endian numbers, the address in bytes 0 to 3 and the length
            // in bytes 4 to 7; 0x03000000 is stored as 00 00 00 03.
            r2.assign(8, 0);
            for (int i = 0; i < 4; i++) {
                r2[static_cast<size_t>(i)] = static_cast<u8>(pa >> (8 * i));
                r2[static_cast<size_t>(4 + i)] = static_cast<u8>(len >> (8 * i));
            }
            return 0;
        });
        u32 pa = 0, len = 0;
        ASSERT_EQ(0, getmemorymspnotused(&pa, &len));
        EXPECT_EQ(0x03000000u, pa);
        EXPECT_EQ(r.len0, len);
        ASSERT_EQ(0, getmemorymspsmi(nullptr, &len)) << "either pointer may be absent";
        EXPECT_EQ(r.len1, len);

        // Runs again for each row, so windows of the row before must not linger: the second row
        // expects 0 where the first had 1.
        EXPECT_EQ(0, BULS_Initialize());
        EXPECT_EQ(0x10000000u, buls_getregmemory_pa());
        EXPECT_EQ(0x200000u, buls_getregmemory_size());
        ASSERT_NE(nullptr, buls_getregmemory_va());
        EXPECT_EQ(r.mapped0 ? 1 : 0, buls_valid_mspmemory());
        EXPECT_EQ(r.mapped1 ? 1 : 0, buls_valid_mspsmi());
        if (r.mapped0) {
            EXPECT_EQ(0x03000000u, buls_getmspmemory_pa());
            // Clearing the low twelve bits turns 0x101234 into 0x101000, and in the same way
            // 0x1800 into 0x1000 for area 1.
            EXPECT_EQ(r.len0 & ~0xFFFu, buls_getmspmemory_size());
        }
        if (r.mapped1) {
            EXPECT_EQ(r.len1 & ~0xFFFu, buls_getmspsmi_size());
        }
    }
    // The register window is the board's memory, shared with the device side.
    volatile u8* reg = static_cast<volatile u8*>(buls_getregmemory_va());
    reg[0x70000] = 0xA5;
    u8* backing = server.memory(0x10000000);
    ASSERT_NE(nullptr, backing);
    EXPECT_EQ(0xA5, backing[0x70000]);
    // The SMI area is mapped read-only: the request asked for reading only.
    bool sawReadOnly = false;
    // The last mapping of 0x04000000 decides. Without such a request the flag stays false, so a
    // missing mapping fails the test too.
    for (const auto& q : server.log()) {
        if (q.op == BRDW_OP_MMAP && q.a == 0x04000000u)
            sawReadOnly = (q.c == PROT_READ);
    }
    EXPECT_TRUE(sawReadOnly);
}

TEST_F(BoardServices, MemoryRequestRefused)
{
    server.setHandler([](const DevRequest& q, Bytes&, Bytes&) { return q.op == BRDW_OP_ETH ? -19 : 0; });
    u32 pa = 7, len = 7;
    // Failure is a positive number here, unlike the -1 of GetLocalNetInfo, so a caller has to test
    // for non-zero and not for a negative result.
    EXPECT_GT(getmemorymspnotused(&pa, &len), 0);
    EXPECT_EQ(7u, pa);
}

// The count includes the entries . and .. and the descriptor opendir itself uses, so it is only
// good for comparing two calls with each other.
int openDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d))
        n++;
    if (d)
        closedir(d);
    return n;
}

// eth0 is this test's own dummy interface, in its own network namespace.
TEST(InterfaceAddresses, Eth0Queries)
{
    u32 addr = 0xDEADBEEF;
    // Counted before the temporary root and the print setup, so those must not keep a descriptor
    // open either.
    int before = openDescriptors();
    TempRoot root;
    LI_PrnInitialize(0);
    ASSERT_EQ(0, LI_OpenPrint(0, 2, 16384, 1));
    // The test creates and deletes an eth0 further down, so it must stop here when the machine
    // already has one.
    if (system("ip link show eth0 >/dev/null 2>&1") == 0)
        GTEST_SKIP() << "an eth0 exists: not in a private network namespace";
    EXPECT_EQ(-1, get_my_ip_addr(&addr));
    EXPECT_EQ(0xDEADBEEFu, addr) << "output untouched";
    EXPECT_EQ(before, openDescriptors()) << "no socket left open";
    u8 buf[LI_PRN_MSG_MAX];
    int n = LI_GetStringPrn(0, buf);
    EXPECT_EQ("get_my_ip_addr : ioctl Error -1\r\n",
              std::string(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0));

    ASSERT_EQ(0, system("ip link add eth0 type veth peer name eth0peer && ip addr add 10.10.10.253/24 dev eth0 && "
                        "ip link set eth0 up"));
    EXPECT_EQ(1, get_my_ip_addr(&addr));
    EXPECT_EQ(inet_addr("10.10.10.253"), addr);
    EXPECT_EQ(1, get_my_netmask_addr(&addr));
    EXPECT_EQ(inet_addr("255.255.255.0"), addr);
    u8 mac[6] = {};
    GetMACAddrEth0(mac);
    u8 zero[6] = {};
    EXPECT_NE(0, memcmp(mac, zero, 6));
    // Deleting one end of a veth pair removes eth0peer with it.
    EXPECT_EQ(0, system("ip link del eth0"));
    LI_ClosePrint(0);
}

TEST(StartScript, AddressesFromRc)
{
    TempRoot root;
    std::ofstream(root.root() + "/etc/rc") << "#!/bin/sh\n"
                                           << "# ravn board: ravnip=10.10.10.2\n"
                                           << "ifconfig eth0 10.10.10.253 netmask 255.255.255.0 up\n"
                                           << "route add default gw 10.10.10.254\n"
                                           << "# ravn later ravnip 10.10.10.9\n"
                                           << "ifconfig lo 127.0.0.1\n";
    u8 own[4] = {}, mask[4] = {}, gw[4] = {}, ravn[4] = {}, ravn2[4] = {};
    EXPECT_EQ(0, GetIPAddrInfo(own, mask, gw, ravn));
    EXPECT_EQ(0, GetRavnIPAddrInfo(ravn2));
    EXPECT_EQ(0, memcmp(own, "\x0A\x0A\x0A\xFD", 4));
    EXPECT_EQ(0, memcmp(mask, "\xFF\xFF\xFF\x00", 4));
    EXPECT_EQ(0, memcmp(gw, "\x0A\x0A\x0A\xFE", 4));
    EXPECT_EQ(0, memcmp(ravn, "\x0A\x0A\x0A\x09", 4)) << "the last such line wins";
    EXPECT_EQ(0, memcmp(ravn2, "\x0A\x0A\x0A\x09", 4));
}

} // namespace
