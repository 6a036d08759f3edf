// Deferred commands: the time texts of "at" and the job list.
#pragma once
#include <cstdint>
#include <ctime>
#include "kernel/timer.h"

namespace drx {

// Turn an "at" time text into a calendar time, relative to now:
// "mm", "hhmm", "now+hhmm" or "yymmddhhmm".  0, or -1 for a text
// that is malformed or lies in the past.
int at_parse_time(const char* when, time_t now, time_t* target);

struct at_job {
    at_job* next = nullptr;
    timer job_timer;            // its arg is the job text
    char when_text[11] = {};    // the time text of a repeating job
    uint16_t job_id = 0;
};
extern at_job* at_jobs;         // newest first

} // namespace drx
