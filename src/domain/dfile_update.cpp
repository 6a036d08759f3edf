// Searching the domain file, and the "domain update" process that merges
// what servers answered into it.  Searches and the update share the file by
// a readers/writer rule; the update writes a new file and renames it over
// the old one, so a crash at any moment leaves one whole file or the other.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "domain/dfile.h"
#include "domain/domain.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "sockets/socket.h"

namespace drx {

int16_t dfile_readers = 0;
int16_t dfile_writer = 0;
uint32_t update_at = 0;
proc* update_proc = nullptr;

namespace {

void dlog(const char* text) {
    if (dom_host.log) dom_host.log(text);
}

void age_by(domain_rr* r, int32_t age) {
    if (r->ttl > 0) r->ttl = age >= r->ttl ? 0 : r->ttl - age;
}

int32_t file_age(time_t a, time_t b) {
    long long d = (long long)a - (long long)b;
    if (d < 0) d = -d;
    return d > 0x7fffffff ? 0x7fffffff : int32_t(d);
}

void yield_unless_exiting() {
    if (!dom_shutting_down()) proc_yield();
}

void reader_done() {
    if (--dfile_readers <= 0) {
        dfile_readers = 0;
        proc_signal(&dfile_writer, 0);
    }
}

bool usable(const domain_rr* r) { return r->type != T_NONE && r->rdlength != 0; }

// The update's standard output is closed: its complaints also go to the
// event log, where the operator finds them.
void complain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* fmt, ...) {
    char text[320];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    out_puts(text);
    size_t n = strlen(text);
    if (n && text[n - 1] == '\n') text[n - 1] = '\0';
    dlog(text);
}

} // namespace

domain_rr* dfile_search(const domain_rr* questions) {
    if (!dom_host.dfile) return nullptr;
    while (dfile_writer) proc_wait(&dfile_readers);
    dfile_readers++;
    FILE* f = fopen(dom_host.dfile, "r");
    if (!f) {
        reader_done();
        return nullptr;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        out_printf("dfile_search: can't get file status\n");
        fclose(f);
        reader_done();
        return nullptr;
    }
    int32_t age = file_age(time_t(last_aging), st.st_mtime);
    bool single = questions && !questions->next;
    domain_rr* result = nullptr;
    domain_rr* prev = nullptr;
    while (domain_rr* r = dfile_read_record(f, prev)) {
        rr_free(prev);
        prev = nullptr;
        if (usable(r) && questions && rr_match_any(questions, r)) {
            age_by(r, age);
            prev = rr_copy(r);
            rr_append(&result, r);
        } else {
            prev = r;
            // The records of one name stand together in the file.
            if (single && result) break;
        }
        yield_unless_exiting();
    }
    rr_free(prev);
    fclose(f);
    reader_done();
    return result;
}

void dfile_schedule_update() {
    // 0 means nothing is scheduled, also in the node's first second.
    update_at = sec_clock() + uint32_t(dom.cache_wait > 0 ? dom.cache_wait : 0);
    if (update_at == 0) update_at = 1;
    if (dom.update && !update_proc) update_proc = proc_create("domain update", 512, dfile_update, 0, nullptr, nullptr, 0);
    else if (update_proc) proc_signal(&update_at, 0);
}

namespace {

void alarm_handler(void* arg) { proc_alert(static_cast<proc*>(arg), ALERT_ALARM); }

// Wait until update_at, again whenever a later reply pushed it back.
void wait_for_due_time() {
    while (update_at != 0) {
        int32_t delay = int32_t(update_at - sec_clock());
        update_at = 0;
        if (delay > 0 && !dom_shutting_down()) {
            proc* me = current_proc;
            timer_stop(&me->alarm);
            me->alarm.handler = alarm_handler;
            me->alarm.arg = me;
            timer_set(&me->alarm, uint32_t(delay) * 1000);
            timer_start(&me->alarm);
            proc_wait(&update_at);
            timer_stop(&me->alarm);
        }
    }
}

bool write_line(FILE* f, const domain_rr* r) {
    char line[DFILE_LINE_MAX + 2];
    int n = dfile_format_record(r, line, sizeof line);
    // A line the reader could not take back whole is not written.
    if (n < 0) return false;
    return fputs(line, f) >= 0;
}

// Merge the cache's new records into the file once.  The old file stays
// in place until the new one is complete on disk.
void merge_once(const char* tmp) {
    dlog("update Domain.txt");
    FILE* out = fopen(tmp, "w");
    if (!out) {
        complain("dfile_update: can't create %s!\n", tmp);
        return;
    }
    struct stat new_st;
    if (fstat(fileno(out), &new_st) != 0) {
        complain("dfile_update: can't get new_file status!\n");
        fclose(out);
        return;
    }
    yield_unless_exiting();
    domain_rr* pruned = cache_search(nullptr);
    rr_free_list(pruned);
    domain_rr* fresh = nullptr;
    int learned = 0;
    for (domain_rr* r = rr_cache; r; r = r->next) {
        if (r->source < RR_QUESTION || r->source > RR_ADDITIONAL) continue;
        rr_append(&fresh, rr_copy(r));
        if (usable(r) && learned < DFILE_MAX_LEARNED && write_line(out, r) && r->ttl != TTL_NONE) learned++;
        r->source = RR_FILE;
    }
    FILE* in = fopen(dom_host.dfile, "r");
    bool ok = true;
    if (in) {
        struct stat old_st;
        if (fstat(fileno(in), &old_st) != 0) {
            complain("dfile_update: can't get old_file status!\n");
            fclose(in);
            fclose(out);
            rr_free_list(fresh);
            return;
        }
        int32_t age = file_age(new_st.st_mtime, old_st.st_mtime);
        domain_rr* prev = nullptr;
        while (domain_rr* r = dfile_read_record(in, prev)) {
            if (!r->name && r->comment) {
                ok = fprintf(out, "%s\n", r->comment) >= 0 && ok;
            } else if (usable(r) && !rr_match_any(fresh, r)) {
                age_by(r, age);
                bool expired = r->ttl == 0 && dom.cache_clean;
                // Records the operator wrote (no TTL) always stay; learned
                // ones up to the bound, the newest first.
                bool room = r->ttl == TTL_NONE || learned < DFILE_MAX_LEARNED;
                if (!expired && room && write_line(out, r) && r->ttl != TTL_NONE) learned++;
            }
            rr_free(prev);
            prev = r;
            yield_unless_exiting();
        }
        rr_free(prev);
        ok = !ferror(in) && ok;
        fclose(in);
    }
    rr_free_list(fresh);
    ok = fflush(out) == 0 && ok;
    ok = fsync(fileno(out)) == 0 && ok;
    ok = fclose(out) == 0 && ok;
    if (!ok) {
        complain("dfile_update: can't write %s!\n", tmp);
        remove(tmp);
        return;
    }
    dfile_writer++;
    while (dfile_readers > 0) proc_wait(&dfile_writer);
    // rename replaces the old file in one step: there is never a moment
    // without a domain file.
    if (rename(tmp, dom_host.dfile) != 0) complain("dfile_update: can't rename %s!\n", tmp);
    dfile_writer = 0;
    proc_signal(&dfile_readers, 0);
}

} // namespace

void dfile_update(int, void*, void*) {
    dlog("update Domain.txt initiated");
    if (current_proc) {
        // Each end holds its own reference, also when both are one socket.
        if (current_proc->input >= 0) sock_close(current_proc->input);
        if (current_proc->output >= 0) sock_close(current_proc->output);
        current_proc->input = current_proc->output = -1;
    }
    char* tmp = nullptr;
    if (dom_host.dfile) {
        size_t n = strlen(dom_host.dfile);
        tmp = mem_strdup(dom_host.dfile);
        if (tmp && n >= 3) memcpy(tmp + n - 3, "tmp", 3);
    }
    while (tmp && update_at != 0) {
        if (dom_shutting_down()) break;
        wait_for_due_time();
        merge_once(tmp);
    }
    mem_free(tmp);
    dlog("update Domain.txt finished");
    update_proc = nullptr;
}

} // namespace drx
