// Remote maintenance over TCP and the console pump.
#include "management/mnt_remote.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gateway/gw_startup.h"
#include "management/mnt_task.h"
#include "management/mnt_thread.h"
#include "platform/comm.h"
#include "platform/config.h"
#include "platform/eth_registry.h"
#include "platform/li_chan.h"
#include "platform/li_input.h"
#include "platform/li_print.h"
#include "platform/msgq_count.h"
#include "platform/param_keys.h"
#include "platform/vm_data.h"
#include "platform/watch_set.h"

TCP_LINE g_TcpLine[LMON_LINES];

i32 qTcpLineEvent = -1;
long qTypeTcpLineEvent = 0;
i32 qPhyLinkCheck = -1;
long qTypePhyLinkCheck = 0;
pthread_t taskLineMon;

namespace {

struct LineEventMsg {
    long mtype;
    u8 data[4];
};

const char kBells[] = "\n\r\a\a\a";

// Events the dialogue threads have queued and the pump not yet taken: the pump, which runs
// every few milliseconds, looks in the queue only when there is one.
MsgQueueCount g_lineEvents;

void putText(i32 line, const char* s) { COMM_Put_String(line, reinterpret_cast<const u8*>(s), (u32)strlen(s)); }

void putBellText(i32 line, const char* s)
{
    putText(line, kBells);
    putText(line, s);
}

// The dialogue threads run with cancellation off except at their idle points, so that the
// pump never cancels one while it holds a line's or a channel's lock.
void cancelPoint()
{
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_testcancel();
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

bool codeMatches(const char* word, const char* key, const char* def)
{
    char value[100];
    const char* code = def;
    if (ConfigGetParam(key, value, sizeof value) == 0 && value[0])
        code = value;
    char typed[100];
    size_t n = strnlen(word, sizeof typed);
    if (n >= sizeof typed)
        return false;
    for (size_t i = 0; i <= n; i++)
        typed[i] = (char)tolower((unsigned char)word[i]);
    char want[100];
    size_t m = strlen(code);
    for (size_t i = 0; i <= m; i++)
        want[i] = (char)tolower((unsigned char)code[i]);
    return n > 0 && strcmp(typed, want) == 0;
}

// Waits for room in the queue at the dialogue's idle points only: a pump that is stopping
// this thread meanwhile then ends it there instead of waiting on it.
void sendEvent(i32 socket, u16 code)
{
    TCP_LINE_EVENT v = lm_LineEvent(socket, code);
    LineEventMsg m;
    m.mtype = qTypeTcpLineEvent;
    memcpy(m.data, &v, 4);
    for (;;) {
        if (qTcpLineEvent < 0)
            return;
        g_lineEvents.sending();
        if (msgsnd(qTcpLineEvent, &m, 4, IPC_NOWAIT) == 0)
            break;
        int err = errno;
        g_lineEvents.unsent();
        if (err != EAGAIN && err != EINTR)
            return;
        cancelPoint();
        vm_DataSleep(1);
    }
    g_lineEvents.sent();
}

// ---- the table ----------------------------------------------------------------------------

TCP_LINE* lm_AllocTcpLine()
{
    for (TCP_LINE& e : g_TcpLine)
        if (e.state == -1) {
            e.state = 0;
            e.prnChannel = -1;
            e.inpChannel = -1;
            return &e;
        }
    return nullptr;
}

void lm_FreeTcpLine(TCP_LINE* e)
{
    if (e)
        e->state = -1;
}

TCP_LINE* lm_SearchTcpLineByFd(i32 fd)
{
    for (TCP_LINE& e : g_TcpLine)
        if (e.state != -1 && e.socket == fd)
            return &e;
    return nullptr;
}

TCP_LINE* lm_SearchTcpLineByLineId(i32 line)
{
    for (TCP_LINE& e : g_TcpLine)
        if (e.state != -1 && e.line == line)
            return &e;
    return nullptr;
}

i32 lm_CreateThread(TCP_LINE* e)
{
    i32 rc = mnt_StartThread(&e->thread, TcpLine_Task, &e->socket, 16384, true);
    if (rc == 0)
        e->state = 1;
    return rc;
}

i32 lm_DeleteThread(TCP_LINE* e)
{
    if (!e)
        return -1;
    if (e->state != 1)
        return 0;
    delthreadname(e->thread);
    int rc = pthread_cancel(e->thread);
    if (rc != 0 && rc != ESRCH) {
        printf("Thread pthread_cancel failed, err=%d\n\r", rc);
        return rc;
    }
    rc = pthread_join(e->thread, nullptr);
    if (rc != 0)
        printf("Thread pthread_join failed, err=%d, thread=%08x\n\r", rc, (unsigned)(unsigned long)e->thread);
    e->state = 0;
    return rc;
}

// Closes a console line. Input still unread on a TCP line is taken first: a socket closed
// with unread data ends in a reset, which would throw away the goodbye text just sent.
void lm_CloseLine(TCP_LINE* e)
{
    if (e->line >= COMM_LINE_IF_FIRST) {
        u8 c;
        for (int i = 0; i < 65536 && COMM_Get_Char(e->line, &c) == 1; i++) {
        }
    }
    COMM_Close_Line_IF(e->line);
}

i32 lm_MakeNewLine(i32 fd)
{
    i32 line = COMM_Get_Line_Free();
    if (line < COMM_LINE_IF_FIRST)
        return -1;
    i32 data = fd;
    if (!COMM_Open_Line_IF(line, ETHER_Recv_Char, ETHER_Send_Char, ETHER_Recv_Packet, ETHER_Send_Packet,
                           ETHER_Check_Rx_Bytes, ETHER_Close, &data, sizeof data))
        return -1;
    return line;
}

// Gives the console back to the serial port and frees the entry.
void lm_RecoverToSvc(TCP_LINE* e)
{
    lm_DeleteThread(e);
    lm_CloseLine(e);
    LI_RecoverBackupPrintLine();
    if (e->inpChannel >= 0) {
        LI_ChangeIputLine(e->inpChannel, COMM_LINE_SERIAL0);
        if (e->inpChannel == 0)
            LI_ChangeInputState(0, 1, 1, 0, 0);
    }
    lm_FreeTcpLine(e);
}

void stopWatcher(TCP_LINE*& watcher)
{
    if (watcher) {
        lm_DeleteThread(watcher);
        lm_FreeTcpLine(watcher);
        watcher = nullptr;
    }
}

void lm_CheckLineState(i32& clients, TCP_LINE*& watcher)
{
    // Dead lines.
    for (TCP_LINE& e : g_TcpLine) {
        if (e.state == -1 || e.socket == -1)
            continue;
        if (vm_DataIsConnected(e.socket) && COMM_Recv_Bytes(e.line) >= 0)
            continue;
        stopWatcher(watcher);
        lm_RecoverToSvc(&e);
        clients--;
    }
    // Events.
    LineEventMsg m;
    while (qTcpLineEvent >= 0 && g_lineEvents.mayHold() &&
           msgrcv(qTcpLineEvent, &m, 4, qTypeTcpLineEvent, IPC_NOWAIT | MSG_NOERROR) >= 0) {
        g_lineEvents.taken();
        TCP_LINE_EVENT v;
        memcpy(&v, m.data, 4);
        i32 sock = lm_LineEventSocket(v);
        u16 code = lm_LineEventCode(v);
        TCP_LINE* e = (sock == LM_WATCHER_SOCKET) ? nullptr : lm_SearchTcpLineByFd(sock);
        if (!e && sock != LM_WATCHER_SOCKET)
            break;
        switch (code) {
        case LM_EVT_REFUSED:
        case LM_EVT_IDLE:
            if (!e)
                break;
            // The connection never had the console: released now, so that its closed socket
            // number cannot be mistaken for a later client's.
            lm_DeleteThread(e);
            lm_CloseLine(e);
            if (e->prnChannel >= 0)
                LI_ChangePrintLine(e->prnChannel, COMM_LINE_SERIAL0);
            if (e->inpChannel >= 0)
                LI_ChangeIputLine(e->inpChannel, COMM_LINE_SERIAL0);
            lm_FreeTcpLine(e);
            clients--;
            break;
        case LM_EVT_GRANTED: {
            if (!e)
                break;
            i32 cur = LI_GetPrintLine(0);
            if (cur >= 0)
                LI_EnablePrintLine(cur, 0);
            e->prnChannel = 0;
            LI_ChangeAllPrintLine(e->line);
            e->inpChannel = 0;
            LI_ChangeIputLine(0, e->line);
            stopWatcher(watcher);
            TCP_LINE* w = lm_AllocTcpLine();
            if (w) {
                w->socket = -1;
                w->line = COMM_LINE_SERIAL0;
                if (lm_CreateThread(w) == 0)
                    watcher = w;
                else
                    lm_FreeTcpLine(w);
            }
            break;
        }
        case LM_EVT_STOP: {
            TCP_LINE* r = lm_SearchTcpLineByLineId(LI_GetPrintLine(0));
            if (!r || r->socket == -1)
                break;
            putBellText(r->line, "!!! WARNNING !!!!\n\r       Supervisor console want to connect! Bye...");
            stopWatcher(watcher);
            lm_RecoverToSvc(r);
            clients--;
            break;
        }
        case LM_EVT_CHANNEL0:
            if (e) {
                i32 cur = LI_GetPrintLine(0);
                if (cur >= 0)
                    LI_EnablePrintLine(cur, 0);
                e->prnChannel = 0;
                LI_ChangePrintLine(0, e->line);
                e->inpChannel = 0;
                LI_ChangeIputLine(0, e->line);
            }
            break;
        case LM_EVT_CHANNEL1:
        case LM_EVT_CHANNEL1B:
            if (e) {
                e->prnChannel = 1;
                LI_ChangePrintLine(1, e->line);
                LI_ChangePrintState(1, 1, 1, 0, 0);
            }
            break;
        default:
            break;
        }
    }
    if (clients < 0)
        clients = 0;
}

} // namespace

// Takes one pending connection; -1 none (or closed at once: a client is already served).
i32 lm_GetClient(i32 listener, i32& clients)
{
    // An accept that finds nothing still costs the kernel a socket made and dropped: it is
    // tried only when a connection waits (this runs every pass of the pump).
    if (listener < 0 || vm_DataReadable(listener) <= 0)
        return -1;
    i32 fd = vm_DataAccept(listener, nullptr, nullptr);
    if (fd < 0)
        return -1;
    if (clients > 0) {
        vm_DataCloseSocket(fd);
        return -1;
    }
    vm_DataFcntl(fd, F_SETFL, vm_DataFcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    clients++;
    return fd;
}

// ---- time ---------------------------------------------------------------------------------

i32 lm_gettimeby10ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    u32 t = (u32)ts.tv_sec * 100u + (u32)(ts.tv_nsec / 10000000L);
    return (i32)t;
}

i32 lm_CheckTimeOut(i32 start, i32 span)
{
    i32 now = lm_gettimeby10ms();
    i32 end = (i32)((u32)start + (u32)span);
    if (end >= 0 && now < 0)
        return (u32)now > (u32)end ? 1 : 0;
    return now > end ? 1 : 0;
}

bool lm_IsRemoteAccessCode(const char* word)
{
    return codeMatches(word, PAR_TCPPASSWORD, "distantkolby") || codeMatches(word, PAR_TCPPASSWORD2, "dkolbyq");
}

bool lm_IsStopCode(const char* word)
{
    return codeMatches(word, PAR_SVCPASSWORD, "halfwaybox") || codeMatches(word, PAR_SVCPASSWORD2, "hwbox");
}

void LMON_CheckEthLink(void) {}

namespace {

i64 monoMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (i64)ts.tv_sec * 1000 + ts.tv_nsec / 1000000L;
}

// Asks the listener and the serial line at once, in one system call: the pass then skips
// the accept's own test when no client waits, and the input test of the serial line when
// no key waits. Bit 0: a client may wait; bit 1: a key may wait (also when the poll fails,
// so that the pass asks each itself).
int lm_WhatWaits(i32 listener)
{
    struct pollfd p[2] = {{listener, POLLIN, 0}, {COMM_Line_Descriptor(COMM_LINE_SERIAL0), POLLIN, 0}};
    if (poll(p, 2, 0) < 0) // a descriptor of -1 is left out
        return 3;
    return (p[0].revents ? 1 : 0) | (p[1].revents ? 2 : 0);
}

// The pump's pause, spent watching the listener and the serial line: its end tells what
// waits (bits as lm_WhatWaits) without a system call of its own. A client or a key that
// comes during the pause does not end it sooner: the rest of it is slept, so the passes
// keep their rhythm.
int lm_Pause(WatchSet& watched, i32 listener, u32 ms)
{
    watched.watch(0, listener, 0);
    // A serial port opened again may have the same number: its count of opens tells.
    watched.watch(1, COMM_Line_Descriptor(COMM_LINE_SERIAL0), COMM_Line_Opened(COMM_LINE_SERIAL0));
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    int n = watched.wait(static_cast<int>(ms));
    if (n < 0) {
        vm_DataSleep(ms);
        return lm_WhatWaits(listener);
    }
    if (n == 0)
        return 0;
    end.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    end.tv_sec += ms / 1000 + end.tv_nsec / 1000000000L;
    end.tv_nsec %= 1000000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
    return 3; // something came meanwhile: the pass asks both
}

} // namespace

void lm_procTelnetCommans(i32 line, i32 waitMs)
{
    const u8 IAC = 255, WILL = 251, DONT = 254;
    vm_DataSleep(30);
    u8 seq[3];
    int have = 0;
    i64 last = monoMs();
    for (u32 taken = 0; taken < LM_TELNET_MAX_BYTES;) {
        u8 c;
        if (COMM_Get_Char(line, &c) != 1) {
            if (monoMs() - last >= waitMs)
                return;
            vm_DataSleep(1);
            continue;
        }
        taken++;
        last = monoMs();
        if (have == 0 && c != IAC)
            continue;
        seq[have++] = c;
        if (have < 3)
            continue;
        have = 0;
        if (seq[1] == WILL) {
            const u8 answer[3] = {IAC, DONT, seq[2]};
            COMM_Put_String(line, answer, sizeof answer);
            vm_DataSleep(5);
        }
    }
}

void lm_test(void)
{
    static int calls = 0;
    if (++calls <= 100)
        return;
    u8 area[48];
    for (;;) {
        memset(area, 0x11, 16);
        memset(area + 16, 0x22, 16);
        memset(area + 32, 0x33, 16);
        __asm__ volatile("" : : "r"(area) : "memory"); // the writes are the point: kept
    }
}

// ---- reading a line straight from a console line ------------------------------------------

i32 lm_GetArguments(i32 line, i32 echoMask, i32 lower, PAR_ARGUMENTS* a)
{
    par_clear(a);
    i32 n = 0;
    i32 last = lm_gettimeby10ms();
    for (;;) {
        u8 c;
        i32 r = COMM_Get_Char(line, &c);
        if (r != 1) {
            if (line != COMM_LINE_SERIAL0) {
                if (r < 0)
                    return -4;
                if (lm_CheckTimeOut(last, LMON_LINE_TIMEOUT))
                    return -5;
            }
            cancelPoint();
            vm_DataSleep(1);
            continue;
        }
        last = lm_gettimeby10ms();
        if (c == '\r' || c == '\n') { // the line itself hands out one key per line end
            a->line[n] = '\0';
            par_parse(a);
            putText(line, "\n\r");
            return 0;
        }
        if (c == 8) {
            if (n > 0) {
                a->line[--n] = '\0';
                putText(line, "\b \b");
            }
            continue;
        }
        COMM_Put_Char(line, (echoMask && c != ' ') ? '*' : c);
        a->line[n++] = lower ? (char)tolower(c) : (char)c;
        a->line[n] = '\0';
        if (n >= PAR_LINE_MAX) {
            par_parse(a);
            return a->argc > 0 ? 0 : -1;
        }
    }
}

// ---- the dialogue threads -----------------------------------------------------------------

void* TcpLine_Task(void* arg)
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    setthreadname("TcpLine_Task");
    const i32* p = static_cast<const i32*>(arg);
    i32 sock = p[0];
    i32 line = p[1];
    // On the heap: the thread's stack is small. Freed also when the pump cancels the thread.
    PAR_ARGUMENTS* ap = static_cast<PAR_ARGUMENTS*>(malloc(sizeof(PAR_ARGUMENTS)));
    if (!ap) {
        sendEvent(line == COMM_LINE_SERIAL0 ? LM_WATCHER_SOCKET : sock, LM_EVT_LINE_ERROR);
        return nullptr;
    }
    PAR_ARGUMENTS& args = *ap;
    pthread_cleanup_push(free, ap);
    u16 code;
    if (line == COMM_LINE_SERIAL0) {
        putBellText(line, "### The maintenance console was changed to remote tcp mode!\n\t");
        u8 c;
        while (COMM_Get_Char(line, &c) != 1) {
            cancelPoint();
            vm_DataSleep(5);
        }
        putBellText(line, "Enter password to interrupt the remote tcp maintenance...");
        for (;;) {
            putText(line, "\n\rSVC_PASS : ");
            if (lm_GetArguments(line, 1, 1, &args) == 0 && args.argc > 0 && lm_IsStopCode(args.argv[0])) {
                putBellText(line, "OK! TCP maintenance has been halted!\n\r");
                break;
            }
        }
        code = LM_EVT_STOP;
        sock = LM_WATCHER_SOCKET;
    } else {
        char text[128];
        char page[27];
        memset(page, '\n', 25);
        page[25] = '\r';
        page[26] = '\0';
        putText(line, page);
        snprintf(text, sizeof text, "- Welcome to %s, remote maintenance\n\r", g_UTIL_NAME);
        putText(line, text);
        int tries = 0;
        for (;;) {
            putText(line, "\n\rTCP_PASS : ");
            i32 r = lm_GetArguments(line, 1, 1, &args);
            if (r == 0 && args.argc > 0 && lm_IsRemoteAccessCode(args.argv[0])) {
                putBellText(line, "OK! You are accepted!\n\r");
                code = LM_EVT_GRANTED;
                break;
            }
            if (r == 0) {
                if (++tries >= LMON_PASS_TRIES) {
                    putBellText(line, "Sorry! You are not permitted. Bye...");
                    code = LM_EVT_REFUSED;
                    break;
                }
                continue;
            }
            if (r == -4) {
                code = LM_EVT_LINE_ERROR;
                break;
            }
            if (r == -5) {
                code = LM_EVT_IDLE;
                break;
            }
        }
    }
    sendEvent(sock, code);
    pthread_cleanup_pop(1);
    delthreadname(0);
    // Cancellation stays off from here to the end. The pump stops a thread whose event it has
    // just taken while the thread is still ending, inside the C library's exit path (thread-
    // local destructors, the allocator): a cancellation there aborts the whole program. Its
    // cancel then only marks the thread, and its join waits the few steps to the end.
    return nullptr;
}

// ---- the pump -----------------------------------------------------------------------------

void* LMON_Task(void*)
{
    setthreadname("LMON_Task");
    i32 listener = vm_DataSocket();
    if (listener >= 0) {
        vm_DataReuseAddr(listener);
        VM_DATA_ADDR addr = {AF_INET, LMON_TCP_PORT, INADDR_ANY};
        vm_DataBind(listener, &addr);
        vm_DataListen(listener, 5);
        vm_DataFcntl(listener, F_SETFL, vm_DataFcntl(listener, F_GETFL, 0) | O_NONBLOCK);
    }
    i32 clients = 0;
    TCP_LINE* watcher = nullptr;
    WatchSet watched;
    int waits = lm_WhatWaits(listener);
    for (;;) {
        i32 fd = (waits & 1) ? lm_GetClient(listener, clients) : -1;
        if (fd >= 0) {
            TCP_LINE* e = lm_AllocTcpLine();
            if (!e) {
                static const char t[] = "\n\r\a\a\aSorry! Port overflow error. Bye...";
                vm_DataSend(fd, t, sizeof t - 1, 0);
                vm_DataCloseSocket(fd);
                clients--;
            } else {
                i32 line = lm_MakeNewLine(fd);
                if (line < 0) {
                    static const char t[] = "\n\r\a\a\aSorry! Line allocation error. Bye...";
                    vm_DataSend(fd, t, sizeof t - 1, 0);
                    vm_DataCloseSocket(fd);
                    lm_FreeTcpLine(e);
                    clients--;
                } else {
                    e->socket = fd;
                    e->line = line;
                    if (lm_CreateThread(e) != 0) {
                        COMM_Close_Line_IF(line);
                        lm_FreeTcpLine(e);
                        clients--;
                    }
                }
            }
        }
        LMON_CheckEthLink();
        lm_CheckLineState(clients, watcher);
        i32 wrote = LI_PrintAll();
        bool keyless = (waits & 2) == 0;
        if (keyless)
            COMM_Line_Quiet(COMM_LINE_SERIAL0, 1);
        LI_PutCharAll();
        if (keyless)
            COMM_Line_Quiet(COMM_LINE_SERIAL0, 0);
        waits = lm_Pause(watched, listener, (wrote || mnt_getInMaintenance()) ? 1 : 5);
    }
    return nullptr;
}

i32 LMON_Initialize(void)
{
    qTcpLineEvent = li_MakeQueue(24);
    qTypeTcpLineEvent = seed_genMsgType();
    g_lineEvents.start(qTcpLineEvent); // from what an earlier run left in it
    qPhyLinkCheck = li_MakeQueue(24);
    qTypePhyLinkCheck = seed_genMsgType();
    for (TCP_LINE& e : g_TcpLine) {
        e.state = -1;
        e.socket = -1;
        e.line = -1;
        e.prnChannel = -1;
        e.inpChannel = -1;
    }
    mnt_StartThread(&taskLineMon, LMON_Task, nullptr, 32768, false);
    return 0;
}

// Nothing sends link-check events; kept for its queue's one reader to come.
i32 lm_SendEventPhyLinkCheck(u8 v)
{
    struct {
        long mtype;
        u8 v;
    } m = {qTypePhyLinkCheck, v};
    return qPhyLinkCheck >= 0 ? msgsnd(qPhyLinkCheck, &m, 1, 0) : -1;
}
