// The discovery client on loopback: procedures of types 0, 1 and 2 against a peer playing
// the server, the answers that decide them, the 4000 ms timer and a Binding Request the
// reliable delivery gives up on.
#include <gtest/gtest.h>

#include "protocol/test/pt_stun_test_peer.h"

using namespace stunpeer;

namespace {

constexpr u32 kPublic = 0xCB007109; // 203.0.113.9: the board as the server sees it
constexpr u16 kPublicPort = 40000;

// What a walk over the running timers found out about the discovery timer. Without one the fields
// stay 0.
struct Timer {
    u32 ms = 0;
    u32 user = 0;
    int count = 0;
};

void CollectStunTimer(const PtTmrNode* n, void* ctx)
{
    // Other timers can be running as well, such as those for resends, so the callback tells which
    // one is meant.
    if (n->callback != ptPktTxSTUNTmrCB)
        return;
    Timer* t = static_cast<Timer*>(ctx);
    // The period is the expiry less the registration time: 4 seconds and 0 microseconds apart give
    // 4 * 1000 + 0 = 4000.
    t->ms = (u32)((n->expTime.sec - n->regTime.sec) * 1000 + (n->expTime.usec - n->regTime.usec) / 1000);
    t->user = n->userValue;
    ++t->count;
}

Timer StunTimer()
{
    Timer t;
    ptTmrForEach(CollectStunTimer, &t);
    return t;
}

// The peer's answer to the board: own address, destination, mapped and changed addresses.
Bytes Answer(u16 ownPort = PT_SIG_PORT, bool withOwn = true, bool withMapped = true, bool withChanged = true)
{
    // The message starts with the sub-control kind and the message type; the TLVs follow. The
    // flags leave out one address at a time, while the destination (TLV 2) is present in every
    // variant.
    Bytes p = {1, PT_STUN_BIND_REP};
    if (withOwn)
        p = Cat({p, AddrTlv(1, kPeer, ownPort)});
    p = Cat({p, AddrTlv(2, kPublic, kPublicPort)});
    if (withMapped)
        p = Cat({p, AddrTlv(129, kPublic, kPublicPort)});
    if (withChanged)
        p = Cat({p, AddrTlv(130, 0, PT_MC_PORT)});
    return p;
}

// An error answer has the two leading bytes of an answer, but another type, and carries its error
// bits in TLV 132.
Bytes ErrorAnswer(u16 bits)
{
    return Cat({{1, PT_STUN_BIND_ERR_REP},
                AddrTlv(1, kPeer, PT_SIG_PORT),
                AddrTlv(2, kBoard, PT_SIG_PORT),
                U16Tlv(132, bits)});
}

class StunClientTest : public LoopBoard {
protected:
    // Starts a procedure and returns the Binding Request the peer received.
    Datagram Start(u8 type)
    {
        // The checks here do not stop the test, so an empty Datagram is returned when nothing
        // arrived, instead of reading got[0].
        EXPECT_EQ(0, ptPktCmnStartSTUNProc(type, kPeer, PT_SIG_PORT));
        auto got = Messages(peer);
        EXPECT_EQ(1u, got.size());
        return got.empty() ? Datagram() : got[0];
    }
    // For procedures that have ended: besides the two states it expects that no step is current
    // any more. States are compared by name so that a failure prints words.
    void ExpectState(u32 overall, u8 step, u32 stepState, const char* what)
    {
        EXPECT_STREQ(ptSTUNStateName(overall), ptSTUNStateName(ptPktCmnGetSTUNProcState())) << what;
        EXPECT_STREQ(ptSTUNStateName(stepState), ptSTUNStateName(ptPktCmnGetSTUNStepState(step))) << what;
        EXPECT_EQ(PT_STUN_STEP_NONE, g_ucPtSTUNCurTestStep) << what;
    }
    u32 MappedIp()
    {
        // Starts at 1 so that an address written as 0 can be told from one that was not written at
        // all.
        u32 ip = 1;
        u16 port = 1;
        ptPktCmnGetSTUNCurMappedAddr(&ip, &port);
        return ip;
    }
};

TEST_F(StunClientTest, BasicProcedureLearnsThePublicAddress)
{
    Datagram req = Start(PT_STUN_PROC_BASIC);
    EXPECT_EQ(0x53, req.h.MsgType);
    EXPECT_EQ(PKT_FLAG_ACKREQ | PKT_FLAG_SUBCTL, req.h.flags);
    // Kind 1, type 1, then the board's address (TLV 1) and the server's (TLV 2). The 08 counts the
    // bytes after it, and the port 15d4 is 5588.
    EXPECT_EQ(ToHex(Hex("0101 01080001 15d4 7f000001 02080001 15d4 7f000002")), ToHex(req.payload()));
    // Discovery messages are keyed by the sender's own address, whatever the mapping.
    EXPECT_EQ(ptPktGetBe16(req.data.data() + 12), ptPktCmnBuildMAC(req.data.data(), htonl(kBoard), true));
    Timer t = StunTimer();
    EXPECT_EQ(1, t.count);
    EXPECT_EQ(4000u, t.ms);
    // The timer's user value holds the procedure type in its upper 16 bits and the step in the
    // lower ones.
    EXPECT_EQ(0u, t.user) << "type 0, step 0";
    EXPECT_EQ(PT_STUN_ST_INPROG, ptPktCmnGetSTUNProcState());
    EXPECT_EQ(-1, ptPktCmnGetSTUNCurMappedAddr(nullptr, nullptr)) << "nothing decided yet";
    EXPECT_EQ(-1, ptPktCmnStartSTUNProc(0, kPeer, PT_SIG_PORT)) << "a second start while one runs";

    // The acknowledgement only ends the resending of the request. The procedure is decided by the
    // answer that follows.
    Ack(req.h.MsgSeqNo);
    ASSERT_EQ(0, DeliverSubCtl(true, Answer(), kPeer));
    ExpectState(PT_STUN_ST_SUCCESS, 0, PT_STUN_ST_SUCCESS, "answered");
    u32 ip = 0;
    u16 port = 0;
    EXPECT_EQ(0, ptPktCmnGetSTUNCurMappedAddr(&ip, &port));
    EXPECT_EQ(kPublic, ip);
    EXPECT_EQ(kPublicPort, port);
    EXPECT_EQ(0, StunTimer().count) << "the answer stops the timer";
    // 0 because the address the server names as its own is also the source of its datagram.
    EXPECT_EQ(0, ptPktCmnCheckSTUNRepPeerNATEnv());
    EXPECT_EQ(kPublic, g_ulPtSTUNMsgTLVDstIPAddr);
    // The board acknowledged the answer; the answer named the public address as its
    // destination, so the acknowledgement is keyed by it.
    auto acks = Drain(peer);
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(ptPktGetBe16(acks[0].data.data() + 12), ptPktCmnBuildMAC(acks[0].data.data(), htonl(kPublic), true));

    // Where the packet format says so, the board now keys its packets by the public address.
    u8 addr[10];
    u8 rec[64];
    u8 payload[9] = {0, 0, 0, 1, 0, 2, 0xA1, 0, 0};
    ptPktCmnMakeAddrInfo(addr, kPeer, PT_SIG_PORT);
    // The parameter length is 31: a 10-byte address block, 9 bytes of payload and 12 bytes beside
    // them.
    ptMsgQWriteHeaderAll(rec, 0, MPPPEvt, 10 + 9 + 12);
    ptMsgQWriteParamType3(rec, PT_SUBMSG_UC_SEND, addr, 10, payload, 9);
    ASSERT_EQ(0, ptPktTxMakeAndSendPkt(rec, PKT_FLAG_ACKREQ, 0));
    auto evt = Messages(peer);
    ASSERT_EQ(1u, evt.size());
    EXPECT_EQ(ptPktGetBe16(evt[0].data.data() + 12), ptPktCmnBuildMAC(evt[0].data.data(), htonl(kPublic), true));

    // A late copy of the answer changes nothing; a late error answer ends in failure.
    DeliverSubCtl(true, Answer(), kPeer);
    ExpectState(PT_STUN_ST_SUCCESS, 0, PT_STUN_ST_SUCCESS, "late answer");
    EXPECT_EQ(kPublic, MappedIp());
    // Even after success an error answer from the server counts: the procedure turns to failure
    // and the mapped address goes back to 0.
    EXPECT_EQ(0, DeliverSubCtl(true, ErrorAnswer(PT_STUN_ERR_BAD_REQUEST), kPeer));
    EXPECT_EQ(PT_STUN_ST_FAILURE, ptPktCmnGetSTUNProcState());
    EXPECT_EQ(0u, MappedIp());
    EXPECT_EQ(0, ptPktCmnStartSTUNProc(0, kPeer, PT_SIG_PORT)) << "a new start after failure";
}

// fromIp is the source address of the datagram, which can differ from the own address named inside
// the answer.
struct AnswerCase {
    const char* name;
    Bytes answer;
    u32 fromIp;
    u32 overall;
    u32 step0;
};

TEST_F(StunClientTest, AnswersThatDecideStepZero)
{
    Bytes cutShort = Answer();
    // An address TLV is 10 bytes long. Without its last 3 it still announces 8 bytes but only 5
    // follow, and the result is the same as if it were absent.
    cutShort.resize(cutShort.size() - 3); // TLV 130 runs past the payload
    // Three outcomes: the complete answer succeeds, an answer of the server that lacks a needed
    // address or reports an error fails the step, and whatever is no answer to this request leaves
    // the procedure running.
    const AnswerCase cases[] = {
        {"complete", Answer(), kPeer, PT_STUN_ST_SUCCESS, PT_STUN_ST_SUCCESS},
        {"without changed address", Answer(PT_SIG_PORT, true, true, false), kPeer, PT_STUN_ST_FAILURE,
         PT_STUN_ST_STEPFAIL},
        {"without mapped address", Answer(PT_SIG_PORT, true, false, true), kPeer, PT_STUN_ST_FAILURE,
         PT_STUN_ST_STEPFAIL},
        {"without own address", Answer(PT_SIG_PORT, false), kPeer, PT_STUN_ST_FAILURE, PT_STUN_ST_STEPFAIL},
        {"changed address cut short", cutShort, kPeer, PT_STUN_ST_FAILURE, PT_STUN_ST_STEPFAIL},
        {"error answer", ErrorAnswer(PT_STUN_ERR_NO_OWN_ADDR), kPeer, PT_STUN_ST_FAILURE, PT_STUN_ST_STEPFAIL},
        {"from another board", Answer(), kOther, PT_STUN_ST_INPROG, PT_STUN_ST_INPROG},
        {"error answer without error code", Cat({{1, 3}, AddrTlv(1, kPeer, PT_SIG_PORT)}), kPeer, PT_STUN_ST_INPROG,
         PT_STUN_ST_INPROG},
        {"unknown message type", Cat({{1, 9}, AddrTlv(1, kPeer, PT_SIG_PORT)}), kPeer, PT_STUN_ST_INPROG,
         PT_STUN_ST_INPROG},
        {"kind byte only", {1}, kPeer, PT_STUN_ST_INPROG, PT_STUN_ST_INPROG},
        {"binding request in a reply packet",
         Cat({{1, PT_STUN_BIND_REQ}, AddrTlv(1, kPeer, PT_SIG_PORT), AddrTlv(2, kBoard, PT_SIG_PORT)}), kPeer,
         PT_STUN_ST_INPROG, PT_STUN_ST_INPROG},
    };
    for (const AnswerCase& c : cases) {
        // Called by hand to give each case a fresh board. The framework's own SetUp comes before
        // the first round and its TearDown after the last, so the calls stay paired.
        TearDown();
        SetUp();
        Start(PT_STUN_PROC_BASIC);
        DeliverSubCtl(true, c.answer, c.fromIp);
        EXPECT_STREQ(ptSTUNStateName(c.overall), ptSTUNStateName(ptPktCmnGetSTUNProcState())) << c.name;
        EXPECT_STREQ(ptSTUNStateName(c.step0), ptSTUNStateName(ptPktCmnGetSTUNStepState(0))) << c.name;
        EXPECT_EQ(c.overall == PT_STUN_ST_SUCCESS ? kPublic : 0u, MappedIp()) << c.name;
        // The receive path stopped the timer on the answer: one that decided nothing leaves a
        // timer running all the same, so the procedure still ends.
        EXPECT_EQ(c.overall == PT_STUN_ST_INPROG ? 1 : 0, StunTimer().count) << c.name;
        if (c.overall == PT_STUN_ST_INPROG) {
            // 3999 ms and then 1 more place the expiry at exactly 4000 ms after the start.
            Run(3999);
            EXPECT_EQ(PT_STUN_ST_INPROG, ptPktCmnGetSTUNProcState()) << c.name << ": the step keeps its time";
            Run(1);
            EXPECT_EQ(PT_STUN_ST_FAILURE, ptPktCmnGetSTUNProcState()) << c.name;
        }
    }
}

TEST_F(StunClientTest, StepZeroWithoutAnswerFailsAfter4000ms)
{
    Datagram req = Start(PT_STUN_PROC_BASIC);
    // Without this acknowledgement the reliable delivery would give up after 1100 ms and end the
    // procedure long before the timer.
    Ack(req.h.MsgSeqNo);
    Run(3999);
    EXPECT_EQ(PT_STUN_ST_INPROG, ptPktCmnGetSTUNProcState());
    Run(1);
    ExpectState(PT_STUN_ST_FAILURE, 0, PT_STUN_ST_FAILURE, "timer");
    EXPECT_EQ(g_uiSTUNClientTmrID, PT_TMR_INVALID_ID);
    // A failed procedure is a decided one, so the call returns 0 here, unlike the -1 while it is
    // in progress.
    EXPECT_EQ(0, ptPktCmnGetSTUNCurMappedAddr(nullptr, nullptr));
}

TEST_F(StunClientTest, ALostBindingRequestEndsTheProcedureBeforeTheTimer)
{
    Datagram req = Start(PT_STUN_PROC_BASIC);
    // The pauses before the four resends, at 300, 470, 660 and 870 ms after the start.
    const u32 waits[] = {300, 170, 190, 210};
    for (u32 w : waits) {
        Run(w);
        auto again = Messages(peer);
        ASSERT_EQ(1u, again.size()) << "resent after " << w;
        // A resend repeats the datagram byte for byte, with the same sequence number, so the
        // receiver can recognise it as a duplicate.
        EXPECT_EQ(req.data, again[0].data);
        EXPECT_EQ(PT_STUN_ST_INPROG, ptPktCmnGetSTUNProcState());
    }
    // The last wait, which ends at 1100 ms, brings no fifth resend but the end of the procedure,
    // well before 4000 ms.
    Run(230);
    ExpectState(PT_STUN_ST_FAILURE, 0, PT_STUN_ST_FAILURE, "given up");
    EXPECT_EQ(0, StunTimer().count);
    EXPECT_TRUE(Messages(peer).empty());
}

TEST_F(StunClientTest, OnlyTheLossOfTheStepsOwnRequestEndsIt)
{
    Datagram req = Start(PT_STUN_PROC_BASIC);
    // A request the server forwarded for another board, and one to another server.
    Bytes forwarded = Cat(
        {{1, 1}, AddrTlv(1, kBoard, PT_SIG_PORT), AddrTlv(2, kOther, PT_SIG_PORT), AddrTlv(65, kPeer, PT_SIG_PORT)});
    Bytes elsewhere = Cat({{1, 1}, AddrTlv(1, kBoard, PT_SIG_PORT), AddrTlv(2, kOther, PT_SIG_PORT)});
    // Both requests name the board as the sender, just as the step's own request does, and differ
    // from it in the destination. A match on the sender alone would end the procedure wrongly.
    ptPktTxSTUNBindingLost(forwarded.data(), (u16)forwarded.size());
    ptPktTxSTUNBindingLost(elsewhere.data(), (u16)elsewhere.size());
    EXPECT_EQ(PT_STUN_ST_INPROG, ptPktCmnGetSTUNProcState());
    EXPECT_EQ(1, StunTimer().count);
    // The payload the peer received serves as the lost request, so it matches the one the step
    // sent.
    Bytes own = req.payload();
    ptPktTxSTUNBindingLost(own.data(), (u16)own.size());
    ExpectState(PT_STUN_ST_FAILURE, 0, PT_STUN_ST_FAILURE, "own request lost");
    EXPECT_EQ(0, StunTimer().count);
}

TEST_F(StunClientTest, PortCheckAsksAgainFromTheOtherPort)
{
    Datagram req = Start(PT_STUN_PROC_PORT_CHECK);
    // Type 1 uses steps 0 and 4 only: step 4 waits for its turn, while step 1 is marked as not
    // used.
    EXPECT_EQ(PT_STUN_ST_IDLE, ptPktCmnGetSTUNStepState(4));
    EXPECT_EQ(PT_STUN_ST_NOTUSED, ptPktCmnGetSTUNStepState(1));
    Ack(req.h.MsgSeqNo);
    DeliverSubCtl(true, Answer(), kPeer);
    // The first answer completes step 0 but not the procedure, which goes on with step 4 at once.
    EXPECT_EQ(PT_STUN_ST_INPROG, ptPktCmnGetSTUNProcState());
    EXPECT_EQ(PT_STUN_ST_SUCCESS, ptPktCmnGetSTUNStepState(0));
    EXPECT_EQ(PT_STUN_ST_INPROG, ptPktCmnGetSTUNStepState(4));
    auto step4 = Messages(peer);
    ASSERT_EQ(1u, step4.size());
    // The first request again with TLV 66 (0x42) added, whose two-byte value 2 asks for an answer
    // from the other port.
    EXPECT_EQ(ToHex(Hex("0101 01080001 15d4 7f000001 02080001 15d4 7f000002 4202 0002")), ToHex(step4[0].payload()));
    Timer t = StunTimer();
    EXPECT_EQ(4000u, t.ms);
    EXPECT_EQ(0x10004u, t.user) << "type 1, step 4";
    Ack(step4[0].h.MsgSeqNo);
    // The answer of the changed port comes from the server's group socket.
    DeliverSubCtl(true, Answer(PT_SIG_PORT), kPeer, PT_MC_PORT);
    ExpectState(PT_STUN_ST_SUCCESS, 4, PT_STUN_ST_SUCCESS, "step 4 answered");
    EXPECT_EQ(kPublic, MappedIp());
}

TEST_F(StunClientTest, PacketsStayKeyedByThePublicAddressWhileAskingAgain)
{
    Datagram req = Start(PT_STUN_PROC_BASIC);
    Ack(req.h.MsgSeqNo);
    DeliverSubCtl(true, Answer(), kPeer);
    // Takes the acknowledgement of the answer off the peer's socket before the next procedure
    // starts.
    Drain(peer);
    // A new procedure may start after a success. It is left unanswered here, so the event below is
    // sent while it is in progress.
    Datagram again = Start(PT_STUN_PROC_BASIC);
    Ack(again.h.MsgSeqNo);
    ASSERT_EQ(PT_STUN_ST_INPROG, ptPktCmnGetSTUNProcState());
    u8 addr[10];
    u8 rec[64];
    u8 payload[9] = {0, 0, 0, 1, 0, 2, 0xA1, 0, 0};
    ptPktCmnMakeAddrInfo(addr, kPeer, PT_SIG_PORT);
    ptMsgQWriteHeaderAll(rec, 0, MPPPEvt, 10 + 9 + 12);
    ptMsgQWriteParamType3(rec, PT_SUBMSG_UC_SEND, addr, 10, payload, 9);
    ASSERT_EQ(0, ptPktTxMakeAndSendPkt(rec, PKT_FLAG_ACKREQ, 0));
    auto evt = Messages(peer);
    ASSERT_EQ(1u, evt.size());
    // The address learned by the first procedure stays the key until the second one is decided.
    EXPECT_EQ(ptPktGetBe16(evt[0].data.data() + 12), ptPktCmnBuildMAC(evt[0].data.data(), htonl(kPublic), true));
}

TEST_F(StunClientTest, PortCheckWithoutSecondAnswerKeepsTheFirst)
{
    // Two ways to miss the second answer: with lost at 0 the request is acknowledged but not
    // answered, with 1 it is not even acknowledged.
    for (int lost = 0; lost < 2; ++lost) {
        TearDown();
        SetUp();
        Datagram req = Start(PT_STUN_PROC_PORT_CHECK);
        Ack(req.h.MsgSeqNo);
        DeliverSubCtl(true, Answer(), kPeer);
        auto step4 = Messages(peer);
        ASSERT_EQ(1u, step4.size());
        if (lost) {
            // Never acknowledged: the reliable delivery gives up after its fourth resend.
            for (u32 w : {300u, 170u, 190u, 210u, 230u})
                Run(w);
            // A lost request marks step 4 as STEPFAIL, an expired timer as FAILURE. In both cases
            // the procedure succeeds, because step 0 had already found the address.
            ExpectState(PT_STUN_ST_SUCCESS, 4, PT_STUN_ST_STEPFAIL, "step 4 request lost");
        } else {
            Ack(step4[0].h.MsgSeqNo);
            // The 4000 ms count from the start of step 4, which has a timer of its own.
            Run(4000);
            ExpectState(PT_STUN_ST_SUCCESS, 4, PT_STUN_ST_FAILURE, "step 4 timer");
        }
        EXPECT_EQ(kPublic, MappedIp()) << "step 0's address stands";
    }
}

TEST_F(StunClientTest, AllStepsProcedureIsDecidedByStepZero)
{
    Start(PT_STUN_PROC_ALL_STEPS);
    // Steps 0 to 4 all belong to type 2, so none is marked as not used; only step 0 is under way.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(i == 0 ? PT_STUN_ST_INPROG : PT_STUN_ST_IDLE, ptPktCmnGetSTUNStepState(i));
    DeliverSubCtl(true, Answer(), kPeer);
    ExpectState(PT_STUN_ST_SUCCESS, 0, PT_STUN_ST_SUCCESS, "type 2 answered");
    EXPECT_EQ(kPublic, MappedIp());
    EXPECT_TRUE(Messages(peer).empty()) << "no later step is sent";
}

TEST_F(StunClientTest, StartsThatAreRefused)
{
    // Types above 2 are refused before anything changes: the state stays idle.
    EXPECT_EQ(-1, ptPktCmnStartSTUNProc(3, kPeer, PT_SIG_PORT));
    EXPECT_EQ(-1, ptPktCmnStartSTUNProc(4, kPeer, PT_SIG_PORT));
    EXPECT_EQ(PT_STUN_ST_IDLE, ptPktCmnGetSTUNProcState());
    // While disabled, the procedure state reads DISABLED and even a valid type is refused without
    // a packet. Enabling again leads back to idle.
    ptPktCmnEnableSTUN(0);
    EXPECT_EQ(0, ptPktCmnCheckSTUNEnabled());
    EXPECT_EQ(-1, ptPktCmnStartSTUNProc(0, kPeer, PT_SIG_PORT));
    EXPECT_EQ(PT_STUN_ST_DISABLED, ptPktCmnGetSTUNProcState());
    EXPECT_TRUE(Messages(peer).empty());
    ptPktCmnEnableSTUN(1);
    EXPECT_EQ(PT_STUN_ST_IDLE, ptPktCmnGetSTUNProcState());
    // A step number out of range, above or below, gives 1 and not the state of some step.
    EXPECT_EQ(1u, ptPktCmnGetSTUNStepState(6));
    EXPECT_EQ(1u, ptPktCmnGetSTUNStepState(-1));
}

TEST_F(StunClientTest, NatOfTheAnsweringBoardIsSeenInItsOwnAddress)
{
    Datagram req = Start(PT_STUN_PROC_BASIC);
    Ack(req.h.MsgSeqNo);
    // The server names 10.0.0.5 as its own address, but its datagrams come from 127.0.0.2.
    Bytes a = Cat({{1, 2},
                   AddrTlv(1, 0x0A000005, PT_SIG_PORT),
                   AddrTlv(2, kPublic, kPublicPort),
                   AddrTlv(129, kPublic, kPublicPort),
                   AddrTlv(130, 0, PT_MC_PORT)});
    // Accepted although the own address inside is not the one that was asked: the source of the
    // datagram identifies the server. A complete answer from another source is ignored in
    // AnswersThatDecideStepZero.
    DeliverSubCtl(true, a, kPeer);
    EXPECT_EQ(PT_STUN_ST_SUCCESS, ptPktCmnGetSTUNProcState());
    EXPECT_EQ(1, ptPktCmnCheckSTUNRepPeerNATEnv());
    u32 tlvIp = 0, srcIp = 0;
    // Both addresses are kept apart, the named one and the source. The ports are not wanted here,
    // and null is accepted for them.
    EXPECT_EQ(0, ptPktCmnGetSTUNRepPeerAddr(&tlvIp, nullptr, &srcIp, nullptr));
    EXPECT_EQ(0x0A000005u, tlvIp);
    EXPECT_EQ(kPeer, srcIp);
}

} // namespace
