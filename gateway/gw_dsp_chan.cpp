/*
 * Sends commands to the DSP and blocks the calling thread until the matching answer arrives or the
 * wait runs out. The sender files a waiter in a tree under message index and function code, writes
 * the command and sleeps on the waiter's semaphore. The receive path finds the waiter by the same
 * key, copies the answer into its buffer and posts. s_waitLock covers lookup, copy and removal, so
 * a waiter may be freed once it has left the tree. The version check and the PHY register routines
 * rest on this exchange, so on the thread that delivers answers they would time out.
 */
#include "gateway/gw_dsp_chan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gateway/gw_board.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_stats.h"
#include "gateway/gw_stats_report.h"
#include "isdn/timer_task.h"
#include "platform/board_clock.h"
#include "platform/board_services.h"
#include "platform/mt_print.h"
#include "vdsp/ut_log.h"

std::atomic<u8> g_msgIndex{0};
UtAvlTree* g_valWaitGtlResp = nullptr;
std::atomic<int> g_iDspFaultRounds{-1};

namespace {

// The answer buffer holds any command the DSP can send: its length is one byte.
constexpr u32 kCmdBufSize = 256;
constexpr u16 kVersionQuery = 0x0022;
constexpr u16 kBootReply = 0x0025;
constexpr u8 kClassAlert = 0x75;
constexpr u32 kLineMax = 31;
constexpr u32 kLines = 4;

// Allocated and freed by the sending thread. The receive side may touch it just while it is in the
// tree and s_waitLock is held.
struct Waiter {
    SSem sem;
    u8 index;
    u8 type;
    u8 cls;
    u16 fcode;
    u16 channel;
    // Set at the first hand-over, so a repeated answer neither overwrites the buffer nor posts the
    // semaphore again.
    bool answered;
    u8* buf; // the command buffer, reused for the answer
};

// The tree's own lock covers one operation; the lookup, the copy and the post of the
// receive thread and the removal by the sender must not interleave.
std::mutex s_waitLock;
std::once_flag s_treeOnce;

// Index 0x12 with function code 0x9331 gives 0x129331; the 16-bit code cannot run into the index.
u32 key(u8 index, u16 fcode) { return (u32)index << 16 | fcode; }

// Parameter words follow the 8-byte header, low byte first: word 1 is bytes 10 and 11. The caller
// must have checked the length.
u16 word(const u8* c, u32 n) { return (u16)(c[8 + 2 * n] | c[9 + 2 * n] << 8); }

// Bytes of the command's fields by the message's order.
struct CmdView {
    u8 len, index, type, cls;
    u16 fcode;
};
CmdView view(const u8* c, bool hostOrder)
{
    if (hostOrder)
        return {c[0], c[1], c[2], c[3], (u16)(c[4] | c[5] << 8)};
    // Here the two bytes of each leading pair are swapped: 05 0C 06 01 reads as length 12, index
    // 5, type 1, class 6.
    return {c[1], c[0], c[3], c[2], (u16)(c[4] | c[5] << 8)};
}

// Copies a matching answer into the waiter and wakes it; true when handed over.
bool handOver(u16 channel, const u8* c, u32 avail, const CmdView& v, bool checkClass)
{
    std::lock_guard<std::mutex> g(s_waitLock);
    // Looked up afresh although the caller has just seen a waiter: its sender may have timed out
    // and removed it in between.
    Waiter* w =
        g_valWaitGtlResp ? static_cast<Waiter*>(UT_SearchInAVLTree(g_valWaitGtlResp, key(v.index, v.fcode))) : nullptr;
    if (!w || w->answered || w->channel != channel)
        return false;
    if (checkClass && (w->cls != v.cls || w->fcode != v.fcode)) {
        UT_ErrorLog(UT_MOD_APP, "GTL_CB : response about unknown or async %s(%04x)\n",
                    v.type == 2 ? "config request" : "query", v.fcode);
        return false;
    }
    // Never more than the command says, the message holds or the buffer takes.
    u32 n = v.len;
    if (n > avail)
        n = avail;
    if (n > kCmdBufSize)
        n = kCmdBufSize;
    // The buffer still holds the command that was sent; clearing it keeps those bytes from passing
    // for part of a short answer.
    std::memset(w->buf, 0, kCmdBufSize);
    std::memcpy(w->buf, c, n);
    w->buf[0] = (u8)n; // the decode reads no further than what was copied
    w->answered = true;
    // Posted while the lock is held: the woken sender must take the same lock to remove the
    // waiter, so it cannot free it before this function is done with it.
    UT_SemPost(w->sem);
    return true;
}

void captureVersionLines(const GtlMsg* msg)
{
    char lines[kLines][kLineMax + 1] = {};
    u32 line = 0, col = 0;
    for (u32 i = 0; i < msg->fifoSize && line < kLines; i++) {
        char ch = (char)msg->fifo[i];
        if (ch == '\r') {
            line++;
            col = 0;
            continue;
        }
        if (ch == '\n' || ch == 0)
            continue;
        // Characters past the 31st are dropped; the zeroed array supplies the terminator.
        if (col < kLineMax)
            lines[line][col++] = ch;
    }
    snprintf(g_ascMSPCode, sizeof g_ascMSPCode, "%s", lines[1]);
    snprintf(g_ascSPUCode, sizeof g_ascSPUCode, "%s", lines[2]);
    snprintf(g_ascT38Code, sizeof g_ascT38Code, "%s", lines[3]);
}

// Turns the answer into the caller's form by function code. Unknown codes, and too short an answer
// to code 0, leave the caller's memory as it was, so callers should preset it.
void decode(const u8* c, u8 type, u16 fcode, void* answer, u32 size)
{
    if (!answer)
        return;
    u32 len = c[0];
    u16 v;
    auto putU32 = [&](u32 x) {
        if (size >= 4)
            std::memcpy(answer, &x, 4);
    };
    switch (fcode) {
    case 0x0000: {
        if (type >= 38 || len < 8)
            return;
        if (type == 0 || (type >= 5 && type <= 15) || type == 37) {
            // Whole 32-bit values behind the header, cut to what the caller can hold: length 28
            // carries 5, but a 12-byte answer area gets 3.
            u32 n = (len - 8) / 4;
            if (n * 4 > size)
                n = size / 4;
            std::memcpy(answer, c + 8, n * 4);
        } else if (type == 16) {
            u32 n = (len - 8) / 2;
            if (n * 2 > size)
                n = size / 2;
            u8* out = static_cast<u8*>(answer);
            for (u32 i = 0; i < n; i++) {
                u16 x = word(c, i);
                // Words 5 to 7 get their two bytes swapped, 0x1234 becoming 0x3412; the others are
                // copied as they stand.
                if (i >= 5 && i <= 7)
                    x = (u16)(x >> 8 | x << 8);
                std::memcpy(out + 2 * i, &x, 2);
            }
        }
        return;
    }
    case 0x0010:
    case 0x9310:
    case 0x9312:
        // The word is sign-extended, so 0xFFFE arrives as -2. A missing word gives -1, which a
        // real 0xFFFF gives too.
        putU32(vdsp_getRespondedPara(c, 1, &v) == 0 ? (u32)(i32)(i16)v : (u32)-1);
        return;
    case 0x0410:
        putU32(vdsp_getRespondedPara(c, 0, &v) == 0 ? (u32)v : (u32)-1);
        return;
    case 0x9331:
        putU32(vdsp_getRespondedPara(c, 4, &v) == 0 ? (u32)v : (u32)-1);
        return;
    case 0x0021:
    case 0x0022: {
        if (size == 0)
            return;
        char* t = static_cast<char*>(answer);
        u32 at = 0;
        // Two characters per word, low byte first. Both checks keep one byte free for the
        // terminator, so 84 bytes hold at most 83 characters.
        for (u16 n = 0; vdsp_getRespondedPara(c, n, &v) == 0 && at + 1 < size; n++) {
            t[at++] = (char)(v & 0xFF);
            if (at + 1 < size)
                t[at++] = (char)(v >> 8);
        }
        t[at] = 0;
        return;
    }
    default:
        return;
    }
}

i32 mdiiPhy(u8 wan) { return wan ? 1 : 2; }

// Polls a PHY register bit every 10 ms until it has the wanted value, for at most 3 s.
bool pollBit(u8 phy, u8 reg, u16 bit, bool set)
{
    // The 300 rounds count just the sleeps; each register read is a DSP command with its own wait
    // of up to VDSP_PT_WAIT_MS.
    for (int i = 0; i < 300; i++) {
        bool now = (vdsp_readRegMDII(phy, reg) & bit) != 0;
        if (now == set)
            return true;
        msleep(10);
    }
    return false;
}

} // namespace

void vdsp_initPassThruChannel()
{
    std::call_once(s_treeOnce, [] { g_valWaitGtlResp = UT_CreateAVLTree(); });
}

i32 vdsp_semWaitMS(SSem sem, u32 ms)
{
    if (!sem)
        return -1;
    return UT_SemWait(sem, ms);
}

i32 vdsp_getRespondedPara(const u8* command, u16 n, u16* out)
{
    // Word n ends at byte 9 + 2n, so the length must be at least 10 + 2n: word 4 needs 18 bytes.
    if (!command || !out || 2u * n + 10u > command[0])
        return -1;
    *out = word(command, n);
    return 0;
}

u32 RTC_RetrieveMS()
{
    struct timeval tv;
    brd_gettimeofday(&tv);
    // Just the milliseconds within the current second, 0 to 999, so intervals between two readings
    // need a period of 1000.
    return (u32)(tv.tv_usec / 1000);
}

// Allows for one wrap of the counter: from 900 to 100 with period 1000 is 200. Longer spans lose
// their full periods.
u32 RTC_GetInterval(u32 a, u32 b, u32 period) { return a > b ? period - a + b : b - a; }

i32 vdsp_sendPassThruData(u32 device, u8 cls, u8 type, u16 channel, u16 fcode, const u16* words, u16 count,
                          u32 answerSize, void* answer)
{
    if (count > VDSP_PT_MAX_WORDS || (count && !words))
        return -3;
    vdsp_initPassThruChannel();
    // Taken and advanced in one step: two waiting commands never share index and code.
    u8 index = g_msgIndex.fetch_add(1);
    // The transfer is padded to a multiple of 4 while the length byte is not: one word gives
    // length 10 and 12 bytes sent. At 123 words this is 256, exactly the buffer.
    u32 bytes = 8u + 2u * count + (count % 2 ? 2u : 0u);
    u8* buf = static_cast<u8*>(calloc(kCmdBufSize, 1));
    Waiter* w = static_cast<Waiter*>(calloc(1, sizeof(Waiter)));
    if (!buf || !w) {
        printf("\n\r#### WARNING : There is no available dynamic memory ####\n\r");
        free(buf);
        free(w);
        return -1;
    }
    buf[0] = (u8)(8 + 2 * count);
    buf[1] = index;
    buf[2] = type;
    buf[3] = cls;
    buf[4] = (u8)fcode;
    buf[5] = (u8)(fcode >> 8);
    for (u16 i = 0; i < count; i++) {
        buf[8 + 2 * i] = (u8)words[i];
        buf[9 + 2 * i] = (u8)(words[i] >> 8);
    }
    GtlMsg msg{0x0B, (u16)bytes, channel, 0, bytes, buf};
    w->sem = UT_SemInit(0);
    w->index = index;
    w->type = type;
    w->cls = cls;
    w->fcode = fcode;
    w->channel = channel;
    w->buf = buf;
    u32 k = key(index, fcode);
    {
        // The waiter must be in the tree before the write, or a quick answer would find nobody
        // waiting.
        std::lock_guard<std::mutex> g(s_waitLock);
        if (!w->sem || UT_AddToAVLTree(g_valWaitGtlResp, k, w) != 0) {
            UT_SemDestroy(w->sem);
            free(w);
            free(buf);
            return -4;
        }
    }
    auto removeWaiter = [&] {
        std::lock_guard<std::mutex> g(s_waitLock);
        UT_RemFromAVLTree(g_valWaitGtlResp, k);
    };
    if (GTL_Write(device, &msg) != 0) {
        removeWaiter();
        UT_SemDestroy(w->sem);
        free(w);
        free(buf);
        return -3;
    }
    i32 st = vdsp_semWaitMS(w->sem, VDSP_PT_WAIT_MS);
    // Needed after a timeout as well as after an answer: until the waiter is out of the tree, a
    // late answer could still be copied into the buffer freed below.
    removeWaiter();
    if (st == 0)
        decode(buf, type, fcode, answer, answerSize);
    else
        printf("\n\r#### WARNING : DSP does not respond to command(0x%04x, idx=%02x) for %d ms !!! ####\n\r", fcode,
               index, VDSP_PT_WAIT_MS);
    UT_SemDestroy(w->sem);
    free(w);
    free(buf);
    return st;
}

u32 vdsp_passThruRead(u32, const GtlMsg* msg)
{
    if (!msg || !msg->fifo || msg->flags == GTL_MSG_TIMEOUT || msg->fifoSize < 6)
        return 0;
    const u8* f = msg->fifo;
    const bool host = (msg->flags & GTL_MSG_HOST_ORDER) != 0;
    if (f[4] == (u8)kBootReply && f[5] == 0)
        captureVersionLines(msg);
    // Ten bytes are required because the alert's type is word 0, which ends at byte 9. Alerts are
    // recorded whether or not a command is waiting.
    if (msg->fifoSize >= 10 && view(f, host).cls == kClassAlert) {
        UT_LOG(UT_MOD_APP, 1, "*** GTL_CB : ALERT Indication(type=0x%04x)\r\n", word(f, 0));
        saveDspAlarm(3, 0xFF, word(f, 0));
    }
    u32 taken = 0;
    u32 off = 0;
    for (u32 i = 0; msg->fifoSize - off >= 8; i++) {
        const u8* c = f + off;
        CmdView v = view(c, host);
        // A length below the header would never advance.
        if (v.len < 8)
            break;
        u32 avail = msg->fifoSize - off;
        bool handed = false;
        bool waiting;
        {
            // The lock is released before the switch because handOver takes it again and
            // std::mutex is not recursive.
            std::lock_guard<std::mutex> g(s_waitLock);
            waiting = g_valWaitGtlResp && UT_SearchInAVLTree(g_valWaitGtlResp, key(v.index, v.fcode));
        }
        if (waiting && host) {
            switch (v.type) {
            // These types do not complete the command; its sender goes on waiting for another
            // answer or the timeout.
            case 3:
            case 0x75:
                break;
            case 2:
                // A nonzero status is a DSP alarm of the channel.
                if (v.len >= 10 && avail >= 10 && word(c, 0) != 0)
                    saveDspAlarm(5, (u8)msg->channel, word(c, 0));
                // The answer is handed over despite a nonzero status, so the sender's return of 0
                // means answered, not accepted.
                [[fallthrough]];
            case 4:
            case 0x79:
                handed = handOver(msg->channel, c, avail, v, true);
                break;
            default:
                if (v.cls != 1 && v.cls != 5)
                    UT_ErrorLog(UT_MOD_APP, "GTL_CB : unknown msg\n");
                else if (!(handed = handOver(msg->channel, c, avail, v, false)))
                    UT_ErrorLog(UT_MOD_APP, "GTL_CB : statistics about unknown or async (type=%04x)\n\r", v.type);
                break;
            }
        }
        if (handed && i == 0)
            taken = 1;
        // Commands start on 4-byte boundaries: one of length 10 is followed by the next at offset
        // 12.
        off += ((u32)v.len + 3u) & ~3u;
        // Rounding can carry the offset past the end; without this stop the unsigned subtraction
        // in the loop condition would wrap to a huge value.
        if (off >= msg->fifoSize)
            break;
    }
    return taken;
}

u32 vdsp_btVersionDelimiter(const char* text, char delimiter, u32 n, char* field, u32 fieldSize)
{
    if (!text || !field || fieldSize == 0)
        return 0;
    field[0] = 0;
    const char* p = text;
    // With "A_12_3" and '_', n = 0 yields "12" and n = 1 yields "3"; n = 2 finds no third
    // delimiter and returns 0.
    for (u32 i = 0; i <= n; i++) {
        p = strchr(p, delimiter);
        if (!p)
            return 0;
        p++;
    }
    u32 len = 0;
    while (p[len] && p[len] != delimiter && len + 1 < fieldSize) {
        field[len] = p[len];
        len++;
    }
    field[len] = 0;
    return len;
}

i32 vdsp_getSpuCodeVersion(char* text)
{
    return vdsp_sendPassThruData(g_uiDevID, 6, 1, 0xFFFF, kVersionQuery, nullptr, 0, VDSP_VERSION_TEXT_MAX, text);
}

u32 va_veryfySpuCodeVersion(char* text)
{
    char version[VDSP_VERSION_TEXT_MAX] = "";
    if (vdsp_getSpuCodeVersion(version) != 0)
        return 0;
    version[VDSP_VERSION_TEXT_MAX - 1] = 0;
    for (u32 n = 0; n < 3; n++) {
        char field[8];
        // atoi takes leading digits, so "12b" passes as 12, while "0", "b12" and an empty field
        // fail the check.
        if (vdsp_btVersionDelimiter(version, '_', n, field, sizeof field) == 0 || atoi(field) == 0)
            return 0;
    }
    if (text)
        snprintf(text, VDSP_VERSION_TEXT_MAX, "%s", version);
    return (u32)strlen(version);
}

void vdsp_initProcFault(u32)
{
    // Comes first because nothing in the loop below services the watchdog.
    WatchdogDisable();
    for (int round = 0;; round++) {
        // Read anew each round, so a changed limit takes effect during the blinking; 0 returns
        // before the first blink.
        int limit = g_iDspFaultRounds.load();
        if (limit >= 0 && round >= limit)
            return;
        printf(" #### WARNNING, DSP IS IN DOWN STATE!!! CHECK BOARD!!! ####\n\r");
        // The main loop, which flushes standard output, never runs in this state.
        fflush(stdout);
        VEXB_LedControl(0);
        msleep(500);
        VEXB_LedControl(0xFF);
        msleep(500);
    }
}

u16 vdsp_readRegMDII(u8 phy, u8 reg)
{
    u16 words[4] = {0, (u16)(phy & 31), (u16)(reg & 31), 0};
    // Without an answer the result stays 0x00FF; an answer too short for the value gives 0xFFFF.
    u32 value = 0xFF;
    vdsp_sendPassThruData(g_uiDevID, 6, 0, 0xFFFF, 0x9331, words, 4, sizeof value, &value);
    return (u16)value;
}

i32 vdsp_writeRegMDII(u8 phy, u8 reg, u16 value)
{
    u16 words[5] = {0, (u16)(phy & 31), (u16)(reg & 31), value, 0};
    return vdsp_sendPassThruData(g_uiDevID, 6, 0, 0xFFFF, 0x9330, words, 5, 0, nullptr);
}

u16 getphyregister(u8 wan, u8 reg) { return vdsp_readRegMDII((u8)mdiiPhy(wan), reg); }

i32 setphyregister(u8 wan, u8 reg, u16 value) { return vdsp_writeRegMDII((u8)mdiiPhy(wan), reg, value); }

i32 getlinkstatus(u8 wan) { return (getphyregister(wan, 1) >> 2) & 1; }

i32 downlinkphy(u8 wan) { return setphyregister(wan, 0, (u16)(getphyregister(wan, 0) | 0x0800)); }

i32 uplinkphy(u8 wan) { return setphyregister(wan, 0, (u16)(getphyregister(wan, 0) & ~0x0800)); }

i32 getlinkpowerdown(u8 wan) { return (getphyregister(wan, 0) & 0x0800) ? 0 : 1; }

i32 getphylink(u8 wan, u8* duplex, u8* speed, u8* link)
{
    u16 ctrl = getphyregister(wan, 0);
    // These are the control register's settings, not a negotiated result: 0x2100 reports full
    // duplex and 100 Mbit/s.
    if (duplex)
        *duplex = (ctrl >> 8) & 1;
    if (speed)
        *speed = (ctrl >> 13) & 1;
    if (link)
        *link = (u8)getlinkstatus(wan);
    return 1;
}

// Forces speed and duplex with negotiation off. Returns 0 and changes nothing when the link is
// down, else 1, even if the link has not come back in time.
i32 setphylink(u8 wan, u8 duplex, u8 speed100)
{
    u8 phy = (u8)mdiiPhy(wan);
    if (!getlinkstatus(wan))
        return 0;
    setphyregister(wan, 0, (u16)(getphyregister(wan, 0) | 0x8000));
    // The PHY clears the reset bit itself when done; the settings are written after that because a
    // reset would discard them.
    pollBit(phy, 0, 0x8000, false);
    u16 ctrl = (u16)(getphyregister(wan, 0) & ~(0x0100 | 0x1000 | 0x2000));
    if (duplex)
        ctrl |= 0x0100;
    if (speed100)
        ctrl |= 0x2000;
    setphyregister(wan, 0, ctrl);
    pollBit(phy, 1, 0x0004, true);
    return 1;
}

// The two arguments are wishes on entry and results on exit, written just when negotiation is
// carried through. With the link down it switches negotiation on and returns 0 with both
// unchanged; -2 means the PHY cannot negotiate, -3 that the partner signals a fault.
i32 miiautonego(u8 wan, u8* fullDuplex, u8* speed100)
{
    u8 phy = (u8)mdiiPhy(wan);
    bool wantFull = fullDuplex && *fullDuplex;
    bool want100 = speed100 && *speed100;
    auto autoCtrl = [&] { return (u16)((getphyregister(wan, 0) & ~(0x0080 | 0x0400 | 0x0800 | 0x4000)) | 0x1000); };
    if (!getlinkstatus(wan)) {
        setphyregister(wan, 0, autoCtrl());
        return 0;
    }
    setphyregister(wan, 0, (u16)(getphyregister(wan, 0) | 0x8000));
    pollBit(phy, 0, 0x8000, false);
    u16 ctrl = autoCtrl();
    setphyregister(wan, 0, ctrl);
    u16 status = getphyregister(wan, 1);
    if (!(status & 0x0008))
        return -2;
    // Offers what is both wanted and supported: with both wishes set, status 0x7809 gives 0x01E1.
    u16 adv = 0x0001;
    if (want100 && (status & 0x2000))
        adv |= 0x0080;
    if (want100 && wantFull && (status & 0x4000))
        adv |= 0x0180;
    if (status & 0x0800)
        adv |= 0x0020;
    if (wantFull && (status & 0x1000))
        adv |= 0x0040;
    setphyregister(wan, 4, adv);
    // Restarts negotiation so that the new offer is used. The restart bit is kept out of ctrl, so
    // the final write does not start another round.
    setphyregister(wan, 0, (u16)(ctrl | 0x0200));
    msleep(1000);
    msleep(1000);
    for (int i = 0; i < 300 && getphyregister(wan, 1) == 0; i++)
        msleep(10);
    u16 partner = getphyregister(wan, 5);
    if (partner & 0x2000)
        return -3;
    // Requires the partner's acknowledge bit and its 100 Mbit/s half-duplex bit together; 0x45E1
    // has both.
    bool is100 = want100 && (status & 0x2000) && (partner & 0x4080) == 0x4080;
    bool isFull = (partner & 0x4000) && wantFull && want100 &&
                  (((status & 0x4000) && (partner & 0x0100)) || ((status & 0x1000) && (partner & 0x0040)));
    ctrl = (u16)(ctrl & ~(0x2000 | 0x0100));
    if (is100)
        ctrl |= 0x2000;
    if (isFull)
        ctrl |= 0x0100;
    setphyregister(wan, 0, ctrl);
    if (fullDuplex)
        *fullDuplex = isFull ? 1 : 0;
    if (speed100)
        *speed100 = is100 ? 1 : 0;
    return 0;
}
