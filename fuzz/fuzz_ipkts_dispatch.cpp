// Main-board messages as the application takes them from its queue: the IPKTS dispatcher with
// every command handler behind it (call-ID sets, board attributes, restarts and notices, MAC
// changes, upgrade orders, polls, Q.931 commands for layer 3), on a scratch board root. The
// first input byte picks the record's kind and whether the board counts as configured; the
// rest is the message. Restarts are counted instead of waited for.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gateway/board_cmds.h"
#include "gateway/gw_globals.h"
#include "gateway/gw_params.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_service.h"
#include "gateway/gw_startup.h"
#include "gateway/gw_upcalls.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"
#include "gateway/test/ipkts_known_state.h"
#include "isdn/isdn_services.h"
#include "isdn/isdn_timers.h"
#include "isdn/layer3.h"
#include "fuzz/fuzz_root.h"
#include "platform/board_root.h"
#include "platform/board_services.h"
#include "platform/board_state.h"
#include "platform/config.h"
#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_prot.h"

namespace {

i32 g_txRead = -1;
u32 g_restarts = 0;
void CountRestart() { ++g_restarts; }

// The gateway tests' known state of a registered board of four ports, two with call IDs.
void KnownState(bool configured)
{
    ipktest::KnownBoardState(CountRestart);
    gw_port(0).g_dwCallID = 0x51000000;
    gw_port(1).g_dwCallID = 0x51000001;
    g_bSetCallID = configured ? 1 : 0;
}

void Drain()
{
    u8 buf[PT_MSGQ_MAX_RECORD];
    while (ptMsgQReceive(g_txRead, buf, sizeof buf) > 0) {
    }
    // what layer 3 queued for the lines (no layer 2 runs here)
    for (COM_QUEUE& q : L3TOL2Q)
        COM_DiscardQ(&q);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Room for the transmit queue's records in this run's own IPC namespace.
    if (getenv("VEXA_ISOLATED") != nullptr) {
        if (FILE* f = fopen("/proc/sys/kernel/msgmnb", "w")) {
            fputs("1048576", f);
            fclose(f);
        }
    }
    FuzzBoardRoot("ipkts", {"/home"});
    ConfigParamInit();
    ptMsgQInitialize();
    g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX] = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_TX, 0);
    g_txRead = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_RX_NOWAIT, 1);
    // Layer 3 as the start-up leaves it, for the Q.931 commands.
    MAX_LINE_NUM = 4;
    MAX_PORT_NUM = 4;
    MAX_BCH_NUM = 8;
    COM_InitTimers(&L3_TmrBlk, L3_Timer, L3_TIMER_COUNT);
    L3_Initialize();
    L3_InitCallPara();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > PT_MSGQ_MAX_RECORD - PT_MSGQ_HEADER_LEN - 12)
        return 0;
    static const u8 kKinds[4] = {MPPPCmd, MPPPReq, MPPPRep, MPPPCmd};
    u8 control = data[0];
    KnownState((control & 4) != 0);
    std::vector<u8> rec(PT_MSGQ_MAX_RECORD, 0);
    u16 len = (u16)(size - 1);
    ptMsgQWriteHeaderAll(rec.data(), PT_MSGQ_OBJ_PROT_RX, kKinds[control & 3], (u16)(len + 12));
    ptMsgQWriteParamType3(rec.data(), (control & 8) ? PT_SUBMSG_MC_RECV : PT_SUBMSG_UC_RECV, nullptr, 0, data + 1, len);
    // The record as long as it was written; the queue's buffer is larger, as in the application.
    Process_IPKTS_Msg(rec.data(), (i32)(PT_MSGQ_HEADER_LEN + 12 + len));
    Drain();
    return 0;
}
