// Running another program: the shell ("!", "shell") and the mail program
// ("mail").  The terminal goes back to cooked mode for the child; with
// "multitask" on, drx keeps running while the child does.
#include <signal.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/services.h"
#include "platform/kernel_glue.h"
#include "platform/platform.h"

namespace drx {

namespace {

int exit_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

struct child_wait {
    int done;
};

void child_ready(void* arg, int, unsigned) {
    auto* cw = static_cast<child_wait*>(arg);
    cw->done = 1;
    proc_signal(cw, 0);
}

// With the multitasking shell the calling process waits on the child's
// pidfd while every other process keeps running.
int wait_multitask(pid_t pid) {
    int pfd = int(syscall(SYS_pidfd_open, pid, 0));
    child_wait cw{0};
    bool watched = pfd >= 0 && fd_watch(pfd, FD_READ, child_ready, &cw) == 0;
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            st = -1;
            break;
        }
        if (watched) {
            if (!cw.done) proc_wait(&cw);
            cw.done = 0;
        } else {
            proc_sleep(100);
        }
    }
    if (watched) fd_unwatch(pfd);
    if (pfd >= 0) close(pfd);
    return st;
}

int wait_frozen(pid_t pid) {
    struct sigaction ign{}, old_int{}, old_quit{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGINT, &ign, &old_int);
    sigaction(SIGQUIT, &ign, &old_quit);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) {
            st = -1;
            break;
        }
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    return st;
}

} // namespace

const char* env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Shared by "shell" and "mail": the steps around running the program.
int shell_out(const char* path, char* const* args, bool is_mail) {
    int16_t saved_watchdog = watchdog_on;
    bool mt = multitask_shell != 0;
    if (mt) {
        shells_running++;
        // Keep some heap for the system while the child runs: it is not
        // given back until the shell ends.
        mem_free(mem_alloc(min_heap_shell));
        kbd_hold(true);
    } else {
        watchdog_on = 0;
        watchdog_arm(false);
    }
    int status = run_program(path, args);
    if (mt) {
        shells_running--;
        kbd_hold(false);
    } else {
        watchdog_on = saved_watchdog;
        watchdog_countdown = watchdog_reload;
        watchdog_arm(watchdog_on != 0);
    }
    // The program may have changed the mail files.
    if (services.mbox_update_indexes) services.mbox_update_indexes(0);
    if (is_mail && services.mail_forward_kick) services.mail_forward_kick();
    return status;
}


int run_program(const char* path, char* const argv[]) {
    if (console_suspend_hook) console_suspend_hook(1);
    termios now{};
    bool tty = isatty(0) && tcgetattr(0, &now) == 0;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGCHLD}) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (tty) {
            // The child gets the terminal as a shell expects it: cooked, echoing.
            termios cooked = now;
            cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
            cooked.c_iflag |= ICRNL;
            cooked.c_oflag |= OPOST;
            tcsetattr(0, TCSANOW, &cooked);
        }
        // The child must not keep drx's devices and sockets open (a shell
        // holding a TAP or serial port would outlive drx with it).
        syscall(SYS_close_range, 3u, ~0u, 0u);
        execvp(path, argv);
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
        _exit(127);
    }
    int st = -1;
    if (pid > 0) st = (multitask_shell && current_proc) ? wait_multitask(pid) : wait_frozen(pid);
    if (tty) tcsetattr(0, TCSANOW, &now);
    if (console_suspend_hook) console_suspend_hook(0);
    if (pid < 0) return -1;
    return st == -1 ? -1 : exit_status(st);
}

} // namespace drx
