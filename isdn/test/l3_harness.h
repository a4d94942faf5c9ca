// Test harness of layer 3: a fake layer 2 (records put on L2TOL3Q, records taken from the
// per-line L3TOL2Q), a stepped stack tick, the main board's commands, and the events that
// reached the gateway application. Included by the layer 3 tests only.
#ifndef VEXA_ISDN_TEST_L3_HARNESS_H
#define VEXA_ISDN_TEST_L3_HARNESS_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "isdn/test/isdn_upcalls_fake.h"
#include "isdn/isdn_services.h"
#include "isdn/isdn_timers.h"
#include "isdn/layer2.h"
#include "isdn/layer3.h"
#include "isdn/layer3_int.h"
#include "isdn/test/gw_events.h"
#include "isdn/test/test_bytes.h"
#include "platform/trace_flags.h"

// What layer 3 queued for layer 2.
struct L2Record {
    u8 code;
    u8 line;
    u8 tei;
    Bytes msg;
};

struct Event {
    u8 port;
    u8 event;
    Bytes data;
};

class L3Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        MAX_LINE_NUM = 4;
        MAX_PORT_NUM = 4;
        MAX_BCH_NUM = 8;
        tr_l3_Flag = 0;
        COM_InitTimers(&L3_TmrBlk, L3_Timer, L3_TIMER_COUNT);
        TIME_TICK_10ms = 0;
        COM_DiscardQ(&L2TOL3Q);
        for (COM_QUEUE& q : L3TOL2Q)
            COM_DiscardQ(&q);
        COM_DiscardQ(&MPTOCCVARQ);
        memset(g_oBlkChannel, 0, sizeof g_oBlkChannel);
        G_led_status = 0x00FF;
        T_L3_RESET_FLAG = 0;
        L3_Initialize();
        L3_InitCallPara();
        for (u8 p = 0; p < GW_MAX_PORTS; ++p)
            g_oDestroyLineValue[p] = 0;
        GW_EventClear();
    }

    void TearDown() override
    {
        COM_DiscardQ(&L2TOL3Q);
        for (COM_QUEUE& q : L3TOL2Q)
            COM_DiscardQ(&q);
    }

    // ---- fake layer 2 ----

    static void Put(u8 code, u8 line, u8 tei, const Bytes& msg = {})
    {
        MAILBOX mb;
        memset(&mb, 0, sizeof mb);
        mb.code = code;
        mb.line = line;
        mb.tei = tei;
        mb.length = static_cast<u16>(msg.size());
        if (!msg.empty())
            memcpy(mb.msg, msg.data(), msg.size());
        ASSERT_EQ(1, COM_AddQ(&L2TOL3Q, &mb, mb.length));
    }

    // A received Q.931 message, handled at once.
    static void Receive(u8 line, u8 tei, const Bytes& msg)
    {
        Put(DL_DATA_INDICATION, line, tei, msg);
        L3_PassStep();
    }

    static void Primitive(u8 code, u8 line, u8 tei)
    {
        Put(code, line, tei);
        L3_PassStep();
    }

    static void LinkUp(u8 line, u8 tei) { Primitive(DL_ESTABLISH_CONFIRM, line, tei); }

    static std::vector<L2Record> Sent(u8 line)
    {
        std::vector<L2Record> out;
        MAILBOX mb;
        while (COM_CheckQ(&L3TOL2Q[line])) {
            if (!COM_DeleteQ(&L3TOL2Q[line], &mb))
                continue;
            out.push_back({mb.code, mb.line, mb.tei, Bytes(mb.msg, mb.msg + mb.length)});
        }
        return out;
    }

    // The one message queued for the line (fails when there is not exactly one).
    static Bytes SentOne(u8 line)
    {
        std::vector<L2Record> s = Sent(line);
        EXPECT_EQ(1u, s.size());
        return s.empty() ? Bytes{} : s[0].msg;
    }

    // ---- the stack tick ----

    static void Tick(unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) {
            ++TIME_TICK_10ms;
            COM_CheckTimerAndMoveToTOutQ(&L3_TmrBlk);
            L3_PassStep();
        }
    }

    static bool Running(u8 port, u8 id) { return L3_IsTimerRunning(port, id) != 0; }

    static int RunningCount(u8 port)
    {
        int n = 0;
        for (u8 id = T302; id <= T322; ++id)
            n += Running(port, id) ? 1 : 0;
        return n;
    }

    // ---- the main board ----

    // Q.931 command with the message type and the elements.
    static void Command(u8 port, u8 type, const Bytes& elements = {})
    {
        u8 code = COM_FindMsgTypeToEvt(type);
        ASSERT_NE(0, code) << "no command code for type " << int(type);
        Bytes cmd = {code, 0, 0, type};
        cmd.insert(cmd.end(), elements.begin(), elements.end());
        u16 L = static_cast<u16>(cmd.size() - 3);
        cmd[1] = static_cast<u8>(L >> 8);
        cmd[2] = static_cast<u8>(L);
        VEXB_Q931CmdProcess(port, L, cmd.data(), cmd.size());
    }

    static std::vector<Event> Events()
    {
        std::vector<Event> out;
        for (const GW_EVENT_RECORD& r : TakeEvents())
            out.push_back({r.port, r.event, Bytes(r.data, r.data + r.kept)});
        return out;
    }

    // ---- ports in a given call state ----

    static void Place(u8 port, u8 state, u8 flow, u8 cr, u8 tei)
    {
        l3cb[port].state = state;
        l3cb[port].flow = flow;
        l3cb[port].cr = cr;
        l3cb[port].tei = tei;
        l3cb[port].next_msg_from_mp = 0;
    }

    // A Q.931 message of the network on a call reference octet.
    static Bytes Msg(u8 crOctet, u8 type, const Bytes& elements = {})
    {
        Bytes m = {0x08, 0x01, crOctet, type};
        m.insert(m.end(), elements.begin(), elements.end());
        return m;
    }
};

#endif
