// The suite set-up the DSP library's board tests share: the DSP's Ethernet in the test's own
// namespace (as simboard makes it for gwapp) and the simulated board up; at the end the
// library closed when it runs and the board gone. A suite starts the library itself, or
// with startLibrary.
#ifndef VEXA_VDSP_TEST_DSP_BOARD_SUITE_H
#define VEXA_VDSP_TEST_DSP_BOARD_SUITE_H

#include <gtest/gtest.h>

#include <cstdlib>

#include "sim/sim_test_board.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_params.h"

struct DspBoardSuite : public ::testing::Test {
    static inline SimTestBoard* board_ = nullptr;

    // bootLink: the boot interface too (eth0), for the boot tests.
    static void upBoard(bool bootLink = false)
    {
        ASSERT_EQ(0, system("ip link show eth1 >/dev/null 2>&1 || ip link add eth1 type veth peer name dsp0"));
        if (bootLink) {
            ASSERT_EQ(0, system("ip link show eth0 >/dev/null 2>&1 || ip link add eth0 type veth peer name dspb0"));
        }
        board_ = new SimTestBoard();
        ASSERT_TRUE(board_->up());
    }

    // The library started with the DSP's answer time; device 0 opened when asked.
    static void startLibrary(u32 responseTime, bool openDevice)
    {
        ASSERT_EQ(0, VDSP_Init());
        stVDSPConfig_g.responseTime = responseTime;
        if (openDevice) {
            ASSERT_EQ(0, VDSP_OpenDevice(0, nullptr));
        }
    }

    static void downBoard()
    {
        if (VDSP_IsStarted())
            VDSP_Close();
        delete board_;
        board_ = nullptr;
    }

    static void TearDownTestSuite() { downBoard(); }
};

#endif
