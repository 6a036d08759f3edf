// Console commands of the kernel: "memory" and its subcommands, "fkey",
// and the platform switches "isat", "multitask" and "watchdog".
#include <cstdlib>
#include <cstring>

#include "console/cmd.h"
#include "console/commands.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "platform/kernel_glue.h"
#include "platform/platform.h"
#include "sockets/socket.h"

namespace drx {

// --- ps ----------------------------------------------------------------------

// "ps": suspended, waiting (by list), ready, then the running process.
namespace {

unsigned long low32(const void* p) { return (unsigned long)(uint32_t(reinterpret_cast<uintptr_t>(p))); }
unsigned pid16(const proc* p) { return unsigned(reinterpret_cast<uintptr_t>(p) >> 4 & 0xffff); }

bool ps_line(const char* fmt, const proc* p, bool with_event) {
    char i = p->int_state ? 'I' : ' ';
    char w = (p->state_bits & PROC_WAITING) ? 'W' : ' ';
    char s = (p->state_bits & PROC_SUSPENDED) ? 'S' : ' ';
    int r = with_event
        ? out_printf(fmt, pid16(p), low32(p->context), proc_stack_used(p), unsigned(p->stack_words),
                     low32(p->event), i, w, s, p->input, p->output, p->name ? p->name : "")
        : out_printf(fmt, pid16(p), low32(p->context), proc_stack_used(p), unsigned(p->stack_words),
                     i, w, s, p->input, p->output, p->name ? p->name : "");
    return r >= 0;
}

bool ps_listed(proc* p, proc_list_kind where, void* ok) {
    bool r = true;
    switch (where) {
    case proc_list_kind::suspended: r = ps_line("%4.4x %-10lx%-10u%-10u%-10lx%c%c%c %3d %3d  %s\n", p, true); break;
    case proc_list_kind::waiting: r = ps_line("%4.4x %-10lx%-10u%-10u%-10lx%c%c%c %2d %2d  %s\n", p, true); break;
    case proc_list_kind::ready: r = ps_line("%4.4x %-10lx%-10u%-10u          %c%c%c %2d %2d  %s\n", p, false); break;
    }
    if (!r) *static_cast<bool*>(ok) = false;
    return r;
}

} // namespace

int cmd_ps(int, char**, void*) {
    char here;
    if (out_printf("Uptime %s Stack %x max intstk %u psp %04x", format_duration(int32_t(sec_clock())),
                   unsigned(reinterpret_cast<uintptr_t>(&here) >> 4 & 0xffff), 0u, unsigned(process_id() & 0xffff)) < 0)
        return 0;
    if (out_printf("\nPID  SP        maxstk    stksize   event     fl  in  out  name\n") < 0) return 0;
    bool ok = true;
    proc_for_each_listed(ps_listed, &ok);
    if (!ok) return 0;
    proc* c = current_proc;
    if (c)
        out_printf("%4.4x %-10lx%-10u%-10u          %c   %2d %2d  %s\n", pid16(c), low32(&here),
                   proc_stack_used(c), unsigned(c->stack_words), interrupts_enabled() ? 'I' : ' ', c->input,
                   c->output, c->name ? c->name : "");
    return 0;
}

// --- memory ------------------------------------------------------------------

namespace {

int mem_debug_cmd(int argc, char** argv, void*) {
    return set_bool(&mem_debug, "\"Mem stat\" to log after failures", argc, argv);
}

int mem_freelist_cmd(int, char**, void*) {
    struct state { int col; bool ok; } st{0, true};
    mem_free_blocks([](uintptr_t addr, uint32_t bytes, void* a) {
        auto* s = static_cast<state*>(a);
        const char* sep = s->col == 0 ? "" : " | ";
        if (out_printf("%s%4.4x %6lu", sep, unsigned(addr >> 4 & 0xffff), (unsigned long)bytes) < 0) {
            s->ok = false;
            return false;
        }
        if (++s->col == 5) {
            s->col = 0;
            if (out_printf("\n") < 0) {
                s->ok = false;
                return false;
            }
        }
        return true;
    }, &st);
    if (st.ok && st.col) out_printf("\n");
    return 0;
}

int mem_ibufsize_cmd(int argc, char** argv, void*) {
    return set_uint(&ibuf_size, "Interrupt buffer size", argc, argv);
}

int mem_minalloc_cmd(int argc, char** argv, void*) {
    return set_uint(&min_alloc, "Minimum allocation size (bytes)", argc, argv);
}

int mem_minheap_cmd(int argc, char** argv, void*) {
    return set_uint(&min_heap_shell, "Minimum free heap when shelled out", argc, argv);
}

int mem_nibufs_cmd(int argc, char** argv, void*) {
    int16_t before = ibuf_count;
    int r = set_int(&ibuf_count, "Interrupt pool buffers", argc, argv);
    if (ibuf_count < 0) ibuf_count = 0;
    if (ibuf_count != before) ibuf_stats_reset();
    return r;
}

int mem_sizes_cmd(int, char**, void*) {
    const uint32_t* h = mem_stats().sizes;
    for (int line = 0; line < 4; line++) {
        int i = line * 4;
        if (out_printf("N>=%5u:%7ld| N>=%5u:%7ld| N>=%5u:%7ld| N>=%5u:%7ld\n", 1u << i, long(h[i]),
                       1u << (i + 1), long(h[i + 1]), 1u << (i + 2), long(h[i + 2]), 1u << (i + 3),
                       long(h[i + 3])) < 0)
            break;
    }
    return 0;
}

int mem_status_cmd(int, char**, void*) {
    mem_status_print();
    return 0;
}

int mem_thresh_cmd(int argc, char** argv, void*) {
    return set_long(&mem_threshold, "Free memory threshold (bytes)", argc, argv);
}

constexpr cmd_entry memory_cmds[] = {
    {"debug", mem_debug_cmd, 0, 0, nullptr},
    {"freelist", mem_freelist_cmd, 0, 0, nullptr},
    {"ibufsize", mem_ibufsize_cmd, 0, 0, nullptr},
    {"minalloc", mem_minalloc_cmd, 0, 0, nullptr},
    {"minheap", mem_minheap_cmd, 0, 0, nullptr},
    {"nibufs", mem_nibufs_cmd, 0, 0, nullptr},
    {"sizes", mem_sizes_cmd, 0, 0, nullptr},
    {"status", mem_status_cmd, 0, 0, nullptr},
    {"thresh", mem_thresh_cmd, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int cmd_memory(int argc, char** argv, void* p) {
    if (argc < 2) return mem_status_cmd(argc, argv, p);
    return subcmd_dispatch(memory_cmds, argc, argv, p);
}

// --- fkey ----------------------------------------------------------------------

namespace {

struct fkey_row {
    uint16_t scan;
    uint8_t builtin;      // the definition is static text, never released
    const char* name;
    char* definition;
};

fkey_row fkeys[] = {
    {15, 0, "Stab", nullptr},
    {59, 0, "F1", nullptr}, {60, 0, "F2", nullptr}, {61, 0, "F3", nullptr}, {62, 0, "F4", nullptr},
    {63, 0, "F5", nullptr}, {64, 0, "F6", nullptr}, {65, 0, "F7", nullptr}, {66, 0, "F8", nullptr},
    {67, 0, "F9", nullptr}, {68, 0, "F10", nullptr},
    {71, 0, "home", nullptr}, {72, 0, "up", nullptr}, {73, 0, "pgup", nullptr}, {75, 0, "left", nullptr},
    {77, 0, "right", nullptr}, {79, 0, "end", nullptr}, {80, 0, "down", nullptr}, {81, 0, "pgdn", nullptr},
    {82, 0, "ins", nullptr}, {83, 0, "del", nullptr},
    {84, 0, "SF1", nullptr}, {85, 0, "SF2", nullptr}, {86, 0, "SF3", nullptr}, {87, 0, "SF4", nullptr},
    {88, 0, "SF5", nullptr}, {89, 0, "SF6", nullptr}, {90, 0, "SF7", nullptr}, {91, 0, "SF8", nullptr},
    {92, 0, "SF9", nullptr}, {93, 0, "SF10", nullptr},
    {94, 0, "CF1", nullptr}, {95, 0, "CF2", nullptr}, {96, 0, "CF3", nullptr}, {97, 0, "CF4", nullptr},
    {98, 0, "CF5", nullptr}, {99, 0, "CF6", nullptr}, {100, 0, "CF7", nullptr}, {101, 0, "CF8", nullptr},
    {102, 0, "CF9", nullptr}, {103, 0, "CF10", nullptr},
    {104, 0, "AF1", nullptr}, {105, 0, "AF2", nullptr}, {106, 0, "AF3", nullptr}, {107, 0, "AF4", nullptr},
    {108, 0, "AF5", nullptr}, {109, 0, "AF6", nullptr}, {110, 0, "AF7", nullptr}, {111, 0, "AF8", nullptr},
    {112, 0, "AF9", nullptr}, {113, 0, "AF10", nullptr},
    {114, 0, "Cprnt", nullptr}, {117, 0, "Cend", nullptr}, {118, 0, "Cpgup", nullptr},
    {119, 0, "Chome", nullptr}, {132, 0, "Cpgdn", nullptr},
    {133, 0, "F11", nullptr}, {134, 0, "F12", nullptr}, {135, 0, "SF11", nullptr}, {136, 0, "SF12", nullptr},
    {137, 0, "CF11", nullptr}, {138, 0, "CF12", nullptr}, {139, 0, "AF11", nullptr}, {140, 0, "AF12", nullptr},
};

fkey_row* fkey_find(int scan) {
    for (auto& k : fkeys)
        if (k.scan == scan) return &k;
    return nullptr;
}

// Control characters as a caret and the character plus 64, "^^" for a
// caret, "^?" for DEL.
void caret_form(char* out, size_t size, const char* text) {
    size_t o = 0;
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text ? text : ""); *s && o + 3 < size; s++) {
        if (*s < 32) {
            out[o++] = '^';
            out[o++] = char(*s + 64);
        } else if (*s == '^') {
            out[o++] = '^';
            out[o++] = '^';
        } else if (*s == 127) {
            out[o++] = '^';
            out[o++] = '?';
        } else {
            out[o++] = char(*s);
        }
    }
    out[o] = '\0';
}

char* from_caret_form(const char* text) {
    char* d = static_cast<char*>(mem_alloc(std::strlen(text) + 1));
    if (!d) return nullptr;
    size_t o = 0;
    for (const char* s = text; *s; s++) {
        if (*s != '^' || !s[1]) {
            d[o++] = *s;
            continue;
        }
        s++;
        if (*s == '^') d[o++] = '^';
        else if (*s == '?') d[o++] = 127;
        else d[o++] = char(*s & 0x1f);
    }
    d[o] = '\0';
    return d;
}

} // namespace

const char* fkey_definition(int scancode) {
    fkey_row* k = fkey_find(scancode);
    return k ? k->definition : nullptr;
}

int cmd_fkey(int argc, char** argv, void*) {
    char shown[200];
    if (argc < 2) {
        out_printf("\n  key num definition             key num definition\n");
        int n = 0;
        for (auto& k : fkeys) {
            caret_form(shown, sizeof shown, k.definition);
            if (out_printf("%5.5s %3d %-20.20s ", k.name, int(k.scan), shown) < 0) return 0;
            if (++n % 2 == 0) out_printf("\n");
        }
        out_printf("\nusage: fkey <key number> [<value> | \"string\"]\n");
        return 0;
    }
    long n = std::strtol(argv[1], nullptr, 10);
    if (n < 1 || n > 255) {
        out_printf("fkey number out of range.\n");
        return 1;
    }
    fkey_row* k = fkey_find(int(n));
    if (!k) {
        out_printf("fkey number not found\n");
        return 1;
    }
    if (argc == 2) {
        if (k->definition) {
            caret_form(shown, sizeof shown, k->definition);
            out_printf("fkey = %s\n", shown);
        } else {
            out_printf("fkey %d has no assigned value.\n", int(n));
        }
        return 0;
    }
    char* def = from_caret_form(argv[2]);
    if (!def) return 1;
    if (k->definition && !k->builtin) mem_free(k->definition);
    k->definition = def;
    k->builtin = 0;
    return 0;
}

// --- platform switches ---------------------------------------------------------

int cmd_isat(int argc, char** argv, void*) { return set_bool(&at_flag, "AT/386 mode", argc, argv); }

int cmd_multitask(int argc, char** argv, void*) {
    return set_bool(&multitask_shell, "Multitasking DOS Shell ", argc, argv);
}

int cmd_watchdog(int argc, char** argv, void*) {
    int r = set_bool(&watchdog_on, "DRX Watch Dog", argc, argv);
    watchdog_countdown = watchdog_reload;
    watchdog_arm(watchdog_on != 0);
    return r;
}

} // namespace drx
