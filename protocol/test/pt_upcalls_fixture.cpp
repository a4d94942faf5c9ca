/*
 * Answers the protocol's MAC lookup from three settable globals, returning 1 with the MAC copied
 * out only when sending is on and the address matches.
 */
#include "protocol/test/pt_upcalls_fake.h"

#include <cstring>

u8 ptFakeDirectSend = 0;
u32 ptFakeRavnIp = 0;
u8 ptFakeRavnMac[6] = {0, 0, 0, 0, 0, 0};

i32 GetRavn_MacSearch(const u32* ipHostOrder, u8 mac[6])
{
    static const u8 kNone[6] = {0, 0, 0, 0, 0, 0};
    if (!ptFakeDirectSend || ipHostOrder == nullptr || mac == nullptr || ptFakeRavnIp == 0)
        return 0;
    if (*ipHostOrder != ptFakeRavnIp || memcmp(ptFakeRavnMac, kNone, 6) == 0)
        return 0;
    memcpy(mac, ptFakeRavnMac, 6);
    return 1;
}
