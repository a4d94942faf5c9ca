// Queue objects and the System V queue layer beneath them. Runs in a private IPC namespace
// (CTest's isolate.sh), so the keys 100-105 are this test's own.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <string>
#include <vector>

#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_sysv_queue.h"

namespace {

// Reads the kernel's limit on the bytes a queue may hold. It uses EXPECT because ASSERT cannot be
// used in a function that returns a value.
u32 ByteLimit(i32 qid)
{
    struct msqid_ds ds;
    EXPECT_EQ(0, msgctl(qid, IPC_STAT, &ds));
    return (u32)ds.msg_qbytes;
}

// With flags of 0 the call only looks up an existing queue and never creates one, so a lookup
// cannot influence the limits under test.
i32 QidOfKey(int key) { return msgget(key, 0); }

// Opens the protocol's side of the queues once, in the protocol's start order.
class QueueTest : public ::testing::Test {
protected:
    // The opens run once for the suite because a receive mode can be opened only once in the
    // process; repeating them before each test would return -1.
    static void SetUpTestSuite()
    {
        // Above the default limit of 16384 bytes a queue needs a higher namespace limit (or
        // CAP_SYS_RESOURCE); the namespace is this test's own.
        if (getenv("VEXA_ISOLATED") != nullptr) {
            // The limit is raised before the first open, since a queue gets its byte limit when it
            // is made. Outside the isolated run the system setting is left alone.
            FILE* f = fopen("/proc/sys/kernel/msgmnb", "w");
            if (f != nullptr) {
                fputs("1048576", f);
                fclose(f);
            }
        }
        ptMsgQInitialize();
        for (u32 o : {5u, 4u, 0u, 1u})
            ptMsgQOpen(o, PT_MSGQ_MODE_TX, 0);
        rxProt = ptMsgQOpen(PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_MODE_RX_NOWAIT, 1);
        rxTx = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_RX, 1);
    }
    void Drain(i32 handle)
    {
        // The buffer must hold the longest record these tests send, because a record that does not
        // fit also returns -1 and would end the loop early.
        u8 buf[1024];
        while (ptMsgQReceive(handle, buf, sizeof buf) > 0) {
        }
    }
    // Handles and queues are shared by the whole suite, so a record left by one test is seen by
    // the next that receives from the same queue.
    static i32 rxProt, rxTx;
};
i32 QueueTest::rxProt = -1;
i32 QueueTest::rxTx = -1;

TEST_F(QueueTest, OpensEveryObjectButTheUnnamedOne)
{
    struct Row {
        u32 object;
        bool opens;
    } rows[] = {{0, true}, {1, true}, {2, true}, {3, false}, {4, true}, {5, true}, {6, true}};
    for (const Row& r : rows) {
        testing::internal::CaptureStdout();
        // Cleared first, so that EINVAL below can only come from this open.
        errno = 0;
        i32 h = ptMsgQOpen(r.object, PT_MSGQ_MODE_TX_NOWAIT, 0);
        std::string out = testing::internal::GetCapturedStdout();
        if (r.opens) {
            // A handle is the object number in the upper 16 bits and the mode in the lower: object
            // 2 in mode 3 gives 0x20003. No table is needed to build one, and later tests write
            // handles directly.
            EXPECT_EQ((i32)((r.object << 16) | 3), h) << "object " << r.object;
        } else {
            EXPECT_EQ(-1, h) << "object " << r.object;
            EXPECT_EQ(EINVAL, errno);
            EXPECT_EQ("Error1 : mq_open(invalid key or name)\n", out);
        }
    }
}

TEST_F(QueueTest, ReceiveModeOpensOncePerModeSendModeSharesItsHandle)
{
    // SetUpTestSuite already opened this object in this mode. Send modes have no such limit, and
    // both opens below return the same handle.
    EXPECT_EQ(-1, ptMsgQOpen(PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_MODE_RX_NOWAIT, 1));
    i32 a = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_TX, 0);
    i32 b = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_TX, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ((4 << 16) | 2, a);
    // Object 7 and mode 4 are each one past the last valid value.
    EXPECT_EQ(-1, ptMsgQOpen(7, PT_MSGQ_MODE_TX, 0));
    EXPECT_EQ(-1, ptMsgQOpen(0, 4, 0));
}

TEST_F(QueueTest, SendIsRefusedUntilTheReceiverIsOpen)
{
    u8 rec[64];
    ptMsgQWriteHeaderAll(rec, 0, MPPPEvt, 12);
    ptMsgQWriteParamType3(rec, 1, nullptr, 0, nullptr, 0);
    i32 toApp = (0 << 16) | PT_MSGQ_MODE_TX;
    // The application's queue may already be open for receiving, since
    // ByteLimitsFollowTheCreatingOpen opens it and that lasts for the process. The refusal is
    // therefore checked only if it is still closed.
    if (!ptMsgQCheckRcvMsgQOpened(0)) {
        errno = 0;
        EXPECT_EQ(-1, ptMsgQSend(toApp, rec));
        EXPECT_EQ(EINVAL, errno);
        struct msqid_ds ds;
        // Besides the return value, the kernel's count shows that the refused record never reached
        // the queue.
        ASSERT_EQ(0, msgctl(QidOfKey(100), IPC_STAT, &ds));
        EXPECT_EQ(0u, ds.msg_qnum);
    }
    errno = 0;
    EXPECT_EQ(-1, ptMsgQSend((1 << 16) | PT_MSGQ_MODE_TX, rec)); // nobody ever receives appsub1
    EXPECT_EQ(EINVAL, errno);
    // Object 5 has its receiver from the suite's set-up, so the same record is accepted. It is
    // drained at once to leave the queue empty for other tests.
    EXPECT_EQ(0, ptMsgQSend((5 << 16) | PT_MSGQ_MODE_TX, rec));
    Drain(rxProt);
}

TEST_F(QueueTest, MoreUrgentRecordOvertakesInArrivalOrderOtherwise)
{
    i32 tx = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_TX, 0);
    Drain(rxTx);
    // A larger number is more urgent. Records 0, 1 and 2 go in with 16, 20 and 16; record 1 comes
    // out first, then 0 and 2 in the order they were sent.
    const u32 prios[] = {16, 20, 16};
    for (u8 i = 0; i < 3; ++i) {
        u8 rec[32];
        ptMsgQWriteHeaderAll(rec, 0, GenEvt, 12);
        ptMsgQWriteParamType2(rec, i, 0, 0);
        ASSERT_EQ(0, ptMsgQSendPrio(tx, rec, prios[i]));
    }
    const u32 order[] = {1, 0, 2};
    for (u32 want : order) {
        u8 buf[1024];
        u32 prio = 99, sub = 99;
        // The length given to the header writer, 12, does not count the first 4 bytes of the
        // record, so 16 are received.
        ASSERT_EQ(16, ptMsgQReceivePrio(rxTx, buf, sizeof buf, &prio));
        ptMsgQReadParamSubMsg(buf, &sub);
        EXPECT_EQ(want, sub);
        EXPECT_EQ(prios[want], prio);
    }
    testing::internal::CaptureStdout();
    u8 buf[1024];
    // An empty queue returns -1 like an error does, but prints no line.
    EXPECT_EQ(-1, ptMsgQReceive(rxTx, buf, sizeof buf));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST_F(QueueTest, ByteLimitsFollowTheCreatingOpen)
{
    ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_RX_NOWAIT, 0); // the application's open, later
    EXPECT_EQ(81920u, ByteLimit(QidOfKey(100)));
    EXPECT_EQ(61440u, ByteLimit(QidOfKey(103)));
    EXPECT_EQ(20480u, ByteLimit(QidOfKey(105)));
    // Asks for 300 records of 4056 bytes, 1216800 in all, yet the queue's limit stays at 16384.
    vexamq::mq_attr big = {0, 300, 4056, 0};
    i32 q = vexamq::mq_open("/msg/appsub2", 0, 0, &big);
    ASSERT_GE(q, 0);
    EXPECT_EQ(16384u, ByteLimit(q));
}

TEST_F(QueueTest, CloseFailsAndTheHandleKeepsWorking)
{
    i32 tx = ptMsgQOpen(PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_MODE_TX, 0);
    // Handles are shared between callers, so one that closes its handle must not stop the others:
    // the close reports -1 and the send after it still works.
    EXPECT_EQ(-1, ptMsgQClose(tx));
    u8 rec[32];
    ptMsgQWriteHeaderAll(rec, 5, GenCmd, 12);
    ptMsgQWriteParamType2(rec, 0, 1, 2);
    EXPECT_EQ(0, ptMsgQSend(tx, rec));
    u8 buf[1024];
    // The queue is not drained beforehand, so this relies on earlier tests leaving object 5 empty.
    EXPECT_EQ(16, ptMsgQReceive(rxProt, buf, sizeof buf));
}

TEST_F(QueueTest, RecordLongerThanTheBufferIsDroppedNotCut)
{
    i32 tx = ptMsgQOpen(PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_MODE_TX, 0);
    Drain(rxProt);
    u8 rec[1024];
    std::vector<u8> payload(200, 0xAB);
    // The length is 12 plus the 200 payload bytes, which makes a record of 216 bytes, well over
    // the 64 offered below.
    ptMsgQWriteHeaderAll(rec, 5, GenRep, 212);
    ptMsgQWriteParamType3(rec, 0, nullptr, 0, payload.data(), 200);
    ASSERT_EQ(0, ptMsgQSend(tx, rec));
    // The last 16 bytes are a guard behind the 64 the receiver is told about; they must keep their
    // filler.
    u8 small[64 + 16];
    memset(small, 0x5A, sizeof small);
    EXPECT_EQ(-1, ptMsgQReceive(rxProt, small, 64));
    for (size_t i = 64; i < sizeof small; ++i)
        ASSERT_EQ(0x5A, small[i]) << "byte " << i;
}

TEST(QueueLayer, ForeignOrOpenQueueIsMadeAnewPrivate)
{
    // A queue of key 104 ("/msg/prottmr") readable and writable by everyone, with a record in it.
    i32 old = msgget(104, IPC_CREAT | 0666);
    ASSERT_GE(old, 0);
    struct msqid_ds open;
    ASSERT_EQ(0, msgctl(old, IPC_STAT, &open));
    // The mode is set explicitly because msgget ignores its mode bits when the queue already
    // exists.
    open.msg_perm.mode = 0666;
    ASSERT_EQ(0, msgctl(old, IPC_SET, &open));
    // The kernel's message layout needs a long type above 0 in front. The size passed to msgsnd
    // counts the text only, hence 4.
    struct {
        long type;
        char text[4];
    } m = {16, "bad"};
    ASSERT_EQ(0, msgsnd(old, &m, 4, IPC_NOWAIT));
    testing::internal::CaptureStdout();
    i32 q = vexamq::mq_open("/msg/prottmr", 0, 0, nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_GE(q, 0);
    struct msqid_ds ds;
    ASSERT_EQ(0, msgctl(q, IPC_STAT, &ds));
    // Only the owner may use the new queue, and the planted record is gone: an existing queue with
    // wider rights is not taken over with its contents.
    EXPECT_EQ(0600u, ds.msg_perm.mode & 0777);
    EXPECT_EQ(0u, ds.msg_qnum);
}

TEST(QueueLayer, SendChecksPrintTheirLines)
{
    struct Row {
        const char* name;
        i32 qid;
        const u8* buf;
        u32 len;
        u32 prio;
        const char* line;
    };
    u8 b[4] = {1, 2, 3, 4};
    i32 q = vexamq::mq_open("/msg/appsub2", 0, 0, nullptr);
    ASSERT_GE(q, 0);
    // The table keeps pointers to these strings, so they are filled before it is built and must
    // live as long as it does.
    char e0[64], e1[64];
    snprintf(e0, sizeof e0, "Error0 : mq_send(%d)\n", 999999);
    snprintf(e1, sizeof e1, "Error1 : mq_send(%d)\n", q);
    // An unknown queue prints the Error0 line and a bad argument the Error1 line, each with the
    // queue number. A length of 4057, one over the limit, is refused silently, and before the
    // buffer is read, as b holds only 4 bytes.
    Row rows[] = {
        {"unknown queue", 999999, b, 4, 16, e0}, {"priority 32", q, b, 4, 32, e1},
        {"null buffer", q, nullptr, 4, 16, e1},  {"empty", q, b, 0, 16, e1},
        {"too long", q, b, 4057, 16, ""},
    };
    for (const Row& r : rows) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, vexamq::mq_send(r.qid, r.buf, r.len, r.prio)) << r.name;
        EXPECT_EQ(r.line, testing::internal::GetCapturedStdout()) << r.name;
    }
}

} // namespace
