// The main board's tone tables as the library's tone entries of country 0, the configured
// state they give in the registration cycle (stepped tick: each ServiceMsgVexa call is one
// pass), tables that are refused, the DTMF queue towards the line and the DTMF levels. The
// DSP library is not started here: what reaches the DSP is the integration tests' part.
#include "ipkts_test_board.h"

#include "gateway/gw_passthru.h"
#include "gateway/gw_tone.h"
#include "vdsp/vdsp_params.h"

using namespace ipktest;

namespace {

const Bytes kPort0 = {0xAA, 0xBB, 0xCC, 0xDD};

Bytes cadence(u8 flag, const std::vector<Bytes>& records, u8 ieType = 0x13)
{
    Bytes area = {ieType, 0, flag};
    for (const Bytes& r : records) {
        Bytes rec = r;
        rec.resize(10, 0);
        area.insert(area.end(), rec.begin(), rec.end());
    }
    area[1] = (u8)(area.size() - 2);
    return ipkts(kPort0, 0, 0x05, area);
}

Bytes frequency(const std::vector<std::pair<u16, u16>>& entries, u8 ieType = 0x16)
{
    Bytes area = {ieType, (u8)(entries.size() * 4)};
    for (auto& e : entries) {
        area.push_back((u8)(e.first >> 8));
        area.push_back((u8)e.first);
        area.push_back((u8)(e.second >> 8));
        area.push_back((u8)e.second);
    }
    return ipkts(kPort0, 0, 0x06, area);
}

class Tones : public Board {
protected:
    void SetUp() override
    {
        Board::SetUp();
        for (u16& v : g_sIPKTSToneRingTbl)
            v = 17;
        GW_ToneTablesForget();
        memset(axToneGenParams, 0, sizeof axToneGenParams);
        memset(astCountryInfoList_g[0].tones, 0, sizeof astCountryInfoList_g[0].tones);
        for (u8 p = 0; p < GW_MAX_PORTS; p++) {
            gw_port(p).g_bToneGenStart = gw_port(p).g_bToneGenLast = gw_port(p).g_bToneGenCom = 0;
            gw_port(p).g_bOnToneGen = 0;
            gw_port(p).g_wTxDisabled = 0;
            gw_port(p).g_wDigitSendTime = 0;
            gw_port(p).g_wPacket_Tx_Fifo4 = 0;
            gw_port(p).g_IncGain = 0;
        }
    }

    static bool registered(const std::vector<Sent>& out)
    {
        for (const Sent& s : out)
            if (s.evt() == 0x1F)
                return true;
        return false;
    }

    // Passes until the cycle sends a registration (at most n); true when one went out.
    static bool stepUntilRegistration(int n)
    {
        for (int i = 0; i < n; i++) {
            ServiceMsgVexa();
            if (registered(All()))
                return true;
        }
        return false;
    }
};

TEST_F(Tones, TablesBecomeTheLibrarysToneEntries)
{
    struct Row {
        const char* name;
        Bytes record;
        std::pair<u16, u16> freq;
        u16 levelIndex;
        u8 repeat, segments;
        std::vector<std::vector<u16>> segs; // f1, l1, f2, l2, on, off
    } rows[] = {
        {"one segment, endless", {2, 0xFF, 50, 50}, {440, 480}, 17, 0xFF, 1, {{440, 232, 480, 232, 100, 100}}},
        {"no segment still gets one", {2, 3, 0, 50, 10, 10}, {425, 0}, 17, 2, 1, {{425, 232, 0, 0, 0, 0}}},
        {"two segments, two passes",
         {10, 3, 20, 10, 30, 40},
         {1000, 1020},
         0,
         2,
         2,
         {{1000, 402, 1020, 402, 200, 100}, {1000, 402, 1020, 402, 300, 400}}},
        {"four segments, quietest level",
         {1, 1, 1, 2, 3, 4, 5, 6, 7, 8},
         {400, 0},
         46,
         0,
         4,
         {{400, 62, 0, 0, 1, 2}, {400, 62, 0, 0, 3, 4}, {400, 62, 0, 0, 5, 6}, {400, 62, 0, 0, 7, 8}}},
        {"a count of 0 is a single pass", {4, 0, 25, 0}, {350, 440}, 20, 0, 1, {{350, 202, 440, 202, 100, 0}}},
    };
    // the first record in a first block, the others in a last block
    std::vector<Bytes> rest;
    for (size_t i = 1; i < sizeof rows / sizeof rows[0]; i++)
        rest.push_back(rows[i].record);
    std::vector<std::pair<u16, u16>> freqs;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        freqs.push_back(rows[i].freq);
        g_sIPKTSToneRingTbl[i] = rows[i].levelIndex;
    }
    g_bSetCallID = 1;
    deliver(cadence(1, {rows[0].record}));
    deliver(cadence(0x82, rest));
    EXPECT_EQ(0, g_bSetCadence) << "the frequencies are still missing";
    std::string out = consoleOf([&] { deliver(frequency(freqs)); });
    EXPECT_EQ(1, g_bSetCadence);
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const Row& r = rows[i];
        const VdspToneDescriptor& d = astCountryInfoList_g[0].tones[i];
        EXPECT_EQ(r.repeat, d.repetitions) << r.name;
        EXPECT_EQ(r.segments, d.segments) << r.name;
        for (size_t k = 0; k < r.segs.size(); k++) {
            const VdspToneSegment& s = d.seg[k];
            std::vector<u16> got = {s.freq1, s.level1, s.freq2, s.level2, s.onMs, s.offMs};
            EXPECT_EQ(r.segs[k], got) << r.name << " segment " << k;
        }
    }
    EXPECT_EQ(0, astCountryInfoList_g[0].tones[5].segments) << "entries beyond the tables stay";
}

TEST_F(Tones, ConfiguredStateInTheRegistrationCycle)
{
    RetrySec = 3;
    // registered, the call IDs set, the tables in: the cycle stops
    ASSERT_TRUE(stepUntilRegistration(5));
    g_bSetCallID = 1;
    g_iRetryCnt = 2;
    g_wRAVPPolling = 7;
    gw_port(0).g_aucSoftRestartChan = 1;
    deliver(cadence(1, {{2, 0xFF, 50, 50}}));
    deliver(cadence(0x82, {}));
    deliver(frequency({{440, 480}}));
    EXPECT_EQ(1, g_bSetCadence);
    EXPECT_EQ(0, g_iRetryCnt);
    EXPECT_EQ(0, g_wRAVPPolling);
    EXPECT_EQ(0, gw_port(0).g_aucSoftRestartChan);
    EXPECT_FALSE(stepUntilRegistration(20000)) << "a configured board does not register";

    // a re-registration: the board is unconfigured and the tables count afresh
    g_bSetCadence = 0;
    RetrySec = 2;
    deliver(cadence(1, {{2, 0xFF, 50, 50}}));
    deliver(cadence(0x82, {})); // complete before the registration: stale afterwards
    ASSERT_TRUE(stepUntilRegistration(5));
    g_bSetCallID = 1;
    RetrySec = 12000;
    deliver(frequency({{440, 480}}));
    EXPECT_EQ(0, g_bSetCadence) << "a cadence table of the earlier registration does not count";
    deliver(frequency({{440, 480}}));
    EXPECT_EQ(0, g_bSetCadence) << "a second frequency table is not a cadence table";
    deliver(cadence(1, {{2, 0xFF, 50, 50}}));
    EXPECT_EQ(0, g_bSetCadence) << "a first block does not complete the table";
    deliver(cadence(0x82, {}));
    EXPECT_EQ(1, g_bSetCadence);
    EXPECT_FALSE(stepUntilRegistration(1000));
}

TEST_F(Tones, RefusedTablesLeaveTheBoardUnconfigured)
{
    struct Row {
        const char* name;
        Bytes message;
        u16 levelIndex0;
        const char* line; // console line, null for none
    } rows[] = {
        {"table longer than its message", ipkts(kPort0, 0, 0x06, {0x16, 8, 1, 0xB8, 1, 0xE0}), 17,
         "table of 8 bytes, 4 received, dropped"},
        {"no table element", ipkts(kPort0, 0, 0x06, {0x16}), 17, "no table, dropped"},
        {"another element type", frequency({{440, 480}}, 0x17), 17, nullptr},
    };
    for (const Row& r : rows) {
        GW_ToneTablesForget();
        g_bSetCallID = 1;
        g_bSetCadence = 0;
        g_sIPKTSToneRingTbl[0] = r.levelIndex0;
        memset(&astCountryInfoList_g[0].tones[0], 0, sizeof(VdspToneDescriptor));
        deliver(cadence(1, {{2, 0xFF, 50, 50}}));
        deliver(cadence(0x82, {}));
        std::string out = consoleOf([&] { deliver(r.message); });
        EXPECT_EQ(0, g_bSetCadence) << r.name;
        EXPECT_EQ(0, astCountryInfoList_g[0].tones[0].segments) << r.name << ": nothing written";
        if (r.line)
            EXPECT_NE(std::string::npos, out.find(r.line)) << r.name << ":\n" << out;
        else
            EXPECT_EQ("", out) << r.name;
    }
    // a cadence table without its block flag
    GW_ToneTablesForget();
    std::string out = consoleOf([&] { deliver(ipkts(kPort0, 0, 0x05, {0x13, 0})); });
    EXPECT_NE(std::string::npos, out.find("without its block flag")) << out;
    deliver(frequency({{440, 480}}));
    EXPECT_EQ(0, g_bSetCadence);
}

// A tone the DSP cannot play is refused alone, a level index past the table is taken as its
// last; the other tones are entered and the board becomes configured.
TEST_F(Tones, OneToneOutOfRangeLeavesTheOthersAndTheBoardConfigured)
{
    g_bSetCallID = 1;
    g_sIPKTSToneRingTbl[2] = 47;
    g_sIPKTSToneRingTbl[3] = 0xFFFF;
    deliver(cadence(1, {{2, 0xFF, 50, 50}, {2, 0xFF, 50, 50}, {2, 0xFF, 50, 50}, {2, 0xFF, 50, 50, 25, 25}}));
    deliver(cadence(0x82, {}));
    std::string out = consoleOf([&] { deliver(frequency({{440, 480}, {440, 4001}, {425, 0}, {350, 440}})); });
    EXPECT_EQ(1, g_bSetCadence);
    EXPECT_NE(std::string::npos, out.find("tone 1 asks for a frequency above 4000 Hz: tone refused")) << out;
    EXPECT_NE(std::string::npos, out.find("tone 2 has level index 47, beyond the level table: 46 taken")) << out;
    EXPECT_NE(std::string::npos, out.find("tone 3 has level index 65535, beyond the level table: 46 taken")) << out;
    const VdspToneDescriptor* t = astCountryInfoList_g[0].tones;
    EXPECT_EQ(1, t[0].segments);
    EXPECT_EQ(480, t[0].seg[0].freq2);
    EXPECT_EQ(232, t[0].seg[0].level2);
    EXPECT_EQ(0, t[1].segments) << "the refused tone keeps its entry";
    EXPECT_EQ(0, t[1].seg[0].freq2);
    EXPECT_EQ(425, t[2].seg[0].freq1);
    EXPECT_EQ(62, t[2].seg[0].level1);
    EXPECT_EQ(0, t[2].seg[0].level2) << "no level for a frequency of 0";
    EXPECT_EQ(2, t[3].segments);
    EXPECT_EQ(62, t[3].seg[1].level2);
}

// The digit the last Dev_Cmd_Dtmf took from the port's queue (0 = digit code 1).
u8 lastPlayed(u8 port)
{
    return gw_port(port).g_bToneGenDigit[(gw_port(port).g_bToneGenLast + GW_DTMF_QUEUE - 1) % GW_DTMF_QUEUE];
}

TEST_F(Tones, DigitQueueKeepsItsOrderAndRefusesTheExcess)
{
    g_bSetCallID = 1;
    g_bSetCadence = 1;
    const u32 id = 0x11223344;
    gw_port(1).g_dwCallID = id;
    const Bytes cid = callIdBytes(id);
    // 0 and 14 are no digits; 33 digits of which the last three find the queue full
    deliver(ipkts(cid, 0, 0x47, {0x1C, 1, 0}));
    deliver(ipkts(cid, 0, 0x47, {0x1C, 1, 14}));
    EXPECT_EQ(0, gw_port(1).g_bToneGenCom);
    std::string out = consoleOf([&] {
        for (int i = 0; i < 33; i++)
            deliver(ipkts(cid, 0, 0x47, {0x1C, 1, (u8)(1 + i % 13)}));
    });
    EXPECT_EQ(GW_DTMF_QUEUE, gw_port(1).g_bToneGenCom);
    EXPECT_NE(std::string::npos, out.find("Dev_Dtmf_Cmd [port=1] : 30 digits wait already, digit 5 refused")) << out;
    EXPECT_NE(std::string::npos, out.find("digit 7 refused")) << out;

    // one digit per pass that plays none; the own digit's countdown and transmission off
    std::vector<int> played;
    for (int pass = 0; pass < 40 * 31 && gw_port(1).g_bToneGenCom + (gw_port(1).g_bOnToneGen.load() ? 1 : 0) > 0;
         pass++) {
        u8 before = gw_port(1).g_bToneGenCom;
        ProcessVEXA();
        if (gw_port(1).g_bToneGenCom != before) {
            played.push_back(lastPlayed(1) + 1);
            EXPECT_EQ(1, gw_port(1).g_bOnToneGen.load());
            // 20 and 15, counted down once by the same pass
            EXPECT_EQ(19, gw_port(1).g_wDigitSendTime);
            EXPECT_EQ(14, gw_port(1).g_wTxDisabled);
            EXPECT_EQ(0x0008, gw_port(1).g_wPacket_Tx_Fifo4 & 0x0008);
            gw_port(1).g_bOnToneGen = 0; // the DSP's tone generation complete
        }
    }
    std::vector<int> want;
    for (int i = 0; i < 30; i++)
        want.push_back(1 + i % 13);
    EXPECT_EQ(want, played);
    // transmission is on again 15 passes after the last digit, detection after 20
    for (int i = 0; i < 14; i++)
        ProcessVEXA();
    EXPECT_EQ(0, gw_port(1).g_wPacket_Tx_Fifo4 & 0x0008);
    for (int i = 0; i < 5; i++)
        ProcessVEXA();
    EXPECT_EQ(0, gw_port(1).g_wDigitSendTime);

    // a port of an unconfigured board takes no digit
    g_bSetCadence = 0;
    deliver(ipkts(cid, 0, 0x47, {0x1C, 1, 3}));
    EXPECT_EQ(0, gw_port(1).g_bToneGenCom);
}

TEST_F(Tones, DtmfLevelsStayWithinTheLevelTable)
{
    struct Row {
        const char* name;
        u8 direction;
        i32 incGain;
        u8 rtpLevel;
        u16 level1, level2;
    } rows[] = {
        {"line, receive gain index 40", 0, 34 - 40, 20, 312, 292}, // index 11
        {"line, no gain change", 0, 0, 20, 252, 232},              // index 17
        {"line, far below", 0, -100, 20, 402, 382},                // limited to 2
        {"line, far above", 0, 100, 20, 62, 62},                   // limited to 46
        {"ip side", 1, 0, 20, 222, 202},                           // index 20
        {"ip side, index beyond the table", 1, 0, 200, 62, 62},    // limited to 46
    };
    for (const Row& r : rows) {
        gw_port(2).g_IncGain = r.incGain;
        g_oDefaultRTP_HDTMFLevel = r.rtpLevel;
        SetOneDTMF_PCMConfigureLevel(2, 69, r.direction);
        const VdspToneSegment& s = astCountryInfoList_g[0].tones[69].seg[0];
        EXPECT_EQ(r.level1, s.level1) << r.name;
        EXPECT_EQ(r.level2, s.level2) << r.name;
    }
    g_oDefaultRTP_HDTMFLevel = 20;
    // other tones keep their levels
    astCountryInfoList_g[0].tones[64].seg[0].level1 = 7;
    SetOneDTMF_PCMConfigureLevel(2, 64, 0);
    EXPECT_EQ(7, astCountryInfoList_g[0].tones[64].seg[0].level1);
}

} // namespace

namespace {

class PortCommands : public Tones {
protected:
    void SetUp() override
    {
        Tones::SetUp();
        g_bSetCallID = 1;
        g_bSetCadence = 1;
        gw_port(2).g_dwCallID = 0x55667788;
        cid_ = callIdBytes(0x55667788);
        gw_port(2).g_AudioToneIPKTS = 0;
        gw_port(2).g_uSetCodecType = 0;
        gw_port(2).g_wPacket_Codec_Fifo5 = 0;
        gw_port(2).g_wPacket_Rx_Fifo5 = 0;
        gw_port(2).g_ModemFlag = 0;
        gw_port(2).g_bEchoCancelDisabled = 0;
        gw_port(2).g_bNonAdaptJitterSet = 0;
        g_T38Enable = 0;
        g_FaxEchocan = 1;
    }
    void TearDown() override
    {
        g_oBaseCodec = 0;
        g_TDMCodec = 0;
        Tones::TearDown();
    }
    void send(u8 code, const Bytes& area) { deliver(ipkts(cid_, 0, code, area)); }
    Bytes cid_;
};

TEST_F(PortCommands, ToneRingRemembersTheTonePlaying)
{
    struct Step {
        Bytes area;
        u8 remembered;
    } steps[] = {
        {{0x1C, 2, 5, 1}, 5},              // on
        {{0x19, 1, 20, 0x1C, 2, 5, 1}, 5}, // the same tone again: only the gain
        {{0x1C, 2, 7, 1}, 7},              // another tone replaces it
        {{0x1C, 2, 200, 1}, 7},            // tone numbers from 128 on are ignored
        {{0x1C, 1, 9}, 7},                 // the element needs both bytes
        {{0x1C, 2, 7, 0}, 0},              // off
        {{0x1C, 2, 7, 0}, 0},              // off with none playing
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        send(0x44, steps[i].area);
        EXPECT_EQ(steps[i].remembered, gw_port(2).g_AudioToneIPKTS) << "step " << i;
    }
}

TEST_F(PortCommands, CodecAndPacketizationWords)
{
    struct Row {
        const char* name;
        Bytes area;
        u8 tdm, base, codec;
        u16 codecWord, tx, rx;
    } rows[] = {
        {"codec and packetization given", {0x1B, 1, 8, 0x2C, 1, 2}, 0, 0, 8, 0x0880, 0x0230, 0},
        {"mu-law bus, G.711 default packetization",
         {0x1B, 1, 0},
         1,
         8,
         0,
         0x0080,
         (u16)(1 | g_o711Packetizaton * 256 | 0x30),
         0},
        {"codec 4 takes the other codecs' packetization",
         {},
         0,
         4,
         4,
         0x0480,
         (u16)(g_oCompCodecPacketizaton * 256 | 0x30),
         0},
        {"receive direction", {0x1A, 2, 0, 1, 0x1B, 1, 8}, 0, 0, 8, 0x0880, 0, 0x7C00},
    };
    for (const Row& r : rows) {
        g_TDMCodec = r.tdm;
        g_oBaseCodec = r.base;
        gw_port(2).g_wPacket_Tx_Fifo4 = 0;
        gw_port(2).g_wPacket_Rx_Fifo5 = 0;
        send(0x49, r.area);
        EXPECT_EQ(r.codec, gw_port(2).g_uSetCodecType) << r.name;
        EXPECT_EQ(r.codecWord, gw_port(2).g_wPacket_Codec_Fifo5) << r.name;
        EXPECT_EQ(r.tx, gw_port(2).g_wPacket_Tx_Fifo4) << r.name;
        EXPECT_EQ(r.rx, gw_port(2).g_wPacket_Rx_Fifo5) << r.name;
    }
}

// The board attributes' packetization of the compressed codec is the one a codec and
// packetization command without element 0x2C takes for G.723 (codec 4); other codecs take
// G.711's.
TEST_F(PortCommands, G723PacketizationComesFromTheBoardAttributes)
{
    deliver(ipkts(cid_, 0, 0x07, {0x47, 4, 4, 60, 0, 40}));
    EXPECT_EQ(60, g_o723Packetizaton);
    EXPECT_EQ(&g_oCompCodecPacketizaton, &g_o723Packetizaton) << "one setting";
    struct Row {
        u8 codec;
        u16 tx;
    } rows[] = {{4, 60 * 256 | 0x30}, {18, 40 * 256 | 0x30}, {0, 40 * 256 | 0x30}};
    for (const Row& r : rows) {
        gw_port(2).g_wPacket_Tx_Fifo4 = 0;
        send(0x49, {0x1B, 1, r.codec});
        EXPECT_EQ(r.tx, gw_port(2).g_wPacket_Tx_Fifo4) << (int)r.codec;
    }
    g_oCompCodecPacketizaton = 30;
    g_o711Packetizaton = 20;
}

// The receive gain of a gain element, only on a port with a connection; a tone/ring element
// walk over a cut list reads nothing past it and changes nothing.
TEST_F(PortCommands, VoiceToneLevelAndToneRingWalk)
{
    const i16 before = gw_port(2).g_CurrentRxGain;
    const u8 ie[3] = {0x19, 1, 5};
    gw_port(2).g_uiConId = -1;
    Cur_Voicetone_Level(2, ie);
    EXPECT_EQ(before, gw_port(2).g_CurrentRxGain) << "no connection";
    gw_port(2).g_uiConId = 2; // the library is not started: only the port's words change
    const u8 empty[2] = {0x19, 0};
    Cur_Voicetone_Level(2, empty);
    EXPECT_EQ(before, gw_port(2).g_CurrentRxGain) << "no value";
    Cur_Voicetone_Level(2, ie);
    EXPECT_EQ(g_GainLevel[5], gw_port(2).g_CurrentRxGain);
    gw_port(2).g_uiConId = -1;

    std::vector<u8> cut = {0x1C, 2, 5, 1, 0x19, 9, 1};
    u8 tone = gw_port(2).g_AudioToneIPKTS;
    PSTN_ToneRingCmdSvc(2, cut.data(), (u32)cut.size());
    PSTN_ToneRingCmdSvc(2, nullptr, 10);
    EXPECT_EQ(tone, gw_port(2).g_AudioToneIPKTS);
    EXPECT_TRUE(All().empty());
}

TEST_F(PortCommands, EchoFaxAndModemHandling)
{
    struct Row {
        const char* name;
        Bytes area;
        u8 modem, t38, faxEcho, echoDisabledBefore;
        u8 modemAfter, nonAdaptAfter, echoDisabledAfter;
    } rows[] = {
        {"modem", {3, 0}, 0, 0, 1, 0, 1, 1, 1},
        {"fax on a modem port", {1, 0}, 1, 0, 1, 0, 1, 1, 0},
        {"fax with fax echo", {1, 0}, 0, 1, 1, 1, 0, 1, 0},
        {"fax without fax echo", {1, 0}, 0, 0, 0, 0, 0, 1, 1},
        {"voice again, T.38 allowed", {1, 1}, 0, 1, 0, 0, 0, 0, 1},
        {"voice again without T.38: echo canceller on", {1, 1}, 0, 0, 1, 1, 0, 0, 0},
        {"another kind", {2, 0}, 0, 0, 1, 1, 0, 0, 1},
        {"too short", {1}, 0, 0, 1, 1, 0, 0, 1},
    };
    for (const Row& r : rows) {
        gw_port(2).g_ModemFlag = r.modem;
        g_T38Enable = r.t38;
        g_FaxEchocan = r.faxEcho;
        gw_port(2).g_bEchoCancelDisabled = r.echoDisabledBefore;
        gw_port(2).g_bNonAdaptJitterSet = 0;
        send(0x4D, r.area);
        EXPECT_EQ(r.modemAfter, gw_port(2).g_ModemFlag) << r.name;
        EXPECT_EQ(r.nonAdaptAfter, gw_port(2).g_bNonAdaptJitterSet) << r.name;
        EXPECT_EQ(r.echoDisabledAfter, gw_port(2).g_bEchoCancelDisabled) << r.name;
    }
}

} // namespace
