// Helpers of the main-board message tests: a private board root with its parameter store, the
// protocol's transmit queue read back record by record, main-board records built byte by byte,
// the restart wait replaced by a counter, and the application state set to known values.
// The test programs run in their own IPC and network namespaces (CTest's isolate.sh).
#ifndef VEXA_GATEWAY_TEST_IPKTS_TEST_BOARD_H
#define VEXA_GATEWAY_TEST_IPKTS_TEST_BOARD_H

#include <arpa/inet.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gateway/board_cmds.h"
#include "gateway/gw_globals.h"
#include "gateway/gw_params.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_service.h"
#include "gateway/gw_startup.h"
#include "gateway/gw_upcalls.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"
#include "gateway/test/ipkts_known_state.h"
#include "isdn/layer2.h"
#include "platform/board_state.h"
#include "platform/board_root.h"
#include "platform/board_services.h"
#include "platform/config.h"
#include "platform/li_print.h"
#include "platform/trace_flags.h"
#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_prot.h"

namespace ipktest {

typedef std::vector<u8> Bytes;

// One record the board queued for the protocol's transmit thread.
struct Sent {
    u8 sender = 0xFF;
    u8 code = 0xFF;
    u32 sub = 0;
    Bytes addr;
    Bytes msg;
    u8 evt() const { return msg.size() > 6 ? msg[6] : 0xFF; }
    Bytes area() const { return msg.size() > 9 ? Bytes(msg.begin() + 9, msg.end()) : Bytes(); }
    u32 callId() const
    {
        u32 v = 0;
        if (msg.size() >= 4)
            memcpy(&v, msg.data(), 4);
        return v;
    }
};

inline int g_restarts = 0;
inline void countRestart() { ++g_restarts; }

inline std::string hex(const Bytes& b)
{
    std::string s;
    char t[4];
    for (u8 x : b) {
        snprintf(t, sizeof t, "%02x ", x);
        s += t;
    }
    return s;
}

inline std::string key(const char* name)
{
    char buf[128];
    if (ConfigGetParam(name, buf, sizeof buf) != CONFIG_OK)
        return "<absent>";
    return buf;
}

// A main-board message: call ID bytes, slot, version byte, code, the element area.
inline Bytes ipkts(const Bytes& callId, u8 slot, u8 code, const Bytes& area)
{
    Bytes m(callId.begin(), callId.end());
    m.resize(4, 0);
    m.push_back(slot);
    m.push_back(0x21);
    m.push_back(code);
    m.push_back((u8)(area.size() >> 8));
    m.push_back((u8)area.size());
    m.insert(m.end(), area.begin(), area.end());
    return m;
}

inline Bytes callIdBytes(u32 id)
{
    Bytes b(4);
    memcpy(b.data(), &id, 4);
    return b;
}

// The record the protocol's receive side queues for the application.
inline Bytes record(const Bytes& msg, u8 sender = PT_MSGQ_OBJ_PROT_RX, u8 kind = MPPPCmd)
{
    Bytes rec(PT_MSGQ_MAX_RECORD, 0);
    ptMsgQWriteHeaderAll(rec.data(), sender, kind, (u16)(msg.size() + 12));
    ptMsgQWriteParamType3(rec.data(), PT_SUBMSG_UC_RECV, nullptr, 0, msg.data(), (u16)msg.size());
    rec.resize(PT_MSGQ_HEADER_LEN + 12 + msg.size());
    return rec;
}

inline void deliver(const Bytes& msg, u8 sender = PT_MSGQ_OBJ_PROT_RX, u8 kind = MPPPCmd)
{
    Bytes rec = record(msg, sender, kind);
    Bytes buf(1024, 0);
    memcpy(buf.data(), rec.data(), rec.size());
    Process_IPKTS_Msg(buf.data(), (i32)rec.size());
}

class Board : public ::testing::Test {
protected:
    // Once per program: every suite shares the board root and the queues.
    static void SetUpTestSuite()
    {
        if (txRead_ >= 0)
            return;
        // Room for the transmit queue's records; the namespace is this program's own.
        if (getenv("VEXA_ISOLATED") != nullptr) {
            FILE* f = fopen("/proc/sys/kernel/msgmnb", "w");
            if (f != nullptr) {
                fputs("1048576", f);
                fclose(f);
            }
        }
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vexa-ipkts-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(nullptr, mkdtemp(buf.data()));
        root_.path = buf.data();
        mkdir((root_.path + "/home").c_str(), 0755);
        brd_set_root(root_.path);
        ConfigParamInit();
        ptMsgQInitialize();
        g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX] = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_TX, 0);
        txRead_ = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_RX_NOWAIT, 1);
        ASSERT_GE(g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX], 0);
        ASSERT_GE(txRead_, 0);
    }

    void SetUp() override
    {
        Drain();
        ConfigClearAll();
        g_restarts = 0;
        KnownBoardState(countRestart);
    }

    void TearDown() override { g_pfnGwRestartWait = countRestart; }

public:
    static void Drain()
    {
        Sent s;
        while (Next(&s)) {
        }
    }

    // The next queued record; false when the queue is empty.
    static bool Next(Sent* out)
    {
        u8 buf[PT_MSGQ_MAX_RECORD];
        i32 n = ptMsgQReceive(txRead_, buf, sizeof buf);
        if (n <= 0)
            return false;
        *out = Sent();
        ptMsgQReadHeaderSenderID(buf, &out->sender);
        ptMsgQReadHeaderMessage(buf, &out->code);
        u8* b1 = nullptr;
        u8* b2 = nullptr;
        u16 l1 = 0, l2 = 0;
        if (ptMsgQGetParamType3(buf, &out->sub, &b1, &l1, &b2, &l2) != 0)
            return true;
        if (b1)
            out->addr.assign(b1, b1 + l1);
        if (b2)
            out->msg.assign(b2, b2 + l2);
        return true;
    }

    // Every record queued since the last call.
    static std::vector<Sent> All()
    {
        std::vector<Sent> v;
        Sent s;
        while (Next(&s))
            v.push_back(s);
        return v;
    }

    // The board root, removed when the program ends.
    struct Root {
        std::string path;
        ~Root()
        {
            if (path.empty())
                return;
            brd_set_root("");
            nftw(
                path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
        }
    };
    static Root root_;
    static i32 txRead_;
};

inline Board::Root Board::root_;
inline i32 Board::txRead_ = -1;

// The unicast address list of the board for an address: IP element, port element (host order).
inline Bytes unicastAddr(const char* dotted, u16 port = 5588)
{
    u32 host = ntohl(ip(dotted));
    Bytes b = {2, 4, 0, 0, 0, 0, 7, 2, 0, 0};
    memcpy(b.data() + 2, &host, 4);
    memcpy(b.data() + 8, &port, 2);
    return b;
}

// Everything printed on the console channel while f runs.
template <typename F>
inline std::string consoleOf(F f)
{
    LI_PrnInitialize(0);
    EXPECT_EQ(0, LI_OpenPrint(0, 2, 16384, 0));
    f();
    std::string s;
    u8 buf[LI_PRN_MSG_MAX];
    int n;
    while ((n = LI_GetStringPrn(0, buf)) > 0)
        s.append(reinterpret_cast<char*>(buf), (size_t)n);
    LI_ClosePrint(0);
    return s;
}

} // namespace ipktest

#endif
