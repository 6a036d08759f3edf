// "at": deferred console commands, each a timer whose expiry starts an
// "AT handler" process that runs the command like a typed one.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include "console/at.h"
#include "console/cmd.h"
#include "console/commands.h"
#include "console/session.h"
#include "console/startup.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "sockets/socket.h"

namespace drx {

at_job* at_jobs = nullptr;

namespace {

uint16_t next_job_id = 1;

// A timer runs for at most about 49 days of milliseconds; a job further
// away waits in steps and looks at the calendar again each time.
constexpr time_t AT_STEP_SECONDS = 30L * 24 * 3600;

struct job_text {
    time_t target;
    char text[1];   // "command|id", a repeating job's command ending in "+"
};

const char usage[] =
    "Usage:\nat yymmddhhmm <cmd>\nat hhmm <cmd>\nat mm <cmd>\nat now+hhmm <cmd>\nat k <id num> <id num> ...\n";

void at_expired(void* arg);

void arm(at_job* j) {
    auto* jt = static_cast<job_text*>(j->job_timer.arg);
    time_t left = jt->target - time(nullptr);
    if (left < 0) left = 0;
    if (left > AT_STEP_SECONDS) left = AT_STEP_SECONDS;
    timer_set(&j->job_timer, uint32_t(left) * 1000);
    if (j->job_timer.duration == 0) timer_set(&j->job_timer, 1);   // due now: next tick
    timer_start(&j->job_timer);
}

void job_release(at_job* j) {
    timer_stop(&j->job_timer);
    mem_free(j->job_timer.arg);
    mem_delete(j);
}

bool unlink_job(at_job* j) {
    for (at_job** pp = &at_jobs; *pp; pp = &(*pp)->next) {
        if (*pp == j) {
            *pp = j->next;
            return true;
        }
    }
    return false;
}

void at_handler_proc(int, void* p1, void*) {
    char* text = static_cast<char*>(p1);
    log_event(-1, "AT command: %.200s", text);
    char* bar = strrchr(text, '|');
    if (!bar) { mem_free(text); return; }
    *bar = 0;
    unsigned id = unsigned(atoi(bar + 1));
    char again[64 + 520] = "";
    at_job* job = nullptr;
    for (at_job* j = at_jobs; j; j = j->next)
        if (j->job_id == id) { job = j; break; }
    if (job) {
        unlink_job(job);
        size_t n = strlen(text);
        if (job->when_text[0] && n && text[n - 1] == '+') {
            // Quoted again for the interpreter, which undoes the escapes.
            size_t k = size_t(snprintf(again, sizeof again, "at %s \"", job->when_text));
            for (const char* c = text; *c && k + 4 < sizeof again; c++) {
                if (*c == '"' || *c == '\\') again[k++] = '\\';
                again[k++] = *c;
            }
            again[k++] = '"';
            again[k] = 0;
            text[n - 1] = 0;
        }
        job_release(job);
    }
    // The job's output belongs on the console, as if the operator typed it.
    int in = current_proc->input, out = current_proc->output;
    if (command_session) {
        current_proc->input = session_process_input(command_session);
        current_proc->output = session_process_output(command_session);
    }
    cmd_parse(main_cmds, text, nullptr);
    if (again[0]) cmd_parse(main_cmds, again, nullptr);
    session_flush();
    current_proc->input = in;
    current_proc->output = out;
    mem_free(text);
}

void at_expired(void* arg) {
    auto* jt = static_cast<job_text*>(arg);
    // Still far away: the timer only covered one step.
    for (at_job* j = at_jobs; j; j = j->next) {
        if (j->job_timer.arg == arg && jt->target > time(nullptr)) {
            arm(j);
            return;
        }
    }
    char* copy = mem_strdup(jt->text);
    if (!copy) return;
    if (!proc_create("AT handler", 1024, at_handler_proc, 0, copy, nullptr, 0)) mem_free(copy);
}

int at_list() {
    out_printf("List of events:\n");
    time_t now = time(nullptr);
    // Earliest first, as the timers will run; jobs due together keep the
    // list's order.  The lines are made before any is written, since writing
    // may wait and the jobs may change meanwhile.
    struct row {
        uint32_t remaining;
        std::string text;
    };
    std::vector<row> rows;
    for (at_job* j = at_jobs; j; j = j->next) {
        if (!timer_running(&j->job_timer)) continue;
        auto* jt = static_cast<job_text*>(j->job_timer.arg);
        time_t when = jt->target > now ? jt->target : now + time_t(timer_remaining(&j->job_timer) / 1000);
        char cal[32];
        snprintf(cal, sizeof cal, "%s", ctime(&when));
        cal[strcspn(cal, "\n")] = 0;
        const char* bar = strrchr(jt->text, '|');
        int cmdlen = bar ? int(bar - jt->text) : int(strlen(jt->text));
        char line[600];
        snprintf(line, sizeof line, "At: %s - ID: %5u - Command: %.*s\n", cal, j->job_id, cmdlen, jt->text);
        rows.push_back({timer_remaining(&j->job_timer), line});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const row& a, const row& b) { return a.remaining < b.remaining; });
    for (const row& r : rows)
        if (out_puts(r.text.c_str()) < 0) break;
    return 0;
}

int at_kill(int argc, char** argv) {
    for (int i = 2; i < argc; i++) {
        const char* w = argv[i];
        long v = strlen(w) > 5 ? 0 : atol(w);
        if (v <= 0 || v > 65535) {
            out_printf("Invalid ID #.\n");
            return 1;
        }
        at_job* found = nullptr;
        for (at_job* j = at_jobs; j; j = j->next)
            if (j->job_id == v) { found = j; break; }
        if (!found) {
            out_printf("  ID %u not found.\n", unsigned(v));
            continue;
        }
        unlink_job(found);
        job_release(found);
        out_printf("at id: %u--Killed.\n", unsigned(v));
    }
    return 0;
}

} // namespace

int cmd_at(int argc, char** argv, void*) {
    if (argc < 2) return at_list();
    if (argc == 2) {
        out_puts(usage);
        return 1;
    }
    if (strcmp(argv[1], "k") == 0 || strcmp(argv[1], "K") == 0) return at_kill(argc, argv);

    time_t target;
    if (at_parse_time(argv[1], time(nullptr), &target) != 0) {
        out_puts(usage);
        return 1;
    }
    const char* command = argv[2];
    size_t clen = strlen(command);
    if (clen == 0 || clen > 500) {
        out_printf("at: the command must be 1 to 500 characters\n");
        return 1;
    }
    bool repeat = command[clen - 1] == '+';
    if (repeat && target <= time(nullptr)) {
        // It would run again at every clock tick.
        out_printf("at: a repeating job needs a time in the future\n");
        return 1;
    }
    at_job* j = mem_new<at_job>();
    auto* jt = static_cast<job_text*>(mem_alloc(sizeof(job_text) + clen + 16));
    if (!j || !jt) {
        mem_delete(j);
        mem_free(jt);
        out_printf("Out of memory\n");
        return 1;
    }
    jt->target = target;
    j->job_id = next_job_id;
    if (++next_job_id == 0) next_job_id = 1;   // 0 is never a job number
    snprintf(jt->text, clen + 16, "%s|%u%s", command, j->job_id, repeat ? "+" : "");
    if (repeat) snprintf(j->when_text, sizeof j->when_text, "%s", argv[1]);
    j->job_timer.handler = at_expired;
    j->job_timer.arg = jt;
    j->next = at_jobs;
    at_jobs = j;
    arm(j);
    return 0;
}

} // namespace drx
