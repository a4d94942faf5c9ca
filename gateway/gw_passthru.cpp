// The prepared DSP commands and their senders. Rows are written as compact descriptions
// (level, class, type, function code, words) and expanded once into the table of commands;
// every send patches a copy of its row, nothing patches the table.
#include "gateway/gw_passthru.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "gateway/gw_chan.h"
#include "gateway/gw_params.h"
#include "gateway/gw_port_state.h"
#include "gateway/board_cmds.h"
#include "vdsp/ut_log.h"
#include "vdsp/vcore.h"
#include "vdsp/vdsp_api.h"

#define PT_LOG(level, ...) UT_LOG(UT_MOD_APP, level, __VA_ARGS__)

// Goes with each device-level send as the target id; connection-level sends pass a connection id
// instead.
u32 g_uiDevID = 0;
u8 g_ud_dir = 1;
// One flag for all ports: SetBchannelLoopBack sets it and ReSetBchannelLoopBack clears it,
// whichever port is named.
u8 loop_back_mode = 0;

// -140 up to index 20, then 10 more per index to 0 at 34, and 60 from index 40 on.
// clang-format off
#define GAIN_ROW                                                                                  \
    {-140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, \
     -140, -140, -140, -140, -140, -130, -120, -110, -100, -90,  -80,  -70,  -60,  -50,  -40,  -30,  \
     -20,  -10,  0,    10,   20,   30,   40,   50,   60,   60,   60,   60,   60,   60,   60,   60}
// clang-format on
const i16 g_GainLevel[PASSTHRU_GAIN_LEVELS] = GAIN_ROW;
// Transmit gains are looked up here, receive and EC gains in g_GainLevel. Both tables hold the
// same values and take the same index, so one range check (gainIndexOk) serves both.
const i16 g_GainTxLevel[PASSTHRU_GAIN_LEVELS] = GAIN_ROW;

namespace {

constexpr u16 kFlags = 0x000B;
constexpr u16 kDeviceChannel = 0xFFFF;
// The longest row has 39 words. With 40 words a command is 8 + 80 = 88 bytes, which still fits its
// one-byte length.
constexpr u8 kMaxWords = 40;

// Port words are read, changed and stored by main, fax and console threads.
std::mutex s_portLock;

// A command in short form. The device flag only decides the channel field in expand; whether the
// command goes out at device or connection level is decided by the function that sends it. Words
// left out of a row's list are zero but still count towards the length given by count.
struct Row {
    u8 device; // 1 device level
    u8 cls;
    u8 type;
    u16 fcode;
    u8 count;    // parameter words
    // Rows 88 and 89 need this: their 14 and 10 bytes go out unpadded, where the rule for 0 would
    // give 16 and 12.
    u8 areaSize; // 0: the command's length padded to 4
    u16 words[kMaxWords];
};

constexpr u8 C = 0, D = 1;

// Rows 25, 26, 38 and 61 and the key words of 78 are an example configuration that is
// never sent: neutral zero words of the stated counts.
const Row kRows[PASSTHRU_ROWS] = {
    /* 0 */ {C, 0xC2, 0x74, 0x0E01, 1, 0, {0x0001}},
    /* 1 */ {C, 0xC2, 0x74, 0x0E01, 1, 0, {0x0000}},
    /* 2 */ {C, 0xC2, 0x74, 0x0E00, 1, 0, {0x0001}},
    /* 3 */ {C, 0xC2, 0x74, 0x0E00, 1, 0, {0x0000}},
    /* 4 */ {C, 0xC2, 0x74, 0x00FB, 1, 0, {0x0001}},
    /* 5 */ {C, 0xC2, 0x74, 0x00FB, 1, 0, {0x0000}},
    /* 6 */ {C, 0x02, 0x00, 0x8000, 7, 0, {0x0001, 0x0080, 0x0000, 0x0000, 0x0000, 0x3412, 0x7856}},
    /* 7 */ {C, 0x02, 0x00, 0x8000, 1, 0, {0x0000}},
    /* 8 */ {C, 0x02, 0x00, 0x8001, 5, 0, {0x1432, 0x3C00, 0x0004, 0x0000, 0x0001}},
    /* 9 */ {C, 0x02, 0x00, 0x8001, 5, 0, {0x143A, 0x3C00, 0x0004, 0x0000, 0x0001}},
    /* 10 */ {C, 0x02, 0x00, 0x8001, 5, 0, {0x1432, 0xBC00, 0x0004, 0x0000, 0x0001}},
    /* 11 */ {C, 0x02, 0x00, 0x8092, 1, 0, {0x0000}},
    /* 12 */ {C, 0x02, 0x00, 0x8092, 1, 0, {0x0101}},
    /* 13 */ {C, 0x02, 0x00, 0x8000, 1, 0, {0x0007}},
    /* 14 */ {C, 0x02, 0x00, 0x8000, 1, 0, {0x0000}},
    /* 15 */ {C, 0x02, 0x00, 0x80B1, 1, 0, {0x0001}},
    /* 16 */ {C, 0x02, 0x00, 0x80B1, 1, 0, {0x0000}},
    /* 17 */ {C, 0x02, 0x00, 0x8002, 2, 0, {0x0001, 0x0000}},
    /* 18 */ {D, 0x06, 0x00, 0x9310, 0, 0, {}},
    /* 19 */ {D, 0x06, 0x00, 0x9312, 3, 0, {0x0000, 0x0002, 0x0000}},
    /* 20 */ {D, 0x06, 0x00, 0x9312, 3, 0, {0x0000, 0x0003, 0x0000}},
    // The MAC 01:00:5E:14:13:32 as six raw bytes behind word 0.
    /* 21 */ {D, 0x06, 0x00, 0x0111, 4, 0, {0x0000, 0x0001, 0x145E, 0x3213}},
    /* 22 */ {D, 0x05, 0x00, 0x0000, 0, 0, {}},
    /* 23 */ {D, 0x06, 0x00, 0x0111, 4, 0, {0x0000, 0x0001, 0x145E, 0x2713}},
    /* 24 */ {C, 0x02, 0x00, 0x9002, 3, 0, {0x0000, 0xE000, 0x0100}},
    /* 25 */ {C, 0x02, 0x00, 0x9010, 10, 0, {}},
    /* 26 */ {C, 0x02, 0x00, 0x9000, 15, 0, {}},
    /* 27 */ {D, 0x06, 0x01, 0x0702, 0, 0, {}},
    /* 28 */ {D, 0x06, 0x01, 0x0703, 1, 0, {0x0009}},
    /* 29 */ {D, 0x06, 0x01, 0x0706, 1, 0, {0x0009}},
    /* 30 */ {D, 0x06, 0x00, 0x0701, 3, 0, {0x0005, 0x0001, 0x0000}},
    /* 31 */ {D, 0x06, 0x00, 0x0701, 3, 0, {0x0001, 0x0000, 0x0000}},
    /* 32 */ {D, 0x06, 0x00, 0x0701, 3, 0, {0x0010, 0x0000, 0x0000}},
    /* 33 */
    {D,
     0x06,
     0x00,
     0x0706,
     13,
     0,
     {0x0901, 0x0001, 0x0002, 0x0000, 0xFFFF, 0x0000, 0x1770, 0x0000, 0x9C40, 0x0001, 0x0005, 0x0001, 0x0000}},
    /* 34 */ {D, 0x06, 0x00, 0x0424, 2, 0, {0x01FF, 0x0001}},
    /* 35 */ {C, 0x02, 0x00, 0x8006, 1, 0, {0x9007}},
    /* 36 */ {C, 0x02, 0x00, 0x8006, 1, 0, {0x0000}},
    /* 37 */ {C, 0x02, 0x00, 0x8002, 1, 0, {0x0032}},
    /* 38 */ {C, 0x02, 0x00, 0x8200, 34, 0, {}},
    /* 39 */ {C, 0x02, 0x00, 0x8012, 1, 0, {0x0001}},
    /* 40 */ {C, 0x02, 0x00, 0x8012, 1, 0, {0x0000}},
    /* 41 */ {D, 0x06, 0x00, 0x0425, 1, 0, {0x0001}},
    /* 42 */ {D, 0x06, 0x01, 0x0031, 0, 0, {}},
    /* 43 */ {C, 0x02, 0x00, 0x8008, 1, 0, {0x0000}},
    /* 44 */ {C, 0xC2, 0x74, 0x0803, 1, 0, {0x0001}},
    /* 45 */ {C, 0xC2, 0x74, 0x0803, 1, 0, {0x0000}},
    /* 46 */ {C, 0xC2, 0x74, 0x0802, 1, 0, {0x0001}},
    /* 47 */ {C, 0xC2, 0x74, 0x0802, 1, 0, {0x0000}},
    /* 48 */ {C, 0xC2, 0x74, 0x1010, 1, 0, {0x0001}},
    /* 49 */ {C, 0xC2, 0x74, 0x1011, 1, 0, {0x0001}},
    /* 50 */ {C, 0xC2, 0x74, 0x1012, 1, 0, {0x0001}},
    /* 51 */ {C, 0x02, 0x00, 0x9404, 1, 0, {0x0001}},
    /* 52 */ {C, 0x02, 0x00, 0x9400, 2, 0, {0x0401, 0x0402}},
    /* 53 */ {C, 0x02, 0x00, 0x805B, 1, 0, {0x0017}},
    /* 54 */ {C, 0x02, 0x00, 0x805B, 1, 0, {0x0057}},
    /* 55 */ {C, 0x02, 0x00, 0x8002, 1, 0, {0x0030}},
    /* 56 */ {C, 0x02, 0x00, 0x8002, 1, 0, {0x0031}},
    /* 57 */ {D, 0xC2, 0x74, 0x00EC, 1, 0, {0x0001}},
    /* 58 */ {D, 0xC2, 0x74, 0x00EC, 1, 0, {0x0000}},
    /* 59 */ {C, 0xC2, 0x74, 0x00FB, 1, 0, {0x0001}},
    /* 60 */ {C, 0xC2, 0x74, 0x00FB, 1, 0, {0x0000}},
    /* 61 */ {C, 0x02, 0x00, 0x8046, 39, 0, {}},
    /* 62 */
    {D, 0x06, 0x00, 0x9332, 10, 0, {0x01FF, 0x011F, 0x0004, 0x001C, 0x0014, 0x001C, 0x0008, 0x001C, 0x0018, 0x001C}},
    /* 63 */ {D, 0x06, 0x00, 0x9331, 3, 0, {0x0000, 0x0001, 0x0001}},
    /* 64 */ {D, 0x06, 0x00, 0x9330, 4, 0, {0x0000, 0x0001, 0x001F, 0x0000}},
    /* 65 */ {D, 0x06, 0x00, 0x0702, 3, 0, {0x0000, 0x0000, 0x0000}},
    /* 66 */ {D, 0x06, 0x00, 0x0703, 4, 0, {0x0009, 0x0000, 0x0000, 0x0000}},
    /* 67 */ {D, 0x06, 0x00, 0x0701, 3, 0, {0x0001, 0x0000, 0x0000}},
    /* 68 */ {D, 0x06, 0x00, 0x0706, 1, 0, {0x0009}},
    /* 69 */ {C, 0x02, 0x00, 0x8034, 6, 0, {0x0012, 0x0050, 0x0028, 0x0140, 0x003C, 0x0006}},
    /* 70 */ {C, 0x02, 0x00, 0x8021, 7, 0, {0x0030, 0x0028, 0x000A, 0x0000, 0x0012, 0x0028, 0x000A}},
    /* 71 */ {C, 0x02, 0x00, 0x8090, 6, 0, {0x0014, 0x00C8, 0x0028, 0x2710, 0x0000, 0x01F4}},
    /* 72 */ {C, 0x02, 0x00, 0x805B, 1, 0, {0x0057}},
    /* 73 */ {C, 0x02, 0x00, 0x805B, 1, 0, {0x0056}},
    /* 74 */ {C, 0x02, 0x00, 0x805B, 1, 0, {0x0001}},
    /* 75 */ {C, 0x02, 0x00, 0x805B, 1, 0, {0x0017}},
    /* 76 */ {D, 0x06, 0x01, 0x0025, 0, 0, {}},
    /* 77 */ {C, 0x02, 0x00, 0x8200, 5, 0, {0x8812, 0x0000, 0x0070, 0x0070, 0x28A0}},
    /* 78 */ {C, 0x02, 0x00, 0x8201, 38, 84, {0x0800}},
    /* 79 */ {C, 0x02, 0x00, 0x80E3, 1, 0, {0x0000}},
    /* 80 */ {C, 0x02, 0x00, 0x8006, 1, 0, {0x9487}},
    /* 81 */ {C, 0x02, 0x00, 0x8090, 6, 0, {0x003C, 0x003C, 0x003C, 0x2710, 0x0000, 0x01F4}},
    /* 82 */ {C, 0x02, 0x00, 0x8090, 6, 0, {0x0028, 0x0028, 0x0028, 0x2710, 0x0000, 0x01F4}},
    /* 83 */ {D, 0x06, 0x00, 0x0013, 1, 0, {0x0005}},
    /* 84 */ {C, 0x02, 0x00, 0x80E3, 1, 0, {0x900F}},
    /* 85 */ {C, 0x02, 0x00, 0x80E3, 1, 0, {0x0000}},
    /* 86 */ {C, 0x02, 0x00, 0x8091, 1, 0, {0x900B}},
    /* 87 */ {C, 0x02, 0x00, 0x8085, 1, 0, {0x0070}},
    /* 88 */ {C, 0x02, 0x00, 0x8003, 3, 14, {0x2300, 0x00FF, 0x0000}},
    /* 89 */ {C, 0x02, 0x00, 0x8026, 1, 10, {0x000A}},
    /* 90 */ {C, 0x02, 0x00, 0x8002, 2, 0, {0x0001, 0x0000}},
};

// Rows 0 and 1 carry an example redirection target's headers (52 and 24 bytes of
// command): zero words until the console's "redir" sets a real one.
const Row kRedirect[PASSTHRU_REDIRECT_ROWS] = {
    {D, 0xC2, 0x78, 0x0004, 22, 0, {}},
    {D, 0xC2, 0x78, 0x0001, 8, 0, {}},
    {C, 0xC2, 0x74, 0x00FB, 1, 0, {0x0001}},
};

// Connection-level gain commands and the roll-over counter command.
const Row kGainCmd = {C, 0x02, 0x00, 0x8005, 2, 0, {0x0000, 0x0000}};
const Row kECGainCmd = {C, 0x02, 0x00, 0x8008, 1, 0, {0x0000}};
const Row kRocCmd = {D, 0x02, 0x00, 0x80E8, 2, 0, {0x0000, 0x0000}};

// Builds the full command from a row. Two lengths come out of it: the command's own length counts
// header and words, while the message's length and areaSize count the padded area. Row 6 has 7
// words, so its command length is 8 + 14 = 22 and its area 24. The words start at byte 8 of the
// area, which is where PassThru_SetWord and PassThru_GetWord look for them.
PassThruCmd expand(const Row& r)
{
    PassThruCmd out;
    // Clearing first makes the padding bytes, the spare field and the unused end of the area zero,
    // so no stack contents go out with a command.
    std::memset(&out, 0, sizeof out);
    u32 len = 8u + 2u * r.count;
    // Rounds up to a multiple of 4: 10 becomes 12, 22 becomes 24, and 52 stays 52.
    u32 area = r.areaSize ? r.areaSize : (len + 3u) & ~3u;
    out.flags = kFlags;
    out.length = (u16)area;
    out.channel = r.device ? kDeviceChannel : 0;
    out.areaSize = area;
    MspCommand cmd;
    std::memset(&cmd, 0, sizeof cmd);
    cmd.length = (u8)len;
    cmd.index = 0; // the library stamps it
    cmd.type = r.type;
    cmd.cls = r.cls;
    cmd.fcode = r.fcode;
    // Words are stored low byte first, whatever the CPU's byte order. In row 21 the words 0x0001,
    // 0x145E, 0x3213 become the bytes 01 00 5E 14 13 32, which is the MAC in its normal order.
    for (u8 i = 0; i < r.count; i++) {
        cmd.params[2 * i] = (u8)r.words[i];
        cmd.params[2 * i + 1] = (u8)(r.words[i] >> 8);
    }
    std::memcpy(out.area, &cmd, sizeof cmd);
    return out;
}

// The table, built once from the rows before main runs.
PassThruCmd s_rows[PASSTHRU_ROWS];
// Runs during static initialization, after s_rows and before the two gain commands below, in order
// of declaration. A static initializer in another source file has no such order towards it and
// could still find the table zeroed, so rows may be read only once main has started.
[[maybe_unused]] const bool s_rowsBuilt = [] {
    for (u8 i = 0; i < PASSTHRU_ROWS; i++)
        s_rows[i] = expand(kRows[i]);
    return true;
}();

// The one way out to the library for both levels. A null command or one larger than the area limit
// is refused before the library is called.
i32 send(u32 id, u8 level, const PassThruCmd* cmd)
{
    if (!cmd || cmd->areaSize > PASSTHRU_AREA_MAX)
        return VDSP_STATUS_INVALID_PARAM;
    // The message points into the caller's command instead of holding a copy, so the command must
    // live until the call returns. The senders below pass a local copy, so a write through this
    // pointer, such as the index stamp, cannot reach the shared table.
    GtlMsg m{cmd->flags, cmd->length, cmd->channel, cmd->spare, cmd->areaSize, const_cast<u8*>(cmd->area)};
    return VDSP_PassThru(id, level, &m, nullptr, nullptr, nullptr);
}

bool gainIndexOk(u8 gain) { return gain < PASSTHRU_GAIN_LEVELS; }

// Sends a row with its first count words replaced; the later words keep what PassThru_GetRow gave
// them. The caller's words go in last and so win over kept words and settings. Row 19 has 3 words:
// two given words leave word 2 at 0, while four are refused and nothing is sent. With count 0,
// words may be null.
i32 sendWords(bool device, u32 conId, u8 row, const u16* words, u8 count)
{
    PassThruCmd cmd;
    if (!PassThru_GetRow(row, &cmd) || (count && !words))
        return VDSP_STATUS_INVALID_PARAM;
    for (u8 i = 0; i < count; i++)
        if (!PassThru_SetWord(&cmd, i, words[i]))
            return VDSP_STATUS_INVALID_PARAM;
    return device ? PassThru_SendDevice(&cmd) : PassThru_SendConn(conId, &cmd);
}

} // namespace

// Read-only view of the table for other files. It shows the plain rows, without kept words,
// settings or port values; PassThru_GetRow adds the first two and PassThru_PatchForPort all three.
const PassThruCmd (&g_stPassThruCmds)[PASSTHRU_ROWS] = s_rows;
const PassThruCmd g_stConDevGainCmd = expand(kGainCmd);
const PassThruCmd g_stConDevECGainCmd = expand(kECGainCmd);

namespace {
// The kept words: a few at most (the console patches rows 35, 43 and 70).
struct KeptWord {
    // Row and word number together are the key: PassThru_KeepWord holds at most one entry for each
    // pair.
    u8 row, n;
    u16 value;
};
// Guards the kept words of the table and those of the redirection rows further down.
std::mutex s_keptLock;
KeptWord s_kept[16];
size_t s_keptCount = 0;
} // namespace

// Stores a word that PassThru_GetRow will put into every later copy of the row. A second value for
// the same row and word replaces the first, so it works even when the list is full; only a new
// pair is then refused. Entries are never removed, so a kept word lasts until the process ends.
bool PassThru_KeepWord(u8 row, u8 n, u16 value)
{
    if (row >= PASSTHRU_ROWS)
        return false;
    // Tries the word on a throwaway copy, so that a word number beyond the row's length is refused
    // here and never takes up an entry.
    PassThruCmd probe = g_stPassThruCmds[row];
    if (!PassThru_SetWord(&probe, n, value))
        return false;
    std::lock_guard<std::mutex> g(s_keptLock);
    for (size_t i = 0; i < s_keptCount; i++)
        if (s_kept[i].row == row && s_kept[i].n == n) {
            s_kept[i].value = value;
            return true;
        }
    if (s_keptCount == sizeof s_kept / sizeof s_kept[0])
        return false;
    s_kept[s_keptCount++] = {row, n, value};
    return true;
}

// Gives the caller its own copy of a row, built in layers: the table's words, then the kept words,
// then the settings. Later layers win, so for the two rows tested at the end a setting replaces a
// kept word at the same place.
bool PassThru_GetRow(u8 row, PassThruCmd* out)
{
    if (row >= PASSTHRU_ROWS || !out)
        return false;
    *out = g_stPassThruCmds[row];
    {
        std::lock_guard<std::mutex> g(s_keptLock);
        for (size_t i = 0; i < s_keptCount; i++)
            if (s_kept[i].row == row)
                PassThru_SetWord(out, s_kept[i].n, s_kept[i].value);
    }
    // Without a NETWORK_JITTER value read from the configuration the row's own word stays; the
    // default of 20 in g_wNetJitter is not applied.
    if (row == PT_JITTER_ADAPTIVE && g_bNetJitterSet)
        PassThru_SetWord(out, 2, g_wNetJitter);
    // With the dual filter disabled, word 0 stays as the table or a kept word left it.
    if (row == PT_ECHO2_ON && g_DualFilterEnabled)
        PassThru_SetWord(out, 0, g_wDualFilterMode);
    return true;
}

namespace {
// Kept words of the redirection rows, by row and word (bit n of the mask: word n kept).
constexpr u8 kRedirectWordsMax = 22;
u16 s_redirWord[PASSTHRU_REDIRECT_ROWS][kRedirectWordsMax];
// A mask is needed because 0 is a valid kept value and could not be told from a word never set.
// The 22 possible words use bits 0 to 21.
u32 s_redirKept[PASSTHRU_REDIRECT_ROWS];
} // namespace

// Keeps one word of a redirection row for later sends. There is one slot for each word, so this
// store cannot fill up, and a repeated call overwrites the earlier value.
bool PassThru_KeepRedirectWord(u8 row, u8 n, u16 value)
{
    if (row >= PASSTHRU_REDIRECT_ROWS || n >= kRedirectWordsMax)
        return false;
    // The general limit of 22 words fits only row 0. The trial on a copy applies the row's own
    // length: row 1 takes words 0 to 7, row 2 only word 0.
    PassThruCmd probe = expand(kRedirect[row]);
    if (!PassThru_SetWord(&probe, n, value))
        return false;
    std::lock_guard<std::mutex> g(s_keptLock);
    s_redirWord[row][n] = value;
    s_redirKept[row] |= 1u << n;
    return true;
}

// Expands the row afresh on each call and lays the kept words over it. The lock is held for the
// whole loop, so no word changes while the copy is being filled.
bool PassThru_GetRedirect(u8 row, PassThruCmd* out)
{
    if (row >= PASSTHRU_REDIRECT_ROWS || !out)
        return false;
    *out = expand(kRedirect[row]);
    std::lock_guard<std::mutex> g(s_keptLock);
    for (u8 n = 0; n < kRedirectWordsMax; n++)
        if (s_redirKept[row] & (1u << n))
            PassThru_SetWord(out, n, s_redirWord[row][n]);
    return true;
}

// Changes one parameter word in a caller's copy and never lengthens the command; false means that
// nothing was written.
bool PassThru_SetWord(PassThruCmd* cmd, u8 n, u16 value)
{
    // Word n ends at byte 2n + 10, and area[0] is the command's length. A one-word command is 10
    // bytes long, so word 0 passes (10) and word 1 fails (12). The areaSize test also holds when
    // the length byte claims more than the area has.
    if (!cmd || 2u * n + 10u > cmd->area[0] || 2u * n + 10u > cmd->areaSize)
        return false;
    cmd->area[8 + 2 * n] = (u8)value;
    cmd->area[9 + 2 * n] = (u8)(value >> 8);
    return true;
}

// Reads a word back with the same bounds and byte order as PassThru_SetWord. On failure the
// caller's value is left untouched.
bool PassThru_GetWord(const PassThruCmd* cmd, u8 n, u16* value)
{
    if (!cmd || !value || 2u * n + 10u > cmd->area[0] || 2u * n + 10u > cmd->areaSize)
        return false;
    *value = (u16)(cmd->area[8 + 2 * n] | cmd->area[9 + 2 * n] << 8);
    return true;
}

// Copies a row and fills in the values that belong to a port; these win over kept words and
// settings. For the tone rows it also updates the port's stored control word, so a call changes
// port state even if the command is never sent.
bool PassThru_PatchForPort(u8 port, u8 row, PassThruCmd* out)
{
    GwPort& gwp = gw_port(port);
    // No field of gwp may be used before the port has passed this test.
    if (port >= GW_MAX_PORTS || !PassThru_GetRow(row, out))
        return false;
    // Held across the read, change and store of the tone word. Otherwise two threads changing
    // different bits could each write back a word without the other's change.
    std::lock_guard<std::mutex> g(s_portLock);
    switch (row) {
    case PT_VOICE_OPEN:
        PassThru_SetWord(out, 1, gwp.g_wPacket_Codec_Fifo5);
        PassThru_SetWord(out, 5, gwp.g_wPacket_Ssrc_Fifo9);
        PassThru_SetWord(out, 6, gwp.g_wPacket_Ssrc_Fifo10);
        break;
    case PT_VOICE_OPTIONS:
        PassThru_SetWord(out, 0, gwp.g_wPacket_Tx_Fifo4);
        PassThru_SetWord(out, 1, gwp.g_wPacket_Rx_Fifo5);
        PassThru_SetWord(out, 4, gwp.g_wPacket_PLC_Fifo8);
        break;
    case PT_TONE_BIT0_SET:
    case PT_TONE_BIT0_CLEAR:
    case PT_TONE_16_CLEAR:
    case PT_TONE_16_SET: {
        // The tone rows share one control word for the port, and each changes only its own bits:
        // bit 0, or bits 1, 2 and 4 (0x0016). From 0x0017, clearing bit 0 leaves 0x0016, while
        // clearing 0x0016 leaves 0x0001. The row's table word is not used, as the command always
        // carries the complete control word.
        u16 w = gwp.g_wToneCtrl_Fifo4;
        if (row == PT_TONE_BIT0_SET)
            w |= 0x0001;
        else if (row == PT_TONE_BIT0_CLEAR)
            w &= (u16)~0x0001;
        else if (row == PT_TONE_16_CLEAR)
            w &= (u16)~0x0016;
        else
            w |= 0x0016;
        gwp.g_wToneCtrl_Fifo4 = w;
        PassThru_SetWord(out, 0, w);
        break;
    }
    default:
        break;
    }
    return true;
}

i32 PassThru_SendConn(u32 conId, const PassThruCmd* cmd) { return send(conId, VCORE_LEVEL_CONNECTION, cmd); }

i32 PassThru_SendDevice(const PassThruCmd* cmd) { return send(g_uiDevID, VCORE_LEVEL_DEVICE, cmd); }

// Sends a row with the port's values filled in, first creating the port's channel if it has none.
// Port and row are both checked before that, so a bad row number does not leave a new channel
// behind, and the patch step below cannot fail.
i32 Set_PassThru_Cmd(u8 port, u8 row)
{
    GwPort& gwp = gw_port(port);
    if (port >= GW_MAX_PORTS || row >= PASSTHRU_ROWS)
        return VDSP_STATUS_INVALID_PARAM;
    // A negative id means that the port has no connection. The id is read again from the port for
    // the send, because the creation changes it.
    if (gwp.g_uiConId < 0) {
        Vdsp_Create_Channel(port);
        PT_LOG(1, "Process_IPKTS_Msg : Vdsp_Create_Channel : %d ****************************** \r\n", port);
    }
    PassThruCmd cmd;
    PassThru_PatchForPort(port, row, &cmd);
    return PassThru_SendConn((u32)gwp.g_uiConId, &cmd);
}

// Takes a connection id and so knows no port: the row goes out with kept words and settings only.
// Rows that need port values have to go through Set_PassThru_Cmd.
i32 Set_PassThru_Cmd_ConID(u32 conId, u8 row)
{
    PT_LOG(1, "Set_PassThru_Cmd_ConID : conid:%d, type:%d @@@@@@@\n", (int)conId, row);
    PassThruCmd cmd;
    i32 st = PassThru_GetRow(row, &cmd) ? PassThru_SendConn(conId, &cmd) : VDSP_STATUS_INVALID_PARAM;
    if (st == 0)
        PT_LOG(1, "Set_PassThru_Cmd_ConID : SUCCESS !!!!!!\n");
    else
        PT_LOG(1, "Set_PassThru_Cmd_ConID : FAIL = %d !!!!!!\n", (int)st);
    return st;
}

// Sends a row to the device named by g_uiDevID, with kept words and settings but no port values.
i32 Set_PassThru_Cmd_Device(u8 row)
{
    PT_LOG(1, "Set_PassThru_Multicast : type:%d **************\n", row);
    PassThruCmd cmd;
    i32 st = PassThru_GetRow(row, &cmd) ? PassThru_SendDevice(&cmd) : VDSP_STATUS_INVALID_PARAM;
    if (st == 0)
        PT_LOG(5, "Set_PassThru_Multicast SUCCESS\n");
    else
        PT_LOG(5, "Set_PassThru_Multicast Failed\n");
    return st;
}

i32 Set_PassThru_Cmd_DeviceWords(u8 row, const u16* words, u8 count) { return sendWords(true, 0, row, words, count); }

i32 Set_PassThru_Cmd_ConIDWords(u32 conId, u8 row, const u16* words, u8 count)
{
    return sendWords(false, conId, row, words, count);
}

// Sends the same row eight times, with word 0 running from 0 to 7 and the other words unchanged.
// The result is the status of slot 7; a failure at an earlier slot shows only in the log.
i32 Set_PassThru_TSMode(u8 row)
{
    PT_LOG(1, "Set_PassThru_TimeSlot_Mode : type:%d **************\n", row);
    PassThruCmd cmd;
    if (!PassThru_GetRow(row, &cmd))
        return VDSP_STATUS_INVALID_PARAM;
    i32 last = 0;
    for (u16 slot = 0; slot < 8; slot++) {
        PassThru_SetWord(&cmd, 0, slot);
        last = PassThru_SendDevice(&cmd);
        if (last == 0)
            PT_LOG(5, "Set_PassThru_TSMode SUCCESS\n");
        else
            PT_LOG(5, "Set_PassThru_TSMode Failed\n");
    }
    return last;
}

// Sets the port's receive level. The gain command carries both directions, receive in word 0 and
// transmit in word 1, so the stored transmit level is sent along to keep it as it is. Gain 0 means
// no change: it returns success without sending anything or checking the port.
i32 Set_PassThru_Gain(u8 port, u8 gain)
{
    GwPort& gwp = gw_port(port);
    PT_LOG(1, "Set_PassThru_Gain : port:%d, gain:%d **************@@@@@@@@@@@@@@@@@@@@\n", port, gain);
    if (gain == 0)
        return 0;
    // The index comes from the main board's element: a level only within the table.
    if (port >= GW_MAX_PORTS || !gainIndexOk(gain))
        return VDSP_STATUS_INVALID_PARAM;
    PassThruCmd cmd = g_stConDevGainCmd;
    i32 conId;
    {
        std::lock_guard<std::mutex> g(s_portLock);
        i16 level = g_GainLevel[gain];
        u8 cur = gwp.g_oCurrentGain;
        // The stored index moves only when the level differs. Going from 40 to 45 keeps 40, since
        // both mean 60. The range test comes first because the stored index is itself used to read
        // the table.
        if (!gainIndexOk(cur) || g_GainLevel[cur] != level)
            gwp.g_oCurrentGain = cur = gain;
        // The distance from index 34, where the level is 0: index 30 gives 4 and index 40 gives
        // -6. At 16 or below the earlier value stays.
        if (cur > 16)
            gwp.g_IncGain = 34 - (i32)cur;
        gwp.g_CurrentRxGain = level;
        // The cast keeps the two's complement bits, so a level of -40 is sent as 0xFFD8.
        PassThru_SetWord(&cmd, 0, (u16)level);
        PassThru_SetWord(&cmd, 1, (u16)gwp.g_CurrentTxGain);
        // Copied under the lock so that the lock can be released before the library call.
        conId = gwp.g_uiConId;
    }
    return PassThru_SendConn((u32)conId, &cmd);
}

// Sets the transmit level and repeats the stored receive level. Gain 0 sends the stored transmit
// level again. With keep other than 1 the new level is sent but not stored, so the next receive
// gain command brings the old one back: with 0 stored, gain 30 sends -40 and the port still holds
// 0.
i32 Set_PassThru_TxGain(u8 port, u8 gain, u8 keep)
{
    GwPort& gwp = gw_port(port);
    PT_LOG(1, "Set_PassThru_TxGain : port:%d, gain:%d **************@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n", port, gain);
    if (port >= GW_MAX_PORTS || !gainIndexOk(gain)) {
        PT_LOG(1, "Set_PassThru_TxGain Failed\r\n");
        return VDSP_STATUS_INVALID_PARAM;
    }
    PassThruCmd cmd = g_stConDevGainCmd;
    i32 conId;
    {
        std::lock_guard<std::mutex> g(s_portLock);
        i16 tx = gwp.g_CurrentTxGain;
        if (gain != 0) {
            tx = g_GainTxLevel[gain];
            if (keep == 1)
                gwp.g_CurrentTxGain = tx;
        }
        PassThru_SetWord(&cmd, 0, (u16)gwp.g_CurrentRxGain);
        PassThru_SetWord(&cmd, 1, (u16)tx);
        conId = gwp.g_uiConId;
    }
    i32 st = PassThru_SendConn((u32)conId, &cmd);
    if (st != 0)
        PT_LOG(1, "Set_PassThru_TxGain Failed\r\n");
    else
        PT_LOG(1, "Set_PassThru_TxGain SUCCESS\r\n");
    return st;
}

// Sends a single level from the receive table and stores nothing in the port. Here gain 0 is a
// real index and sends -140, unlike in Set_PassThru_Gain, where it means no change.
i32 Set_PassThru_ECGain(u8 port, u8 gain)
{
    PT_LOG(1, "Set_PassThru_ECGain : port:%d, gain:%d **************@@@@@@@@@@@@@@@@@@@@@@@@@@\n", port, gain);
    if (port >= GW_MAX_PORTS || !gainIndexOk(gain))
        return VDSP_STATUS_INVALID_PARAM;
    PassThruCmd cmd = g_stConDevECGainCmd;
    PassThru_SetWord(&cmd, 0, (u16)g_GainLevel[gain]);
    return PassThru_SendConn((u32)gw_port(port).g_uiConId, &cmd);
}

// The row number counts within the redirection rows, not the main table. All of them go out at
// device level, row 2 included, although its channel field is 0.
i32 Set_PassThru_Redirect(u8 row)
{
    PT_LOG(1, "Set_PassThru_Redirect : type:%d **************\n", row);
    PassThruCmd cmd;
    if (!PassThru_GetRedirect(row, &cmd))
        return VDSP_STATUS_INVALID_PARAM;
    return PassThru_SendDevice(&cmd);
}

// The row number alone decides what is sent; the caller has to pick one that sets the PCM law.
i32 Set_PassThru_PCMLaw(u8 row)
{
    PT_LOG(1, "Set_PassThru_PCMLaw : type:%d **************\n", row);
    PassThruCmd cmd;
    return PassThru_GetRow(row, &cmd) ? PassThru_SendDevice(&cmd) : VDSP_STATUS_INVALID_PARAM;
}

i32 Set_PassThru_DeviceType(u8 row)
{
    PT_LOG(1, "Set_PassThru_PCMLaw : type:%d **************\r\n", row);
    PassThruCmd cmd;
    return PassThru_GetRow(row, &cmd) ? PassThru_SendDevice(&cmd) : VDSP_STATUS_INVALID_PARAM;
}

// Sends the roll-over counter command with both words zero.
i32 VDSP_RTP_Seq_Set(u8 port, u32 conId)
{
    PassThruCmd cmd = expand(kRocCmd);
    // Replaces the device-wide channel 0xFFFF from the row. The port is used only for this field;
    // the target of the send is conId.
    cmd.channel = port;
    i32 st = PassThru_SendConn(conId, &cmd);
    if (st == 0)
        PT_LOG(1, "Set_PassThru_ROC_Seq_Set SUCCESS\n");
    else
        PT_LOG(1, "Set_PassThru_ROC_Seq_Set Failed (%x)\n", (unsigned)st);
    return st;
}

// Switches the loop on for ports 0 to 7, creating missing channels on the way. The send status is
// not looked at, so the printed line shows that a port was handled, not that the DSP accepted the
// command.
void SetBchannelLoopBack()
{
    for (u8 p = 0; p < 8; p++) {
        if (gw_port(p).g_uiConId < 0)
            Vdsp_Create_Channel(p);
        loop_back_mode = 1;
        Set_PassThru_Cmd(p, PT_VOIP_LOOP_ON);
        printf("Loop Back ON Line= %d \r\n", p);
    }
}

// Switches the loop off for the given port only, while SetBchannelLoopBack switches on all eight.
// If the port has no connection, Set_PassThru_Cmd creates a channel before sending the off
// command.
void ReSetBchannelLoopBack(u8 port)
{
    loop_back_mode = 0;
    Set_PassThru_Cmd(port, PT_VOIP_LOOP_OFF);
    printf("Loop Back OFF Line= %d \r\n", port);
}
