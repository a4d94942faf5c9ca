// Routes, interface settings and VLAN tags through the kernel's standard interface and route
// requests. Each call opens its own packet datagram socket and closes it before returning;
// nothing is shared between calls. The route table is read from /proc/net/route anew for
// every route looked at, since it may change between two reads.
#include "platform/netlib.h"

#include <errno.h>
#include <net/if.h>
#include <net/route.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/board_dev.h"

namespace {

// Reads the kernel's route table as text and changes routes and interface settings through ioctl
// requests. forEachRoute parses the table and feeds routeAt, which finds a route by number, and
// del_route, which checks that a route exists; routedelete, routeprint and ifconfig build on those
// two. Routes are numbered from 0 by their place in the file, so a number holds only until the
// table changes. Addresses passed to add_route, route, routedelete and ifconfig are in host byte
// order, while those in sockaddr, rtentry and RouteLine are in network order, so comparisons must
// convert one side.
const char kRouteFile[] = "/proc/net/route";

// The socket is just a handle for ioctl requests: with protocol 0 a packet socket receives no
// frames, so nothing queues up on it. Close-on-exec keeps it out of programs started meanwhile.
int openReqSocket() { return socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// addrNet must already be in network byte order. The address is built in a local sockaddr_in and
// copied over, which avoids writing to the sockaddr through a pointer of another type; port and
// padding become zero.
void putSockaddr(struct sockaddr* sa, u32 addrNet)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addrNet;
    memcpy(sa, &sin, sizeof sin);
}

// Gives the address in network byte order and does not look at the family, so it also works on
// entries whose family was never set.
u32 sockaddrAddr(const struct sockaddr* sa)
{
    struct sockaddr_in sin;
    memcpy(&sin, sa, sizeof sin);
    return sin.sin_addr.s_addr;
}

// One line of /proc/net/route; false when it does not give all nine values.
struct RouteLine {
    char name[IFNAMSIZ];
    unsigned long dest, gateway, mask, mtu, window;
    unsigned short flags, irtt;
    short metric;
};

// The kernel prints each address as the hex value of its network-order word, so the parsed numbers
// go into a sockaddr without htonl. Reference count and use count are read but not stored (%*d,
// %*u), which is why nine conversions are expected and not eleven.
bool parseRouteLine(const char* line, RouteLine* r)
{
    char name[21]; // the kernel prints at most 15; the field width keeps a longer one bounded
    if (sscanf(line, "%20s %lX %lX %hX %*d %*u %hd %lX %lu %lu %hu", name, &r->dest, &r->gateway, &r->flags, &r->metric,
               &r->mask, &r->mtu, &r->window, &r->irtt) != 9)
        return false;
    // Cuts the name to 15 characters so that the terminator still fits in IFNAMSIZ.
    size_t len = strnlen(name, sizeof r->name - 1);
    memcpy(r->name, name, len);
    r->name[len] = '\0';
    return true;
}

// Calls fn for each route in file order until it returns true; the routes counted.
template <typename Fn>
i32 forEachRoute(Fn fn)
{
    FILE* f = fopen(kRouteFile, "r");
    if (!f) {
        // %m prints the text of errno. The caller then gets 0, the same result as for an empty
        // table.
        printf("get_route(): Cannot open proc route file (%m)");
        return 0;
    }
    char line[256];
    i32 count = 0;
    if (fgets(line, sizeof line, f)) { // header line
        while (fgets(line, sizeof line, f)) {
            RouteLine r;
            // A line that does not parse gets no number, so the numbers count parsed routes and
            // not lines of the file.
            if (!parseRouteLine(line, &r))
                continue;
            // Leaving before the increment makes the result the number of the accepted route; if
            // fn accepts none, it is the count of all parsed routes.
            if (fn(count, r))
                break;
            count++;
        }
    }
    fclose(f);
    return count;
}

// Failure comes back as a positive errno value, not as -1, so callers of add_route and del_route
// must compare with 0 and not test for a negative result.
i32 requestResult(int rc) { return rc >= 0 ? rc : errno; }

// Must be called again before each new request: the kernel's answer lies in a union shared by
// flags, address and hardware address, and clearing it keeps an old answer out of the next
// request.
void setName(struct ifreq* r, const char* name)
{
    memset(r, 0, sizeof *r);
    snprintf(r->ifr_name, sizeof r->ifr_name, "%s", name);
    r->ifr_addr.sa_family = AF_INET;
}

// Sends one tag word for one of the two known interfaces. Results: -1 for another interface, -2
// when no socket can be opened, -3 when the driver refuses, 0 when done.
i32 vlanRequest(i32 ifSel, unsigned long request, u32 word)
{
    if (ifSel != XSEND_IF_ETH0 && ifSel != XSEND_IF_WAN0)
        return -1;
    int s = openReqSocket();
    if (s < 0)
        return -2;
    // Laid out like an ifreq: the interface name in the first IFNAMSIZ bytes and the tag word
    // directly behind it.
    u8 ifr[sizeof(struct ifreq)];
    memset(ifr, 0, sizeof ifr);
    snprintf(reinterpret_cast<char*>(ifr), IFNAMSIZ, "%s", xxx_ifName(ifSel));
    memcpy(ifr + IFNAMSIZ, &word, sizeof word); // host byte order, as the driver reads it
    int rc = brd_eth_ioctl(request, ifr, sizeof ifr);
    close(s);
    return rc < 0 ? -3 : 0;
}

} // namespace

// ---------------------------------------------------------------------------------------

namespace {

// Route number index into out; false when there is no such route (the table may have shrunk
// since it was counted: get_route's count result could then pass for the route's number).
bool routeAt(i32 index, struct rtentry* out, i32* count)
{
    // The found flag is kept apart from the count, because forEachRoute returns the same kind of
    // number for a match and for a full walk.
    i32 found = -1;
    i32 n = forEachRoute([&](i32 n, const RouteLine& r) {
        if (n != index)
            return false;
        if (out) {
            // The caller's rt_dev is an input: either null or a buffer of IFNAMSIZ bytes for the
            // device name. It is saved across the memset, so it must be set before the call even
            // though the rest of out is overwritten.
            char* dev = out->rt_dev;
            memset(out, 0, sizeof *out);
            out->rt_dev = dev;
            putSockaddr(&out->rt_dst, (u32)r.dest);
            putSockaddr(&out->rt_gateway, (u32)r.gateway);
            putSockaddr(&out->rt_genmask, (u32)r.mask);
            out->rt_flags = r.flags;
            out->rt_metric = r.metric;
            out->rt_mtu = r.mtu;
            out->rt_window = r.window;
            out->rt_irtt = r.irtt;
            if (dev)
                snprintf(dev, IFNAMSIZ, "%s", r.name);
        }
        found = n;
        return true;
    });
    // This is the full number of routes only when nothing matched; after a match it equals index.
    if (count)
        *count = n;
    return found >= 0;
}

} // namespace

// Returns index when the route exists, otherwise the number of routes. An index of -1 matches no
// route, so get_route(-1, nullptr) is the way to count them.
i32 get_route(i32 index, struct rtentry* out)
{
    i32 count = 0;
    return routeAt(index, out, &count) ? index : count;
}

// With a gateway this adds a default route, and dest and mask are ignored; without one it adds a
// directly connected route to dest & mask on the device. The result is 0 or a positive errno
// value.
i32 add_route(i32 sock, const char* device, u32 dest, u32 gateway, u32 mask)
{
    struct rtentry rt;
    memset(&rt, 0, sizeof rt);
    rt.rt_dev = const_cast<char*>(device);
    if (gateway) {
        putSockaddr(&rt.rt_gateway, htonl(gateway));
        putSockaddr(&rt.rt_dst, 0);
        putSockaddr(&rt.rt_genmask, 0);
        rt.rt_flags = RTF_UP | RTF_GATEWAY;
    } else {
        // The kernel refuses a destination with bits outside its mask.
        putSockaddr(&rt.rt_genmask, htonl(mask));
        putSockaddr(&rt.rt_dst, htonl(dest & mask));
        putSockaddr(&rt.rt_gateway, 0);
        rt.rt_flags = RTF_UP;
    }
    return requestResult(ioctl(sock, SIOCADDRT, &rt));
}

// Looks for the same destination, mask and gateway first and returns ESRCH without asking the
// kernel when they are not in the table. The device is not part of this check, but it goes to the
// kernel in rt_dev.
i32 del_route(i32 sock, struct rtentry* rt)
{
    const u32 dst = sockaddrAddr(&rt->rt_dst);
    const u32 gw = sockaddrAddr(&rt->rt_gateway);
    const u32 mask = sockaddrAddr(&rt->rt_genmask);
    bool present = false;
    forEachRoute([&](i32, const RouteLine& r) {
        present = (u32)r.dest == dst && (u32)r.mask == mask && (u32)r.gateway == gw;
        return present;
    });
    if (!present)
        return ESRCH;
    // The kernel expects AF_INET in these addresses, so the families are set here whatever the
    // caller left in them.
    rt->rt_dst.sa_family = AF_INET;
    rt->rt_gateway.sa_family = AF_INET;
    rt->rt_genmask.sa_family = AF_INET;
    return requestResult(ioctl(sock, SIOCDELRT, rt));
}

// The outcome of the add request is dropped, so 0 means that the request was made, not that the
// kernel took the route.
i32 route(i32 ifSel, u32 net, u32 mask)
{
    const char* name = xxx_ifName(ifSel);
    if (!name)
        return -1;
    int s = openReqSocket();
    if (s < 0)
        return -2;
    (void)add_route(s, name, net & mask, 0, mask);
    close(s);
    return 0;
}

// Deletes the first route without a gateway whose destination and mask match. The result is -1 for
// an unknown interface or when no route matches, -2 without a socket, otherwise that of del_route:
// 0 or a positive errno value.
i32 routedelete(i32 ifSel, u32 net, u32 mask)
{
    if (!xxx_ifName(ifSel))
        return -1;
    int s = openReqSocket();
    if (s < 0)
        return -2;
    i32 rc = -1;
    const i32 count = get_route(-1, nullptr);
    for (i32 i = 0; i < count; i++) {
        char dev[IFNAMSIZ] = "";
        struct rtentry rt;
        memset(&rt, 0, sizeof rt);
        rt.rt_dev = dev;
        if (!routeAt(i, &rt, nullptr))
            break; // the table shrank meanwhile
        if (sockaddrAddr(&rt.rt_gateway) == 0 && sockaddrAddr(&rt.rt_dst) == htonl(net & mask) &&
            sockaddrAddr(&rt.rt_genmask) == htonl(mask)) {
            rc = del_route(s, &rt);
            break;
        }
    }
    close(s);
    return rc;
}

// With a null print it just counts. The count is taken before printing, so it can exceed the lines
// printed if the table shrinks meanwhile.
i32 routeprint(int (*print)(const char* format, ...))
{
    const i32 count = get_route(-1, nullptr);
    if (!print)
        return count;
    for (i32 i = 0; i < count; i++) {
        char dev[IFNAMSIZ] = "";
        struct rtentry rt;
        memset(&rt, 0, sizeof rt);
        rt.rt_dev = dev;
        if (!routeAt(i, &rt, nullptr))
            break;
        // The addresses are in network order in memory, so copying their bytes gives the dotted
        // parts from left to right on a host of either byte order.
        u8 d[4], m[4], g[4];
        u32 a = sockaddrAddr(&rt.rt_dst);
        memcpy(d, &a, 4);
        a = sockaddrAddr(&rt.rt_genmask);
        memcpy(m, &a, 4);
        a = sockaddrAddr(&rt.rt_gateway);
        memcpy(g, &a, 4);
        print(" [%d] %s addr=%d.%d.%d.%d mask=%d.%d.%d.%d gateway=%d.%d.%d.%d\n\r", i, dev, d[0], d[1], d[2], d[3],
              m[0], m[1], m[2], m[3], g[0], g[1], g[2], g[3]);
    }
    return count;
}

// VLAN number in bits 0 to 11, priority in bits 13 to 15, bit 12 left zero. Priority 5 with VLAN
// 100 gives 0xA000 | 0x064 = 0xA064. Larger values are cut to their field, so VLAN 4097 becomes 1.
u32 xvlan_tagWord(i32 prio, i32 vid) { return ((u32)vid & 0xFFF) | (((u32)prio & 7) << 13); }

i32 setvlantag(i32 ifSel, i32 prio, i32 vid) { return vlanRequest(ifSel, XVLAN_SET_REQ, xvlan_tagWord(prio, vid)); }

i32 resetvlantag(i32 ifSel) { return vlanRequest(ifSel, XVLAN_RESET_REQ, 0); }

// mask & (~mask + 1) isolates the lowest set bit of the mask; one less than that sets all host
// bits below it. For 0xFFFFFF00 the bit is 0x100, which gives 0xFF. This needs a mask whose ones
// are contiguous. All values are in host byte order.
u32 getbcastaddress(u32 ip, u32 mask)
{
    if (mask == 0)
        return 0xFFFFFFFF;
    return (ip & mask) | ((mask & (~mask + 1)) - 1);
}

// Stores address and port unchanged, so both must already be in network byte order.
void set_sockaddr(struct sockaddr_in* sa, u32 address, u16 port)
{
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = address;
    sa->sin_port = port;
}

i32 enableemac() { return 0; }

// ip chooses the action: 0xFFFFFFFF brings a listed interface up and changes nothing else, 0 takes
// a listed one down, and other values are set as its address. The mask stays when mask is 0, and
// the routes stay when mask or gateway is 0. The results of the set requests are not looked at, so
// 0 does not prove that the kernel accepted each one.
i32 ifconfig(i32 ifSel, u32 ip, u32 mask, u32 gateway, const u8 mac[6])
{
    if (ifSel != XSEND_IF_ETH0 && ifSel != XSEND_IF_WAN0)
        return -1;
    const char* name = xxx_ifName(ifSel);
    int s = openReqSocket();
    if (s < 0)
        return -2;

    i32 rc = 0;
    struct ifreq r;
    bool listed = false;
    {
        // The list names only interfaces that have an IPv4 address.
        struct ifreq list[10];
        struct ifconf ifc;
        memset(list, 0, sizeof list);
        ifc.ifc_len = sizeof list;
        ifc.ifc_req = list;
        if (ioctl(s, SIOCGIFCONF, &ifc) < 0) {
            rc = -2;
            goto out;
        }
        // The kernel has replaced ifc_len with the number of bytes it filled in, so this is the
        // number of entries returned.
        const int n = ifc.ifc_len / (int)sizeof(struct ifreq);
        for (int i = 0; i < n && i < 10; i++)
            if (strncmp(list[i].ifr_name, name, IFNAMSIZ) == 0)
                listed = true;
    }

    if (ip == 0xFFFFFFFF && listed) {
        setName(&r, name);
        if (ioctl(s, SIOCGIFFLAGS, &r) < 0) {
            rc = -3;
            goto out;
        }
        r.ifr_flags |= IFF_UP | IFF_BROADCAST;
        (void)ioctl(s, SIOCSIFFLAGS, &r);
        goto out;
    }

    if (mac && listed) {
        setName(&r, name);
        if (ioctl(s, SIOCGIFHWADDR, &r) < 0) {
            rc = -4;
            goto out;
        }
        if (r.ifr_hwaddr.sa_family == 1 && memcmp(r.ifr_hwaddr.sa_data, mac, 6) != 0) {
            // The MAC can be changed only while the interface is down.
            struct ifreq fl;
            setName(&fl, name);
            // Remembered so that an interface that was down stays down after the MAC change;
            // unreadable flags count as down.
            bool wasUp = ioctl(s, SIOCGIFFLAGS, &fl) == 0 && (fl.ifr_flags & IFF_UP);
            if (wasUp) {
                fl.ifr_flags &= ~IFF_UP;
                (void)ioctl(s, SIOCSIFFLAGS, &fl);
            }
            // setName puts AF_INET where the hardware family belongs. Reading the address again
            // restores that family, which the set request must carry, before the six MAC bytes are
            // replaced.
            setName(&r, name);
            (void)ioctl(s, SIOCGIFHWADDR, &r);
            memcpy(r.ifr_hwaddr.sa_data, mac, 6);
            (void)ioctl(s, SIOCSIFHWADDR, &r);
            if (wasUp) {
                setName(&fl, name);
                if (ioctl(s, SIOCGIFFLAGS, &fl) == 0) {
                    fl.ifr_flags |= IFF_UP;
                    (void)ioctl(s, SIOCSIFFLAGS, &fl);
                }
            }
        }
    }

    if (ip == 0) {
        if (!listed) {
            rc = -5;
            goto out;
        }
        setName(&r, name);
        if (ioctl(s, SIOCGIFFLAGS, &r) < 0) {
            rc = -6;
            goto out;
        }
        r.ifr_flags &= ~IFF_UP;
        (void)ioctl(s, SIOCSIFFLAGS, &r);
        goto out;
    }

    {
        // Setting an address resets the netmask to the address class's; without a mask
        // argument the interface keeps the one it had before.
        u32 before = 0;
        // Has to be read before the address is set, since afterwards the old mask is gone.
        bool haveBefore = false;
        setName(&r, name);
        if (mask == 0 && ioctl(s, SIOCGIFNETMASK, &r) == 0) {
            before = ntohl(sockaddrAddr(&r.ifr_netmask));
            haveBefore = true;
        }

        setName(&r, name);
        if (ioctl(s, SIOCGIFADDR, &r) < 0) {
            rc = -7;
            goto out;
        }
        // An address that is already right is not written again, which spares the mask reset.
        if (sockaddrAddr(&r.ifr_addr) != htonl(ip)) {
            setName(&r, name);
            putSockaddr(&r.ifr_addr, htonl(ip));
            (void)ioctl(s, SIOCSIFADDR, &r);
        }

        bool haveMask = true;
        const u32 netmask = mask != 0 ? mask : before;
        setName(&r, name);
        if (ioctl(s, SIOCGIFNETMASK, &r) < 0) {
            if (mask != 0) {
                rc = -8;
                goto out;
            }
        }
        if (mask == 0 && !haveBefore) {
            haveMask = false; // none given and none readable: the broadcast stays as it is
        } else if (ntohl(sockaddrAddr(&r.ifr_netmask)) != netmask) {
            setName(&r, name);
            putSockaddr(&r.ifr_netmask, htonl(netmask));
            (void)ioctl(s, SIOCSIFNETMASK, &r);
        }

        if (haveMask) {
            setName(&r, name);
            putSockaddr(&r.ifr_broadaddr, htonl(getbcastaddress(ip, netmask)));
            (void)ioctl(s, SIOCSIFBRDADDR, &r);
        }

        setName(&r, name);
        // Reads the flags first so that the other flag bits survive, and leaves an interface alone
        // that is already up.
        if (ioctl(s, SIOCGIFFLAGS, &r) == 0 && !(r.ifr_flags & IFF_UP)) {
            r.ifr_flags |= IFF_UP | IFF_BROADCAST;
            (void)ioctl(s, SIOCSIFFLAGS, &r);
        }

        // Rebuilds the routes of this interface: all that can be deleted go, then the connected
        // route is added, then on ETH0 the default route. The connected route must come first,
        // because the kernel refuses a gateway it cannot reach.
        if (gateway != 0 && mask != 0) {
            // Numbers shift after each deletion, so the table is walked again from its start.
            for (i32 i = 0; i < get_route(-1, nullptr);) {
                char dev[IFNAMSIZ] = "";
                struct rtentry rt;
                memset(&rt, 0, sizeof rt);
                rt.rt_dev = dev;
                if (!routeAt(i, &rt, nullptr))
                    break;
                // After a deletion the next route has moved to number i, so i stays. Routes of
                // other devices and failed deletions are stepped over, which lets the loop end.
                if (strcmp(dev, name) == 0 && del_route(s, &rt) == 0)
                    continue;
                i++;
            }
            (void)add_route(s, name, ip, 0, mask);
            if (ifSel == XSEND_IF_ETH0)
                (void)add_route(s, name, 0, gateway, 0);
        }
    }

out:
    close(s);
    return rc;
}
