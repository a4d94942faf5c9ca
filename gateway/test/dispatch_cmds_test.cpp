// The dispatch of main-board records: which handler takes each code, the port of a command by
// its call ID, records and messages that are refused, and the board commands (restart order
// and notice with their reset causes, LED, MAC changes, upgrade order, board attributes).
#include "gateway/dispatch.h"
#include "gateway/gw_tone.h"
#include "vdsp/vdsp_params.h"
#include "ipkts_test_board.h"
#include "isdn/isdn_services.h"
#include "isdn/isdn_timers.h"
#include "isdn/layer3.h"
#include "isdn/layer3_int.h"

// The tests set this to -1 before an order, so a value still at -1 afterwards means that no
// download was started.
extern int g_iFakeUpgradeMethod; // gw_mgmt_upcalls_fixture.cpp
// Set to 1, it stands for the thread of an earlier order that still runs although g_bDownloading
// is 0.
extern u8 g_oFakeOrderRuns;      // gw_mgmt_upcalls_fixture.cpp

using namespace ipktest;

namespace {

class Dispatch : public Board {};

// These four call ID bytes reach port 0 whatever ID that port holds: PortIsFoundByCallId gives
// port 0 the ID 0x01010101 and still expects 0xDDCCBBAA, the same bytes as a little-endian word,
// to be answered from it.
const Bytes kPort0 = {0xAA, 0xBB, 0xCC, 0xDD};

// Codes 0x0B, 0x1C, 0xBA and 0xFF are expected at hQ931 rather than refused, which goes with the
// second loop: the lookup must give a row for every code.
TEST(DispatchTable, EveryCodeHasItsHandler)
{
    struct Row {
        u8 code;
        const char* handler;
        // Of the rows below, only 0x44, 0x45 and 0x47 expect this flag to be set.
        bool needsConfigured;
    } rows[] = {
        {0x00, "hStatus", false},        {0x01, "hRestart", false},      {0x02, "hIgnore", false},
        {0x03, "hIgnore", false},        {0x04, "hLedFlash", false},     {0x05, "hToneCadence", false},
        {0x06, "hToneFrequency", false}, {0x07, "hBoardAttr", false},    {0x08, "hUpgrade", false},
        {0x09, "hIgnore", false},        {0x0A, "hRavpInfo", false},     {0x1D, "hPolling", false},
        {0x1E, "hRavpRestart", false},   {0x1F, "hCallIdSet", false},    {0x40, "hIgnore", false},
        {0x41, "hIgnore", false},        {0x42, "hConnectVoice", false}, {0x43, "hDisconnectVoice", false},
        {0x44, "hToneRing", true},       {0x45, "hSendTone", true},      {0x46, "hLineAttr", false},
        {0x47, "hDtmf", true},           {0x48, "hDtmfMode", false},     {0x49, "hRtpBand", false},
        {0x4D, "hEchoCancel", false},    {0x56, "hMacChange", false},    {0x60, "hFaxTone", false},
        {0x70, "hRavpMacChange", false}, {0x90, "hStatReq", false},      {0x91, "hLineControl", false},
        {0xA0, "hQ931", false},          {0xA5, "hQ931", false},         {0xB9, "hQ931", false},
        {0xBB, "hBchQuery", false},      {0xBE, "hPppStart", false},     {0xBF, "hPppStop", false},
        {0xC0, "hPppData", false},       {0x0B, "hQ931", false},         {0x1C, "hQ931", false},
        {0xBA, "hQ931", false},          {0xFF, "hQ931", false},
    };
    for (const Row& r : rows) {
        const IpktsCmdRow* row = IPKTS_LookupCmd(r.code);
        // A missing row ends the test here, because the next lines read through the pointer.
        ASSERT_NE(nullptr, row);
        EXPECT_STREQ(r.handler, row->name) << "code " << std::hex << (int)r.code;
        EXPECT_EQ(r.needsConfigured, row->needsConfigured) << "code " << std::hex << (int)r.code;
    }
    // The counter is an int: a u8 would wrap from 255 to 0 and the loop would never end.
    for (int c = 0; c < 256; c++)
        EXPECT_NE(nullptr, IPKTS_LookupCmd((u8)c)) << c;
}

// Event 0xBB is the probe. It is answered with 0xBC under the call ID of the port that was found,
// so the answer itself shows which port the dispatcher chose.
TEST_F(Dispatch, PortIsFoundByCallId)
{
    gw_port(1).g_dwCallID = 0x11111111;
    gw_port(2).g_dwCallID = 0x11111111; // a call ID of two ports is taken for the lower one
    gw_port(6).g_dwCallID = 0x66666666;
    // Port 2 is blocked, so an answer from it would not be sent: the answer with 0x11111111
    // comes from port 1.
    g_oBlkChannel[2] = 2;
    struct Row {
        u32 callId;
        int port; // -1 dropped
    } rows[] = {{0x11111111, 1}, {0x66666666, 6}, {0xDDCCBBAA, 0}, {0x12345678, -1}, {IPKTS_REG_CALLID, 0}};
    for (const Row& r : rows) {
        // Port 0 holds the registration ID only for the row that sends it. In the other rows
        // 0x01010101 matches none of the IDs sent, so 0x12345678 really has no port to go to.
        gw_port(0).g_dwCallID = r.port == 0 && r.callId == IPKTS_REG_CALLID ? IPKTS_REG_CALLID : 0x01010101;
        // Empties the list of sent messages, so that the next call returns only what this row's
        // record caused.
        All();
        deliver(ipkts(callIdBytes(r.callId), 0, 0xBB, {}));
        std::vector<Sent> out = All();
        if (r.port < 0) {
            EXPECT_EQ(0u, out.size()) << std::hex << r.callId;
            continue;
        }
        ASSERT_EQ(1u, out.size()) << std::hex << r.callId;
        EXPECT_EQ(gw_port(r.port).g_dwCallID, out[0].callId()) << std::hex << r.callId;
        EXPECT_EQ(0xBC, out[0].evt()) << std::hex << r.callId;
    }
    // The blocking state is global and is taken back by hand, or port 2 would stay blocked after
    // this test.
    g_oBlkChannel[2] = 0;
}

// An LED order with order byte 1 is the probe: a record that is taken turns g_oLedControl from 0
// to 1, a dropped one leaves it at 0.
TEST_F(Dispatch, RecordsAndMessagesThatDoNotFitAreDropped)
{
    const Bytes led = ipkts(kPort0, 0, 0x04, {0, 1});
    struct Row {
        const char* name;
        Bytes rec;
        i32 length; // bytes received; -1 the record's own size
        bool taken;
    } rows[] = {
        {"command", record(led), -1, true},
        {"request", record(led, PT_MSGQ_OBJ_PROT_RX, MPPPReq), -1, true},
        {"reply", record(led, PT_MSGQ_OBJ_PROT_RX, MPPPRep), -1, true},
        {"another sender", record(led, PT_MSGQ_OBJ_PROT_TX), -1, false},
        {"an event", record(led, PT_MSGQ_OBJ_PROT_RX, MPPPEvt), -1, false},
        {"a general reply", record(led, PT_MSGQ_OBJ_PROT_RX, GenRep), -1, false},
        {"area longer than received", record(Bytes(led.begin(), led.end() - 1)), -1, false},
        {"no header", record(Bytes(led.begin(), led.begin() + 8)), -1, false},
        {"record cut short", record(led), (i32)record(led).size() - 1, false},
        {"no record header", record(led), 3, false},
    };
    for (const Row& r : rows) {
        g_oLedControl = 0;
        // The buffer is larger than any record here and zero behind it, so only the length
        // argument says how much was received. In the last two rows the record is whole in memory
        // but the length claims one byte less, or just 3 bytes.
        Bytes buf(1024, 0);
        memcpy(buf.data(), r.rec.data(), r.rec.size());
        Process_IPKTS_Msg(buf.data(), r.length < 0 ? (i32)r.rec.size() : r.length);
        EXPECT_EQ(r.taken ? 1 : 0, g_oLedControl) << r.name;
    }
}

TEST_F(Dispatch, BoardCommandsReachTheirHandlers)
{
    // LED flash: the second area byte is the order
    deliver(ipkts(kPort0, 0, 0x04, {0, 1}));
    EXPECT_EQ(1, g_oLedControl);
    // The first byte is 1 and the second 0, so a handler that read the wrong byte would leave the
    // LED on.
    deliver(ipkts(kPort0, 0, 0x04, {1, 0}));
    EXPECT_EQ(0, g_oLedControl);
    deliver(ipkts(kPort0, 0, 0x04, {1})); // no order byte
    EXPECT_EQ(0, g_oLedControl);

    // PPP start takes the port
    gw_port(3).g_dwCallID = 0x03030303;
    deliver(ipkts(callIdBytes(0x03030303), 0, 0xBE, {}));
    // The call ID belongs to port 3, and that port number is what the PPP start must leave here.
    EXPECT_EQ(3, g_PPPch);
    deliver(ipkts(callIdBytes(0x03030303), 0, 0xC0, {})); // empty PPP data is refused

    // status request
    deliver(ipkts(kPort0, 0, 0x00, {}));
    std::vector<Sent> out = All();
    // Exactly one message also shows that the LED and PPP commands above have sent nothing.
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(0x00, out[0].evt());

    // ignored and not-yet-built commands leave nothing behind
    for (u8 code : {0x02, 0x03, 0x09, 0x40, 0x41, 0x05, 0x06, 0x42, 0x43, 0x44, 0x60, 0x90, 0x91})
        deliver(ipkts(kPort0, 0, code, {1, 2, 3}));
    EXPECT_EQ(0u, All().size());
    EXPECT_EQ(0, g_restarts);
}

TEST_F(Dispatch, LineAttributesStartFixedTeiOncePerLineOnEvenPorts)
{
    gw_port(2).g_dwCallID = 0x02020202;
    gw_port(3).g_dwCallID = 0x03030303;
    // Element 0x3D with one value byte: 0 asks for a fixed TEI, 1 for an automatic one.
    const Bytes fixedTei = {0x3D, 1, 0};
    deliver(ipkts(callIdBytes(0x03030303), 0, 0x46, fixedTei));
    // The link start is asked for even on the odd port; only the TEI assignment is left to the
    // even one.
    EXPECT_EQ(1, G_link_est_start);
    EXPECT_EQ(0xFF, g_oL2TeiModeFlag[1]) << "an odd port never starts the assignment";
    deliver(ipkts(callIdBytes(0x02020202), 0, 0x46, fixedTei));
    EXPECT_EQ(0, g_oL2TeiMode[1]);
    EXPECT_EQ(0, g_oL2TeiModeFlag[1]);
    EXPECT_EQ(0xFF, g_oL2TeiModeFlag[0]);
    // automatic TEI on line 0: no assignment started
    deliver(ipkts(kPort0, 0, 0x46, {0x3D, 1, 1}));
    EXPECT_EQ(1, g_oL2TeiMode[0]);
    EXPECT_EQ(0xFF, g_oL2TeiModeFlag[0]);
}

// Restart orders and notices of the main board 10.0.0.2 / 0a0b0c0d0e0f.
class Restarts : public Board {
protected:
    // The table tests call this again for each row. It has to bring back the flags and the
    // parameter store, because rows that expect an absent reset cause follow rows that wrote one.
    void SetUp() override
    {
        Board::SetUp();
        snprintf(g_szRAVPMacAddr, sizeof g_szRAVPMacAddr, "0a0b0c0d0e0f");
        // The binary MAC is derived from the text, so both forms name the same board that kByMac
        // carries.
        MacStrtoHex(g_oRAVPMacAddr, g_szRAVPMacAddr);
        // The board starts out configured, so a registration shows as this flag falling to 0.
        g_bSetCallID = 1;
        g_bSetCadence = 1;
    }
};

// Element 0x23 with the six bytes of the main board's MAC, which identifies the sender of an
// order.
const Bytes kByMac = {0x23, 6, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
// Names the sender by address instead: element 0x2D with value 2, then element 0x24 with 10.0.0.2.
const Bytes kByIp = {0x2D, 1, 2, 0x24, 4, 10, 0, 0, 2};

// An element area is a plain run of type, length and value, so two areas set one behind the other
// form a valid longer one.
Bytes join(const Bytes& a, const Bytes& b)
{
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// An order counts only when it names the known main board and is not meant for another board. It
// then restarts the board if the DSP has a connection or the own address changes. With no
// connection, or with a nonzero byte in element 0x77, the board only registers again, with start
// point 1.
TEST_F(Restarts, RestartOrder)
{
    struct Row {
        const char* name;
        Bytes area;
        u8 useDirect;
        bool dspConnection;
        int restarts;
        const char* cause;
        u8 startPoint; // after a registration without reset (0: unchanged)
    } rows[] = {
        {"calls on the DSP", kByMac, 0, true, 1, "11", 0},
        {"no DSP connection", kByMac, 0, false, 0, "<absent>", 1},
        {"soft restart with calls up", join(kByMac, {0x77, 4, 0, 1, 0, 0}), 0, true, 0, "<absent>", 1},
        {"soft element without calls", join(kByMac, {0x77, 4, 0, 0, 0, 0}), 0, true, 1, "11", 0},
        {"by address", kByIp, 0, false, 0, "<absent>", 1},
        {"by another address", {0x2D, 1, 2, 0x24, 4, 10, 0, 0, 3}, 0, true, 0, "<absent>", 0},
        {"by another main board's MAC", {0x23, 6, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x10}, 0, true, 0, "<absent>", 0},
        {"without sender", {}, 0, true, 0, "<absent>", 0},
        {"for another board", join({0x01, 6, 0, 0x11, 0x22, 0x33, 0x44, 0x99}, kByMac), 0, true, 0, "<absent>", 0},
        {"new own address", join(kByMac, {0x02, 4, 10, 0, 0, 66}), 1, false, 1, "11", 0},
    };
    for (const Row& r : rows) {
        SetUp();
        g_blUseDirectSend = r.useDirect;
        // A connection ID of -1 means that the port has no DSP connection; one connected port is
        // enough for the restart.
        gw_port(2).g_uiConId = r.dspConnection ? 2 : -1;
        deliver(ipkts(callIdBytes(0x12345678), 0, 0x01, r.area)); // port 0 whatever the call ID
        EXPECT_EQ(r.restarts, g_restarts) << r.name;
        EXPECT_EQ(r.cause, key("RESETCAUSE")) << r.name;
        // Rows with 0 rely on SetUp having put the start point back to 0, so the same comparison
        // covers both cases.
        EXPECT_EQ(r.startPoint, g_oStartPoint) << r.name;
        if (r.startPoint) {
            EXPECT_EQ(0, g_bSetCallID) << r.name;
            // Process_VexaRegIPKTS counts down before it tests for zero, so a value of 1 becomes 0
            // and registers in that same pass.
            EXPECT_EQ(1, RetrySec) << r.name << ": the next pass registers";
        }
        if (r.restarts) {
            EXPECT_EQ(0, g_bWatchdog) << r.name;
        }
    }
    // These two checks read what the last row left in the store, so the row with the new own
    // address must stay last.
    EXPECT_EQ("10.0.0.66", key("IF0IPADDRESS"));
    EXPECT_EQ("YES", key("DIRECTSEND"));
}

TEST_F(Restarts, SoftRestartReportsBusyPortsInTheNextRegistration)
{
    gw_port(1).g_uiConId = 1;
    // Eight bytes, one for each port, with port 1 marked busy. The nonzero byte turns the restart
    // into a soft one although port 1 has a DSP connection.
    deliver(ipkts(kPort0, 0, 0x01, join(kByMac, {0x77, 8, 0, 1, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(0, g_restarts);
    // The mark on port 0 is the one that Reg_IPKTS_Msg tests before it adds element 0x77 to the
    // registration.
    EXPECT_EQ(1, gw_port(0).g_aucSoftRestartChan);
    Process_VexaRegIPKTS();
    std::vector<Sent> out = All();
    ASSERT_EQ(1u, out.size());
    Bytes area = out[0].area();
    u8 len = 0;
    const u8* busy = IPKTS_GetIE(area.data(), (u16)area.size(), 0x77, &len);
    ASSERT_NE(nullptr, busy);
    // One byte for each of the eight ports. The values come from L3_GetState, not from the
    // connection ID set above, and only their number is checked.
    EXPECT_EQ(8, len);
    const u8* sp = IPKTS_GetIE(area.data(), (u16)area.size(), 0x32, &len);
    ASSERT_NE(nullptr, sp);
    // Element 0x32 carries the start point, here the 1 that the restart order left in
    // g_oStartPoint.
    EXPECT_EQ(1, sp[0]);
}

// A notice by address makes the board register again at once. One by MAC does so only if its reset
// count differs from the stored one or the board is not configured. Element 0x33 with value 1
// restarts the board in both cases, and element 0x49 limits the notice to a range of last MAC
// bytes.
TEST_F(Restarts, MainBoardRestartNotice)
{
    struct Row {
        const char* name;
        Bytes area;
        u8 setCallId;
        const char* storedCount;
        int restarts;
        const char* cause;
        bool registers;
    } rows[] = {
        {"by address", kByIp, 1, nullptr, 0, "<absent>", true},
        {"by address, default own address", join(kByIp, {0x33, 1, 1}), 1, nullptr, 1, "22", false},
        {"by another address", {0x2D, 1, 2, 0x24, 4, 10, 0, 0, 3}, 1, nullptr, 0, "<absent>", false},
        {"outside the MAC range", join({0x49, 2, 0x60, 0x70}, kByIp), 1, nullptr, 0, "<absent>", false},
        {"inside the MAC range", join({0x49, 2, 0x50, 0x57}, kByIp), 1, nullptr, 0, "<absent>", true},
        {"a MAC range of one byte", join({0x49, 1, 0x50}, kByIp), 1, nullptr, 0, "<absent>", false},
        {"by MAC, new reset count", join(kByMac, {0x2B, 2, 0, 9}), 1, "0008", 0, "<absent>", true},
        {"by MAC, same count, configured", join(kByMac, {0x2B, 2, 0, 8}), 1, "0008", 0, "<absent>", false},
        {"by MAC, same count, unconfigured", join(kByMac, {0x2B, 2, 0, 8}), 0, "0008", 0, "<absent>", true},
        {"by MAC, without count", kByMac, 1, "0008", 0, "<absent>", false},
        {"by MAC, default own address", join(kByMac, {0x33, 1, 1}), 1, "0008", 1, "22", false},
    };
    for (const Row& r : rows) {
        SetUp();
        g_bSetCallID = r.setCallId;
        // Any ID other than the registration one will do; it makes the return to IPKTS_REG_CALLID
        // visible below.
        gw_port(0).g_dwCallID = 0x01020304;
        // The store must be filled after SetUp. The count is four hexadecimal digits, so the bytes
        // 0, 8 match "0008" and 0, 9 do not.
        if (r.storedCount)
            ConfigSetParam("RESETCOUNT", r.storedCount);
        deliver(ipkts(kPort0, 0, 0x1E, r.area));
        EXPECT_EQ(r.restarts, g_restarts) << r.name;
        EXPECT_EQ(r.cause, key("RESETCAUSE")) << r.name;
        if (r.restarts) {
            // A restart caused by element 0x33 goes along with the default own address in the
            // store.
            EXPECT_EQ("10.1.1.1", key("IF0IPADDRESS")) << r.name;
        }
        // A main board's notice leaves start point 2, where a restart order leaves 1.
        EXPECT_EQ(r.registers ? 2 : 0, g_oStartPoint) << r.name;
        if (r.registers) {
            EXPECT_EQ(IPKTS_REG_CALLID, gw_port(0).g_dwCallID) << r.name;
            EXPECT_EQ(0, g_bSetCallID) << r.name;
            // The wait depends on the last byte of the board's own MAC, 0x57: 87 % 5 is 2, so 2 *
            // 100 + 100 gives 300. Boards with other last bytes get 100 to 500, which spreads
            // their registrations. The same byte is the upper end of the range 0x50 to 0x57 above,
            // so that end belongs to the range.
            EXPECT_EQ((0x57 % 5) * 100 + 100, RetrySec) << r.name;
        }
    }
}

// An own MAC of all zeros, of all ones or with only five bytes is refused without a restart. A
// valid one is stored and restarts the board, with no reset cause written.
TEST_F(Dispatch, MacChanges)
{
    deliver(ipkts(kPort0, 0, 0x56, {0x01, 6, 0, 0, 0, 0, 0, 0}));
    deliver(ipkts(kPort0, 0, 0x56, {0x01, 6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
    deliver(ipkts(kPort0, 0, 0x56, {0x01, 5, 2, 0, 0, 0, 1}));
    EXPECT_EQ(0, g_restarts);
    deliver(ipkts(kPort0, 0, 0x56, {0x01, 6, 0x02, 0x00, 0x00, 0xab, 0xcd, 0xef}));
    EXPECT_EQ(1, g_restarts);
    EXPECT_EQ("02:00:00:ab:cd:ef", key("IF0MAC"));
    EXPECT_EQ("<absent>", key("RESETCAUSE"));

    deliver(ipkts(kPort0, 0, 0x70, {0x01, 6, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x11}));
    // The main board's MAC is kept as plain digits without colons, unlike the own MAC above, and
    // the text, the store and the binary form must all follow the change.
    EXPECT_STREQ("0a0b0c0d0e11", g_szRAVPMacAddr);
    EXPECT_EQ("0a0b0c0d0e11", key("RAVPMACADDRESS"));
    EXPECT_EQ(0x11, g_oRAVPMacAddr[5]);
}

// The stored mode depends on the method: value 1 in element 0x03 gives FIXED for TFTP and PASV for
// FTP, while value 0, or method 3, writes no mode. Method 3 is stored as FTP but still handed over
// as 3.
TEST_F(Dispatch, UpgradeOrderIsStored)
{
    // The download itself is not started here: the order hands over its method.
    struct Row {
        const char* name;
        Bytes area;
        const char* method;
        const char* mode;
        int started;
    } rows[] = {
        {"tftp fixed", {0x01, 4, 10, 0, 0, 50, 0x02, 3, 'a', '.', 'b', 0x04, 1, 1, 0x03, 1, 1}, "TFTP", "FIXED", 1},
        {"ftp passive", {0x01, 4, 10, 0, 0, 50, 0x02, 3, 'a', '.', 'b', 0x04, 1, 2, 0x03, 1, 1}, "FTP", "PASV", 2},
        {"ftp active", {0x01, 4, 10, 0, 0, 50, 0x02, 3, 'a', '.', 'b', 0x04, 1, 2, 0x03, 1, 0}, "FTP", "<absent>", 2},
        {"method 3", {0x01, 4, 10, 0, 0, 50, 0x02, 3, 'a', '.', 'b', 0x04, 1, 3, 0x03, 1, 1}, "FTP", "<absent>", 3},
    };
    for (const Row& r : rows) {
        SetUp();
        g_iFakeUpgradeMethod = -1;
        deliver(ipkts(kPort0, 0, 0x08, r.area));
        EXPECT_EQ(r.started, g_iFakeUpgradeMethod) << r.name;
        EXPECT_EQ("10.0.0.50", key("UPGR_SERV")) << r.name;
        EXPECT_EQ("a.b", key("UPGR_FILENAME")) << r.name;
        EXPECT_EQ(r.method, key("UPGR_METHOD")) << r.name;
        EXPECT_EQ(r.mode, key("UPGR_MODE")) << r.name;
        EXPECT_EQ("YES", key("UPGRADE")) << r.name;
        // The order sets the stored reset count back to zero, as Parse_CallID_Set does for a new
        // main board's MAC.
        EXPECT_EQ("0000", key("RESETCOUNT")) << r.name;
        EXPECT_EQ(0, g_bWatchdog) << r.name << ": watchdog off for the download";
    }

    // a file name longer than its field refuses the order
    SetUp();
    Bytes area = {0x02, 200};
    // Two header bytes and 200 characters make 202, so the element is complete and only the length
    // of the name can be the reason for the refusal.
    area.resize(202, 'x');
    g_iFakeUpgradeMethod = -1;
    deliver(ipkts(kPort0, 0, 0x08, area));
    EXPECT_EQ("<absent>", key("UPGRADE"));
    // A refused order must leave the watchdog running, since no download follows.
    EXPECT_EQ(1, g_bWatchdog);
    EXPECT_EQ(-1, g_iFakeUpgradeMethod);
}

// A second order while a download runs, or while the first order's thread waits between its
// attempts, starts nothing and leaves the running order's keys as they are.
TEST_F(Dispatch, UpgradeOrderWhileADownloadRunsIsRefused)
{
    const Bytes area = {0x01, 4, 10, 0, 0, 50, 0x02, 3, 'a', '.', 'b', 0x04, 1, 1, 0x03, 1, 1};
    struct Row {
        const char* name;
        // Each flag alone must be enough to refuse the order, so the rows never set both.
        u8 downloading, orderRuns;
    } rows[] = {{"a download runs", 1, 0}, {"an order's thread runs", 0, 1}};
    for (const Row& r : rows) {
        SetUp();
        // Stands for the key of the running order. The refused order carries the name "a.b", which
        // must not replace it.
        ConfigSetParam("UPGR_FILENAME", "first.rom");
        g_bDownloading = r.downloading;
        g_oFakeOrderRuns = r.orderRuns;
        g_iFakeUpgradeMethod = -1;
        deliver(ipkts(kPort0, 0, 0x08, area));
        // Both flags are cleared before the checks, so neither reaches the next row or the last
        // order below.
        g_bDownloading = 0;
        g_oFakeOrderRuns = 0;
        EXPECT_EQ(-1, g_iFakeUpgradeMethod) << r.name;
        EXPECT_EQ("first.rom", key("UPGR_FILENAME")) << r.name;
        EXPECT_EQ("<absent>", key("UPGRADE")) << r.name;
    }
    g_iFakeUpgradeMethod = -1;
    // There is no SetUp before this order, which shows that the refusal leaves nothing behind that
    // would block a later one.
    deliver(ipkts(kPort0, 0, 0x08, area));
    EXPECT_EQ(1, g_iFakeUpgradeMethod) << "taken once nothing runs";
}

TEST_F(Dispatch, BoardAttributesStayInsideTheirTables)
{
    // 255 is the largest value the length byte can hold. Each level equals its own position, so a
    // table entry shows which byte it came from.
    Bytes levels = {0x19, 255};
    for (int i = 0; i < 255; i++)
        levels.push_back((u8)i);
    Bytes area = levels;
    // The container 0x7F holds three sub-elements of 3, 3 and 4 bytes, which make up its length of
    // 10. The last one gives the cabinet number, high byte first: 1, 2 becomes 0x0102.
    Bytes more = {0x3D, 1, 0, 0x47, 4, 4, 0, 1, 0, 0x2F, 2, 9, 7, 0x7F, 10, 1, 1, 1, 6, 1, 1, 8, 2, 0x01, 0x02};
    area.insert(area.end(), more.begin(), more.end());
    // The fill value tells entries that were written from those left alone; entry 0 must still
    // hold it afterwards.
    for (u16& e : g_sIPKTSToneRingTbl)
        e = 0xEEEE;
    deliver(ipkts(kPort0, 0, 0x07, area));
    EXPECT_EQ(0xEEEE, g_sIPKTSToneRingTbl[0]);
    EXPECT_EQ(1, g_sIPKTSToneRingTbl[1]);
    EXPECT_EQ(9, g_sIPKTSToneRingTbl[49]); // DTMF levels come after the table
    EXPECT_EQ(81, g_sIPKTSToneRingTbl[81]);
    for (int l = 0; l < 4; l++)
        EXPECT_EQ(0, g_oL2TeiMode[l]) << "line " << l;
    EXPECT_EQ(30, g_oCompCodecPacketizaton);
    EXPECT_EQ(20, g_o711Packetizaton);
    // Element 0x2F carries both DTMF levels, 9 for the PCM side and 7 for the RTP side.
    EXPECT_EQ(9, g_oDefaultPCM_HDTMFLevel);
    EXPECT_EQ(7, g_oDefaultRTP_HDTMFLevel);
    EXPECT_EQ(9, gw_port(5).g_oCurrentGain);
    EXPECT_EQ(1, g_T38Enable);
    EXPECT_EQ(1, g_CabinetCheck);
    EXPECT_EQ(0x0102, g_wCabinetNumber);
    for (int l = 0; l < 4; l++)
        g_oL2TeiMode[l] = 0xFF;

    // a cut element ends the walk; nothing behind it is taken
    g_oBaseCodec = 0;
    // The element claims five bytes but only one follows. Its value 3 must not reach g_oBaseCodec.
    deliver(ipkts(kPort0, 0, 0x07, {0x1B, 5, 3}));
    EXPECT_EQ(0, g_oBaseCodec);
}

// Only TEI value 1 means automatic. For DiffServ, 0xFF is no code point but the order to switch it
// off, which leaves the earlier DSCP in place.
TEST_F(Dispatch, BoardAttributesTeiModeAndDiffServ)
{
    struct Row {
        const char* name;
        Bytes area;
        const char* text;     // printed as it stands
        u8 tei;               // g_oL2TeiMode of every line afterwards (0xFF: untouched)
        u8 dscp;              // g_ucDSCP afterwards
        const char* diffServ; // "IF0DIFFSERV" afterwards
    } rows[] = {
        {"automatic TEI", {0x3D, 1, 1}, "****** AutoTeiMode Board base \r\n", 1, 10, "<absent>"},
        {"fixed TEI", {0x3D, 1, 0}, "****** FixedTeiMode Board base \r\n", 0, 10, "<absent>"},
        {"any other TEI value is fixed", {0x3D, 1, 2}, "****** FixedTeiMode Board base \r\n", 0, 10, "<absent>"},
        {"DSCP 46", {0x59, 1, 46}, "DIFF_SERV_PRETAG >>> DSCP = 2e\r\n", 0xFF, 46, "ENABLED"},
        {"DiffServ off keeps the DSCP", {0x59, 1, 0xFF}, "DIFF_SERV_PRETAG >>> DSCP = ff\r\n", 0xFF, 10, "DISABLED"},
    };
    for (const Row& r : rows) {
        SetUp();
        // 10 appears in none of the orders, so finding it afterwards means that the DSCP was not
        // touched.
        g_ucDSCP = 10;
        for (int l = 0; l < 4; l++)
            g_oL2TeiMode[l] = 0xFF;
        // The console text is captured while the order runs, because the printed line is part of
        // what is checked.
        std::string out = consoleOf([&] { deliver(ipkts(kPort0, 0, 0x07, r.area)); });
        EXPECT_NE(std::string::npos, out.find(r.text)) << r.name << ": printed " << out;
        for (int l = 0; l < 4; l++)
            EXPECT_EQ(r.tei, g_oL2TeiMode[l]) << r.name << ", line " << l;
        EXPECT_EQ(r.dscp, g_ucDSCP) << r.name;
        EXPECT_EQ(r.diffServ, key("IF0DIFFSERV")) << r.name;
    }
    for (int l = 0; l < 4; l++)
        g_oL2TeiMode[l] = 0xFF;
    g_ucDSCP = 0;
}

// Element 0x28 gives the DTMF tones of country 0 their on time; only "1" with a nonzero time.
TEST_F(Dispatch, DtmfSendTimeOfTheBoardAttributes)
{
    // The time starts at a value that no row expects. The rows then build on each other without a
    // new SetUp: 8 gives 8 * 10 = 80 ms, the next three orders are refused and leave 80, and 25
    // gives 250 ms.
    GW_SetDtmfOnTime(100);
    struct Row {
        Bytes area;
        u16 onMs;
    } rows[] = {{{0x28, 2, 1, 8}, 80},
                {{0x28, 2, 0, 5}, 80},
                {{0x28, 2, 1, 0}, 80},
                {{0x28, 1, 1}, 80},
                {{0x28, 2, 1, 25}, 250}};
    for (const Row& r : rows) {
        deliver(ipkts(kPort0, 0, 0x07, r.area));
        for (u32 t = GW_DTMF_FIRST_TONE; t <= GW_DTMF_LAST_TONE; t++)
            ASSERT_EQ(r.onMs, astCountryInfoList_g[0].tones[t].seg[0].onMs) << "tone " << t;
    }
}

TEST_F(Dispatch, CabinetCheckReport)
{
    // With the cabinet check off, the call reports 0 and sends nothing.
    g_CabinetCheck = 0;
    EXPECT_EQ(0, Send_CabinetCheck_Msg(3, (const u8*)"abc"));
    EXPECT_EQ(0u, All().size());
    g_CabinetCheck = 1;
    gw_port(0).g_dwCallID = 0x04030201;
    EXPECT_EQ(1, Send_CabinetCheck_Msg(3, (const u8*)"abc"));
    std::vector<Sent> out = All();
    ASSERT_EQ(1u, out.size());
    // The call ID 0x04030201 goes out as its little-endian bytes 1, 2, 3, 4. The lengths nest:
    // three text bytes, 5 for the container with the sub-element's header, and 7 for the whole
    // area.
    EXPECT_EQ(hex(Bytes({1, 2, 3, 4, 0, 2, 0x01, 0, 7, 0x7F, 5, 7, 3, 'a', 'b', 'c'})), hex(out[0].msg));
    // The text is far shorter than the 253 bytes claimed, so the refusal has to come before the
    // text is read.
    EXPECT_EQ(0, Send_CabinetCheck_Msg(253, (const u8*)"x"));
}

TEST_F(Dispatch, MainBoardInformationMovesTheProtocolsSenderCheck)
{
    deliver(ipkts(kPort0, 0, 0x0A, {0x24, 4, 10, 0, 0, 8, 0x26, 4, 255, 255, 0, 0}));
    EXPECT_STREQ("10.0.0.8", g_szRAVPIpAddr);
    EXPECT_EQ("10.0.0.8", key("RAVPIPADDRESS"));
    EXPECT_EQ("255.255.0.0", key("RAVPIPNETMASK"));
    // The protocol keeps address and mask in host order, unlike the application's network-order
    // word, hence the conversion here and the plain 0xFFFF0000 for 255.255.0.0.
    EXPECT_EQ(ntohl(ip("10.0.0.8")), g_ulPtRAVNIPAddr);
    EXPECT_EQ(0xFFFF0000u, g_ulPtRAVNNetMask);
}

TEST_F(Dispatch, Q931CommandsGoToLayer3)
{
    // Layer 3 works on global timers and queues, so they are set up and emptied before it starts;
    // messages left by an earlier test would otherwise still be waiting.
    COM_InitTimers(&L3_TmrBlk, L3_Timer, L3_TIMER_COUNT);
    COM_DiscardQ(&L2TOL3Q);
    for (COM_QUEUE& q : L3TOL2Q)
        COM_DiscardQ(&q);
    L3_Initialize();
    L3_InitCallPara();
    gw_port(2).g_dwCallID = 0x02020202;
    // SETUP: message type 05, bearer capability speech
    deliver(ipkts(callIdBytes(0x02020202), 0, 0xA5, {0x05, 0x04, 0x03, 0x80, 0x90, 0xA3}));
    EXPECT_NE(0, L3_GetState(2));
    // Port 3 shares the line with port 2 and must stay idle, so the call went to the port and not
    // to the line.
    EXPECT_EQ(0, L3_GetState(3));
    for (COM_QUEUE& q : L3TOL2Q)
        COM_DiscardQ(&q);
}

} // namespace

namespace {

// Arbitrary element areas for every command code: nothing is read beyond the bytes received
// (the sanitizer build checks), whatever the lengths inside claim.
TEST_F(Dispatch, ArbitraryMessagesAreReadWithinTheirBytes)
{
    COM_InitTimers(&L3_TmrBlk, L3_Timer, L3_TIMER_COUNT);
    L3_Initialize();
    L3_InitCallPara();
    // A fixed seed gives the same messages in each run, so a failure can be repeated.
    u32 seed = 12345;
    auto rnd = [&seed]() {
        // The product wraps at 32 bits, which is well defined for an unsigned type. The next line
        // uses higher bits, as the low bits of such a generator repeat after short cycles.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    const u8 codes[] = {0x00, 0x01, 0x04, 0x07, 0x08, 0x0A, 0x1D, 0x1E, 0x1F, 0x46,
                        0x56, 0x70, 0xBB, 0xBE, 0xBF, 0xC0, 0xA5, 0xAE, 0x33};
    const u8 types[] = {0x01, 0x02, 0x03, 0x19, 0x1D, 0x23, 0x24, 0x26, 0x28, 0x2B, 0x2D, 0x2F,
                        0x33, 0x38, 0x3D, 0x47, 0x48, 0x49, 0x59, 0x60, 0x77, 0x7F, 0xA1};
    for (int i = 0; i < 20000; i++) {
        Bytes area;
        size_t n = rnd() % 300;
        while (area.size() < n) {
            // Three of four types come from the list above, so most elements get past the type
            // check and into a handler's own reading code.
            area.push_back(rnd() % 4 ? types[rnd() % sizeof types] : (u8)rnd());
            // Two of three lengths are 0 to 11 and the rest any byte. The number of value bytes
            // that follow is drawn separately, so the claimed length often does not fit.
            area.push_back((u8)(rnd() % 3 ? rnd() % 12 : rnd()));
            for (int k = rnd() % 10; k > 0; k--)
                area.push_back((u8)rnd());
        }
        // The loop may run past n, and the cut back to n often ends the area in the middle of an
        // element.
        area.resize(n);
        u8 code = codes[rnd() % sizeof codes];
        Bytes msg = ipkts(kPort0, (u8)rnd(), code, area);
        // Byte 8 is the low byte of the area length, as the message in CabinetCheckReport shows
        // with its 0, 7.
        if (rnd() % 4 == 0) // a length field that claims more or fewer bytes than sent
            msg[8] = (u8)rnd();
        // An earlier message may have been a restart or upgrade order, which switches the watchdog
        // off, so each message starts with it on.
        g_bWatchdog = 1;
        deliver(msg);
        All();
        for (COM_QUEUE& q : L3TOL2Q)
            COM_DiscardQ(&q);
    }
    // The number of restarts is only reported. The test passes by getting through all messages
    // without a bad read.
    SUCCEED() << g_restarts << " restarts asked";
}

} // namespace

// The board's trace of a received connect shows the element lengths but never the media key
// (0x55) or the SPI (0x53).
TEST_F(Dispatch, ConnectTraceHidesKeysAndSpis)
{
    // The area has 38 bytes. A second 0x53 element stands near the end, behind 0xE1, so the
    // masking must work beyond the first SPI too.
    const Bytes area = {0x02, 4,    10,   10,   10,   2,    0x1A, 2,    1,    1,    0x17, 2,   0x1F,
                        0x40, 0x53, 4,    0xDE, 0xAD, 0xBE, 0xEF, 0x56, 1,    0x10, 0x55, 8,   0x11,
                        0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xE1, 0x53, 2,    0xC1, 0xC2};
    tr_bt_Flag = 1;
    std::string out = consoleOf([&] { deliver(ipkts(kPort0, 0, 0x42, area)); });
    tr_bt_Flag = 0;
    EXPECT_NE(std::string::npos, out.find("CmdEvt=42,len=38")) << out;
    // Types and lengths stay readable while each byte of a hidden value is printed as 00, so the
    // trace still shows how long the key was.
    EXPECT_NE(std::string::npos, out.find("53 04 00 00 00 00 56 01 10 55 08 00 00 00 00 00 00 00 00 e1 53 02 00 00 **"))
        << out;
    // The fragments are in lower case because the trace prints its digits that way; upper-case
    // ones would never be found and would prove nothing.
    for (const char* secret : {"de ad", "be ef", "11 22", "77 88", "c1 c2"})
        EXPECT_EQ(std::string::npos, out.find(secret)) << secret << " in " << out;
    EXPECT_EQ(0u, All().size());
}
