#include "support/kernel_env.h"

#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "platform/kernel_glue.h"

namespace drx::test {

void kernel_up() {
    static bool up = false;
    if (up) return;
    up = true;
    platform_clock_start();
    if (!current_proc) proc_adopt_main("test");
    proc_create("killer", 1024, killer_proc, 0, nullptr, nullptr, 0);
    proc_create("timer", 1024, timer_proc, 0, nullptr, nullptr, 0);
    run_ready();
}

void run_ready() {
    // A yield puts us at the tail of the ready queue: everything ready
    // before us runs once first.
    proc_yield();
}

bool run_until_fn(bool (*pred)(void*), void* arg, uint32_t max_ms) {
    kernel_up();
    uint32_t deadline = ms_clock() + max_ms;
    for (;;) {
        proc_yield();
        if (pred(arg)) return true;
        if (int32_t(ms_clock() - deadline) >= 0) return false;
        proc_idle_once();
    }
}

void run_for(uint32_t ms) {
    run_until([] { return false; }, ms);
}

} // namespace drx::test
