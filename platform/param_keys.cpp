// The key table of the parameter store and the checks of its value forms.
#include "platform/param_keys.h"

#include "platform/config.h"

#include <cstring>

namespace {
// Describes the known parameter keys in one constant table and checks value texts against it.
// par_FindKey is the single way into the table; par_DefaultValue, par_ValueFitsForm and
// ConfigIsHiddenKey each start with it and read one aspect of the entry found. par_ValueFitsForm
// passes the value to a small checker chosen by the entry's form. The code here neither reads nor
// writes the store and keeps no changing state, so calls need no order or locking.
constexpr char kPhbClasses[] = "PHB_DE|PHB_AF|PHB_EF|PHB_UD";
// Shared by the RTP keys and their IF0 copies, so that both accept the same texts.
constexpr char kOnOff[] = "ENABLED|DISABLED";
} // namespace

// A row with PAR_FORM_CHOICE needs a choices text, since a null list matches no value. Default and
// factory value are separate: a key can have one without the other, as IF0IPADDRESS has a factory
// value but no default. An empty factory text stands for removing the key and is no valid value of
// its form: the decimal check refuses an empty text. The rows may stand in any order, but names
// must be unique, because the search stops at the first match.
const ParKeyInfo g_aParKeys[] = {
    // name                  form               choices              default        written             factory   hidden
    {PAR_BTENABLE, PAR_FORM_YESNO, nullptr, "NO", PAR_DEF_IF_MISSING, nullptr, 0},
    {PAR_L1ENABLE, PAR_FORM_YESNO, nullptr, "NO", PAR_DEF_MEANING, nullptr, 0},
    {PAR_L2ENABLE, PAR_FORM_YESNO, nullptr, "NO", PAR_DEF_MEANING, nullptr, 0},
    {PAR_L3ENABLE, PAR_FORM_YESNO, nullptr, "NO", PAR_DEF_MEANING, nullptr, 0},
    {PAR_T1ENABLE, PAR_FORM_YESNO, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_IF0ENABLED, PAR_FORM_YESNO, nullptr, "YES", PAR_DEF_ALWAYS, nullptr, 0},
    // Anything but "FIXED" means DHCP.
    {PAR_IF0DHCP, PAR_FORM_CHOICE, "FIXED|DHCP", "FIXED", PAR_DEF_IF_MISSING, "FIXED", 0},
    {PAR_IF0DHCP_A, PAR_FORM_CHOICE, "Static|Dynamic", nullptr, PAR_DEF_NONE, nullptr, 0},
    // Anything but "REMOTE" is rewritten "LOCAL" at start.
    {PAR_IPMODE, PAR_FORM_CHOICE, "LOCAL|REMOTE", "LOCAL", PAR_DEF_IF_MISSING, "LOCAL", 0},
    {PAR_SETDIRECTSENDING, PAR_FORM_YESNO, nullptr, "YES", PAR_DEF_IF_MISSING, "YES", 0},
    {PAR_DIRECTSEND, PAR_FORM_YESNO, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_RAVPIPADDRESS, PAR_FORM_DOTTED, nullptr, "10.10.10.2", PAR_DEF_IF_MISSING, "10.10.10.2", 0},
    {PAR_RAVPMACADDRESS, PAR_FORM_MAC_HEX, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_RAVPIPNETMASK, PAR_FORM_DOTTED, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    // Written at start from the boot environment, so no fixed default.
    {PAR_IF0IPADDRESS, PAR_FORM_DOTTED, nullptr, nullptr, PAR_DEF_NONE, "10.10.10.253", 0},
    {PAR_IF0IPGATEWAY, PAR_FORM_DOTTED, nullptr, nullptr, PAR_DEF_NONE, "10.10.10.254", 0},
    {PAR_IF0IPNETMASK, PAR_FORM_DOTTED, nullptr, nullptr, PAR_DEF_NONE, "255.255.255.0", 0},
    {PAR_IF0IPADDRESS_A, PAR_FORM_DOTTED, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_IF0IPGATEWAY_A, PAR_FORM_DOTTED, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_IF0IPNETMASK_A, PAR_FORM_DOTTED, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_IF0MAC, PAR_FORM_MAC_COLON, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    // Missing or empty: no VLAN tag.
    {PAR_IF0VLANTAG, PAR_FORM_DECIMAL, nullptr, nullptr, PAR_DEF_NONE, "", 0},
    {PAR_IF0PRIORITYTAG, PAR_FORM_DECIMAL, nullptr, "0", PAR_DEF_MEANING, "", 0},
    // Missing: no DiffServ marking.
    {PAR_DIFFSERV_RTP, PAR_FORM_CHOICE, kOnOff, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_PHBCLASS_RTP, PAR_FORM_CHOICE, kPhbClasses, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_PHBAF_RTP, PAR_FORM_BITS6, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_DSCPUD_RTP, PAR_FORM_BITS6, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_IF0DIFFSERV, PAR_FORM_CHOICE, kOnOff, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_IF0PHBCLASS, PAR_FORM_CHOICE, kPhbClasses, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_IF0PHBAF, PAR_FORM_BITS6, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_IF0DSCPUD, PAR_FORM_BITS6, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    // "DISABLED" off, "DFDATTEN" on with mode word 0x920F, anything else on with 0x900F;
    // missing is on with 0x920F.
    {PAR_DUALFILTER, PAR_FORM_TEXT, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    // "DISABLED" off; anything else or missing on.
    {PAR_FAXECHOCAN, PAR_FORM_TEXT, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_NETWORK_JITTER, PAR_FORM_DECIMAL, nullptr, "20", PAR_DEF_IF_MISSING, nullptr, 0},
    {PAR_SETCONFIGTRACE, PAR_FORM_CHOICE, "ON|OFF", nullptr, PAR_DEF_NONE, nullptr, 0},
    // "ALAW" A-law, anything else mu-law; missing leaves A-law.
    {PAR_TDMSIDECODEC, PAR_FORM_CHOICE, "ALAW|ULAW", "ALAW", PAR_DEF_MEANING, nullptr, 0},
    {PAR_RESETCAUSE, PAR_FORM_CHOICE, "11|22|33|NO", nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_RESETCOUNT, PAR_FORM_HEX4, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    // Second digit 0..4 selects the history slot written next; missing selects slot 1.
    {PAR_RESET_CNT, PAR_FORM_DIGITS2, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_RESET_01, PAR_FORM_RESETLOG, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_RESET_02, PAR_FORM_RESETLOG, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_RESET_03, PAR_FORM_RESETLOG, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_RESET_04, PAR_FORM_RESETLOG, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_RESET_05, PAR_FORM_RESETLOG, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_UPGRADE, PAR_FORM_YESNO, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_UPGR_SERV, PAR_FORM_DOTTED, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_UPGR_FILENAME, PAR_FORM_TEXT, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_UPGR_METHOD, PAR_FORM_CHOICE, "TFTP|FTP", nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_UPGR_MODE, PAR_FORM_CHOICE, "FIXED|PASV", nullptr, PAR_DEF_NONE, nullptr, 0},
    // Missing: no web password.
    {PAR_PWVAL, PAR_FORM_DECIMAL, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_MAXCHNNUM, PAR_FORM_DECIMAL, nullptr, "30", PAR_DEF_MEANING, nullptr, 0},
    {PAR_MODEM1, PAR_FORM_BITS8, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_MODEM2, PAR_FORM_BITS8, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_MODEM3, PAR_FORM_BITS8, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_MODEM4, PAR_FORM_BITS8, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_PKTMACKEY, PAR_FORM_HEX8, nullptr, "4B56584D", PAR_DEF_MEANING, nullptr, 1},
    {PAR_MEDIA_DEFAULT_KEY, PAR_FORM_TEXT, nullptr, "NT-GUARDWORD-PRESETS-AB9", PAR_DEF_MEANING, nullptr, 1},
    {PAR_FTPUSER, PAR_FORM_TEXT, nullptr, "user", PAR_DEF_MEANING, nullptr, 0},
    {PAR_FTPPASSWD, PAR_FORM_TEXT, nullptr, "mulbrick", PAR_DEF_MEANING, nullptr, 1},
    {PAR_DLWAITSEC, PAR_FORM_DECIMAL, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_DLATTEMPTS, PAR_FORM_DECIMAL, nullptr, nullptr, PAR_DEF_NONE, nullptr, 0},
    {PAR_MEDIA_SHARED_KEY, PAR_FORM_TEXT, nullptr, "VOX-MIXTAPE-CORRIDOR-QN5", PAR_DEF_MEANING, nullptr, 1},
    {PAR_MNTPASSWORD, PAR_FORM_TEXT, nullptr, "quvan", PAR_DEF_MEANING, nullptr, 1},
    {PAR_TCPPASSWORD, PAR_FORM_TEXT, nullptr, "distantkolby", PAR_DEF_MEANING, nullptr, 1},
    {PAR_TCPPASSWORD2, PAR_FORM_TEXT, nullptr, "dkolbyq", PAR_DEF_MEANING, nullptr, 1},
    {PAR_SVCPASSWORD, PAR_FORM_TEXT, nullptr, "halfwaybox", PAR_DEF_MEANING, nullptr, 1},
    {PAR_SVCPASSWORD2, PAR_FORM_TEXT, nullptr, "hwbox", PAR_DEF_MEANING, nullptr, 1},
};

// Taken from the array itself, so a new row is counted without further change. Users of the header
// see the array without its size and cannot compute this themselves.
const u32 g_nParKeys = sizeof(g_aParKeys) / sizeof(g_aParKeys[0]);

namespace {

// True when v has exactly len characters, all from set. The length test also protects the loop:
// strchr finds the terminating zero of set as well, so a shorter text would otherwise pass at its
// end.
bool _parAllOf(const char* v, u32 len, const char* set)
{
    if (std::strlen(v) != len)
        return false;
    for (u32 i = 0; i < len; ++i)
        if (!std::strchr(set, v[i]))
            return false;
    return true;
}

// Wants at least one digit and nothing else: no sign, blank or point. Leading zeros pass, and
// there is no range check, so whoever converts the text must deal with large numbers.
bool _parDecimal(const char* v)
{
    if (!*v)
        return false;
    for (; *v; ++v)
        if (*v < '0' || *v > '9')
            return false;
    return true;
}

// Four parts of one to three digits, each at most 255, with single dots between them. Leading
// zeros pass and count as decimal, so "010" is 10.
bool _parDotted(const char* v)
{
    for (int part = 0; part < 4; ++part) {
        // At the end of the text this compares the terminating zero with the dot and returns, so a
        // text with too few parts is not read past its end.
        if (part > 0 && *v++ != '.')
            return false;
        u32 n = 0;
        int digits = 0;
        // Reading up to four digits lets a part that is too long be seen as such: "1234" stops
        // with digits at 4 and is refused below. It also keeps n at 9999 or less, so it cannot
        // overflow.
        while (*v >= '0' && *v <= '9' && digits < 4) {
            n = n * 10 + static_cast<u32>(*v++ - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || n > 255)
            return false;
    }
    // Refuses anything after the fourth part, such as another dot or a blank.
    return *v == '\0';
}

// Compares v with each whole entry between the bars, case-sensitive. For "NO" in "YES|NO", the
// first entry has length 3 and is passed over, the second has length 2 and matches. Comparing
// lengths first keeps a beginning such as "DHC" from passing for "DHCP".
bool _parChoice(const char* v, const char* choices)
{
    size_t len = std::strlen(v);
    for (const char* c = choices; c;) {
        const char* bar = std::strchr(c, '|');
        size_t n = bar ? static_cast<size_t>(bar - c) : std::strlen(c);
        if (n == len && std::strncmp(c, v, n) == 0)
            return true;
        // The last entry has no bar behind it, so c becomes null and the loop ends.
        c = bar ? bar + 1 : nullptr;
    }
    return false;
}

// Six pairs of lower-case hex digits with five colons make 17 characters.
bool _parMacColon(const char* v)
{
    static const char kHex[] = "0123456789abcdef";
    if (std::strlen(v) != 17)
        return false;
    for (int i = 0; i < 17; ++i) {
        // Counting from 0, the colons stand at 2, 5, 8, 11 and 14, the places where i % 3 is 2;
        // all others must be hex digits.
        if (i % 3 == 2 ? v[i] != ':' : !std::strchr(kHex, v[i]))
            return false;
    }
    return true;
}

} // namespace

// The result points into the constant table: it stays valid for the life of the program and must
// not be freed. A null name gives null, which the functions below rely on.
const ParKeyInfo* par_FindKey(const char* name)
{
    if (!name)
        return nullptr;
    for (u32 i = 0; i < g_nParKeys; ++i)
        if (std::strcmp(g_aParKeys[i].name, name) == 0)
            return &g_aParKeys[i];
    return nullptr;
}

// Does not look at defaultUse, so it returns values that are written at start as well as those a
// missing key merely stands for. Null does not tell an unknown key from one without a default.
const char* par_DefaultValue(const char* name)
{
    const ParKeyInfo* k = par_FindKey(name);
    return k ? k->defaultValue : nullptr;
}

bool par_ValueFitsForm(const char* name, const char* value)
{
    // Checked before the key is looked up, so null and overlong values are refused for unknown
    // keys too.
    if (!value || std::strlen(value) > CONFIG_MAX_TEXT)
        return false;
    const ParKeyInfo* k = par_FindKey(name);
    if (!k)
        return true;
    // There is no default label, so a compiler can warn when a new form has no case here; such a
    // form would end at the final return and refuse all values.
    switch (k->form) {
    case PAR_FORM_TEXT:
        return true;
    case PAR_FORM_YESNO:
        return _parChoice(value, "YES|NO");
    case PAR_FORM_CHOICE:
        return _parChoice(value, k->choices);
    case PAR_FORM_DOTTED:
        return _parDotted(value);
    case PAR_FORM_DECIMAL:
        return _parDecimal(value);
    case PAR_FORM_MAC_HEX:
        return _parAllOf(value, 12, "0123456789abcdef");
    case PAR_FORM_MAC_COLON:
        return _parMacColon(value);
    case PAR_FORM_HEX4:
        return _parAllOf(value, 4, "0123456789abcdef");
    // Unlike the other hex forms, this one takes upper-case digits as well.
    case PAR_FORM_HEX8:
        return _parAllOf(value, 8, "0123456789abcdefABCDEF");
    case PAR_FORM_BITS6:
        return _parAllOf(value, 6, "01");
    case PAR_FORM_BITS8:
        return _parAllOf(value, 8, "01");
    case PAR_FORM_DIGITS2:
        return _parAllOf(value, 2, "0123456789");
    case PAR_FORM_RESETLOG:
        // The length is tested first so that places 24 and 25 exist. Just the two blanks are
        // checked, not the time text before them, and the reason may be empty, since 26 characters
        // are enough.
        return std::strcmp(value, "NO") == 0 || (std::strlen(value) >= 26 && value[24] == ' ' && value[25] == ' ');
    }
    return false;
}

// A key that is not in the table counts as not hidden, so a new secret key needs a row with hidden
// set to 1 to stay out of the views.
bool ConfigIsHiddenKey(const char* name)
{
    const ParKeyInfo* k = par_FindKey(name);
    return k && k->hidden;
}
