// Layer 3 state displays (console, web page), the message dumps of the layer 3 trace, the
// trace hooks that print nothing, and the senders of user-originated messages.
#include <cstdio>
#include <cstring>

#include "isdn/isdn_lock.h"
#include "isdn/layer3_int.h"
#include "platform/mt_print.h"
#include "platform/trace_flags.h"

// Shows the call state of the ports on the console or as web page text, dumps layer 3 messages as
// hex when the trace flag is on, and sends a few messages on request. Displays take the layer 3
// lock while they read the control boxes. A send request is checked and locked in
// L3_MonitorSendMessage, then PrepareBox readies the port's box and the core's send functions
// queue or keep the message.
void mnt_DisplayLayer3State()
{
    L3Guard guard;
    for (u8 p = 0; p < L3_PortCount(); ++p)
        mt_printf("Channel %d : U%d\r\n", p + 1, l3cb[p].state);
}

// first and last count from 1 and are inclusive; 0 as first gives no output, and 3 to 20 with
// eight ports stops at 8. Lines are appended, so text must already be a terminated string with
// room for 19 more characters per port.
void LAYER3_GetState(u32 first, u32 last, char* text)
{
    if (text == nullptr)
        return;
    L3Guard guard;
    for (u32 n = first; n <= last && n >= 1 && n <= L3_PortCount(); ++n) {
        char line[24]; // the longest line ("Channel 8 : U25<BR>") takes 20 bytes
        memset(line, 0, sizeof line);
        snprintf(line, sizeof line, "Channel %u : U%u<BR>", static_cast<unsigned>(n),
                 static_cast<unsigned>(l3cb[n - 1].state));
        strcat(text, line);
    }
}

// ---- message dumps -------------------------------------------------------------------------------

u8 L3_EnterIfCanIUsePrint() { return tr_l3_Flag != 0 ? 1 : 0; }

static void Dump(const char* head, u8 port, const MAILBOX* mb)
{
    if (!L3_EnterIfCanIUsePrint())
        return;
    // head must take two ints, port and length. The length is printed as received, while the bytes
    // below are limited to the buffer.
    mt_printf(head, port, mb->length);
    u16 n = mb->length <= MAILBOX_MSG_MAX ? mb->length : MAILBOX_MSG_MAX;
    for (u16 i = 0; i < n; ++i)
        mt_printf("%02x", mb->msg[i]);
    mt_printf("\r\n");
}

void L3_ConsoleOutInputMessage(u8 port, u8 /*cr*/, u8 /*state*/, const MAILBOX* mb)
{
    Dump("L3> [id=%d ,len = %d]  ", port, mb);
}

void L3_ConsoleOutOutputMessage(u8 port, u8 /*cr*/, u8 /*state*/, const MAILBOX* mb)
{
    Dump("L3< [id=%d ,len = %d]  ", port, mb);
}

// ---- hooks that print nothing --------------------------------------------------------------------

void L3_Printf(const char* /*format*/, ...) {}
void L3_Puts(const char* /*text*/) {}
void L3_ConsoleOutErrorMessage(const MAILBOX* /*mb*/) {}
void L3_PrtHexStr(const u8* /*bytes*/, u16 /*count*/) {}
void PrtHexStr(const u8* /*bytes*/, u16 /*count*/) {}
void L3_PrintALineStatus(u8 /*line*/) {}
void L3_PrintMessageError(u8, u8, u8, u8) {}
u8 L3_ExitMonPrint() { return 0; }
u8 PrintPortNum(u8) { return 1; }
u8 PrintLineNum(u8) { return 1; }
u8 PrintLineNumAndTei(u8, u8) { return 1; }
u8 PrintCrValue(u8) { return 1; }
u8 L3_PrintState(u8, u8) { return 1; }

// ---- user-originated messages ----------------------------------------------------------------------

// An idle port first gets its outgoing call reference and sends on any TEI.
static u8 PrepareBox(u8 port, L3_CONTROL_BOX** box)
{
    *box = L3_GetControlBoxWithId(port);
    if ((*box)->state != 0)
        return (*box)->tei;
    // The state stays 0 here, so an idle port gets the same reference again on the next request
    // unless the sender moves it on.
    L3_GetCrValue(port);
    (*box)->flow = L3_FLOW_OUTGOING;
    return 255;
}

void L3_SendStatusEnqMessage(u8 port)
{
    L3_CONTROL_BOX* box;
    u8 tei = PrepareBox(port, &box);
    L3_SendL2MessageOnly(port, box, MT_STATUS_ENQUIRY, tei);
    // Started even when the line is down and the enquiry has only been kept.
    L3_StartTimer(port, T322, 0);
}

void L3_SendProgressMessage(u8 port)
{
    L3_CONTROL_BOX* box;
    u8 tei = PrepareBox(port, &box);
    // The element fills octets 4 to 7, making the length 8; the send call then adds the header in
    // front.
    T_L3_MAILBOX.length = L3_MakeInfoProgressIndicator(T_L3_MAILBOX.msg, Q931_OFF_IE);
    L3_SendL2Message(port, box, &T_L3_MAILBOX, MT_PROGRESS, tei);
}

void L3_SendSuspendMessage(u8 port)
{
    L3_CONTROL_BOX* box;
    u8 tei = PrepareBox(port, &box);
    L3_SendL2MessageOnly(port, box, MT_SUSPEND, tei);
    L3_StartTimer(port, T319, 0);
    // Set after sending, so the trace and header still work from the box as it was.
    L3_NextState(port, 15);
}

void L3_SendResumeMessage(u8 port)
{
    L3_CONTROL_BOX* box;
    u8 tei = PrepareBox(port, &box);
    L3_SendL2MessageOnly(port, box, MT_RESUME, tei);
    L3_StartTimer(port, T318, 0);
    L3_NextState(port, 17);
}

void L3_MonitorSendMessage(u8 port, u8 type)
{
    // Needed because L3_GetControlBoxWithId wraps the number, so a port out of range would act on
    // another port's call.
    if (!L3_IsValidPort(port))
        return;
    L3Guard guard;
    switch (type) {
    case MT_PROGRESS:
        L3_SendProgressMessage(port);
        break;
    case MT_SUSPEND:
        L3_SendSuspendMessage(port);
        break;
    case MT_RESUME:
        L3_SendResumeMessage(port);
        break;
    case MT_STATUS_ENQUIRY:
        L3_SendStatusEnqMessage(port);
        break;
    default:
        break;
    }
}
