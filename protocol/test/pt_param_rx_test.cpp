// Parameter requests of other devices on loopback: destination checks, the session, and the
// replies the board sends, byte by byte, reliably to the requester or to the group.
#include <gtest/gtest.h>

#include "protocol/test/pt_stun_test_peer.h"

using namespace stunpeer;

namespace {

// The identity a device puts into the header TLVs. Numbers are kept in host order and turned into
// wire order by Be16 and Be32.
struct Device {
    u16 type;
    u8 mac[6];
    u32 ip;
};
const Device kA = {0x0312, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, kPeer};
const Device kB = {0x0412, {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA}, kOther};
// This must equal the identity the board itself writes, since Reply uses it as the source of each
// expected answer.
const Device kMe = {0x0525, {0x02, 0x00, 0x00, 0x00, 0x00, 0xFD}, kBoard};

Bytes Be16(u16 v) { return {(u8)(v >> 8), (u8)v}; }
Bytes Be32(u32 v) { return {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v}; }
// The length field is one byte, so a value may have at most 255 bytes.
Bytes Tlv(u8 type, const Bytes& v) { return Cat({{type, (u8)v.size()}, v}); }

// A request (or reply) as another device writes it; tlv17 < 0: no option TLV.
Bytes Msg(u8 type, u16 session, const Device& to, const Device& from, int tlv17 = 1)
{
    // The order of these TLVs is the order the board writes, because Reply compares whole
    // messages. The cut positions in MalformedRequestsAreIgnored depend on it too.
    Bytes m = Cat({{2, type},
                   Tlv(49, Be16(session)),
                   Tlv(50, Be16(to.type)),
                   Tlv(51, Bytes(to.mac, to.mac + 6)),
                   Tlv(52, Be32(to.ip)),
                   Tlv(53, Be16(from.type)),
                   Tlv(54, Bytes(from.mac, from.mac + 6)),
                   Tlv(55, Be32(from.ip))});
    // Requests have a low digit of 1 or 2 and replies 4 or 8, so 0x21 gets TLV 17 and 0x24 gets
    // TLV 33.
    if (tlv17 >= 0)
        m = Cat({m, Tlv((type & 0x0F) < 4 ? 17 : 33, {(u8)tlv17})});
    return m;
}

// The board's reply as it must read.
Bytes Reply(u8 type, u16 session, const Device& to, u8 result)
{
    // The -1 suppresses the last TLV of Msg, so that the result is appended exactly once here.
    Bytes m = Msg(type, session, to, kMe, -1);
    return Cat({m, Tlv(33, {result})});
}

// Runs each request through the board's receive path and reads the answer from the sockets of the
// loopback set-up. Ask covers replies to the requester; tests that expect a reply to the group
// deliver the request or drain the group themselves.
class ParamRxTest : public LoopBoard {
protected:
    // The device sends a request; returns what the board sent back to it (empty: nothing).
    Bytes Ask(const Device& from, const Bytes& msg, u8 extraFlags = 0)
    {
        DeliverSubCtl(false, msg, from.ip, PT_SIG_PORT, extraFlags);
        // Any sender other than kPeer is looked up on the second socket, so Ask works for kA and
        // kB only.
        auto got = Messages(from.ip == kPeer ? peer : other);
        EXPECT_LE(got.size(), 1u);
        if (got.empty())
            return {};
        EXPECT_EQ(0x54, got[0].h.MsgType);
        EXPECT_EQ(PKT_FLAG_ACKREQ | PKT_FLAG_SUBCTL, got[0].h.flags) << "a unicast reply is reliable";
        EXPECT_EQ(PT_SIG_PORT, got[0].srcPort);
        Ack(got[0].h.MsgSeqNo, from.ip); // else the next reply to it waits behind this one
        return got[0].payload();
    }
};

TEST_F(ParamRxTest, PresenceAnswersLenientDestinations)
{
    const u8 zeros[6] = {0};
    // A zero type, MAC or address matches any board. Within the type the application and the two
    // CPU fields are checked separately, each with its own zero as wild card. The configuration is
    // a bit mask: 3 shares bit 0 with the board's 1 and is answered, 2 shares none and is not.
    struct Case {
        const char* name;
        u16 type;
        bool boardMac;
        u32 ip;
        bool answered;
    } const cases[] = {
        {"all wild cards", 0, false, 0, true},
        {"exactly this board", 0x0525, true, kBoard, true},
        {"application 37, no CPU", 0x0025, false, 0, true},
        {"application 38", 0x0026, false, 0, false},
        {"CPU configuration 3 shares bit 0", 0x0D25, false, 0, true},
        {"CPU configuration 2 only", 0x0825, false, 0, false},
        {"CPU number 2 only", 0x0625, false, 0, false},
        {"application 0, CPU 5", 0x0500, true, 0, true},
        {"another address", 0, false, kOther, false},
    };
    for (const Case& c : cases) {
        Device to = {c.type, {0}, c.ip};
        memcpy(to.mac, c.boardMac ? kMe.mac : zeros, 6);
        Bytes got = Ask(kA, Msg(0x11, 0, to, kA));
        EXPECT_EQ(c.answered, !got.empty()) << c.name;
        if (!got.empty()) {
            // The reply names the board's real type, MAC and address, even when the request used
            // wild cards.
            EXPECT_EQ(ToHex(Reply(0x14, 0, kA, 0)), ToHex(got)) << c.name;
        }
    }
    // Type and address are wild cards here, so the MAC alone decides.
    Device otherMac = {0, {0x02, 0, 0, 0, 0, 0x01}, 0};
    EXPECT_TRUE(Ask(kA, Msg(0x11, 0, otherMac, kA)).empty()) << "another MAC";
}

TEST_F(ParamRxTest, PresenceWithoutUnicastOptionGoesToTheGroup)
{
    // A missing option TLV (-1) and one with value 0 mean the same: the requester did not ask for
    // a unicast reply.
    for (int opt : {-1, 0}) {
        DeliverSubCtl(false, Msg(0x11, 0, kMe, kA, opt), kA.ip);
        EXPECT_TRUE(Messages(peer).empty()) << opt;
        // Draining in each round keeps the first reply from being counted in the second.
        auto got = Drain(group);
        ASSERT_EQ(1u, got.size()) << opt;
        EXPECT_EQ(PKT_FLAG_MC | PKT_FLAG_SUBCTL, got[0].h.flags) << "to the group without acknowledgement";
        EXPECT_EQ(ToHex(Reply(0x14, 0, kA, 0)), ToHex(got[0].payload()));
    }
}

TEST_F(ParamRxTest, PresenceResultFollowsTheSession)
{
    EXPECT_EQ(ToHex(Reply(0x14, 0, kA, 0)), ToHex(Ask(kA, Msg(0x11, 0, kMe, kA))));
    // The request is still answered when its session is unknown; only the result changes from 0 to
    // 1. Session 0 asks about no session and gets 0.
    EXPECT_EQ(ToHex(Reply(0x14, 0, kA, 1)), ToHex(Ask(kA, Msg(0x11, 5, kMe, kA)))) << "session 5 is not open";
    // Opens session 5 for A. The same presence request then gives 0 for A and 1 for B, so the
    // result depends on the sender as well as on the number.
    Ask(kA, Msg(0x21, 5, kMe, kA));
    EXPECT_EQ(ToHex(Reply(0x14, 0, kA, 0)), ToHex(Ask(kA, Msg(0x11, 5, kMe, kA))));
    EXPECT_EQ(ToHex(Reply(0x14, 0, kB, 1)), ToHex(Ask(kB, Msg(0x11, 5, kMe, kB)))) << "not the session peer";
}

TEST_F(ParamRxTest, OneSessionAtATime)
{
    struct Step {
        const char* name;
        const Device* from;
        u8 type;
        u16 session;
        Bytes reply; // empty: no reply
        u16 after;   // the board's session ID afterwards
    };
    // The steps build on each other and must stay in order. While A holds session 7, starting it
    // again is accepted, B's start and end are answered with result 1, and B's value requests get
    // silence. A restart gets no reply and keeps the session. Setting values answers with result 1
    // and closes the session, so the get after it finds none.
    const Step steps[] = {
        {"A starts 7", &kA, 0x21, 7, Reply(0x24, 7, kA, 0), 7},
        {"A starts 7 again", &kA, 0x21, 7, Reply(0x24, 7, kA, 0), 7},
        {"B starts 8", &kB, 0x21, 8, Reply(0x24, 8, kB, 1), 7},
        {"B ends 7", &kB, 0x22, 7, Reply(0x28, 7, kB, 1), 7},
        {"B gets values", &kB, 0x42, 7, {}, 7},
        {"A gets values", &kA, 0x42, 7, Reply(0x48, 7, kA, 0), 7},
        {"B sets values", &kB, 0x41, 7, {}, 7},
        {"A restarts", &kA, 0x82, 7, {}, 7},
        {"A ends 7", &kA, 0x22, 7, Reply(0x28, 7, kA, 0), 0},
        {"B starts 8 now", &kB, 0x21, 8, Reply(0x24, 8, kB, 0), 8},
        {"B sets values", &kB, 0x41, 8, Reply(0x44, 8, kB, 1), 0},
        {"B gets values after the set", &kB, 0x42, 8, {}, 0},
        {"A starts with ID 0", &kA, 0x21, 0, Reply(0x24, 0, kA, 0), 0},
        {"A ends 0", &kA, 0x22, 0, Reply(0x28, 0, kA, 0), 0},
    };
    for (const Step& s : steps) {
        Bytes got = Ask(*s.from, Msg(s.type, s.session, kMe, *s.from));
        EXPECT_EQ(ToHex(s.reply), ToHex(got)) << s.name;
        // The global is read after each step because a refused request must leave the open session
        // as it was, which the reply alone does not show.
        EXPECT_EQ(s.after, g_usParamSessionID) << s.name;
    }
    EXPECT_EQ(0u, g_ulParamDstIPAddr) << "the session peer is cleared with the session";
}

TEST_F(ParamRxTest, SessionRequestsNeedTheExactDestination)
{
    // A presence request with these wild cards is answered, but a session start is not: the
    // requester must already know the board's full identity.
    Device wild = {0, {0}, 0};
    EXPECT_TRUE(Ask(kA, Msg(0x21, 7, wild, kA)).empty());
    Device otherType = kMe;
    // Only the application differs, 38 instead of 37, while MAC and address are right.
    otherType.type = 0x0526;
    EXPECT_TRUE(Ask(kA, Msg(0x21, 7, otherType, kA)).empty());
    EXPECT_EQ(0, g_usParamSessionID);
}

TEST_F(ParamRxTest, MalformedRequestsAreIgnored)
{
    Bytes full = Msg(0x21, 7, kMe, kA);
    // The message has 2+40+3 = 45 bytes, so each length from 0 to 44 is tried. The cut at 42
    // leaves a complete header without the option TLV.
    for (size_t n = 0; n < full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + (long)n);
        // Cut before the option TLV the request still reads, and goes to the group.
        Bytes got = Ask(kA, cut);
        EXPECT_TRUE(got.empty()) << "cut at " << n;
        // Takes away a reply that went to the group, so that it is not left for a later round.
        Drain(group, 5);
    }
    EXPECT_EQ(7, g_usParamSessionID) << "the request cut before its option TLV opened the session";
    // A header TLV of another width, and a request without its source address.
    Bytes wide = full;
    // Session 7 is open for A by now, and a repeated start would be answered. The silence for this
    // and the next two requests therefore comes from their form and not from the session.
    wide[3] = 3; // session ID TLV claims 3 bytes
    EXPECT_TRUE(Ask(kA, wide).empty());
    // The first 36 bytes end just before the six-byte source address TLV. The option TLV is put
    // back so that only the address is absent.
    Bytes noSource(full.begin(), full.begin() + 36);
    noSource = Cat({noSource, Tlv(17, {1})});
    EXPECT_TRUE(Ask(kA, noSource).empty());
    Bytes unknown = full;
    unknown[1] = 0x33;
    EXPECT_TRUE(Ask(kA, unknown).empty());
}

TEST_F(ParamRxTest, SenderRefusesWhatIsNotAParameterMessage)
{
    Bytes m = Reply(0x14, 0, kA, 0);
    EXPECT_EQ(0, ptPktTxSendParamFormatedMsg(m.data(), (u16)m.size(), kPeer, PT_SIG_PORT, 0));
    auto got = Messages(peer);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0x54, got[0].h.MsgType);
    // Each refusal below changes one thing and restores the one before: first the leading byte,
    // then the type, then the address.
    m[0] = 1;
    EXPECT_EQ(-1, ptPktTxSendParamFormatedMsg(m.data(), (u16)m.size(), kPeer, PT_SIG_PORT, 0));
    m[0] = 2;
    m[1] = 0x33;
    EXPECT_EQ(-1, ptPktTxSendParamFormatedMsg(m.data(), (u16)m.size(), kPeer, PT_SIG_PORT, 0));
    m[1] = 0x11;
    EXPECT_EQ(-1, ptPktTxSendParamFormatedMsg(m.data(), (u16)m.size(), 0, PT_SIG_PORT, 0)) << "no address";
    // The leading byte and type are valid here, so only the size can cause the refusal: 1000 bytes
    // fit by themselves, but not with what the record adds to them.
    Bytes big(1000, 0);
    big[0] = 2;
    big[1] = 0x11;
    EXPECT_EQ(-1, ptPktTxSendParamFormatedMsg(big.data(), (u16)big.size(), kPeer, PT_SIG_PORT, 0))
        << "a record beyond 1024 bytes";
}

} // namespace
