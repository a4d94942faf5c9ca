// The DSP's control commands: "dsp SUB ..." on simboard's control socket, one row per
// subcommand with its usage beside it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/dsp/dsp_boot.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_setup.h"
#include "sim/dsp/dsp_stats.h"
#include "sim/dsp/dsp_svc.h"
#include "sim/dsp/dsp_tdmloop.h"
#include "sim/dsp/dsp_rtp.h"
#include "sim/dsp/sim_dsp.h"
#include "sim/sim_ctl.h"

// Base 0 accepts decimal, 0x hex and leading-zero octal: "0x10" is 16 and "010" is 8. A leading
// minus is refused because strtoul would wrap it to a large value. Trailing characters, overflow
// and values above max fail too, and out may have been written by then.
bool dsp_ctl_number(const char* s, unsigned long max, unsigned long& out)
{
    if (!s || !*s || s[0] == '-')
        return false;
    char* e;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would make
    // a good number fail.
    errno = 0;
    out = std::strtoul(s, &e, 0);
    return !*e && !errno && out <= max;
}

namespace {

// argc and argv hold only the words after the subcommand. A handler returns 0 for success or 1 for
// failure and leaves its text in reply.
typedef int (*SubFn)(int argc, char** argv, std::string& reply);

int subShow(int, char**, std::string& r)
{
    r = dsp_model_describe();
    return 0;
}

// The word "clear" is tested before the number, since it would otherwise be refused as a bad
// channel.
int subRx(int argc, char** argv, std::string& r)
{
    if (argc >= 1 && std::string(argv[0]) == "clear") {
        dsp_model_clear_received();
        return 0;
    }
    unsigned long ch = 0;
    if (argc >= 1 && !dsp_ctl_number(argv[0], 0xFFFF, ch)) {
        r = "bad channel";
        return 1;
    }
    // -1 asks for all channels; it lies outside 0 to 0xFFFF, so no typed channel can equal it.
    r = dsp_model_received(argc >= 1 ? (int)ch : -1);
    return 0;
}

int subConn(int argc, char** argv, std::string& r)
{
    unsigned long ch = 0;
    if (argc != 1 || !dsp_ctl_number(argv[0], 0xFFFF, ch)) {
        r = "usage: dsp conn CHANNEL";
        return 1;
    }
    r = dsp_model_connection((uint16_t)ch);
    return 0;
}

int subRtp(int argc, char** argv, std::string& r)
{
    unsigned long ch = 0;
    if (argc != 1 || !dsp_ctl_number(argv[0], 0xFFFF, ch)) {
        r = "usage: dsp rtp CHANNEL";
        return 1;
    }
    r = dsp_rtp_describe((uint16_t)ch);
    return 0;
}

// The count comes first and the channel second. ch is used only when the second word was given, so
// channel 0 stays distinct from no channel.
int subMute(int argc, char** argv, std::string& r)
{
    unsigned long n = 0, ch = 0;
    if (argc < 1 || argc > 2 || !dsp_ctl_number(argv[0], 0xFFFFFFFF, n) ||
        (argc == 2 && !dsp_ctl_number(argv[1], 0xFFFF, ch))) {
        r = "bad count or channel";
        return 1;
    }
    if (argc == 2)
        dsp_model_mute_channel((uint16_t)ch, (unsigned)n);
    else
        dsp_model_mute((unsigned)n);
    return 0;
}

// Without a first word neither name matches and the usage is returned; without a second word N is
// 1.
int subWrong(int argc, char** argv, std::string& r)
{
    unsigned long n = 1;
    std::string what = argc >= 1 ? argv[0] : "";
    if ((what != "fcode" && what != "type") || argc > 2 || (argc == 2 && !dsp_ctl_number(argv[1], 0xFFFFFFFF, n))) {
        r = "usage: dsp wrong fcode|type [N]";
        return 1;
    }
    dsp_model_wrong(what == "fcode", (unsigned)n);
    return 0;
}

int subSilent(int argc, char** argv, std::string& r)
{
    unsigned long f = 0, n = 1;
    if (argc < 1 || argc > 2 || !dsp_ctl_number(argv[0], 0xFFFF, f) ||
        (argc == 2 && !dsp_ctl_number(argv[1], 0xFFFFFFFF, n))) {
        r = "usage: dsp silent FCODE [N]";
        return 1;
    }
    dsp_model_silent((uint16_t)f, (unsigned)n);
    return 0;
}

// The delay is limited to 600000 ms, ten minutes.
int subLate(int argc, char** argv, std::string& r)
{
    unsigned long ms = 0, n = 1;
    if (argc < 1 || !dsp_ctl_number(argv[0], 600000, ms) || (argc >= 2 && !dsp_ctl_number(argv[1], 0xFFFFFFFF, n))) {
        r = "bad delay or count";
        return 1;
    }
    dsp_model_late((unsigned)ms, (unsigned)n);
    return 0;
}

int subTwice(int argc, char** argv, std::string& r)
{
    unsigned long n = 1;
    if (argc >= 1 && !dsp_ctl_number(argv[0], 0xFFFFFFFF, n)) {
        r = "bad count";
        return 1;
    }
    dsp_model_twice((unsigned)n);
    return 0;
}

int subStatus(int argc, char** argv, std::string& r)
{
    unsigned long f = 0, s = 0;
    if (argc != 2 || !dsp_ctl_number(argv[0], 0xFFFF, f)) {
        r = "bad function code";
        return 1;
    }
    // "off" must be caught before the number check; the status 0 passed with it is a filler, as
    // the last argument is false.
    if (std::string(argv[1]) == "off") {
        dsp_model_status((uint16_t)f, 0, false);
        return 0;
    }
    if (!dsp_ctl_number(argv[1], 0xFFFF, s)) {
        r = "bad status";
        return 1;
    }
    dsp_model_status((uint16_t)f, (uint16_t)s, true);
    return 0;
}

// Converts the words from index from onwards into message parameters. It fails on a bad number or
// when a word would go beyond DSP_MAX_PARAMS; out then keeps those converted so far. No words at
// all is fine and leaves out empty.
bool words(int argc, char** argv, int from, std::vector<uint16_t>& out)
{
    for (int i = from; i < argc; i++) {
        unsigned long w;
        if (!dsp_ctl_number(argv[i], 0xFFFF, w) || out.size() >= DSP_MAX_PARAMS)
            return false;
        out.push_back((uint16_t)w);
    }
    return true;
}

// The casts lose nothing, because the callers have already limited class to 0xFF and channel and
// function code to 0xFFFF. The only failure is that the model could not raise the message.
int raiseMsg(uint16_t kind, unsigned long cls, unsigned long type, unsigned long ch, unsigned long fcode,
             const std::vector<uint16_t>& params, std::string& r)
{
    if (!dsp_model_raise(kind, (uint8_t)cls, (uint8_t)type, (uint16_t)ch, (uint16_t)fcode, params)) {
        r = "no socket has registered the device";
        return 1;
    }
    return 0;
}

// The short form of raise, with kind 1 and the event type fixed. "event 6 5 0x9000 1 2" raises
// function code 0x9000 of class 6 on channel 5 with the parameters {1, 2}.
int subEvent(int argc, char** argv, std::string& r)
{
    unsigned long cls, ch, fcode;
    std::vector<uint16_t> p;
    // argc is tested first, so argv is read only where words exist. Getting past this condition
    // means each conversion ran, so the numbers are set when used.
    if (argc < 3 || !dsp_ctl_number(argv[0], 0xFF, cls) || !dsp_ctl_number(argv[1], 0xFFFF, ch) ||
        !dsp_ctl_number(argv[2], 0xFFFF, fcode) || !words(argc, argv, 3, p)) {
        r = "usage: dsp event CLASS CHANNEL FCODE [WORD...]";
        return 1;
    }
    return raiseMsg(1, cls, DSP_TYPE_EVENT, ch, fcode, p, r);
}

int subRaise(int argc, char** argv, std::string& r)
{
    unsigned long kind, cls, type, ch, fcode;
    std::vector<uint16_t> p;
    if (argc < 5 || !dsp_ctl_number(argv[0], 0xFFFF, kind) || !dsp_ctl_number(argv[1], 0xFF, cls) ||
        !dsp_ctl_number(argv[2], 0xFF, type) || !dsp_ctl_number(argv[3], 0xFFFF, ch) ||
        !dsp_ctl_number(argv[4], 0xFFFF, fcode) || !words(argc, argv, 5, p)) {
        r = "usage: dsp raise KIND CLASS TYPE CHANNEL FCODE [WORD...]";
        return 1;
    }
    return raiseMsg((uint16_t)kind, cls, type, ch, fcode, p, r);
}

// The index is limited to 0xFF because the model takes it as one byte.
int subAnswer(int argc, char** argv, std::string& r)
{
    unsigned long ch, fcode, index;
    std::vector<uint16_t> p;
    if (argc < 3 || !dsp_ctl_number(argv[0], 0xFFFF, ch) || !dsp_ctl_number(argv[1], 0xFFFF, fcode) ||
        !dsp_ctl_number(argv[2], 0xFF, index) || !words(argc, argv, 3, p)) {
        r = "usage: dsp answer CHANNEL FCODE INDEX [WORD...]";
        return 1;
    }
    if (!dsp_model_answer((uint16_t)ch, (uint16_t)fcode, (uint8_t)index, p)) {
        r = "no socket has registered the device";
        return 1;
    }
    return 0;
}

int subLink(int argc, char** argv, std::string& r)
{
    std::string s = argc == 1 ? argv[0] : "";
    if (s != "up" && s != "down") {
        r = "usage: dsp link up|down";
        return 1;
    }
    dsp_model_link(s == "up");
    return 0;
}

struct Sub {
    const char* name;
    SubFn fn;
    const char* usage;
};

// Declared ahead because the table names subHelp, while subHelp itself walks the table.
int subHelp(int, char**, std::string& r);

// The lookup and the help text both come from this table, so a new subcommand needs only its
// handler and a row. Keep names unique: the lookup does not stop at the first match, so of two
// equal names the later row would run.
const Sub kSubs[] = {
    {"show", subShow, "show: device, sockets and test controls"},
    {"rx", subRx, "rx [CHANNEL|clear]: function codes received, per channel"},
    {"conn", subConn, "conn CHANNEL: a created channel's state and the words of its commands"},
    {"rtp", subRtp,
     "rtp CHANNEL: a voice channel's media path: coder, packet time, addresses, RTP counters, jitter buffer"},
    {"mute", subMute, "mute N [CHANNEL]: the next N command messages (of CHANNEL) get no answer"},
    {"wrong", subWrong, "wrong fcode|type [N]: the next N answers carry another function code or type"},
    {"answer", subAnswer, "answer CHANNEL FCODE INDEX [WORD...]: an answer nobody asked for"},
    {"silent", subSilent, "silent FCODE [N]: the next N messages holding FCODE get no answer (0 clears)"},
    {"setup", dsp_setup_ctl, "setup [check|clear]: the device set-up commands received, in order with their words"},
    {"late", subLate, "late MS [N]: the next N messages are answered MS ms late"},
    {"twice", subTwice, "twice [N]: the next N messages are answered twice"},
    {"status", subStatus, "status FCODE STATUS|off: answers to FCODE carry STATUS"},
    {"event", subEvent, "event CLASS CHANNEL FCODE [WORD...]: raise an event"},
    {"raise", subRaise, "raise KIND CLASS TYPE CHANNEL FCODE [WORD...]: send any message"},
    {"link", subLink, "link up|down: drop or restore the DSP's link"},
    {"version", dsp_svc_ctl_version, "version [TEXT|none|default]: the firmware version reported, or no answer"},
    {"phy", dsp_svc_ctl_phy, "phy PHY REG [VALUE]: a PHY register behind the DSP (set it)"},
    {"tdmloop", dsp_tdmloop_ctl,
     "tdmloop FROM TO [both] | off: what the DSP sends on slot FROM comes back from the line on slot TO (and back)"},
    {"boot", dsp_boot_ctl, "boot DEVICE: boot device 1-9: MAC assigned, running, download blocks, memory reads"},
    {"stats", dsp_stats_ctl,
     "stats CHANNEL clear|show|voice WORD=VALUE...|fax OFFSET=VALUE...: a channel's statistics counters"},
    {"alert", dsp_alert_ctl, "alert CODE: raise the alert indication with CODE"},
    {"help", subHelp, "help: this list"},
};

int subHelp(int, char**, std::string& r)
{
    // The rows' usage texts are joined with "; " in table order. r arrives empty from ctlDsp, so
    // the first gets no separator.
    for (const Sub& s : kSubs)
        r += std::string(r.empty() ? "" : "; ") + s.usage;
    return 0;
}

// Finds the row for argv[1] and passes on what follows it: "dsp mute 3 7" has argc 4, and subMute
// gets argc 2 with "3" and "7". rc starts at 1, so a missing or unknown subcommand fails without
// setting it.
int ctlDsp(int argc, char** argv, char* reply, size_t size)
{
    std::string r;
    int rc = 1;
    if (argc < 2) {
        r = "usage: dsp SUBCOMMAND (dsp help)";
    } else {
        const Sub* sub = nullptr;
        for (const Sub& s : kSubs)
            if (std::string(argv[1]) == s.name)
                sub = &s;
        if (!sub)
            r = std::string("unknown subcommand ") + argv[1];
        else
            rc = sub->fn(argc - 2, argv + 2, r);
    }
    // The "%s" keeps a percent sign in the reply from being read as a format. A reply longer than
    // the buffer is cut to size - 1 characters and still terminated.
    std::snprintf(reply, size, "%s", r.c_str());
    return rc;
}

} // namespace

extern "C" {

void sim_dsp_init(void)
{
    sim_ctl_register("dsp", ctlDsp);
    dsp_model_start();
}

void sim_dsp_power_up(void) { dsp_model_power_up(); }

void sim_dsp_stop(void) { dsp_model_stop(); }

} // extern "C"
