// The line devices' answer page: a read that finds nothing is answered by the board-device
// layer from the page, without a request, and gets exactly what a read through the channel
// gets, in every line state and at every position of the receive rings, the primitive ring
// and the deactivation-timer flag. A read that would find something still goes to the driver.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isacmod/dev_rings.h"
#include "isacmod/peb_cmds.h"
#include "platform/board_dev.h"
#include "platform/board_dev_wire.h"
#include "platform/board_root.h"
#include "sim/kernel/sim_board_lines.h"
#include "sim/sim_board.h"
#include "sim/sim_devsrv.h"
#include "sim/sim_linepage.h"
#include "sim_test_fixture.h"

extern "C" {
// The driver's state the idle reads look at.
extern u8 DEV_T_L1_LINE_state[4];
extern u8 Dev_T_DR_Start[4];
extern u8 DEV_T_L1_PEB_rx_head[4];
extern u8 DEV_T_L1_PEB_rx_tail[4];
extern DEV_PEB_buf DEV_T_L1_PEB_rx_buf[4][10];
extern u8 DEV_T_L1_BCH_rx_head[4];
extern u8 DEV_T_L1_BCH_rx_tail[4];
extern DEV_BCH_buf DEV_T_L1_BCH_rx_buf[4][5];
extern DEV_FIXED_Q DEV_L1TOL2Q[4];
void sim_local_irq_disable(void);
void sim_local_irq_enable(void);
}

namespace {

constexpr int kDSlots = 10;
constexpr int kBSlots = 5;
constexpr size_t kBuf = 2048;

typedef std::vector<u8> Bytes;

// A connection of its own to the device server, speaking the channel by hand: every read on
// it is a request, whatever the page says.
class RawDevice {
public:
    explicit RawDevice(const char* path)
    {
        std::string sock = brd_path(BRDW_SOCKET);
        sockaddr_un sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, sock.c_str(), sock.size());
        s_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (connect(s_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return;
        Bytes rep;
        ok_ = request(BRDW_OP_OPEN, 2, 0, Bytes(path, path + std::strlen(path)), rep) == 0;
    }
    ~RawDevice()
    {
        if (s_ >= 0)
            close(s_);
    }
    bool ok() const { return ok_; }

    // read(count) with a buffer of kBuf bytes holding 0x55: the bytes the driver wrote.
    Bytes read(u32 count)
    {
        Bytes rep;
        request(BRDW_OP_READ, count, kBuf, Bytes(kBuf, 0x55), rep);
        return rep;
    }

private:
    int request(u8 op, u32 a, u32 b, const Bytes& d1, Bytes& rep)
    {
        Bytes msg(BRDW_REQ_HDR + d1.size(), 0);
        msg[0] = op;
        brdw_put32(&msg[4], a);
        brdw_put32(&msg[8], b);
        brdw_put32(&msg[16], (u32)d1.size());
        std::copy(d1.begin(), d1.end(), msg.begin() + BRDW_REQ_HDR);
        if (!brdw_send(s_, msg.data(), msg.size(), -1))
            return -1;
        Bytes in(BRDW_REP_HDR + BRDW_MAX_DATA);
        ssize_t n = recv(s_, in.data(), in.size(), 0);
        if (n < (ssize_t)BRDW_REP_HDR)
            return -1;
        u32 l1 = brdw_get32(&in[4]);
        rep.assign(in.begin() + BRDW_REP_HDR, in.begin() + BRDW_REP_HDR + l1);
        return (int)brdw_get32(&in[0]);
    }

    int s_ = -1;
    bool ok_ = false;
};

// The driver's state changed by hand, as its interrupt would, then published as the
// interrupt thread does after a handler.
template <typename F>
void asTheInterrupt(F change)
{
    sim_local_irq_disable();
    change();
    sim_local_irq_enable();
    sim_linepage_publish();
}

class LinePage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Links the line driver's module (not simboard's stand-in GPIO device alone).
        ASSERT_EQ(2, sim_board_line_count());
        sim_test_board_up();
        fd_ = brd_open("/dev/isacmod1", O_RDWR);
        ASSERT_GE(fd_, 0);
        raw_.reset(new RawDevice("/dev/isacmod1"));
        ASSERT_TRUE(raw_->ok());
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            brd_close(fd_);
    }

    // A read through the board-device layer: its bytes, and whether it reached the server.
    Bytes layerRead(u32 count, bool* asked)
    {
        Bytes buf(kBuf, 0x55);
        size_t filled = 0;
        unsigned long before = sim_devsrv_requests();
        EXPECT_EQ(0, brd_read(fd_, buf.data(), buf.size(), count, &filled));
        *asked = sim_devsrv_requests() != before;
        buf.resize(filled);
        return buf;
    }

    // The layer's answer from the page equals the channel's, with no request made.
    void expectFromPage(u32 count, const std::string& row)
    {
        bool asked = true;
        Bytes page = layerRead(count, &asked);
        EXPECT_FALSE(asked) << row << ": answered from the page";
        EXPECT_EQ(raw_->read(count), page) << row;
    }

    int fd_ = -1;
    std::unique_ptr<RawDevice> raw_;
};

TEST_F(LinePage, StateReadInEveryLineState)
{
    const char* names[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "G1", "G2", "G3", "G4"};
    for (u8 s = 0; s < 12; s++) {
        ASSERT_EQ(0, brd_write(fd_, &s, 1, PEB_WR_STATE));
        expectFromPage(PEB_RD_STATE, names[s]);
        Bytes a = raw_->read(PEB_RD_STATE);
        EXPECT_EQ((Bytes{0, s, 0}), a) << names[s];
    }
    // A state the interrupt sets is seen without any call in between.
    asTheInterrupt([] { DEV_T_L1_LINE_state[0] = 6; });
    expectFromPage(PEB_RD_STATE, "F7 set by the interrupt");
}

TEST_F(LinePage, DFrameRingAtEveryPosition)
{
    // Twice round the ring: every slot once empty, once holding a frame.
    for (int step = 0; step < 2 * kDSlots; step++) {
        std::string row = "D position " + std::to_string(step % kDSlots);
        expectFromPage(PEB_RD_DFRAME, row + " empty");
        asTheInterrupt([] {
            u8 head = DEV_T_L1_PEB_rx_head[0];
            DEV_PEB_buf& slot = DEV_T_L1_PEB_rx_buf[0][head];
            slot.status = DEV_SLOT_FREE;
            slot.length = 3;
            slot.buf[0] = 0x02;
            slot.buf[1] = 0x01;
            slot.buf[2] = head;
            DEV_T_L1_PEB_rx_head[0] = (u8)(head + 1 >= kDSlots ? 0 : head + 1);
        });
        bool asked = false;
        u8 pos = DEV_T_L1_PEB_rx_tail[0];
        Bytes got = layerRead(PEB_RD_DFRAME, &asked);
        EXPECT_TRUE(asked) << row << ": a frame is read from the driver";
        EXPECT_EQ((Bytes{0, 3, DEV_SLOT_FREE, 0x02, 0x01, pos}), got) << row;
    }
}

TEST_F(LinePage, BFrameRingAtEveryPosition)
{
    for (int step = 0; step < 2 * kBSlots; step++) {
        std::string row = "B position " + std::to_string(step % kBSlots);
        expectFromPage(PEB_RD_BFRAME, row + " empty");
        asTheInterrupt([] {
            u8 head = DEV_T_L1_BCH_rx_head[0];
            DEV_BCH_buf& slot = DEV_T_L1_BCH_rx_buf[0][head];
            slot.status = DEV_SLOT_FREE;
            slot.length = 2;
            slot.buf[0] = 0x7E;
            slot.buf[1] = head;
            DEV_T_L1_BCH_rx_head[0] = (u8)(head + 1 >= kBSlots ? 0 : head + 1);
        });
        bool asked = false;
        u8 pos = DEV_T_L1_BCH_rx_tail[0];
        Bytes got = layerRead(PEB_RD_BFRAME, &asked);
        EXPECT_TRUE(asked) << row;
        EXPECT_EQ((Bytes{0, 2, DEV_SLOT_FREE, 0x7E, pos}), got) << row;
    }
}

TEST_F(LinePage, PrimitiveRingAtEveryPosition)
{
    // The ring holds 64 records of four bytes: once round and a bit.
    for (int step = 0; step < 70; step++) {
        std::string row = "primitive position " + std::to_string(step % 64);
        expectFromPage(PEB_RD_PRIMITIVE, row + " empty");
        u8 prim = (u8)(step % 5);
        asTheInterrupt([prim] { DEV_BRI_FixLenEnqueue(&DEV_L1TOL2Q[0], 0, prim, 0, 0); });
        bool asked = false;
        Bytes got = layerRead(PEB_RD_PRIMITIVE, &asked);
        EXPECT_TRUE(asked) << row;
        EXPECT_EQ((Bytes{0, prim, 0}), got) << row;
    }
}

TEST_F(LinePage, DeactivationTimerFlag)
{
    expectFromPage(PEB_RD_TDR_FLAG, "flag clear");
    asTheInterrupt([] { Dev_T_DR_Start[0] = 1; });
    bool asked = false;
    Bytes got = layerRead(PEB_RD_TDR_FLAG, &asked);
    EXPECT_TRUE(asked) << "a set flag is read (and cleared) by the driver";
    EXPECT_EQ((Bytes{0, 1, 0}), got);
    expectFromPage(PEB_RD_TDR_FLAG, "flag cleared by the read");
}

TEST_F(LinePage, RegisterReadsAlwaysReachTheDriver)
{
    bool asked = false;
    layerRead(0x2E, &asked); // CIR0
    EXPECT_TRUE(asked);
}

// Posted calls keep their order with later reads on the descriptor.
TEST_F(LinePage, PostedWriteIsSeenByTheNextRead)
{
    for (u8 s = 0; s < 8; s++) {
        ASSERT_EQ(0, brd_write_posted(fd_, &s, 1, PEB_WR_STATE));
        bool asked = false;
        Bytes got = layerRead(PEB_RD_STATE, &asked);
        EXPECT_EQ((Bytes{0, s, 0}), got) << "state " << (int)s;
    }
    EXPECT_EQ(0, brd_flush(fd_));
}

// Runs last in this program: the board is reset under the open descriptor.
TEST_F(LinePage, ZZAfterAResetTheOldDescriptorIsDead)
{
    sim_board_reset("line page test");
    u8 buf[4];
    errno = 0;
    EXPECT_EQ(-1, brd_read(fd_, buf, sizeof buf, PEB_RD_STATE));
    EXPECT_EQ(EIO, errno) << "not answered from the page of the driver before the reset";
}

} // namespace
