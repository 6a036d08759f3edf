// Cooperative processes: the ready queue, the hashed wait lists and the
// suspend list, and the switch inside proc_wait.  Every list change runs with
// the interrupt flag off because readiness handlers signal events.
#include "kernel/proc.h"

#include <cstring>


#include "kernel/mem.h"
#include "kernel/output.h"
#include "kernel/pktbuf.h"
#include "platform/kernel_glue.h"
#include "platform/platform.h"
#include "platform/switch_inline.h"

namespace drx {

proc* current_proc = nullptr;
uint16_t watchdog_reload = 5400;

namespace sched {
proc_list ready_queue;
proc_list wait_table[WAIT_LISTS];
proc_list suspend_list;
int int_flag = 1;
} // namespace sched

namespace {

using sched::proc_list;
using sched::ready_queue;
using sched::wait_table;
using sched::int_flag;
using sched::suspend_list;
pktbuf* kill_queue = nullptr;

void list_append(proc_list& l, proc* p) {
    p->next = nullptr;
    p->prev = l.tail;
    if (l.tail) l.tail->next = p; else l.head = p;
    l.tail = p;
}

void list_remove(proc_list& l, proc* p) {
    if (p->prev) p->prev->next = p->next; else l.head = p->next;
    if (p->next) p->next->prev = p->prev; else l.tail = p->prev;
    p->prev = p->next = nullptr;
}

proc* list_pop(proc_list& l) {
    proc* p = l.head;
    if (p) list_remove(l, p);
    return p;
}

// The list a process belongs in follows from its state bits alone.
proc_list& list_for(proc* p) {
    if (p->state_bits & PROC_SUSPENDED) return suspend_list;
    if (p->state_bits & PROC_WAITING) return wait_table[event_hash(p->event)];
    return ready_queue;
}

bool in_list(const proc_list& l, const proc* p) {
    for (proc* q = l.head; q; q = q->next)
        if (q == p) return true;
    return false;
}

// A record queued for the killer may already have been destroyed by a direct
// proc_kill; the killer only acts on processes that still exist.
bool proc_exists(const proc* p) {
    if (p == current_proc) return true;
    if (in_list(ready_queue, p) || in_list(suspend_list, p)) return true;
    for (auto& l : wait_table)
        if (in_list(l, p)) return true;
    return false;
}

void free_record(proc* p) {
    if (p->free_args && p->parg1) {
        char** v = static_cast<char**>(p->parg1);
        for (int i = 0; i < p->iarg; i++) mem_free(v[i]);
        mem_free(v);
    }
    mem_free(p->name);
    stack_unmap(p);
    mem_free(p->line_buffer);
    mem_free(p);
}

} // namespace

int interrupts_off() {
    int was = int_flag;
    int_flag = 0;
    return was;
}

void interrupts_restore(int state) { int_flag = state ? 1 : 0; }
bool interrupts_enabled() { return int_flag != 0; }

proc* proc_create(const char* name, unsigned stack_words, proc_fn fn,
                  int iarg, void* parg1, void* parg2, int free_args) {
    proc* p = mem_new<proc>();
    if (!p) return nullptr;
    p->name = mem_strdup(name ? name : "");
    if (!p->name || stack_map_for(p, stack_words) != 0) {
        mem_free(p->name);
        mem_free(p);
        return nullptr;
    }
    p->fn = fn;
    ctx_prepare(p);
    p->int_state = 1;
    p->iarg = iarg;
    p->parg1 = parg1;
    p->parg2 = parg2;
    p->free_args = free_args;
    if (current_proc) {
        p->input = current_proc->input;
        p->output = current_proc->output;
        if (kio.use) {
            if (p->input >= 0) kio.use(p->input);
            if (p->output >= 0) kio.use(p->output);
        }
    }
    p->state_bits = 0;
    int s = interrupts_off();
    list_append(ready_queue, p);
    interrupts_restore(s);
    return p;
}

proc* proc_adopt_main(const char* name) {
    proc* p = mem_new<proc>();
    if (!p) return nullptr;
    p->name = mem_strdup(name ? name : "");
    ctx_adopt_main(p);
    p->int_state = 1;
    p->state_bits = 0;
    current_proc = p;
    return p;
}

void proc_start_current() {
    proc* p = current_proc;
    p->wake_value = 0;
    interrupts_restore(1);
    p->fn(p->iarg, p->parg1, p->parg2);
    proc_kill_self();
}

void proc_kill(proc* p) {
    if (!p) return;
    if (p == current_proc) proc_kill_self();
    if (kio.proc_ending) kio.proc_ending(p);
    if (kio.close) {
        if (p->input >= 0) kio.close(p->input);
        if (p->output >= 0) kio.close(p->output);
    }
    p->input = p->output = -1;
    timer_stop(&p->alarm);
    proc_signal(p, 0);
    // The socket calls above may have yielded; the process may have moved.
    int s = interrupts_off();
    proc_list& l = list_for(p);
    if (in_list(l, p)) list_remove(l, p);
    interrupts_restore(s);
    free_record(p);
}

void proc_kill_self() {
    proc* me = current_proc;
    pktbuf* bp = pktbuf_alloc_wait(sizeof(proc*));
    std::memcpy(bp->data, &me, sizeof me);
    bp->length = sizeof me;
    queue_put(&kill_queue, bp);
    for (;;) proc_wait(nullptr);
}

void killer_proc(int, void*, void*) {
    for (;;) {
        while (!kill_queue) proc_wait(&kill_queue);
        pktbuf* bp = queue_get(&kill_queue);
        proc* victim = nullptr;
        pkt_pull(&bp, &victim, sizeof victim);
        pkt_free(bp);
        if (victim && victim != current_proc && proc_exists(victim)) proc_kill(victim);
    }
}

int proc_wait_slow(const void* event) {
    // The watchdog is reloaded here (once a tick while processes run) and in
    // the idle loop, so it only runs out when no process waits for that long.
    if (platform_tick_flag) platform_tick_check();
    proc* old = current_proc;
    if (!old) return 0;
    int s = interrupts_off();
    if (event) {
        old->event = event;
        old->state_bits = PROC_WAITING;
        list_append(wait_table[event_hash(event)], old);
    } else {
        if (!ready_queue.head) {
            interrupts_restore(s);
            return 0;
        }
        list_append((old->state_bits & PROC_SUSPENDED) ? suspend_list : ready_queue, old);
    }
    while (!ready_queue.head) {
        watchdog_countdown = watchdog_reload;
        interrupts_restore(1);
        kbd_poll();
        cpu_giveup();
        interrupts_off();
    }
    proc* next = list_pop(ready_queue);
    old->int_state = uint8_t(s);
    if (next != old) {
        current_proc = next;
        ctx_switch_inline(old, &old->context, next, next->context);
    }
    int v = old->wake_value;
    old->wake_value = 0;
    interrupts_restore(old->int_state);
    return v;
}

void proc_idle_once() {
    if (ready_queue.head) return;
    kbd_poll();
    // Its caller looks at its own condition (and clock) after each step.
    cpu_giveup_tick();
}

// Nothing a readiness handler could run comes between the list changes
// here, so the interrupt flag is left as it is.  A process on a wait list
// has exactly the waiting bit (a suspended one is on the suspend list), so
// the one woken goes to the ready queue: when the signaller then waits, the
// inline part of proc_wait hands over to it directly.
int proc_signal_slow(const void* event, int n) {
    if (!event || n < 0) return 0;
    int woken = 0;
    proc_list& l = wait_table[event_hash(event)];
    for (proc* p = l.head; p;) {
        proc* nx = p->next;
        if (p->event == event) {
            list_remove(l, p);
            p->state_bits = 0;
            p->wake_value = 0;
            p->event = nullptr;
            list_append(ready_queue, p);
            if (++woken == n) return woken;
        }
        p = nx;
    }
    for (proc* p = suspend_list.head; p && (n == 0 || woken < n); p = p->next) {
        if ((p->state_bits & PROC_WAITING) && p->event == event) {
            p->state_bits &= uint16_t(~PROC_WAITING);
            p->wake_value = 0;
            p->event = nullptr;
            woken++;
        }
    }
    return woken;
}

void proc_alert(proc* p, int value) {
    if (!p) return;
    int s = interrupts_off();
    if (p != current_proc) list_remove(list_for(p), p);
    p->state_bits &= uint16_t(~PROC_WAITING);
    p->wake_value = int16_t(value);
    p->event = nullptr;
    if (p != current_proc) list_append(list_for(p), p);
    interrupts_restore(s);
}

void proc_suspend(proc* p) {
    if (!p) return;
    int s = interrupts_off();
    if (p->state_bits & PROC_SUSPENDED) {
        interrupts_restore(s);
        return;
    }
    if (p != current_proc) list_remove(list_for(p), p);
    p->state_bits |= PROC_SUSPENDED;
    if (p == current_proc) {
        interrupts_restore(s);
        proc_wait(nullptr);
        return;
    }
    list_append(suspend_list, p);
    interrupts_restore(s);
}

void proc_resume(proc* p) {
    if (!p || !(p->state_bits & PROC_SUSPENDED)) return;
    int s = interrupts_off();
    if (p != current_proc) list_remove(suspend_list, p);
    p->state_bits &= uint16_t(~PROC_SUSPENDED);
    if (p != current_proc) list_append(list_for(p), p);
    interrupts_restore(s);
}

unsigned proc_stack_used(const proc* p) {
    if (!p || !p->stack) return 0;
    size_t used = stack_bytes(p) - stack_painted_bytes(p);
    return unsigned((used + STACK_SCALE - 1) / STACK_SCALE);
}

void proc_for_each(bool (*fn)(proc* p, void* arg), void* arg) {
    // Same order as "ps": suspended, waiting by list, ready, then the running one.
    for (proc* p = suspend_list.head; p; p = p->next)
        if (!fn(p, arg)) return;
    for (auto& l : wait_table)
        for (proc* p = l.head; p; p = p->next)
            if (!fn(p, arg)) return;
    for (proc* p = ready_queue.head; p; p = p->next)
        if (!fn(p, arg)) return;
    if (current_proc) fn(current_proc, arg);
}

proc* proc_find_name(const char* name) {
    struct finder { const char* name; proc* found; } f{name, nullptr};
    proc_for_each([](proc* p, void* a) {
        auto* fd = static_cast<finder*>(a);
        if (p->name && std::strcmp(p->name, fd->name) == 0) {
            fd->found = p;
            return false;
        }
        return true;
    }, &f);
    return f.found;
}

void proc_for_each_listed(bool (*fn)(proc* p, proc_list_kind where, void* arg), void* arg) {
    for (proc* p = suspend_list.head; p; p = p->next)
        if (!fn(p, proc_list_kind::suspended, arg)) return;
    for (auto& l : wait_table)
        for (proc* p = l.head; p; p = p->next)
            if (!fn(p, proc_list_kind::waiting, arg)) return;
    for (proc* p = ready_queue.head; p; p = p->next)
        if (!fn(p, proc_list_kind::ready, arg)) return;
}

} // namespace drx
