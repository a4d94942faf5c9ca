// Queue objects over the system's own queue layer. The table of (object, mode) entries is
// changed only by opens and closes, under the table lock; sends and receives read it without.
#include "protocol/pt_msgq.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>

#include "protocol/pt_msg_record.h"
#include "protocol/pt_sysv_queue.h"

// Maps small fixed handles to the descriptors of the system queue layer. ptMsgQInitialize has to
// run first: it gives each object and mode pair its handle and marks it not open. ptMsgQOpen then
// stores a descriptor in the pair's entry, and sends and receives decode the handle with
// SplitHandle to find that descriptor again. A send also needs the object's receive side to be
// open, which g_ablRcvMsgQOpened tracks per object.
const char* const g_apcMsgQName[PT_MSGQ_OBJ_COUNT] = {
    "/msg/appmain", "/msg/appsub1", "/msg/appsub2", "/msg/appsub3", "/msg/prottx", "/msg/protrx", "/msg/prottmr",
};

namespace {

// One entry per object and mode. The handle is computed once at initialization and stays the same
// across closes and reopens; only qid changes.
struct MsgQMngInfo {
    i32 handle;
    i32 qid; // -1 while not open
};

// Queue depth by object index, used only by the open that creates the queue. The order must follow
// PtMsgQObject.
const i32 kRecordsAtCreation[PT_MSGQ_OBJ_COUNT] = {80, 40, 40, 40, 60, 20, 20};

MsgQMngInfo g_astrMsgQMngInfo[PT_MSGQ_OBJ_COUNT][PT_MSGQ_MODE_COUNT];
bool g_ablRcvMsgQOpened[PT_MSGQ_OBJ_COUNT];
bool g_blMsgQInited = false;
pthread_mutex_t g_tMsgQSema = PTHREAD_MUTEX_INITIALIZER;

bool IsRxMode(i32 mode) { return mode == PT_MSGQ_MODE_RX || mode == PT_MSGQ_MODE_RX_NOWAIT; }

bool AnyModeOpen(u32 object)
{
    for (i32 m = 0; m < PT_MSGQ_MODE_COUNT; ++m)
        if (g_astrMsgQMngInfo[object][m].qid != -1)
            return true;
    return false;
}

// Undoes (object << 16) | mode: 0x00050001 gives object 5, mode 1. Negative handles are refused,
// so the -1 of a failed open can be passed on without indexing the table. The outputs are written
// only on success.
bool SplitHandle(i32 handle, u32* object, i32* mode)
{
    u32 o = ((u32)handle >> 16) & 0xFFFF;
    i32 m = handle & 0xFFFF;
    if (handle < 0 || o >= PT_MSGQ_OBJ_COUNT || m >= PT_MSGQ_MODE_COUNT)
        return false;
    *object = o;
    *mode = m;
    return true;
}

// Common failure path: callers see -1 with errno EINVAL, whatever the cause.
i32 Refuse()
{
    errno = EINVAL;
    return -1;
}

} // namespace

// A second call changes nothing, so entries already open survive it. Static storage starts with
// qid 0, which would read as open, hence the explicit -1 in each entry before the flag is set.
i32 ptMsgQInitialize()
{
    if (g_blMsgQInited)
        return 0;
    for (u32 o = 0; o < PT_MSGQ_OBJ_COUNT; ++o) {
        for (i32 m = 0; m < PT_MSGQ_MODE_COUNT; ++m) {
            g_astrMsgQMngInfo[o][m].handle = (i32)((o << 16) | (u32)m);
            g_astrMsgQMngInfo[o][m].qid = -1;
        }
        g_ablRcvMsgQOpened[o] = false;
    }
    g_blMsgQInited = true;
    return 0;
}

// Once the flag is cleared, ptMsgQClose refuses every handle, so queues have to be closed before
// this call.
i32 ptMsgQTerminate()
{
    if (!g_blMsgQInited)
        return 0;
    pthread_mutex_lock(&g_tMsgQSema);
    g_blMsgQInited = false;
    for (auto& row : g_astrMsgQMngInfo)
        for (auto& e : row)
            e.qid = -1;
    pthread_mutex_unlock(&g_tMsgQSema);
    return 0;
}

i32 ptMsgQOpen(u32 object, i32 mode, u8 readWrite)
{
    if (object >= PT_MSGQ_OBJ_COUNT || mode < 0 || mode >= PT_MSGQ_MODE_COUNT || !g_blMsgQInited)
        return Refuse();
    pthread_mutex_lock(&g_tMsgQSema);
    i32 result;
    MsgQMngInfo& e = g_astrMsgQMngInfo[object][mode];
    if (e.qid != -1) {
        // A receive side is opened at most once per mode; send opens share the entry.
        if (IsRxMode(mode)) {
            result = Refuse();
        } else {
            // Another send open gets the same handle. Opens are not counted, so one close ends the
            // entry for all its holders.
            result = e.handle;
        }
    } else {
        i32 flags;
        if (IsRxMode(mode))
            flags = readWrite ? O_RDWR : O_RDONLY;
        else
            flags = O_WRONLY;
        if (mode == PT_MSGQ_MODE_RX_NOWAIT || mode == PT_MSGQ_MODE_TX_NOWAIT)
            flags |= O_NONBLOCK;
        vexamq::mq_attr attr = {0, kRecordsAtCreation[object], (i32)PT_MSGQ_MAX_RECORD, 0};
        const vexamq::mq_attr* pattr = nullptr;
        // Only the first open of an object, in whichever mode, asks for creation and passes
        // attributes. Later modes attach by name to the queue that exists, with null attributes.
        if (!AnyModeOpen(object)) {
            flags |= O_CREAT;
            pattr = &attr;
        }
        i32 qid = vexamq::mq_open(g_apcMsgQName[object], flags, 0, pattr);
        if (qid == -1) {
            result = Refuse();
        } else {
            e.qid = qid;
            if (IsRxMode(mode))
                g_ablRcvMsgQOpened[object] = true;
            result = e.handle;
        }
    }
    pthread_mutex_unlock(&g_tMsgQSema);
    return result;
}

i32 ptMsgQClose(i32 handle)
{
    u32 object;
    i32 mode;
    if (!g_blMsgQInited || !SplitHandle(handle, &object, &mode))
        return -1;
    pthread_mutex_lock(&g_tMsgQSema);
    i32 result = -1;
    MsgQMngInfo& e = g_astrMsgQMngInfo[object][mode];
    // If the queue layer refuses the close, the entry keeps its descriptor and the call returns
    // -1.
    if (e.qid != -1 && vexamq::mq_close(e.qid) == 0) {
        // Must precede the AnyModeOpen test, which would otherwise still count this entry and
        // never let the name be unlinked.
        e.qid = -1;
        if (!AnyModeOpen(object))
            vexamq::mq_unlink(g_apcMsgQName[object]);
        if (IsRxMode(mode))
            g_ablRcvMsgQOpened[object] = false;
        result = 0;
    }
    pthread_mutex_unlock(&g_tMsgQSema);
    return result;
}

i32 ptMsgQSendPrio(i32 handle, const u8* record, u32 priority)
{
    u32 object;
    i32 mode;
    // A record is refused while no receive side of the object is open, so nothing piles up in a
    // queue that nobody reads.
    if (!SplitHandle(handle, &object, &mode) || record == nullptr || priority > 31 || !g_blMsgQInited ||
        !g_ablRcvMsgQOpened[object])
        return Refuse();
    // The length to send comes from the record's own header, which must therefore be complete
    // before the call. A parameter length of 1020 gives 1024 and passes; 1021 is refused.
    u16 paramLen = 0;
    ptMsgQReadHeaderParamLen(record, &paramLen);
    u32 length = PT_MSGQ_HEADER_LEN + paramLen;
    if (length > PT_MSGQ_MAX_RECORD)
        return Refuse();
    return vexamq::mq_send(g_astrMsgQMngInfo[object][mode].qid, record, length, priority);
}

i32 ptMsgQSend(i32 handle, const u8* record) { return ptMsgQSendPrio(handle, record, PT_MSGQ_DEFAULT_PRIO); }

i32 ptMsgQReceivePrio(i32 handle, void* buffer, u16 size, u32* priority)
{
    u32 object;
    i32 mode;
    // Four bytes is the record header, the least a receiver needs to interpret what it gets.
    if (!SplitHandle(handle, &object, &mode) || size < 4 || buffer == nullptr || !g_blMsgQInited)
        return Refuse();
    return vexamq::mq_receive(g_astrMsgQMngInfo[object][mode].qid, buffer, size, priority);
}

i32 ptMsgQReceive(i32 handle, void* buffer, u16 size) { return ptMsgQReceivePrio(handle, buffer, size, nullptr); }

i32 ptMsgQReceiveWait(i32 handle, void* buffer, u16 size, u32 waitUs)
{
    u32 object;
    i32 mode;
    if (!SplitHandle(handle, &object, &mode) || size < 4 || buffer == nullptr || !g_blMsgQInited)
        return Refuse();
    return vexamq::mq_receive_wait(g_astrMsgQMngInfo[object][mode].qid, buffer, size, nullptr, waitUs);
}

// Takes a signed object so that a negative value is answered with 0 like any other out-of-range
// object.
i32 ptMsgQCheckRcvMsgQOpened(i32 object)
{
    if (object < 0 || object >= (i32)PT_MSGQ_OBJ_COUNT)
        return 0;
    return g_ablRcvMsgQOpened[object] ? 1 : 0;
}
