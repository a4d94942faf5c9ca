// Layer 3 against what the line and the main board deliver: a run of records, each a kind
// byte, a line or port byte, a length byte and the bytes. Kinds: a Q.931 message in an I
// frame or a UI frame from the network, a link primitive (established, released), a Q.931
// command of the main board for a port, or stack ticks (timers run out). Layer 2 is faked:
// what layer 3 queues for it is dropped, the events for the application are counted.
#include <stdint.h>
#include <string.h>

#include "isdn/isdn_prims.h"
#include "isdn/isdn_services.h"
#include "isdn/isdn_timers.h"
#include "isdn/layer2.h"
#include "isdn/layer3.h"
#include "isdn/layer3_int.h"
#include "isdn/test/isdn_upcalls_fake.h"
#include "platform/board_state.h"
#include "platform/trace_flags.h"

namespace {

void Put(u8 code, u8 line, u8 tei, const u8* msg, u16 n)
{
    MAILBOX mb;
    memset(&mb, 0, sizeof mb);
    mb.code = code;
    mb.line = line;
    mb.tei = tei;
    if (n > MAILBOX_MSG_MAX)
        n = MAILBOX_MSG_MAX;
    mb.length = n;
    if (n)
        memcpy(mb.msg, msg, n);
    COM_AddQ(&L2TOL3Q, &mb, mb.length);
    L3_PassStep();
}

void Reset()
{
    MAX_LINE_NUM = 4;
    MAX_PORT_NUM = 4;
    MAX_BCH_NUM = 8;
    tr_l3_Flag = 0;
    COM_InitTimers(&L3_TmrBlk, L3_Timer, L3_TIMER_COUNT);
    TIME_TICK_10ms = 0;
    COM_DiscardQ(&L2TOL3Q);
    for (COM_QUEUE& q : L3TOL2Q)
        COM_DiscardQ(&q);
    COM_DiscardQ(&MPTOCCVARQ);
    memset(g_oBlkChannel, 0, sizeof g_oBlkChannel);
    T_L3_RESET_FLAG = 0;
    L3_Initialize();
    L3_InitCallPara();
    GW_EventClear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reset();
    size_t off = 0;
    while (off + 3 <= size) {
        u8 kind = data[off], where = data[off + 1];
        size_t n = data[off + 2];
        off += 3;
        if (n > size - off)
            n = size - off;
        const u8* p = data + off;
        off += n;
        u8 line = where & 3, tei = (u8)(where >> 2) ? 64 + (where >> 2) : 0;
        switch (kind % 7) {
        case 0:
            Put(DL_DATA_INDICATION, line, tei, p, (u16)n);
            break;
        case 1:
            Put(DL_UNIT_DATA_INDICATION, line, 127, p, (u16)n);
            break;
        case 2:
            Put(DL_ESTABLISH_CONFIRM, line, tei, nullptr, 0);
            break;
        case 3:
            Put(DL_ESTABLISH_INDICATION, line, tei, nullptr, 0);
            break;
        case 4:
            Put(DL_RELEASE_INDICATION, line, tei, nullptr, 0);
            break;
        case 5:
            // A main-board command: its code, a 2-byte length and the message as it came.
            VEXB_Q931CmdProcess((u8)(where & 7), n >= 3 ? (u16)((p[1] << 8) | p[2]) : 0, p, n);
            break;
        default:
            for (u32 i = 0; i < (u32)where * 8; ++i) {
                ++TIME_TICK_10ms;
                COM_CheckTimerAndMoveToTOutQ(&L3_TmrBlk);
                L3_PassStep();
            }
            break;
        }
        for (COM_QUEUE& q : L3TOL2Q)
            COM_DiscardQ(&q);
    }
    GW_EventClear();
    return 0;
}
