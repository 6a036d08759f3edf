// What the rest of drx needs from Linux.  Only this folder includes system
// headers such as <sys/epoll.h>, <termios.h> or <linux/if_tun.h>.
#pragma once
#include <cstddef>
#include <cstdint>

namespace drx {

void platform_start();
void platform_stop();
// The first step of platform_stop, before the on_shutdown calls: the
// drivers let go of their devices (set at start-up).
extern void (*platform_release_devices)();
void cpu_giveup();          // idle: wait for a descriptor or the next tick with work
void cpu_giveup_tick();     // one idle step: wait for a descriptor or the next tick
void kbd_poll();            // move keyboard bytes into the ring
int kbd_ring_read();        // next keyboard byte (waits); -1 while a shell owns the keyboard
void reboot();              // re-execute drx with its original arguments
void platform_save_args(int argc, char** argv);

// Readiness handlers stand in for interrupt handlers: the idle loop (and
// proc_wait after a tick) calls them with interrupts_off set.  They must not
// wait and take buffers only from the interrupt pool.
enum : unsigned { FD_READ = 1, FD_WRITE = 2, FD_HANGUP = 4 };
using ready_handler = void (*)(void* arg, int fd, unsigned events);
int fd_watch(int fd, unsigned events, ready_handler h, void* arg);   // 0 or -1
int fd_modify(int fd, unsigned events);
void fd_unwatch(int fd);
void fd_poll_now();         // run handlers of ready descriptors without blocking

// SIGTERM from the host asks for an orderly stop: term_requested is set and
// term_event signalled from the idle loop.  SIGHUP is taken and ignored.
extern int term_requested;
extern const char term_event;
void host_signals_start();

// The console on a Unix socket (-S): one operator attached at a time, the
// file made 0600.  0, or -1 with the reason in err.
int console_socket_open(const char* path, char* err, size_t errlen);
// Plain-mode console output: standard output, and the attached operator
// when there is one (dropped rather than waited for when it does not read).
void console_output(const void* p, size_t n);
bool console_attached();

// Functions called once at exit, newest first.
void on_shutdown(void (*fn)());

// Platform flags with console commands.
extern int16_t at_flag;         // "isat"
extern int16_t watchdog_on;     // "watchdog"
extern int16_t multitask_shell; // "multitask"
extern int shells_running;
extern int plain_mode;          // standard input is not a terminal

int run_program(const char* path, char* const argv[]);   // fork/exec, waits; exit status
// A program run with the console handed over to it; is_mail: the mail
// files may have changed (indexes updated, forwarding kicked).
int shell_out(const char* path, char* const* args, bool is_mail);
const char* env_or(const char* name, const char* fallback);   // getenv with a default

// Added: hooks for the console's screen and keyboard, and the key table.
extern int (*kbd_source)();     // next key byte without waiting, -1 when none; default: standard input
extern void (*console_suspend_hook)(int suspend);  // 1: hand the terminal back (cooked), 0: take it again
extern int kbd_eof;             // standard input has ended
const char* fkey_definition(int scancode);          // text of a defined function key, null when none

} // namespace drx
