// Routes, interface settings and VLAN tags. Interfaces are dummies of the test's private
// network namespace; the VLAN requests go to a simboard started for the test on a board
// root of its own, whose control socket shows the tag word its Ethernet driver took.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/board_root.h"
#include "platform/netlib.h"
#include "platform/test/netlib_testnet.h"

namespace {

using netlib_test::sh;

TEST(NetlibRoute, BroadcastAddress)
{
    struct Row {
        u32 ip, mask, want;
    };
    const Row rows[] = {
        {0xC0A80102, 0xFFFFFF00, 0xC0A801FF}, {0x0A0A0AFD, 0xFFFFFFFC, 0x0A0A0AFF},
        {0x0A0A0AFD, 0xFFFFFFFF, 0x0A0A0AFD}, {0x0A0A0AFD, 0xFF000000, 0x0AFFFFFF},
        {0x0A0B0C0D, 0xFF00FF00, 0x0A000CFF}, // only the bits below the lowest mask bit
        {0x0A0A0AFD, 0, 0xFFFFFFFF},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.want, getbcastaddress(r.ip, r.mask)) << std::hex << r.ip << "/" << r.mask;
}

TEST(NetlibRoute, VlanTagWord)
{
    struct Row {
        i32 prio, vid;
        u32 want;
    };
    // The priority takes the top 3 bits, bit 12 stays 0 and the VLAN id takes the low 12; larger
    // values are cut, not refused. 5 and 100: 0xA000 + 0x64 = 0xA064. 9 and 0x1005: the priority
    // becomes 1 and the id 5, so 0x2005.
    const Row rows[] = {{5, 100, 0xA064}, {9, 0x1005, 0x2005}, {7, 0xFFF, 0xEFFF}, {0, 0, 0}};
    for (const Row& r : rows)
        EXPECT_EQ(r.want, xvlan_tagWord(r.prio, r.vid)) << r.prio << "/" << r.vid;
    EXPECT_EQ(-1, setvlantag(2, 5, 100));
    EXPECT_EQ(-1, resetvlantag(-1));
}

// ---------------------------------------------------------------------------------------

std::string printed;
// Appends to printed, which the tests clear before use. vsnprintf returns the full length even
// when b cuts the text at 255 characters.
int vcapturePrint(const char* format, va_list ap)
{
    char b[256];
    int n = vsnprintf(b, sizeof b, format, ap);
    printed += b;
    return n;
}

// routeprint calls a function with variable arguments, and those can only be passed on as a
// va_list; hence this thin wrapper.
int capturePrint(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vcapturePrint(format, ap);
    va_end(ap);
    return n;
}

struct Route {
    std::string dev;
    u32 dst, gw, mask; // host byte order
    unsigned short flags;
};

std::vector<Route> routes()
{
    std::vector<Route> out;
    // Number -1 asks for the count alone, so no rtentry is needed.
    i32 n = get_route(-1, nullptr);
    for (i32 i = 0; i < n; i++) {
        char dev[IFNAMSIZ] = "";
        struct rtentry rt;
        memset(&rt, 0, sizeof rt);
        // get_route writes the interface name through this pointer, so dev needs room for IFNAMSIZ
        // bytes; its text is copied into the Route before the next turn.
        rt.rt_dev = dev;
        // Success is the route's own number coming back; any other result ends the walk.
        if (get_route(i, &rt) != i)
            break;
        auto addr = [](const sockaddr& sa) {
            sockaddr_in s;
            memcpy(&s, &sa, sizeof s);
            return ntohl(s.sin_addr.s_addr);
        };
        out.push_back({dev, addr(rt.rt_dst), addr(rt.rt_gateway), addr(rt.rt_genmask), rt.rt_flags});
    }
    return out;
}

// Reads the table afresh on every call, so it can be asked before and after a change. A gateway of
// 0 means a directly connected network.
bool hasRoute(const std::string& dev, u32 dst, u32 mask, u32 gw)
{
    for (const Route& r : routes())
        if (r.dev == dev && r.dst == dst && r.mask == mask && r.gw == gw)
            return true;
    return false;
}

u32 ifAddr(const char* name, unsigned long req)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name);
    r.ifr_addr.sa_family = AF_INET;
    u32 v = 0;
    // The address, netmask and broadcast requests all answer in the same union of ifreq, so
    // reading ifr_addr serves each of them. A failed request, such as one for an interface without
    // an address, gives 0.
    if (ioctl(s, req, &r) == 0) {
        sockaddr_in a;
        memcpy(&a, &r.ifr_addr, sizeof a);
        v = ntohl(a.sin_addr.s_addr);
    }
    close(s);
    return v;
}

short ifFlags(const char* name)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name);
    short f = ioctl(s, SIOCGIFFLAGS, &r) == 0 ? r.ifr_flags : 0;
    close(s);
    return f;
}

class Routes : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!netlib_test::isolated())
            GTEST_SKIP() << "needs the private namespace of isolate.sh";
    }
    void TearDown() override
    {
        sh("ip link del eth0");
        sh("ip link del eth1");
        sh("ip link del wan0");
    }
    // A veth pair whose other end stays in this namespace (no dummy driver on every host).
    static void dummy(const char* name, const char* addr)
    {
        const std::string n = name;
        // Deleting this interface later takes its other end along. Both ends are set up, because a
        // veth has carrier only then.
        ASSERT_EQ(0, sh("ip link add " + n + " type veth peer name " + n + "x"));
        // Null leaves the interface without an IPv4 address, which the wan0 case of
        // InterfaceSettings depends on.
        if (addr) {
            ASSERT_EQ(0, sh("ip addr add " + std::string(addr) + " dev " + n));
        }
        ASSERT_EQ(0, sh("ip link set " + n + "x up"));
        ASSERT_EQ(0, sh("ip link set " + n + " up"));
    }
};

TEST_F(Routes, AddReadPrintDelete)
{
    EXPECT_EQ(0, get_route(-1, nullptr)) << "a fresh namespace has only the header line";
    dummy("eth0", "10.10.10.253/24");
    dummy("eth1", nullptr);

    EXPECT_EQ(0, route(0, 0xC0A80A4D, 0xFFFFFF00)); // 192.168.10.77/24 -> 192.168.10.0/24
    EXPECT_EQ(0, route(2, 0xAC100000, 0xFFFF0000));
    EXPECT_EQ(-1, route(3, 0xAC100000, 0xFFFF0000));
    EXPECT_TRUE(hasRoute("eth0", 0xC0A80A00, 0xFFFFFF00, 0));
    EXPECT_TRUE(hasRoute("eth1", 0xAC100000, 0xFFFF0000, 0));
    EXPECT_EQ(3, get_route(-1, nullptr)); // with the address's own network route

    for (const Route& r : routes())
        EXPECT_TRUE(r.flags & RTF_UP) << r.dev;

    printed.clear();
    EXPECT_EQ(3, routeprint(capturePrint));
    EXPECT_NE(std::string::npos, printed.find("] eth0 addr=192.168.10.0 mask=255.255.255.0 gateway=0.0.0.0\n\r"))
        << printed;
    EXPECT_NE(std::string::npos, printed.find(" [0] ")) << printed;

    EXPECT_EQ(0, routedelete(0, 0xC0A80A4D, 0xFFFFFF00));
    EXPECT_FALSE(hasRoute("eth0", 0xC0A80A00, 0xFFFFFF00, 0));
    EXPECT_EQ(-1, routedelete(0, 0xC0A80A4D, 0xFFFFFF00)) << "no such route any more";
    EXPECT_EQ(-1, routedelete(7, 0xAC100000, 0xFFFF0000));
    // The selector only has to be valid: the route is found on whichever interface.
    EXPECT_EQ(0, routedelete(1, 0xAC100000, 0xFFFF0000));
    EXPECT_EQ(1, get_route(-1, nullptr));
}

// A print function that takes a route away while the table is being printed.
int printAndDeleteOnce(const char* format, ...)
{
    // The print function is handed no context, so a static flag limits the deletion to the first
    // call.
    static bool deleted = false;
    if (!deleted) {
        deleted = true;
        sh("ip route del 172.16.0.0/16 dev eth1");
    }
    va_list ap;
    va_start(ap, format);
    int n = vcapturePrint(format, ap);
    va_end(ap);
    return n;
}

TEST_F(Routes, TableThatShrinksWhileWalkedEndsTheWalk)
{
    dummy("eth0", "10.10.10.253/24");
    dummy("eth1", nullptr);
    EXPECT_EQ(0, route(0, 0xC0A80A00, 0xFFFFFF00));
    EXPECT_EQ(0, route(2, 0xAC100000, 0xFFFF0000));
    // The count has to be exactly 3 here, because the case tested is number 2, the last route,
    // meeting the new count of 2.
    ASSERT_EQ(3, get_route(-1, nullptr));

    // Route 2 is gone by the time it is looked up: the count that get_route gives for a
    // missing route (2 again) must not pass for route number 2.
    printed.clear();
    routeprint(printAndDeleteOnce);
    EXPECT_EQ(std::string::npos, printed.find(" [2] ")) << printed;
    EXPECT_EQ(std::string::npos, printed.find("addr=0.0.0.0 mask=0.0.0.0")) << printed;
    EXPECT_EQ(2, get_route(-1, nullptr));
}

TEST_F(Routes, InterfaceSettings)
{
    dummy("eth0", "10.10.10.253/24");
    dummy("wan0", nullptr);
    const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

    // Selector 2, valid for route, is refused here with -1.
    EXPECT_EQ(-1, ifconfig(2, 0x0A0A1405, 0xFFFFFF00, 0, nullptr));
    EXPECT_EQ(-5, ifconfig(1, 0, 0, 0, nullptr)) << "wan0 has no IPv4 address";
    EXPECT_EQ(-7, ifconfig(1, 0x0A0A1405, 0xFFFFFF00, 0, nullptr));

    // Added only so that ifconfig has an older route of eth0 to remove.
    ASSERT_EQ(0, route(0, 0xC0A80A00, 0xFFFFFF00));
    EXPECT_EQ(0, ifconfig(0, 0x0A0A1405, 0xFFFFFF00, 0x0A0A1401, mac));
    EXPECT_EQ(0x0A0A1405u, ifAddr("eth0", SIOCGIFADDR));
    EXPECT_EQ(0xFFFFFF00u, ifAddr("eth0", SIOCGIFNETMASK));
    EXPECT_EQ(0x0A0A14FFu, ifAddr("eth0", SIOCGIFBRDADDR));
    EXPECT_TRUE(ifFlags("eth0") & IFF_UP);
    u8 got[6] = {0};
    {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq r;
        memset(&r, 0, sizeof r);
        snprintf(r.ifr_name, sizeof r.ifr_name, "eth0");
        ASSERT_EQ(0, ioctl(s, SIOCGIFHWADDR, &r));
        memcpy(got, r.ifr_hwaddr.sa_data, 6);
        close(s);
    }
    EXPECT_EQ(0, memcmp(mac, got, 6));
    EXPECT_FALSE(hasRoute("eth0", 0xC0A80A00, 0xFFFFFF00, 0)) << "old routes of eth0 are gone";
    EXPECT_TRUE(hasRoute("eth0", 0x0A0A1400, 0xFFFFFF00, 0));
    EXPECT_TRUE(hasRoute("eth0", 0, 0, 0x0A0A1401)) << "default route on eth0";

    // Mask 0 keeps the netmask the interface has.
    EXPECT_EQ(0, ifconfig(0, 0x0A0A1406, 0, 0, nullptr));
    EXPECT_EQ(0x0A0A1406u, ifAddr("eth0", SIOCGIFADDR));
    EXPECT_EQ(0xFFFFFF00u, ifAddr("eth0", SIOCGIFNETMASK));

    // Two values are commands, not addresses: 0 takes the interface down and 0xFFFFFFFF brings it
    // up.
    EXPECT_EQ(0, ifconfig(0, 0, 0, 0, nullptr));
    EXPECT_FALSE(ifFlags("eth0") & IFF_UP);
    EXPECT_EQ(0, ifconfig(0, 0xFFFFFFFF, 0, 0, nullptr));
    EXPECT_TRUE(ifFlags("eth0") & IFF_UP);
    EXPECT_EQ(0, enableemac());
}

// ---------------------------------------------------------------------------------------
// VLAN tags through the board's Ethernet driver

std::string simboardPath()
{
    char exe[4096];
    // readlink adds no terminating zero, so one byte is kept free for it. On failure the empty
    // path makes the VLAN test skip itself.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/')); // <build>/platform
    dir = dir.substr(0, dir.rfind('/')); // <build>
    return dir + "/sim/simboard";
}

std::string ctl(const std::string& root, const std::string& cmd)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/sim/ctl.sock", root.c_str());
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return "";
    }
    std::string line = cmd + "\n";
    (void)!write(s, line.data(), line.size());
    std::string reply;
    char c;
    while (read(s, &c, 1) == 1 && c != '\n')
        reply += c;
    close(s);
    return reply;
}

TEST(NetlibVlan, TagWordReachesTheBoardsEthernetDriver)
{
    if (!netlib_test::isolated())
        GTEST_SKIP() << "needs the private namespace of isolate.sh";
    const std::string sim = simboardPath();
    if (access(sim.c_str(), X_OK) != 0)
        GTEST_SKIP() << "simboard not built: " << sim;
    // The board program and its root go away on every path out of the test.
    struct Board {
        // mkdtemp replaces the X letters in place, so root has to be declared before made: members
        // are initialised in order of declaration.
        char root[32] = "/tmp/netlib_vlan_XXXXXX";
        bool made = mkdtemp(root) != nullptr;
        pid_t pid = -1;
        ~Board()
        {
            brd_set_root("");
            // Only a real child may be signalled: kill with -1 would reach every process it is
            // allowed to.
            if (pid > 0) {
                kill(pid, SIGTERM);
                int st;
                pid_t r = 0;
                // Up to 3 s (300 x 10 ms) for an orderly end, then SIGKILL. The child is reaped
                // before its root is removed, so it cannot write there during the removal.
                for (int i = 0; i < 300 && (r = waitpid(pid, &st, WNOHANG)) == 0; i++)
                    usleep(10000);
                if (r == 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &st, 0);
                }
            }
            if (made)
                sh(std::string("rm -rf ") + root);
        }
    } b;
    ASSERT_TRUE(b.made);
    const std::string root = b.root;
    b.pid = fork();
    if (b.pid == 0) {
        execl(sim.c_str(), "simboard", "--root", root.c_str(), "--no-gwapp", "--no-netns", (char*)nullptr);
        // _exit, not exit: the child is a copy of the test program and must not run its exit
        // handlers or flush its buffers a second time.
        _exit(127);
    }
    ASSERT_GT(b.pid, 0);
    std::string up;
    // Polls for up to about 5 s. While the control socket does not accept connections ctl returns
    // an empty string; the first real answer also shows that no tag is set yet.
    for (int i = 0; i < 500 && up.empty(); i++) {
        usleep(10000);
        up = ctl(root, "vlan");
    }
    // Points setvlantag and resetvlantag in this process at the board started above.
    brd_set_root(root);
    EXPECT_EQ("ok eth0=none wan0=none", up);
    EXPECT_EQ(0, setvlantag(0, 5, 100));
    EXPECT_EQ("ok eth0=0xa064 wan0=none", ctl(root, "vlan"));
    // Selector 1 is wan0. 9 and 0x1005 are cut to 1 and 5 as in xvlan_tagWord, and eth0 keeps its
    // own tag.
    EXPECT_EQ(0, setvlantag(1, 9, 0x1005));
    EXPECT_EQ("ok eth0=0xa064 wan0=0x2005", ctl(root, "vlan"));
    EXPECT_EQ(0, resetvlantag(0));
    EXPECT_EQ("ok eth0=none wan0=0x2005", ctl(root, "vlan"));
}

} // namespace
