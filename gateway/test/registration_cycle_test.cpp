// Registration, the call-ID set and its status reply, and polling with its supervision, as
// the main board sees them on the protocol's transmit queue. The supervision runs on a
// stepped tick: each ProcessVEXA call is one pass of the main loop.
#include "ipkts_test_board.h"

using namespace ipktest;

namespace {

class Registration : public Board {};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kOwnMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x57};

// These 21 bytes open the element areas compared in full below, and the 15 bytes of kRegTail come
// after the elements that vary. The port in element 0x07 is 0x15D4, 5588.
const Bytes kRegHead = {0x01, 6, 0x00, 0x11, 0x22, 0x33, 0x44, 0x57, // own MAC
                        0x02, 4, 10,   0,    0,    5,                // own address
                        0x06, 1, 0x76, 0x07, 2,    0x15, 0xD4};
const Bytes kRegTail = {0x56, 1, 0x19, 0x24, 4, 10, 0, 0, 2, 0x38, 4, 10, 0, 0, 1};

// The area is compared as a whole, so the order of the elements is fixed too. Element 0x08 is
// twice the board size, 8 for 4 and 4 for 2, and 0x32 takes the second argument of Reg_IPKTS_Msg.
// Remote mode puts 0x3F in the place of 0x0E, and the soft restart flag of port 0 appends 0x77
// behind the tail.
TEST_F(Registration, ElementListByteByByte)
{
    struct Row {
        const char* name;
        u8 lines, remote, useDirect, dhcp, soft;
        Bytes area;
    } rows[] = {
        {"local, direct, fixed", 4, 0, 1, 0, 0,
         cat({kRegHead,
              {0x08, 1, 8, 0x1B, 1, 0, 0x2C, 4, 1, 0x14, 2, 0x14, 0x32, 1, 3, 0x43, 1, 8},
              {0x0E, 4, 0, 0, 0, 0},
              kRegTail})},
        {"local, no direct sending, dhcp", 4, 0, 0, 1, 0,
         cat({kRegHead,
              {0x08, 1, 8, 0x1B, 1, 0, 0x2C, 4, 1, 0x14, 2, 0x14, 0x32, 1, 3, 0x43, 1, 8},
              {0x0E, 4, 0, 0, 0, 3},
              kRegTail})},
        {"remote", 4, 1, 0, 0, 0,
         cat({kRegHead,
              {0x08, 1, 8, 0x1B, 1, 0, 0x2C, 4, 1, 0x14, 2, 0x14, 0x32, 1, 3, 0x43, 1, 8},
              {0x3F, 1, 2},
              kRegTail})},
        {"two lines, soft restart", 2, 0, 1, 0, 1,
         cat({kRegHead,
              {0x08, 1, 4, 0x1B, 1, 0, 0x2C, 4, 1, 0x14, 2, 0x14, 0x32, 1, 3, 0x43, 1, 8},
              {0x0E, 4, 0, 0, 0, 0},
              kRegTail,
              {0x77, 4, 0, 0, 0, 0}})},
    };
    for (const Row& r : rows) {
        GW_SetBoardSize(r.lines);
        g_bRemoteMode = r.remote;
        g_blUseDirectSend = r.useDirect;
        g_bDhcpMode = r.dhcp;
        gw_port(0).g_aucSoftRestartChan = r.soft;
        Reg_IPKTS_Msg(1, 3);
        std::vector<Sent> out = All();
        ASSERT_EQ(1u, out.size()) << r.name;
        EXPECT_EQ(hex(r.area), hex(out[0].area())) << r.name;
        EXPECT_EQ(0xFEFEFEFEu, out[0].callId()) << r.name;
        EXPECT_EQ(0x1F, out[0].evt()) << r.name;
        EXPECT_EQ(hex(unicastAddr("10.0.0.2")), hex(out[0].addr)) << r.name;
    }
    // sizes without the optional elements: 60 local, 57 remote
    EXPECT_EQ(60u, rows[0].area.size());
    EXPECT_EQ(57u, rows[2].area.size());
}

// The mapped address, port and NAT flag go between the network element and the tail, high byte
// first: 0xCB007107 becomes 203, 0, 113, 7 and port 40000 becomes 9C 40. They are left out when a
// local board sends directly, when the discovery is off, or while the address is 0, even though
// the port is already set.
TEST_F(Registration, MappedAddressOnlyWhenTheDiscoveryKnowsIt)
{
    const Bytes mid = {0x08, 1, 8, 0x1B, 1, 0, 0x2C, 4, 1, 0x14, 2, 0x14, 0x32, 1, 0, 0x43, 1, 8};
    // 203.0.113.7 port 40000
    const Bytes mappedNat = {0x4C, 4, 203, 0, 113, 7, 0x4D, 2, 0x9C, 0x40, 0x09, 1, 1};
    const Bytes mappedNoNat = {0x4C, 4, 203, 0, 113, 7, 0x4D, 2, 0x9C, 0x40, 0x09, 1, 0};
    struct Row {
        const char* name;
        u8 remote, useDirect, discovery, nat;
        u32 mapped; // host order
        Bytes area;
    } rows[] = {
        {"remote", 1, 0, 1, 1, 0xCB007107u, cat({kRegHead, mid, {0x3F, 1, 2}, mappedNat, kRegTail})},
        {"local without direct sending", 0, 0, 1, 0, 0xCB007107u,
         cat({kRegHead, mid, {0x0E, 4, 0, 0, 0, 1}, mappedNoNat, kRegTail})},
        {"local with direct sending", 0, 1, 1, 1, 0xCB007107u, cat({kRegHead, mid, {0x0E, 4, 0, 0, 0, 0}, kRegTail})},
        {"discovery off", 1, 0, 0, 1, 0xCB007107u, cat({kRegHead, mid, {0x3F, 1, 2}, kRegTail})},
        {"no mapped address yet", 1, 0, 1, 1, 0, cat({kRegHead, mid, {0x3F, 1, 2}, kRegTail})},
    };
    for (const Row& r : rows) {
        g_bRemoteMode = r.remote;
        g_blUseDirectSend = r.useDirect;
        g_blPtSTUNEnabled = r.discovery != 0;
        g_blRAVNinNATEnv = r.nat;
        g_ulSTUNMappedIPAddr = r.mapped;
        g_usSTUNMappedPort = 40000;
        Reg_IPKTS_Msg(1, 0);
        std::vector<Sent> out = All();
        ASSERT_EQ(1u, out.size()) << r.name;
        EXPECT_EQ(hex(r.area), hex(out[0].area())) << r.name;
    }
    g_blPtSTUNEnabled = false;
    g_blRAVNinNATEnv = 0;
    g_ulSTUNMappedIPAddr = 0;
    g_usSTUNMappedPort = 0;
}

// The mere presence of 0x60 in a set, here with a zero value, turns on g_bCallIDSend, and the
// restart order that follows does not turn it off.
TEST_F(Registration, CallIdElementStaysOnLaterRegistrations)
{
    // a call-ID set with element 0x60, then a restart order without reset
    deliver(ipkts(callIdBytes(IPKTS_REG_CALLID), 0, 0x1F,
                  {0x03, 5, 1, 1, 2, 3, 4, 0x23, 6, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x60, 4, 0, 0, 0, 0}));
    ASSERT_EQ(1u, g_bCallIDSend);
    All();
    // The call ID is the one just given to port 1, bytes 01 02 03 04 on a little-endian machine.
    // The order leaves RetrySec at 1, so the next timer pass registers.
    deliver(ipkts(callIdBytes(0x04030201), 0, 0x01, {0x23, 6, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}));
    EXPECT_EQ(1, RetrySec);
    Process_VexaRegIPKTS();
    std::vector<Sent> out = All();
    ASSERT_EQ(1u, out.size());
    Bytes area = out[0].area();
    ASSERT_GE(area.size(), 6u);
    EXPECT_EQ(hex(Bytes({0x60, 4, 0xFE, 0xFE, 0xFE, 0xFE})), hex(Bytes(area.end() - 6, area.end())));
    const u8* sp = SearchIE(area.data(), 0x32, (u16)area.size());
    ASSERT_NE(nullptr, sp);
    EXPECT_EQ(1, sp[2]);
}

// One registration of the timer: the destination (true unicast) and the next period.
struct Step {
    bool unicast;
    i32 next;
};

// Sets the timer one tick from expiry, runs it and reads the reloaded RetrySec as the next period.
// The step of the cycle is kept by the board between calls. EXPECT is used because a fatal ASSERT
// works only in a function returning void, hence the check for an empty result before out[0] is
// read.
Step registerOnce()
{
    RetrySec = 1;
    Process_VexaRegIPKTS();
    std::vector<Sent> out = Board::All();
    EXPECT_EQ(1u, out.size());
    Step s = {false, RetrySec};
    if (!out.empty())
        s.unicast = out[0].sub == PT_SUBMSG_UC_SEND;
    return s;
}

// The periods are 70, 80 and 90 seconds at 100 ticks a second, and the fourth registration starts
// the cycle over. g_bSetCallID is set before every pass to show that each registration, unicast or
// multicast, clears it.
TEST_F(Registration, LocalCycleIsUnicastMulticastMulticast)
{
    const Step want[] = {{true, 7000}, {false, 8000}, {false, 9000}, {true, 7000}, {false, 8000}};
    for (size_t i = 0; i < sizeof want / sizeof want[0]; i++) {
        g_bSetCallID = 1;
        Step got = registerOnce();
        EXPECT_EQ(want[i].unicast, got.unicast) << "registration " << i;
        EXPECT_EQ(want[i].next, got.next) << "registration " << i;
        EXPECT_EQ(0, g_bSetCallID) << "a board that registers is no longer configured";
    }
}

// Direct sending is off in both rounds, so the round with remote 0 covers a local board without
// it. The destination does not move to the group, and the period stays at 500 ticks.
TEST_F(Registration, RemoteAndNoDirectSendingRegisterEveryFiveSecondsByUnicast)
{
    for (u8 remote : {0, 1}) {
        g_bRemoteMode = remote;
        g_blUseDirectSend = 0;
        for (int i = 0; i < 3; i++) {
            Step got = registerOnce();
            EXPECT_TRUE(got.unicast) << "remote " << (int)remote;
            EXPECT_EQ(500, got.next) << "remote " << (int)remote;
        }
    }
}

// Ten passes with the link down must not use up ticks: after the link returns, the full three
// passes are still needed, and the message goes out on the third.
TEST_F(Registration, TimerCountsTicksAndPausesWhileTheLinkIsDown)
{
    RetrySec = 3;
    g_LinkStatus = 0;
    for (int i = 0; i < 10; i++)
        ServiceMsgVexa();
    EXPECT_EQ(0u, All().size());
    g_LinkStatus = 1;
    ServiceMsgVexa();
    ServiceMsgVexa();
    EXPECT_EQ(0u, All().size());
    ServiceMsgVexa();
    EXPECT_EQ(1u, All().size());
}

// With DHCP on and no address yet, the unicast step still sends, as registerOnce checks; the
// multicast step after it restarts the board instead of sending. The restart is only counted here
// because the fixture replaces the wait.
TEST_F(Registration, DhcpWithoutAddressRestartsInTheMulticastStep)
{
    g_bDhcpMode = 1;
    g_dwLocalIpAddr = 0;
    registerOnce(); // unicast step
    RetrySec = 1;
    Process_VexaRegIPKTS();
    EXPECT_EQ(0u, All().size());
    EXPECT_EQ(1, g_restarts);
    EXPECT_EQ(0, g_bWatchdog);
}

// A call-ID set of the main board 10.0.0.2 for a four-port board.
Bytes callIdSet(const Bytes& extra = {})
{
    Bytes area = {0x01, 6,    0x00, 0x11, 0x22, 0x33, 0x44, 0x57, // this board
                  0x48, 2,    0x00, 0x05,                         // slot word
                  0x03, 25,                                       // five entries for four ports
                  1,    0xA1, 0xA2, 0xA3, 0xA4, 2,    0xB1, 0xB2, 0xB3, 0xB4, 3,    0xC1, 0xC2, 0xC3, 0xC4,
                  4,    0xD1, 0xD2, 0xD3, 0xD4, 5,    0xE1, 0xE2, 0xE3, 0xE4, 0x23, 6,    0x0a, 0x0b, 0x0c,
                  0x0d, 0x0e, 0x0f, 0x24, 4,    10,   0,    0,    2,    0x26, 4,    255,  255,  255,  0,
                  0x2B, 2,    0x00, 0x07, 0x60, 4,    0,    0,    0,    0,    0x7F, 3,    0x01, 1,    1};
    area.insert(area.end(), extra.begin(), extra.end());
    return ipkts(callIdBytes(IPKTS_REG_CALLID), 3, 0x1F, area);
}

// The set is stored first and then answered, so the status already carries the new values: slot 3,
// slot word 5 and the call ID of port 1. A board size of 2 gives four ports.
TEST_F(Registration, CallIdSetIsTakenAndAnsweredWithTheStatus)
{
    GW_SetBoardSize(2);
    deliver(callIdSet());
    const Bytes ids[4] = {
        {0xA1, 0xA2, 0xA3, 0xA4}, {0xB1, 0xB2, 0xB3, 0xB4}, {0xC1, 0xC2, 0xC3, 0xC4}, {0xD1, 0xD2, 0xD3, 0xD4}};
    for (int p = 0; p < 4; p++)
        EXPECT_EQ(hex(ids[p]), hex(callIdBytes(gw_port(p).g_dwCallID))) << "port " << p;
    EXPECT_EQ(IPKTS_REG_CALLID, gw_port(4).g_dwCallID) << "an entry beyond the board's ports is not stored";
    EXPECT_EQ(1, g_bSetCallID);
    EXPECT_EQ(3, g_oSlot);
    EXPECT_EQ(5, g_wSlot);
    EXPECT_EQ(1u, g_bCallIDSend);
    EXPECT_EQ(0x63, g_oStartPoint);
    EXPECT_EQ(1, g_T38Enable);
    EXPECT_EQ(100 + 12000, RetrySec);
    EXPECT_STREQ("0a0b0c0d0e0f", g_szRAVPMacAddr);
    EXPECT_EQ("0a0b0c0d0e0f", key("RAVPMACADDRESS"));
    EXPECT_EQ("10.0.0.2", key("RAVPIPADDRESS"));
    EXPECT_EQ("255.255.255.0", key("RAVPIPNETMASK"));
    EXPECT_EQ("0007", key("RESETCOUNT"));
    EXPECT_EQ(0, g_restarts);

    std::vector<Sent> out = All();
    ASSERT_EQ(1u, out.size());
    // Elements 0x17 and 0x18 hold one five-byte entry per port, the port number and two words.
    // Port 1 has 0x1F42 and 0x1F44, 8002 and 8004, in the first and the odd numbers above them,
    // 8003 and 8005, in the second. Each further port lies 4 higher, up to 8014 and 8016 for port
    // 4.
    const Bytes status = {
        0x48, 2,    0x00, 0x05, // slot element first
        0x06, 1,    0x76, 0x17, 20,   1,    0x1F, 0x42, 0x1F, 0x44, 2,    0x1F, 0x46, 0x1F, 0x48, 3,    0x1F,
        0x4A, 0x1F, 0x4C, 4,    0x1F, 0x4E, 0x1F, 0x50, 0x18, 20,   1,    0x1F, 0x43, 0x1F, 0x45, 2,    0x1F,
        0x47, 0x1F, 0x49, 3,    0x1F, 0x4B, 0x1F, 0x4D, 4,    0x1F, 0x4F, 0x1F, 0x51, 0x01, 6,    0x00, 0x11,
        0x22, 0x33, 0x44, 0x57, 0x02, 4,    10,   0,    0,    5,    0x07, 2,    0x15, 0xD4, 0x08, 1,    8,
        0x0C, 4,    '4',  '0',  'R',  'e',  0x37, 11,   '(',  '0',  '2',  '/',  'A',  'P',  'R',  '/',  '1',
        '1',  ')',  0x43, 1,    8,    0x7F, 3,    3,    1,    1,    0x60, 4,    0xA1, 0xA2, 0xA3, 0xA4, // call-ID element last
    };
    EXPECT_EQ(hex(status), hex(out[0].area()));
    EXPECT_EQ(0x00, out[0].evt());
    EXPECT_EQ(hex(Bytes({0xA1, 0xA2, 0xA3, 0xA4, 3, 2})), hex(Bytes(out[0].msg.begin(), out[0].msg.begin() + 6)));

    // the next registration says that the tone tables never arrived
    Reg_IPKTS_Msg(1, g_oStartPoint);
    out = All();
    ASSERT_EQ(1u, out.size());
    const u8* sp = SearchIE(out[0].msg.data() + 9, 0x32, (u16)(out[0].msg.size() - 9));
    ASSERT_NE(nullptr, sp);
    EXPECT_EQ(0x63, sp[2]);
}

// The new wait is the smaller of the remaining ticks and 9000, plus 12000. With 7000 left it
// becomes 19000; with 21000 left it stays 21000, where plain adding would give 33000 and push the
// next registration further away with each repeat.
TEST_F(Registration, RepeatedCallIdSetsDoNotStackTheirWaits)
{
    GW_SetBoardSize(2);
    struct Row {
        i32 before; // ticks left before the set
        i32 after;
    } rows[] = {
        {100, 100 + 12000},     // the first set after a start: another 120 s
        {7000, 7000 + 12000},   // right after a unicast registration
        {9000, 9000 + 12000},   // the longest registration cycle
        {21000, 9000 + 12000},  // a set repeated while the last one's wait runs
        {5000000, 9000 + 12000} // however many came before
    };
    for (const Row& r : rows) {
        RetrySec = r.before;
        deliver(callIdSet());
        EXPECT_EQ(r.after, RetrySec) << r.before << " ticks before the set";
    }
    // a run of sets leaves the board at most one cycle and 120 s from registering again
    for (int i = 0; i < 500; i++)
        deliver(callIdSet());
    EXPECT_EQ(9000 + 12000, RetrySec);
    All();
}

// The 14 bytes hold two whole entries and four bytes of a third. That remainder is not taken as a
// call ID, so the third port keeps the registration ID.
TEST_F(Registration, CallIdEntriesAreWholeFiveByteEntries)
{
    Bytes area = {0x03, 14, 1, 1, 2, 3, 4, 2, 5, 6, 7, 8, 3, 9, 9, 9};
    deliver(ipkts(callIdBytes(IPKTS_REG_CALLID), 0, 0x1F, area));
    EXPECT_EQ(hex(Bytes({1, 2, 3, 4})), hex(callIdBytes(gw_port(0).g_dwCallID)));
    EXPECT_EQ(hex(Bytes({5, 6, 7, 8})), hex(callIdBytes(gw_port(1).g_dwCallID)));
    EXPECT_EQ(IPKTS_REG_CALLID, gw_port(2).g_dwCallID);
}

// An ignored set changes no call ID and gets no answer. A MAC element that is cut off rules the
// set out even though the whole 0x03 stands before it, so this check has to come before anything
// is stored. Once a set has been taken, a further one must name the known main board in 0x24;
// naming none is refused like naming another.
TEST_F(Registration, SetsForOthersOrFromAnotherMainBoardAreIgnored)
{
    struct Row {
        const char* name;
        u8 alreadyTaken;
        Bytes area;
    } rows[] = {
        {"another board's MAC", 0, {0x01, 6, 0x00, 0x11, 0x22, 0x33, 0x44, 0x58, 0x03, 5, 1, 9, 9, 9, 9}},
        {"cut MAC element", 0, {0x03, 5, 1, 9, 9, 9, 9, 0x01, 6, 0x00, 0x11}},
        {"repeated, other main board", 1, {0x24, 4, 10, 0, 0, 7, 0x03, 5, 1, 9, 9, 9, 9}},
        {"repeated, main board not named", 1, {0x03, 5, 1, 9, 9, 9, 9}},
    };
    for (const Row& r : rows) {
        g_bSetCallID = r.alreadyTaken;
        gw_port(0).g_dwCallID = IPKTS_REG_CALLID;
        deliver(ipkts(callIdBytes(IPKTS_REG_CALLID), 0, 0x1F, r.area));
        EXPECT_EQ(IPKTS_REG_CALLID, gw_port(0).g_dwCallID) << r.name;
        EXPECT_EQ(0u, All().size()) << r.name;
    }
}

// The MAC in the set ends in 0x10, the known one in 0x0f. The first such set takes nothing and
// only sets the timer to 1000 ticks, 10 seconds. The same set again is accepted, and the address,
// the MAC and the protocol's copy change together.
TEST_F(Registration, NewMainBoardIsTakenOnItsSecondAnswer)
{
    snprintf(g_szRAVPMacAddr, sizeof g_szRAVPMacAddr, "0a0b0c0d0e0f");
    MacStrtoHex(g_oRAVPMacAddr, g_szRAVPMacAddr);
    Bytes area = {0x03, 5, 1, 1, 2, 3, 4, 0x23, 6, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x10, 0x24, 4, 10, 0, 0, 9};
    Bytes msg = ipkts(callIdBytes(IPKTS_REG_CALLID), 0, 0x1F, area);

    deliver(msg);
    EXPECT_EQ(0, g_bSetCallID);
    EXPECT_EQ(1000, RetrySec);
    EXPECT_EQ(IPKTS_REG_CALLID, gw_port(0).g_dwCallID);
    EXPECT_STREQ("10.0.0.2", g_szRAVPIpAddr);
    EXPECT_EQ(0u, All().size());

    deliver(msg);
    EXPECT_EQ(1, g_bSetCallID);
    EXPECT_STREQ("10.0.0.9", g_szRAVPIpAddr);
    EXPECT_STREQ("0a0b0c0d0e10", g_szRAVPMacAddr);
    EXPECT_EQ(ntohl(ip("10.0.0.9")), g_ulPtRAVNIPAddr) << "the protocol takes commands from the new main board";
    std::vector<Sent> out = All();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(hex(unicastAddr("10.0.0.9")).substr(0, 18), hex(out[0].addr).substr(0, 18));
}

TEST_F(Registration, OwnAddressChangesOnlyInLocalModeWithDirectSendingAndFixedAddress)
{
    struct Row {
        const char* name;
        u8 remote, useDirect, dhcp;
        Bytes element;
        bool restart;
        const char* keyName;
        const char* keyValue;
    } rows[] = {
        {"new address", 0, 1, 0, {0x02, 4, 10, 0, 0, 77}, true, "IF0IPADDRESS", "10.0.0.77"},
        {"new gateway", 0, 1, 0, {0x38, 4, 10, 0, 0, 254}, true, "IF0IPGATEWAY", "10.0.0.254"},
        {"same address", 0, 1, 0, {0x02, 4, 10, 0, 0, 5}, false, "IF0IPADDRESS", "<absent>"},
        {"address 0", 0, 1, 0, {0x02, 4, 0, 0, 0, 0}, false, "IF0IPADDRESS", "<absent>"},
        {"remote mode", 1, 0, 0, {0x02, 4, 10, 0, 0, 77}, false, "IF0IPADDRESS", "<absent>"},
        {"direct sending off", 0, 0, 0, {0x02, 4, 10, 0, 0, 77}, false, "IF0IPADDRESS", "<absent>"},
        {"dhcp", 0, 1, 1, {0x38, 4, 10, 0, 0, 254}, false, "IF0IPGATEWAY", "<absent>"},
        {"long address element", 0, 1, 0, {0x02, 5, 10, 0, 0, 77, 1}, false, "IF0IPADDRESS", "<absent>"},
        {"new main-board netmask", 0, 1, 0, {0x26, 4, 255, 255, 0, 0}, true, "IF0IPNETMASK", "255.255.0.0"},
        {"private network holds the board",
         0,
         1,
         0,
         {0x04, 4, 255, 255, 255, 128, 0x05, 4, 10, 0, 0, 0},
         true,
         "IF0IPNETMASK",
         "255.255.255.128"},
        {"zero netmask is never taken", 0, 1, 0, {0x26, 4, 0, 0, 0, 0}, false, "IF0IPNETMASK", "<absent>"},
    };
    for (const Row& r : rows) {
        // Starts each row from the known state with an empty store, so that an absent key means
        // this row wrote nothing.
        SetUp();
        g_bRemoteMode = r.remote;
        g_blUseDirectSend = r.useDirect;
        g_bDhcpMode = r.dhcp;
        Bytes area = {0x03, 5, 1, 1, 2, 3, 4};
        area.insert(area.end(), r.element.begin(), r.element.end());
        deliver(ipkts(callIdBytes(IPKTS_REG_CALLID), 0, 0x1F, area));
        EXPECT_EQ(r.restart ? 1 : 0, g_restarts) << r.name;
        EXPECT_EQ(r.keyValue, key(r.keyName)) << r.name;
        // a restart answers nothing; otherwise the status goes out
        EXPECT_EQ(r.restart ? 0u : 1u, All().size()) << r.name;
        if (r.restart) {
            EXPECT_EQ(0, g_bWatchdog) << r.name;
            EXPECT_EQ("<absent>", key("RESETCAUSE")) << r.name;
        }
    }
}

// The acknowledgement repeats the poll's code and call ID without elements, nine bytes in all. The
// poll also sets g_wRAVPPolling to 1, where the supervision starts counting; a message with
// element 0xAA leaves it at 0 here and clears g_wEventPolling instead.
TEST_F(Registration, PollIsAcknowledgedWithThePortsCallId)
{
    gw_port(2).g_dwCallID = 0x0C0B0A09;
    deliver(ipkts(callIdBytes(0x0C0B0A09), 0, 0x1D, {}));
    std::vector<Sent> out = All();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(hex(Bytes({0x09, 0x0A, 0x0B, 0x0C, 0, 2, 0x1D, 0, 0})), hex(out[0].msg));
    EXPECT_EQ(1, g_blPolling);
    EXPECT_EQ(1, g_wRAVPPolling);

    // the answer to a keep-alive restarts the keep-alive cycle and is not acknowledged
    g_wEventPolling = 500;
    g_wRAVPPolling = 0;
    deliver(ipkts(callIdBytes(0x0C0B0A09), 0, 0x1D, {0xAA, 1, 1}));
    EXPECT_EQ(0u, All().size());
    EXPECT_EQ(0, g_wEventPolling);
    EXPECT_EQ(0, g_wRAVPPolling);
}

// The poll sets the count to 1, so 13998 passes bring it to 13999 and the next one to 14000, the
// limit. What follows depends on the ports: idle ones allow a restart with cause 33, a call up
// leads to a new registration with 3 in element 0x32 instead, and a blocked port puts the count
// back to 1.
TEST_F(Registration, LostPollingEndsInRestartReregistrationOrAnotherWait)
{
    struct Row {
        const char* name;
        bool voice, blocked;
        int restarts;
        size_t registrations;
    } rows[] = {
        {"no call", false, false, 1, 0},
        {"a call up", true, false, 0, 1},
        {"a blocked port", false, true, 0, 0},
    };
    for (const Row& r : rows) {
        SetUp();
        gw_port(1).g_VoiceConnectedChan = r.voice ? 1 : 0;
        g_oBlkChannel[5] = r.blocked ? 2 : 0;
        deliver(ipkts(callIdBytes(0xDDCCBBAA), 0, 0x1D, {})); // a poll: counting starts at 1
        All();
        for (int t = 0; t < 13998; t++)
            ProcessVEXA();
        EXPECT_EQ(0, g_restarts) << r.name << ": still within 140 s";
        EXPECT_EQ(0u, All().size()) << r.name;
        ProcessVEXA();
        EXPECT_EQ(r.restarts, g_restarts) << r.name;
        EXPECT_EQ(r.restarts ? "33" : "<absent>", key("RESETCAUSE")) << r.name;
        std::vector<Sent> out = All();
        EXPECT_EQ(r.registrations, out.size()) << r.name;
        if (!out.empty()) {
            EXPECT_EQ(0x1F, out[0].evt()) << r.name;
            const u8* sp = SearchIE(out[0].msg.data() + 9, 0x32, (u16)(out[0].msg.size() - 9));
            ASSERT_NE(nullptr, sp) << r.name;
            EXPECT_EQ(3, sp[2]) << r.name;
        }
        if (r.blocked) {
            EXPECT_EQ(1, g_wRAVPPolling) << r.name << ": waits another period";
        }
    }
}

// The count starts at 0 here, so the limit falls on pass 14000 rather than 13999 as in the test
// before. Until then a keep-alive with element 0xAA goes out every 2000 passes under the call ID
// of the first port; since none is answered, nothing holds the count back.
TEST_F(Registration, RemoteModeSendsKeepAlivesEveryTwentySeconds)
{
    g_bRemoteMode = 1;
    g_bSetCadence = 1;
    g_blPolling = 1;
    g_wRAVPPolling = 0;
    gw_port(0).g_dwCallID = 0x44332211;
    std::vector<u32> at;
    for (u32 t = 1; t <= 13999; t++) {
        ProcessVEXA();
        // Emptying the queue after every pass ties each message to the tick that sent it.
        for (const Sent& s : All()) {
            EXPECT_EQ(hex(Bytes({0x11, 0x22, 0x33, 0x44, 0, 2, 0x1D, 0, 3, 0xAA, 1, 1})), hex(s.msg));
            at.push_back(t);
        }
    }
    EXPECT_EQ((std::vector<u32>{2000, 4000, 6000, 8000, 10000, 12000}), at);
    EXPECT_EQ(0, g_restarts);
    ProcessVEXA(); // 14000 ticks without an answer and no call up
    EXPECT_EQ(1, g_restarts);
    EXPECT_EQ("33", key("RESETCAUSE"));
}

} // namespace
