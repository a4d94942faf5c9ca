/* ntpeer: the ISDN network side of one S/T line of the simulated board.
 *
 * It plugs into <board root>/sim/lineN.sock (SOCK_SEQPACKET; one type byte and a body per
 * message: 0x01 INFO signal, 0x02 D frame without flags and FCS, 0x03/0x04 B-channel frames),
 * plays the network's layer 1 (INFO 2 for INFO 1, INFO 4 for INFO 3, or INFO 2 unasked) and
 * runs libpri in network mode, point-to-point (fixed TEI 0) or point-to-multipoint
 * (automatic TEI), as layers 2 and 3.
 *
 * Control: one command per line on standard input or, with --control PATH, on a Unix stream
 * socket (one client at a time). Every command answers "OK <command>" or "ERR <reason>" on
 * standard output. Events go to standard output, one line each, prefixed with the seconds
 * since start ("  12.345 "):
 *   INFO rx N / INFO tx N          layer 1 signals
 *   L1 up / L1 down                both sides active / not any more
 *   D rx HEX / D tx HEX            D frames from / to the board (dropped ones: "D drop rx|tx")
 *   B1 rx HEX / B2 rx HEX          B-channel frames from the board
 *   PRI <EVENT> key=value ...      libpri events (calls carry id=N)
 *   PRI-MSG text / PRI-ERR text    libpri's own messages
 *   LINK connected / LINK closed   the cable
 *
 * Commands:
 * Layer 1: INFO 1 is answered with INFO 2 and INFO 3 with INFO 4; INFO 0 from an active
 * terminal sends the network back to INFO 2 (pending activation).
 *
 *   info N              transmit INFO N from now on
 *   activate            INFO 2 unasked (activation from the network side)
 *   deactivate          INFO 0 (layer 1 down, cable stays plugged)
 *   silent on|off       do not answer / answer INFO 1 and INFO 3
 *   unplug / plug       close / reopen the line connection (pull and plug the cable)
 *   drop rx|tx          lose the next D frame from / to the board
 *   dsend HEX           send a raw D frame to the board, bypassing libpri
 *   call CALLED [CALLING] [CHANNEL]   place a call (SETUP); prints "CALL id=N"; no CHANNEL:
 *                       any B channel (preferred), 0: no channel, 1 or 2: that one exclusive
 *   proceed ID [CHANNEL] / alert ID / answer ID / connect-ack ID
 *   hangup ID [CAUSE]   clear (DISCONNECT or RELEASE as libpri's state requires); a call
 *                       the board released (PRI HANGUP) is finished by ntpeer itself
 *   information ID DIGITS   overlap: one INFORMATION (called number) per digit
 *   restart CHANNEL     RESTART of a B channel
 *   bsend 1|2 HEX       one B-channel frame to the board
 * Voice (transparent A-law octets of a B channel, 80 every 10 ms while on, 0xD5 where
 * nothing is queued; each v* command queues behind what is queued and turns the voice on;
 * "VOICE N idle" when the queue has run out):
 *   voice 1|2 on|off    send (silence when nothing is queued) / stop sending
 *   vtone 1|2 F1 F2 DBM0 MS      a tone of one (F2 0) or two frequencies
 *   vdtmf 1|2 DIGITS [ON OFF]    DTMF digits, ON ms each with OFF ms between (50 50)
 *   vsilence 1|2 MS     silence
 *   vfile 1|2 PATH      the A-law octets of a file
 *   vrecord 1|2 PATH|off         write the octets the board sends on the channel to PATH
 *   vsend 1|2 N         one message of N octets of silence at once (the board's limits)
 *   vfax 1|2 send|receive PATH|off   a fax machine on the channel (spandsp's T.30 engine on
 *                       the audio, calling when it sends): it sends the pages of the TIFF file
 *                       PATH or receives into it; while it runs it speaks the channel's
 *                       octets and hears what the board sends; at its end "FAX N done
 *                       result=CODE pages=N" (spandsp's T.30 completion code, 0 success)
 *   debug N             libpri debug mask
 *   quit
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libpri.h>
#include <math.h>
#include <stdint.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* spandsp's headers need their basic ones first (its umbrella header needs libtiff). */
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/logging.h>
#include <spandsp/super_tone_rx.h>
#include <spandsp/g711.h>
#include <spandsp/tone_generate.h>
#include <spandsp/dtmf.h>
#include <tiffio.h>
#include <spandsp/async.h>
#include <spandsp/complex.h>
#include <spandsp/fsk.h>
#include <spandsp/v29rx.h>
#include <spandsp/v17rx.h>
#include <spandsp/v27ter_rx.h>
#include <spandsp/hdlc.h>
#include <spandsp/timezone.h>
#include <spandsp/t4_rx.h>
#include <spandsp/t4_tx.h>
#include <spandsp/t30.h>
#include <spandsp/t30_api.h>
#include <spandsp/fax.h>

#define MSG_INFO 0x01
#define MSG_DFRAME 0x02
#define MSG_B1 0x03
#define MSG_B2 0x04
#define MSG_V1 0x05 /* transparent octets of B1, B2 */
#define MSG_V2 0x06
#define VOICE_CHUNK 80 /* octets every 10 ms */
#define VOICE_IDLE 0xD5
#define MAX_MSG 1600
#define MAX_CALLS 32

struct peer {
    char sockPath[512];
    int ptp;      /* 1 point-to-point, 0 point-to-multipoint */
    int fd;       /* line connection, -1 when unplugged */
    int myInfo;   /* INFO we transmit */
    int peerInfo; /* INFO the board transmits */
    int silent;
    int dropRx, dropTx;
    int debug;
    struct pri* pri;
    /* frame handed to libpri's read callback */
    unsigned char rxFrame[MAX_MSG];
    int rxLen;
    q931_call* calls[MAX_CALLS + 1]; /* index = call id */
    int ctlListen, ctlClient;
    char stdinBuf[2048];
    size_t stdinLen;
    char ctlBuf[2048];
    size_t ctlLen;
};

static struct peer P;
static struct timespec startTime;

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)(t.tv_sec - startTime.tv_sec) + (t.tv_nsec - startTime.tv_nsec) / 1e9;
}

static void event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void event(const char* fmt, ...)
{
    va_list ap;
    printf("%8.3f ", now_s());
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

static void hexText(const unsigned char* b, int n, char* out, size_t room)
{
    size_t k = 0;
    out[0] = 0;
    for (int i = 0; i < n && k + 3 < room; ++i)
        k += (size_t)snprintf(out + k, room - k, "%02x", b[i]);
}

static int parseHex(const char* s, unsigned char* out, int room)
{
    int n = 0;
    while (*s == ' ')
        ++s;
    while (s[0] && s[1] && s[0] != ' ' && s[0] != '\n') {
        unsigned v;
        if (n >= room || sscanf(s, "%2x", &v) != 1)
            return -1;
        out[n++] = (unsigned char)v;
        s += 2;
    }
    return n;
}

static int l1Active(void) { return P.fd >= 0 && P.myInfo == 4 && P.peerInfo == 3; }

static int sendMsg(unsigned char type, const unsigned char* body, int len)
{
    unsigned char buf[MAX_MSG + 1];
    if (P.fd < 0 || len > MAX_MSG)
        return -1;
    buf[0] = type;
    if (len)
        memcpy(buf + 1, body, (size_t)len);
    return send(P.fd, buf, (size_t)len + 1, MSG_NOSIGNAL) < 0 ? -1 : 0;
}

/* ---- voice ------------------------------------------------------------------------------ */

struct voice {
    int on;
    unsigned char* q; /* queued octets */
    size_t len, pos, cap;
    int reportIdle;
    FILE* rec;
    unsigned long long sent, recorded;
    fax_state_t* fax; /* a fax machine speaks instead of the queue */
    int faxSending, faxReported;
};
static struct voice V[2];
static double voiceNext; /* when the next chunk is due, on now_s() */

static void faxDone(t30_state_t* t30, void* user, int result)
{
    struct voice* v = user;
    t30_stats_t st;
    t30_get_transfer_statistics(t30, &st);
    if (!v->faxReported) {
        v->faxReported = 1;
        event("FAX %d done result=%d pages=%d", v == &V[0] ? 1 : 2, result, v->faxSending ? st.pages_tx : st.pages_rx);
    }
}

static void faxOff(struct voice* v)
{
    if (v->fax)
        fax_free(v->fax);
    v->fax = NULL;
}

/* A fax machine on the channel; its file is read or written by spandsp. */
static int faxOn(struct voice* v, int sending, const char* path)
{
    t30_state_t* t30;
    faxOff(v);
    if (sending && access(path, R_OK) != 0)
        return -1;
    v->fax = fax_init(NULL, sending);
    if (!v->fax)
        return -1;
    v->faxSending = sending;
    v->faxReported = 0;
    t30 = fax_get_t30_state(v->fax);
    if (sending)
        t30_set_tx_file(t30, path, -1, -1);
    else
        t30_set_rx_file(t30, path, -1);
    t30_set_phase_e_handler(t30, faxDone, v);
    /* error correction: a page survives a late block of the line */
    t30_set_ecm_capability(t30, 1);
    if (!v->on) {
        v->on = 1;
        voiceNext = now_s();
    }
    return 0;
}

static int voiceQueue(struct voice* v, const unsigned char* d, size_t n)
{
    if (n == 0)
        return 0;
    if (v->pos > 0) { /* what was sent makes room */
        memmove(v->q, v->q + v->pos, v->len - v->pos);
        v->len -= v->pos;
        v->pos = 0;
    }
    if (v->len + n > v->cap) {
        size_t cap = (v->len + n) * 2;
        unsigned char* q = realloc(v->q, cap);
        if (!q)
            return -1;
        v->q = q;
        v->cap = cap;
    }
    memcpy(v->q + v->len, d, n);
    v->len += n;
    v->reportIdle = 1;
    if (!v->on) {
        v->on = 1;
        voiceNext = now_s();
    }
    return 0;
}

static int voiceQueueLinear(struct voice* v, const int16_t* amp, size_t n)
{
    unsigned char* a = malloc(n ? n : 1);
    int rc;
    if (!a)
        return -1;
    for (size_t i = 0; i < n; i++)
        a[i] = linear_to_alaw(amp[i]);
    rc = voiceQueue(v, a, n);
    free(a);
    return rc;
}

static int voiceTone(struct voice* v, int f1, int f2, int dbm0, int ms)
{
    size_t n = (size_t)ms * 8;
    int16_t* amp = calloc(n ? n : 1, sizeof *amp);
    tone_gen_descriptor_t* d = tone_gen_descriptor_init(NULL, f1, dbm0, f2, dbm0, ms, 0, 0, 0, 0);
    tone_gen_state_t* g = d ? tone_gen_init(NULL, d) : NULL;
    int rc = -1;
    if (amp && g) {
        tone_gen(g, amp, (int)n);
        rc = voiceQueueLinear(v, amp, n);
    }
    if (g)
        tone_gen_free(g);
    if (d)
        tone_gen_descriptor_free(d);
    free(amp);
    return rc;
}

static int voiceDtmf(struct voice* v, const char* digits, int on, int off)
{
    size_t room = (strlen(digits) + 1) * (size_t)(on + off + 10) * 8;
    int16_t* amp = calloc(room, sizeof *amp);
    dtmf_tx_state_t* t = dtmf_tx_init(NULL);
    int rc = -1;
    if (amp && t) {
        int n;
        dtmf_tx_set_timing(t, on, off);
        dtmf_tx_put(t, digits, -1);
        n = dtmf_tx(t, amp, (int)room);
        rc = voiceQueueLinear(v, amp, n > 0 ? (size_t)n : 0);
    }
    if (t)
        dtmf_tx_free(t);
    free(amp);
    return rc;
}

static int voiceFile(struct voice* v, const char* path)
{
    unsigned char buf[4096];
    size_t n;
    int rc = 0;
    FILE* f = fopen(path, "rb");
    if (!f)
        return -1;
    while (rc == 0 && (n = fread(buf, 1, sizeof buf, f)) > 0)
        rc = voiceQueue(v, buf, n);
    fclose(f);
    return rc;
}

static int l1Active(void);

/* The chunks due by now, on a fixed 10 ms grid; a peer far behind skips ahead. */
static void voiceRun(void)
{
    double t = now_s();
    if (!V[0].on && !V[1].on)
        return;
    if (t - voiceNext > 0.2)
        voiceNext = t;
    while (voiceNext <= t) {
        for (int b = 0; b < 2; b++) {
            struct voice* v = &V[b];
            unsigned char chunk[1 + VOICE_CHUNK];
            size_t have;
            if (!v->on)
                continue;
            chunk[0] = b == 0 ? MSG_V1 : MSG_V2;
            if (v->fax) {
                int16_t amp[VOICE_CHUNK];
                int got = fax_tx(v->fax, amp, VOICE_CHUNK);
                for (int i = 0; i < VOICE_CHUNK; i++)
                    chunk[1 + i] = linear_to_alaw(i < got ? amp[i] : 0);
                have = 0;
            } else {
                have = v->len - v->pos;
                if (have > VOICE_CHUNK)
                    have = VOICE_CHUNK;
                if (have)
                    memcpy(chunk + 1, v->q + v->pos, have);
                memset(chunk + 1 + have, VOICE_IDLE, VOICE_CHUNK - have);
                v->pos += have;
            }
            if (v->pos == v->len && v->reportIdle) {
                v->reportIdle = 0;
                event("VOICE %d idle", b + 1);
            }
            if (l1Active() && send(P.fd, chunk, sizeof chunk, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)sizeof chunk)
                v->sent += VOICE_CHUNK;
        }
        voiceNext += 0.010;
    }
}

/* Milliseconds until the next chunk, or -1 with no voice on. */
static int voiceTimeout(void)
{
    double ms;
    if (!V[0].on && !V[1].on)
        return -1;
    ms = (voiceNext - now_s()) * 1000.0;
    return ms <= 0 ? 0 : (int)ms + 1;
}

static void voiceReceived(int b, const unsigned char* d, size_t n)
{
    struct voice* v = &V[b];
    /* flushed as it comes, so a reader of the file sees how much has been recorded */
    if (v->rec && fwrite(d, 1, n, v->rec) == n && fflush(v->rec) == 0)
        v->recorded += n;
    if (v->fax) {
        int16_t amp[1024];
        size_t k = n < 1024 ? n : 1024;
        for (size_t i = 0; i < k; i++)
            amp[i] = alaw_to_linear(d[i]);
        fax_rx(v->fax, amp, (int)k);
    }
}

static int reportedActive;
static void startPri(void);

/* Reports a change of layer 1 activity; libpri starts on the first activation, so that its
 * first frames are not lost on an inactive bus. */
static void checkL1(void)
{
    int active = l1Active();
    if (active == reportedActive)
        return;
    reportedActive = active;
    event(active ? "L1 up" : "L1 down");
    if (active)
        startPri();
}

static void setInfo(int info)
{
    unsigned char b = (unsigned char)info;
    P.myInfo = info;
    if (P.fd >= 0) {
        sendMsg(MSG_INFO, &b, 1);
        event("INFO tx %d", info);
    }
    checkL1();
}

/* ---- libpri ----------------------------------------------------------------------------- */

static int priRead(struct pri* pri, void* buf, int buflen)
{
    (void)pri;
    int n = P.rxLen;
    if (n <= 0 || n + 2 > buflen)
        return 0;
    memcpy(buf, P.rxFrame, (size_t)n);
    /* libpri expects the two FCS bytes after the frame; the line link carries none. */
    ((unsigned char*)buf)[n] = 0;
    ((unsigned char*)buf)[n + 1] = 0;
    P.rxLen = 0;
    return n + 2;
}

static int priWrite(struct pri* pri, void* buf, int buflen)
{
    (void)pri;
    int n = buflen - 2; /* without libpri's FCS bytes */
    char text[2 * MAX_MSG + 1];
    if (n <= 0)
        return buflen;
    hexText(buf, n, text, sizeof text);
    if (P.dropTx) {
        P.dropTx = 0;
        event("D drop tx %s", text);
        return buflen;
    }
    if (!l1Active()) {
        event("D lost tx %s", text); /* the bus loses frames while layer 1 is down */
        return buflen;
    }
    sendMsg(MSG_DFRAME, buf, n);
    event("D tx %s", text);
    return buflen;
}

static void priMessage(struct pri* pri, char* s)
{
    (void)pri;
    size_t n = strlen(s);
    while (n && (s[n - 1] == '\n' || s[n - 1] == '\r'))
        s[--n] = 0;
    if (n)
        event("PRI-MSG %s", s);
}

static void priError(struct pri* pri, char* s)
{
    (void)pri;
    size_t n = strlen(s);
    while (n && (s[n - 1] == '\n' || s[n - 1] == '\r'))
        s[--n] = 0;
    if (n)
        event("PRI-ERR %s", s);
}

static int callId(q931_call* c, int create)
{
    if (!c)
        return 0;
    for (int i = 1; i <= MAX_CALLS; ++i)
        if (P.calls[i] == c)
            return i;
    if (!create)
        return 0;
    for (int i = 1; i <= MAX_CALLS; ++i)
        if (!P.calls[i]) {
            P.calls[i] = c;
            return i;
        }
    return 0;
}

static q931_call* callById(const char* arg)
{
    int id = atoi(arg);
    if (id < 1 || id > MAX_CALLS)
        return NULL;
    return P.calls[id];
}

static void handleEvent(pri_event* e)
{
    if (!e)
        return;
    switch (e->e) {
    case PRI_EVENT_DCHAN_UP:
        event("PRI DCHAN_UP");
        break;
    case PRI_EVENT_DCHAN_DOWN:
        event("PRI DCHAN_DOWN");
        break;
    case PRI_EVENT_RESTART:
        event("PRI RESTART channel=%d", e->restart.channel);
        break;
    case PRI_EVENT_RESTART_ACK:
        event("PRI RESTART_ACK channel=%d", e->restartack.channel);
        break;
    case PRI_EVENT_RING:
        event("PRI RING id=%d channel=%d cref=%d called=%s calling=%s", callId(e->ring.call, 1), e->ring.channel,
              e->ring.cref, e->ring.callednum, e->ring.callingnum);
        break;
    case PRI_EVENT_PROCEEDING:
        event("PRI PROCEEDING id=%d channel=%d", callId(e->proceeding.call, 0), e->proceeding.channel);
        break;
    case PRI_EVENT_SETUP_ACK:
        event("PRI SETUP_ACK id=%d channel=%d", callId(e->setup_ack.call, 0), e->setup_ack.channel);
        break;
    case PRI_EVENT_PROGRESS:
        event("PRI PROGRESS id=%d channel=%d", callId(e->proceeding.call, 0), e->proceeding.channel);
        break;
    case PRI_EVENT_RINGING:
        event("PRI RINGING id=%d channel=%d", callId(e->ringing.call, 0), e->ringing.channel);
        break;
    case PRI_EVENT_ANSWER:
        event("PRI ANSWER id=%d channel=%d", callId(e->answer.call, 0), e->answer.channel);
        break;
    case PRI_EVENT_CONNECT_ACK:
        event("PRI CONNECT_ACK id=%d channel=%d", callId(e->connect_ack.call, 0), e->connect_ack.channel);
        break;
    case PRI_EVENT_HANGUP_REQ:
        event("PRI HANGUP_REQ id=%d cause=%d", callId(e->hangup.call, 0), e->hangup.cause);
        break;
    case PRI_EVENT_HANGUP: {
        int id = callId(e->hangup.call, 0);
        event("PRI HANGUP id=%d cause=%d", id, e->hangup.cause);
        /* The call is over on the line; libpri frees it once the application hangs up too. */
        if (e->hangup.call)
            pri_hangup(P.pri, e->hangup.call, e->hangup.cause);
        if (id)
            P.calls[id] = NULL;
        break;
    }
    case PRI_EVENT_HANGUP_ACK: {
        int id = callId(e->hangup.call, 0);
        event("PRI HANGUP_ACK id=%d cause=%d", id, e->hangup.cause);
        if (id)
            P.calls[id] = NULL;
        break;
    }
    case PRI_EVENT_INFO_RECEIVED:
        event("PRI INFO_RECEIVED id=%d digits=%s", callId(e->ring.call, 0), e->ring.callednum);
        break;
    case PRI_EVENT_KEYPAD_DIGIT:
        event("PRI KEYPAD_DIGIT id=%d digits=%s", callId(e->digit.call, 0), e->digit.digits);
        break;
    case PRI_EVENT_NOTIFY:
        event("PRI NOTIFY channel=%d", e->notify.channel);
        break;
    case PRI_EVENT_FACILITY:
        event("PRI FACILITY");
        break;
    case PRI_EVENT_CONFIG_ERR:
        event("PRI CONFIG_ERR %s", e->err.err);
        break;
    default:
        event("PRI EVENT %d %s", e->e, pri_event2str(e->e));
        break;
    }
}

static void startPri(void)
{
    if (P.pri)
        return;
    P.pri = pri_new_bri_cb(P.fd, P.ptp, PRI_NETWORK, PRI_SWITCH_EUROISDN_E1, priRead, priWrite, NULL);
    if (!P.pri) {
        event("PRI-ERR cannot create the D channel");
        return;
    }
    pri_set_debug(P.pri, P.debug);
    event("PRI started %s", P.ptp ? "ptp" : "ptmp");
}

/* ---- line link -------------------------------------------------------------------------- */

static int plug(void)
{
    struct sockaddr_un a;
    int fd;
    if (P.fd >= 0)
        return 0;
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (strlen(P.sockPath) >= sizeof a.sun_path) {
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(a.sun_path, P.sockPath);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) < 0) {
        close(fd);
        return -1;
    }
    P.fd = fd;
    P.peerInfo = 0;
    event("LINK connected %s", P.sockPath);
    setInfo(P.myInfo); /* each side sends its current INFO at once */
    return 0;
}

static void unplug(void)
{
    if (P.fd < 0)
        return;
    close(P.fd);
    P.fd = -1;
    P.peerInfo = 0;
    P.myInfo = 0;
    event("LINK closed");
    checkL1();
}

static void onInfo(int info)
{
    P.peerInfo = info;
    event("INFO rx %d", info);
    if (info == 1 && !P.silent && P.myInfo != 4)
        setInfo(2);
    else if (info == 3 && !P.silent && P.myInfo != 4)
        setInfo(4);
    else if (info == 0 && P.myInfo == 4)
        setInfo(2); /* lost the terminal's signal: back to pending activation, as an NT in G3
                     * does; only the network itself deactivates ("deactivate") */
    checkL1();
}

static void onLineMessage(void)
{
    unsigned char buf[MAX_MSG + 2];
    char text[2 * MAX_MSG + 1];
    ssize_t n = recv(P.fd, buf, sizeof buf, 0);
    if (n <= 0) {
        unplug();
        return;
    }
    switch (buf[0]) {
    case MSG_INFO:
        if (n >= 2 && buf[1] <= 4)
            onInfo(buf[1]);
        break;
    case MSG_DFRAME:
        hexText(buf + 1, (int)n - 1, text, sizeof text);
        if (P.dropRx) {
            P.dropRx = 0;
            event("D drop rx %s", text);
            break;
        }
        event("D rx %s", text);
        if (!P.pri || n - 1 > MAX_MSG - 2)
            break;
        memcpy(P.rxFrame, buf + 1, (size_t)n - 1);
        P.rxLen = (int)n - 1;
        handleEvent(pri_check_event(P.pri));
        P.rxLen = 0;
        break;
    case MSG_B1:
    case MSG_B2:
        hexText(buf + 1, (int)n - 1, text, sizeof text);
        event("B%d rx %s", buf[0] == MSG_B1 ? 1 : 2, text);
        break;
    case MSG_V1:
    case MSG_V2:
        voiceReceived(buf[0] == MSG_V1 ? 0 : 1, buf + 1, (size_t)n - 1);
        break;
    default:
        event("LINK unknown message type %d", buf[0]);
        break;
    }
}

/* ---- commands --------------------------------------------------------------------------- */

static void reply(int ok, const char* what) { event("%s %s", ok ? "OK" : "ERR", what); }

static void command(char* line)
{
    char* argv[8];
    int argc = 0;
    char copy[2048];
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' '))
        line[--n] = 0;
    if (!n)
        return;
    snprintf(copy, sizeof copy, "%s", line);
    for (char* tok = strtok(line, " \t"); tok && argc < 8; tok = strtok(NULL, " \t"))
        argv[argc++] = tok;
    if (!argc)
        return;
    const char* c = argv[0];

    if (!strcmp(c, "info") && argc == 2 && atoi(argv[1]) >= 0 && atoi(argv[1]) <= 4) {
        setInfo(atoi(argv[1]));
        reply(1, copy);
    } else if (!strcmp(c, "activate")) {
        setInfo(2);
        reply(1, copy);
    } else if (!strcmp(c, "deactivate")) {
        setInfo(0);
        reply(1, copy);
    } else if (!strcmp(c, "silent") && argc == 2) {
        P.silent = !strcmp(argv[1], "on");
        reply(1, copy);
    } else if (!strcmp(c, "unplug")) {
        unplug();
        reply(1, copy);
    } else if (!strcmp(c, "plug")) {
        reply(plug() == 0, copy);
    } else if (!strcmp(c, "drop") && argc == 2 && (!strcmp(argv[1], "rx") || !strcmp(argv[1], "tx"))) {
        if (!strcmp(argv[1], "rx"))
            P.dropRx = 1;
        else
            P.dropTx = 1;
        reply(1, copy);
    } else if (!strcmp(c, "dsend") && argc == 2) {
        unsigned char f[MAX_MSG];
        int len = parseHex(argv[1], f, sizeof f);
        char text[2 * MAX_MSG + 1];
        if (len <= 0 || !l1Active()) {
            reply(0, copy);
            return;
        }
        sendMsg(MSG_DFRAME, f, len);
        hexText(f, len, text, sizeof text);
        event("D tx %s", text);
        reply(1, copy);
    } else if (!strcmp(c, "bsend") && argc == 3 && (argv[1][0] == '1' || argv[1][0] == '2')) {
        unsigned char f[MAX_MSG];
        int len = parseHex(argv[2], f, 1504);
        if (len <= 0 || !l1Active()) {
            reply(0, copy);
            return;
        }
        reply(sendMsg(argv[1][0] == '1' ? MSG_B1 : MSG_B2, f, len) == 0, copy);
    } else if (c[0] == 'v' && argc >= 3 && (argv[1][0] == '1' || argv[1][0] == '2') && !argv[1][1]) {
        struct voice* v = &V[argv[1][0] - '1'];
        int ok = 0;
        if (!strcmp(c, "voice") && argc == 3 && (!strcmp(argv[2], "on") || !strcmp(argv[2], "off"))) {
            ok = 1;
            if (!strcmp(argv[2], "off")) {
                v->on = 0;
                v->len = v->pos = 0;
                faxOff(v);
            } else if (!v->on) {
                v->on = 1;
                voiceNext = now_s();
            }
        } else if (!strcmp(c, "vtone") && argc == 6) {
            ok = voiceTone(v, atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5])) == 0;
        } else if (!strcmp(c, "vdtmf") && (argc == 3 || argc == 5)) {
            ok = voiceDtmf(v, argv[2], argc == 5 ? atoi(argv[3]) : 50, argc == 5 ? atoi(argv[4]) : 50) == 0;
        } else if (!strcmp(c, "vsilence") && argc == 3) {
            size_t n = (size_t)atoi(argv[2]) * 8;
            unsigned char* z = malloc(n ? n : 1);
            if (z) {
                memset(z, VOICE_IDLE, n);
                ok = voiceQueue(v, z, n) == 0;
                free(z);
            }
        } else if (!strcmp(c, "vsend") && argc == 3 && atoi(argv[2]) >= 0 && atoi(argv[2]) <= MAX_MSG) {
            unsigned char z[MAX_MSG];
            memset(z, VOICE_IDLE, sizeof z);
            ok = l1Active() && sendMsg(argv[1][0] == '1' ? MSG_V1 : MSG_V2, z, atoi(argv[2])) == 0;
        } else if (!strcmp(c, "vfax") && argc == 3 && !strcmp(argv[2], "off")) {
            faxOff(v);
            ok = 1;
        } else if (!strcmp(c, "vfax") && argc == 4 && (!strcmp(argv[2], "send") || !strcmp(argv[2], "receive"))) {
            ok = faxOn(v, !strcmp(argv[2], "send"), argv[3]) == 0;
        } else if (!strcmp(c, "vfile") && argc == 3) {
            ok = voiceFile(v, argv[2]) == 0;
        } else if (!strcmp(c, "vrecord") && argc == 3) {
            if (v->rec)
                fclose(v->rec);
            v->rec = NULL;
            ok = 1;
            if (strcmp(argv[2], "off") != 0)
                ok = (v->rec = fopen(argv[2], "wb")) != NULL;
            if (ok)
                v->recorded = 0;
        }
        reply(ok, copy);
    } else if (!strcmp(c, "call") && argc >= 2) {
        if (!P.pri) {
            reply(0, "no D channel");
            return;
        }
        q931_call* call = pri_new_call(P.pri);
        struct pri_sr* sr = pri_sr_new();
        /* Without a channel the SETUP offers any B channel (preferred); channel 0 asks for
         * none, which the board refuses with cause 34 as a network-side SETUP must expect. */
        int channel = argc >= 4 ? atoi(argv[3]) : -1;
        if (!call || !sr) {
            if (sr)
                pri_sr_free(sr);
            reply(0, copy);
            return;
        }
        pri_sr_set_channel(sr, channel, channel > 0 ? 1 : 0, 0);
        pri_sr_set_bearer(sr, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
        pri_sr_set_called(sr, argv[1], PRI_UNKNOWN, 1);
        if (argc >= 3)
            pri_sr_set_caller(sr, argv[2], NULL, PRI_UNKNOWN, PRES_ALLOWED_USER_NUMBER_NOT_SCREENED);
        int rc = pri_setup(P.pri, call, sr);
        pri_sr_free(sr);
        int id = rc == 0 ? callId(call, 1) : 0;
        if (id)
            event("CALL id=%d", id);
        reply(rc == 0 && id, copy);
    } else if ((!strcmp(c, "proceed") || !strcmp(c, "alert") || !strcmp(c, "answer") || !strcmp(c, "connect-ack") ||
                !strcmp(c, "hangup")) &&
               argc >= 2) {
        q931_call* call = callById(argv[1]);
        int rc = -1;
        if (!P.pri || !call) {
            reply(0, copy);
            return;
        }
        int channel = argc >= 3 ? atoi(argv[2]) : 0;
        if (!strcmp(c, "proceed"))
            rc = pri_proceeding(P.pri, call, channel, 0);
        else if (!strcmp(c, "alert"))
            rc = pri_acknowledge(P.pri, call, channel, 0);
        else if (!strcmp(c, "answer"))
            rc = pri_answer(P.pri, call, channel, 0);
        else if (!strcmp(c, "connect-ack"))
            rc = pri_connect_ack(P.pri, call, channel);
        else
            rc = pri_hangup(P.pri, call, argc >= 3 ? atoi(argv[2]) : PRI_CAUSE_NORMAL_CLEARING);
        reply(rc == 0, copy);
    } else if (!strcmp(c, "information") && argc == 3) {
        /* Overlap towards the terminal: one INFORMATION with the called number per digit. */
        q931_call* call = callById(argv[1]);
        int ok = P.pri && call && argv[2][0];
        for (const char* d = argv[2]; ok && *d; ++d)
            ok = pri_information(P.pri, call, *d) == 0;
        reply(ok, copy);
    } else if (!strcmp(c, "restart") && argc == 2) {
        reply(P.pri && pri_reset(P.pri, atoi(argv[1])) == 0, copy);
    } else if (!strcmp(c, "debug") && argc == 2) {
        P.debug = (int)strtol(argv[1], NULL, 0);
        if (P.pri)
            pri_set_debug(P.pri, P.debug);
        reply(1, copy);
    } else if (!strcmp(c, "quit")) {
        reply(1, copy);
        exit(0);
    } else {
        reply(0, copy);
    }
}

/* Splits buffered input into lines; returns 0 when the source closed. */
static int readLines(int fd, char* buf, size_t* len, size_t room)
{
    ssize_t n = read(fd, buf + *len, room - 1 - *len);
    if (n <= 0)
        return 0;
    *len += (size_t)n;
    for (;;) {
        char* nl = memchr(buf, '\n', *len);
        if (!nl) {
            if (*len >= room - 1)
                *len = 0; /* an over-long line is dropped whole */
            return 1;
        }
        *nl = 0;
        command(buf);
        size_t used = (size_t)(nl - buf) + 1;
        memmove(buf, nl + 1, *len - used);
        *len -= used;
    }
}

static int openControl(const char* path)
{
    struct sockaddr_un a;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || strlen(path) >= sizeof a.sun_path)
        return -1;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path);
    unlink(path);
    if (bind(fd, (struct sockaddr*)&a, sizeof a) < 0 || listen(fd, 1) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static void usage(void)
{
    fprintf(stderr, "usage: ntpeer (--sock PATH | --root DIR --line N) [--ptp | --ptmp] [--activate]\n"
                    "              [--silent] [--control PATH] [--debug MASK]\n");
    exit(2);
}

int main(int argc, char** argv)
{
    const char* root = NULL;
    const char* control = NULL;
    int line = 1, activate = 0;

    clock_gettime(CLOCK_MONOTONIC, &startTime);
    signal(SIGPIPE, SIG_IGN);
    memset(&P, 0, sizeof P);
    P.fd = -1;
    P.ctlListen = -1;
    P.ctlClient = -1;
    P.ptp = 1;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--sock") && i + 1 < argc)
            snprintf(P.sockPath, sizeof P.sockPath, "%s", argv[++i]);
        else if (!strcmp(argv[i], "--root") && i + 1 < argc)
            root = argv[++i];
        else if (!strcmp(argv[i], "--line") && i + 1 < argc)
            line = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--ptp"))
            P.ptp = 1;
        else if (!strcmp(argv[i], "--ptmp"))
            P.ptp = 0;
        else if (!strcmp(argv[i], "--activate"))
            activate = 1;
        else if (!strcmp(argv[i], "--silent"))
            P.silent = 1;
        else if (!strcmp(argv[i], "--control") && i + 1 < argc)
            control = argv[++i];
        else if (!strcmp(argv[i], "--debug") && i + 1 < argc)
            P.debug = (int)strtol(argv[++i], NULL, 0);
        else
            usage();
    }
    if (!P.sockPath[0]) {
        if (!root || line < 1 || line > 4)
            usage();
        snprintf(P.sockPath, sizeof P.sockPath, "%s/sim/line%d.sock", root, line);
    }
    pri_set_message(priMessage);
    pri_set_error(priError);
    if (control && (P.ctlListen = openControl(control)) < 0) {
        fprintf(stderr, "ntpeer: cannot listen on %s: %s\n", control, strerror(errno));
        return 1;
    }
    if (plug() < 0) {
        fprintf(stderr, "ntpeer: cannot connect to %s: %s\n", P.sockPath, strerror(errno));
        return 1;
    }
    if (activate)
        setInfo(2);

    int stdinOpen = 1;
    for (;;) {
        struct pollfd fds[4];
        int nfds = 0, iLine = -1, iIn = -1, iListen = -1, iCtl = -1;
        if (P.fd >= 0) {
            fds[nfds] = (struct pollfd){P.fd, POLLIN, 0};
            iLine = nfds++;
        }
        if (stdinOpen) {
            fds[nfds] = (struct pollfd){0, POLLIN, 0};
            iIn = nfds++;
        }
        if (P.ctlListen >= 0 && P.ctlClient < 0) {
            fds[nfds] = (struct pollfd){P.ctlListen, POLLIN, 0};
            iListen = nfds++;
        }
        if (P.ctlClient >= 0) {
            fds[nfds] = (struct pollfd){P.ctlClient, POLLIN, 0};
            iCtl = nfds++;
        }
        int timeout = 1000;
        if (P.pri) {
            struct timeval* next = pri_schedule_next(P.pri);
            if (next) {
                struct timeval tv;
                gettimeofday(&tv, NULL); /* libpri schedules on the time of day */
                long ms = (next->tv_sec - tv.tv_sec) * 1000 + (next->tv_usec - tv.tv_usec) / 1000;
                timeout = ms < 0 ? 0 : ms > 1000 ? 1000 : (int)ms;
            }
        }
        int vt = voiceTimeout();
        if (vt >= 0 && vt < timeout)
            timeout = vt;
        int r = poll(fds, (nfds_t)nfds, timeout);
        if (r < 0 && errno != EINTR)
            return 1;
        voiceRun();
        if (P.pri)
            handleEvent(pri_schedule_run(P.pri));
        if (r <= 0)
            continue;
        if (iLine >= 0 && (fds[iLine].revents & (POLLIN | POLLHUP | POLLERR)))
            onLineMessage();
        if (iIn >= 0 && (fds[iIn].revents & (POLLIN | POLLHUP)))
            stdinOpen = readLines(0, P.stdinBuf, &P.stdinLen, sizeof P.stdinBuf);
        if (!stdinOpen && P.ctlListen < 0)
            return 0; /* scripted from stdin and the script ended */
        if (iListen >= 0 && (fds[iListen].revents & POLLIN))
            P.ctlClient = accept4(P.ctlListen, NULL, NULL, SOCK_CLOEXEC);
        if (iCtl >= 0 && (fds[iCtl].revents & (POLLIN | POLLHUP))) {
            if (!readLines(P.ctlClient, P.ctlBuf, &P.ctlLen, sizeof P.ctlBuf)) {
                close(P.ctlClient);
                P.ctlClient = -1;
                P.ctlLen = 0;
            }
        }
    }
}
