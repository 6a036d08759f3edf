#include "platform/stktrace.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include "kernel/proc.h"
#include "platform/fault.h"
#include "kernel/output.h"

namespace drx {

namespace {

constexpr int MAX_FRAMES = 20;

// A link-map line: "<hex address> <type letter> <name>", as nm -n writes.
bool parse_map_line(const char* line, uintptr_t* addr, char* type, const char** name) {
    char* end = nullptr;
    unsigned long long a = strtoull(line, &end, 16);
    if (end == line || *end != ' ' || !end[1] || end[2] != ' ') return false;
    *addr = uintptr_t(a);
    *type = end[1];
    *name = end + 3;
    return true;
}

} // namespace

int map_lookup(const char* map_file, const uintptr_t* addrs, map_symbol* found, int n) {
    for (int i = 0; i < n; i++) found[i] = map_symbol{};
    FILE* f = fopen(map_file, "r");
    if (!f) return -1;
    char line[2048];
    bool continuation = false;
    while (fgets(line, sizeof line, f)) {
        // The tail of an over-long line is not a line of its own.
        bool skip = continuation;
        continuation = !strchr(line, '\n');
        if (skip) continue;
        uintptr_t a;
        char type;
        const char* name;
        if (!parse_map_line(line, &a, &type, &name)) continue;
        if (tolower(uint8_t(type)) != 't' && tolower(uint8_t(type)) != 'w') continue;   // code only
        for (int i = 0; i < n; i++) {
            if (a > addrs[i] || (found[i].name[0] && a < found[i].addr)) continue;
            found[i].addr = a;
            size_t len = strcspn(name, "\r\n");
            if (len >= sizeof found[i].name) len = sizeof found[i].name - 1;
            memcpy(found[i].name, name, len);
            found[i].name[len] = 0;
        }
    }
    fclose(f);
    return 0;
}

namespace {

__attribute__((noinline)) void write_trace(uintptr_t pc, int skip) {
    FILE* f = fopen("stktrace.out", "a");
    if (!f) return;
    time_t now = time(nullptr);
    const char* when = ctime(&now);
    fprintf(f, "stktrace from proc %s at %s", current_proc && current_proc->name ? current_proc->name : "(none)",
            when ? when : "?\n");

    uintptr_t raw[64];
    int n = platform_backtrace(raw, 64);
    int first = skip;   // the trace writer's own frames are not shown
    if (pc) {
        // From a signal handler: start at the faulting instruction.
        for (int i = 0; i < n; i++)
            if (raw[i] == pc) { first = i; break; }
    }
    uintptr_t bias = platform_load_bias();
    uintptr_t addrs[MAX_FRAMES] = {};
    const char* owner[MAX_FRAMES] = {};
    int count = 0;
    for (int i = first; i < n && count < MAX_FRAMES; i++) {
        owner[count] = platform_code_owner(raw[i]);
        // A return address points after its call; the frame's code lies
        // before it (the faulting instruction itself is exact).
        uintptr_t a = owner[count] ? raw[i] : raw[i] - bias;
        addrs[count++] = (pc && raw[i] == pc) ? a : a - 1;
    }
    char map_name[4200];
    snprintf(map_name, sizeof map_name, "%s.map", platform_program_path());
    static map_symbol syms[MAX_FRAMES];
    if (map_lookup(map_name, addrs, syms, count) != 0) {
        // Addresses without names still locate the fault with the map later.
        out_printf("Stktrace: can't read %s\n", map_name);
    }
    for (int i = 0; i < count; i++) {
        uintptr_t shown = (pc && raw[first + i] == pc) ? addrs[i] : addrs[i] + 1;
        fprintf(f, "%08lx", (unsigned long)shown);
        if (owner[i]) fprintf(f, " [%s]", owner[i]);   // library code: not in the map
        else if (syms[i].name[0]) fprintf(f, " %s+%lx", syms[i].name, (unsigned long)(addrs[i] - syms[i].addr));
        fputc('\n', f);
    }
    fclose(f);
}

} // namespace

void stack_trace_write_from(uintptr_t pc) { write_trace(pc, 2); }

// Frames: write_trace, stack_trace_write, then its caller.
__attribute__((noinline)) void stack_trace_write() { write_trace(0, 2); }

} // namespace drx
