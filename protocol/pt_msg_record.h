// PtMsgQRecord, the one record every inter-task queue carries: a 4-byte header (sender id,
// message code, big-endian parameter length) and a parameter part in one of five layouts, in
// the machine's own byte order. Records never leave the process.
#ifndef VEXA_PROTOCOL_PT_MSG_RECORD_H
#define VEXA_PROTOCOL_PT_MSG_RECORD_H

#include "platform/types.h"

constexpr u16 PT_MSGQ_HEADER_LEN = 4;
constexpr u8 PT_MSGQ_MAX_SENDER = 6;

// Message codes.
enum PtMsgCode : u8 {
    GenCmd = 0,
    GenEvt = 1,
    GenReq = 2,
    GenRep = 3,
    MPPPCmd = 4,
    MPPPEvt = 5,
    MPPPReq = 6,
    MPPPRep = 7,
};

// SubMsg values between the application and the protocol.
enum PtSubMsg : u32 {
    PT_SUBMSG_UC_SEND = 1,
    PT_SUBMSG_UC_RECV = 2,
    PT_SUBMSG_MC_SEND = 3,
    PT_SUBMSG_MC_RECV = 4,
    // Records of the receive side to the application: packets of the other boards, by kind,
    // and echo replies.
    PT_SUBMSG_PPPP_CMD = 10,
    PT_SUBMSG_PPPP_EVT = 14,
    PT_SUBMSG_PPPP_REQ = 22,
    PT_SUBMSG_ECHO_REP_RECV = 26,
    PT_SUBMSG_PPPP_REP = 30,
};

// Address info elements (block 1 of a record to be sent): type, length, value (host order).
enum PtAddrIe : u8 {
    PT_ADDR_IE_MAC = 1,
    PT_ADDR_IE_IP = 2,
    PT_ADDR_IE_PORT = 7,
};

constexpr u32 PT_MC_GROUP_ADDR = 0xEF141332; // 239.20.19.50, host order
constexpr u16 PT_MC_PORT = 6254;
constexpr u16 PT_SIG_PORT = 5588;

const char* ptMsgCodeName(u8 code);

// Header.
i32 ptMsgQWriteHeaderAll(u8* rec, u8 sender, u8 code, u16 paramLen);
i32 ptMsgQWriteHeaderSenderID(u8* rec, u8 sender);
i32 ptMsgQWriteHeaderMessage(u8* rec, u8 code);
i32 ptMsgQWriteHeaderParamLen(u8* rec, u16 paramLen);
i32 ptMsgQGetHeaderLength();
i32 ptMsgQReadHeaderSenderID(const u8* rec, u8* out);
i32 ptMsgQReadHeaderMessage(const u8* rec, u8* out);
i32 ptMsgQReadHeaderParamLen(const u8* rec, u16* out);
i32 ptMsgQReadHeaderAll(const u8* rec, u8* sender, u8* code, u16* paramLen);
i32 ptMsgQReadParamSubMsg(const u8* rec, u32* out);

// The five layouts of the parameter part (offsets from the record's start; every layout but
// ParamType0 opens with the u32 SubMsg):
//   ParamType0  data from 4                                        length n
//   ParamType1  SubMsg; data from 8                                length n + 4
//   ParamType2  SubMsg; u32 word 1 at 8; u32 word 2 at 12          length 12
//   ParamType3  SubMsg; 0, length 1 at 10, block 1 from 12;
//               0, length 2 at 14 + length 1, block 2 from 16 + length 1
//                                                                  length 1 + length 2 + 12
//   ParamType4  SubMsg; u32 word at 8; 0, length at 14; data from 16   length + 12

// Parameter writers (the caller's buffer must hold 4 + parameter length bytes).
i32 ptMsgQWriteParamPart(u8* rec, u16 offset, const void* src, u16 n);
i32 ptMsgQWriteParamType0(u8* rec, const void* data, u16 n);
i32 ptMsgQWriteParamType1(u8* rec, u32 sub, const void* data, u16 n);
i32 ptMsgQWriteParamType2(u8* rec, u32 sub, u32 word1, u32 word2);
i32 ptMsgQWriteParamType3(u8* rec, u32 sub, const void* block1, u16 len1, const void* block2, u16 len2);
i32 ptMsgQWriteParamType4(u8* rec, u32 sub, u32 word, const void* data, u16 len);

// Parameter readers (copy out).
i32 ptMsgQReadParamType0(const u8* rec, void* buffer, u16* len);
i32 ptMsgQReadParamType1(const u8* rec, u32* sub, void* buffer, u16* len);
i32 ptMsgQReadParamType2(const u8* rec, u32* sub, u32* word1, u32* word2);
i32 ptMsgQReadParamType3(const u8* rec, u32* sub, void* buffer1, u16* len1, void* buffer2, u16* len2);
i32 ptMsgQReadParamType4(const u8* rec, u32* sub, u32* word, void* buffer, u16* len);

// Parameter getters (pointers into the record).
i32 ptMsgQGetParamType0(const u8* rec, u8** data);
i32 ptMsgQGetParamType1(const u8* rec, u32* sub, u8** data);
i32 ptMsgQGetParamType2(const u8* rec, u32* sub, u32* word1, u32* word2);
i32 ptMsgQGetParamType3(const u8* rec, u32* sub, u8** block1, u16* len1, u8** block2, u16* len2);
i32 ptMsgQGetParamType4(const u8* rec, u32* sub, u32* word, u8** data, u16* len);

// Send helpers: each builds the record in a buffer of its own and sends it with priority 16.
i32 ptMsgQSendType0Msg(i32 handle, u8 sender, u8 code, const void* data, u16 n);
i32 ptMsgQSendType1Msg(i32 handle, u8 sender, u8 code, u32 sub, const void* data, u16 n);
i32 ptMsgQSendType2Msg(i32 handle, u8 sender, u8 code, u32 sub, u32 word1, u32 word2);
i32 ptMsgQSendType3Msg(i32 handle, u8 sender, u8 code, u32 sub, const void* block1, u16 len1, const void* block2,
                       u16 len2);
i32 ptMsgQSendType4Msg(i32 handle, u8 sender, u8 code, u32 sub, u32 word, const void* data, u16 len);
i32 ptMsgQSendMPPPEvtMC(i32 handle, u8 sender, const void* payload, u16 len);
i32 ptPktTxMakeAddrInfoMC(u8* out);

#endif
