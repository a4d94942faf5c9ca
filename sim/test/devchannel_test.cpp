// The device channel end to end: the board-device layer's calls against the board's
// device server and drivers, running in this process on a board root of its own.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/board_dev.h"
#include "platform/board_root.h"
#include "sim/sim_board.h"
#include "sim/sim_ctl_srv.h"
#include "sim/sim_devsrv.h"
#include "sim/sim_kdev.h"
#include "sim_test_fixture.h"

namespace {

// A probe driver: its read answers 40 bytes whatever the count, its write takes the count
// as the number of bytes to fetch, its ioctl rewrites the record and the buffer behind it.
constexpr unsigned kProbeMajor = 300;
// Counts the probe driver's releases over the whole run. Each test that closes the probe raises
// it, so a check must compare against a value taken at its own start, not against zero.
int g_releases = 0;

int probeOpen(void*) { return 0; }
int probeRelease(void*)
{
    g_releases++;
    return 0;
}
// The count is not used as a length. It seeds the pattern, so the caller can tell from the data
// that its count arrived: count 3 gives bytes 3 to 42. Success returns 0 rather than 40, so the
// length has to come back by another way than the result.
long probeRead(void*, char* ubuf, size_t count)
{
    char answer[40];
    for (int i = 0; i < 40; i++)
        answer[i] = (char)(count + i);
    return sim_user_copy_to(ubuf, answer, sizeof answer) ? -EFAULT : 0;
}
long probeWrite(void*, const char* ubuf, size_t count)
{
    // The size is the caller's claim, not what it supplied. With 8 bytes given and a count of 9
    // the copy fails and the write ends in EFAULT; a count of 0 fetches nothing and returns 0.
    std::vector<char> in(count);
    if (sim_user_copy_from(in.data(), ubuf, count))
        return -EFAULT;
    return (long)count;
}
// One command per way of using the argument: 1 treats it as a plain integer, 2 as an address, 4
// and 5 look at the socket sent along and ignore it. Any other command, such as 3, falls through
// to EINVAL.
long probeIoctl(void*, unsigned int cmd, unsigned long arg)
{
    if (cmd == 1)
        return (long)(arg + 1);
    if (cmd == 2) { // record of 4 bytes, then a buffer of 8: both reversed
        // The driver sees the record and the extra buffer as one run of 12 bytes from a single
        // address, although the caller passes two separate arrays.
        char* u = (char*)arg;
        char b[12];
        if (sim_user_copy_from(b, u, sizeof b))
            return -EFAULT;
        char r[12];
        for (int i = 0; i < 4; i++)
            r[i] = b[3 - i];
        // Each part is reversed within itself: i = 0 takes b[11], the last extra byte, and i = 7
        // takes b[4], the first one.
        for (int i = 0; i < 8; i++)
            r[4 + i] = b[11 - i];
        return sim_user_copy_to(u, r, sizeof r) ? -EFAULT : 0;
    }
    if (cmd == 4) { // takes the passed socket and answers on it
        // Taking the descriptor makes the driver its owner, so it must close it below; a copy left
        // open would keep the peer from ever seeing end of file.
        int fd = sim_kdev_take_passed_fd();
        if (fd < 0)
            return -EBADF;
        ssize_t n = write(fd, "hi", 2);
        close(fd);
        return n == 2 ? 0 : -EIO;
    }
    if (cmd == 5) // looks at the passed socket only
        return sim_kdev_passed_fd() >= 0 ? 0 : -EBADF;
    return -EINVAL;
}
const sim_kdev_ops kProbe = {probeOpen, probeRelease, probeRead, probeWrite, probeIoctl};

// The driver and both nodes are set up once and shared by the tests, so what a test changes on the
// board is still there for the next one. That is why tests bring a device to a known state before
// checking it.
class DevChannel : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim_test_board_up();
        sim_kdev_register(kProbeMajor, "probe", &kProbe, nullptr);
        sim_devsrv_add_node("/dev/probe", kProbeMajor);
        // A node whose major has no driver behind it, which lets the open test tell ENXIO from the
        // ENOENT of a node that does not exist.
        sim_devsrv_add_node("/dev/nodriver", kProbeMajor + 1);
    }
};

TEST_F(DevChannel, OpenReportsMissingNodeAndMissingDriver)
{
    errno = 0;
    EXPECT_EQ(-1, brd_open("/dev/nosuchnode", O_RDWR));
    EXPECT_EQ(ENOENT, errno);
    errno = 0;
    EXPECT_EQ(-1, brd_open("/dev/nodriver", O_RDWR));
    EXPECT_EQ(ENXIO, errno);
    errno = 0;
    EXPECT_EQ(-1, brd_read(12345, nullptr, 0, 1));
    EXPECT_EQ(EBADF, errno);
}

TEST_F(DevChannel, ReadAnswerLongerThanCountIsCutAtTheBuffer)
{
    int fd = brd_open("/dev/probe", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The expected fill is the smaller of bufSize and the driver's 40 bytes; count plays no part
    // in it. A 10-byte buffer with count 3 is filled with 10 bytes, not 3.
    struct Row {
        size_t bufSize, count, filled;
    } rows[] = {{10, 3, 10}, {100, 3, 40}, {40, 0xA1, 40}, {1, 7, 1}};
    for (const Row& r : rows) {
        // Four guard bytes follow the buffer proper. The filler 0xEE cannot be mistaken for an
        // answer, as the highest pattern byte in these rows is 0xA1 + 39 = 0xC8.
        std::vector<unsigned char> buf(r.bufSize + 4, 0xEE);
        // Starts at a value no row expects, so a call that leaves it unset is noticed.
        size_t filled = 99;
        EXPECT_EQ(0, brd_read(fd, buf.data(), r.bufSize, r.count, &filled)) << r.bufSize;
        EXPECT_EQ(r.filled, filled) << "bufSize " << r.bufSize;
        for (size_t i = 0; i < r.filled; i++)
            EXPECT_EQ((unsigned char)(r.count + i), buf[i]) << "bufSize " << r.bufSize << " byte " << i;
        for (size_t i = r.filled; i < buf.size(); i++)
            EXPECT_EQ(0xEE, buf[i]) << "written past the answer, bufSize " << r.bufSize;
    }
    EXPECT_EQ(0, brd_close(fd));
}

TEST_F(DevChannel, WriteCountIsPassedAndReadsBeyondTheDataFault)
{
    int fd = brd_open("/dev/probe", O_RDWR);
    ASSERT_GE(fd, 0);
    const char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(8, brd_write(fd, data, 8, 8));
    EXPECT_EQ(0, brd_write(fd, data, 8, 0));
    errno = 0;
    EXPECT_EQ(-1, brd_write(fd, data, 8, 9)); // the driver reads past what was given
    EXPECT_EQ(EFAULT, errno);
    brd_close(fd);
}

TEST_F(DevChannel, IoctlIntegerAndRecordForms)
{
    int fd = brd_open("/dev/probe", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(42, brd_ioctl(fd, 1, 41));
    unsigned char rec[4] = {1, 2, 3, 4};
    unsigned char extra[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    EXPECT_EQ(0, brd_ioctl_rec(fd, 2, rec, sizeof rec, extra, sizeof extra));
    const unsigned char wantRec[4] = {4, 3, 2, 1};
    const unsigned char wantExtra[8] = {17, 16, 15, 14, 13, 12, 11, 10};
    EXPECT_EQ(0, std::memcmp(rec, wantRec, 4));
    EXPECT_EQ(0, std::memcmp(extra, wantExtra, 8));
    // The integer form carries no user memory: a driver that takes it as an address faults.
    errno = 0;
    EXPECT_EQ(-1, brd_ioctl(fd, 2, 0x1000));
    EXPECT_EQ(EFAULT, errno);
    errno = 0;
    EXPECT_EQ(-1, brd_ioctl(fd, 3, 0));
    EXPECT_EQ(EINVAL, errno);
    brd_close(fd);
}

TEST_F(DevChannel, SocketsTravelWithTheRequest)
{
    int fd = brd_open("/dev/probe", O_RDWR);
    ASSERT_GE(fd, 0);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    unsigned char rec[4] = {0};
    EXPECT_EQ(0, brd_ioctl_sock(fd, 4, sv[1], rec, sizeof rec));
    char got[2] = {0, 0};
    // The bytes were written through the driver's own descriptor, now closed. The caller's sv[1]
    // is unaffected and is sent again with the next request.
    EXPECT_EQ(2, read(sv[0], got, 2));
    EXPECT_EQ(0, std::memcmp(got, "hi", 2));
    EXPECT_EQ(0, brd_ioctl_sock(fd, 5, sv[1], rec, sizeof rec));
    // The driver keeps no copy it did not take: after both closes of ours, the peer sees EOF.
    close(sv[1]);
    // A stream socket reports end of file only when the last descriptor of the other end is
    // closed. A copy still held anywhere would leave this read blocking.
    EXPECT_EQ(0, read(sv[0], got, 1));
    close(sv[0]);
    errno = 0;
    // EINVAL rather than the EBADF that command 5 returns when it finds no socket, so this request
    // is refused without that branch's answer.
    EXPECT_EQ(-1, brd_ioctl_sock(fd, 5, -1, rec, sizeof rec));
    EXPECT_EQ(EINVAL, errno);
    brd_close(fd);
}

TEST_F(DevChannel, ReleaseRunsOnCloseAndWhenTheCallerVanishes)
{
    int before = g_releases;
    int fd = brd_open("/dev/probe", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, brd_close(fd));
    // Checked without waiting: the release has to be finished by the time brd_close returns.
    EXPECT_EQ(before + 1, g_releases);
    // A child that dies with the device open: its connection closes, release follows.
    pid_t p = fork();
    if (p == 0) {
        // The child leaves through _exit without brd_close, and without running the test program's
        // exit handlers. Its exit status tells the parent whether the open worked, since otherwise
        // no release would follow.
        int f = brd_open("/dev/probe", O_RDWR);
        _exit(f >= 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(p, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // Nothing tells the parent when the lost connection is noticed, so it polls for up to 200 x 5
    // ms, about one second.
    for (int i = 0; i < 200 && g_releases < before + 2; i++)
        usleep(5000);
    EXPECT_EQ(before + 2, g_releases);
}

TEST_F(DevChannel, StandInGpioDevice)
{
    int fd = brd_open("/dev/devgpio", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, brd_ioctl(fd, 0x50, 0));
    char reply[256];
    sim_ctl_execute("gpio", reply, sizeof reply);
    EXPECT_NE(nullptr, std::strstr(reply, "out=0x000090c0 dir=0x0000f8c0 en=0x00000001")) << reply;
    struct Row {
        const char* name;
        unsigned long req;
        const char* expect;
    } rows[] = {
        {"pulse low", 0x52, "out=0x00009080"},   {"pulse high", 0x51, "out=0x000090c0"},
        {"wd off", 0x53, "out=0x000098c0"},      {"wd on", 0x54, "out=0x000090c0"},
        {"chips reset", 0x55, "out=0x00009040"}, {"chips run", 0x56, "out=0x000090c0"},
        {"no effect", 0x71, "out=0x000090c0"},
    };
    // State carries over from row to row, so the order matters: each second request of a pair
    // undoes the first. From 0x90c0, 0x52 clears bit 6 (0x9080) and 0x51 sets it again; 0x53 sets
    // bit 11 and 0x55 clears bit 7.
    for (const Row& r : rows) {
        EXPECT_EQ(0, brd_ioctl(fd, r.req, 0)) << r.name;
        sim_ctl_execute("gpio", reply, sizeof reply);
        EXPECT_NE(nullptr, std::strstr(reply, r.expect)) << r.name << ": " << reply;
    }
    unsigned char buf[8] = {0};
    size_t filled = 0;
    // Here the count selects what is read: 16 yields one byte and 8 yields four, whatever the
    // buffer's size.
    EXPECT_EQ(0, brd_read(fd, buf, sizeof buf, 16, &filled));
    EXPECT_EQ(1u, filled);
    EXPECT_EQ(12, buf[0]);
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(0, brd_read(fd, buf, sizeof buf, 8, &filled));
    EXPECT_EQ(4u, filled);
    EXPECT_EQ(0x3Cu, buf[0] & 0x3Cu); // no line interrupt asserted (active low)
    // The buffer's content on entry matters too: count 16 gave one byte for a zeroed buffer and
    // gives four for this text.
    std::memcpy(buf, "EMAC", 4);
    EXPECT_EQ(0, brd_read(fd, buf, sizeof buf, 16, &filled));
    EXPECT_EQ(4u, filled);
    brd_close(fd);
}

TEST_F(DevChannel, LedBytesAreRecorded)
{
    char reply[512];
    // The recorder keeps a running total, so it is emptied first for the exact reply below to
    // hold.
    sim_ctl_execute("led clear", reply, sizeof reply);
    int fd = brd_open("/dev/devled", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    for (unsigned char b : {0x05, 0xFF, 0x00}) {
        EXPECT_EQ(1, brd_write(fd, &b, 1, 1));
    }
    sim_ctl_execute("led", reply, sizeof reply);
    EXPECT_STREQ("ok total=3 last=00 bytes=05,ff,00", reply);
    brd_close(fd);
}

TEST_F(DevChannel, EthernetPrivateRequests)
{
    unsigned char ifr[32] = {0};
    std::memcpy(ifr, "eth0", 4);
    // The name fills the first 16 bytes and the value follows, low byte first: 0x64, 0xA0 reads
    // back as 0xa064.
    ifr[16] = 0x64;
    ifr[17] = 0xA0;
    EXPECT_EQ(0, brd_eth_ioctl(0x89F1, ifr, sizeof ifr));
    char reply[256];
    sim_ctl_execute("vlan", reply, sizeof reply);
    EXPECT_STREQ("ok eth0=0xa064 wan0=none", reply);
    std::memset(ifr + 16, 0, 16);
    EXPECT_EQ(0, brd_eth_ioctl(0x89F2, ifr, sizeof ifr));
    sim_ctl_execute("vlan", reply, sizeof reply);
    EXPECT_STREQ("ok eth0=none wan0=none", reply);

    EXPECT_EQ(0, brd_eth_ioctl(0x8939, ifr, sizeof ifr));
    const unsigned char gw[4] = {10, 10, 10, 254};
    EXPECT_EQ(0, std::memcmp(ifr + 20, gw, 4));

    struct Bad {
        const char* name;
        const char* ifname;
        unsigned long req;
        size_t len;
        int err;
    } bad[] = {
        {"unknown interface", "eth9", 0x89F1, 32, ENODEV},
        {"name not terminated", "eth0eth0eth0eth0", 0x89F1, 32, ENODEV},
        {"unknown request", "eth0", 0x89F5, 32, EOPNOTSUPP},
        {"registry record cut", "eth0", 0x89FA, 20, EINVAL},
    };
    for (const Bad& b : bad) {
        unsigned char r[32] = {0};
        // A name of 16 characters fills the field and leaves no terminating zero. It begins with a
        // valid name, so a lookup that compared only the prefix would wrongly accept it.
        std::memcpy(r, b.ifname, std::strlen(b.ifname) < 16 ? std::strlen(b.ifname) : 16);
        errno = 0;
        EXPECT_EQ(-1, brd_eth_ioctl(b.req, r, b.len)) << b.name;
        EXPECT_EQ(b.err, errno) << b.name;
    }
}

TEST_F(DevChannel, PhysicalMemoryWindowsAreTheBoardFile)
{
    int fd = brd_open("/dev/mem", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    auto* p = (volatile unsigned char*)brd_mmap_phys(fd, 0x10000000, 0x200000, PROT_READ | PROT_WRITE);
    ASSERT_NE(nullptr, p);
    p[0x1234] = 0x5A;
    auto* q = (volatile unsigned char*)brd_mmap_phys(fd, 0x10001000, 0x1000, PROT_READ);
    ASSERT_NE(nullptr, q);
    // Both windows cover the same byte: 0x10000000 + 0x1234 equals 0x10001000 + 0x234.
    EXPECT_EQ(0x5A, q[0x234]);
    brd_munmap_phys((void*)q, 0x1000);
    brd_munmap_phys((void*)p, 0x200000);
    // The GPIO block's registers show in the window.
    int gpio = brd_open("/dev/devgpio", O_RDWR);
    ASSERT_GE(gpio, 0);
    EXPECT_EQ(0, brd_ioctl(gpio, 0x50, 0));
    EXPECT_EQ(0, brd_ioctl(gpio, 0x53, 0));
    auto* g = (volatile unsigned char*)brd_mmap_phys(fd, 0x10070000, 0x1000, PROT_READ);
    ASSERT_NE(nullptr, g);
    // The output register lies low byte first, so 0x98c0 after request 0x53 shows as 0xC0, then
    // 0x98.
    EXPECT_EQ(0xC0, g[0]);
    EXPECT_EQ(0x98, g[1]);
    EXPECT_EQ(0x0C, g[0x1D]); // identification 12 in bits 8-11
    EXPECT_EQ(0, brd_ioctl(gpio, 0x54, 0));
    // Read through the mapping made before the request, so the window follows the registers and is
    // no snapshot.
    EXPECT_EQ(0x90, g[1]);
    brd_munmap_phys((void*)g, 0x1000);
    brd_close(gpio);
    errno = 0;
    EXPECT_EQ(nullptr, brd_mmap_phys(fd, 0x10000000, 0x300000, PROT_READ));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    // The length is acceptable here; the base is 0x10 off a page boundary.
    EXPECT_EQ(nullptr, brd_mmap_phys(fd, 0x10000010, 0x1000, PROT_READ));
    EXPECT_EQ(EINVAL, errno);
    brd_close(fd);
    int ro = brd_open("/dev/mem", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(ro, 0);
    errno = 0;
    EXPECT_EQ(nullptr, brd_mmap_phys(ro, 0x08000000, 0x10000, PROT_READ | PROT_WRITE));
    EXPECT_EQ(EACCES, errno);
    // The same range maps for reading, so the refusal above came from asking for write access on a
    // read-only descriptor.
    void* smi = brd_mmap_phys(ro, 0x08000000, 0x10000, PROT_READ);
    EXPECT_NE(nullptr, smi);
    if (smi)
        brd_munmap_phys(smi, 0x10000);
    brd_close(ro);
}

TEST_F(DevChannel, FilesOfAnEarlierPowerUpGetEio)
{
    int fd = brd_open("/dev/devled", O_RDWR);
    ASSERT_GE(fd, 0);
    // The reset makes descriptors opened before it useless for requests, yet they must still be
    // closed. A fresh open of the same node works at once.
    sim_board_reset("test");
    unsigned char b = 1;
    errno = 0;
    EXPECT_EQ(-1, brd_write(fd, &b, 1, 1));
    EXPECT_EQ(EIO, errno);
    brd_close(fd);
    int again = brd_open("/dev/devled", O_RDWR);
    EXPECT_GE(again, 0);
    EXPECT_EQ(1, brd_write(again, &b, 1, 1));
    brd_close(again);
}

} // namespace
