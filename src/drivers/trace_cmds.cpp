// "trace" and "strace".
#include <cstdio>
#include <cstring>
#include "console/cmd.h"
#include "console/session.h"
#include "drivers/iface.h"
#include "drivers/trace.h"
#include "kernel/mem.h"
#include "kernel/output.h"

namespace drx {

namespace {

struct trace_keyword {
    const char* name;
    uint16_t set, clear;
};
constexpr trace_keyword trace_keywords[] = {
    {"input", 0x0010, 0x0010},     {"-input", 0, 0x0010},
    {"output", 0x0001, 0x0001},    {"-output", 0, 0x0001},
    {"broadcast", 0, 0x1000},      {"-broadcast", 0x1000, 0x1000},
    {"raw", 0x2000, 0x2000},       {"-raw", 0, 0x2000},
    {"ascii", 0x0100, 0x0300},     {"-ascii", 0, 0x0300},
    {"hex", 0x0200, 0x0300},       {"-hex", 0x0100, 0x0300},
    {"monitor", 0x0300, 0x0300},   {"-monitor", 0x0100, 0x0300},
    {"off", 0, 0xffff},
};

void show_trace(iface* ifp) {
    out_printf("%s:", ifp->name);
    if (ifp->port != 0) {
        out_printf(" trace on master interface only.\n");
        return;
    }
    uint16_t t = ifp->trace;
    if (!(t & (IF_TRACE_OUT | IF_TRACE_IN | IF_TRACE_RAW))) {
        out_printf(" tracing off\n");
        return;
    }
    if (t & IF_TRACE_IN) out_printf(" input");
    if (t & IF_TRACE_OUT) out_printf(" output");
    if (t & IF_TRACE_NOBC) out_printf(" - no broadcasts");
    if ((t & IF_TRACE_MONITOR) == IF_TRACE_MONITOR) out_printf(" (Monitoring)");
    else if (t & IF_TRACE_HEX) out_printf(" (Hex/ASCII dump)");
    else if (t & IF_TRACE_ASCII) out_printf(" (ASCII dump)");
    else out_printf(" (headers only)");
    if (t & IF_TRACE_RAW) out_printf(" Raw output");
    if (ifp->trace_file) out_printf(" trace file: %s", ifp->trace_file);
    out_printf("\n");
}

} // namespace

uint16_t trace_apply_keyword(uint16_t word, const char* kw) {
    size_t len = strlen(kw);
    if (len > 0) {
        for (const auto& k : trace_keywords)
            if (strncmp(k.name, kw, len) == 0) return uint16_t((word & ~k.clear) | k.set);
    }
    // Not a keyword: a hexadecimal trace word ("x" is skipped).
    uint16_t v = 0;
    for (const char* p = kw; *p; p++) {
        if (*p == 'x' || *p == 'X') continue;
        if (!isxdigit(static_cast<unsigned char>(*p))) break;
        v = uint16_t(v << 4 | unsigned(isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (tolower(*p) - 'a' + 10)));
    }
    return v;
}

int cmd_trace(int argc, char** argv, void*) {
    if (argc < 2) {
        for (iface* ifp = iface_list; ifp; ifp = ifp->next) show_trace(ifp);
        return 0;
    }
    iface* ifp = iface_find(argv[1]);
    if (!ifp) {
        out_printf("Interface \"%s\" unknown\n", argv[1]);
        return 1;
    }
    if (ifp->port != 0) {
        out_printf("No trace on this interface - use master.\n");
        return 1;
    }
    if (argc >= 3) {
        ifp->trace = trace_apply_keyword(ifp->trace, argv[2]);
        if (ifp->trace_stream) fclose(ifp->trace_stream);
        ifp->trace_stream = nullptr;
        mem_free(ifp->trace_file);
        ifp->trace_file = nullptr;
        if (argc >= 4) {
            FILE* fp = fopen(argv[3], "a");
            if (fp) {
                ifp->trace_stream = fp;
                ifp->trace_file = mem_strdup(argv[3]);
            } else {
                out_printf("Can't write to %s\n", argv[3]);
            }
        }
    }
    show_trace(ifp);
    return 0;
}

int cmd_strace(int argc, char** argv, void*) {
    // Without a trace session the setting can only be shown.
    return set_bool(&trace_to_session, "Trace to session", trace_session ? argc : 1, argv);
}

} // namespace drx
