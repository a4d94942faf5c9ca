/*
 * Cuts the text after a console command into words and prints the state it asks for. The dp and
 * line handlers look at the first word alone: without one they print their usage, and an unknown
 * one gets an error message, both still returning 0. dp hands over to the ISDN layers' own display
 * functions, while line decodes the bits of G_led_status itself. The network counters take another
 * path, from va_StatisticsNIF down to vdsp_statNIF, which asks the DSP for them.
 */
#include "management/mnt_display.h"

#include <cstring>

#include "gateway/gw_dsp_chan.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_relay.h"
#include "isdn/isdn_services.h"
#include "isdn/layer1.h"
#include "isdn/layer2.h"
#include "isdn/layer3.h"
#include "platform/mt_print.h"

namespace {

constexpr unsigned kMaxWords = 16, kMaxWordLen = 15;
constexpr u8 kClassStatistics = 5;

struct Words {
    unsigned count = 0;
    char word[kMaxWords][kMaxWordLen + 1] = {};
};

// A word counts only when a blank follows it; longer words keep their first characters.
Words splitWords(u8 length, const char* text)
{
    Words w;
    char cur[kMaxWordLen + 1];
    size_t len = 0;
    bool inWord = false;
    // A null text gives no words. With "l1 " the blank stores "l1" as word 0; "l1" without it
    // leaves count at 0, so the callers print their usage.
    for (size_t i = 0; text && i < length && text[i] && w.count < kMaxWords; i++) {
        if (text[i] == ' ') {
            if (inWord) {
                cur[len] = '\0';
                memcpy(w.word[w.count++], cur, len + 1);
            }
            inWord = false;
            len = 0;
            continue;
        }
        inWord = true;
        if (len < kMaxWordLen)
            cur[len++] = text[i];
    }
    return w;
}

void badInput() { mt_printf(" Bad Input\r\n"); }

} // namespace

i32 mnt_ProcessDisplayCmd(u8 length, const char* text)
{
    Words w = splitWords(length, text);
    if (w.count == 0) {
        mt_printf("\r\nDisplay Options\n\r");
        mt_printf("usage : dp l1    - Display layer1 states\n\r");
        mt_printf("usage : dp l2    - Display layer2 states\n\r");
        mt_printf("usage : dp l3    - Display layer3 states\n\r");
        return 0;
    }
    if (strcmp(w.word[0], "l1") == 0) {
        mt_printf("Display layer1 states\n\r");
        mnt_DisplayLayer1State();
    } else if (strcmp(w.word[0], "l2") == 0) {
        mt_printf("Display layer2 states\n\r");
        mnt_DisplayLayer2State();
    } else if (strcmp(w.word[0], "l3") == 0) {
        mt_printf("Display layer3 states\n\r");
        mnt_DisplayLayer3State();
    } else {
        badInput();
        mt_printf("\a\a\t Bad Input!\r\n");
    }
    return 0;
}

i32 mnt_ProcessLineCmd(u8 length, const char* text)
{
    Words w = splitWords(length, text);
    if (w.count == 0) {
        mt_printf("\r\nDisplay Options\n\r");
        mt_printf("usage : line status    - Display line states\n\r");
        return 0;
    }
    if (strcmp(w.word[0], "status") != 0) {
        badInput();
        return 0;
    }
    static const char* const kBits[] = {
        " LOS(Loss of Signal)          : %s\r\n", " AIS(Alarm Indication Signal) : %s\r\n",
        " MF(Multi Frame Error)        : %s\r\n", " RAI(Remote Alarm Indication) : %s\r\n",
        " CRC error                    : %s\r\n", " IN USE                       : %s\r\n"};
    // One copy is taken so that the header and the lines below agree even if the global changes
    // meanwhile.
    u16 status = G_led_status;
    mt_printf("    Line Status Display(%02X)\r\n", (unsigned)status);
    mt_printf("================================\r\n");
    // Bit b belongs to text b, and a set bit prints OFF: a status of 0x3E prints ON for LOS and
    // OFF for the other five.
    for (unsigned b = 0; b < sizeof kBits / sizeof kBits[0]; b++)
        mt_printf(kBits[b], (status >> b) & 1 ? "OFF" : "ON");
    return 0;
}

i32 vdsp_statNIF(u8 lan, u32* reply)
{
    // The interface has to be selected before the query; when that fails, nothing is sent.
    if (vdsp_selectNIF(lan) != 0)
        return -1;
    return vdsp_sendPassThruData(g_uiDevID, kClassStatistics, 0, 0xFFFF, 0x0000, nullptr, 0,
                                 MNT_NIF_REPLY_WORDS * sizeof(u32), reply);
}

i32 va_RetNif(u8 lan, u32* reply) { return vdsp_statNIF(lan, reply); }

i32 va_StatisticsNIF(u8 lan)
{
    u32 reply[MNT_NIF_REPLY_WORDS];
    // Words that the reply leaves unfilled print as 0 rather than as stack content.
    memset(reply, 0, sizeof reply);
    if (va_RetNif(lan, reply) != 0) {
        mt_printf("invalid statistics!\n\r");
        return 0;
    }
    static const char* const kLines[] = {
        "%10u : Emitted Frames\n\r",       "%10u : Received Frames\n\r",
        "%10u : Unknown Packet Type\n\r",  "%10u : Received Broadcast Packets\n\r",
        "%10u : Unknown Broadcast\n\r",    "%10u : Emitted VLAN frames\n\r",
        "%10u : Received VLAN frames\n\r", "%10u : Received VLAN frames with E-RIF\n\r"};
    mt_printf("--- ethernet statistics ---\n\r");
    // The printed counters begin at word 1 of the reply: the first line shows reply[1], the last
    // reply[8].
    for (unsigned i = 0; i < 8; i++)
        mt_printf(kLines[i], (unsigned)reply[i + 1]);
    return 0;
}
