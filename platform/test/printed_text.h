// What the tests read back from a print channel.
#ifndef VEXA_PLATFORM_TEST_PRINTED_TEXT_H
#define VEXA_PLATFORM_TEST_PRINTED_TEXT_H

#include <string>

#include "platform/li_print.h"

// Everything queued on print channel ch since it was opened or last read.
inline std::string TakePrinted(i32 ch = 0)
{
    std::string all;
    u8 buf[LI_PRN_MSG_MAX];
    int n;
    while ((n = LI_GetStringPrn(ch, buf)) > 0)
        all.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    return all;
}

#endif
