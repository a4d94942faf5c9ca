// The DSP model's command table and its wire form, as pure functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/dsp/dsp_model.h"

namespace {

// A command without parameters, hence length 8, the header alone.
DspCommand cmd(uint8_t cls, uint8_t type, uint16_t fcode)
{
    DspCommand c;
    c.index = 9;
    c.length = 8;
    c.cls = cls;
    c.type = type;
    c.fcode = fcode;
    c.channel = 3;
    return c;
}

} // namespace

TEST(DspModelRows, EachKindOfCommandGetsItsAnswer)
{
    // Type 0 is answered with type 2 and type 1 with type 4, except in class 1, which echoes its
    // type. Where send is false the last two columns are not checked.
    const struct {
        const char* name;
        uint8_t cls, type;
        uint16_t fcode;
        bool send;
        uint8_t ansType;
        size_t params;
    } rows[] = {
        {"connection command", 2, 0, 0x0040, true, 2, 1},
        {"device command", 6, 0, 0x0041, true, 2, 1},
        {"device query", 6, 1, 0x0027, true, 4, 1},
        {"connection query", 2, 1, 0x0026, true, 4, 1},
        {"indication", 2, 5, 0x0042, false, 0, 0},
        {"boot loader", 4, 0x14, 0x0001, false, 0, 0},
        {"class 1 keeps its type", 1, 7, 0x0043, true, 7, 1},
        {"class 0xC2 is answered, never as an event", 0xC2, 3, 0x0044, true, 2, 1},
        {"create channel", 6, 0, 0x0010, true, 2, 2},
    };
    for (const auto& r : rows) {
        // A fresh device for each row, so no row depends on channels or state left by another.
        DspDevice dev;
        DspCommand c = cmd(r.cls, r.type, r.fcode);
        const DspRow* row = dsp_find_row(c);
        ASSERT_NE(nullptr, row) << r.name;
        DspAnswer a;
        row->answer(dev, c, a);
        EXPECT_EQ(r.send, a.send) << r.name << " (" << row->name << ")";
        if (!r.send)
            continue;
        EXPECT_EQ(r.cls, a.cls) << r.name;
        EXPECT_EQ(r.ansType, a.type) << r.name;
        EXPECT_EQ(r.fcode, a.fcode) << r.name;
        ASSERT_EQ(r.params, a.params.size()) << r.name;
        // The first parameter is the status, 0 for success; creating a channel adds the new number
        // as a second.
        EXPECT_EQ(0, a.params[0]) << r.name;
    }
}

TEST(DspModelRows, NewChannelsAreUniqueUntilNoneIsLeft)
{
    DspDevice dev;
    DspCommand c = cmd(6, 0, 0x0010);
    const DspRow* row = dsp_find_row(c);
    for (unsigned ch = 0; ch < DSP_CHANNELS; ch++) {
        DspAnswer a;
        row->answer(dev, c, a);
        // Stricter than unique: numbers are handed out in order from 0. The device holds that
        // state, so the same row and command serve every call.
        ASSERT_EQ(ch, a.params[1]);
    }
    DspAnswer a;
    row->answer(dev, c, a);
    EXPECT_NE(0, a.params[0]);
}

TEST(DspModelWire, AnswersAndCommandsInTheirWireForm)
{
    DspAnswer a;
    a.send = true;
    a.cls = 6;
    a.type = 2;
    a.fcode = 0x0010;
    a.params = {0, 0x0105};
    uint8_t b[DSP_BUF_LEN];
    dsp_write_buffer(b, 7, a);
    // Length 12 is 8 plus two bytes for each of two parameters, and 0x0105 goes out low byte first
    // as 05 01. The buffer starts uninitialised, so the zeros compared here must have been written
    // too.
    const uint8_t want[] = {7, 12, 6, 2, 0x10, 0x00, 3, 0, 0, 0, 0, 0, 0x05, 0x01, 0, 0};
    EXPECT_EQ(0, std::memcmp(want, b, sizeof want));

    DspCommand c;
    ASSERT_TRUE(dsp_parse_buffer(b, 0xFFFF, c));
    EXPECT_EQ(7, c.index);
    EXPECT_EQ(0x0010, c.fcode);
    // The channel is the one passed to dsp_parse_buffer, not a value from the buffer.
    EXPECT_EQ(0xFFFF, c.channel);
    EXPECT_EQ((std::vector<uint16_t>{0, 0x0105}), c.params);

    // The length bounds the parameters; a word count past the buffer is refused.
    b[1] = 10;
    // Length 10 leaves 10 - 8 = 2 bytes, one parameter, although the word count still says 3.
    ASSERT_TRUE(dsp_parse_buffer(b, 0, c));
    EXPECT_EQ(1u, c.params.size());
    // Together these bytes make 0x0FFF, 4095 words or 8190 bytes; the length is still a valid 10,
    // so the count alone causes the refusal.
    b[6] = 0xFF;
    b[7] = 0x0F;
    EXPECT_FALSE(dsp_parse_buffer(b, 0, c));

    // More parameters than a length byte can hold are cut at the largest length.
    a.params.assign(200, 1);
    dsp_write_buffer(b, 0, a);
    // 200 parameters would need 8 + 400 = 408. The largest even length in a byte is 254, which
    // leaves room for 123.
    EXPECT_EQ(254, b[1]);
    EXPECT_EQ(125, b[6]);
}
