// Console print functions over the print channels.
#include "platform/mt_print.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/board_state.h"
#include "platform/li_input.h"
#include "platform/li_print.h"

namespace {

// Formats text in a stack buffer and queues it on a fixed print channel through LI_PutStringPrn.
// The printf-like functions share mt_vqueue by way of MT_PRINT_BODY, while the put functions pass
// bytes on unformatted and the get and flush calls go to the input side of channel 0.
enum { CH_CONSOLE = 0, CH_VOIP = 1, CH_HTTP = 2 };

__attribute__((format(printf, 3, 0))) i32 mt_vqueue(i32 ch, const char* prefix, const char* format, va_list ap)
{
    char text[MT_PRINT_BUF];
    size_t plen = strlen(prefix);
    // Copied without a length check, so a prefix must stay shorter than MT_PRINT_BUF.
    memcpy(text, prefix, plen);
    int len = vsnprintf(text + plen, sizeof text - plen, format, ap);
    if (len < 0)
        return 0;
    // vsnprintf returns the length it wanted, not what it wrote. A 7-byte prefix and 3000 wanted
    // give 3007, brought down to 2047; LI_PutStringPrn then cuts that to at most 2044.
    size_t total = plen + static_cast<size_t>(len);
    if (total > sizeof text - 1)
        total = sizeof text - 1;
    return LI_PutStringPrn(ch, text, static_cast<u32>(total));
}

} // namespace

// Ends in a return and expects a parameter named format, so it must come last in a variadic
// function.
#define MT_PRINT_BODY(ch, prefix)                  \
    va_list ap;                                    \
    va_start(ap, format);                          \
    i32 r = mt_vqueue((ch), (prefix), format, ap); \
    va_end(ap);                                    \
    return r

i32 mt_printf(const char* format, ...) { MT_PRINT_BODY(CH_CONSOLE, ""); }
i32 vm_printf(const char* format, ...) { MT_PRINT_BODY(CH_VOIP, ""); }
i32 vm_printf_raw(const char* format, ...) { MT_PRINT_BODY(CH_VOIP, "RAW-"); }
i32 dm_printf(const char* format, ...) { MT_PRINT_BODY(CH_VOIP, ""); }
i32 vp_printf(const char* format, ...) { MT_PRINT_BODY(CH_VOIP, ""); }
i32 ht_printf(const char* format, ...) { MT_PRINT_BODY(CH_HTTP, "[HTTP] "); }

i32 lm_printf(const char* format, ...)
{
    i32 state = mnt_IsLogState();
    if (state != 0)
        return state;
    MT_PRINT_BODY(CH_CONSOLE, "");
}

i32 mt_putstring(const void* text, u32 n) { return LI_PutStringPrn(CH_CONSOLE, text, n); }
// Unlike the other prints here, this one may wait for room if the channel's block flag is set.
i32 mt_putchar(u8 c) { return LI_PutCharPrn(CH_CONSOLE, c); }
i32 mt_getchar(u8* c) { return LI_GetCharInput(CH_CONSOLE, c); }
void mt_flush(void) { LI_ResetInput(CH_CONSOLE); }
i32 RdPsysTrcStackLog(void) { return 1; }
