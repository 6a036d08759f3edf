#include <cctype>
#include <cstring>
#include "console/at.h"

namespace drx {

namespace {

// Two decimal digits at s, or -1.
int pair_at(const char* s) {
    if (!isdigit(uint8_t(s[0])) || !isdigit(uint8_t(s[1]))) return -1;
    return (s[0] - '0') * 10 + (s[1] - '0');
}

} // namespace

int at_parse_time(const char* when, time_t now, time_t* target) {
    if (!when || !target) return -1;
    struct tm t;
    const struct tm* lt = localtime(&now);
    if (!lt) return -1;
    t = *lt;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    switch (strlen(when)) {
    case 2: {
        int mm = pair_at(when);
        if (mm < 0 || mm > 59) return -1;
        t.tm_min = mm;
        time_t when = mktime(&t);
        // A minute that has begun already means the next hour, as a time of
        // day that has come means tomorrow; a job repeating at minute mm
        // would otherwise run again at every tick of that minute.
        if (when != time_t(-1) && when <= now) {
            t.tm_hour++;
            t.tm_min = mm;
            t.tm_isdst = -1;
            when = mktime(&t);
        }
        if (when == time_t(-1)) return -1;
        *target = when;
        return 0;
    }
    case 4: {
        int hh = pair_at(when), mm = pair_at(when + 2);
        if (hh < 0 || mm < 0 || hh > 23 || mm > 59) return -1;
        t.tm_hour = hh;
        t.tm_min = mm;
        time_t when = mktime(&t);
        if (when <= now) {
            t.tm_mday++;
            t.tm_hour = hh;
            t.tm_min = mm;
            t.tm_isdst = -1;
            when = mktime(&t);
        }
        if (when == time_t(-1)) return -1;
        *target = when;
        return 0;
    }
    case 8: {
        if (strncmp(when, "now+", 4) != 0) return -1;
        int hh = pair_at(when + 4), mm = pair_at(when + 6);
        if (hh < 0 || mm < 0) return -1;
        *target = now + time_t(hh) * 3600 + time_t(mm) * 60;
        return 0;
    }
    case 10: {
        int v[5];
        for (int i = 0; i < 5; i++)
            if ((v[i] = pair_at(when + 2 * i)) < 0) return -1;
        if (v[1] > 12 || v[2] > 31 || v[3] > 23 || v[4] > 59) return -1;
        // Two-digit years are taken in the current century: 26 is 2026.
        int century = (t.tm_year + 1900) / 100 * 100;
        struct tm d {};
        d.tm_year = century + v[0] - 1900;
        d.tm_mon = v[1] - 1;
        d.tm_mday = v[2];
        d.tm_hour = v[3];
        d.tm_min = v[4];
        d.tm_isdst = -1;
        time_t when = mktime(&d);
        if (when == time_t(-1) || when < now) return -1;
        *target = when;
        return 0;
    }
    default:
        return -1;
    }
}

} // namespace drx
