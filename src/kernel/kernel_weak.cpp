// Weak stand-ins for the console, socket and driver calls the kernel makes,
// so the kernel links and its tests run before those subsystems exist.  The
// real definitions elsewhere replace every one of them at link time.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "console/cmd.h"
#include "console/session.h"
#include "console/startup.h"
#include "drivers/iface.h"
#include "sockets/socket.h"

#define WEAK __attribute__((weak))

namespace drx {

namespace {

int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Case-blind comparison of at most n characters (n < 0: all).
int compare_fold(const char* a, const char* b, long n) {
    for (; n != 0; a++, b++, n--) {
        int d = lower((unsigned char)*a) - lower((unsigned char)*b);
        if (d || !*a) return d;
    }
    return 0;
}

} // namespace

WEAK int sock_use(int) { return 0; }
WEAK int sock_close(int) { return 0; }
WEAK void shutdown_proc_sockets(proc*) {}
WEAK int sock_flush(int) { return 0; }
WEAK int usvprintf(int, const char* fmt, va_list ap) { return std::vprintf(fmt, ap); }
WEAK int sock_printf(int s, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = usvprintf(s, fmt, ap);
    va_end(ap);
    return r;
}
WEAK int out_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = usvprintf(1, fmt, ap);
    va_end(ap);
    return r;
}
WEAK void session_flush() {}
WEAK void status_lines_refresh() {}
WEAK void log_event(int, const char*, ...) {}
WEAK startup_options opts;
WEAK void iface_detach_all() {}
WEAK int drx_main(int, char**) {
    std::fprintf(stderr, "drx: the console is not built yet\n");
    return 1;
}

WEAK int bool_keyword(const char* w) {
    static const char* const on[] = {"y", "yes", "true", "on", "1", "set", "enable"};
    static const char* const off[] = {"n", "no", "false", "off", "0", "clear", "disable"};
    for (auto k : on)
        if (compare_fold(w, k, -1) == 0) return 1;
    for (auto k : off)
        if (compare_fold(w, k, -1) == 0) return 0;
    return -1;
}

WEAK int set_bool(int16_t* var, const char* label, int argc, char** argv) {
    if (argc < 2) {
        out_printf("%s: %s\n", label, *var ? "on" : "off");
        return 1;
    }
    int k = bool_keyword(argv[1]);
    if (k < 0) {
        out_printf("Valid options:");
        for (auto w : {"y", "yes", "true", "on", "1", "set", "enable", "n", "no", "false", "off", "0", "clear", "disable"})
            out_printf(" %s", w);
        out_printf("\n");
        return 1;
    }
    *var = int16_t(k);
    return 0;
}

WEAK int set_long(int32_t* var, const char* label, int argc, char** argv) {
    if (argc < 2) {
        out_printf("%s: %ld\n", label, long(*var));
        return 1;
    }
    *var = int32_t(std::strtol(argv[1], nullptr, 10));
    return 0;
}

WEAK int set_uint(uint16_t* var, const char* label, int argc, char** argv) {
    if (argc < 2) {
        out_printf("%s: %u\n", label, unsigned(*var));
        return 1;
    }
    *var = uint16_t(std::strtoul(argv[1], nullptr, 10));
    return 0;
}

WEAK int set_int(int16_t* var, const char* label, int argc, char** argv) {
    if (argc < 2) {
        out_printf("%s: %i\n", label, int(*var));
        return 1;
    }
    *var = int16_t(std::strtol(argv[1], nullptr, 10));
    return 0;
}

WEAK int subcmd_dispatch(const cmd_entry* table, int argc, char** argv, void* p) {
    if (argc < 2) {
        if (argc == 1) out_printf("\"%s\" - takes at least one argument\n", argv[0]);
        else out_printf("SUBCMD - Don't know what to do?\n");
        return -1;
    }
    size_t n = std::strlen(argv[1]);
    for (const cmd_entry* e = table; e->name; e++) {
        if (compare_fold(e->name, argv[1], long(n)) != 0) continue;
        if (argc - 1 < e->min_args) {
            if (e->usage) out_printf("Usage: %s\n", e->usage);
            return -1;
        }
        return e->handler(argc - 1, argv + 1, p);
    }
    out_printf("valid subcommands:\n");
    int col = 0;
    for (const cmd_entry* e = table; e->name; e++) {
        out_printf("%-15s", e->name);
        if (++col == 5) {
            out_printf("\n");
            col = 0;
        }
    }
    if (col) out_printf("%*s\n", (5 - col) * 15, "");
    return -1;
}

} // namespace drx
