// The keys of the parameter store: every setting of the board that outlives a restart, with
// the form of its value and its default. Keys are case-sensitive; values are texts of at
// most 99 characters, and an emptied key is a deleted one.
#ifndef VEXA_PLATFORM_PARAM_KEYS_H
#define VEXA_PLATFORM_PARAM_KEYS_H

#include "platform/types.h"

// Trace switches ("YES" on, anything else off).
inline constexpr char PAR_BTENABLE[] = "BTENABLE";
inline constexpr char PAR_L1ENABLE[] = "L1ENABLE";
inline constexpr char PAR_L2ENABLE[] = "L2ENABLE";
inline constexpr char PAR_L3ENABLE[] = "L3ENABLE";
inline constexpr char PAR_T1ENABLE[] = "T1ENABLE";

// Own network interface and registration mode.
inline constexpr char PAR_IF0ENABLED[] = "IF0ENABLED";
inline constexpr char PAR_IF0DHCP[] = "IF0DHCP";
inline constexpr char PAR_IF0DHCP_A[] = "IF0DHCP_A";
inline constexpr char PAR_IPMODE[] = "IPMODE";
inline constexpr char PAR_SETDIRECTSENDING[] = "SETDIRECTSENDING";
inline constexpr char PAR_DIRECTSEND[] = "DIRECTSEND";

// The main control board.
inline constexpr char PAR_RAVPIPADDRESS[] = "RAVPIPADDRESS";
inline constexpr char PAR_RAVPMACADDRESS[] = "RAVPMACADDRESS";
inline constexpr char PAR_RAVPIPNETMASK[] = "RAVPIPNETMASK";

// Own addresses: configured, and (_A) in use.
inline constexpr char PAR_IF0IPADDRESS[] = "IF0IPADDRESS";
inline constexpr char PAR_IF0IPGATEWAY[] = "IF0IPGATEWAY";
inline constexpr char PAR_IF0IPNETMASK[] = "IF0IPNETMASK";
inline constexpr char PAR_IF0IPADDRESS_A[] = "IF0IPADDRESS_A";
inline constexpr char PAR_IF0IPGATEWAY_A[] = "IF0IPGATEWAY_A";
inline constexpr char PAR_IF0IPNETMASK_A[] = "IF0IPNETMASK_A";
inline constexpr char PAR_IF0MAC[] = "IF0MAC";
inline constexpr char PAR_IF0VLANTAG[] = "IF0VLANTAG";
inline constexpr char PAR_IF0PRIORITYTAG[] = "IF0PRIORITYTAG";

// DiffServ marking of voice packets, and its copies.
inline constexpr char PAR_DIFFSERV_RTP[] = "DIFFSERV_RTP";
inline constexpr char PAR_PHBCLASS_RTP[] = "PHBCLASS_RTP";
inline constexpr char PAR_PHBAF_RTP[] = "PHBAF_RTP";
inline constexpr char PAR_DSCPUD_RTP[] = "DSCPUD_RTP";
inline constexpr char PAR_IF0DIFFSERV[] = "IF0DIFFSERV";
inline constexpr char PAR_IF0PHBCLASS[] = "IF0PHBCLASS";
inline constexpr char PAR_IF0PHBAF[] = "IF0PHBAF";
inline constexpr char PAR_IF0DSCPUD[] = "IF0DSCPUD";

// DSP options.
inline constexpr char PAR_DUALFILTER[] = "DUALFILTER";
inline constexpr char PAR_FAXECHOCAN[] = "FAXECHOCAN";
inline constexpr char PAR_NETWORK_JITTER[] = "NETWORK_JITTER";
inline constexpr char PAR_SETCONFIGTRACE[] = "SETCONFIGTRACE";
inline constexpr char PAR_TDMSIDECODEC[] = "TDMSIDECODEC";

// Restarts: cause, count and the five-slot history.
inline constexpr char PAR_RESETCAUSE[] = "RESETCAUSE";
inline constexpr char PAR_RESETCOUNT[] = "RESETCOUNT";
inline constexpr char PAR_RESET_CNT[] = "RESET_CNT";
inline constexpr char PAR_RESET_01[] = "RESET_01";
inline constexpr char PAR_RESET_02[] = "RESET_02";
inline constexpr char PAR_RESET_03[] = "RESET_03";
inline constexpr char PAR_RESET_04[] = "RESET_04";
inline constexpr char PAR_RESET_05[] = "RESET_05";

// The pending upgrade order.
inline constexpr char PAR_UPGRADE[] = "UPGRADE";
inline constexpr char PAR_UPGR_SERV[] = "UPGR_SERV";
inline constexpr char PAR_UPGR_FILENAME[] = "UPGR_FILENAME";
inline constexpr char PAR_UPGR_METHOD[] = "UPGR_METHOD";
inline constexpr char PAR_UPGR_MODE[] = "UPGR_MODE";

// Management.
inline constexpr char PAR_PWVAL[] = "$PWVAL";
inline constexpr char PAR_MAXCHNNUM[] = "MAXCHNNUM";
inline constexpr char PAR_MODEM1[] = "MODEM1";
inline constexpr char PAR_MODEM2[] = "MODEM2";
inline constexpr char PAR_MODEM3[] = "MODEM3";
inline constexpr char PAR_MODEM4[] = "MODEM4";

// The packet protocol's 32-bit system key, shared by all boards of an installation. Secret:
// never printed and left out of every generic key view.
inline constexpr char PAR_PKTMACKEY[] = "PKTMACKEY";

// The media key texts from which the voice path derives its encryption keys; they must
// equal the texts of the main board. Secret like the system key.
inline constexpr char PAR_MEDIA_DEFAULT_KEY[] = "MEDIAKEY_DEFAULT";
inline constexpr char PAR_MEDIA_SHARED_KEY[] = "MEDIAKEY_SHARED";

// The maintenance console's password and the remote-maintenance access and stop codes.
// Secret like the system key: never printed, left out of every generic key view.
inline constexpr char PAR_MNTPASSWORD[] = "MNTPASSWORD";
inline constexpr char PAR_TCPPASSWORD[] = "TCPPASSWORD";
inline constexpr char PAR_TCPPASSWORD2[] = "TCPPASSWORD2";
inline constexpr char PAR_SVCPASSWORD[] = "SVCPASSWORD";
inline constexpr char PAR_SVCPASSWORD2[] = "SVCPASSWORD2";
// Login of the firmware download's FTP client: the user word (sent with the board's MAC
// address) and the password. The password is secret like the system key.
inline constexpr char PAR_FTPUSER[] = "FTPUSER";
inline constexpr char PAR_FTPPASSWD[] = "FTPPASSWD";
// Schedule of the firmware downloads, for tests: seconds in place of the 30 s waits (the
// pauses between attempts are one such wait for TFTP and two for FTP), and the number of
// attempts. Missing: 30 s, 10 TFTP and 3 FTP attempts.
inline constexpr char PAR_DLWAITSEC[] = "DLWAITSEC";
inline constexpr char PAR_DLATTEMPTS[] = "DLATTEMPTS";

// Form of a key's value.
enum ParForm : u8 {
    PAR_FORM_TEXT,      // free text
    PAR_FORM_YESNO,     // "YES" or "NO"
    PAR_FORM_CHOICE,    // one of the texts listed in choices
    PAR_FORM_DOTTED,    // IPv4 address in dotted-decimal text
    PAR_FORM_DECIMAL,   // decimal number
    PAR_FORM_MAC_HEX,   // 12 lower-case hex digits, no separators
    PAR_FORM_MAC_COLON, // "%02x:%02x:%02x:%02x:%02x:%02x"
    PAR_FORM_HEX4,      // 4 lower-case hex digits
    PAR_FORM_HEX8,      // 8 hex digits
    PAR_FORM_BITS6,     // six '0'/'1' characters
    PAR_FORM_BITS8,     // eight '0'/'1' characters
    PAR_FORM_DIGITS2,   // two decimal digits
    PAR_FORM_RESETLOG,  // 24-character time text, two blanks, reason text
};

// When the key's default is written.
enum ParDefaultUse : u8 {
    PAR_DEF_NONE,       // no default is written (missing has the meaning given in the form)
    PAR_DEF_IF_MISSING, // written at start when the key is missing
    PAR_DEF_ALWAYS,     // written at every start
    PAR_DEF_MEANING,    // never written: the value a missing key stands for
};

struct ParKeyInfo {
    const char* name;
    ParForm form;
    const char* choices;      // PAR_FORM_CHOICE: the texts separated by '|'; else null
    const char* defaultValue; // null when the key has none
    ParDefaultUse defaultUse;
    const char* factoryValue; // written by the factory reset; "" empties; null = untouched
    u8 hidden;                // 1: left out of generic key views
};

// The table of all keys, in the order above.
extern const ParKeyInfo g_aParKeys[];
extern const u32 g_nParKeys;

// The table entry of a key (exact, case-sensitive), or null for a key not in the table.
const ParKeyInfo* par_FindKey(const char* name);

// The key's default, or null when it has none (or is not a known key).
const char* par_DefaultValue(const char* name);

// True when value has the canonical form of the key (unknown keys accept any text).
bool par_ValueFitsForm(const char* name, const char* value);

#endif
