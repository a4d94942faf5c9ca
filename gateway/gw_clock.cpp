// The board clock and the start-up time text, set from the main board's date record
// (day, month 1-12, two-digit year, weekday 0 Monday, hour, minute, second).
#include <cstdio>
#include <cstring>
#include <ctime>

#include "gateway/gw_board.h"
#include "platform/board_clock.h"
#include "platform/mt_print.h"
#include "vdsp/ut_log.h"

namespace {

// Two digits below 90 are 20xx, the others 19xx.
int fullYear(u8 yy) { return yy < 90 ? 2000 + yy : 1900 + yy; }

// A field out of range is refused, not normalised by mktime into another date.
bool dateInRange(const u8* d)
{
    return d[0] >= 1 && d[0] <= 31 && d[1] >= 1 && d[1] <= 12 && d[2] <= 99 && d[3] <= 6 && d[4] <= 23 && d[5] <= 59 &&
           d[6] <= 59;
}

void refuse(const char* who, const u8* d)
{
    mt_printf("%s : date out of range d[%d], m[%d], y[%d], w[%d], h[%d], m[%d], s[%d]\r\n", who, d[0], d[1], d[2], d[3],
              d[4], d[5], d[6]);
}

} // namespace

i32 setSystemTime(const u8* date)
{
    if (!date)
        return -1;
    if (!dateInRange(date)) {
        refuse("setSystemTime", date);
        return -1;
    }
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_sec = date[6];
    t.tm_min = date[5];
    t.tm_hour = date[4];
    t.tm_mday = date[0];
    t.tm_mon = date[1] - 1;
    t.tm_year = fullYear(date[2]) - 1900;
    time_t when = mktime(&t);
    // 31 April and the like come back as another day.
    if (when == (time_t)-1 || t.tm_mday != date[0] || t.tm_mon != date[1] - 1) {
        refuse("setSystemTime", date);
        return -1;
    }
    brd_settime(when);
    char text[32] = "";
    time_t now = brd_time();
    if (!ctime_r(&now, text))
        text[0] = 0;
    UT_LOG(UT_MOD_APP, 6, "Current Time %s", text);
    return 0;
}

void set_systemUptime(const u8* date)
{
    static const char* const kDays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!date || sysupstring[0])
        return;
    // The month and weekday index name tables.
    if (!dateInRange(date)) {
        refuse("set_systemUptime", date);
        return;
    }
    snprintf(sysupstring, sizeof sysupstring, "%02d:%02d:%02d, %d(%s) %s %s%02d", date[4], date[5], date[6], date[0],
             kDays[date[3]], kMonths[date[1] - 1], date[2] <= 89 ? "20" : "19", date[2]);
}
