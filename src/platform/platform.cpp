// Start and stop of the platform, the keyboard ring fed from standard input,
// the watchdog and the restart by re-executing ourselves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "platform/kernel_glue.h"
#include "platform/platform.h"

namespace drx {

int16_t at_flag = 0;
int16_t watchdog_on = 0;
int16_t multitask_shell = 0;
int shells_running = 0;
int plain_mode = 0;
int kbd_eof = 0;
volatile uint16_t watchdog_countdown = 5400;
void (*console_suspend_hook)(int suspend) = nullptr;

namespace {

// --- Restart -------------------------------------------------------------

constexpr int MAX_ARGS = 64;
char exe_path[4096];
char* saved_argv[MAX_ARGS + 1];
bool have_args = false;
termios start_termios;
bool have_termios = false;

// Only async-signal-safe calls: the watchdog restarts from its signal handler.
[[noreturn]] void reexec() {
    if (have_termios) tcsetattr(0, TCSANOW, &start_termios);
    syscall(SYS_close_range, 3u, ~0u, 0u);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    if (have_args) execv(exe_path[0] ? exe_path : saved_argv[0], saved_argv);
    static const char msg[] = "drx: restart failed\n";
    ssize_t r = write(2, msg, sizeof msg - 1);
    (void)r;
    _exit(1);
}

// --- Watchdog --------------------------------------------------------------

void watchdog_signal(int) {
    if (!watchdog_on) return;
    if (watchdog_countdown == 0) reexec();
    watchdog_countdown = uint16_t(watchdog_countdown - 1);
}

// --- Shutdown functions ------------------------------------------------------

constexpr int MAX_SHUTDOWN = 32;
void (*shutdown_fns[MAX_SHUTDOWN])();
int shutdown_count = 0;

// --- Keyboard ----------------------------------------------------------------

// Large enough that a script piped in is taken in big steps: each wake-up
// of the keyboard takes everything that is waiting, not one small read.
constexpr unsigned RING = 64 * 1024;
struct kbd_ring_t {
    uint8_t buf[RING];
    unsigned rd, wr, count;
} ring;

uint8_t in_buf[16 * 1024];
unsigned in_pos = 0, in_len = 0;
bool stdin_ready = false;
bool stdin_watched = false;
bool stdin_paused = false;
bool stdin_always = false;     // a regular file: epoll cannot watch it, it is always readable
bool kbd_started = false;

// More input waiting now (a read would not block)?
bool stdin_has_more() {
    pollfd p{0, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

int stdin_source() {
    if (in_pos < in_len) return in_buf[in_pos++];
    if (kbd_eof) return -1;
    // Once the buffer is used up, what is still waiting is taken at once
    // instead of at the next readiness report of the event loop.
    if (!(stdin_ready || stdin_always) && !(stdin_watched && stdin_has_more())) return -1;
    stdin_ready = false;
    ssize_t n = read(0, in_buf, sizeof in_buf);
    if (n > 0) {
        in_pos = 1;
        in_len = unsigned(n);
        return in_buf[0];
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        kbd_eof = 1;
        if (stdin_watched) fd_unwatch(0);
        stdin_watched = false;
        proc_signal(&ring, 0);
    }
    return -1;
}

void stdin_pause(bool pause) {
    if (!stdin_watched || stdin_paused == pause) return;
    stdin_paused = pause;
    fd_modify(0, pause ? 0u : unsigned(FD_READ));
}

void stdin_ready_handler(void*, int, unsigned) {
    stdin_ready = true;
    kbd_poll();
    // A full ring leaves input unread; stop listening until a reader takes
    // some, or epoll would report the same bytes for ever.
    if (ring.count >= RING) stdin_pause(true);
}

} // namespace

int (*kbd_source)() = stdin_source;

void platform_save_args(int argc, char** argv) {
    int n = argc < MAX_ARGS ? argc : MAX_ARGS;
    for (int i = 0; i < n; i++) saved_argv[i] = argv[i];
    saved_argv[n] = nullptr;
    have_args = n > 0;
    ssize_t len = readlink("/proc/self/exe", exe_path, sizeof exe_path - 1);
    exe_path[len > 0 ? len : 0] = '\0';
}

void reboot() {
    if (console_suspend_hook) console_suspend_hook(1);
    std::fflush(stdout);
    std::fflush(stderr);
    reexec();
}

void (*platform_release_devices)() = nullptr;

void on_shutdown(void (*fn)()) {
    if (fn && shutdown_count < MAX_SHUTDOWN) shutdown_fns[shutdown_count++] = fn;
}

void watchdog_arm(bool on) {
    static bool installed = false;
    if (on && !installed) {
        struct sigaction sa{};
        sa.sa_handler = watchdog_signal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr);
        installed = true;
    }
    // One signal per clock tick while the watchdog is on, none otherwise.
    itimerval it{};
    if (on) {
        it.it_interval.tv_usec = 54925;
        it.it_value.tv_usec = 54925;
    }
    setitimer(ITIMER_REAL, &it, nullptr);
}

void kbd_start() {
    if (kbd_started) return;
    kbd_started = true;
    if (fd_watch(0, FD_READ, stdin_ready_handler, nullptr) == 0) {
        stdin_watched = true;
    } else if (errno == EPERM) {
        stdin_always = true;
    }
}

void kbd_hold(bool hold) { stdin_pause(hold); }

unsigned process_id() { return unsigned(getpid()); }

void platform_start() {
    platform_clock_start();
    if (isatty(0) && tcgetattr(0, &start_termios) == 0) have_termios = true;
    if (!isatty(0) || !isatty(1)) plain_mode = 1;
    // A peer that goes away must give an error on the write, not end drx.
    signal(SIGPIPE, SIG_IGN);
    sigset_t alrm;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alrm, nullptr);
    ring = kbd_ring_t{};
    kbd_start();
    host_signals_start();
    watchdog_countdown = watchdog_reload;
    if (watchdog_on) watchdog_arm(true);
}

void platform_stop() {
    watchdog_arm(false);
    if (platform_release_devices) platform_release_devices();
    while (shutdown_count > 0) shutdown_fns[--shutdown_count]();
    std::fflush(stdout);
}

void kbd_poll() {
    if (shells_running && multitask_shell) return;
    int stored = 0;
    int s = interrupts_off();
    while (ring.count < RING) {
        int c = kbd_source ? kbd_source() : -1;
        if (c < 0) break;
        ring.buf[ring.wr] = uint8_t(c);
        ring.wr = (ring.wr + 1) % RING;
        ring.count++;
        stored++;
    }
    interrupts_restore(s);
    if (stored) proc_signal(&ring, 0);
}

int kbd_ring_read() {
    // A long paste must not keep the other processes from running.
    static unsigned since_yield = 0;
    if (++since_yield >= 4096) {
        since_yield = 0;
        proc_yield();
    }
    for (;;) {
        if (shells_running && multitask_shell) return -1;
        int s = interrupts_off();
        if (ring.count) {
            int c = ring.buf[ring.rd];
            ring.rd = (ring.rd + 1) % RING;
            ring.count--;
            interrupts_restore(s);
            if (stdin_paused && !(shells_running && multitask_shell)) stdin_pause(false);
            return c;
        }
        interrupts_restore(s);
        // Whatever else is waiting is taken now; only an empty source waits.
        kbd_poll();
        if (ring.count) continue;
        // At the end of standard input the reader simply waits: a node fed
        // by a script keeps running after the script's last line.
        since_yield = 0;
        proc_wait(&ring);
    }
}

} // namespace drx
