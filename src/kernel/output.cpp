#include "kernel/output.h"

#include <cstdarg>
#include <cstdio>
#include "kernel/mem.h"
#include "kernel/proc.h"

namespace drx {

kernel_io kio{};

namespace {

// -2: no process yet, the program's standard output.
int current_output() { return current_proc ? current_proc->output : -2; }

int put_text(int out, const char* text) {
    if (out == -2 || !kio.puts) {
        if (out < 0 && out != -2) return -1;
        fputs(text, stdout);
        fflush(stdout);
        return 0;
    }
    return out >= 0 ? kio.puts(out, text) : -1;
}

// Formats into buf, or into a block of its own when the text is longer
// (a long subject line, a peer's long name must never be cut).
template <typename F>
int with_text(const char* fmt, va_list ap, F use) {
    char buf[256];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    int r;
    if (n < 0) {
        r = -1;
    } else if (size_t(n) < sizeof buf) {
        r = use(buf);
    } else if (char* big = static_cast<char*>(mem_alloc(size_t(n) + 1))) {
        vsnprintf(big, size_t(n) + 1, fmt, again);
        r = use(big);
        mem_free(big);
    } else {
        r = use(buf);   // without memory, the first part still goes out
    }
    va_end(again);
    return r < 0 ? -1 : n;
}

} // namespace

int out_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int out = current_output();
    int n = with_text(fmt, ap, [out](const char* t) { return put_text(out, t); });
    va_end(ap);
    return n;
}

int out_puts(const char* str) { return put_text(current_output(), str) < 0 ? -1 : 0; }

int out_putc(int c) {
    int out = current_output();
    if (out == -2 || !kio.putc) return out < 0 && out != -2 ? -1 : putchar(c);
    return out >= 0 ? kio.putc(out, c) : -1;
}

int out_flush() {
    int out = current_output();
    if (out == -2) return fflush(stdout);
    return out >= 0 && kio.flush ? kio.flush(out) : -1;
}

void log_event(int sock, const char* fmt, ...) {
    if (!kio.log) return;
    va_list ap;
    va_start(ap, fmt);
    with_text(fmt, ap, [sock](const char* t) { kio.log(sock, t); return 0; });
    va_end(ap);
}

} // namespace drx
