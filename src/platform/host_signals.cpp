// Signals from the host: a service manager stops drx with SIGTERM and
// expects the same orderly exit the operator gets with "exit"; a closed
// terminal or a "reload" sends SIGHUP, which must not kill a node that runs
// for months.  The signals arrive through a signalfd read by the idle loop,
// so nothing runs inside a signal handler and the cooperative kernel stays
// single-threaded.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/proc.h"
#include "platform/platform.h"

namespace drx {

int term_requested = 0;
const char term_event = 0;

namespace {

int sig_fd = -1;

void signal_ready(void*, int fd, unsigned) {
    signalfd_siginfo si;
    while (read(fd, &si, sizeof si) == ssize_t(sizeof si)) {
        if (si.ssi_signo == SIGTERM) {
            if (!term_requested) {
                term_requested = 1;
                proc_signal(&term_event, 0);
            }
        }
        // SIGHUP: nothing to re-read that is safe while sessions run; the
        // operator re-reads files with "source".  It is taken and dropped.
    }
}

} // namespace

void host_signals_start() {
    if (sig_fd >= 0) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return;
    if (fd_watch(fd, FD_READ, signal_ready, nullptr) != 0) {
        close(fd);
        return;
    }
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sig_fd = fd;
}

} // namespace drx
