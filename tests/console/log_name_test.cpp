// The daily event log's file name: two-digit day with a leading zero,
// month abbreviation, two-digit year (also after 1999).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "console/startup.h"

using namespace drx;

namespace {

time_t local(int y, int mon, int d, int h) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST(LogName, DayMonthYear) {
    char* saved = paths.LogsDir;
    char dir[] = "root/logs";
    paths.LogsDir = dir;
    struct { int y, m, d; const char* name; } cases[] = {
        {2026, 12, 21, "root/logs/21Dec26"},
        {2027, 1, 1, "root/logs/01Jan27"},
        {2000, 2, 29, "root/logs/29Feb00"},
        {1999, 7, 9, "root/logs/09Jul99"},
        {2100, 3, 5, "root/logs/05Mar00"},
    };
    for (auto& c : cases) {
        char buf[64];
        log_file_name(buf, sizeof buf, local(c.y, c.m, c.d, 12));
        EXPECT_STREQ(buf, c.name);
    }
    paths.LogsDir = saved;
}

} // namespace
