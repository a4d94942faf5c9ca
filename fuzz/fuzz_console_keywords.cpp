// The console's debug keywords with their arguments (Set_Serial_Specific), lines as the
// command loop hands them over: the typed words joined, at most 255 characters, in a buffer
// of exactly their length. Each input is a run of lines split at '\n'.
//
// The keywords act on the board: they leave the program, stop or pulse the watchdog, commit
// the parameter store, register with the main board, send the power-supply unit and the DSP
// commands and read the GPIO block. The link replaces each of those calls by a stand-in
// below (see CMakeLists.txt); the stand-ins count and look at their arguments, and a call of
// exit inside a keyword returns to the harness. Parameters are kept in RAM on a scratch
// board root.
#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_root.h"
#include <type_traits>

#include "gateway/gw_chan.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_stats.h"
#include "gateway/gw_stats_report.h"
#include "gateway/gw_tone.h"
#include "gateway/gw_startup.h"
#include "gateway/ipkts.h"
#include "management/mnt_psu.h"
#include "management/mnt_task.h"
#include "platform/board_dev.h"
#include "platform/board_root.h"
#include "platform/board_services.h"
#include "platform/config.h"
#include "platform/netlib.h"

// A stand-in replaces its function by the mangled name: a changed signature would leave the
// real function in place, so the build stops on one here.
#define SAME_TYPE(fn, type) static_assert(std::is_same<decltype(&fn), type>::value, #fn " changed")
SAME_TYPE(ConfigCommit, i32 (*)());
SAME_TYPE(Reg_IPKTS_Msg, void (*)(u8, u8));
SAME_TYPE(WatchdogPulse, void (*)(u8));
SAME_TYPE(WatchdogDisable, i32 (*)());
SAME_TYPE(WatchdogRestartPending, void (*)());
SAME_TYPE(GetLocalNetInfo, i32 (*)());
SAME_TYPE(mnt_SendPsuCtrl, i32 (*)(const u8*, i32));
SAME_TYPE(Set_PassThru_Cmd, i32 (*)(u8, u8));
SAME_TYPE(Set_PassThru_Gain, i32 (*)(u8, u8));
SAME_TYPE(Set_PassThru_TxGain, i32 (*)(u8, u8, u8));
SAME_TYPE(Set_PassThru_ECGain, i32 (*)(u8, u8));
SAME_TYPE(Set_PassThru_PCMLaw, i32 (*)(u8));
SAME_TYPE(Set_PassThru_TSMode, i32 (*)(u8));
SAME_TYPE(Set_PassThru_Redirect, i32 (*)(u8));
SAME_TYPE(Set_PassThru_Cmd_ConID, i32 (*)(u32, u8));
SAME_TYPE(Set_PassThru_Cmd_Device, i32 (*)(u8));
SAME_TYPE(Set_PassThru_DeviceType, i32 (*)(u8));
SAME_TYPE(Set_PassThru_Cmd_ConIDWords, i32 (*)(u32, u8, const u16*, u8));
SAME_TYPE(Set_PassThru_Cmd_DeviceWords, i32 (*)(u8, const u16*, u8));
SAME_TYPE(brd_read, int (*)(int, void*, size_t, size_t, size_t*));
SAME_TYPE(brd_ioctl, int (*)(int, unsigned long, unsigned long));
SAME_TYPE(Vdsp_Create_Channel, i32 (*)(u8));
SAME_TYPE(Vdsp_Destroy_Channel, i32 (*)(u8));
SAME_TYPE(Vdsp_Start_Tone, i32 (*)(u8, u8, u8));
SAME_TYPE(makeAlertIND, i32 (*)(u16));
SAME_TYPE(gethwaddress, i32 (*)(i32, const struct sockaddr_in*, u8*, u32, i32));
#undef SAME_TYPE

namespace {

bool g_inKeyword = false;
sigjmp_buf g_leave;
unsigned g_acts = 0;
volatile unsigned g_sink = 0;

// A command row or gain handed to the DSP stand-ins must name a port of the board.
void checkPort(unsigned port)
{
    if (port >= MAX_DEV_NO)
        __builtin_trap();
}

// The stand-ins read what they are given whole, as the real sends would.
template <typename T>
void readAll(const T* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        g_sink = g_sink + p[i];
}

} // namespace

extern "C" {
void __real_exit(int status);
[[noreturn]] void __wrap_exit(int status)
{
    if (g_inKeyword)
        siglongjmp(g_leave, 1);
    __real_exit(status);
    __builtin_unreachable();
}
i32 __wrap__Z12ConfigCommitv() { return ++g_acts, 0; }
void __wrap__Z13Reg_IPKTS_Msghh(u8, u8) { ++g_acts; }
void __wrap__Z13WatchdogPulseh(u8) { ++g_acts; }
i32 __wrap__Z15WatchdogDisablev() { return ++g_acts, 0; }
void __wrap__Z22WatchdogRestartPendingv() { ++g_acts; }
i32 __wrap__Z15GetLocalNetInfov() { return ++g_acts, 0; }
i32 __wrap__Z15mnt_SendPsuCtrlPKhi(const u8* data, i32 length)
{
    readAll(data, length > 0 ? (size_t)length : 0);
    return ++g_acts, length;
}
i32 __wrap__Z16Set_PassThru_Cmdhh(u8 port, u8) { return checkPort(port), ++g_acts, 1; }
i32 __wrap__Z17Set_PassThru_Gainhh(u8 port, u8) { return checkPort(port), ++g_acts, 1; }
i32 __wrap__Z19Set_PassThru_TxGainhhh(u8 port, u8, u8) { return checkPort(port), ++g_acts, 1; }
i32 __wrap__Z19Set_PassThru_ECGainhh(u8 port, u8) { return checkPort(port), ++g_acts, 1; }
i32 __wrap__Z19Set_PassThru_PCMLawh(u8) { return ++g_acts, 1; }
i32 __wrap__Z19Set_PassThru_TSModeh(u8) { return ++g_acts, 1; }
i32 __wrap__Z21Set_PassThru_Redirecth(u8) { return ++g_acts, 1; }
i32 __wrap__Z22Set_PassThru_Cmd_ConIDjh(u32, u8) { return ++g_acts, 1; }
i32 __wrap__Z23Set_PassThru_Cmd_Deviceh(u8) { return ++g_acts, 1; }
i32 __wrap__Z23Set_PassThru_DeviceTypeh(u8) { return ++g_acts, 1; }
i32 __wrap__Z27Set_PassThru_Cmd_ConIDWordsjhPKth(u32, u8, const u16* words, u8 count)
{
    readAll(words, count);
    return ++g_acts, 1;
}
i32 __wrap__Z28Set_PassThru_Cmd_DeviceWordshPKth(u8, const u16* words, u8 count)
{
    readAll(words, count);
    return ++g_acts, 1;
}
int __wrap__Z8brd_readiPvmmPm(int, void* buf, size_t bufSize, size_t count, size_t* filled)
{
    size_t n = count < bufSize ? count : bufSize;
    memset(buf, 0x5A, n);
    if (filled)
        *filled = n;
    return (int)n;
}
int __wrap__Z9brd_ioctlimm(int, unsigned long, unsigned long) { return ++g_acts, 0; }
// The connection keywords create and destroy a port's DSP connection, play tones on it, ask
// the DSP for an alert and the network for a MAC: none of that leaves the harness.
i32 __wrap__Z19Vdsp_Create_Channelh(u8 port) { return checkPort(port), ++g_acts, 0; }
i32 __wrap__Z20Vdsp_Destroy_Channelh(u8 port) { return checkPort(port), ++g_acts, 0; }
i32 __wrap__Z15Vdsp_Start_Tonehhh(u8 port, u8, u8) { return checkPort(port), ++g_acts, 0; }
i32 __wrap__Z12makeAlertINDt(u16) { return ++g_acts, 0; }
i32 __wrap__Z12gethwaddressiPK11sockaddr_inPhji(i32, const struct sockaddr_in*, u8*, u32, i32) { return ++g_acts, -1; }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzBoardRoot("kw", {"/etc"});
    if (ConfigParamInit() != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    size_t at = 0;
    while (at <= size) {
        size_t end = at;
        while (end < size && data[end] != '\n')
            end++;
        size_t n = end - at < 255 ? end - at : 255;
        // Exactly the line's bytes, no terminator behind them: a read past them shows.
        std::vector<char> line(data + at, data + at + n);
        g_inKeyword = true;
        if (sigsetjmp(g_leave, 0) == 0)
            Set_Serial_Specific(line.empty() ? "" : line.data(), (u8)n);
        g_inKeyword = false;
        g_bWatchdog = 1;
        at = end + 1;
    }
    return 0;
}
