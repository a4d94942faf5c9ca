// LAPD layer 2 against D-channel frames from the line, on the stack's fake line devices: a
// run of records, each a kind byte, a line byte, a length byte and the bytes. Kinds: a frame
// received good, a frame received with a bad status (CRC, abort, overflow), stack ticks (the
// link timers), a request of layer 3 (establish, data, release). Both lines start in
// automatic or fixed TEI mode as the first byte says.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "isdn/isdn_prims.h"
#include "isdn/isdn_services.h"
#include "isdn/isdn_timers.h"
#include "isdn/layer2.h"
#include "isdn/layer2_fsm.h"
#include "isdn/test/isdn_fake_line.h"
#include "isdn/test/isdn_fake_line.inc"
#include "isdn/test/isdn_upcalls_fake.h"
#include "isdn/test/layer2_start.h"
#include "platform/board_state.h"

namespace {

void Reset(u8 mode)
{
    // What the last run left queued on the links (the product clears these only on its own
    // state changes; it never starts layer 2 twice).
    for (L2_CB& cb : l2cb)
        L2_DiscardIQueue(&cb);
    Layer2CleanStart((u8)(mode & 1), (u8)((mode >> 1) & 1));
    L2_Pass();
}

void Drain()
{
    COM_DiscardQ(&L2TOL3Q);
    for (u8 l = 0; l < 2; ++l)
        FakeTakeTxFrames(l);
    g_fakeWrites.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    Reset(data[0]);
    size_t off = 1;
    while (off + 3 <= size) {
        u8 kind = data[off], line = data[off + 1] & 1;
        size_t n = data[off + 2];
        off += 3;
        if (n > size - off)
            n = size - off;
        std::vector<u8> bytes(data + off, data + off + n);
        off += n;
        switch (kind % 4) {
        case 0:
            FakeRxFrame(line, bytes, 0xFE);
            break;
        case 1:
            FakeRxFrame(line, bytes, bytes.empty() ? 0x00 : bytes[0]);
            break;
        case 2:
            for (u32 i = 0; i < (u32)data[off - n - 2] * 4 + 1; ++i) {
                TIME_TICK_10ms = TIME_TICK_10ms + 1;
                COM_CheckTimerAndMoveToTOutQ(&L2_TmrBlk);
                L2_Pass();
            }
            break;
        default: {
            static const u8 kReq[4] = {DL_ESTABLISH_REQUEST, DL_DATA_REQUEST, DL_RELEASE_REQUEST, DL_UNIT_DATA_REQUEST};
            MAILBOX mb;
            memset(&mb, 0, sizeof mb);
            mb.code = kReq[(kind >> 2) & 3];
            mb.line = line;
            mb.tei = bytes.empty() ? 0 : bytes[0];
            mb.length = (u16)(n > 1 ? (n - 1 < MAILBOX_MSG_MAX ? n - 1 : MAILBOX_MSG_MAX) : 0);
            if (mb.length)
                memcpy(mb.msg, bytes.data() + 1, mb.length);
            COM_AddQ(&L3TOL2Q[line], &mb, mb.length);
            break;
        }
        }
        L2_Pass();
        Drain();
    }
    return 0;
}
