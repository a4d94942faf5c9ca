// Tests of a device whose writers count in a shared page: the board up, the page mapped for
// reading and two descriptors of the device open.
#ifndef VEXA_SIM_TEST_DEVPAGE_FIXTURE_H
#define VEXA_SIM_TEST_DEVPAGE_FIXTURE_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/board_dev.h"
#include "platform/board_dev_wire.h"
#include "sim_test_fixture.h"

class DevicePageTest : public ::testing::Test {
protected:
    DevicePageTest(const char* pageName, const char* device) : pageName_(pageName), device_(device) {}
    void SetUp() override
    {
        const std::string& root = sim_test_board_up();
        int fd = open((root + "/sim/" + pageName_).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << "simboard publishes " << pageName_;
        void* p = mmap(nullptr, BRDW_PAGE_BYTES, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(MAP_FAILED, p);
        page_ = static_cast<const u32*>(p);
        for (int& d : fds_) {
            d = brd_open(device_, O_RDWR);
            ASSERT_GE(d, 0);
        }
    }
    void TearDown() override
    {
        for (int& d : fds_) {
            if (d >= 0)
                brd_close(d);
            d = -1;
        }
        if (page_)
            munmap(const_cast<u32*>(page_), BRDW_PAGE_BYTES);
        page_ = nullptr;
    }
    // What the writers counted in the device's word and the server has not taken yet.
    u32 Counted() const { return __atomic_load_n(&page_[0], __ATOMIC_ACQUIRE) >> 12; }

    const u32* page_ = nullptr;
    int fds_[2] = {-1, -1};

private:
    const char* pageName_;
    const char* device_;
};

#endif
