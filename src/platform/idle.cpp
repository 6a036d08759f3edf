// The clock and the idle loop.  Ticks of 65536/1193182 s (the PC's 54.925 ms)
// are derived from CLOCK_MONOTONIC; the idle loop sleeps in epoll_wait until
// a descriptor is ready or the timer process next has work, so an idle node
// neither uses CPU nor wakes for ticks that would do nothing.
#include <signal.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "platform/kernel_glue.h"
#include "platform/platform.h"

namespace drx {

namespace {

constexpr uint64_t NS = 1000000000ull;
constexpr uint64_t PIT_HZ = 1193182;
constexpr uint64_t PIT_DIV = 65536;

bool clock_started = false;
uint64_t start_ns = 0;
uint32_t ticks_raised = 0;
uint64_t next_tick_ns = 0;          // monotonic time at which the next tick is due
int epfd = -1;

// The tick signal: a one-shot timer armed for the next tick boundary each
// time a due tick is looked at, so it fires at most once a tick while
// processes run.  An idle sleep through several ticks disarms it first (the
// sleep ends at the tick it needs anyway) and sets the flag, so the first
// wait after the sleep arms it again.
timer_t tick_timer;
bool tick_timer_ok = false;
volatile sig_atomic_t tick_armed = 0;

struct watch {
    watch* next;
    int fd;
    unsigned events;
    ready_handler handler;
    void* arg;
    bool dead;
};
// While input comes thick and fast a wait polls the descriptors for a short
// while before it sleeps: in a transfer the next frame (the acknowledgement
// of what was just sent, the next burst of data) is usually due within tens
// of microseconds, and a sleep and the host's wake-up from it cost more than
// that, in time and in CPU.  A node whose input comes a frame now and then,
// or not at all, sleeps at once.
constexpr uint64_t POLL_BEFORE_SLEEP_NS = 100000;
constexpr uint64_t POLL_AFTER_INPUT_NS = 1000000;   // how recent the last input must be
constexpr uint64_t POLL_INPUT_GAP_NS = 10000000;    // and how close to the one before
constexpr uint64_t POLL_GAP_NS = 2000;
uint64_t last_input_ns = 0, input_before_ns = 0;

watch* watches = nullptr;
watch* graveyard = nullptr;         // unwatched during a dispatch; freed after it
int dispatching = 0;

uint64_t mono_ns(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * NS + uint64_t(ts.tv_nsec);
}

uint64_t tick_start_ns(uint64_t tick) {
    return start_ns + uint64_t((unsigned __int128)tick * PIT_DIV * NS / PIT_HZ) + 1;
}

uint32_t epoll_bits(unsigned ev) {
    uint32_t e = 0;
    if (ev & FD_READ) e |= EPOLLIN | EPOLLRDHUP;
    if (ev & FD_WRITE) e |= EPOLLOUT;
    return e;
}

watch* find_watch(int fd) {
    for (watch* w = watches; w; w = w->next)
        if (w->fd == fd && !w->dead) return w;
    return nullptr;
}

void dispatch(epoll_event* evs, int n) {
    dispatching++;
    int s = interrupts_off();
    for (int i = 0; i < n; i++) {
        watch* w = static_cast<watch*>(evs[i].data.ptr);
        if (w->dead) continue;
        unsigned ev = 0;
        if (evs[i].events & EPOLLIN) ev |= FD_READ;
        if (evs[i].events & EPOLLOUT) ev |= FD_WRITE;
        if (evs[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) ev |= FD_HANGUP;
        w->handler(w->arg, w->fd, ev);
    }
    interrupts_restore(s);
    if (--dispatching == 0) {
        while (graveyard) {
            watch* w = graveyard;
            graveyard = w->next;
            mem_free(w);
        }
    }
}

bool wait_and_dispatch(int timeout_ms) {
    epoll_event evs[32];
    int n = epoll_wait(epfd, evs, 32, timeout_ms);
    if (n <= 0) return false;
    input_before_ns = last_input_ns;
    last_input_ns = mono_ns(CLOCK_MONOTONIC);
    dispatch(evs, n);
    return true;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The poll before a sleep until wake_ns: true when it found input.
bool poll_briefly(uint64_t now, uint64_t wake_ns) {
    if (now - last_input_ns >= POLL_AFTER_INPUT_NS || last_input_ns - input_before_ns >= POLL_INPUT_GAP_NS)
        return false;
    uint64_t until = now + POLL_BEFORE_SLEEP_NS < wake_ns ? now + POLL_BEFORE_SLEEP_NS : wake_ns;
    for (;;) {
        if (wait_and_dispatch(0)) return true;
        // A look every few microseconds: the frame waits no longer than
        // that, and a call for each turn of the loop would be wasted.
        uint64_t next = mono_ns(CLOCK_MONOTONIC) + POLL_GAP_NS;
        if (next >= until + POLL_GAP_NS) return false;
        while (mono_ns(CLOCK_MONOTONIC) < next) cpu_relax();
    }
}

void tick_signal(int) {
    tick_armed = 0;
    platform_tick_flag = 1;
}

void arm_tick_timer() {
    itimerspec its{};
    its.it_value.tv_sec = time_t(next_tick_ns / NS);
    its.it_value.tv_nsec = long(next_tick_ns % NS);
    tick_armed = 1;
    timer_settime(tick_timer, TIMER_ABSTIME, &its, nullptr);
}

void disarm_tick_timer() {
    if (!tick_armed) return;
    itimerspec its{};
    timer_settime(tick_timer, 0, &its, nullptr);
    tick_armed = 0;
}

void tick_timer_start() {
    int tick_signo = SIGRTMIN;
    struct sigaction sa{};
    sa.sa_handler = tick_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigevent sev{};
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = tick_signo;
    if (sigaction(tick_signo, &sa, nullptr) == 0 && timer_create(CLOCK_MONOTONIC, &sev, &tick_timer) == 0) {
        tick_timer_ok = true;
        arm_tick_timer();
    } else {
        platform_tick_flag = 1;   // no timer: every wait looks at the clock
    }
}

} // namespace

volatile int platform_tick_flag = 0;

void platform_clock_start() {
    if (clock_started) return;
    clock_started = true;
    start_ns = mono_ns(CLOCK_MONOTONIC);
    next_tick_ns = tick_start_ns(1);
    epfd = epoll_create1(EPOLL_CLOEXEC);
    tick_timer_start();
}

uint32_t platform_ticks_now() {
    if (!clock_started) platform_clock_start();
    uint64_t ns = mono_ns(CLOCK_MONOTONIC) - start_ns;
    return uint32_t((unsigned __int128)ns * PIT_HZ / (PIT_DIV * NS));
}

uint32_t platform_ms_now() {
    if (!clock_started) platform_clock_start();
    return uint32_t((mono_ns(CLOCK_MONOTONIC) - start_ns) / 1000000);
}

uint32_t platform_sec_now() {
    if (!clock_started) platform_clock_start();
    // Whole seconds need no more than the kernel's tick-old copy of the
    // clock, which costs no time-stamp read: drivers take this for every
    // frame.  Just after the start that copy may still be behind start_ns.
    uint64_t now = mono_ns(CLOCK_MONOTONIC_COARSE);
    return now > start_ns ? uint32_t((now - start_ns) / NS) : 0;
}

void platform_raise_ticks() {
    uint32_t now = platform_ticks_now();
    int s = interrupts_off();
    // However many ticks passed (a late loop, a long idle sleep), one raise
    // covers them: the timer process reads the clock itself, so none is lost.
    if (int32_t(now - ticks_raised) > 0) {
        ticks_raised = now;
        clock_tick_interrupt();
    }
    interrupts_restore(s);
    next_tick_ns = tick_start_ns(ticks_raised + 1);
}

void platform_tick_check() {
    watchdog_countdown = watchdog_reload;
    if (!clock_started) return;
    if (!tick_timer_ok) {
        if (mono_ns(CLOCK_MONOTONIC_COARSE) >= next_tick_ns) fd_poll_now();
        return;
    }
    platform_tick_flag = 0;
    if (mono_ns(CLOCK_MONOTONIC) >= next_tick_ns) fd_poll_now();
    arm_tick_timer();
}

void fd_poll_now() {
    if (!clock_started) platform_clock_start();
    if (epfd >= 0 && watches) wait_and_dispatch(0);
    platform_raise_ticks();
}

namespace {

void sleep_until(uint64_t wake_ns) {
    uint64_t now = mono_ns(CLOCK_MONOTONIC);
    int timeout = 0;
    if (wake_ns > now) timeout = int((wake_ns - now + 999999) / 1000000);
    if (timeout && epfd >= 0 && watches && poll_briefly(now, wake_ns)) {
        platform_raise_ticks();
        return;
    }
    // A sleep to the next tick ends when the armed timer would fire anyway;
    // only a sleep through ticks disarms it.
    if (timeout && tick_timer_ok && wake_ns > next_tick_ns) {
        disarm_tick_timer();
        platform_tick_flag = 1;   // the first wait after the sleep arms it again
    }
    if (epfd >= 0) {
        wait_and_dispatch(timeout);
    } else if (timeout) {
        timespec ts{time_t(timeout / 1000), long(timeout % 1000) * 1000000};
        nanosleep(&ts, nullptr);
    }
    platform_raise_ticks();
}

} // namespace

void cpu_giveup_tick() {
    if (!clock_started) platform_clock_start();
    sleep_until(next_tick_ns);
}

void cpu_giveup() {
    if (!clock_started) platform_clock_start();
    // Sleep through the ticks that would find nothing to do: until the
    // earliest timer or per-tick job, or until a descriptor is ready.  The
    // watchdog counts ticks in its signal handler and is reloaded by the
    // passes of the timer process, so while it is on every tick is kept.
    uint64_t wake_ns = next_tick_ns;
    if (!watchdog_on) wake_ns = tick_start_ns(timer_wake_tick(ticks_raised + 1));
    sleep_until(wake_ns);
}

int fd_watch(int fd, unsigned events, ready_handler h, void* arg) {
    if (!clock_started) platform_clock_start();
    if (epfd < 0 || fd < 0 || !h) return -1;
    watch* w = find_watch(fd);
    if (w) {
        w->handler = h;
        w->arg = arg;
        return fd_modify(fd, events);
    }
    w = static_cast<watch*>(mem_alloc(sizeof(watch)));
    if (!w) return -1;
    *w = watch{watches, fd, events, h, arg, false};
    epoll_event ev{};
    ev.events = epoll_bits(events);
    ev.data.ptr = w;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        mem_free(w);
        return -1;
    }
    watches = w;
    return 0;
}

int fd_modify(int fd, unsigned events) {
    watch* w = find_watch(fd);
    if (!w) return -1;
    w->events = events;
    epoll_event ev{};
    ev.events = epoll_bits(events);
    ev.data.ptr = w;
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
    // The descriptor was closed and its number reused without an unwatch.
    if (errno == ENOENT && epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0) return 0;
    return -1;
}

void fd_unwatch(int fd) {
    for (watch** pp = &watches; *pp; pp = &(*pp)->next) {
        watch* w = *pp;
        if (w->fd != fd || w->dead) continue;
        *pp = w->next;
        epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
        w->dead = true;
        if (dispatching) {
            w->next = graveyard;
            graveyard = w;
        } else {
            mem_free(w);
        }
        return;
    }
}

} // namespace drx
