// "at" time texts against a fixed "now".
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include "console/at.h"

using namespace drx;

namespace {

time_t local(int y, int mo, int d, int h, int mi, int s = 0) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST(AtTime, Specifications) {
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t at1045 = local(2026, 12, 23, 10, 45, 20);
    const time_t at2300 = local(2026, 12, 23, 23, 0);
    const struct { time_t now; const char* when; time_t want; } rows[] = {
        {at1045, "30", local(2026, 12, 23, 11, 30)},         // minute passed: next hour
        {at1045, "50", local(2026, 12, 23, 10, 50)},
        {at1045, "45", local(2026, 12, 23, 11, 45)},          // this minute has begun: next hour
        {local(2026, 12, 23, 10, 44, 59), "45", local(2026, 12, 23, 10, 45)},
        {local(2026, 12, 31, 23, 50), "10", local(2027, 1, 1, 0, 10)},   // across the year
        {at2300, "2200", local(2026, 12, 24, 22, 0)},        // passed: tomorrow
        {at2300, "2300", local(2026, 12, 24, 23, 0)},        // not later than now: tomorrow
        {at1045, "1100", local(2026, 12, 23, 11, 0)},
        {at1045, "now+0010", at1045 + 600},
        {at1045, "now+2500", at1045 + 25 * 3600},
        {at1045, "2612251800", local(2026, 12, 25, 18, 0)},
        {at1045, "3001010000", local(2030, 1, 1, 0, 0)},      // after 1999 too
        {at1045, "2701000800", local(2026, 12, 31, 8, 0)},    // day 0: the calendar normalises
    };
    for (const auto& r : rows) {
        time_t got = 0;
        ASSERT_EQ(at_parse_time(r.when, r.now, &got), 0) << r.when;
        EXPECT_EQ(got, r.want) << r.when;
    }
}

TEST(AtTime, NonsenseIsRejected) {
    const time_t now = local(2026, 12, 23, 10, 45);
    for (const char* when : {"", "6", "60", "99", "2400", "1260", "ab", "1a30", "now-0010", "NOW+0010",
                             "now+xx10", "2613011200", "2612320000", "2612012400", "2612010060",
                             "2512011200",  // the past
                             "123", "12345", "123456789012", "-1", " 30"}) {
        time_t got = 0;
        EXPECT_EQ(at_parse_time(when, now, &got), -1) << '"' << when << '"';
    }
    EXPECT_EQ(at_parse_time(nullptr, now, nullptr), -1);
}

} // namespace
