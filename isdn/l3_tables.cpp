// The two layer 3 state tables as data: the row of each U state, the column of each message
// type, the jump tables of action numbers, and the names that traces and tests print.
//
// Network-side table: rows by U state, 22 columns of messages from the network.
// Call-control table: the same rows, 26 columns of the main board's Q.931 commands.
// The action functions themselves live with their state machine (layer3_net.cpp,
// layer3_cc.cpp); a cell holding 0 is the table's default action.
#include <cstdio>

#include "isdn/layer3_int.h"

// Row of each U-state number; states that no procedure stores map to row 0 as U0 does.
const u8 L3_USStateConvTbl[L3_STATE_NUMBERS] = {
    0,              // U0  Null
    1,              // U1  Call initiated
    2,              // U2  Overlap sending
    3,              // U3  Outgoing call proceeding
    4,              // U4  Call delivered
    0,              // 5
    5,              // U6  Call present
    6,              // U7  Call received
    7,              // U8  Connect request
    8,              // U9  Incoming call proceeding
    9,              // U10 Active
    10,             // U11 Disconnect request
    11,             // U12 Disconnect indication
    0,              // 13
    0,              // 14
    12,             // U15 Suspend request
    0,              // 16
    13,             // U17 Resume request
    0,              // 18
    14,             // U19 Release request
    0,  0, 0, 0, 0, // 20 .. 24
    15,             // U25 Overlap receiving
};

const u8 L3_TE_MessageTypeConvTbl[L3_TE_COLUMNS] = {
    MT_ALERTING,  MT_CALL_PROCEEDING,  MT_PROGRESS,   MT_SETUP,       MT_CONNECT,        MT_SETUP_ACK,  MT_CONNECT_ACK,
    MT_USER_INFO, MT_SUSPEND_REJ,      MT_RESUME_REJ, MT_SUSPEND_ACK, MT_RESUME_ACK,     MT_DISCONNECT, MT_RESTART,
    MT_RELEASE,   MT_RELEASE_COMPLETE, MT_FACILITY,   MT_NOTIFY,      MT_STATUS_ENQUIRY, MT_CONGESTION, MT_INFORMATION,
    MT_STATUS,
};

const u8 MP_MessageTypeConvTbl[L3_CC_COLUMNS] = {
    MT_ALERTING,  MT_CALL_PROCEEDING,  MT_PROGRESS,   MT_SETUP,       MT_CONNECT,        MT_SETUP_ACK,  MT_CONNECT_ACK,
    MT_USER_INFO, MT_SUSPEND_REJ,      MT_RESUME_REJ, MT_SUSPEND_ACK, MT_RESUME_ACK,     MT_DISCONNECT, MT_RESTART,
    MT_RELEASE,   MT_RELEASE_COMPLETE, MT_FACILITY,   MT_NOTIFY,      MT_STATUS_ENQUIRY, MT_CONGESTION, MT_INFORMATION,
    MT_STATUS,    MT_RESUME,           MT_SUSPEND,    MT_RESTART_ACK, MT_SEGMENT,
};

// Messages from the network. Columns:
//  ALERT CPROC PROG SETUP CONN SACK CACK UINFO SREJ RREJ SACK' RACK
//  DISC RESTART REL RELC FAC NOTIFY SENQ CONG INFO STATUS
const u8 Layer3L2USMessageJumpTable[L3_STATE_NUMBERS][L3_TE_COLUMNS] = {
    /* U0  */ {0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 49, 51, 54, 67, 78, 0, 84, 0, 0, 96},
    /* U1  */ {1, 5, 0, 0, 17, 21, 0, 27, 0, 0, 0, 0, 49, 51, 55, 68, 78, 80, 85, 0, 0, 99},
    /* U2  */ {2, 6, 9, 0, 18, 0, 0, 0, 0, 0, 0, 0, 49, 51, 64, 75, 78, 80, 85, 0, 92, 99},
    /* U3  */ {2, 0, 10, 0, 18, 0, 0, 0, 0, 0, 0, 0, 42, 51, 56, 69, 78, 80, 85, 0, 92, 97},
    /* U4  */ {0, 0, 11, 0, 18, 0, 0, 0, 0, 0, 0, 0, 49, 51, 64, 75, 78, 80, 85, 0, 92, 99},
    /* U6  */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 49, 51, 64, 75, 78, 80, 85, 0, 0, 99},
    /* U7  */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 49, 51, 64, 75, 78, 80, 85, 0, 92, 99},
    /* U8  */ {0, 0, 0, 0, 0, 0, 24, 0, 0, 0, 0, 0, 43, 51, 57, 70, 78, 80, 85, 0, 92, 99},
    /* U9  */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 49, 51, 64, 75, 78, 80, 85, 0, 92, 99},
    /* U10 */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 49, 51, 64, 75, 78, 80, 85, 0, 92, 99},
    /* U11 */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 44, 51, 58, 71, 78, 80, 85, 0, 92, 99},
    /* U12 */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 49, 51, 59, 75, 78, 80, 85, 0, 0, 99},
    /* U15 */ {0, 0, 0, 0, 0, 0, 0, 0, 30, 0, 36, 0, 45, 51, 60, 72, 78, 81, 85, 0, 90, 99},
    /* U17 */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 33, 0, 39, 46, 51, 61, 72, 78, 80, 85, 0, 0, 99},
    /* U19 */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 47, 51, 62, 73, 78, 80, 85, 0, 92, 98},
    /* U25 */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 48, 51, 63, 74, 78, 80, 85, 0, 91, 99},
    // rows 16 .. 25 are never selected and hold the default action
};

// Commands of the main board. Columns:
//  ALERT CPROC PROG SETUP CONN SACK CACK UINFO SREJ RREJ SACK' RACK DISC RESTART REL RELC
//  FAC NOTIFY SENQ CONG INFO STATUS RESUME SUSPEND RACK' SEGMENT
const u8 Layer3CcUSMessageJumpTable[L3_ROWS][L3_CC_COLUMNS] = {
    /* U0  */ {0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 78, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* U1  */ {0, 0, 0, 15, 0, 0, 24, 0, 0, 0, 0, 0, 43, 0, 0, 69, 78, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* U2  */ {0, 0, 0, 15, 0, 0, 24, 0, 0, 0, 0, 0, 44, 0, 0, 69, 78, 0, 0, 0, 92, 0, 0, 0, 0, 0},
    /* U3  */ {0, 0, 0, 15, 0, 0, 24, 0, 0, 0, 0, 0, 45, 0, 0, 69, 78, 0, 0, 0, 92, 0, 0, 0, 0, 0},
    /* U4  */ {0, 0, 0, 15, 0, 0, 24, 0, 0, 0, 0, 0, 42, 0, 0, 69, 78, 0, 0, 0, 92, 0, 0, 0, 0, 0},
    /* U6  */ {1, 5, 0, 15, 17, 21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 68, 78, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* U7  */ {0, 0, 9, 15, 17, 0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 69, 78, 0, 0, 0, 92, 0, 0, 0, 0, 0},
    /* U8  */ {0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 46, 0, 0, 69, 78, 0, 0, 0, 92, 0, 0, 0, 0, 0},
    /* U9  */ {1, 0, 9, 15, 17, 0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 69, 78, 0, 0, 0, 92, 0, 0, 0, 0, 0},
    /* U10 */ {0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 69, 78, 80, 0, 0, 92, 0, 0, 0, 0, 0},
    /* U11 */ {0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 54, 67, 78, 0, 0, 0, 92, 0, 0, 0, 0, 0},
    /* U12 */ {0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 54, 69, 78, 0, 0, 0, 92, 0, 0, 0, 0, 0},
    /* U15 */ {0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 69, 78, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* U17 */ {0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 69, 78, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* U19 */ {0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 69, 78, 0, 0, 0, 92, 0, 0, 0, 0, 0},
    /* U25 */ {2, 6, 9, 15, 18, 0, 0, 0, 0, 0, 0, 0, 47, 0, 0, 69, 78, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

u8 L3_TE_ArrangeMessageTo0Base(u8 type)
{
    for (u8 i = 0; i < L3_TE_COLUMNS; ++i)
        if (L3_TE_MessageTypeConvTbl[i] == type)
            return i;
    return L3_NO_COLUMN;
}

u8 CC_ArrangeMessageTo0Base(u8 type)
{
    for (u8 i = 0; i < L3_CC_COLUMNS; ++i)
        if (MP_MessageTypeConvTbl[i] == type)
            return i;
    return L3_NO_COLUMN;
}

u8 L3_StateRow(u8 state) { return state < L3_STATE_NUMBERS ? L3_USStateConvTbl[state] : 0; }

// ---- names ------------------------------------------------------------------------------------

const char* L3_StateName(u8 state)
{
    static const char* const names[L3_STATE_NUMBERS] = {
        "U0",  "U1",  "U2",  "U3",  "U4",  "U5",  "U6",  "U7",  "U8",  "U9",  "U10", "U11", "U12",
        "U13", "U14", "U15", "U16", "U17", "U18", "U19", "U20", "U21", "U22", "U23", "U24", "U25",
    };
    return state < L3_STATE_NUMBERS ? names[state] : "U?";
}

namespace {
struct MsgName {
    u8 type;
    const char* name;
};
const MsgName kMsgNames[] = {
    {MT_ALERTING, "ALERTING"},
    {MT_CALL_PROCEEDING, "CALL PROCEEDING"},
    {MT_PROGRESS, "PROGRESS"},
    {MT_SETUP, "SETUP"},
    {MT_CONNECT, "CONNECT"},
    {MT_SETUP_ACK, "SETUP ACKNOWLEDGE"},
    {MT_CONNECT_ACK, "CONNECT ACKNOWLEDGE"},
    {MT_USER_INFO, "USER INFORMATION"},
    {MT_SUSPEND_REJ, "SUSPEND REJECT"},
    {MT_RESUME_REJ, "RESUME REJECT"},
    {MT_SUSPEND, "SUSPEND"},
    {MT_RESUME, "RESUME"},
    {MT_SUSPEND_ACK, "SUSPEND ACKNOWLEDGE"},
    {MT_RESUME_ACK, "RESUME ACKNOWLEDGE"},
    {MT_DISCONNECT, "DISCONNECT"},
    {MT_RESTART, "RESTART"},
    {MT_RELEASE, "RELEASE"},
    {MT_RESTART_ACK, "RESTART ACKNOWLEDGE"},
    {MT_RELEASE_COMPLETE, "RELEASE COMPLETE"},
    {MT_SEGMENT, "SEGMENT"},
    {MT_FACILITY, "FACILITY"},
    {MT_NOTIFY, "NOTIFY"},
    {MT_STATUS_ENQUIRY, "STATUS ENQUIRY"},
    {MT_CONGESTION, "CONGESTION CONTROL"},
    {MT_INFORMATION, "INFORMATION"},
    {MT_STATUS, "STATUS"},
};
} // namespace

const char* L3_MsgTypeName(u8 type)
{
    for (const MsgName& m : kMsgNames)
        if (m.type == type)
            return m.name;
    return "UNKNOWN";
}

const char* L3_TransitionName(u8 state, u8 type)
{
    static thread_local char text[48];
    snprintf(text, sizeof text, "%s / %s", L3_StateName(state), L3_MsgTypeName(type));
    return text;
}
