// The tone, TDM, network identity and T.38 requests over the fake adapter: the commands of
// each request byte for byte, the argument and order checks (nothing sent), and the
// automatic switch-over on fax events.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <vector>

#include "platform/board_state.h"
#include "vdsp/test/fake_dsp.h"
#include "vdsp/vdsp_api_media.h"

using namespace fake;

namespace {

// "channel:fcode" of every command written, in order.
std::string trail()
{
    std::string s;
    char b[32];
    for (const Sent& x : sentAll()) {
        // The channel is printed without leading zeros and the function code with four digits, as
        // in "ffff:0417". Expected strings must follow this, and hex() below prints a channel the
        // same way.
        std::snprintf(b, sizeof b, "%s%x:%04x", s.empty() ? "" : " ", (unsigned)x.channel, (unsigned)x.fcode());
        s += b;
    }
    return s;
}

std::string hex(u16 v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

// A configuration command as written: padded, the closing zero word, the index cleared.
std::vector<u8> wire(u8 len, u8 cls, u16 fcode, std::vector<u16> words)
{
    std::vector<u8> c = cmd(len, 0, 0, cls, fcode, words);
    // The length is rounded up to a multiple of four and four zero bytes follow: length 10 gives
    // 12 + 4 = 16 bytes, length 40 gives 44. The length byte itself keeps the unpadded value.
    c.resize(((len + 3u) & ~3u) + 4, 0);
    return c;
}

// Byte 1 is the index, which depends on how many commands the channel has sent before. Clearing it
// makes the comparison independent of earlier tests.
std::vector<u8> withoutIndex(std::vector<u8> f)
{
    if (f.size() > 1)
        f[1] = 0;
    return f;
}

// Comparing hex strings instead of vectors makes a failure show both commands as readable text.
std::string dump(const std::vector<u8>& f)
{
    std::string s;
    char b[4];
    for (u8 v : f) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

std::mutex g_lock;
std::condition_variable g_cv;
// The first part is an int and not an event code, because the switch-over test also stores request
// completions here, marked -1.
std::vector<std::pair<int, VdspEventRecord>> g_events;

// May run on another thread than the test, so the record is copied under the lock before the
// waiting test is woken.
void onEvent(VdspEventCode code, VdspEventRecord* rec)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_events.push_back({(int)code, *rec});
    g_cv.notify_all();
}

// Waits until at least n entries have come, and returns false after ten seconds. The lock is
// released on return, so callers take it again before reading g_events.
bool waitEvents(size_t n)
{
    std::unique_lock<std::mutex> l(g_lock);
    return g_cv.wait_for(l, std::chrono::seconds(10), [n] { return g_events.size() >= n; });
}

VdspToneDescriptor tone(u8 segments, u8 repeat)
{
    VdspToneDescriptor t{};
    t.options[0] = 0x11;
    t.options[1] = 0x22;
    t.options[2] = 0x33;
    t.options[3] = 0x44;
    t.option03 = 2;
    t.option01 = 1;
    t.repetitions = repeat;
    t.segments = segments;
    // All four segments are filled whatever the segment count, each field with a value of its own:
    // segment 1 holds 401, 101, 451, 201, 501, 601. A swapped field or an unused segment that gets
    // sent shows up in the bytes.
    for (u16 i = 0; i < 4; i++)
        t.seg[i] = {(u16)(400 + i), (u16)(100 + i), (u16)(450 + i), (u16)(200 + i), (u16)(500 + i), (u16)(600 + i)};
    return t;
}

} // namespace

class Media : public FakeDspSuite<2> {
protected:
    // The device is shared by the tests, so what the order checks depend on (Ethernet header, IP
    // service state, address mode) goes back to not configured. With VLAN tag 0xFFFF the headers
    // are built without a tag.
    void SetUp() override
    {
        resetFake();
        g_wVlanTag = 0xFFFF;
        VdspDevice* d = dev();
        d->ethHeaderSet = 0;
        d->ipServiceState = 0;
        d->ipMode = 0;
        std::lock_guard<std::mutex> l(g_lock);
        g_events.clear();
    }
    void TearDown() override
    {
        // The fake is reset first so that a refusal or a missing answer set up by the test cannot
        // hit the destroy requests below. The last reset drops the commands which those requests
        // wrote.
        resetFake();
        // An id whose creation failed, or whose connection is already gone, is skipped.
        for (u32 id : made_)
            if (DMGR_GetConnection(id))
                VDSP_DestroyConnection(id, nullptr);
        made_.clear();
        resetFake();
    }
    VdspChannel* create(u32 id, u16 type = VDSP_CHNL_VOIP, VdspEventCallback cb = nullptr)
    {
        // Noted before the creation, so that TearDown also looks at an id whose creation failed
        // half-way.
        made_.push_back(id);
        EXPECT_EQ(0, VDSP_CreateConnection(0, id, type, 5, 0, nullptr, cb));
        // Drops the creation's own commands, so a test sees just what it sends itself. It also
        // clears prepared failures, so failFcode has to come after create.
        resetFake();
        return DMGR_GetConnection(id);
    }
    static VdspDevice* dev() { return DMGR_GetDevice(0); }
    std::vector<u32> made_;
};

TEST_F(Media, ToneCommandsByteForByte)
{
    VdspChannel* c = create(1);
    ASSERT_NE(nullptr, c);
    const struct Row {
        const char* name;
        VdspToneDescriptor t;
        u8 direction;
        // Length: 8 header bytes, 8 words for the whole tone, then 8 words per segment (six values
        // and two zeros). One segment gives 8 + 2 * 16 = 40, four give 8 + 2 * 40 = 88. The first
        // word holds the repetitions in its high byte, 255 giving 0xFF0C, and the direction in its
        // lowest bit, which turns 0x0C into 0x0D.
        std::vector<u8> want;
    } rows[] = {
        {"one segment, until stopped, towards the line", tone(1, 255), 0,
         wire(40, 2, 0x8009, {0xFF0C, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 400, 100, 450, 200, 500, 600, 0, 0})},
        {"four segments, one pass, towards IP", tone(4, 0), 1,
         wire(88, 2, 0x8009, {0x000D, 0x11, 0x22, 0x33, 0x44, 0,   0,   0,   400, 100, 450, 200, 500, 600,
                              0,      0,    401,  101,  451,  201, 501, 601, 0,   0,   402, 102, 452, 202,
                              502,    602,  0,    0,    403,  103, 453, 203, 503, 603, 0,   0})},
    };
    for (const Row& r : rows) {
        resetFake();
        // VDSP_StartTone takes the tone from this table by country and number, so each row is put
        // into country 0, tone 83 before the call.
        astCountryInfoList_g[0].tones[83] = r.t;
        EXPECT_EQ(0, VDSP_StartTone(1, r.direction, 83, 0, nullptr)) << r.name;
        std::vector<Sent> s = sentAll();
        ASSERT_EQ(1u, s.size()) << r.name;
        EXPECT_EQ(c->mspChannel, s[0].channel) << r.name;
        EXPECT_EQ(dump(r.want), dump(withoutIndex(s[0].fifo))) << r.name;
    }
    // The stored descriptor keeps its own direction: the call's goes into the copy.
    EXPECT_EQ(0u, astCountryInfoList_g[0].tones[83].direction);

    resetFake();
    EXPECT_EQ(0, VDSP_StopTone(1, 0x1234, nullptr));
    ASSERT_EQ(1u, sentAll().size());
    EXPECT_EQ(dump(wire(10, 2, 0x8014, {0x1234})), dump(withoutIndex(sentAll()[0].fifo)));
}

TEST_F(Media, ToneRefusalsSendNothing)
{
    ASSERT_NE(nullptr, create(2));
    VdspToneDescriptor badFreq = tone(2, 0);
    // Segment 1 is the last one used when the count is 2, so this fails unless the check covers
    // every used segment and not just the first.
    badFreq.seg[1].freq2 = 4001;
    VdspToneDescriptor beyond = tone(2, 0);
    beyond.seg[2].freq2 = 4001; // not a used segment: not looked at
    VdspToneDescriptor badLevel = tone(1, 0);
    badLevel.seg[0].level1 = 693;
    VdspToneDescriptor badOption = tone(1, 0);
    badOption.option03 = 4;
    VdspToneDescriptor five = tone(4, 0);
    // Built from four and then raised, because tone() fills four segments whatever count it is
    // given.
    five.segments = 5;
    const struct Row {
        const char* name;
        VdspToneDescriptor t;
        // Kept as a function so that the call runs inside the loop, after the table has been
        // loaded with this row's tone.
        std::function<i32()> call;
        i32 want;
        bool sends;
    } rows[] = {
        {"tone 83", tone(1, 0), [] { return VDSP_StartTone(2, 0, 83, 0, nullptr); }, 0, true},
        {"tone 84", tone(1, 0), [] { return VDSP_StartTone(2, 0, 84, 0, nullptr); }, -68004, false},
        {"direction 1", tone(1, 0), [] { return VDSP_StartTone(2, 1, 83, 0, nullptr); }, 0, true},
        {"direction 2", tone(1, 0), [] { return VDSP_StartTone(2, 2, 83, 0, nullptr); }, -68004, false},
        {"country 1", tone(1, 0), [] { return VDSP_StartTone(2, 0, 83, 1, nullptr); }, 0, true},
        {"country 2", tone(1, 0), [] { return VDSP_StartTone(2, 0, 83, 2, nullptr); }, -68004, false},
        {"no connection", tone(1, 0), [] { return VDSP_StartTone(77, 0, 83, 0, nullptr); }, -68002, false},
        {"stop: no connection", tone(1, 0), [] { return VDSP_StopTone(77, 0, nullptr); }, -68002, false},
        {"frequency 4001 in a used segment", badFreq, [] { return VDSP_StartTone(2, 0, 83, 0, nullptr); }, -68004,
         false},
        {"frequency 4001 beyond the segments", beyond, [] { return VDSP_StartTone(2, 0, 83, 0, nullptr); }, 0, true},
        {"level 693", badLevel, [] { return VDSP_StartTone(2, 0, 83, 0, nullptr); }, -68004, false},
        {"option a 4", badOption, [] { return VDSP_StartTone(2, 0, 83, 0, nullptr); }, -68004, false},
        {"five segments", five, [] { return VDSP_StartTone(2, 0, 83, 0, nullptr); }, -68004, false},
    };
    for (const Row& r : rows) {
        resetFake();
        astCountryInfoList_g[0].tones[83] = r.t;
        // Country 1 gets the tone as well, since one row starts it from there and expects success.
        astCountryInfoList_g[1].tones[83] = r.t;
        EXPECT_EQ(r.want, r.call()) << r.name;
        // A refused call must leave no command at all, so the checks have to come before the first
        // write.
        EXPECT_EQ(r.sends ? 1u : 0u, sentAll().size()) << r.name << ": " << trail();
    }
    // A refusal of the DSP is the negated status word.
    resetFake();
    astCountryInfoList_g[0].tones[83] = tone(1, 0);
    failFcode(0x8009, STATUS, 7);
    EXPECT_EQ(-7, VDSP_StartTone(2, 0, 83, 0, nullptr));
}

TEST_F(Media, TdmSetUpSendsOneBusSetPerBusInUse)
{
    VdspTdmParams p{};
    p.busMode = 4;
    for (u8 i = 0; i < 4; i++) {
        // Every bus starts with a valid id equal to its position. A row can therefore use any
        // number of them without being refused for the id.
        p.bus[i].busId = i;
        p.bus[i].x = 3;
    }
    VdspTdmBus& b = p.bus[1];
    // Set and clear flags alternate and the values have bits at both ends, so a field packed one
    // bit off changes the words expected for this bus below.
    b.b[0] = 1, b.b[2] = 1, b.b[4] = 1, b.b[6] = 1;
    b.x = 0x2AB;
    b.y = 0xC05;
    b.b12 = 1;
    b.z = 0x123;
    const struct Row {
        const char* name;
        u8 mode, buses;
        std::string trail;
    } rows[] = {
        {"mode 1, one bus", 1, 1, "ffff:0417 ffff:0405 ffff:0407"},
        {"mode 1, no bus: bus set 0 all the same", 1, 0, "ffff:0417 ffff:0405 ffff:0407"},
        {"mode 2, two buses", 2, 2, "ffff:0417 ffff:0405 ffff:0407 ffff:0407"},
        {"mode 4, four buses", 4, 4, "ffff:0417 ffff:0405 ffff:0407 ffff:0407 ffff:0407 ffff:0407"},
    };
    for (const Row& r : rows) {
        resetFake();
        // Each row works on a copy, so its mode, bus count and changed id do not leak into the
        // next row or into the refusal cases.
        VdspTdmParams q = p;
        q.busMode = r.mode;
        q.buses = r.buses;
        if (r.mode == 1)
            q.bus[1].busId = 0; // would be refused in mode 1 when in use
        EXPECT_EQ(0, VDSP_SetTDMParams(0, &q, nullptr)) << r.name;
        EXPECT_EQ(r.trail, trail()) << r.name;
    }
    // These are the commands of the last row, mode 4 with four buses: two general commands, then
    // one bus set per bus, so entries 2 and 3 belong to buses 0 and 1.
    std::vector<Sent> s = sentAll();
    EXPECT_EQ(dump(wire(10, 6, 0x0417, {4})), dump(withoutIndex(s[0].fifo)));
    EXPECT_EQ(dump(wire(10, 6, 0x0405, {4})), dump(withoutIndex(s[1].fifo)));
    EXPECT_EQ(dump(wire(16, 6, 0x0407, {0x0003, 0, 0, 0})), dump(withoutIndex(s[2].fifo)));
    EXPECT_EQ(dump(wire(16, 6, 0x0407, {0xAAAB, 0xC805, 0x0123, 0x0006})), dump(withoutIndex(s[3].fifo)));

    // Each copy gets one wrong value. The bus cases also set buses to 1, because a bus that is not
    // in use would not be checked.
    VdspTdmParams badMode = p, tooMany = p, badId = p, badX = p, badY = p, badFlag = p;
    badMode.busMode = 3;
    tooMany.busMode = 2, tooMany.buses = 3;
    badId.buses = 1, badId.bus[0].busId = 4;
    badX.buses = 1, badX.bus[0].x = 1024;
    badY.buses = 1, badY.bus[0].y = 4096;
    badFlag.buses = 1, badFlag.bus[0].b[7] = 2;
    const struct Bad {
        const char* name;
        const VdspTdmParams* p;
        u32 dev;
        i32 want;
    } bad[] = {
        {"bus mode 3", &badMode, 0, -68004}, {"three buses in mode 2", &tooMany, 0, -68004},
        {"bus id 4", &badId, 0, -68004},     {"value X 1024", &badX, 0, -68004},
        {"value Y 4096", &badY, 0, -68004},  {"flag b8 2", &badFlag, 0, -68004},
        {"no record", nullptr, 0, -68004},   {"no device", &p, 9, -68001},
    };
    for (const Bad& r : bad) {
        resetFake();
        EXPECT_EQ(r.want, VDSP_SetTDMParams(r.dev, r.p, nullptr)) << r.name;
        EXPECT_EQ("", trail()) << r.name;
    }
    // The set-up stops at the first refused command.
    resetFake();
    failFcode(0x0405, STATUS, 3);
    p.buses = 4;
    EXPECT_EQ(-3, VDSP_SetTDMParams(0, &p, nullptr));
    // The refused second command ends the request: its status comes back negated and none of the
    // four bus sets is written.
    EXPECT_EQ("ffff:0417 ffff:0405", trail());
}

TEST_F(Media, NetworkIdentityInItsOrder)
{
    VdspChannel* c = create(3);
    ASSERT_NE(nullptr, c);
    const u8 src[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E}, dst[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    VdspIpAddrInfo one{};
    one.count = 1;
    one.mode = 0;
    one.addrs[0] = 0x0A0A0AFC;
    one.option1 = 1;
    one.option2 = 2;
    // The addresses are given as they lie in memory, so 0x0200000A goes out as 0A 00 00 02. The
    // ports are plain numbers: 8002 is 0x1F42 and goes out as 1F 42.
    VdspConnIpParams ip{0x0200000A, 8002, 0xFC0A0A0A, 50000};

    // Out of order: refused, nothing sent.
    EXPECT_EQ(-68014, VDSP_SetConnIpParams(3, &ip, nullptr));
    // The device address needs the Ethernet header to be set first. The call is refused here and
    // accepted further down, once VDSP_SetEthMac has succeeded.
    EXPECT_EQ(-68014, VDSP_SetDeviceIPAddr(0, &one, nullptr));
    EXPECT_EQ("", trail());

    EXPECT_EQ(0, VDSP_SetEthMac(0, 1, src, dst, nullptr));
    EXPECT_EQ(1u, dev()->ethHeaderSet);
    ASSERT_EQ(1u, sentAll().size());
    // The destination comes before the source, and each byte pair is read as a little-endian word:
    // 02 11 becomes 0x1102. The last word 0x0008 is the IPv4 type 08 00. Eight words and the
    // header make 24 bytes.
    EXPECT_EQ(dump(wire(24, 6, 0x0100, {1, 0x1102, 0x3322, 0x5544, 0x1A00, 0x1C1B, 0x1E1D, 0x0008})),
              dump(withoutIndex(sentAll()[0].fifo)));

    resetFake();
    EXPECT_EQ(0, VDSP_SetDeviceIPAddr(0, &one, nullptr));
    EXPECT_EQ("ffff:0302 ffff:0303", trail()); // the board's DSP runs at open: no ARP, ICMP
    // The two option values share a word, option1 in the low byte: 1 and 2 give 0x0201. The
    // address follows in its own command, low word first, so 0x0A0A0AFC becomes 0x0AFC, 0x0A0A.
    EXPECT_EQ(dump(wire(10, 6, 0x0302, {0x0201})), dump(withoutIndex(sentAll()[0].fifo)));
    EXPECT_EQ(dump(wire(12, 6, 0x0303, {0x0AFC, 0x0A0A})), dump(withoutIndex(sentAll()[1].fifo)));
    EXPECT_EQ(2u, dev()->ipMode);
    EXPECT_EQ(0x0A0A0AFCu, dev()->deviceIp);
    resetFake();
    EXPECT_EQ(0, VDSP_SetDeviceIPAddr(0, &one, nullptr));
    // The option command 0x0302 went out with the first call and is not repeated; a further call
    // sends just the address.
    EXPECT_EQ("ffff:0303", trail());

    resetFake();
    EXPECT_EQ(0, VDSP_SetConnIpParams(3, &ip, nullptr));
    EXPECT_EQ(hex(c->mspChannel) + ":9000", trail());
    EXPECT_EQ(1u, c->ipHeaderSet);
    EXPECT_EQ(0u, c->destIp); // the connection's own addresses stay
    std::vector<u8> f = sentAll()[0].fifo;
    // Keeps the iterators below inside the command if it came out too short.
    ASSERT_GE(f.size(), 34u);
    // An IPv4 source address lies 12 bytes into its header, which therefore starts at byte 10.
    // Source address, destination address, source port 50000 (C3 50) and destination port 8002 (1F
    // 42) follow one another, so the second pair of ip is the source.
    EXPECT_EQ(dump({0x0A, 0x0A, 0x0A, 0xFC, 0x0A, 0x00, 0x00, 0x02, 0xC3, 0x50, 0x1F, 0x42}),
              dump(std::vector<u8>(f.begin() + 22, f.begin() + 34)));

    // A device with another boot mode also enables ARP and ICMP.
    resetFake();
    dev()->bootMode = 1;
    EXPECT_EQ(0, VDSP_SetDeviceIPAddr(0, &one, nullptr));
    // Put back before the check, because the device is shared and a failing test must not leave
    // the other boot mode behind.
    dev()->bootMode = 0;
    EXPECT_EQ("ffff:0303 ffff:0105 ffff:0304", trail());
}

TEST_F(Media, AddressChecks)
{
    // Set by hand so that the calls get past the order check and the address checks decide the
    // result.
    dev()->ethHeaderSet = 1;
    VdspIpAddrInfo list{};
    list.mode = 1;
    list.count = 3;
    list.addrs[0] = 1, list.addrs[2] = 3; // the second is zero
    // The same three entries with the zero in second place, but in single mode: accepted below,
    // because just the first address is used.
    VdspIpAddrInfo single = list;
    single.mode = 0;
    VdspIpAddrInfo eleven = list;
    eleven.count = 11;
    // All ten addresses are valid, so the count of 11 is the one reason left for the refusal.
    for (u32& a : eleven.addrs)
        a = 7;
    VdspIpAddrInfo none = list;
    none.count = 0;
    const struct Row {
        const char* name;
        const VdspIpAddrInfo* info;
        u32 dev;
        i32 want;
    } rows[] = {
        {"list with a zero second address", &list, 0, -68004},
        {"count above the ten addresses", &eleven, 0, -68004},
        {"no record", nullptr, 0, -68005},
        {"no device", &single, 9, -68001},
    };
    for (const Row& r : rows) {
        resetFake();
        EXPECT_EQ(r.want, VDSP_SetDeviceIPAddr(r.dev, r.info, nullptr)) << r.name;
        EXPECT_EQ("", trail()) << r.name;
    }
    EXPECT_EQ(0, VDSP_SetDeviceIPAddr(0, &single, nullptr)) << "one address: only the first counts";
    EXPECT_EQ(-68004, VDSP_SetDeviceIPAddr(0, &none, nullptr)) << "list after single";
    resetFake();
    // The accepted single address fixed the device's mode, which is why the list was refused just
    // above. With the mode cleared, the same empty list is accepted.
    dev()->ipMode = 0;
    EXPECT_EQ(0, VDSP_SetDeviceIPAddr(0, &none, nullptr)) << "a list of none";
    EXPECT_EQ("ffff:010f", trail());

    const u8 mac[6] = {1, 2, 3, 4, 5, 6};
    VdspChannel* f = create(4, VDSP_CHNL_FOIP);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(-68004, VDSP_SetEthMac(0, 2, mac, mac, nullptr));
    EXPECT_EQ(-68005, VDSP_SetEthMac(0, 1, nullptr, mac, nullptr));
    EXPECT_EQ(-68002, VDSP_SetEthMac(77, 0, mac, mac, nullptr));
    // Level 0 addresses a connection, and one of the fax type is refused with a code of its own,
    // different from that for an unknown id.
    EXPECT_EQ(-68007, VDSP_SetEthMac(4, 0, mac, mac, nullptr));
    EXPECT_EQ("", trail());
}

TEST_F(Media, ConnectionHeaderSwitchesARunningVoiceOffAndOnAgain)
{
    VdspChannel* c = create(5);
    ASSERT_NE(nullptr, c);
    // The cast holds because create makes a VoIP connection by default; a fax connection carries
    // the other parameter block.
    VdspVoipParams* p = static_cast<VdspVoipParams*>(c->params);
    const u8 src[6] = {1, 2, 3, 4, 5, 6}, dst[6] = {7, 8, 9, 10, 11, 12};
    std::string h = hex(c->mspChannel);
    g_wVlanTag = 100;
    g_oPriorityTag = 5;
    ASSERT_EQ(1u, p->stVopena.uVoiceOperation);
    p->stVceopt.o[4] = 0; // the packet path open
    EXPECT_EQ(0, VDSP_SetEthMac(5, 0, src, dst, nullptr));
    // Voice is running and the packet path is open, so the header change is wrapped between two
    // voice commands: off on the same channel, the header, then on again.
    EXPECT_EQ(h + ":8000 " + h + ":9010 " + h + ":8000", trail());
    ASSERT_EQ(3u, sentAll().size());
    // The tag adds two words before the type: 0x0081 is 81 00 in memory, and priority 5 with VLAN
    // 100 is 5 * 8192 + 100 = 0xA064, stored as 0x64A0. Ten words and the header make 28 bytes.
    EXPECT_EQ(dump(wire(28, 2, 0x9010, {1, 0x0807, 0x0A09, 0x0C0B, 0x0201, 0x0403, 0x0605, 0x0081, 0x64A0, 0x0008})),
              dump(withoutIndex(sentAll()[1].fifo)));
    EXPECT_EQ(1u, p->stVopena.uVoiceOperation);

    resetFake();
    p->stVceopt.o[4] = 1;
    EXPECT_EQ(0, VDSP_SetEthMac(5, 0, src, dst, nullptr));
    // With this option at 1 the header goes out alone, although voice is still on.
    EXPECT_EQ(h + ":9010", trail());

    // A refused header leaves the voice off.
    resetFake();
    p->stVceopt.o[4] = 0;
    failFcode(0x9010, STATUS, 2);
    EXPECT_EQ(-2, VDSP_SetEthMac(5, 0, src, dst, nullptr));
    EXPECT_EQ(h + ":8000 " + h + ":9010", trail());
    // The stored state has to agree with the DSP: the voice was switched off, and after the
    // refusal no command switched it on again.
    EXPECT_EQ(0u, p->stVopena.uVoiceOperation);
}

TEST_F(Media, SwitchToT38RecreatesTheChannel)
{
    VdspChannel* c = create(6);
    ASSERT_NE(nullptr, c);
    u16 old = c->mspChannel;
    VdspVoipParams* v = static_cast<VdspVoipParams*>(c->params);
    v->faxLevel = 11;
    // Set by hand to show that the switch-over clears it. The header belonged to the old DSP
    // channel, so the connection must not count as having one afterwards.
    c->ipHeaderSet = 1;
    EXPECT_EQ(0, VDSP_SwitchToT38(6, nullptr, nullptr));
    u16 now = c->mspChannel;
    EXPECT_NE(old, now);
    // Voice off on the old channel, destroy and create through the supervisor channel, then the
    // fax options and level on the new channel number.
    EXPECT_EQ(hex(old) + ":8000 ffff:0011 ffff:0010 " + hex(now) + ":8003 " + hex(now) + ":8026", trail());
    std::vector<Sent> s = sentAll();
    EXPECT_EQ(dump(wire(12, 6, 0x0010, {7, 5})), dump(withoutIndex(s[2].fifo)));
    EXPECT_EQ(dump(wire(10, 2, 0x8026, {11})), dump(withoutIndex(s[4].fifo))) << "the VoIP block's level";
    EXPECT_EQ(VDSP_CHNL_FOIP, c->channelType);
    EXPECT_EQ(0u, c->ipHeaderSet);
    // The same channel record is carried over under its new number. Pointers to it and the
    // connection id stay good, while looking up the old number finds nothing.
    EXPECT_EQ(c, DMGR_GetChannel(0, now));
    EXPECT_EQ(nullptr, DMGR_GetChannel(0, old));
    EXPECT_EQ(c, DMGR_GetConnection(6));

    // A fax connection, and a voice connection whose voice is off, with options of its own.
    resetFake();
    EXPECT_EQ(-68037, VDSP_SwitchToT38(6, nullptr, nullptr));
    EXPECT_EQ("", trail());
    VdspChannel* d = create(7);
    static_cast<VdspVoipParams*>(d->params)->stVopena.uVoiceOperation = 0;
    VdspT38Options o{};
    o.faxLevel = 9;
    o.faxOpt = static_cast<VdspVoipParams*>(d->params)->stFaxOpt;
    EXPECT_EQ(0, VDSP_SwitchToT38(7, &o, nullptr));
    // Position 0 means the destroy command is the first one sent: with the voice already off, no
    // voice command comes before it.
    EXPECT_EQ(0u, trail().find("ffff:0011 ffff:0010 "));
    EXPECT_EQ(dump(wire(10, 2, 0x8026, {9})), dump(withoutIndex(sentAll().back().fifo)));
    // With useCurrent the level 9 in the options is ignored and the connection's own level 4 is
    // sent.
    o.useCurrent = 1;
    VdspChannel* e = create(8);
    static_cast<VdspVoipParams*>(e->params)->faxLevel = 4;
    EXPECT_EQ(0, VDSP_SwitchToT38(8, &o, nullptr));
    EXPECT_EQ(dump(wire(10, 2, 0x8026, {4})), dump(withoutIndex(sentAll().back().fifo)));
    EXPECT_EQ(-68002, VDSP_SwitchToT38(77, nullptr, nullptr));
}

TEST_F(Media, SwitchToT38FailsAtEveryStepOnce)
{
    const struct Row {
        const char* name;
        u16 fcode;
        Mode mode;
        i32 want;
    } rows[] = {
        {"voice off refused", 0x8000, STATUS, -4},      {"destroy refused", 0x0011, STATUS, -4},
        {"create refused", 0x0010, STATUS, -4},         {"fax options refused", 0x8003, STATUS, -4},
        {"fax level refused", 0x8026, STATUS, -4},      {"destroy unanswered", 0x0011, MUTE, -68006},
        {"fax level unanswered", 0x8026, MUTE, -68006}, {"destroy write refused", 0x0011, REFUSE, GTL_ERR_ADAPTER},
    };
    u32 id = 20;
    for (const Row& r : rows) {
        ASSERT_NE(nullptr, create(id)) << r.name;
        // Comes after create, whose reset would clear it and whose own use of 0x0010 would
        // otherwise be refused.
        failFcode(r.fcode, r.mode, 4);
        // This lambda has no captures and reports through the globals. It borrows the t38 record,
        // with the status in its place and the request id in trigger.
        VdspRequest req{id, [](u32, u8, i32 status, void*, u32, u32 rid) {
                            std::lock_guard<std::mutex> l(g_lock);
                            VdspEventRecord rec{};
                            rec.t38.status = status;
                            rec.t38.trigger = rid;
                            g_events.push_back({-1, rec});
                            g_cv.notify_all();
                        }};
        size_t before;
        {
            std::lock_guard<std::mutex> l(g_lock);
            // Counted before the request starts, because its completion may arrive before the call
            // has returned.
            before = g_events.size();
        }
        EXPECT_EQ(VDSP_STATUS_IN_PROGRESS, VDSP_SwitchToT38(id, nullptr, &req)) << r.name;
        ASSERT_TRUE(waitEvents(before + 1)) << r.name;
        {
            std::lock_guard<std::mutex> l(g_lock);
            EXPECT_EQ(r.want, g_events[before].second.t38.status) << r.name;
        }
        resetFake();
        // Both channels serve their next requests.
        VdspChannel* c = DMGR_GetConnection(id);
        ASSERT_NE(nullptr, c) << r.name;
        // Whatever step failed, the connection must still be found under its id and its channel
        // must answer a new request.
        EXPECT_EQ(0, VDSP_StopTone(id, 0, nullptr)) << r.name;
        EXPECT_TRUE(UT_IsListEmpty(dev()->supervisor.reqQueue)) << r.name;
        // Creation uses the supervisor channel, where destroy and create failed, so this shows
        // that channel still works. Ids 120 to 127 do not clash with 20 to 27.
        EXPECT_NE(nullptr, create(id + 100)) << r.name << ": a later creation on the device completes";
        {
            std::lock_guard<std::mutex> l(g_lock);
            // Looked at last, so that a second completion set off by the requests above would be
            // counted too.
            EXPECT_EQ(before + 1, g_events.size()) << r.name << ": completed once";
        }
        id++;
    }
}

TEST_F(Media, T38OptionsAreKeptOrSentWhenChanged)
{
    VdspChannel* v = create(9);
    VdspT38Options o{};
    o.faxOpt = static_cast<VdspVoipParams*>(v->params)->stFaxOpt;
    o.faxLevel = 6;
    o.autoEnable = 1;
    o.autoMask = eLOCAL_CNG | eREM_ANS;
    // A VoIP connection just stores the options for a later switch-over, so nothing goes to the
    // DSP.
    EXPECT_EQ(0, VDSP_ConfigureT38Options(9, &o, nullptr));
    EXPECT_EQ("", trail());
    VdspVoipParams* p = static_cast<VdspVoipParams*>(v->params);
    EXPECT_EQ(6, p->faxLevel);
    EXPECT_EQ(1u, p->autoT38Enable);
    EXPECT_EQ(eLOCAL_CNG | eREM_ANS, p->autoT38Mask);

    VdspChannel* f = create(10, VDSP_CHNL_FOIP);
    VdspFoipParams* fp = static_cast<VdspFoipParams*>(f->params);
    std::string h = hex(f->mspChannel);
    // Starts from the connection's current settings, so that each call below differs from them in
    // a known part and the commands sent show which part was compared.
    o.faxOpt = fp->stFaxOpt;
    o.faxLevel = fp->faxLevel;
    EXPECT_EQ(0, VDSP_ConfigureT38Options(10, &o, nullptr));
    EXPECT_EQ("", trail()) << "unchanged";
    o.faxLevel = (u8)(fp->faxLevel + 1);
    EXPECT_EQ(0, VDSP_ConfigureT38Options(10, &o, nullptr));
    EXPECT_EQ(h + ":8026", trail()) << "level only";
    resetFake();
    o.faxOpt.f1 = o.faxOpt.f1 ? 0 : 1;
    // Taken from the stored level at this moment, so it counts as a change even after the previous
    // call. Together with the flipped f1 both commands are due, options before level.
    o.faxLevel = (u8)(fp->faxLevel + 1);
    EXPECT_EQ(0, VDSP_ConfigureT38Options(10, &o, nullptr));
    EXPECT_EQ(h + ":8003 " + h + ":8026", trail()) << "both";
    EXPECT_EQ(-68005, VDSP_ConfigureT38Options(10, nullptr, nullptr));
    EXPECT_EQ(-68002, VDSP_ConfigureT38Options(77, &o, nullptr));
}

TEST_F(Media, FaxEventsSwitchAnArmedConnectionOver)
{
    VdspChannel* c = create(11, VDSP_CHNL_VOIP, onEvent);
    ASSERT_NE(nullptr, c);
    VdspT38Options o{};
    // Keeps the connection's own fax settings, so this call changes just the automatic switch-over
    // and its triggers.
    o.useCurrent = 1;
    o.autoEnable = 1;
    o.autoMask = eLOCAL_CNG | eREM_CNG | eREM_ANS;
    ASSERT_EQ(0, VDSP_ConfigureT38Options(11, &o, nullptr));
    // Remembered because the switch-over gives the connection another channel number, and the
    // checks below need the old one.
    u16 old = c->mspChannel;

    // Not a trigger: a DTMF digit and a remote answer tone (only the first remote bit counts).
    deliver(old, cmd(16, 0, 3, 2, 0x800D, {5, 0, 0, 0}));
    deliver(old, cmd(12, 0, 3, 2, 0x805C, {0x2003, 0}));
    ASSERT_TRUE(waitEvents(2));
    {
        std::lock_guard<std::mutex> l(g_lock);
        EXPECT_EQ(VDSP_TONE_DETECT_EVENT, g_events[0].first);
        EXPECT_EQ(5, g_events[0].second.tone.usDetectedTone);
        EXPECT_EQ(VDSP_REMOTE_DETECT_EVENT, g_events[1].first);
    }
    // Both events reached the callback as ordinary events and no switch-over command was written.
    EXPECT_EQ("", trail());

    // CNG: a switch-over and its end as event 13 with the trigger, no tone event.
    deliver(old, cmd(16, 0, 3, 2, 0x800D, {0x20, 0, 0, 0}));
    ASSERT_TRUE(waitEvents(3));
    {
        std::lock_guard<std::mutex> l(g_lock);
        EXPECT_EQ(VDSP_T38_SWITCHOVER_EVENT, g_events[2].first);
        EXPECT_EQ(11u, g_events[2].second.t38.conId);
        EXPECT_EQ(0, g_events[2].second.t38.status);
        // The mask armed three triggers; the event names the one that fired.
        EXPECT_EQ((u32)eLOCAL_CNG, g_events[2].second.t38.trigger);
    }
    EXPECT_EQ(VDSP_CHNL_FOIP, c->channelType);
    EXPECT_NE(old, c->mspChannel);
    EXPECT_EQ(hex(old) + ":8000 ffff:0011 ffff:0010 " + hex(c->mspChannel) + ":8003 " + hex(c->mspChannel) + ":8026",
              trail());

    // Disarmed (the defaults): CNG is just a tone.
    VdspChannel* d = create(12, VDSP_CHNL_VOIP, onEvent);
    // The same message that caused the switch-over above, on a connection whose options were not
    // touched.
    deliver(d->mspChannel, cmd(16, 0, 3, 2, 0x800D, {0x20, 0, 0, 0}));
    ASSERT_TRUE(waitEvents(4));
    std::lock_guard<std::mutex> l(g_lock);
    EXPECT_EQ(VDSP_TONE_DETECT_EVENT, g_events[3].first);
    EXPECT_EQ(0x20, g_events[3].second.tone.usDetectedTone);
}
