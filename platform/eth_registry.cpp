// The Ethernet driver's thread-name and revision registry and its time difference. Each
// request is made on a packet datagram socket opened for it alone.
#include "platform/eth_registry.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/board_dev.h"

namespace {

constexpr size_t kMaxText = 255;

// Words inside the registry buffers are little-endian, while the request header around them is
// big-endian (eth_put_be32); mixing the two garbles ids.
void put32le(u8* p, u32 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}
u32 get32le(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

// Keeps the low 32 bits of the handle. Setting and deleting both go through here, so the words
// they send for one thread agree.
u32 threadWord(pthread_t t) { return (u32)(uintptr_t)t; }

// One private request for eth0. 0, -1 no socket, -2 refused. ifr is ETH_REQ_IFR_SIZE bytes.
int ethRequest(u32 code, u8* ifr, void* buf, size_t bufLen)
{
    // Five bytes take the terminating NUL along; callers have already zeroed the rest.
    std::memcpy(ifr, "eth0", 5);
    int s = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int rc = brd_eth_ioctl_on(s, code, ifr, ETH_REQ_IFR_SIZE, buf, bufLen);
    close(s);
    return rc < 0 ? -2 : 0;
}

// Wraps a command and its buffer in the 9-byte record at byte 16. The length field is read back
// from the same record after the call, which is how getthreadname learns the size of the answer.
int registryRequest(u8 cmd, u8* buf, u32 len, u32* lenOut = nullptr)
{
    u8 ifr[ETH_REQ_IFR_SIZE];
    std::memset(ifr, 0, sizeof ifr);
    u8* req = ifr + ETH_REQ_DATA;
    req[0] = cmd;
    eth_put_be32(req + 1, (u32)(uintptr_t)buf);
    eth_put_be32(req + 5, len);
    int rc = ethRequest(ETH_REGISTRY, ifr, buf, len);
    if (lenOut)
        *lenOut = eth_get_be32(req + 5);
    return rc;
}

} // namespace

i32 setthreadname(const char* name)
{
    if (!name)
        return -2;
    size_t n = std::strlen(name);
    if (n > kMaxText)
        n = kMaxText;
    u8 buf[8 + kMaxText + 1];
    put32le(buf, (u32)getpid());
    put32le(buf + 4, threadWord(pthread_self()));
    std::memcpy(buf + 8, name, n);
    buf[8 + n] = 0;
    // The length counts the two id words and the text but not the NUL: "abc" sends 11.
    return registryRequest(ETH_REG_SET_NAME, buf, (u32)(n + 8));
}

i32 delthreadname(pthread_t tid)
{
    u8 buf[8];
    if (tid == 0) {
        put32le(buf, (u32)getpid());
        put32le(buf + 4, threadWord(pthread_self()));
    } else {
        // Another thread is named by its thread word alone, with pid 0; only the caller's own
        // entry carries a pid.
        put32le(buf, 0);
        put32le(buf + 4, threadWord(tid));
    }
    return registryRequest(ETH_REG_DELETE, buf, sizeof buf);
}

i32 getthreadname(i32* pid, char* name, i32* length)
{
    if (!name || !pid || !length || *length <= 0)
        return -1;
    // Capping at 256 keeps room + 8 within buf.
    u32 room = *length > (i32)ETH_REG_NAME_ROOM ? ETH_REG_NAME_ROOM : (u32)*length;
    u8 buf[8 + ETH_REG_NAME_ROOM];
    std::memset(buf, 0, sizeof buf);
    put32le(buf, (u32)*pid);
    put32le(buf + 4, 0xFFFFFFFFu);
    u32 lenOut = 0;
    int rc = registryRequest(ETH_REG_GET, buf, room + 8, &lenOut);
    // Codes shift by one here because -1 already means a bad argument.
    if (rc == -1)
        return -2;
    if (rc != 0)
        return -3;
    // The returned length includes the 8 id bytes: 13 means a 5-character name, cut to 3 when the
    // caller's room is 4. Below 8 yields an empty name.
    u32 n = lenOut >= 8 ? lenOut - 8 : 0;
    if (n > room - 1)
        n = room - 1; // the NUL must fit in the caller's room
    *pid = (i32)get32le(buf);
    std::memcpy(name, buf + 8, n);
    name[n] = 0;
    *length = (i32)n;
    return 0;
}

i32 setrevision(const char* text)
{
    if (!text)
        return -2;
    size_t n = std::strlen(text);
    if (n > kMaxText)
        n = kMaxText;
    u8 buf[kMaxText + 1];
    std::memcpy(buf, text, n);
    buf[n] = 0;
    // A revision has no id words in front, so its length is the text alone.
    return registryRequest(ETH_REG_SET_REVISION, buf, (u32)n);
}

i32 settimedifference(i32 difference)
{
    u8 ifr[ETH_REQ_IFR_SIZE];
    std::memset(ifr, 0, sizeof ifr);
    // The value travels inside the interface request itself, so no buffer goes along.
    eth_put_be32(ifr + ETH_REQ_DATA, (u32)difference);
    return ethRequest(ETH_SET_TIMEDIFF, ifr, nullptr, 0);
}
