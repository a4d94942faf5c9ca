// The set-up check of the DSP model.
#include "sim/dsp/dsp_setup.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// Once this many commands are held, later ones are dropped rather than the oldest, so the start of
// the list, which the check compares by position, stays intact.
constexpr size_t kNotedMax = 256;

struct Noted {
    uint16_t fcode;
    std::vector<uint16_t> words;
};

// Guards s_noted. It is not recursive, so a function here that holds it must not call another one
// that takes it.
std::mutex s_lock;
std::vector<Noted> s_noted;

// One expected step: its function code and the words it must start with (none: any).
struct Step {
    const char* name;
    uint16_t fcode;
    std::vector<uint16_t> words;
    bool anyOf4or1004 = false; // the echo-canceller word: 4 or 0x1004
};

// The order is the order the check demands: 6 opening steps, 8 time-slot steps (numbers 7 to 14),
// then 16 more, 30 in all. Inserting a step shifts the number of each later one in the check's
// messages.
std::vector<Step> steps()
{
    std::vector<Step> s = {
        {"version query", 0x0022, {}}, {"version check", 0x0022, {}},  {"device query", 0x0025, {}},
        {"tdm select", 0x0417, {}},    {"tdm enable bus", 0x0405, {}}, {"tdm bus parameters", 0x0407, {}},
    };
    for (uint16_t ts = 0; ts < 8; ts++)
        s.push_back({"time-slot mode", 0x0424, {ts}});
    // The multicast words carry an Ethernet group address, low byte of each word first: 20.19.50
    // is 14 13 32 in hex and follows the prefix byte 5E, which gives 145E, 3213.
    std::vector<Step> rest = {
        {"ethernet header", 0x0100, {}},
        {"ip service", 0x0302, {}},
        {"ip address", 0x0303, {}},
        {"multicast 239.20.19.50", 0x0111, {0x0000, 0x0001, 0x145E, 0x3213}},
        {"select interface 0", 0x0701, {}},
        {"rtp port range", 0x0706, {}},
        {"select interface 4", 0x0701, {}},
        {"relay ports rule", 0x0706, {}},
        {"relay ports rule", 0x0706, {}},
        {"select interface 2", 0x0701, {}},
        {"default destination", 0x0702, {}},
        {"default packet destination", 0x0703, {}},
        {"select interface 0", 0x0701, {}},
        {"phy set-up", 0x9332, {0x01FF, 0x011F, 0x0004, 0x001C, 0x0014, 0x001C, 0x0008, 0x001C, 0x0018, 0x001C}},
        {"multicast 224.0.0.1", 0x0111, {0x0000, 0x0001, 0x005E, 0x0100}},
        {"echo-canceller word", 0x0013, {}, true},
    };
    s.insert(s.end(), rest.begin(), rest.end());
    return s;
}

std::string hex(uint16_t v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

} // namespace

void dsp_setup_note(const DspCommand& cmd)
{
    std::lock_guard<std::mutex> g(s_lock);
    if (s_noted.size() < kNotedMax)
        s_noted.push_back({cmd.fcode, cmd.params});
}

void dsp_setup_clear()
{
    std::lock_guard<std::mutex> g(s_lock);
    s_noted.clear();
}

std::string dsp_setup_show()
{
    std::lock_guard<std::mutex> g(s_lock);
    std::string r;
    for (const Noted& n : s_noted) {
        if (!r.empty())
            r += " ";
        r += hex(n.fcode) + "=";
        for (size_t i = 0; i < n.words.size(); i++)
            r += (i ? "," : "") + hex(n.words[i]);
    }
    return r;
}

// Compares by position and stops at the first difference. If the mode command for slot 3 never
// came, slot 4's stands in its place and the result is "step 10 (time-slot mode): word 0 is 0004,
// expected 0003".
std::string dsp_setup_check()
{
    std::vector<Step> exp = steps();
    std::lock_guard<std::mutex> g(s_lock);
    for (size_t i = 0; i < exp.size(); i++) {
        const Step& s = exp[i];
        std::string at = "step " + std::to_string(i + 1) + " (" + s.name + "): ";
        if (i >= s_noted.size())
            return at + "missing";
        const Noted& n = s_noted[i];
        if (n.fcode != s.fcode)
            return at + "function code " + hex(n.fcode) + ", expected " + hex(s.fcode);
        // Only the leading words are fixed: further words in the command are accepted, and a step
        // with an empty list is matched by its function code alone.
        for (size_t w = 0; w < s.words.size(); w++)
            if (w >= n.words.size() || n.words[w] != s.words[w])
                return at + "word " + std::to_string(w) + " is " + (w < n.words.size() ? hex(n.words[w]) : "missing") +
                       ", expected " + hex(s.words[w]);
        if (s.anyOf4or1004 && (n.words.empty() || (n.words[0] != 0x0004 && n.words[0] != 0x1004)))
            return at + "word 0 is " + (n.words.empty() ? "missing" : hex(n.words[0])) + ", expected 0004 or 1004";
    }
    // Reached only when all steps matched, so the first surplus command is the one just past the
    // list.
    if (s_noted.size() > exp.size())
        return "step " + std::to_string(exp.size() + 1) + ": unexpected " + hex(s_noted[exp.size()].fcode);
    return "ok " + std::to_string(exp.size());
}

int dsp_setup_ctl(int argc, char** argv, std::string& r)
{
    std::string what = argc >= 1 ? argv[0] : "";
    if (argc == 0) {
        r = dsp_setup_show();
        return 0;
    }
    if (argc == 1 && what == "check") {
        r = dsp_setup_check();
        // The texts for a difference begin with "step", so the "ok" prefix is enough to choose the
        // return value.
        return r.compare(0, 2, "ok") == 0 ? 0 : 1;
    }
    if (argc == 1 && what == "clear") {
        dsp_setup_clear();
        return 0;
    }
    r = "usage: dsp setup [check|clear]";
    return 1;
}
