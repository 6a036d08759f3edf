// What the platform layer gives the kernel beyond platform.h: stacks and
// context switches, the clock source, the heap region and the watchdog count.
// Plain declarations only; the Linux side lives in this folder's .cpp files.
#pragma once
#include <cstddef>
#include <cstdint>

namespace drx {

struct proc;

// Stacks: a mapping with a guard page below, left unpainted (its use is read
// from the pages made resident); the adopted start-up stack is painted.
constexpr uint16_t STACK_FILL = 0x55AA;
constexpr size_t STACK_SCALE = 32;            // bytes of real stack per 16-bit stack word asked for
constexpr size_t STACK_MIN_BYTES = 64 * 1024;
int stack_map_for(proc* p, unsigned stack_words);   // sets stack, stack_map(_len); 0 or -1
void stack_unmap(proc* p);
size_t stack_bytes(const proc* p);            // usable bytes above the guard page
size_t stack_painted_bytes(const proc* p);    // bytes never reached, counted from the bottom

// Context switching.  A new process enters proc_start_current() on its stack.
[[noreturn]] void proc_start_current();
void ctx_prepare(proc* p);                    // p->context: start in proc_start_current
void ctx_switch(proc* from, proc* to);        // returns when someone switches back to from
void ctx_adopt_main(proc* p);                 // stack bounds of the running code, painted

// Clock: ticks of 65536/1193182 s derived from CLOCK_MONOTONIC.
void platform_clock_start();                  // start of time; epoll set; idempotent
uint32_t platform_ticks_now();
uint32_t platform_ms_now();                   // wraps after 49 days, as a 32-bit count must
uint32_t platform_sec_now();                  // from the 64-bit clock: an uptime of years stays right
// Set from a timer signal at each tick boundary while processes run, so the
// scheduler learns that a tick is due from one load instead of a clock read.
extern volatile int platform_tick_flag;
void platform_tick_check();                   // flag seen: poll descriptors and raise ticks when one is due
void platform_raise_ticks();                  // clock_tick_interrupt for every tick not yet raised

// Heap region: reserved at once, committed and released in parts.
void* region_reserve(size_t* bytes);          // null when even a small region fails
int region_commit(void* base, size_t from, size_t to);    // [from, to) readable/writable
void region_release(void* base, size_t from, size_t to);  // back to the system

unsigned process_id();                        // for the "psp" field of "ps"
extern volatile uint16_t watchdog_countdown;
void kbd_start();                             // watch standard input for keys
void kbd_hold(bool hold);                     // stop/restart reading standard input (shell running)
void watchdog_arm(bool on);

} // namespace drx
