// Writers, readers and send helpers of PtMsgQRecord.
#include "protocol/pt_msg_record.h"

#include <string.h>

#include "protocol/pt_msgq.h"
#include "protocol/pt_stun.h"

namespace {

// The body's words are stored in host byte order. memcpy is used because a word may fall on an odd
// address, as the second length of a ParamType3 part does after a block of odd length.
void PutU16(u8* p, u16 v) { memcpy(p, &v, 2); }
void PutU32(u8* p, u32 v) { memcpy(p, &v, 4); }
u16 GetU16(const u8* p)
{
    u16 v;
    memcpy(&v, p, 2);
    return v;
}
u32 GetU32(const u8* p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
// The header's length is stored high byte first, unlike the words of the body: 01 2C gives 300.
u16 ParamLen(const u8* rec) { return (u16)((rec[2] << 8) | rec[3]); }

// The two blocks of a ParamType3 part, checked against the header's parameter length so that
// a damaged record never leads a reader past its end.
bool Type3Blocks(const u8* rec, u16* len1, u16* len2)
{
    u32 paramLen = ParamLen(rec);
    // 12 is the fixed share of the part: the sub-message word (4) and, for each of the two blocks,
    // a zero word and a length word (2 + 2).
    if (paramLen < 12 || paramLen + PT_MSGQ_HEADER_LEN > PT_MSGQ_MAX_RECORD)
        return false;
    u32 l1 = GetU16(rec + 10);
    // Must come before the second length is read: it proves that the word at rec + 14 + l1 still
    // lies inside the record. With a parameter length of 20 and l1 = 5, that word ends at byte 20
    // of a record of 24.
    if (12u + l1 > paramLen)
        return false;
    u32 l2 = GetU16(rec + 14 + l1);
    // Continuing the example, 5 + l2 + 12 may not exceed 20, so l2 can be at most 3. The sum is
    // made in 32 bits and cannot wrap.
    if (l1 + l2 + 12u > paramLen)
        return false;
    *len1 = (u16)l1;
    *len2 = (u16)l2;
    return true;
}

// A header claiming more than a record can hold is refused: its copy would run past the
// record (and past any buffer sized for one).
bool ParamLenFits(const u8* rec) { return (u32)ParamLen(rec) + PT_MSGQ_HEADER_LEN <= PT_MSGQ_MAX_RECORD; }

} // namespace

const char* ptMsgCodeName(u8 code)
{
    static const char* const names[] = {"GenCmd",  "GenEvt",  "GenReq",  "GenRep",
                                        "MPPPCmd", "MPPPEvt", "MPPPReq", "MPPPRep"};
    return code < 8 ? names[code] : "?";
}

i32 ptMsgQWriteHeaderAll(u8* rec, u8 sender, u8 code, u16 paramLen)
{
    // The sum is widened to 32 bits, so a length near 65535 is refused instead of wrapping to a
    // small one. A refused call leaves the record unchanged.
    if (rec == nullptr || sender > PT_MSGQ_MAX_SENDER || (u32)paramLen + PT_MSGQ_HEADER_LEN > PT_MSGQ_MAX_RECORD)
        return -1;
    rec[0] = sender;
    rec[1] = code;
    rec[2] = (u8)(paramLen >> 8);
    rec[3] = (u8)paramLen;
    return 0;
}

i32 ptMsgQWriteHeaderSenderID(u8* rec, u8 sender)
{
    if (rec == nullptr || sender > PT_MSGQ_MAX_SENDER)
        return -1;
    rec[0] = sender;
    return 0;
}

i32 ptMsgQWriteHeaderMessage(u8* rec, u8 code)
{
    if (rec == nullptr)
        return -1;
    rec[1] = code;
    return 0;
}

i32 ptMsgQWriteHeaderParamLen(u8* rec, u16 paramLen)
{
    if (rec == nullptr || (u32)paramLen + PT_MSGQ_HEADER_LEN > PT_MSGQ_MAX_RECORD)
        return -1;
    rec[2] = (u8)(paramLen >> 8);
    rec[3] = (u8)paramLen;
    return 0;
}

i32 ptMsgQGetHeaderLength() { return PT_MSGQ_HEADER_LEN; }

i32 ptMsgQReadHeaderSenderID(const u8* rec, u8* out)
{
    if (rec == nullptr || out == nullptr)
        return -1;
    *out = rec[0];
    return 0;
}

i32 ptMsgQReadHeaderMessage(const u8* rec, u8* out)
{
    if (rec == nullptr || out == nullptr)
        return -1;
    *out = rec[1];
    return 0;
}

i32 ptMsgQReadHeaderParamLen(const u8* rec, u16* out)
{
    if (rec == nullptr || out == nullptr)
        return -1;
    *out = ParamLen(rec);
    return 0;
}

// Returns the header length on success and 0 for a null record, unlike the single-field readers
// with their 0 and -1. Each output may be null.
i32 ptMsgQReadHeaderAll(const u8* rec, u8* sender, u8* code, u16* paramLen)
{
    if (rec == nullptr)
        return 0;
    if (sender)
        *sender = rec[0];
    if (code)
        *code = rec[1];
    if (paramLen)
        *paramLen = ParamLen(rec);
    return PT_MSGQ_HEADER_LEN;
}

i32 ptMsgQReadParamSubMsg(const u8* rec, u32* out)
{
    if (rec == nullptr || out == nullptr)
        return -1;
    *out = GetU32(rec + 4);
    return 0;
}

// offset counts from the start of the record, header included, and offset + n must stay within the
// record. The result is the offset just behind the part, ready for the next call; 0 means refused.
i32 ptMsgQWriteParamPart(u8* rec, u16 offset, const void* src, u16 n)
{
    if (rec == nullptr || src == nullptr || offset < PT_MSGQ_HEADER_LEN)
        return 0;
    memcpy(rec + offset, src, n);
    return offset + n;
}

// Returns the record's length with the header, so even an empty part gives 4 and 0 is free to mean
// refused. The header itself is not touched.
i32 ptMsgQWriteParamType0(u8* rec, const void* data, u16 n)
{
    if (rec == nullptr || (data == nullptr && n != 0))
        return 0;
    if (n)
        memcpy(rec + 4, data, n);
    return 4 + n;
}

i32 ptMsgQWriteParamType1(u8* rec, u32 sub, const void* data, u16 n)
{
    if (rec == nullptr || (data == nullptr && n != 0))
        return 0;
    PutU32(rec + 4, sub);
    if (n)
        memcpy(rec + 8, data, n);
    return 8 + n;
}

i32 ptMsgQWriteParamType2(u8* rec, u32 sub, u32 word1, u32 word2)
{
    if (rec == nullptr)
        return 0;
    PutU32(rec + 4, sub);
    PutU32(rec + 8, word1);
    PutU32(rec + 12, word2);
    return 16;
}

// The second block's place depends on the first: with len1 = 10, block1 fills bytes 12 to 21, the
// zero word is at 22, len2 at 24 and block2 starts at 26. The result counts the parameter part
// alone, without the header.
i32 ptMsgQWriteParamType3(u8* rec, u32 sub, const void* block1, u16 len1, const void* block2, u16 len2)
{
    if (rec == nullptr || (block1 == nullptr && len1 != 0) || (block2 == nullptr && len2 != 0))
        return 0;
    PutU32(rec + 4, sub);
    PutU16(rec + 8, 0);
    PutU16(rec + 10, len1);
    if (len1)
        memcpy(rec + 12, block1, len1);
    PutU16(rec + 12 + len1, 0);
    PutU16(rec + 14 + len1, len2);
    if (len2)
        memcpy(rec + 16 + len1, block2, len2);
    return (i32)len1 + (i32)len2 + 12;
}

i32 ptMsgQWriteParamType4(u8* rec, u32 sub, u32 word, const void* data, u16 len)
{
    if (rec == nullptr || (data == nullptr && len != 0))
        return 0;
    PutU32(rec + 4, sub);
    PutU32(rec + 8, word);
    PutU16(rec + 12, 0);
    PutU16(rec + 14, len);
    if (len)
        memcpy(rec + 16, data, len);
    // As for type 3, the parameter part without the header: 8 data bytes give 20, while the record
    // is 24 bytes long.
    return (i32)len + 12;
}

// A call with a null buffer fetches just the length; otherwise the buffer must have room for all
// the data, since len is only an output and sets no limit.
i32 ptMsgQReadParamType0(const u8* rec, void* buffer, u16* len)
{
    if (rec == nullptr || !ParamLenFits(rec))
        return -1;
    u16 n = ParamLen(rec);
    if (buffer && n)
        memcpy(buffer, rec + 4, n);
    if (len)
        *len = n;
    return 0;
}

i32 ptMsgQReadParamType1(const u8* rec, u32* sub, void* buffer, u16* len)
{
    if (rec == nullptr || !ParamLenFits(rec))
        return -1;
    u16 p = ParamLen(rec);
    // The sub-message word takes 4 of the bytes: a length of 10 leaves 6 of data. Below 4 the
    // subtraction would wrap, so the data counts as empty.
    u16 n = p >= 4 ? (u16)(p - 4) : 0;
    if (sub)
        *sub = GetU32(rec + 4);
    if (buffer && n)
        memcpy(buffer, rec + 8, n);
    if (len)
        *len = n;
    return 0;
}

i32 ptMsgQReadParamType2(const u8* rec, u32* sub, u32* word1, u32* word2)
{
    if (rec == nullptr)
        return -1;
    if (sub)
        *sub = GetU32(rec + 4);
    if (word1)
        *word1 = GetU32(rec + 8);
    if (word2)
        *word2 = GetU32(rec + 12);
    return 0;
}

i32 ptMsgQReadParamType3(const u8* rec, u32* sub, void* buffer1, u16* len1, void* buffer2, u16* len2)
{
    if (rec == nullptr)
        return -1;
    u16 l1, l2;
    // Checked before anything is stored, so a refused record leaves all the outputs as they were.
    if (!Type3Blocks(rec, &l1, &l2))
        return -1;
    if (sub)
        *sub = GetU32(rec + 4);
    if (buffer1 && l1)
        memcpy(buffer1, rec + 12, l1);
    if (buffer2 && l2)
        memcpy(buffer2, rec + 16 + l1, l2);
    if (len1)
        *len1 = l1;
    if (len2)
        *len2 = l2;
    return 0;
}

i32 ptMsgQReadParamType4(const u8* rec, u32* sub, u32* word, void* buffer, u16* len)
{
    if (rec == nullptr)
        return -1;
    u16 n = GetU16(rec + 14);
    // The block's own length has to agree with the header's: a parameter length of 20 allows at
    // most 8 data bytes behind the 12 fixed ones.
    if ((u32)n + 12u > ParamLen(rec))
        return -1;
    if (sub)
        *sub = GetU32(rec + 4);
    if (word)
        *word = GetU32(rec + 8);
    if (buffer && n)
        memcpy(buffer, rec + 16, n);
    if (len)
        *len = n;
    return 0;
}

// The Get functions copy no data: the pointer leads into rec, so it is good only as long as the
// record is, and writing through it changes the record. Empty data gives null.
i32 ptMsgQGetParamType0(const u8* rec, u8** data)
{
    if (rec == nullptr)
        return -1;
    if (data)
        *data = ParamLen(rec) ? const_cast<u8*>(rec) + 4 : nullptr;
    return 0;
}

i32 ptMsgQGetParamType1(const u8* rec, u32* sub, u8** data)
{
    if (rec == nullptr)
        return -1;
    if (sub)
        *sub = GetU32(rec + 4);
    // Exactly 4 means the sub-message word alone, so data exists only above that.
    if (data)
        *data = ParamLen(rec) > 4 ? const_cast<u8*>(rec) + 8 : nullptr;
    return 0;
}

i32 ptMsgQGetParamType2(const u8* rec, u32* sub, u32* word1, u32* word2)
{
    return ptMsgQReadParamType2(rec, sub, word1, word2);
}

i32 ptMsgQGetParamType3(const u8* rec, u32* sub, u8** block1, u16* len1, u8** block2, u16* len2)
{
    if (rec == nullptr)
        return -1;
    u16 l1, l2;
    // Applies the same checks as the copying reader, so the pointers and lengths handed out stay
    // inside the record.
    if (!Type3Blocks(rec, &l1, &l2))
        return -1;
    if (sub)
        *sub = GetU32(rec + 4);
    if (len1)
        *len1 = l1;
    if (len2)
        *len2 = l2;
    if (block1)
        *block1 = l1 ? const_cast<u8*>(rec) + 12 : nullptr;
    if (block2)
        *block2 = l2 ? const_cast<u8*>(rec) + 16 + l1 : nullptr;
    return 0;
}

i32 ptMsgQGetParamType4(const u8* rec, u32* sub, u32* word, u8** data, u16* len)
{
    if (rec == nullptr)
        return -1;
    u16 n = GetU16(rec + 14);
    if (sub)
        *sub = GetU32(rec + 4);
    if (word)
        *word = GetU32(rec + 8);
    if (len)
        *len = n;
    if (data)
        *data = n ? const_cast<u8*>(rec) + 16 : nullptr;
    return 0;
}

i32 ptMsgQSendType0Msg(i32 handle, u8 sender, u8 code, const void* data, u16 n)
{
    u8 rec[PT_MSGQ_MAX_RECORD];
    // The header goes first because it checks the size: only then is n known to fit rec, and the
    // copy may follow.
    if (ptMsgQWriteHeaderAll(rec, sender, code, n) != 0)
        return -1;
    if (ptMsgQWriteParamType0(rec, data, n) == 0)
        return -1;
    return ptMsgQSend(handle, rec);
}

i32 ptMsgQSendType1Msg(i32 handle, u8 sender, u8 code, u32 sub, const void* data, u16 n)
{
    u8 rec[PT_MSGQ_MAX_RECORD];
    // Without the first test, n = 65533 would wrap to a length of 1, pass the header's check and
    // then be copied in full.
    if ((u32)n + 4u > 0xFFFF || ptMsgQWriteHeaderAll(rec, sender, code, (u16)(n + 4)) != 0)
        return -1;
    if (ptMsgQWriteParamType1(rec, sub, data, n) == 0)
        return -1;
    return ptMsgQSend(handle, rec);
}

i32 ptMsgQSendType2Msg(i32 handle, u8 sender, u8 code, u32 sub, u32 word1, u32 word2)
{
    u8 rec[PT_MSGQ_MAX_RECORD];
    if (ptMsgQWriteHeaderAll(rec, sender, code, 12) != 0)
        return -1;
    // The result needs no test: this writer refuses only a null record.
    ptMsgQWriteParamType2(rec, sub, word1, word2);
    return ptMsgQSend(handle, rec);
}

i32 ptMsgQSendType3Msg(i32 handle, u8 sender, u8 code, u32 sub, const void* block1, u16 len1, const void* block2,
                       u16 len2)
{
    u8 rec[PT_MSGQ_MAX_RECORD];
    u32 paramLen = (u32)len1 + (u32)len2 + 12u; // no 16-bit wrap: checked against the record size
    if (paramLen + PT_MSGQ_HEADER_LEN > PT_MSGQ_MAX_RECORD)
        return -1;
    // The cast loses nothing, since the size test above has already bounded paramLen. A bad sender
    // is still refused here.
    if (ptMsgQWriteHeaderAll(rec, sender, code, (u16)paramLen) != 0)
        return -1;
    if (ptMsgQWriteParamType3(rec, sub, block1, len1, block2, len2) == 0)
        return -1;
    return ptMsgQSend(handle, rec);
}

i32 ptMsgQSendType4Msg(i32 handle, u8 sender, u8 code, u32 sub, u32 word, const void* data, u16 len)
{
    u8 rec[PT_MSGQ_MAX_RECORD];
    u32 paramLen = (u32)len + 12u;
    if (paramLen + PT_MSGQ_HEADER_LEN > PT_MSGQ_MAX_RECORD)
        return -1;
    if (ptMsgQWriteHeaderAll(rec, sender, code, (u16)paramLen) != 0)
        return -1;
    if (ptMsgQWriteParamType4(rec, sub, word, data, len) == 0)
        return -1;
    return ptMsgQSend(handle, rec);
}

i32 ptPktTxMakeAddrInfoMC(u8* out) { return ptPktCmnMakeAddrInfo(out, PT_MC_GROUP_ADDR, PT_MC_PORT); }

// The multicast address travels as the first block and the payload as the second, so the payload's
// limit is reduced by the address length as well as by the fixed 12 bytes.
i32 ptMsgQSendMPPPEvtMC(i32 handle, u8 sender, const void* payload, u16 len)
{
    u8 addr[10];
    // The result is the length of the address block and must not exceed the 10 bytes of addr.
    u16 n = (u16)ptPktTxMakeAddrInfoMC(addr);
    return ptMsgQSendType3Msg(handle, sender, MPPPEvt, PT_SUBMSG_MC_SEND, addr, n, payload, len);
}
