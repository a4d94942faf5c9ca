// The application's DSP callbacks without a DSP: request records matched by their
// completion, the switch-over completion, and the tone events turned into per-port bytes
// (digits by the digit table, fax tones reported at their end, events of unknown ports
// dropped).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gateway/gw_dsp_callbacks.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_startup.h"
#include "vdsp/ut_log.h"

namespace {

// Calls the application's callbacks directly on the test's own thread, with hand-built event
// records and completion arguments in place of a running library. Request tests follow one path:
// InitRequestStruct gives the id, AddResNode files a record under it in pstTree_g, and
// CheckResult_PEP looks that id up and removes the record. Event tests pass a record to
// EventCallback or a slot's callback and read the bytes of the port that the record's conId names.
// Port state is reset before each test, but the tree is kept from one test to the next, so a test
// that files a record must also complete it.
class DspCallbacks : public ::testing::Test {
protected:
    void SetUp() override
    {
        GW_SetBoardSize(2); // four ports
        GW_ResetPortState(GW_MAX_PORTS);
        // Covers the whole table and not just the four ports of this board size, because the
        // unknown-port test checks every entry for stray writes.
        for (u32 p = 0; p < GW_MAX_PORTS; p++) {
            gw_port(p).g_wDigitSendTime = 0;
            gw_port(p).g_bDigitDetected = 0;
            gw_port(p).g_bReceiveFaxTone = 0;
            // 0xFF stands for no fax tone begun; the fax cases expect to find it unchanged when no
            // tone of theirs stores a code.
            gw_port(p).g_oReceiveFaxToneData = 0xFF;
        }
        if (!pstTree_g)
            pstTree_g = UT_CreateAVLTree();
        // The tests look for log lines in captured standard output, so the application's log level
        // is changed for the length of one test and put back in TearDown.
        saved_ = aucSeverity_g[UT_MOD_APP];
        aucSeverity_g[UT_MOD_APP] = 0;
    }
    void TearDown() override { aucSeverity_g[UT_MOD_APP] = saved_; }

    // Raises one tone event the way the library would, with conId choosing the port. The record is
    // zeroed first so that fields the test does not set have a known value.
    static void tone(u32 conId, u16 t)
    {
        VdspEventRecord r;
        memset(&r, 0, sizeof r);
        r.tone.conId = conId;
        r.tone.usDetectedTone = t;
        EventCallback(VDSP_TONE_DETECT_EVENT, &r);
    }
    // Runs fn with standard output captured and returns what it printed. The parameter is a plain
    // function pointer, so a lambda passed here cannot capture anything.
    static std::string quiet(void (*fn)())
    {
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }
    u8 saved_ = 6;
};

// Serves as a recognisable address for the callback comparison below; its body is not needed.
void noop(u32, u8, i32, void*, u32, u32) {}

} // namespace

// The last argument of InitRequestStruct selects the kind of request. With 0 the callback passed
// in is dropped and the field is null, with 1 it is kept. The ids are consecutive, and uiReqId_g
// holds the one handed out last.
TEST_F(DspCallbacks, RequestIdsCountUpAndOnlyAsynchronousRequestsKeepTheirCallback)
{
    VdspRequest a, b;
    InitRequestStruct(&a, noop, 0);
    InitRequestStruct(&b, noop, 1);
    EXPECT_EQ(a.requestId + 1, b.requestId);
    EXPECT_EQ(nullptr, a.callback);
    EXPECT_EQ(&noop, b.callback);
    EXPECT_EQ(b.requestId, uiReqId_g);
}

TEST_F(DspCallbacks, CompletionMatchesItsRecordOnceAndAnUnknownOneOnlyLogs)
{
    VdspRequest req;
    InitRequestStruct(&req, nullptr, 0);
    ResultNode* node = nullptr;
    // Files a record that expects connection 2 and command level 0 under this request's id; the
    // node handed back is the very one the tree holds.
    AddResNode(&node, 2, 0, req.requestId);
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(node, UT_SearchInAVLTree(pstTree_g, req.requestId));

    testing::internal::CaptureStdout();
    // The record expects connection 2 and status 0, so connection 3 with status 5 is wrong twice,
    // and both complaints come from this one call. A mismatch still removes the record, which is
    // why the next call, although its values are right, is reported as unknown.
    CheckResult_PEP(3, 0, 5, nullptr, 0, req.requestId); // other connection, failed
    CheckResult_PEP(2, 0, 0, nullptr, 0, req.requestId); // again: the record is gone
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("TEST CheckResult_PEP: Unexpected ConId or Cmd Level\n"));
    EXPECT_NE(std::string::npos, out.find("Exp ConId 2, Exp CmdLevel 0 Actual ConId 3 Actual Cmd Level 0\n"));
    EXPECT_NE(std::string::npos, out.find("TEST CheckResult_PEP: Result mismatch\nExpected=0, received=5"));
    EXPECT_NE(std::string::npos,
              out.find("TEST CheckResult_PEP: Unknown response for ReqId " + std::to_string(req.requestId)));
    EXPECT_EQ(nullptr, UT_SearchInAVLTree(pstTree_g, req.requestId));
}

TEST_F(DspCallbacks, CompletionOfAConnectionBeyondThePortsTouchesNoPortState)
{
    VdspRequest req;
    InitRequestStruct(&req, nullptr, 0);
    // The record carries the same out-of-range connection as the completion, so the two match and
    // the success line is printed. A null first argument is enough when the caller does not need
    // the node.
    AddResNode(nullptr, 0xFFFFFFFFu, 0, req.requestId);
    testing::internal::CaptureStdout();
    CheckResult_PEP(0xFFFFFFFFu, 0, 0, nullptr, 0, req.requestId);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Results Matched for Request"));
    EXPECT_EQ(nullptr, UT_SearchInAVLTree(pstTree_g, req.requestId));
}

TEST_F(DspCallbacks, SwitchOverCompletion)
{
    struct Case {
        i32 status;
        u8 switchingAfter;
        const char* says;
    } cases[] = {
        {0, 0, "SUCCESS for Remote Switch\n"},
        {-68006, 0, "Unable to complete switchover (-68006)\n"}, // no request outstanding any more
    };
    // A completion counts as the switch-over's when its request id equals the port's
    // iT38LocalSwitchReqId. Both the success and the failure must end with bAppSwitch at 0 and the
    // stored id at -1, or the port would go on waiting for a request that is already finished.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        VdspRequest req;
        InitRequestStruct(&req, CheckResult_PEP, 1);
        AddResNode(nullptr, 1, 0, req.requestId);
        gw_port(1).bAppSwitch = 1;
        gw_port(1).iT38LocalSwitchReqId = (i32)req.requestId;
        testing::internal::CaptureStdout();
        CheckResult_PEP(1, 0, c.status, nullptr, 0, req.requestId);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find(c.says)) << out;
        EXPECT_EQ(c.switchingAfter, gw_port(1).bAppSwitch);
        EXPECT_EQ(-1, gw_port(1).iT38LocalSwitchReqId);
    }
}

TEST_F(DspCallbacks, DtmfTonesGiveTheirDigitCodes)
{
    // Indexed by the detected tone. Tones 1 to 9 keep their value, but tone 0 gives 0x0A, tones 10
    // and 11 give 0x0B and 0x0C, and 12 to 15 give 0x10 to 0x13, so the code cannot be computed by
    // one offset.
    const u8 codes[16] = {0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0B, 0x0C, 0x10, 0x11, 0x12, 0x13};
    for (u16 t = 0; t < 16; t++) {
        // Cleared in every round, so that the 1 expected below comes from this tone and not from
        // the one before.
        gw_port(3).g_bDigitDetected = 0;
        testing::internal::CaptureStdout();
        tone(3, t);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(1, gw_port(3).g_bDigitDetected.load()) << t;
        EXPECT_EQ(codes[t], gw_port(3).g_oDigitDetectedData.load()) << t;
    }
    EXPECT_EQ(0, gw_port(3).g_bReceiveFaxTone.load());
}

TEST_F(DspCallbacks, DigitWhileThePortSendsOneIsNotReported)
{
    // Any tone the port hears while this is non-zero may be its own digit coming back; the
    // callback then logs a RETURN line and leaves g_bDigitDetected at 0.
    gw_port(0).g_wDigitSendTime = 5;
    EXPECT_NE(std::string::npos, quiet([] { tone(0, 5); }).find(" RETURN > port=0, DetectedTone : 5\r\n"));
    EXPECT_EQ(0, gw_port(0).g_bDigitDetected.load());
}

// A begin tone stores its code and 0xFF raises the flag. For 0x20, 0x10, 0xFF the code goes to 1,
// is replaced by 4, and the end reports 4. For 0x20, 0x30 the second tone changes nothing, so the
// code stays 1 with the flag still 0. Tones 0x11 and 0x41 store no code, so the 0xFF after them
// has nothing to report.
TEST_F(DspCallbacks, FaxToneIsReportedAtItsEndAndOnlyTheLastOneBegunCounts)
{
    struct Case {
        std::vector<u16> tones;
        u8 flag;
        u8 code;
    } cases[] = {
        {{0x10, 0xFF}, 1, 4},          {{0x20, 0x10, 0xFF}, 1, 4}, {{0x22, 0xFF}, 1, 16},
        {{0x20, 0xFF}, 1, 1},          {{0xFF}, 0, 0xFF}, // an end with no fax tone begun
        {{0x20, 0x30}, 0, 1},                             // begun, not ended
        {{0x11, 0x41, 0xFF}, 0, 0xFF},
    };
    for (const Case& c : cases) {
        gw_port(2).g_bReceiveFaxTone = 0;
        gw_port(2).g_oReceiveFaxToneData = 0xFF;
        testing::internal::CaptureStdout();
        for (u16 t : c.tones)
            tone(2, t);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.flag, gw_port(2).g_bReceiveFaxTone.load()) << c.tones.size();
        EXPECT_EQ(c.code, gw_port(2).g_oReceiveFaxToneData.load()) << c.tones.size();
        EXPECT_EQ(0, gw_port(2).g_bDigitDetected.load());
    }
}

TEST_F(DspCallbacks, ToneGenerationCompleteClearsThePortsGuard)
{
    gw_port(1).g_bOnToneGen = 1;
    VdspEventRecord r;
    memset(&r, 0, sizeof r);
    r.word.conId = 1;
    ConnEventCallback_slot1(VDSP_TONE_GEN_CMPLT_EVENT, &r);
    EXPECT_EQ(0, gw_port(1).g_bOnToneGen.load());
}

// Ports 4 and above do not exist on a two-line board: their events are dropped with a line.
TEST_F(DspCallbacks, EventsOfUnknownPortsAreDroppedWithALine)
{
    // Connection 4 is the first one past the board's four ports, and 0xFFFFFFFF would be -1 if it
    // were taken as signed, so a check for the upper bound alone on a signed value would let it
    // through.
    for (u32 conId : {4u, 31u, 32u, 1000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(conId);
        VdspEventRecord r;
        memset(&r, 0, sizeof r);
        r.word.conId = conId;
        testing::internal::CaptureStdout();
        EventCallback(VDSP_TONE_GEN_CMPLT_EVENT, &r);
        tone(conId, 5);
        tone(conId, 0xFF);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find("event for unknown connection " + std::to_string(conId) + " dropped"));
    }
    // Looks at the whole table, since a dropped event must not have written to an entry beyond the
    // four ports either.
    for (u32 p = 0; p < GW_MAX_PORTS; p++) {
        EXPECT_EQ(0, gw_port(p).g_bDigitDetected.load());
        EXPECT_EQ(0, gw_port(p).g_bReceiveFaxTone.load());
    }
    EventCallback(VDSP_TONE_DETECT_EVENT, nullptr); // no record: nothing
}

TEST_F(DspCallbacks, UndecodedEventsNameTheFaxState)
{
    struct Case {
        u16 state;
        const char* line;
    } cases[] = {
        {0, "Fax State : Idle\n"},
        {4, "Fax State : CED recieved from PCM\n"},
        {15, "Fax State : V.29 9600 remodulation\n"},
        {17, "Fax State : V.17 7200 short train remodulation\n"},
        {31, "Fax State : V.17 14400 long train remodulation\n"},
        {32, "Fax State : Default : 020\n"},
    };
    for (const Case& c : cases) {
        VdspEventRecord r;
        memset(&r, 0, sizeof r);
        r.raw.id = 2;
        r.raw.fcode = 0x8011;
        r.raw.count = 2;
        // The fax state is read from the second word of the raw record, so count must be at least
        // 2. State 32 has no name and takes the default line, which prints it in hexadecimal: 32
        // is 0x20, shown as 020.
        r.raw.words[1] = c.state;
        testing::internal::CaptureStdout();
        ConnEventCallback_slot2(VDSP_UNDEFINED_EVENT, &r);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find(c.line)) << out;
        EXPECT_NE(std::string::npos, out.find("ConnEventCallback from channel 2\n"));
        EXPECT_NE(std::string::npos, out.find("UNdefined Event Received.\n"));
    }
}
