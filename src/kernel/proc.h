// Cooperative processes and events.  One process runs at a time; it runs until
// it waits on an event (any address) and is resumed by proc_signal on that
// address or by proc_alert with an error code.
#pragma once
#include <cstdint>
#include "kernel/timer.h"
#include "platform/switch_inline.h"

namespace drx {

struct pktbuf;

using proc_fn = void (*)(int iarg, void* parg1, void* parg2);

// Values given to proc_alert by convention.
constexpr int ALERT_ALARM = 17;   // the process's alarm expired
constexpr int ALERT_ABORT = 18;   // the operator aborted the activity

enum : uint16_t { PROC_WAITING = 1, PROC_SUSPENDED = 2 };

struct proc {
    proc* prev = nullptr;
    proc* next = nullptr;
    void* context = nullptr;      // saved machine context (platform)
    uint8_t int_state = 1;        // interrupt state saved at the switch (1 enabled)
    uint16_t state_bits = 0;      // PROC_WAITING | PROC_SUSPENDED
    const void* event = nullptr;  // address waited on
    void* stack = nullptr;        // lowest address of the stack
    uint16_t stack_words = 0;     // size in 16-bit words (see stack_bytes)
    char* name = nullptr;         // owned copy
    int16_t wake_value = 0;       // what the interrupted proc_wait returns
    timer alarm;                  // used by proc_sleep
    void* line_buffer = nullptr;  // stream-layer buffer, released with the process
    int input = -1;               // socket number of standard input
    int output = -1;              // socket number of standard output
    int iarg = 0;
    void* parg1 = nullptr;
    void* parg2 = nullptr;
    int free_args = 0;            // parg1 is a vector of iarg owned string copies
    // Platform bookkeeping, not shown by the design's listings.
    void* stack_map = nullptr;    // the mapping that holds the stack and its guard page
    uint32_t stack_map_len = 0;
    proc_fn fn = nullptr;
};

extern proc* current_proc;
extern uint16_t watchdog_reload;

proc* proc_create(const char* name, unsigned stack_words, proc_fn fn,
                  int iarg, void* parg1, void* parg2, int free_args);
proc* proc_adopt_main(const char* name);
void proc_kill(proc* p);
[[noreturn]] void proc_kill_self();
inline int proc_wait(const void* event);        // 0 after a signal, else the alert value
inline int proc_yield() { return proc_wait(nullptr); }
inline int proc_signal(const void* event, int n);   // n = 0 wakes all; returns the count woken
void proc_alert(proc* p, int value);
void proc_suspend(proc* p);
void proc_resume(proc* p);

// Interrupt state: a flag, since readiness handlers stand in for interrupts.
int interrupts_off();                           // returns the previous state
void interrupts_restore(int state);
bool interrupts_enabled();

unsigned proc_stack_used(const proc* p);        // in 16-bit words, from the painted stack
void killer_proc(int, void*, void*);            // the "killer" process

// Walk every process (for listings and look-ups); stops when fn returns false.
void proc_for_each(bool (*fn)(proc* p, void* arg), void* arg);
// The processes other than the running one, list by list: suspended, then
// waiting (by wait list), then ready; stops when fn returns false.
enum class proc_list_kind { suspended, waiting, ready };
void proc_for_each_listed(bool (*fn)(proc* p, proc_list_kind where, void* arg), void* arg);
proc* proc_find_name(const char* name);

// Added for the platform and for tests.
void proc_idle_once();                          // nothing ready: one idle step (blocks at most a tick)

// The scheduler's lists, visible here only for the inline part of proc_wait.
namespace sched {
struct proc_list {
    proc* head = nullptr;
    proc* tail = nullptr;
};
constexpr int WAIT_LISTS = 16;
extern proc_list ready_queue;
extern proc_list wait_table[WAIT_LISTS];
extern proc_list suspend_list;
extern int int_flag;
} // namespace sched

// Which of the 16 wait lists holds waiters on event: the top bits of a
// multiplicative hash, so records 16 bytes apart and fields of one record
// spread over the lists alike.
inline unsigned event_hash(const void* event) {
    return unsigned((uint64_t(reinterpret_cast<uintptr_t>(event)) * 0x9E3779B97F4A7C15ull) >> 60);
}

int proc_wait_slow(const void* event);          // every case the inline part does not take
int proc_signal_slow(const void* event, int n);

// The common signal, inline: the event's wait list holds one process and it
// waits on this event, and no suspended process could be waiting on it too
// (or only one is to be woken): that process goes to the ready queue.
inline int proc_signal(const void* event, int n) {
    sched::proc_list& l = sched::wait_table[event_hash(event)];
    proc* p = l.head;
    if (__builtin_expect(!event || !p || p != l.tail || p->event != event || n < 0 ||
                         (n != 1 && sched::suspend_list.head), 0))
        return proc_signal_slow(event, n);
    l.head = l.tail = nullptr;
    p->state_bits = 0;
    p->wake_value = 0;
    p->event = nullptr;
    sched::proc_list& r = sched::ready_queue;
    p->prev = r.tail;
    if (r.tail) r.tail->next = p; else r.head = p;
    r.tail = p;
    return 1;
}

// The common wait, inline where it is called: there is an event, another
// process is ready and no clock tick is pending, so the process goes on its
// wait list and the head of the ready queue runs, without a call around the
// switch.  Everything else (a yield, the idle loop, a tick to raise) is
// proc_wait_slow.
inline int proc_wait(const void* event) {
    proc* old = current_proc;
    proc* next = sched::ready_queue.head;
    if (__builtin_expect(!event || !next || !old || platform_tick_flag, 0)) return proc_wait_slow(event);
    old->event = event;
    old->state_bits = PROC_WAITING;
    sched::proc_list& w = sched::wait_table[event_hash(event)];
    old->next = nullptr;
    old->prev = w.tail;
    if (w.tail) w.tail->next = old; else w.head = old;
    w.tail = old;
    proc* after = next->next;
    sched::ready_queue.head = after;
    if (after) after->prev = nullptr; else sched::ready_queue.tail = nullptr;
    next->next = nullptr;
    old->int_state = uint8_t(sched::int_flag);
    current_proc = next;
    ctx_switch_inline(old, &old->context, next, next->context);
    int v = old->wake_value;
    old->wake_value = 0;
    sched::int_flag = old->int_state;
    return v;
}

} // namespace drx
