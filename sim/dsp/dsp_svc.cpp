/*
 * Answers the board-service commands out of one state block, which holds the version text, a PHY
 * register file, the selected interface and its counters. The row table ties a command code, class
 * and type to an answer function, which fills in the answer while holding the lock. The note
 * functions raise the counters that the statistics answer reports, and the two controls read or
 * change the same version and registers that the commands see. Power-up puts all of it back to
 * defaults and must run before PHY reads mean anything, because the static state starts with every
 * register at zero.
 */
#include "sim/dsp/dsp_svc.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

constexpr unsigned kPhys = 32, kRegs = 32;
// The network interface the model's Ethernet towards the board is (index 0 of the selection).
constexpr uint16_t kBoardNif = 1;
constexpr uint8_t kClassStatistics = 5;

// The interface counters in the order the statistics answer carries them.
enum NifCounter {
    // The order is the order of the answer's words, so a new counter in the middle shifts those
    // after it; kNifCounters stays last because it sizes the array and bounds the loop.
    kEmitted,
    kReceived,
    kUnknownType,
    kRxBroadcast,
    kUnknownBroadcast,
    kTxVlan,
    kRxVlan,
    kRxVlanErif,
    kNifCounters
};

struct SvcState {
    bool versionOn = true;
    std::string version = DSP_DEFAULT_VERSION;
    uint16_t phy[kPhys][kRegs] = {};
    uint16_t nif = kBoardNif;
    uint32_t nifCount[kNifCounters] = {};
};

// Guards every field of s_state. It is not recursive, so a function that holds it must not call
// another that takes it.
std::mutex s_lock;
SvcState s_state;

// Takes no lock itself; the caller holds s_lock.
void resetPhys(SvcState& st)
{
    // The board's two PHYs (1 and 2): 100 Mbit/s full duplex, auto-negotiation on and
    // complete, link up, the usual abilities; the other addresses read as nothing there.
    for (unsigned p = 0; p < kPhys; p++)
        for (unsigned r = 0; r < kRegs; r++)
            st.phy[p][r] = 0xFFFF;
    // The two present PHYs start again from zero, so registers not set below read 0 and not
    // 0xFFFF.
    for (unsigned p = 1; p <= 2; p++) {
        for (unsigned r = 0; r < kRegs; r++)
            st.phy[p][r] = 0;
        st.phy[p][0] = 0x3100;
        st.phy[p][1] = 0x786D;
        st.phy[p][2] = 0x0022;
        st.phy[p][3] = 0x1612;
        st.phy[p][4] = 0x01E1;
        st.phy[p][5] = 0x45E1;
    }
}

// Packs two characters into a word, the first in the low half: "VEX" gives 0x4556, 0x0058. An odd
// last character gets a zero high half, and an empty text gives no words.
std::vector<uint16_t> textWords(const std::string& t)
{
    std::vector<uint16_t> w;
    for (size_t i = 0; i < t.size(); i += 2)
        w.push_back((uint16_t)((uint8_t)t[i] | (i + 1 < t.size() ? (uint8_t)t[i + 1] : 0) << 8));
    return w;
}

// Class and code are echoed from the command so that the answer can be matched to it; only the
// type differs by caller.
void answerAs(const DspCommand& c, DspAnswer& a, uint8_t type)
{
    a.send = true;
    a.cls = c.cls;
    a.type = type;
    a.fcode = c.fcode;
}

void ansVersion(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    std::lock_guard<std::mutex> g(s_lock);
    // With the version set to "none" the query gets no answer at all, not an empty one.
    if (!s_state.versionOn) {
        a.send = false;
        return;
    }
    answerAs(c, a, DSP_TYPE_QUERY_RESPONSE);
    a.params = textWords(s_state.version);
}

// The boot reply: the status word, then text lines separated by carriage returns, the
// version lines second to fourth.
void ansBootReply(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    // Does not look at versionOn: after "none" these lines still go out, with the default version.
    answerAs(c, a, DSP_TYPE_QUERY_RESPONSE);
    std::lock_guard<std::mutex> g(s_lock);
    a.hasStatus = true;
    a.params = {0};
    for (uint16_t w :
         textWords("DSP\rMSP " + s_state.version + "\rSPU " + s_state.version + "\rT38 " + s_state.version + "\r"))
        a.params.push_back(w);
}

void ansPhyWrite(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    answerAs(c, a, DSP_TYPE_RESPONSE);
    a.hasStatus = true;
    a.params = {0};
    // Words 1 to 3 are PHY, register and value, so four words are needed; a shorter command gets
    // status 1 and changes nothing.
    if (c.params.size() < 4) {
        a.params[0] = 1;
        return;
    }
    std::lock_guard<std::mutex> g(s_lock);
    // The masks keep both indexes inside the array, so address 33 lands on PHY 1. A write to an
    // absent address is kept and reads back.
    s_state.phy[c.params[1] & 31][c.params[2] & 31] = c.params[3];
}

void ansPhyRead(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    answerAs(c, a, DSP_TYPE_RESPONSE);
    a.hasStatus = true;
    if (c.params.size() < 3) {
        a.params = {1};
        return;
    }
    // The answer carries the masked numbers, not those sent.
    uint16_t phy = c.params[1] & 31, reg = c.params[2] & 31;
    std::lock_guard<std::mutex> g(s_lock);
    a.params = {0, phy, reg, 0, s_state.phy[phy][reg]};
}

void ansNifSelect(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    answerAs(c, a, DSP_TYPE_RESPONSE);
    a.hasStatus = true;
    a.params = {0};
    // Without a word the selection stays as it was and the status is still 0.
    if (c.params.empty())
        return;
    std::lock_guard<std::mutex> g(s_lock);
    s_state.nif = c.params[0];
}

// The selected interface's number, then its counters, each as a 32-bit value (low word
// first); an interface the model does not have counts nothing.
void ansNifStats(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    // Echoes the command's own type, unlike the other answers here, and sets no status word.
    answerAs(c, a, c.type);
    std::lock_guard<std::mutex> g(s_lock);
    a.params = {s_state.nif, 0};
    for (unsigned i = 0; i < kNifCounters; i++) {
        uint32_t v = s_state.nif == kBoardNif ? s_state.nifCount[i] : 0;
        // 0x00012345 goes out as 0x2345, 0x0001. Reading does not reset the counters.
        a.params.push_back((uint16_t)v);
        a.params.push_back((uint16_t)(v >> 16));
    }
}

const DspRow kSvcRows[] = {
    {0x0022, DSP_CLASS_DEVICE, DSP_TYPE_QUERY, ansVersion, "firmware version query"},
    {0x0025, DSP_CLASS_DEVICE, DSP_TYPE_QUERY, ansBootReply, "device query (version lines)"},
    {0x9330, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, ansPhyWrite, "PHY register write"},
    {0x9331, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, ansPhyRead, "PHY register read"},
    {0x0701, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, ansNifSelect, "network interface selection"},
    {0x0000, kClassStatistics, DSP_TYPE_COMMAND, ansNifStats, "network interface counters"},
};

} // namespace

// The table is static, so the pointer stays valid and the caller must not free it.
const DspRow* dsp_svc_rows(size_t* count)
{
    *count = sizeof kSvcRows / sizeof kSvcRows[0];
    return kSvcRows;
}

void dsp_svc_power_up()
{
    std::lock_guard<std::mutex> g(s_lock);
    s_state.versionOn = true;
    s_state.version = DSP_DEFAULT_VERSION;
    resetPhys(s_state);
    s_state.nif = kBoardNif;
    for (uint32_t& n : s_state.nifCount)
        n = 0;
}

// The counters overlap: an unreadable broadcast raises received, broadcast and unknown broadcast,
// while an unreadable message to one address raises received and unknown type.
void dsp_svc_note_received(bool broadcast, bool unreadable)
{
    std::lock_guard<std::mutex> g(s_lock);
    s_state.nifCount[kReceived]++;
    if (broadcast)
        s_state.nifCount[kRxBroadcast]++;
    if (unreadable)
        s_state.nifCount[broadcast ? kUnknownBroadcast : kUnknownType]++;
}

void dsp_svc_note_sent()
{
    std::lock_guard<std::mutex> g(s_lock);
    s_state.nifCount[kEmitted]++;
}

int dsp_svc_ctl_version(int argc, char** argv, std::string& r)
{
    std::lock_guard<std::mutex> g(s_lock);
    if (argc == 0) {
        r = s_state.versionOn ? s_state.version : "none";
        return 0;
    }
    std::string v = argv[0];
    if (argc != 1 || v.size() > 246) {
        r = "usage: dsp version TEXT|none|default (at most 246 characters)";
        return 1;
    }
    s_state.versionOn = v != "none";
    // "none" also restores the default text, which the boot reply goes on using.
    s_state.version = v == "default" || v == "none" ? DSP_DEFAULT_VERSION : v;
    return 0;
}

int dsp_svc_ctl_phy(int argc, char** argv, std::string& r)
{
    unsigned long phy, reg, val = 0;
    // The registers are indexed below without a mask, so the maxima passed here are what must keep
    // the numbers in range.
    if ((argc != 2 && argc != 3) || !dsp_ctl_number(argv[0], kPhys - 1, phy) ||
        !dsp_ctl_number(argv[1], kRegs - 1, reg) || (argc == 3 && !dsp_ctl_number(argv[2], 0xFFFF, val))) {
        r = "usage: dsp phy PHY REG [VALUE]";
        return 1;
    }
    std::lock_guard<std::mutex> g(s_lock);
    if (argc == 3)
        s_state.phy[phy][reg] = (uint16_t)val;
    char t[16];
    // Read after any write, so the reply shows the value now held.
    snprintf(t, sizeof t, "0x%04x", s_state.phy[phy][reg]);
    r = t;
    return 0;
}
