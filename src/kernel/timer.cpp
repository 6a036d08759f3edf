// One-shot timers on a list sorted by expiry, run by the "timer" process at
// process level, and the clocks.  The tick only counts and signals; the clock
// itself is read from the platform so ticks the process missed are not lost.
#include "kernel/timer.h"

#include <cstdio>

#include "kernel/hooks.h"
#include "kernel/pktbuf.h"
#include "kernel/output.h"
#include "kernel/proc.h"
#include "platform/kernel_glue.h"
#include "platform/platform.h"

namespace drx {

uint32_t clock_ticks = 0;
volatile uint16_t tick_pending = 0;

namespace {

timer* timer_list = nullptr;

const void* tick_event() { return const_cast<const uint16_t*>(&tick_pending); }

void clock_update() { clock_ticks = platform_ticks_now(); }

// Order matters: the clock first, so everything after sees the new time.
constexpr void (*tick_functions[])() = {clock_update, kbd_poll, ibuf_refill, asy_tick};

void alarm_expired(void* arg) { proc_alert(static_cast<proc*>(arg), ALERT_ALARM); }

} // namespace

void timer_set(timer* t, uint32_t ms) {
    t->duration = ms == 0 ? 0 : uint32_t((uint64_t(ms) + 54) / 55 + 1);
}

void timer_start(timer* t) {
    if (t->timer_state == TIMER_RUN) timer_stop(t);
    if (t->duration == 0) return;
    t->next = nullptr;
    t->expires = clock_ticks + t->duration;
    t->timer_state = TIMER_RUN;
    timer** pp = &timer_list;
    while (*pp && int32_t((*pp)->expires - t->expires) < 0) pp = &(*pp)->next;
    t->next = *pp;
    *pp = t;
}

void timer_stop(timer* t) {
    if (t->timer_state != TIMER_RUN) return;
    for (timer** pp = &timer_list; *pp; pp = &(*pp)->next) {
        if (*pp == t) {
            *pp = t->next;
            break;
        }
    }
    t->next = nullptr;
    t->timer_state = TIMER_STOP;
}

uint32_t timer_remaining(const timer* t) {
    if (t->timer_state != TIMER_RUN) return 0;
    int32_t d = int32_t(t->expires - clock_ticks);
    return d <= 0 ? 0 : uint32_t(d) * MS_PER_TICK;
}

uint32_t ms_clock() { return platform_ms_now(); }
uint32_t sec_clock() { return platform_sec_now(); }

const char* format_duration(int32_t seconds) {
    static char buf[24];
    const char* sign = "";
    uint32_t s = uint32_t(seconds);
    if (seconds < 0) {
        sign = "-";
        s = 0u - s;
    }
    std::snprintf(buf, sizeof buf, "%s%u:%02u:%02u:%02u", sign, s / 86400, s / 3600 % 24, s / 60 % 60, s % 60);
    return buf;
}

int proc_sleep(uint32_t ms) {
    proc* me = current_proc;
    if (!me || ms == 0) return 0;
    timer_stop(&me->alarm);
    me->alarm.handler = alarm_expired;
    me->alarm.arg = me;
    timer_set(&me->alarm, ms);
    timer_start(&me->alarm);
    int v = 0;
    while (timer_running(&me->alarm)) {
        v = proc_wait(me);
        if (v != 0) break;
    }
    timer_stop(&me->alarm);
    // An alarm handled while we were not yet waiting leaves the alert pending.
    if (v == 0 && me->alarm.timer_state == TIMER_EXPIRE) return 0;
    return v == ALERT_ALARM ? 0 : -1;
}

uint32_t timer_wake_tick(uint32_t next) {
    // An idle node with nothing due sleeps at most this long between looks.
    constexpr uint32_t IDLE_MAX_TICKS = 1092;   // about a minute
    bool per_tick_work = tick_pending || asy_tick_wanted() || ibuf_refill_wanted() ||
                         (kio.tick_flush_wanted && kio.tick_flush_wanted());
    if (per_tick_work) return next;
    uint32_t far = next + IDLE_MAX_TICKS;
    if (!timer_list) return far;
    uint32_t e = timer_list->expires;
    if (int32_t(e - next) <= 0) return next;
    return int32_t(e - far) > 0 ? far : e;
}

void clock_tick_interrupt() {
    tick_pending = uint16_t(tick_pending + 1);
    proc_signal(tick_event(), 1);
}

static void timer_run_expired() {
    while (timer_list && int32_t(timer_list->expires - clock_ticks) <= 0) {
        timer* t = timer_list;
        timer_list = t->next;
        t->next = nullptr;
        t->timer_state = TIMER_EXPIRE;
        if (t->handler) t->handler(t->arg);
    }
}

void timer_proc(int, void*, void*) {
    for (;;) {
        int s = interrupts_off();
        while (tick_pending == 0) proc_wait(tick_event());
        tick_pending = 0;
        interrupts_restore(s);
        if (!interrupts_enabled()) {
            interrupts_restore(1);
            out_printf("timer: ints were off!\n");
        }
        for (auto fn : tick_functions) fn();
        if (kio.tick_flush) kio.tick_flush();
        proc_wait(nullptr);
        std::fflush(stdout);
        std::fflush(stderr);
        timer_run_expired();
        proc_wait(nullptr);
    }
}

} // namespace drx
