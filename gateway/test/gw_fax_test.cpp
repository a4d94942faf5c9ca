// The fax switch-over of a port with stand-ins for the library and the main board: the
// command's codes on a busy and an idle call, one switch-over per call, T.38 disabled, a
// refused request leaving nothing behind, the completion's set-up thread with its commands,
// addresses and join, and a set-up that fails still being joined.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "gateway/dispatch.h"
#include "gateway/gw_dsp_callbacks.h"
#include "gateway/gw_fax.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_startup.h"
#include "gateway/ipkts.h"
#include "isdn/layer3.h"
#include "platform/board_state.h"
#include "vdsp/ut_log.h"

namespace {

struct Seen {
    std::mutex m;
    std::vector<u8> events;     // fax tone codes sent with event 0x4A
    std::vector<u32> switches;  // connection of each switch-over request
    std::vector<u32> switchIds; // their request ids
    // Describes the latest request alone: true if it carried CheckResult_PEP as its callback.
    bool switchAsync = false;
    std::vector<u8> rows; // pass-through rows sent
    std::vector<u8> redirects;
    std::vector<u32> created;
    std::vector<VdspConnIpParams> ips;
    std::vector<u32> enabled;
    i32 switchResult = VDSP_STATUS_IN_PROGRESS;
    i32 ipResult = 0;
    i32 enableResult = 0;
};
Seen* g_seen = nullptr;

// The request is recorded before switchResult is returned, so a refused switch-over counts in
// switches and switchIds as well.
i32 fSwitch(u32 conId, const VdspT38Options* opts, const VdspRequest* req)
{
    std::lock_guard<std::mutex> l(g_seen->m);
    EXPECT_EQ(nullptr, opts); // the library's own options
    g_seen->switches.push_back(conId);
    g_seen->switchIds.push_back(req ? req->requestId : 0);
    g_seen->switchAsync = req && req->callback == CheckResult_PEP;
    return g_seen->switchResult;
}
i32 fSetIp(u32, const VdspConnIpParams* ip, const VdspRequest* req)
{
    std::lock_guard<std::mutex> l(g_seen->m);
    EXPECT_TRUE(req && !req->callback); // blocking
    // Stored by value, so the test can look at the parameters after the set-up call has returned.
    g_seen->ips.push_back(*ip);
    return g_seen->ipResult;
}
i32 fEnable(u32 conId, const VdspRequest*)
{
    std::lock_guard<std::mutex> l(g_seen->m);
    g_seen->enabled.push_back(conId);
    return g_seen->enableResult;
}
i32 fRow(u8, u8 row)
{
    std::lock_guard<std::mutex> l(g_seen->m);
    g_seen->rows.push_back(row);
    return 0;
}
i32 fRedirect(u8 row)
{
    std::lock_guard<std::mutex> l(g_seen->m);
    g_seen->redirects.push_back(row);
    return 0;
}
i32 fCreate(u8 port)
{
    std::lock_guard<std::mutex> l(g_seen->m);
    g_seen->created.push_back(port);
    // The new connection gets the port's own number, the same numbering SetUp uses, so connection
    // and port can be compared directly.
    gw_port(port).g_uiConId = port;
    return 0;
}
void fEvent(u32, u8 code, u16 length, const u8* data, const char*)
{
    std::lock_guard<std::mutex> l(g_seen->m);
    EXPECT_EQ(IPKTS_EVT_FAX_TONE, code);
    // A fatal assertion returns from the function, so data[0] is read only when there is exactly
    // one byte.
    ASSERT_EQ(1, length);
    g_seen->events.push_back(data[0]);
}

class Fax : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen = new Seen();
        // Cleared first, so a port number written by an earlier test cannot turn up as a source
        // port in this one.
        for (u32 p = 0; p < GW_MAX_PORTS; p++)
            memset(gw_port(p).g_wLocalRTPPort, 0, sizeof gw_port(p).g_wLocalRTPPort);
        saved_ = g_faxLib;
        // The initialisers go by position and must follow the member order of GwFaxLib.
        g_faxLib = {fSwitch, fSetIp, fEnable, fRow, fRedirect, fCreate, fEvent};
        GW_SetBoardSize(2); // four ports
        GW_ResetPortState(GW_MAX_PORTS);
        for (u32 p = 0; p < GW_MAX_PORTS; p++) {
            // Connection n belongs to port n, which lets the tests check a recorded connection
            // against the port number.
            gw_port(p).g_uiConId = (i32)p;
            gw_port(p).g_FaxIPUDPFlag = 0;
            gw_port(p).g_udtrace = 0;
            gw_port(p).g_udsetch = 0;
        }
        for (auto& cb : l3cb)
            cb.state = 10; // active calls
        g_T38Enable = 1;
        g_uConnectPort = 1;
        g_dwLocalIpAddr = inet_addr("10.10.10.253");
        gw_port(2).g_wLocalRTPPort[0] = htons(8010);
        gw_port(2).g_wLocalRTPPort[1] = htons(8012);
        // The tree is created once and stays for the following tests, so a test that leaves a
        // request pending should complete it to get its record out again.
        if (!pstTree_g)
            pstTree_g = UT_CreateAVLTree();
        sev_ = aucSeverity_g[UT_MOD_APP];
        aucSeverity_g[UT_MOD_APP] = 0;
    }
    void TearDown() override
    {
        aucSeverity_g[UT_MOD_APP] = sev_;
        g_faxLib = saved_;
        delete g_seen;
        g_seen = nullptr;
    }
    // Sends a one-byte tone command and drops what it prints. Google Test allows one stdout
    // capture at a time, so neither this nor complete() may be called while a test has its own
    // capture open.
    static void cmd(u32 port, u8 code)
    {
        testing::internal::CaptureStdout();
        Fax_Tone_Control(port, &code, 1);
        testing::internal::GetCapturedStdout();
    }
    // Ticks of the service pass's fax step until the port's thread handed itself over.
    static bool waitFlag(u8 port, u8 want)
    {
        // Polls every 10 ms for at most 500 rounds, about 5 seconds. It only reads the flag;
        // joining the thread is left to the caller.
        for (int i = 0; i < 500; i++) {
            if (gw_port(port).g_FaxIPUDPFlag.load() == want)
                return true;
            usleep(10000);
        }
        return false;
    }
    // Plays the library's part by calling the completion callback for the port's pending request.
    // Status 0 starts the set-up thread, a failure does not.
    static void complete(u32 port, i32 status)
    {
        // Read before the call, because the completion sets the field back to -1.
        i32 id = gw_port(port).iT38LocalSwitchReqId;
        testing::internal::CaptureStdout();
        CheckResult_PEP(port, 0, status, nullptr, 0, (u32)id);
        testing::internal::GetCapturedStdout();
    }
    GwFaxLib saved_{};
    u8 sev_ = 6;
};

} // namespace

TEST_F(Fax, AnIdleCallIgnoresEveryCode)
{
    l3cb[1].state = 0;
    // The casts give all elements one type, without which the loop could not deduce its
    // initializer list.
    for (u8 code : {(u8)eLOCAL_CNG, (u8)eLOCAL_ANS, (u8)eLOCAL_V21, (u8)GW_FAX_COMPLETE})
        cmd(1, code);
    EXPECT_TRUE(g_seen->events.empty());
    EXPECT_TRUE(g_seen->switches.empty());
    // 0xFF is the value of a call that has not been switched; a switch-over would have made it 1.
    EXPECT_EQ(0xFF, gw_port(1).bAppModeChange);
    EXPECT_EQ(0, gw_port(1).bAppSwitchToT38);
}

TEST_F(Fax, EmptyOrOtherCodesDoNothing)
{
    testing::internal::CaptureStdout();
    // With length 0 there is no code to read, so the null pointer must not be followed.
    Fax_Tone_Control(1, nullptr, 0);
    u8 code = 0xFE;
    Fax_Tone_Control(1, &code, 1);
    Fax_Tone_Control(9, &code, 1); // no such port
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(g_seen->events.empty());
    EXPECT_TRUE(g_seen->switches.empty());
}

TEST_F(Fax, CallingToneCreatesAMissingConnectionOnly)
{
    // -1 marks a port without a connection. Port 0 keeps the one from SetUp, so only port 1 may
    // appear in created.
    gw_port(1).g_uiConId = -1;
    cmd(1, eLOCAL_CNG);
    cmd(0, eLOCAL_CNG); // has one
    EXPECT_EQ(std::vector<u32>{1}, g_seen->created);
    EXPECT_TRUE(g_seen->switches.empty());
    EXPECT_TRUE(g_seen->events.empty());
}

// Each case runs on its own port, 0 to 2, and so on a call that has not switched yet. The local
// answer tone reports GW_FAX_COMPLETE on every trigger, but GW_FAX_SWITCHED only with the one real
// switch-over; the other two codes are silent the second time.
TEST_F(Fax, EachTriggerSwitchesOncePerCall)
{
    struct Case {
        u8 code;
        std::vector<u8> first;  // events of the first trigger
        std::vector<u8> second; // of the same code again after the switch-over
    } cases[] = {
        {eLOCAL_ANS, {GW_FAX_COMPLETE, GW_FAX_SWITCHED}, {GW_FAX_COMPLETE}},
        {eLOCAL_V21, {GW_FAX_SWITCHED}, {}},
        {GW_FAX_COMPLETE, {GW_FAX_SWITCHED}, {}},
    };
    u8 port = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        g_seen->events.clear();
        cmd(port, c.code);
        EXPECT_EQ(c.first, g_seen->events);
        ASSERT_EQ(1u, g_seen->switches.size());
        EXPECT_EQ(port, g_seen->switches[0]);
        EXPECT_TRUE(g_seen->switchAsync);
        EXPECT_EQ(1, gw_port(port).bAppModeChange);
        EXPECT_EQ(1, gw_port(port).bAppSwitch);
        EXPECT_EQ(1, gw_port(port).bAppSwitchToT38);
        EXPECT_EQ((i32)g_seen->switchIds[0], gw_port(port).iT38LocalSwitchReqId);
        // The request's record stays in the tree under its request id until the completion
        // arrives.
        EXPECT_NE(nullptr, UT_SearchInAVLTree(pstTree_g, g_seen->switchIds[0]));

        g_seen->events.clear();
        for (u8 again : {(u8)eLOCAL_ANS, (u8)eLOCAL_V21, (u8)GW_FAX_COMPLETE})
            if (again == c.code)
                cmd(port, again);
        EXPECT_EQ(c.second, g_seen->events);
        EXPECT_EQ(1u, g_seen->switches.size());
        // the record goes with a failed completion (no set-up thread then)
        complete(port, -68006);
        EXPECT_EQ(nullptr, UT_SearchInAVLTree(pstTree_g, g_seen->switchIds[0]));
        EXPECT_EQ(0, gw_port(port).bAppSwitch);
        EXPECT_EQ(-1, gw_port(port).iT38LocalSwitchReqId);
        // Emptied so that the size of 1 and index 0 checked in the next case belong to that case's
        // own request.
        g_seen->switches.clear();
        g_seen->switchIds.clear();
        port++;
    }
    // All three completions failed, so no set-up may have given a connection its addresses.
    EXPECT_TRUE(g_seen->ips.empty());
}

TEST_F(Fax, WithT38DisabledThePortIsMarkedSwitchedAndNothingIsSent)
{
    g_T38Enable = 0;
    cmd(2, eLOCAL_V21);
    EXPECT_TRUE(g_seen->switches.empty());
    EXPECT_TRUE(g_seen->events.empty());
    // The mode flag is set although no request went out, while bAppSwitchToT38 stays 0 and no
    // request id is kept.
    EXPECT_EQ(1, gw_port(2).bAppModeChange);
    EXPECT_EQ(0, gw_port(2).bAppSwitchToT38);
    EXPECT_EQ(-1, gw_port(2).iT38LocalSwitchReqId);
}

TEST_F(Fax, ARefusedSwitchOverLeavesNothingBehindAndTheNextTriggerTriesAgain)
{
    g_seen->switchResult = VDSP_ERR_INVALID_CONNID;
    cmd(3, eLOCAL_ANS);
    ASSERT_EQ(1u, g_seen->switches.size());
    u32 id = g_seen->switchIds[0];
    EXPECT_EQ(nullptr, UT_SearchInAVLTree(pstTree_g, id)); // the record is freed
    EXPECT_EQ(0, gw_port(3).bAppSwitch);
    EXPECT_EQ(0, gw_port(3).bAppSwitchToT38); // connects are not refused for a switch that never was
    EXPECT_EQ(-1, gw_port(3).iT38LocalSwitchReqId);
    // Anything but 1 leaves the call open for another attempt, which the last part of this test
    // makes.
    EXPECT_NE(1, gw_port(3).bAppModeChange);
    // The answer tone's first event goes out before the request is made; GW_FAX_SWITCHED would
    // follow only an accepted one.
    EXPECT_EQ(std::vector<u8>{GW_FAX_COMPLETE}, g_seen->events);

    // Preset to a value that is neither an id nor -1, so the check proves the refused request
    // wrote to it.
    i32 out = 5;
    EXPECT_EQ(-1, SendSwitchToT38(3, &out, 1));
    EXPECT_EQ(-1, out);

    // A result of 0 counts as accepted, just like VDSP_STATUS_IN_PROGRESS in the other tests.
    g_seen->switchResult = 0;
    cmd(3, eLOCAL_V21);
    // Two refused requests, one by command and one by the direct call, come before this one, so
    // the accepted id is at index 2.
    ASSERT_EQ(3u, g_seen->switches.size());
    EXPECT_EQ(1, gw_port(3).bAppModeChange);
    EXPECT_EQ((i32)g_seen->switchIds[2], gw_port(3).iT38LocalSwitchReqId);
    // Takes the accepted request's record out of the tree, which outlives this test.
    complete(3, -68006);
}

// The connect port picks the stream, counted from 0: 1 gives stream 0 and port 8010, 2 gives
// stream 1 and port 8012, and 0 falls back to stream 0. With udtrace set, six redirect and report
// rows must come before the three fax rows, and the direction g_ud_dir is sent once.
TEST_F(Fax, CompletionSetsUpTheFaxConnectionAndThePassJoinsItOnce)
{
    struct Case {
        u8 connectPort;
        u8 udtrace;
        std::vector<u8> rows;
        u16 ownPort; // the stream's reported RTP port, 0 none
    } cases[] = {
        {1, 0, {PT_FAX_OPTIONS, PT_FAX_LEVEL, PT_FAX_SETUP}, 8010},
        {2,
         1,
         {PT_VOICE_OFF, PT_TDM_REDIRECT_ON, PT_TDM_REDIRECT2_ON, PT_PKT_REDIRECT_ON, PT_PKT_REDIRECT2_ON,
          PT_DIAG_REPORT_ON, PT_FAX_OPTIONS, PT_FAX_LEVEL, PT_FAX_SETUP},
         8012},
        {0, 0, {PT_FAX_OPTIONS, PT_FAX_LEVEL, PT_FAX_SETUP}, 0}, // no connect yet: stream 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.connectPort);
        GW_ResetPortState(GW_MAX_PORTS);
        g_seen->rows.clear();
        g_seen->ips.clear();
        g_seen->enabled.clear();
        g_seen->redirects.clear();
        g_uConnectPort = c.connectPort;
        gw_port(2).g_udtrace = c.udtrace;
        gw_port(2).g_udsetch = 0;
        u8 stream = c.connectPort ? (u8)(c.connectPort - 1) : 0;
        // The third case writes 0, meaning no port of its own, so the expected source port becomes
        // csp_getRelayPort_Remote(2, 0, 0).
        gw_port(2).g_wLocalRTPPort[stream] = htons(c.ownPort);
        cmd(2, eLOCAL_V21);
        complete(2, 0);
        // The request is closed as soon as the completion returns, without waiting for the set-up
        // thread.
        EXPECT_EQ(0, gw_port(2).bAppSwitch);
        EXPECT_EQ(-1, gw_port(2).iT38LocalSwitchReqId);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(waitFlag(2, GW_FAX_SETUP_DONE));
        General_Gateway_SetFaxIPUDP(2); // joins
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(0, gw_port(2).g_FaxIPUDPFlag.load());
        General_Gateway_SetFaxIPUDP(2); // nothing more to join
        EXPECT_EQ(c.rows, g_seen->rows);
        EXPECT_EQ(c.udtrace ? std::vector<u8>{g_ud_dir} : std::vector<u8>{}, g_seen->redirects);
        EXPECT_EQ(c.udtrace, gw_port(2).g_udsetch);
        ASSERT_EQ(1u, g_seen->ips.size());
        const VdspConnIpParams& ip = g_seen->ips[0];
        EXPECT_EQ(htonl(0x10000001), ip.destIp);
        EXPECT_EQ(csp_getRelayPort(2, 0, stream), ip.destPort);
        EXPECT_EQ(g_dwLocalIpAddr, ip.srcIp);
        // The port table holds network byte order but the parameters carry host order, so
        // htons(8010) has to arrive as plain 8010. The two addresses stay in network order.
        EXPECT_EQ(c.ownPort ? c.ownPort : csp_getRelayPort_Remote(2, 0, 0), ip.srcPort);
        EXPECT_EQ(std::vector<u32>{2}, g_seen->enabled);
    }
}

// If setting the addresses fails, the connection must not be enabled, hence 0 calls; if enabling
// fails, that one call has been made. Both ways end in GW_FAX_SETUP_FAILED, and the join brings
// the flag back to 0 so the port can be used again.
TEST_F(Fax, AFailedSetUpIsJoinedToo)
{
    struct Case {
        i32 ip, enable;
        size_t enables;
    } cases[] = {{VDSP_ERR_INVALID_CONNID, 0, 0}, {0, VDSP_ERR_INVALID_CONNID, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        GW_ResetPortState(GW_MAX_PORTS);
        g_seen->enabled.clear();
        // Set before the completion, because the set-up thread it starts reads these results.
        g_seen->ipResult = c.ip;
        g_seen->enableResult = c.enable;
        cmd(1, eLOCAL_V21);
        complete(1, 0);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(waitFlag(1, GW_FAX_SETUP_FAILED));
        General_Gateway_SetFaxIPUDP(1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(0, gw_port(1).g_FaxIPUDPFlag.load());
        EXPECT_EQ(c.enables, g_seen->enabled.size());
    }
}

TEST_F(Fax, TheDispatcherHandsCommand0x60ToTheHandler)
{
    const IpktsCmdRow* row = IPKTS_LookupCmd(IPKTS_CMD_FAX_TONE_CTRL);
    ASSERT_NE(nullptr, row);
    EXPECT_STREQ("hFaxTone", row->name);
    const u8 msg[4] = {IPKTS_CMD_FAX_TONE_CTRL, 0, 1, eLOCAL_V21};
    // The handler gets the data from the fourth byte on, with length 1: just the tone code.
    IpktsCmdCtx ctx{0, 0, msg, msg + 3, 1};
    testing::internal::CaptureStdout();
    row->handler(ctx);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(1u, g_seen->switches.size());
    complete(0, -68006);
}
