// The trace flags and their start-up setting from the parameter store.
#include "platform/trace_flags.h"

#include "platform/config.h"
#include "platform/param_keys.h"

#include <cstring>

u8 tr_bt_Flag = 0;
u8 tr_l1_Flag = 0;
u8 tr_l2_Flag = 0;
u8 tr_l3_Flag = 0;

i32 Mon_Init_TrFlag()
{
    struct Switch {
        const char* key;
        u8* flag;
    };
    static const Switch kSwitches[] = {
        {PAR_BTENABLE, &tr_bt_Flag},
        {PAR_L1ENABLE, &tr_l1_Flag},
        {PAR_L2ENABLE, &tr_l2_Flag},
        {PAR_L3ENABLE, &tr_l3_Flag},
    };
    for (const Switch& s : kSwitches) {
        // A value of 19 or more characters does not fit and counts as off.
        char buf[20];
        *s.flag = ConfigGetParam(s.key, buf, sizeof buf) == CONFIG_OK && std::strcmp(buf, "YES") == 0;
    }
    return 0;
}
