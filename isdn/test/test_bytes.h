// Byte strings of the ISDN tests and their hex form in failure messages.
#ifndef VEXA_ISDN_TEST_TEST_BYTES_H
#define VEXA_ISDN_TEST_TEST_BYTES_H

#include <cstdio>
#include <string>
#include <vector>

#include "platform/types.h"

typedef std::vector<u8> Bytes;

inline std::string Hex(const Bytes& b)
{
    std::string s;
    char t[4];
    for (u8 x : b) {
        snprintf(t, sizeof t, "%02x", x);
        s += t;
    }
    return s;
}

#endif
