#include "support/kernel_env.h"

#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "platform/kernel_glue.h"
#include "sockets/socket.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>

namespace drx::test {

namespace {

// Blocks of drx's heap in use once the kernel is up: the kernel's own.
std::set<uintptr_t>& kernel_blocks() {
    static std::set<uintptr_t> s;
    return s;
}

// The heap is invisible to the leak checker, so a test binary that owns the
// kernel lists at exit what is still allocated beyond the kernel's own
// blocks: buffers and records a test (or the code under it) never released.
// Whatever is meant to live for the whole run shows up too; the list is a
// report, not a verdict.
// A block's first bytes, slack included (poisoned in the sanitizer build).
__attribute__((no_sanitize("address"))) void block_text(uintptr_t a, uint32_t n, char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(a);
    unsigned k = n < 16 ? n : 16;
    for (unsigned i = 0; i < k; i++) text[i] = (p[i] >= 32 && p[i] < 127) ? char(p[i]) : '.';
    text[k] = 0;
}

void report_heap_in_use() {
    struct tally {
        unsigned blocks = 0;
        unsigned long bytes = 0;
    } t;
    mem_used_blocks([](uintptr_t a, uint32_t n, void* arg) {
        auto* t = static_cast<tally*>(arg);
        if (kernel_blocks().count(a)) return true;
        if (t->blocks < 8) {
            char text[17];
            block_text(a, n, text);
            std::fprintf(stderr, "  block %#lx, %u bytes: \"%s\"\n", (unsigned long)a, n, text);
        }
        t->blocks++;
        t->bytes += n;
        return true;
    }, &t);
    if (t.blocks)
        std::fprintf(stderr, "drx heap: %u block%s (%lu bytes) still in use at exit%s\n", t.blocks,
                     t.blocks == 1 ? "" : "s", t.bytes, t.blocks > 8 ? " (the first 8 above)" : " (above)");
}

} // namespace

void kernel_up() {
    static bool up = false;
    if (up) return;
    up = true;
    platform_clock_start();
    if (!current_proc) proc_adopt_main("test");
    proc_create("killer", 1024, killer_proc, 0, nullptr, nullptr, 0);
    proc_create("timer", 1024, timer_proc, 0, nullptr, nullptr, 0);
    run_ready();
    ibuf_refill();   // the interrupt buffer pool is the kernel's too
    mem_used_blocks([](uintptr_t a, uint32_t, void*) {
        kernel_blocks().insert(a);
        return true;
    }, nullptr);
    std::atexit(report_heap_in_use);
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

namespace {

struct drain {
    int sock;
    std::string text;
    bool done;
};

void drain_proc(int, void* a, void*) {
    auto* d = static_cast<drain*>(a);
    char buf[512];
    int n;
    while ((n = recv(d->sock, buf, sizeof buf, 0)) > 0) d->text.append(buf, size_t(n));
    d->done = true;
}

} // namespace

std::string capture_output(void (*fn)(void*), void* arg) {
    kernel_up();
    int sv[2];
    if (sock_pair(SOCK_STREAM, sv) != 0) {
        // No socket layer in this build: the stand-ins print on stdout.
        // (No gtest here: benchmarks and fuzzers link this file too.)
        std::fflush(stdout);
        FILE* tmp = std::tmpfile();
        int saved = dup(1);
        if (!tmp || saved < 0) {
            fn(arg);
            return {};
        }
        dup2(fileno(tmp), 1);
        fn(arg);
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        std::string text;
        std::rewind(tmp);
        for (int c; (c = std::fgetc(tmp)) != EOF;) text += char(c);
        std::fclose(tmp);
        return text;
    }
    drain d{sv[1], {}, false};
    proc* reader = proc_create("capture", 512, drain_proc, 0, &d, nullptr, 0);
    int saved = current_proc->output;
    current_proc->output = sv[0];
    fn(arg);
    sock_flush(sv[0]);
    current_proc->output = saved;
    sock_close(sv[0]);
    run_until([&] { return d.done; }, 2000);
    if (!d.done) proc_kill(reader);
    sock_close(sv[1]);
    return d.text;
}

} // namespace drx::test
