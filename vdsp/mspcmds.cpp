// The MSP command builders. Commands are written byte by byte in host order (the DSPE adapter
// turns them round for the wire); a command built alone goes out at once from a local buffer,
// one given a batch message is appended to it and goes out with the batch.
#include "vdsp/mspcmds.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/board_state.h"
#include "vdsp/ut_log.h"
#include "vdsp/vcore.h"

// A builder called without its records is a programming error: stop, naming the record.
#define MSP_ASSERT(cond, text)                                                        \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "../vdsp/mspcmds: assertion \"%s\" failed\n", text); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

namespace {

// A command as a builder fills it: the record, then room for its padding and the closing zero
// word; f views the whole as bytes from the command's first byte.
struct Cmd {
    // Zeroed, so parameter bytes a builder does not write go out as 0.
    MspCommand cmd{};
    // Padding takes at most 3 bytes and the zero word 4, so 8 bytes are enough even behind a full
    // record.
    u8 closing[8] = {};
    // Command length in bytes, header included and padding excluded; parameters start at byte 8,
    // so a command with one 16-bit word has 10.
    u32 len = 0;
    // Points at the object itself. A copy would initialise its own pointer but the byte view and
    // the data must stay one object, which is why copying is ruled out below.
    u8* const f = reinterpret_cast<u8*>(this);
    Cmd() = default;
    Cmd(const Cmd&) = delete;
    Cmd& operator=(const Cmd&) = delete;
};
// Builders and emit address both members through f as one run of bytes, so a gap or another member
// order must stop the build.
static_assert(sizeof(MspCommand) == MSP_CMD_MAX && offsetof(Cmd, cmd) == 0 && offsetof(Cmd, closing) == MSP_CMD_MAX,
              "the command and its closing word lie one after the other");

// Low byte first: 0x1234 at offset 8 gives 34 in byte 8 and 12 in byte 9.
void put16(u8* f, u32 off, u32 v)
{
    f[off] = (u8)v;
    f[off + 1] = (u8)(v >> 8);
}

// A 16-bit header field in header (network) byte order: the earlier byte in the low half.
void putNet16(u8* f, u32 off, u32 v)
{
    f[off] = (u8)(v >> 8);
    f[off + 1] = (u8)v;
}

// High byte first: 0x11223344 is stored as 11 22 33 44.
void putNet32(u8* f, u32 off, u32 v)
{
    f[off] = (u8)(v >> 24);
    f[off + 1] = (u8)(v >> 16);
    f[off + 2] = (u8)(v >> 8);
    f[off + 3] = (u8)v;
}

// Reads back what put16 wrote; getNet16 and getNet32 below do the same for putNet16 and putNet32.
u16 get16(const u8* f, u32 off) { return (u16)(f[off] | f[off + 1] << 8); }
u16 getNet16(const u8* f, u32 off) { return (u16)(f[off] << 8 | f[off + 1]); }
u32 getNet32(const u8* f, u32 off)
{
    return (u32)f[off] << 24 | (u32)f[off + 1] << 16 | (u32)f[off + 2] << 8 | f[off + 3];
}

// Rounds up to a multiple of 4: 10 becomes 12, 12 stays 12, 22 becomes 24.
u32 padded(u32 len) { return (len + 3) & ~3u; }

// Chooses between the supervisor channel and the channel's own DSP channel as the command's
// destination.
u16 targetMsp(const VdspChannel* ch, bool supervisor) { return supervisor ? (u16)DMGR_SUPERVISOR : ch->mspChannel; }

// Sends a standalone command, or appends it to a batch.
i32 emit(VdspChannel* ch, GtlMsg* batch, Cmd& c, u16 msp, u8 cls, u8 type, u16 fcode)
{
    // The message descriptor and the command both live on the stack. VCORE_SetupCmdMsg writes the
    // header into the builder's buffer before the request is sent.
    if (!batch) {
        GtlMsg m;
        std::memset(&m, 0, sizeof m);
        m.fifo = c.f;
        i32 rc = VCORE_SetupCmdMsg(&m, msp, cls, type, fcode, c.len);
        if (rc != 0)
            return rc;
        return VCORE_SendMSPReq(ch, &m);
    }
    u32 prev = batch->length;
    // Besides the padded command, 4 more bytes must fit. With 12 bytes in the batch and a 10-byte
    // command, 12 + 12 + 4 = 28 must not exceed VCORE_BATCH_FIFO. A refused command leaves the
    // batch as it was.
    if (!batch->fifo || prev + padded(c.len) + 4 > VCORE_BATCH_FIFO)
        return VDSP_ERR_INVALID;
    GtlMsg own;
    std::memset(&own, 0, sizeof own);
    own.fifo = batch->fifo + prev;
    // Copied before the header is set: the builder's own header bytes are still zero and would
    // wipe a header written earlier.
    std::memcpy(own.fifo, c.f, padded(c.len));
    i32 rc = VCORE_SetupCmdMsg(&own, msp, cls, type, fcode, c.len);
    if (rc != 0)
        return rc;
    // The batch descriptor takes flags, channel and spare from the command added last, so commands
    // of one batch should share their destination.
    batch->flags = own.flags;
    batch->channel = own.channel;
    batch->spare = own.spare;
    // Both lengths are padded, so a batch that starts empty keeps its commands on 4-byte
    // boundaries: 12 bytes plus a 22-byte command gives 36.
    batch->length = (u16)(own.length + prev);
    batch->fifoSize = batch->length;
    // The guard covers the read of seqIndex. The value goes into the first command of the batch,
    // whose index byte is byte 1 behind the length byte, and each further append writes it anew.
    UT_SemWait(ch->seqGuard, UT_WAIT_FOREVER);
    batch->fifo[(batch->flags & GTL_MSG_HOST_ORDER) ? 1 : 0] = ch->seqIndex;
    UT_SemPost(ch->seqGuard);
    return 0;
}

// True for values that fit a single bit. Builders use it to refuse a larger value before it would
// spill into neighbouring bits.
bool flag(u32 v) { return v <= 1; }

} // namespace

// Fills the message descriptor and writes the command header over the first bytes of the fifo,
// leaving the parameters alone. The fifo must already hold the parameters and have room for the
// padded length.
i32 VCORE_SetupCmdMsg(GtlMsg* msg, u16 mspChannel, u8 cls, u8 type, u16 fcode, u32 length)
{
    // The length byte would wrap: refuse rather than send a command the DSP misreads.
    if (!msg || !msg->fifo || length > 255)
        return VDSP_ERR_INVALID;
    msg->flags = GTL_MSG_HOST_ORDER | GTL_MSG_VALID;
    // The message carries the padded length while the header's length byte keeps the true one: for
    // a 10-byte command, 12 and 10.
    msg->length = (u16)padded(length);
    msg->fifoSize = msg->length;
    msg->channel = mspChannel;
    msg->spare = 0;
    MspCommand hdr;
    hdr.length = (u8)length;
    // Only a placeholder; for a batch, emit puts the sequence index into the first command
    // afterwards.
    hdr.index = 0;
    hdr.type = type;
    hdr.cls = cls;
    hdr.fcode = fcode;
    hdr.zero = 0;
    // Up to the zero word, which the builder wrote with its parameters.
    std::memcpy(msg->fifo, &hdr, offsetof(MspCommand, zero));
    return 0;
}

// Goes to the supervisor channel, not to the channel's own DSP channel. Channel type and time slot
// fill bytes 8 to 11.
i32 VCORE_CreateChannel(VdspChannel* ch, u16 channelType, u16 timeSlot)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    Cmd c;
    c.len = 12;
    put16(c.f, 8, channelType);
    put16(c.f, 10, timeSlot);
    return emit(ch, nullptr, c, targetMsp(ch, true), MSP_CLASS_DEVICE, MSP_TYPE_CONFIG, MSP_FC_CREATE_CHANNEL);
}

// The channel to destroy travels as a parameter, while the command itself is addressed to
// ch->mspChannel; the two may differ.
i32 VCORE_DestroyChannel(VdspChannel* ch, u16 mspChannel)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    UT_LOG(UT_MOD_ENGINE, 1, "VCORE_DestroyChannel->Dev-%u,Ch-%u\n", ch->device ? ch->device->deviceId : 0u,
           (u32)mspChannel);
    Cmd c;
    c.len = 10;
    put16(c.f, 8, mspChannel);
    // A refused write has stopped the response timer: its error must end the request, or
    // nothing ever would and the device's later requests would queue behind it for good.
    return emit(ch, nullptr, c, ch->mspChannel, MSP_CLASS_DEVICE, MSP_TYPE_CONFIG, MSP_FC_DESTROY_CHANNEL);
}

// Sends the voice operation, and for operation 1 also an RTP header template. Operations above 10
// are refused, and the RTP fields are checked except for operations 0, 2 and 10.
i32 VCORE_VoipVopena(VdspChannel* ch, const VdspVopena* p, GtlMsg* batch)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    MSP_ASSERT(p != nullptr, "p != ((void *)0)");
    u32 op = p->uVoiceOperation;
    if (op > 10)
        return VDSP_ERR_INVALID;
    // The limits follow the widths of the RTP fields: 2 bits of version, 1 each for padding and
    // extension, 7 of payload type. The CSRC count stops at 2 because the record has only two CSRC
    // values.
    if (op != 0 && op != 2 && op != 10 &&
        (p->uRtpHeaderV > 3 || p->uRtpHeaderP > 1 || p->uRtpHeaderX > 1 || p->uRtpHeaderCC > 2 ||
         p->uRtpHeaderPT > 127))
        return VDSP_ERR_INVALID;
    Cmd c;
    put16(c.f, 8, op);
    c.len = 10;
    if (op == 1) {
        // Byte 10 takes the flags and byte 11 the payload type. Version 2 with all else 0 and
        // payload type 8 gives first = 0x80 and the word 0x0880, stored as 80 08.
        u32 first = p->uRtpHeaderV << 6 | p->uRtpHeaderP << 5 | p->uRtpHeaderX << 4 | p->uRtpHeaderCC;
        put16(c.f, 10, first | p->uRtpHeaderPT << 8);
        // Bytes 12 to 17, the places of sequence number and timestamp in an RTP header, stay zero.
        putNet32(c.f, 18, p->uSSRC);
        c.len = 22;
        // Each CSRC adds 4 bytes, so the command is 22, 26 or 30 bytes long for a count of 0, 1 or
        // 2.
        if (p->uRtpHeaderCC >= 1) {
            putNet32(c.f, 22, p->uCSRC1);
            c.len = 26;
        }
        if (p->uRtpHeaderCC == 2) {
            putNet32(c.f, 26, p->uCSRC2);
            c.len = 30;
        }
    }
    return emit(ch, batch, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_VOPENA);
}

// Checks the option bytes and packs them into 16-bit words; VCORE_ExtractVoIPParams unpacks the
// first two again, so a change of bit positions must be made in both.
i32 VCORE_VoipVceopt(VdspChannel* ch, const VdspVceopt* pstVceParams, GtlMsg* batch)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    MSP_ASSERT(pstVceParams != nullptr, "pstVceParams != ((void *)0)");
    const u8* o = pstVceParams->o;
    // Each limit matches the field's width in the packed words: below 4 fits 2 bits, below 8 fits
    // 3. o[0] has a full byte but is held to 5 to 200.
    if (o[0] < 5 || o[0] > 200 || o[1] >= 4 || o[11] >= 8 || o[16] >= 4 || o[18] >= 4 || o[19] >= 4)
        return VDSP_ERR_INVALID;
    // o[4], o[8], o[9] and o[13] are not in this list; they are cut to their lowest bit while
    // packing instead of being refused.
    for (int i : {2, 3, 5, 6, 7, 10, 12, 14, 15})
        if (!flag(o[i]))
            return VDSP_ERR_INVALID;
    Cmd c;
    c.len = 14;
    // o[0] fills the high byte and o[1] bits 6 and 7. With o[0] = 20, o[1] = 1 and the rest 0 the
    // word is 0x1440.
    put16(c.f, 8, (u32)o[0] << 8 | o[1] << 6 | o[2] << 5 | o[3] << 4 | (o[4] & 1) << 3 | o[5] << 2 | o[6] << 1 | o[7]);
    put16(c.f, 10,
          (u32)(o[8] & 1) << 15 | (o[9] & 1) << 14 | o[10] << 13 | o[11] << 10 | o[12] << 9 | (o[13] & 1) << 8 |
              o[14] << 7 | o[15] << 6 | o[16] << 4 | o[18] << 2 | o[19]);
    put16(c.f, 12, pstVceParams->w20);
    put16(c.f, 14, (u32)pstVceParams->o22 << 8 | pstVceParams->o23);
    return emit(ch, batch, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_VCEOPT);
}

// Packs six flags into one word, d[0] in bit 5 down to d[5] in bit 0.
i32 VCORE_VoipDtmfOpt(VdspChannel* ch, const VdspDtmfOpt* pstDtmpOpt, GtlMsg* batch)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    MSP_ASSERT(pstDtmpOpt != nullptr, "pstDtmpOpt != ((void *)0)");
    const u8* d = pstDtmpOpt->d;
    // d[0] and d[1] are left out of the check, as only their lowest bit is packed.
    for (int i = 2; i <= 5; i++)
        if (!flag(d[i]))
            return VDSP_ERR_INVALID;
    Cmd c;
    c.len = 10;
    // With only d[0] and d[5] set the word is 0x20 | 0x01 = 0x21.
    put16(c.f, 8, d[5] | d[4] << 1 | d[3] << 2 | d[2] << 3 | (d[1] & 1) << 4 | (d[0] & 1) << 5);
    return emit(ch, batch, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_DTMFOPT);
}

// Packs the fax options into three words, the middle one constant. The local f holds f2 to f8, so
// f[0] is f2 and f[6] is f8.
i32 VCORE_SetFaxOptions(VdspChannel* ch, const VdspFaxOpt* p, GtlMsg* batch)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    MSP_ASSERT(p != nullptr, "p != ((void *)0)");
    const u8* f = p->f; // f2..f8
    if (p->f0 >= 4 || !flag(p->f1) || f[0] >= 4 || f[1] >= 8 || f[2] >= 7 || !flag(f[3]) || !flag(f[4]))
        return VDSP_ERR_INVALID;
    Cmd c;
    c.len = 14;
    // Bits 14 and 15 hold f0, bit 13 f1, bits 11 and 12 f[0], bits 8 to 10 f[1], bits 3 to 5 f[2],
    // bit 1 f[3] and bit 0 f[4]. Bits 2, 6 and 7 stay clear.
    put16(c.f, 8, f[4] | f[3] << 1 | f[2] << 3 | f[1] << 8 | f[0] << 11 | p->f1 << 13 | p->f0 << 14);
    put16(c.f, 10, 0x00FF);
    // These two values are reduced to their field width, not refused: f[6] = 9 is sent as 1.
    put16(c.f, 12, (f[6] % 8) | (f[5] % 4) << 3);
    return emit(ch, batch, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_FAXOPT);
}

// Sends two signed gains, each from -140 to 60 inclusive; a value outside that range refuses the
// whole command.
i32 VCORE_VoipDgain(VdspChannel* ch, const VdspDgain* pstDgainParams, GtlMsg* batch)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    MSP_ASSERT(pstDgainParams != nullptr, "pstDgainParams != ((void *)0)");
    i32 g1 = pstDgainParams->gain1, g2 = pstDgainParams->gain2;
    if (g1 < -140 || g1 > 60 || g2 < -140 || g2 > 60)
        return VDSP_ERR_INVALID;
    Cmd c;
    c.len = 12;
    // The casts keep the two's complement pattern: -140 becomes 0xFF74, stored as 74 FF.
    put16(c.f, 8, (u16)(i16)g1);
    put16(c.f, 10, (u16)(i16)g2);
    return emit(ch, batch, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_DGAIN);
}

// Packs ten flags and one 4-bit value into a single word. VCORE_ExtractVoIPParams relies on the
// same positions.
i32 VCORE_VoipEchoCancel(VdspChannel* ch, const VdspEchoCancel* pstECanParams, GtlMsg* batch)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    MSP_ASSERT(pstECanParams != nullptr, "pstECanParams != ((void *)0)");
    const u8* e = pstECanParams->e;
    for (int i = 0; i <= 9; i++)
        if (!flag(e[i]))
            return VDSP_ERR_INVALID;
    // Only these six values of e[10] are taken, all of which fit the low 4 bits.
    if (e[10] != 0 && e[10] != 1 && e[10] != 3 && e[10] != 5 && e[10] != 7 && e[10] != 15)
        return VDSP_ERR_INVALID;
    Cmd c;
    c.len = 10;
    // Bits 5 and 13 belong to no field and stay clear. With e[0] = 1 and e[10] = 7 alone the word
    // is 0x8007.
    put16(c.f, 8,
          (u32)e[10] | e[8] << 4 | e[9] << 6 | e[7] << 7 | e[6] << 8 | e[5] << 9 | e[4] << 10 | e[3] << 11 |
              e[2] << 12 | e[1] << 14 | e[0] << 15);
    return emit(ch, batch, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_ECHO_CANCEL);
}

// Sends four bytes and five words. Only w[0] has a limit, below 64; the other values go out as
// given.
i32 VCORE_VoipRPPH(VdspChannel* ch, const VdspRpph* pstRpphParams)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    MSP_ASSERT(pstRpphParams != nullptr, "pstRpphParams != ((void *)0)");
    if (pstRpphParams->w[0] >= 64)
        return VDSP_ERR_INVALID;
    Cmd c;
    c.len = 22;
    // The even-numbered byte of each pair lands in the high half: b[0] = 1 and b[1] = 2 give
    // 0x0102.
    put16(c.f, 8, pstRpphParams->b[1] | pstRpphParams->b[0] << 8);
    put16(c.f, 10, pstRpphParams->b[3] | pstRpphParams->b[2] << 8);
    // The words sit at offsets 12, 14, 16, 18 and 20, which makes the length 22.
    for (int i = 0; i < 5; i++)
        put16(c.f, 12 + 2 * i, pstRpphParams->w[i]);
    return emit(ch, nullptr, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_RPPH);
}

// Types 5 and 6 name a partner channel and need 12 bytes; the others are sent with the type word
// alone, and partnerMsp is ignored.
i32 VCORE_VoIPLoopback(VdspChannel* ch, u16 partnerMsp, u16 type)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    Cmd c;
    c.len = (type == 5 || type == 6) ? 12 : 10;
    // Types 8, 9 and 10 go out as type 0.
    put16(c.f, 8, (type == 8 || type == 9 || type == 10) ? 0 : type);
    if (c.len == 12)
        put16(c.f, 10, partnerMsp);
    return emit(ch, nullptr, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_LOOPBACK);
}

i32 VCORE_ToneOff(VdspChannel* ch, u16 value)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    Cmd c;
    c.len = 10;
    put16(c.f, 8, value);
    return emit(ch, nullptr, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_TONE_OFF);
}

// Has a short and a long form, chosen by cw. When cw is 0 only a is sent, in 12 bytes, and b, d
// and e are dropped.
i32 VCORE_SendNteCmd(VdspChannel* ch, u32 a, u32 b, u16 cw, u16 d, u16 e)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    Cmd c;
    c.len = cw ? 22 : 12;
    // Each 32-bit value goes as two words, high half first, each word low byte first: 0x12345678
    // is stored as 34 12 78 56.
    put16(c.f, 8, a >> 16);
    put16(c.f, 10, a & 0xFFFF);
    if (cw) {
        put16(c.f, 12, cw);
        put16(c.f, 14, e);
        put16(c.f, 16, b >> 16);
        put16(c.f, 18, b & 0xFFFF);
        put16(c.f, 20, d);
    }
    return emit(ch, nullptr, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_NTE);
}

// Levels 0 to 15 are accepted, anything higher is refused before a command is built.
i32 VCORE_SetFaxLvl(VdspChannel* ch, u8 level, GtlMsg* batch)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    if (level >= 16)
        return VDSP_ERR_INVALID;
    Cmd c;
    c.len = 10;
    put16(c.f, 8, level);
    return emit(ch, batch, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_FAX_LEVEL);
}

// Codec in the high byte, payload type in the low one. Direction 1 selects the receive command;
// any other value selects the transmit command.
i32 VCORE_PlTypSet(VdspChannel* ch, u8 codec, u8 payloadType, u32 direction)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    Cmd c;
    c.len = 10;
    put16(c.f, 8, (u32)codec << 8 | payloadType);
    return emit(ch, nullptr, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG,
                direction == 1 ? MSP_FC_PLTYP_RX : MSP_FC_PLTYP_TX);
}

i32 VCORE_SetToneCtrlOptions(VdspChannel* ch, const VdspToneCtrl* p, GtlMsg* batch)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    MSP_ASSERT(p != nullptr, "p != ((void *)0)");
    u32 w = 0;
    for (int i = 0; i < 8; i++) {
        if (!flag(p->t[i]))
            return VDSP_ERR_INVALID;
        // The first entry takes the highest of eight bits: t[0] and t[7] set alone give 0x81.
        w |= p->t[i] << (7 - i);
    }
    Cmd c;
    c.len = 10;
    put16(c.f, 8, w);
    return emit(ch, batch, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_TONE_CTRL);
}

i32 VCORE_VoipJbopt(VdspChannel* ch, const VdspJbopt* pstJbopt, GtlMsg* batch)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    MSP_ASSERT(pstJbopt != nullptr, "pstJbopt != ((void *)0)");
    const u16* j = pstJbopt->j;
    // The first three values may reach 200 and j[5] 500, while j[3] has only a lower limit of
    // 1000. j[4] must be 0 or 1.
    if (j[0] > 200 || j[1] > 200 || j[2] > 200 || j[3] < 1000 || !flag(j[4]) || j[5] > 500)
        return VDSP_ERR_INVALID;
    Cmd c;
    c.len = 20;
    // The six words fill offsets 8 to 19 in array order; the extraction reads them back with the
    // same loop.
    for (int i = 0; i < 6; i++)
        put16(c.f, 8 + 2 * i, j[i]);
    return emit(ch, batch, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_JBOPT);
}

i32 VCORE_SetToneRelayOptions(VdspChannel* ch, const VdspToneRelay* p, GtlMsg* batch)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    MSP_ASSERT(p != nullptr, "p != ((void *)0)");
    if (!flag(p->r[0]) || !flag(p->r[1]) || !flag(p->r[2]))
        return VDSP_ERR_INVALID;
    Cmd c;
    c.len = 10;
    // One flag per hex digit: all three set give 0x0111.
    put16(c.f, 8, p->r[2] | p->r[1] << 4 | p->r[0] << 8);
    return emit(ch, batch, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_TONE_RELAY);
}

// Sends an IP and UDP header template. The supervisor channel uses the device form of the command;
// a channel of type VoIP or FoIP with parameters adds its stored header fields, otherwise those
// bytes stay zero. Addresses and ports come from ip when given, else from the channel and its
// device.
i32 VCORE_SetIpHdrChnl(VdspChannel* ch, const VdspConnIpParams* ip)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    bool sup = ch->mspChannel == DMGR_SUPERVISOR;
    const VdspIpHdr* h = nullptr;
    if (!sup && ch->params && ch->channelType == VDSP_CHNL_VOIP) {
        VdspVoipParams* v = static_cast<VdspVoipParams*>(ch->params);
        // This writes into the channel's stored parameters, so the refreshed value outlasts the
        // call. DSCP is the upper six bits of the TOS byte: 46 becomes 184. FoIP channels use
        // their stored value.
        v->stIpHdr.tos = (u8)(g_ucDSCP * 4);
        h = &v->stIpHdr;
    } else if (!sup && ch->params && ch->channelType == VDSP_CHNL_FOIP) {
        h = &static_cast<VdspFoipParams*>(ch->params)->stIpHdr;
    }
    Cmd c;
    c.len = 38;
    if (h) {
        put16(c.f, 8, h->headerValue | h->headerFlag << 8);
        // IP version and header length share the first byte, as in an IPv4 header: 4 and 5 give
        // 0x45.
        put16(c.f, 10, (u32)(h->ipVersion << 4 | (h->headerWords & 0x0F)) | (u32)h->tos << 8);
        putNet16(c.f, 12, h->totalLength);
        putNet16(c.f, 14, h->identification);
        put16(c.f, 16, h->flagsFragment);
        put16(c.f, 18, h->ttl | h->protocol << 8);
        putNet16(c.f, 20, h->checksum);
        putNet16(c.f, 34, h->udpLength);
        putNet16(c.f, 36, h->udpChecksum);
    }
    // Without ip and without a device the source address is 0.
    u32 src = ip ? ip->srcIp : (ch->device ? ch->device->deviceIp : 0);
    u32 dst = ip ? ip->destIp : ch->destIp;
    // The addresses are copied as they lie in memory, without turning bytes, so they must already
    // be in the order the command needs. The ports below are turned by putNet16.
    std::memcpy(c.f + 22, &src, 4);
    std::memcpy(c.f + 26, &dst, 4);
    putNet16(c.f, 30, ip ? ip->srcPort : ch->srcPort);
    putNet16(c.f, 32, ip ? ip->destPort : ch->destPort);
    return emit(ch, nullptr, c, ch->mspChannel, sup ? MSP_CLASS_DEVICE : MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG,
                sup ? MSP_FC_IP_HDR_DEV : MSP_FC_IP_HDR);
}

// Sends an Ethernet header template in frame order: destination address, source address, then the
// type. The arguments come the other way round, source first.
i32 VCORE_SendEthMacAddr(VdspChannel* ch, const u8* pastSrcEthMac, const u8* pastDestEthMac)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    MSP_ASSERT(pastSrcEthMac != nullptr, "pastSrcEthMac != ((void *)0)");
    MSP_ASSERT(pastDestEthMac != nullptr, "pastDestEthMac != ((void *)0)");
    bool sup = ch->mspChannel == DMGR_SUPERVISOR;
    Cmd c;
    put16(c.f, 8, 1);
    std::memcpy(c.f + 10, pastDestEthMac, 6);
    std::memcpy(c.f + 16, pastSrcEthMac, 6);
    u16 vlan = g_wVlanTag; // read once: the application may change it meanwhile
    // A tag of 0xFFFF means no VLAN, and the frame type follows the addresses directly, giving 24
    // bytes. Otherwise the 4-byte 802.1Q tag goes in between and gives 28.
    if (vlan < 0xFFFF) {
        c.f[22] = 0x81;
        c.f[23] = 0x00;
        // The priority takes the top three bits: VLAN 100 with priority 5 gives 0xA064, stored as
        // A0 64.
        putNet16(c.f, 24, (u16)(vlan | g_oPriorityTag << 13));
        c.f[26] = 0x08;
        c.f[27] = 0x00;
        c.len = 28;
    } else {
        c.f[22] = 0x08;
        c.f[23] = 0x00;
        c.len = 24;
    }
    return emit(ch, nullptr, c, ch->mspChannel, sup ? MSP_CLASS_DEVICE : MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG,
                sup ? MSP_FC_ETH_HDR_DEV : MSP_FC_ETH_HDR);
}

// The single parameter is the other DSP channel; the command itself goes to ch->mspChannel.
i32 VCORE_ThcRedirectRx(VdspChannel* ch, u16 mspChannel)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    Cmd c;
    c.len = 10;
    put16(c.f, 8, mspChannel);
    return emit(ch, nullptr, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_THC_REDIRECT);
}

i32 VCORE_ThcModeEnable(VdspChannel* ch)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    Cmd c;
    // The command has no parameters, so its length is the 8 header bytes alone.
    c.len = 8;
    return emit(ch, nullptr, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_THC_MODE);
}

namespace {
// Builds the device-class commands that carry one parameter word. They go to ch->mspChannel unless
// sup asks for the supervisor channel.
i32 deviceWord(VdspChannel* ch, u16 fcode, u32 word, bool sup = false)
{
    Cmd c;
    c.len = 10;
    put16(c.f, 8, word);
    return emit(ch, nullptr, c, targetMsp(ch, sup), MSP_CLASS_DEVICE, MSP_TYPE_CONFIG, fcode);
}
} // namespace

i32 VCORE_EnableARP(VdspChannel* ch)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    return deviceWord(ch, MSP_FC_ENABLE_ARP, 1);
}

i32 VCORE_EnableMultiCmds(VdspChannel* ch, u32 on)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    // Any nonzero value is sent as 1.
    return deviceWord(ch, MSP_FC_MULTI_CMDS, on ? 1 : 0);
}

// Sends a list of IP addresses in the byte order they have in memory. An empty list is allowed,
// even with a null pointer, and sends a bare header.
i32 VCORE_SetIpAddrList(VdspChannel* ch, const u32* addrs, u32 count)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    // The length byte limits the list to 61 addresses, 8 + 4 * 61 = 252. The sum is done in 64
    // bits so that a huge count cannot wrap to a small length and pass.
    if (8 + 4 * (u64)count > 255 || (count && !addrs))
        return VDSP_ERR_INVALID;
    Cmd c;
    c.len = 8 + 4 * count;
    for (u32 i = 0; i < count; i++)
        std::memcpy(c.f + 8 + 4 * i, &addrs[i], 4);
    return emit(ch, nullptr, c, ch->mspChannel, MSP_CLASS_DEVICE, MSP_TYPE_CONFIG, MSP_FC_IP_ADDR_LIST);
}

i32 VCORE_SPUFeatureControl(VdspChannel* ch)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    // Passes true for sup, so this goes to the supervisor channel whatever channel ch stands for.
    return deviceWord(ch, MSP_FC_SPU_FEATURE, 4, true);
}

i32 VCORE_IpServiceConfig(VdspChannel* ch, u8 option1, u8 option2)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    // option1 keeps its lowest bit and option2 its lowest two, placed in bits 8 and 9: 1 and 2
    // give 0x0201. Higher bits are dropped without an error.
    return deviceWord(ch, MSP_FC_IP_SERVICE, (u32)(option1 & 1) | (u32)(option2 & 3) << 8);
}

i32 VCORE_SetIpAddr(VdspChannel* ch, u32 addr)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    Cmd c;
    c.len = 12;
    // Copied in memory order, like the entries of the address list.
    std::memcpy(c.f + 8, &addr, 4);
    return emit(ch, nullptr, c, ch->mspChannel, MSP_CLASS_DEVICE, MSP_TYPE_CONFIG, MSP_FC_IP_ADDR);
}

i32 VCORE_EnableICMP(VdspChannel* ch)
{
    MSP_ASSERT(ch != nullptr, "pstChnl != ((void *)0)");
    return deviceWord(ch, MSP_FC_ICMP, 0xFF01);
}

// The reverse of the builders: reads one command in host order and stores its parameters in p.
// Commands that are too short for their fields, or have a function code without a case here, leave
// p unchanged. Values are cut to their field width but not checked against the builders' limits.
void VCORE_ExtractVoIPParams(VdspChannel* ch, VdspVoipParams* p, const u8* f, u32 avail)
{
    if (!ch || !p || !f || avail < 8)
        return;
    // The smaller of the length byte and the bytes at hand counts: a length byte of 22 with 12
    // bytes available gives 12, so an operation 1 voice open is then ignored.
    u32 len = f[0] < avail ? f[0] : avail; // never read past what was sent
    auto has = [len](u32 end) { return end <= len; };
    u16 fcode = get16(f, 4);
    switch (fcode) {
    case MSP_FC_VOPENA: {
        if (!has(10))
            return;
        u16 op = get16(f, 8);
        // Operation 0 changes the operation only, and the RTP fields keep their earlier values.
        // Operations other than 0 and 1 store nothing.
        if (op == 0) {
            p->stVopena.uVoiceOperation = 0;
        } else if (op == 1 && has(22)) {
            VdspVopena& v = p->stVopena;
            v.uVoiceOperation = 1;
            v.uRtpHeaderPT = f[11] & 0x7F;
            v.uRtpHeaderV = f[10] >> 6;
            v.uRtpHeaderP = (f[10] >> 5) & 1;
            v.uRtpHeaderX = (f[10] >> 4) & 1;
            // The count can be up to 15 here, although at most two CSRC values are read below. A
            // CSRC missing from the data keeps its old value, while the count is still stored.
            v.uRtpHeaderCC = f[10] & 0x0F;
            v.uSSRC = getNet32(f, 18);
            if (v.uRtpHeaderCC >= 1 && has(26))
                v.uCSRC1 = getNet32(f, 22);
            if (v.uRtpHeaderCC >= 2 && has(30))
                v.uCSRC2 = getNet32(f, 26);
        } else {
            return;
        }
        UT_LOG(UT_MOD_ENGINE, 1, "VCORE_ExtractVoIPParams: stVopena.uVoiceOperation = %d\n",
               (int)p->stVopena.uVoiceOperation);
        UT_LOG(UT_MOD_ENGINE, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderV = %d\n", (int)p->stVopena.uRtpHeaderV);
        UT_LOG(UT_MOD_ENGINE, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderP  = %d\n", (int)p->stVopena.uRtpHeaderP);
        UT_LOG(UT_MOD_ENGINE, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderX = %d\n", (int)p->stVopena.uRtpHeaderX);
        UT_LOG(UT_MOD_ENGINE, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderCC = %d\n",
               (int)p->stVopena.uRtpHeaderCC);
        UT_LOG(UT_MOD_ENGINE, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderPT = %d\n",
               (int)p->stVopena.uRtpHeaderPT);
        UT_LOG(UT_MOD_ENGINE, 1, "VCORE_ExtractVoIPParams: stVopena.uSSRC = %d\n", (int)p->stVopena.uSSRC);
        break;
    }
    case MSP_FC_VCEOPT: {
        // Twelve bytes cover the two packed option words; o[17], w20, o22 and o23 are not read
        // from the command and keep their values.
        if (!has(12))
            return;
        u16 a = get16(f, 8), b = get16(f, 10);
        u8* o = p->stVceopt.o;
        o[0] = (u8)(a >> 8);
        o[1] = (a >> 6) & 3;
        o[2] = (a >> 5) & 1;
        o[3] = (a >> 4) & 1;
        o[4] = (a >> 3) & 1;
        o[5] = (a >> 2) & 1;
        o[6] = (a >> 1) & 1;
        o[7] = a & 1;
        o[8] = (b >> 15) & 1;
        o[9] = (b >> 14) & 1;
        o[10] = (b >> 13) & 1;
        o[11] = (b >> 10) & 7;
        o[12] = (b >> 9) & 1;
        o[13] = (b >> 8) & 1;
        o[14] = (b >> 7) & 1;
        o[15] = (b >> 6) & 1;
        o[16] = (b >> 4) & 3;
        o[18] = (b >> 2) & 3;
        o[19] = b & 3;
        break;
    }
    case MSP_FC_DTMFOPT: {
        if (!has(10))
            return;
        u16 a = get16(f, 8);
        // d[0] comes from bit 5 and d[5] from bit 0, so 0x21 sets just these two.
        for (int i = 0; i < 6; i++)
            p->stDtmfOpt.d[i] = (a >> (5 - i)) & 1;
        break;
    }
    case MSP_FC_DGAIN:
        if (!has(12))
            return;
        // The cast to i16 brings the sign back: 0xFF74 becomes -140.
        p->stDgain.gain1 = (i16)get16(f, 8);
        p->stDgain.gain2 = (i16)get16(f, 10);
        break;
    case MSP_FC_ECHO_CANCEL: {
        if (!has(10))
            return;
        u16 a = get16(f, 8);
        u8* e = p->stEchoCancel.e;
        // Same positions as in VCORE_VoipEchoCancel; bits 5 and 13 are ignored.
        e[10] = a & 0x0F;
        e[8] = (a >> 4) & 1;
        e[9] = (a >> 6) & 1;
        e[7] = (a >> 7) & 1;
        e[6] = (a >> 8) & 1;
        e[5] = (a >> 9) & 1;
        e[4] = (a >> 10) & 1;
        e[3] = (a >> 11) & 1;
        e[2] = (a >> 12) & 1;
        e[1] = (a >> 14) & 1;
        e[0] = (a >> 15) & 1;
        break;
    }
    case MSP_FC_JBOPT:
        if (!has(20))
            return;
        for (int i = 0; i < 6; i++)
            p->stJbopt.j[i] = get16(f, 8 + 2 * i);
        break;
    // Takes over the header fields but not the addresses and ports in bytes 22 to 33, which stay
    // as the channel has them.
    case MSP_FC_IP_HDR: {
        if (!has(38))
            return;
        VdspIpHdr& h = p->stIpHdr;
        h.headerValue = f[8];
        h.headerFlag = f[9] & 1;
        h.ipVersion = f[10] >> 4;
        h.headerWords = f[10] & 0x0F;
        h.tos = f[11];
        h.totalLength = getNet16(f, 12);
        h.identification = getNet16(f, 14);
        h.flagsFragment = get16(f, 16);
        h.ttl = f[18];
        h.protocol = f[19];
        h.checksum = getNet16(f, 20);
        h.udpLength = getNet16(f, 34);
        h.udpChecksum = getNet16(f, 36);
        std::printf("IP Tos : %02x\n", h.tos);
        // Recorded on the channel and not in p, to mark that a complete IP header command was
        // seen.
        ch->ipHeaderSet = 1;
        break;
    }
    default:
        break;
    }
}

namespace {
struct Name {
    u32 value;
    const char* name;
};
// Names for the class, type and function code values of a command header; a code added elsewhere
// shows as "?" until it gets a row here.
const Name kClasses[] = {{MSP_CLASS_CHANNEL, "channel"},
                         {MSP_CLASS_SUPERVISOR, "supervisor"},
                         {MSP_CLASS_BOOT, "boot"},
                         {MSP_CLASS_DEVICE, "device"}};
const Name kTypes[] = {{MSP_TYPE_CONFIG, "configuration request"},
                       {MSP_TYPE_QUERY, "query request"},
                       {MSP_TYPE_CONFIG_RESP, "configuration response"},
                       {MSP_TYPE_EVENT, "event"},
                       {MSP_TYPE_QUERY_RESP, "query response"},
                       {MSP_TYPE_INDICATION, "indication"},
                       {MSP_TYPE_ALERT, "alert"}};
const Name kFcodes[] = {
    {MSP_FC_CREATE_CHANNEL, "create channel"},
    {MSP_FC_DESTROY_CHANNEL, "destroy channel"},
    {MSP_FC_SPU_FEATURE, "SPU feature control"},
    {MSP_FC_ETH_HDR_DEV, "device Ethernet header"},
    {MSP_FC_ENABLE_ARP, "enable ARP"},
    {MSP_FC_MULTI_CMDS, "multi-command mode"},
    {MSP_FC_IP_ADDR_LIST, "IP address list"},
    {MSP_FC_IP_HDR_DEV, "device IP header"},
    {MSP_FC_IP_SERVICE, "IP service"},
    {MSP_FC_IP_ADDR, "IP address"},
    {MSP_FC_ICMP, "enable ICMP"},
    {MSP_FC_IP_SERVICE_ALT, "alternative IP service"},
    {MSP_FC_VOPENA, "voice open"},
    {MSP_FC_VCEOPT, "voice options"},
    {MSP_FC_DTMFOPT, "DTMF options"},
    {MSP_FC_FAXOPT, "fax options"},
    {MSP_FC_DGAIN, "digital gain"},
    {MSP_FC_ECHO_CANCEL, "echo canceller"},
    {MSP_FC_RPPH, "RTP payload header"},
    {MSP_FC_TONE_GEN, "tone generation"},
    {MSP_FC_LOOPBACK, "loopback"},
    {MSP_FC_TONE_OFF, "tone off"},
    {MSP_FC_NTE, "named telephone event"},
    {MSP_FC_FAX_LEVEL, "fax level"},
    {MSP_FC_PLTYP_TX, "payload type"},
    {MSP_FC_PLTYP_RX, "receive payload type"},
    {MSP_FC_TONE_CTRL, "tone control"},
    {MSP_FC_JBOPT, "jitter buffer"},
    {MSP_FC_TONE_RELAY, "tone relay"},
    {MSP_FC_IP_HDR, "IP header"},
    {MSP_FC_ETH_HDR, "Ethernet header"},
    {MSP_FC_THC_REDIRECT, "THC redirect"},
    {MSP_FC_THC_MODE, "THC mode"},
    {MSP_FC_DESTROY_PART, "destroy participant"},
};
// Searches a table from the front; N is deduced from the array, so rows can be added freely. An
// unknown value gives "?" and never null, so the result can go straight into a %s.
template <size_t N>
const char* lookup(const Name (&t)[N], u32 v)
{
    for (const Name& n : t)
        if (n.value == v)
            return n.name;
    return "?";
}
} // namespace

// This and the two functions below return string constants, which the caller must not free.
const char* VCORE_ClassName(u8 cls) { return lookup(kClasses, cls); }
const char* VCORE_TypeName(u8 type) { return lookup(kTypes, type); }
const char* VCORE_FcodeName(u16 fcode) { return lookup(kFcodes, fcode); }
