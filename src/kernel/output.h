// What the kernel and the layers above it print and log.  The kernel knows a
// process's standard streams only as numbers; the socket layer installs the
// calls that put text on them and keep their use counts, and the console
// installs the event log.  Until then text goes to standard output, streams
// are left alone and events are dropped.
#pragma once
#include <cstdint>

namespace drx {

struct proc;

struct kernel_io {
    // --- the socket layer ---
    int (*puts)(int s, const char* text);    // text on stream s; <0 on error
    int (*putc)(int s, int c);
    int (*flush)(int s);
    void (*use)(int s);                      // a new process shares a stream
    void (*close)(int s);                    // a process lets go of one
    void (*proc_ending)(proc* p);            // before a killed process's streams go
    void (*tick_flush)();                    // each clock tick: show what waits to be shown
    bool (*tick_flush_wanted)();             // is anything waiting to be shown?

    // --- the console ---
    void (*log)(int sock, const char* text); // one event line (no line end)
};
extern kernel_io kio;

// The running process's output; before any process exists (option errors
// at start-up), the program's own standard output.
int out_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int out_putc(int c);
int out_puts(const char* str);
int out_flush();

// One line of the event log; sock, when >= 0, names the peer in the line.
void log_event(int sock, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace drx
