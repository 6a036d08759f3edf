// One-shot timers driven by the 55 ms clock tick, and the system clocks.
#pragma once
#include <cstdint>

namespace drx {

constexpr uint32_t MS_PER_TICK = 55;

using timer_handler = void (*)(void* arg);

enum : uint8_t { TIMER_STOP = 0, TIMER_RUN = 1, TIMER_EXPIRE = 2 };

// Embedded in its owner (control block, proc); never allocated here.
// An owner stops its timers before releasing the memory that holds them.
struct timer {
    timer* next = nullptr;
    uint32_t duration = 0;       // ticks; 0 = cannot be started
    uint32_t expires = 0;        // clock_ticks value at which it runs out
    timer_handler handler = nullptr;
    void* arg = nullptr;
    uint8_t timer_state = TIMER_STOP;
};

extern uint32_t clock_ticks;     // ticks since start
extern volatile uint16_t tick_pending;  // its address is the timer process's event

void timer_set(timer* t, uint32_t ms);        // duration = (ms + 54) / 55 + 1 ticks, 0 for 0 ms
void timer_start(timer* t);
void timer_stop(timer* t);
uint32_t timer_remaining(const timer* t);     // ms until expiry, 0 when not running or due
inline bool timer_running(const timer* t) { return t->timer_state == TIMER_RUN; }
inline uint32_t timer_duration_ms(const timer* t) { return t->duration * MS_PER_TICK; }

uint32_t ms_clock();             // milliseconds since start
uint32_t sec_clock();            // seconds since start
const char* format_duration(int32_t seconds);   // "%u:%02u:%02u:%02u" in a static buffer

int proc_sleep(uint32_t ms);     // 0 when the time passed, -1 when woken otherwise

// The "timer" process and the per-tick work it runs.
void timer_proc(int, void*, void*);
void clock_tick_interrupt();     // called by the platform when ticks have elapsed
// The tick at which the timer process next has work, for an idle loop that
// sleeps through ticks that would find nothing to do: `next` (the first tick
// not yet raised) when a per-tick job waits, else the earliest timer's expiry,
// capped at about a minute from `next`.
uint32_t timer_wake_tick(uint32_t next);

} // namespace drx
