// Fault handlers: a trace of the faulting code is appended to stktrace.out,
// the terminal is restored, and the program then ends with the same signal
// (so a supervisor or the shell sees why it stopped).
#include "platform/fault.h"

#include <csignal>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <dlfcn.h>
#include <link.h>
#include <ucontext.h>
#include <unistd.h>
#include "platform/stktrace.h"

namespace drx {

void platform_fault_test_hook();

namespace {

void (*terminal_restore)() = nullptr;
char program_path[4096];
volatile sig_atomic_t in_fault = 0;

struct program_range {
    uintptr_t bias = 0, lo = UINTPTR_MAX, hi = 0;
};

int range_cb(struct dl_phdr_info* info, size_t, void* data) {
    // The first object listed is the program itself.
    auto* r = static_cast<program_range*>(data);
    r->bias = uintptr_t(info->dlpi_addr);
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t a = r->bias + ph.p_vaddr;
        if (a < r->lo) r->lo = a;
        if (a + ph.p_memsz > r->hi) r->hi = a + ph.p_memsz;
    }
    return 1;
}

program_range program() {
    program_range r;
    dl_iterate_phdr(range_cb, &r);
    return r;
}

uintptr_t fault_pc(void* uc_void) {
    auto* uc = static_cast<ucontext_t*>(uc_void);
#if defined(__x86_64__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return uintptr_t(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

void on_fault(int sig, siginfo_t*, void* uc) {
    if (!in_fault) {
        in_fault = 1;
        stack_trace_write_from(fault_pc(uc));
        if (terminal_restore) terminal_restore();
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

__attribute__((constructor)) void fault_install() {
    ssize_t n = readlink("/proc/self/exe", program_path, sizeof program_path - 1);
    program_path[n > 0 ? n : 0] = 0;
    // Only drx itself traces its faults; test programs that fault on
    // purpose (guard pages, death tests) leave no trace files behind.
    const char* base = strrchr(program_path, '/');
    base = base ? base + 1 : program_path;
    if (strcmp(base, "drx") != 0) return;

    // Faults on a process stack's guard page need a stack of their own.
    static char alt[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = sizeof alt;
    sigaltstack(&ss, nullptr);

    struct sigaction sa{};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
    platform_fault_test_hook();
}

// Named functions so the trace has something to show.
__attribute__((noinline)) void fault_test_segv() {
    volatile int* volatile p = nullptr;
    *p = 1;
}
__attribute__((noinline)) void fault_test_fpe() {
    raise(SIGFPE);
}
__attribute__((noinline)) void fault_test_abort() { abort(); }
// Not a fault: an explained trace, after which drx carries on.
__attribute__((noinline)) void fault_test_trace() {
    stack_trace_write();
    asm volatile("" ::: "memory");
}

} // namespace

int platform_backtrace(uintptr_t* out, int max) {
    void* frames[64];
    if (max > 64) max = 64;
    int n = backtrace(frames, max);
    for (int i = 0; i < n; i++) out[i] = uintptr_t(frames[i]);
    return n;
}

uintptr_t platform_load_bias() { return program().bias; }

const char* platform_code_owner(uintptr_t addr) {
    program_range r = program();
    if (addr >= r.lo && addr < r.hi) return nullptr;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(addr), &info) && info.dli_fname) {
        const char* base = strrchr(info.dli_fname, '/');
        return base ? base + 1 : info.dli_fname;
    }
    return "?";
}

const char* platform_program_path() { return program_path[0] ? program_path : "drx"; }

void platform_set_terminal_restore(void (*fn)()) { terminal_restore = fn; }

void platform_fault_test_hook_screen() {
    const char* what = getenv("DRX_TEST_FAULT");
    if (what && strcmp(what, "screen") == 0) fault_test_segv();
}

void platform_fault_test_hook() {
    const char* what = getenv("DRX_TEST_FAULT");
    if (!what) return;
    if (strcmp(what, "segv") == 0) fault_test_segv();
    if (strcmp(what, "fpe") == 0) fault_test_fpe();
    if (strcmp(what, "abort") == 0) fault_test_abort();
    if (strcmp(what, "trace") == 0) fault_test_trace();
}

} // namespace drx
