// The DSP model's fax relay: UDPTL framing byte for byte, its redundancy, malformed
// datagrams refused, the receiving order with lost packets recovered from later ones, the
// settings words as the library sends them, and a fax page sent by spandsp's fax engine on
// the audio side of the T.38 gateway arriving whole at a T.38 terminal, also when packets
// are lost on the way.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/dsp/dsp_fax_page.h"
#include "sim/dsp/dsp_fax_spandsp.h"
#include "sim/dsp/dsp_t38.h"

namespace {

typedef std::vector<DspBytes> Many;

DspBytes fill(size_t n, uint8_t v)
{
    DspBytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(v + i);
    return b;
}

} // namespace

TEST(Udptl, EncodesByteForByte)
{
    struct Case {
        uint16_t seq;
        DspBytes primary;
        Many earlier;
        DspBytes wire;
    } cases[] = {
        {0x0102, {0xAA}, {}, {0x01, 0x02, 0x01, 0xAA, 0x00, 0x00}},
        {0xFFFF,
         {0xAA, 0xAB},
         {{0xBB, 0xBC}, {0xCC}},
         {0xFF, 0xFF, 0x02, 0xAA, 0xAB, 0x00, 0x02, 0x02, 0xBB, 0xBC, 0x01, 0xCC}},
    };
    for (const Case& c : cases) {
        DspBytes out;
        ASSERT_TRUE(dsp_udptl_encode(c.seq, c.primary, c.earlier, out));
        EXPECT_EQ(c.wire, out);
    }
    // a primary of 128 octets and more takes a two-octet determinant
    DspBytes out;
    ASSERT_TRUE(dsp_udptl_encode(7, fill(300, 1), {}, out));
    ASSERT_EQ(2u + 2 + 300 + 2, out.size());
    EXPECT_EQ(0x81, out[2]);
    EXPECT_EQ(0x2C, out[3]);
    // nothing to send, too long or too much redundancy
    EXPECT_FALSE(dsp_udptl_encode(1, {}, {}, out));
    EXPECT_FALSE(dsp_udptl_encode(1, fill(DSP_UDPTL_MAX_IFP + 1, 0), {}, out));
    EXPECT_FALSE(dsp_udptl_encode(1, {1}, Many(DSP_UDPTL_MAX_REDUNDANCY + 1, DspBytes{1}), out));
}

TEST(Udptl, DecodesWhatItEncodes)
{
    for (size_t len : {1u, 127u, 128u, 1000u})
        for (size_t k : {0u, 1u, 3u}) {
            Many earlier;
            for (size_t i = 0; i < k; i++)
                earlier.push_back(fill(len + i, (uint8_t)(i * 16)));
            DspBytes wire;
            ASSERT_TRUE(dsp_udptl_encode((uint16_t)(len * 3 + k), fill(len, 9), earlier, wire));
            DspUdptlPacket p;
            ASSERT_TRUE(dsp_udptl_decode(wire.data(), wire.size(), p)) << len << " " << k;
            EXPECT_EQ((uint16_t)(len * 3 + k), p.seq);
            EXPECT_EQ(fill(len, 9), p.primary);
            EXPECT_EQ(earlier, p.secondary);
            EXPECT_FALSE(p.fec);
        }
}

TEST(Udptl, MalformedDatagramsAreRefused)
{
    struct Case {
        const char* what;
        DspBytes wire;
        bool ok;
    } cases[] = {
        {"well formed", {0, 1, 1, 0xAA, 0x00, 0x00}, true},
        {"forward error correction", {0, 1, 1, 0xAA, 0x80, 0x01, 0x03, 0x01, 0x02, 0x11, 0x12}, true},
        {"empty", {}, false},
        {"too short", {0, 1, 1}, false},
        {"primary beyond the datagram", {0, 1, 5, 0xAA, 0x00, 0x00}, false},
        {"empty primary", {0, 1, 0, 0x00, 0x00}, false},
        {"no error recovery", {0, 1, 2, 0xAA, 0xAB}, false},
        {"unknown recovery choice", {0, 1, 1, 0xAA, 0x40, 0x00}, false},
        {"trailing octet", {0, 1, 1, 0xAA, 0x00, 0x00, 0x00}, false},
        {"fragmented determinant", {0, 1, 0xC1, 0xAA, 0x00, 0x00}, false},
        {"two-octet determinant cut", {0, 1, 1, 0xAA, 0x00, 0x81}, false},
        {"secondary beyond the datagram", {0, 1, 1, 0xAA, 0x00, 0x01, 0x04, 0xBB}, false},
        {"secondary missing", {0, 1, 1, 0xAA, 0x00, 0x02, 0x01, 0xBB}, false},
        {"empty secondary", {0, 1, 1, 0xAA, 0x00, 0x01, 0x00}, false},
        {"too many secondaries", {0, 1, 1, 0xAA, 0x00, 0x11}, false},
        {"FEC data cut", {0, 1, 1, 0xAA, 0x80, 0x01, 0x03, 0x02, 0x02, 0x11}, false},
    };
    for (const Case& c : cases) {
        DspUdptlPacket p;
        EXPECT_EQ(c.ok, dsp_udptl_decode(c.wire.data(), c.wire.size(), p)) << c.what;
    }
    // every cut of a good datagram is refused, never read beyond
    DspBytes wire;
    ASSERT_TRUE(dsp_udptl_encode(5, fill(200, 3), {fill(150, 4), fill(2, 5)}, wire));
    for (size_t n = 0; n < wire.size(); n++) {
        DspBytes cut(wire.begin(), wire.begin() + n);
        DspUdptlPacket p;
        EXPECT_FALSE(dsp_udptl_decode(cut.data(), cut.size(), p)) << n;
    }
}

TEST(Udptl, SenderCarriesEarlierPacketsAndReceiverRecoversLostOnes)
{
    DspUdptlTx tx(3);
    std::vector<DspUdptlPacket> sent;
    for (uint8_t i = 0; i < 12; i++) {
        DspBytes wire;
        ASSERT_TRUE(tx.frame({i, (uint8_t)(i + 100)}, wire));
        DspUdptlPacket p;
        ASSERT_TRUE(dsp_udptl_decode(wire.data(), wire.size(), p));
        EXPECT_EQ(i, p.seq);
        ASSERT_EQ(i < 3 ? i : 3u, p.secondary.size());
        for (size_t k = 0; k < p.secondary.size(); k++)
            EXPECT_EQ((DspBytes{(uint8_t)(i - 1 - k), (uint8_t)(i - 1 - k + 100)}), p.secondary[k]);
        sent.push_back(p);
    }
    // 2 lost (recovered from 3), 3 again, 1 late, 5 to 8 lost (only 6 to 8 recovered from 9)
    DspUdptlRx rx;
    std::vector<uint16_t> got;
    for (int i : {0, 1, 3, 3, 1, 4, 9, 10, 11}) {
        for (auto& d : rx.take(sent[(size_t)i])) {
            EXPECT_EQ((uint8_t)d.first, d.second[0]);
            got.push_back(d.first);
        }
    }
    EXPECT_EQ((std::vector<uint16_t>{0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11}), got);
    EXPECT_EQ(4u, rx.recovered());
    EXPECT_EQ(2u, rx.dropped());
}

TEST(Udptl, SequenceNumbersWrap)
{
    DspUdptlRx rx;
    DspUdptlPacket a, b;
    a.seq = 0xFFFF;
    a.primary = {1};
    b.seq = 1;
    b.primary = {3};
    b.secondary = {{2}};
    EXPECT_EQ(1u, rx.take(a).size());
    auto got = rx.take(b);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0, got[0].first);
    EXPECT_EQ(1, got[1].first);
}

TEST(T38Settings, WordsAsTheLibrarySendsThem)
{
    struct Case {
        std::vector<uint16_t> words;
        unsigned rate;
        bool ecm;
        unsigned redundancy;
    } cases[] = {
        {{0x2300, 0x00FF, 0x0000}, 9600, true, 3}, // the library's default options
        {{0x0500, 0x00FF, 0x0002}, 14400, false, 2},
        {{0x2000, 0x00FF, 0x0007}, 2400, true, 7},
        {{}, 9600, true, 3},
    };
    for (const Case& c : cases) {
        DspT38Settings s = dsp_t38_settings(c.words);
        EXPECT_EQ(c.rate, s.maxRate);
        EXPECT_EQ(c.ecm, s.ecm);
        EXPECT_EQ(c.redundancy, s.redundancy);
    }
}

// ---- a page through the gateway -------------------------------------------------------------

namespace {

// The T.38 terminal's side of the packet path, with every n-th packet towards it lost.
struct Far {
    t38_terminal_state_t* term = nullptr;
    DspT38Gateway* gw = nullptr;
    DspUdptlTx tx{3};
    DspUdptlRx rx;
    unsigned loseEvery = 0, toFar = 0;
    std::vector<DspBytes> pending; // sent by the gateway during a block, delivered after it
    bool done = false, sentDone = false;
    int result = -1, sentResult = -1, pages = 0;
};

void toFar(void* ctx, const uint8_t* d, size_t n)
{
    Far* f = static_cast<Far*>(ctx);
    f->toFar++;
    if (f->loseEvery && f->toFar % f->loseEvery == 0)
        return;
    f->pending.emplace_back(d, d + n);
}

void deliverToFar(Far& f)
{
    std::vector<DspBytes> now;
    now.swap(f.pending);
    for (const DspBytes& d : now) {
        DspUdptlPacket p;
        ASSERT_TRUE(dsp_udptl_decode(d.data(), d.size(), p));
        for (auto& ifp : f.rx.take(p))
            t38_core_rx_ifp_packet(t38_terminal_get_t38_core_state(f.term), ifp.second.data(), (int)ifp.second.size(),
                                   ifp.first);
    }
}

int fromFar(t38_core_state_t*, void* user, const uint8_t* buf, int len, int)
{
    Far* f = static_cast<Far*>(user);
    DspBytes wire;
    if (f->tx.frame(DspBytes(buf, buf + len), wire))
        f->gw->receive(wire.data(), wire.size());
    return 0;
}

void farDone(t30_state_t* s, void* user, int result)
{
    Far* f = static_cast<Far*>(user);
    t30_stats_t st;
    t30_get_transfer_statistics(s, &st);
    f->pages = st.pages_rx;
    f->result = result;
    f->done = true;
}

void senderDone(t30_state_t*, void* user, int result)
{
    Far* f = static_cast<Far*>(user);
    f->sentResult = result;
    f->sentDone = true;
}

// How the far end and the line behave: every loseEvery-th packet towards the terminal is lost;
// every stallEvery-th block the line gives nothing and the next one gives both blocks, as after
// a stall of the board (0: never).
struct T38PageCase {
    unsigned loseEvery, stallEvery;
};

class T38Page : public ::testing::TestWithParam<T38PageCase> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vexa-t38-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override
    {
        unlink((dir_ + "/sent.tif").c_str());
        unlink((dir_ + "/received.tif").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

} // namespace

TEST_P(T38Page, APageFromTheLineArrivesWholeAtTheT38Terminal)
{
    const std::string sent = dir_ + "/sent.tif", received = dir_ + "/received.tif";
    DspFaxRows page = dsp_fax_test_page(240);
    ASSERT_TRUE(dsp_fax_write_page(sent, page));

    Far far;
    far.loseEvery = GetParam().loseEvery;
    const unsigned stallEvery = GetParam().stallEvery;
    DspT38Gateway gw(dsp_t38_settings({0x2300, 0x00FF, 0x0000}), toFar, &far);
    far.gw = &gw;
    far.term = t38_terminal_init(nullptr, 0, fromFar, &far);
    ASSERT_NE(nullptr, far.term);
    t30_state_t* ft30 = t38_terminal_get_t30_state(far.term);
    t30_set_rx_file(ft30, received.c_str(), -1);
    t30_set_phase_e_handler(ft30, farDone, &far);

    fax_state_t* fax = fax_init(nullptr, 1);
    ASSERT_NE(nullptr, fax);
    t30_state_t* st30 = fax_get_t30_state(fax);
    t30_set_tx_file(st30, sent.c_str(), -1, -1);
    t30_set_phase_e_handler(st30, senderDone, &far);

    // 10 ms blocks of the TDM clock, without the clock: at most two minutes of line time. The
    // gateway fills every block towards the line whatever it heard in it.
    int16_t line[160], back[80];
    std::memset(back, 0, sizeof back);
    size_t held = 0; // samples of the line not yet heard by the gateway
    int block = 0;
    for (; block < 12000 && !(far.done && far.sentDone); block++) {
        fax_rx(fax, back, 80);
        int n = fax_tx(fax, line + held, 80);
        for (int i = n; i < 80; i++)
            line[held + (size_t)i] = 0;
        held += 80;
        if (stallEvery && block % (int)stallEvery == 0 && held == 80) {
            gw.audio(line, 0, back, 80); // the line's block is late: heard with the next one
            continue;
        }
        gw.audio(line, held, back, 80);
        held = 0;
        deliverToFar(far);
        t38_terminal_send_timeout(far.term, 80);
    }
    EXPECT_TRUE(far.done);
    // a real session: the V.21 exchange and the page take seconds of line time
    EXPECT_GT(block, 500);
    EXPECT_EQ(T30_ERR_OK, far.result) << t30_completion_code_to_str(far.result);
    EXPECT_EQ(T30_ERR_OK, far.sentResult) << t30_completion_code_to_str(far.sentResult);
    EXPECT_EQ(1, far.pages);
    DspT38Gateway::Counts c = gw.counts();
    EXPECT_GT(c.sent, 20u);
    EXPECT_GT(c.received, 5u);
    EXPECT_EQ(0u, c.malformed);
    if (far.loseEvery) {
        EXPECT_GT(far.rx.recovered(), 0u); // the lost ones came with later packets
    }
    fax_free(fax);
    t38_terminal_free(far.term);

    DspFaxRows got = dsp_fax_read_page(received);
    ASSERT_EQ(page.size(), got.size());
    for (size_t r = 0; r < page.size(); r++)
        ASSERT_EQ(page[r], got[r]) << "row " << r;
}

INSTANTIATE_TEST_SUITE_P(Loss, T38Page,
                         ::testing::Values(T38PageCase{0, 0}, T38PageCase{5, 0}, T38PageCase{0, 7}, T38PageCase{0, 3}));

TEST(T38Gateway, MalformedDatagramsAreCountedAndDropped)
{
    DspT38Gateway gw(DspT38Settings{}, nullptr, nullptr);
    const uint8_t bad[] = {0, 1, 9, 0xAA};
    gw.receive(bad, sizeof bad);
    gw.receive(nullptr, 0);
    int16_t in[80] = {0}, out[80];
    gw.audio(in, 80, out, 80);
    EXPECT_EQ(2u, gw.counts().malformed);
    EXPECT_EQ(0u, gw.counts().received);
}
