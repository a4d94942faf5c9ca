// Board services: watchdog, interface addresses, boot-loader network settings, memory map.
#include "platform/board_services.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/board_state.h"
#include "platform/board_dev.h"
#include "platform/board_root.h"
#include "platform/bootenv.h"
#include "platform/mt_print.h"

volatile u8 g_bWatchdog = 0;
volatile u32 g_iTmpVal = 0;
volatile u8 g_bRestartPending = 0;

// ---- watchdog ----------------------------------------------------------------------------

void WatchdogPulse(u8 force)
{
    // A pending restart also holds back the rhythm when a stale g_bWatchdog says 1.
    if (!force &&
        (__atomic_load_n(&g_bRestartPending, __ATOMIC_SEQ_CST) || !(g_bWatchdog == 1 && TimeCountInterval % 3 == 0)))
        return;
    // The main loop and the console's back-up pulser both pulse; the counter step is atomic
    // so that two pulses that meet still alternate the line.
    u32 n = __atomic_add_fetch(&g_iTmpVal, 1u, __ATOMIC_RELAXED);
    // Nobody looks at a pulse's result: it need not wait for the driver.
    brd_ioctl_posted(devgpio, (n & 1u) ? GPIO_WDOG_LOW : GPIO_WDOG_HIGH, 0);
}

i32 WatchdogEnable(void)
{
    // Set first, then look: a restart decided between the two is still seen, and one decided
    // before clears the flag again after us (WatchdogRestartPending sets pending first).
    __atomic_store_n(&g_bWatchdog, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&g_bRestartPending, __ATOMIC_SEQ_CST))
        __atomic_store_n(&g_bWatchdog, 0, __ATOMIC_SEQ_CST);
    return brd_ioctl(devgpio, GPIO_WDOG_ENABLE, 0);
}

i32 WatchdogDisable(void)
{
    g_bWatchdog = 0;
    if (g_bRestartPending)
        return 0;
    return brd_ioctl(devgpio, GPIO_WDOG_DISABLE, 0);
}

i32 WatchdogHigh(void)
{
    g_bWatchdog = 0;
    return brd_ioctl(devgpio, GPIO_WDOG_HIGH, 0);
}

void WatchdogRestartPending(void)
{
    __atomic_store_n(&g_bRestartPending, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_bWatchdog, 0, __ATOMIC_SEQ_CST);
    // The reset must come also when a long operation had switched the hardware watchdog off
    // (a web upload leaves it off until the main loop's next router refresh, which never
    // comes while the main thread waits here).
    brd_ioctl(devgpio, GPIO_WDOG_ENABLE, 0);
}

// ---- eth0 addresses ----------------------------------------------------------------------

namespace {

void ifr_eth0(struct ifreq* ifr)
{
    memset(ifr, 0, sizeof *ifr);
    strncpy(ifr->ifr_name, "eth0", IFNAMSIZ - 1);
}

// One address query on a fresh IPv4 datagram socket; the socket is closed on every path.
i32 if_query(const char* name, unsigned long request, bool boardRequest, u32* addr)
{
    struct ifreq ifr;
    ifr_eth0(&ifr);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int rc = -1;
    if (s >= 0) {
        if (boardRequest)
            rc = brd_eth_ioctl_on(s, request, &ifr, sizeof ifr);
        else
            rc = ioctl(s, request, &ifr);
        close(s);
    }
    if (rc < 0) {
        mt_printf("%s : ioctl Error %d\r\n", name, rc);
        return -1;
    }
    // The answer is an IPv4 socket address at byte 16: its address at bytes 20-23.
    const u8* raw = reinterpret_cast<const u8*>(&ifr) + 20;
    u32 a;
    memcpy(&a, raw, 4);
    if (addr)
        *addr = a;
    return 1;
}

// Little-endian words of the Ethernet driver's answers.
u32 get_le32(const u8* p)
{
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

void put_be32(u8* p, u32 v)
{
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

} // namespace

i32 get_my_ip_addr(u32* addr) { return if_query("get_my_ip_addr", SIOCGIFADDR, false, addr); }

i32 get_my_netmask_addr(u32* addr) { return if_query("get_my_netmask_addr", SIOCGIFNETMASK, false, addr); }

i32 get_my_gateway_addr(u32* addr)
{
    // The board's Ethernet driver answers its default gateway to this private request.
    return if_query("get_my_gateway_addr", 0x8939, true, addr);
}

void GetMACAddrEth0(u8* mac)
{
    if (!mac)
        return;
    struct ifreq ifr;
    ifr_eth0(&ifr);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return;
    if (ioctl(s, SIOCGIFHWADDR, &ifr) == 0)
        memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    close(s);
}

i32 arp_table_getentry(u32 ip, u8* mac)
{
    struct arpreq req;
    memset(&req, 0, sizeof req);
    struct sockaddr_in* pa = reinterpret_cast<struct sockaddr_in*>(&req.arp_pa);
    pa->sin_family = AF_INET;
    pa->sin_addr.s_addr = ip;
    strncpy(req.arp_dev, "eth0", sizeof req.arp_dev - 1);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int rc = -1;
    int err = 0;
    if (s >= 0) {
        rc = ioctl(s, SIOCGARP, &req);
        err = errno;
        close(s);
    } else {
        err = errno;
    }
    const u8* hw = reinterpret_cast<const u8*>(req.arp_ha.sa_data);
    if (rc == 0) {
        if (mac)
            memcpy(mac, hw, 6);
        mt_printf("arp_table_getentry :ioctl succeded.\r\n");
        mt_printf("IP:%08x, MAC:%02x %02x %02x %02x %02x %02x\r\n", ntohl(ip), hw[0], hw[1], hw[2], hw[3], hw[4],
                  hw[5]);
    } else {
        mt_printf("arp_table_getentry : ioctl failed. !!! SIOCGARP errno:%x\r\n", err);
        mt_printf("IP:%08x\r\n", ntohl(ip));
    }
    return rc;
}

// ---- boot-loader network settings --------------------------------------------------------

// The records are the driver's own: native-order numbers, each address the numeric value of
// the dotted text (first number most significant); the program keeps network order.
i32 GetLocalNetInfo(void)
{
    BOOTENV_NETINFO net = {};
    BOOTENV_MAC mac = {};
    memset(g_oMacAddress, 0, sizeof g_oMacAddress);
    if (brd_ioctl_rec(devBootEnv, BOOTENV_GET_NETINFO, &net, sizeof net) != 0 ||
        brd_ioctl_rec(devBootEnv, BOOTENV_GET_MAC, &mac, sizeof mac) != 0) {
        mt_printf("IOCTL_GET_IP fail!\r\n");
        return -1;
    }
    g_dwLocalIpAddr = htonl(net.ipaddr);
    g_dwRouterIpAddr = htonl(net.gateway);
    g_dwLocalNetMask = htonl(net.netmask);
    memcpy(g_oMacAddress, mac.mac, 6);
    g_oMacAddress[6] = 0;
    mt_printf("Local MAC Addr : %02x %02x %02x %02x %02x %02x \r\n", g_oMacAddress[0], g_oMacAddress[1],
              g_oMacAddress[2], g_oMacAddress[3], g_oMacAddress[4], g_oMacAddress[5]);
    mt_printf("VEXA_InitVal >>> Local  IP Addr : %08x\r\n", g_dwLocalIpAddr);
    mt_printf("VEXA_InitVal >>> Local Net Mask : %08x\r\n", g_dwLocalNetMask);
    mt_printf("VEXA_InitVal >>> Router IP Addr : %08x\r\n", g_dwRouterIpAddr);
    return 0;
}

i32 SetLocalNetwork(u32 ip, u32 mask, u32 gw)
{
    BOOTENV_NETINFO net;
    net.ipaddr = ntohl(ip);
    net.gateway = ntohl(gw);
    net.netmask = ntohl(mask);
    return brd_ioctl_rec(devBootEnv, BOOTENV_SET_NETINFO, &net, sizeof net);
}

i32 SetLocalMacAddress(const u8* mac)
{
    BOOTENV_MAC buf = {};
    if (mac)
        memcpy(buf.mac, mac, 6);
    return brd_ioctl_rec(devBootEnv, BOOTENV_SET_MAC, &buf, sizeof buf);
}

i32 GetLocalServerIP(void)
{
    u32 server = 0;
    brd_ioctl_rec(devBootEnv, BOOTENV_GET_SERVERIP, &server, sizeof server);
    return mt_printf("ServerIp : %x\r\n", server);
}

i32 SetLocalServerIP(u32 ip)
{
    mt_printf("\n\nSetLocalServerIP : %x\r\n", ip);
    u32 server = ntohl(ip);
    return brd_ioctl_rec(devBootEnv, BOOTENV_SET_SERVERIP, &server, sizeof server);
}

// ---- start-script readers ----------------------------------------------------------------

namespace {

// The word that begins one character after the marker found at or after from; empty when
// the line ends first.
std::string word_after(const std::string& line, size_t markerPos, size_t markerLen)
{
    size_t p = markerPos + markerLen + 1;
    if (p > line.size())
        return "";
    size_t e = p;
    while (e < line.size() && !isspace(static_cast<unsigned char>(line[e])))
        e++;
    return line.substr(p, e - p);
}

bool dotted_to_bytes(const std::string& text, u8* out)
{
    struct in_addr a;
    if (!out || inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    memcpy(out, &a.s_addr, 4); // network order: first number first
    return true;
}

bool first_word_is_comment(const std::string& line)
{
    size_t p = line.find_first_not_of(" \t");
    return p != std::string::npos && line[p] == '#';
}

// Reads /etc/rc line by line (lines of up to 1024 characters).
template <typename F>
void rc_lines(F f)
{
    std::string path = brd_path("/etc/rc");
    FILE* fp = fopen(path.c_str(), "r");
    if (!fp)
        return;
    char buf[1025];
    while (fgets(buf, sizeof buf, fp)) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        f(line);
    }
    fclose(fp);
}

void rc_ravn(const std::string& line, u8* ravn)
{
    size_t r = line.find("ravn");
    if (r == std::string::npos)
        return;
    size_t m = line.find("ravnip", r);
    if (m == std::string::npos)
        return;
    dotted_to_bytes(word_after(line, m, 6), ravn);
}

} // namespace

i32 GetRavnIPAddrInfo(u8* ravn)
{
    rc_lines([&](const std::string& line) {
        if (first_word_is_comment(line))
            rc_ravn(line, ravn);
    });
    return 0;
}

i32 GetIPAddrInfo(u8* own, u8* mask, u8* gw, u8* ravn)
{
    rc_lines([&](const std::string& line) {
        if (first_word_is_comment(line)) {
            rc_ravn(line, ravn);
            return;
        }
        size_t i = line.find("ifconfig");
        if (i != std::string::npos) {
            size_t e = line.find("eth0", i);
            if (e != std::string::npos) {
                dotted_to_bytes(word_after(line, e, 4), own);
                size_t m = line.find("netmask");
                if (m != std::string::npos)
                    dotted_to_bytes(word_after(line, m, 7), mask);
            }
        }
        size_t r = line.find("route");
        if (r != std::string::npos) {
            size_t g = line.find("gw", r);
            if (g != std::string::npos)
                dotted_to_bytes(word_after(line, g, 2), gw);
        }
    });
    return 0;
}

// ---- board memory map --------------------------------------------------------------------

namespace {

int fd_pa_regs = -1;
int fd_pa_mspmem = -1;
int fd_pa_mspsmi = -1;

void* reg_mem_va = nullptr;
u32 msp_mem_not_used_pa = 0;
u32 msp_mem_not_used_len = 0;
void* msp_mem_not_used_va = nullptr;
u32 msp_mem_mspsmi_pa = 0;
u32 msp_mem_mspsmi_len = 0;
void* msp_mem_mspsmi_va = nullptr;

const unsigned long kEthMspMem = 0x89FB;

// The Ethernet driver's DSP memory request: area, then the address and length of an 8-byte
// answer buffer (big-endian); the answer is physical address and length (little-endian).
i32 msp_mem_request(u8 area, u32* pa, u32* len)
{
    int s = socket(AF_PACKET, SOCK_DGRAM, 0);
    if (s < 0)
        return -100;
    u8 answer[8] = {};
    struct ifreq ifr;
    ifr_eth0(&ifr);
    u8* data = reinterpret_cast<u8*>(&ifr) + 16;
    data[0] = area;
    put_be32(data + 1, static_cast<u32>(reinterpret_cast<uintptr_t>(answer)));
    put_be32(data + 5, sizeof answer);
    int rc = brd_eth_ioctl_on(s, kEthMspMem, &ifr, sizeof ifr, answer, sizeof answer);
    int err = errno;
    close(s);
    if (rc != 0)
        return rc > 0 ? rc : (err > 0 ? err : 1);
    if (pa)
        *pa = get_le32(answer);
    if (len)
        *len = get_le32(answer + 4);
    return 0;
}

u32 page_round_down(u32 len)
{
    long page = sysconf(_SC_PAGESIZE);
    u32 p = page > 0 ? static_cast<u32>(page) : 4096u;
    return len & ~(p - 1);
}

// Maps one window on a descriptor of its own; the descriptor stays open for the program's
// life. nullptr when the device does not open or the mapping fails.
void* map_window(int* fd, u32 pa, u32 len, bool writable)
{
    if (len == 0)
        return nullptr;
    *fd = brd_open("/dev/mem", (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK);
    if (*fd < 0)
        return nullptr;
    return brd_mmap_phys(*fd, pa, len, writable ? (PROT_READ | PROT_WRITE) : PROT_READ);
}

} // namespace

i32 getmemorymspnotused(u32* pa, u32* len) { return msp_mem_request(0, pa, len); }

i32 getmemorymspsmi(u32* pa, u32* len) { return msp_mem_request(1, pa, len); }

// Forgets the windows of an earlier start (the program starts the map once; tests again).
static void buls_reset(void)
{
    struct Win {
        int* fd;
        void** va;
        u32* len;
        u32 size;
    } wins[] = {
        {&fd_pa_regs, &reg_mem_va, nullptr, BULS_REG_SIZE},
        {&fd_pa_mspmem, &msp_mem_not_used_va, &msp_mem_not_used_len, 0},
        {&fd_pa_mspsmi, &msp_mem_mspsmi_va, &msp_mem_mspsmi_len, 0},
    };
    for (Win& w : wins) {
        if (*w.va)
            brd_munmap_phys(*w.va, w.len ? *w.len : w.size);
        if (*w.fd >= 0)
            brd_close(*w.fd);
        *w.va = nullptr;
        *w.fd = -1;
        if (w.len)
            *w.len = 0;
    }
    msp_mem_not_used_pa = 0;
    msp_mem_mspsmi_pa = 0;
}

i32 BULS_Initialize(void)
{
    buls_reset();
    reg_mem_va = map_window(&fd_pa_regs, BULS_REG_PA, BULS_REG_SIZE, true);

    u32 pa = 0, len = 0;
    if (getmemorymspnotused(&pa, &len) == 0 && pa != 0 && len > BULS_MSPMEM_MIN) {
        msp_mem_not_used_pa = pa;
        msp_mem_not_used_len = page_round_down(len);
        msp_mem_not_used_va = map_window(&fd_pa_mspmem, pa, msp_mem_not_used_len, true);
        if (!msp_mem_not_used_va)
            msp_mem_not_used_len = 0; // no window: nothing to bound-check against
    }

    pa = 0;
    len = 0;
    if (getmemorymspsmi(&pa, &len) == 0 && pa != 0 && static_cast<i32>(len) > 0) {
        msp_mem_mspsmi_pa = pa;
        msp_mem_mspsmi_len = page_round_down(len);
        msp_mem_mspsmi_va = map_window(&fd_pa_mspsmi, pa, msp_mem_mspsmi_len, false);
        if (!msp_mem_mspsmi_va)
            msp_mem_mspsmi_len = 0;
    }
    return 0;
}

u32 buls_getregmemory_pa(void) { return BULS_REG_PA; }
void* buls_getregmemory_va(void) { return reg_mem_va; }
u32 buls_getregmemory_size(void) { return BULS_REG_SIZE; }
u32 buls_getmspmemory_pa(void) { return msp_mem_not_used_pa; }
void* buls_getmspmemory_va(void) { return msp_mem_not_used_va; }
u32 buls_getmspmemory_size(void) { return msp_mem_not_used_len; }
i32 buls_valid_mspmemory(void) { return (msp_mem_not_used_va && msp_mem_not_used_len > 0) ? 1 : 0; }
u32 buls_getmspsmi_pa(void) { return msp_mem_mspsmi_pa; }
void* buls_getmspsmi_va(void) { return msp_mem_mspsmi_va; }
u32 buls_getmspsmi_size(void) { return msp_mem_mspsmi_len; }
i32 buls_valid_mspsmi(void) { return (msp_mem_mspsmi_va && msp_mem_mspsmi_len > 0) ? 1 : 0; }
