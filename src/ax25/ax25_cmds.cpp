// The "ax25" console command and its subcommands, the "ax25" subcommand of
// "ifconfig", and the listings of links, heard stations, destinations and
// routes.
#include <cstdlib>
#include <cstring>

#include "ax25/ax25.h"
#include "console/cmd.h"
#include "console/commands.h"
#include "drivers/iface.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/timer.h"
#include "sockets/socket.h"

namespace drx {

namespace {

const char* call_text(const ax25_addr& a) {
    static char buf[4][12];
    static int n = 0;
    n = (n + 1) % 4;
    return ax25_format_call(buf[n], a);
}

bool is_ax25(const iface* ifp) { return ifp && ifp->type == CL_AX25; }

// hex_to_long: hexadecimal digits of either case, every "x" skipped, the
// first other character ends the number.
long hex_value(const char* s) {
    long v = 0;
    for (; *s; s++) {
        char c = *s;
        if (c == 'x' || c == 'X') continue;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) break;
        v = v * 16 + d;
    }
    return v;
}

axb* block_arg(const char* text) {
    axb* b = axb_from_handle(uint16_t(hex_value(text)));
    if (!axb_valid(b)) {
        out_printf("Not a valid control block\n");
        return nullptr;
    }
    return b;
}

// --- parameters shared by "ax25" and "ifconfig <if> ax25" ---------------------

int do_timertype(uint16_t* var, int argc, char** argv) {
    if (argc < 2) {
        out_printf("AX25 timer type is ");
        switch (*var) {
        case TIMER_EXPONENTIAL: out_printf("exponential\n"); break;
        case TIMER_LINEAR: out_printf("linear\n"); break;
        case TIMER_ORIGINAL: out_printf("original\n"); break;
        default: break;
        }
        return 0;
    }
    switch (argv[1][0]) {
    case 'E': case 'e': *var = TIMER_EXPONENTIAL; return 0;
    case 'L': case 'l': *var = TIMER_LINEAR; return 0;
    case 'O': case 'o': *var = TIMER_ORIGINAL; return 0;
    default:
        out_printf("usage: ax25 timertype [original|linear|exponential]\n");
        return -1;
    }
}

// One table serves the global defaults and every interface's parameters:
// each row knows the field's offset, width and label.
enum class pkind : uint8_t { u16, s32 };
struct param_row {
    const char* name;
    const char* label;
    pkind kind;
    size_t offset;
};
#define PARAM16(n, f, l) {n, l, pkind::u16, offsetof(ax25_params, f)}
#define PARAM32(n, f, l) {n, l, pkind::s32, offsetof(ax25_params, f)}
constexpr param_row param_rows[] = {
    PARAM32("blimit", blimit, "blimit"),
    PARAM32("irtt", irtt, "Initial RTT (ms)"),
    PARAM16("maxframe", maxframe, "Window size (frames)"),
    PARAM32("maxwait", maxwait, "retry maxwait"),
    PARAM16("paclen", paclen, "Max frame length (bytes)"),
    PARAM16("pthresh", pthresh, "Poll threshold (bytes)"),
    PARAM16("retry", retry, "Retry limit"),
    PARAM32("t3", t3, "Idle poll timer (ms)"),
    PARAM32("t4", t4, "Link redundancy timer (sec)"),
    PARAM16("version", version, "AX25 version"),
    PARAM16("window", window, "AX25 receive window (bytes)"),
};
#undef PARAM16
#undef PARAM32

const param_row* param_row_of(const char* name) {
    for (const param_row& r : param_rows)
        if (std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

int set_param(ax25_params* p, const char* name, int argc, char** argv) {
    const param_row* r = param_row_of(name);
    if (r == nullptr) return -1;
    char* base = reinterpret_cast<char*>(p) + r->offset;
    int rc = r->kind == pkind::u16 ? set_uint(reinterpret_cast<uint16_t*>(base), r->label, argc, argv)
                                   : set_long(reinterpret_cast<int32_t*>(base), r->label, argc, argv);
    return rc == 1 ? 0 : rc;   // showing the value is not an error
}

ax25_params* ifparams(void* p) {
    iface* ifp = static_cast<iface*>(p);
    return ifp ? ifp->ax25 : nullptr;
}

// Global subcommands that are plain parameters.
#define GLOBAL_PARAM(fn, n) \
    int fn(int argc, char** argv, void*) { return set_param(&ax25_defaults, n, argc, argv); }
GLOBAL_PARAM(dogblimit, "blimit")
GLOBAL_PARAM(dogirtt, "irtt")
GLOBAL_PARAM(dogmaxframe, "maxframe")
GLOBAL_PARAM(dogmaxwait, "maxwait")
GLOBAL_PARAM(dogpaclen, "paclen")
GLOBAL_PARAM(dogpthresh, "pthresh")
GLOBAL_PARAM(dogretry, "retry")
GLOBAL_PARAM(dogt3, "t3")
GLOBAL_PARAM(dogt4, "t4")
GLOBAL_PARAM(dogversion, "version")
GLOBAL_PARAM(dogwindow, "window")
#undef GLOBAL_PARAM

int dotimertype(int argc, char** argv, void*) { return do_timertype(&ax25_defaults.timertype, argc, argv); }

// --- callsigns ------------------------------------------------------------------

int doalias(int argc, char** argv, void*) {
    if (argc < 2) {
        out_printf("%s\n", call_text(ax25_alias));
        return 0;
    }
    if (ax25_parse_call(&ax25_alias, argv[1]) < 0) {
        out_printf("can't set alias\n");
        ax25_alias = ax25_addr{};
        return 0;
    }
    return 0;
}

int domycall(int argc, char** argv, void*) {
    if (argc < 2) {
        out_printf("%s\n", call_text(ax25_mycall));
        return 0;
    }
    ax25_addr a;
    if (ax25_parse_call(&a, argv[1]) < 0) return -1;
    ax25_mycall = a;
    if (ax25_is_blank(ax25_bbscall)) ax25_bbscall = a;
    return 0;
}

int dobbscall(int argc, char** argv, void*) {
    if (argc < 2) {
        out_printf("%s\n", call_text(ax25_bbscall));
        return 0;
    }
    ax25_addr a;
    if (ax25_parse_call(&a, argv[1]) < 0) return -1;
    ax25_bbscall = a;
    for (iface* ifp = iface_list; ifp; ifp = ifp->next)
        if (is_ax25(ifp) && ifp->ax25 && ax25_is_blank(ifp->ax25->bbscall)) ifp->ax25->bbscall = a;
    return 0;
}

// --- beacons --------------------------------------------------------------------

int dobc(int argc, char** argv, void*) {
    if (argc < 2) {
        out_printf("you need to specify an interface\n");
        return 1;
    }
    iface* ifp = iface_find(argv[1]);
    if (ifp == nullptr) {
        out_printf("Interface \"%s\" unknown\n", argv[1]);
        return 1;
    }
    if (!is_ax25(ifp)) {
        out_printf("not an AX.25 interface\n");
        return 1;
    }
    ax25_beacon(ifp);
    if (ax25_bc_timer.duration) timer_start(&ax25_bc_timer);
    return 0;
}

int dobcinterval(int argc, char** argv, void*) {
    if (argc < 2) {
        out_printf("Broadcast timer %lu/%lu seconds\n", (unsigned long)(timer_remaining(&ax25_bc_timer) / 1000),
                   (unsigned long)(timer_duration_ms(&ax25_bc_timer) / 1000));
        return 0;
    }
    timer_stop(&ax25_bc_timer);
    ax25_bc_timer.handler = ax25_bc_timer_expired;
    ax25_bc_timer.arg = nullptr;
    timer_set(&ax25_bc_timer, uint32_t(std::strtoul(argv[1], nullptr, 10)) * 1000);
    timer_start(&ax25_bc_timer);
    return 0;
}

int dobctext(int argc, char** argv, void*) {
    if (argc < 2) {
        if (ax25_bc_text) out_printf("Broadcast text: %s\n", ax25_bc_text);
        else out_printf("not set\n");
        return 0;
    }
    mem_free(ax25_bc_text);
    ax25_bc_text = mem_strdup(argv[1]);
    for (iface* ifp = iface_list; ifp; ifp = ifp->next)
        if (is_ax25(ifp) && ifp->ax25 && ifp->ax25->bctext == nullptr) ifp->ax25->bctext = mem_strdup(argv[1]);
    return 0;
}

int iface_flag(int argc, char** argv, uint32_t bits, const char* word) {
    (void)word;
    int mode = argc < 2 ? 1 : argc < 3 ? 2 : 0;
    return iface_flag_cmd(mode, argc >= 2 ? argv[1] : nullptr, uint16_t(bits >> 16), uint16_t(bits & 0xffff),
                          argc >= 3 ? argv[2] : nullptr);
}
int dobcport(int argc, char** argv, void*) { return iface_flag(argc, argv, IF_AX_BCPORT, "bcport"); }
int dodigipeat(int argc, char** argv, void*) { return iface_flag(argc, argv, IF_AX_DIGIPEAT, "digipeat"); }
int dohport(int argc, char** argv, void*) { return iface_flag(argc, argv, IF_AX_HPORT, "hport"); }

// --- heard lists ----------------------------------------------------------------

int domaxlinks(int argc, char** argv, void*) {
    int rc = set_int(&ax25_max_links, "Max links", argc, argv);
    return rc == 1 ? 0 : rc;
}

int doorphanretry(int argc, char** argv, void*) {
    int rc = set_int(&ax25_orphan_retries, "Unaccepted link retries", argc, argv);
    return rc == 1 ? 0 : rc;
}

int dohsize(int argc, char** argv, void*) {
    int rc = set_int(&ax25_max_heard, "Max ax-heard", argc, argv);
    return rc == 1 ? 0 : rc;
}

int dofilter(int argc, char** argv, void*) {
    if (argc < 2) {
        out_printf("Usage: ax25 filter <0|1|2|3>\n");
        return 1;
    }
    ax25_heard_filter = int16_t(std::atoi(argv[1]) & 3);
    out_printf("Callsign loggin by source %s", ax25_heard_filter & 1 ? "disabled, " : "enabled, ");
    out_printf("by destination %s", ax25_heard_filter & 2 ? "disabled\n" : "enabled\n");
    return 0;
}

int doflush(int, char**, void*) {
    ax25_heard_flush();
    return 0;
}

const char* since(int32_t t) { return format_duration(int32_t(sec_clock()) - t); }

int show_heard(iface* ifp) {
    if (ifp->hwaddr == nullptr) return 0;
    const ax25_addr& me = *reinterpret_cast<const ax25_addr*>(ifp->hwaddr);
    if (out_printf("Interface  Station   Time since send  Pkts sent\n") < 0) return -1;
    out_printf("%-9s  %-9s   %12s    %7lu\n", ifp->name, call_text(me), since(ifp->last_sent),
               (unsigned long)ifp->raw_sent);
    out_printf("Station   Time since heard Pkts rcvd : ");
    if (out_printf("Station   Time since heard Pkts rcvd\n") < 0) return -1;
    int col = 0;
    for (const ax25_heard_entry* e = ax25_heard_src; e; e = e->next) {
        if (e->ifp != ifp) continue;
        if (col) out_printf("  : ");
        if (out_printf("%-9s   %12s    %7lu", call_text(e->addr), since(e->time), (unsigned long)e->count) < 0)
            return -1;
        col = !col;
        if (!col && out_printf("\n") < 0) return -1;
    }
    if (col) out_printf("\n");
    return 0;
}

int show_dest(iface* ifp) {
    if (out_printf("%s:\n", ifp->name) < 0) return -1;
    out_printf("Station   Last ref         Last heard           Pkts\n");
    for (const ax25_heard_entry* e = ax25_heard_dst; e; e = e->next) {
        if (e->ifp != ifp) continue;
        out_printf("%-10s%-17s", call_text(e->addr), since(e->time));
        const char* heard = "";
        if (ifp->hwaddr && ax25_addr_equal(e->addr.b, ifp->hwaddr)) {
            heard = since(ifp->last_sent);
        } else {
            for (const ax25_heard_entry* s = ax25_heard_src; s; s = s->next)
                if (s->ifp == ifp && ax25_addr_equal(s->addr, e->addr)) {
                    heard = since(s->time);
                    break;
                }
        }
        char h[24];
        std::snprintf(h, sizeof h, "%s", heard);
        if (out_printf("%-17s%8lu\n", h, (unsigned long)e->count) < 0) return -1;
    }
    return 0;
}

int heard_common(int argc, char** argv, int (*show)(iface*), bool dest) {
    if (argc < 2) {
        for (iface* ifp = iface_list; ifp; ifp = ifp->next) {
            bool take = dest ? ifp->output == ax_output : is_ax25(ifp);
            if (take && (ifp->flags & IF_AX_HPORT) && show(ifp) < 0) break;
        }
        return 0;
    }
    iface* ifp = iface_find(argv[1]);
    if (ifp == nullptr) {
        out_printf("Interface \"%s\" unknown\n", argv[1]);
        return 1;
    }
    if (dest ? ifp->output != ax_output : !is_ax25(ifp)) {
        out_printf("Interface %s not AX.25\n", argv[1]);
        return 1;
    }
    if (!(ifp->flags & IF_AX_HPORT)) {
        out_printf("not active\n");
        return 0;
    }
    show(ifp);
    return 0;
}
int doheard(int argc, char** argv, void*) { return heard_common(argc, argv, show_heard, false); }
int dodest(int argc, char** argv, void*) { return heard_common(argc, argv, show_dest, true); }

// --- links ----------------------------------------------------------------------

int dokick(int, char** argv, void*) {
    axb* b = block_arg(argv[1]);
    if (b == nullptr) return 1;
    ax25_kick(b);
    return 0;
}

int doreset(int, char** argv, void*) {
    axb* b = block_arg(argv[1]);
    if (b == nullptr) return 1;
    ax25_reset(b);
    return 0;
}

int dostatus(int argc, char** argv, void*) {
    if (argc < 2) {
        if (out_printf("&AXB Snd-Q   Rcv-Q   Remote    Local     Iface  State\n") < 0) return 0;
        for (axb* b = axb_list; b; b = b->next)
            if (out_printf("%4.4x %-8d%-8d%-10s%-10s%-7s%s\n", b->handle, int(queue_length(b->send_queue)),
                           int(axb_recv_bytes(b)), call_text(b->remote), call_text(b->local),
                           b->ifp && b->ifp->name ? b->ifp->name : "", lapb_state_name(b->state)) < 0)
                break;
        return 0;
    }
    axb* b = block_arg(argv[1]);
    if (b == nullptr) return 1;
    out_printf("&AXB Local     Remote    Iface  RB V(S) V(R) Unack P Retry State\n");
    out_printf("%4.4x %-9s %-9s %-6s %c%c", b->handle, call_text(b->local), call_text(b->remote),
               b->ifp && b->ifp->name ? b->ifp->name : "", b->rej_sent ? 'R' : ' ', b->remote_busy ? 'B' : ' ');
    out_printf(" %4d %4d", b->vs, b->vr);
    out_printf(" %02u/%02u %u", unsigned(b->unack), unsigned(b->maxframe), unsigned(b->version));
    out_printf(" %02u/%02u", unsigned(b->retries), unsigned(b->retry_limit));
    out_printf(" %s\n", lapb_state_name(b->state));
    out_printf("srtt = %lu mdev = %lu ", (unsigned long)b->srtt, (unsigned long)b->mdev);
    out_printf("T1: ");
    if (timer_running(&b->t1)) out_printf("%lu", (unsigned long)timer_remaining(&b->t1));
    else out_printf("stop");
    out_printf("/%lu ms; ", (unsigned long)b->t1_ms);
    out_printf("T3: ");
    if (timer_running(&b->t3)) out_printf("%lu", (unsigned long)timer_remaining(&b->t3));
    else out_printf("stop");
    out_printf("/%lu ms; ", (unsigned long)timer_duration_ms(&b->t3));
    out_printf("T4: ");
    if (timer_running(&b->t4)) out_printf("%lu", (unsigned long)(timer_remaining(&b->t4) / 1000));
    else out_printf("stop");
    out_printf("/%lu sec\n", (unsigned long)(timer_duration_ms(&b->t4) / 1000));
    return 0;
}

// --- routes ---------------------------------------------------------------------

int doroute(int argc, char** argv, void*) {
    if (argc < 2) {
        if (out_printf("Target    Iface  Type  Mode Digipeaters\n") < 0) return 0;
        for (const ax25_route* r = ax25_routes; r; r = r->next) {
            static constexpr const char* modes[] = {" IF ", " VC ", " DG "};
            out_printf("%-10s%-7s%-6s", call_text(r->target), r->ifp && r->ifp->name ? r->ifp->name : "",
                       r->type == AX_ROUTE_LOCAL ? "Local" : "Auto");
            out_printf("%s", r->mode < 3 ? modes[r->mode] : " ?? ");
            for (int i = 0; i < r->ndigis; i++) out_printf(" %s", call_text(r->digis[i]));
            if (out_printf("\n") < 0) break;
        }
        return 0;
    }
    if (argc < 4) {
        out_printf("Usage: ax25 route add <target> <iface> [digis...]\n");
        out_printf("       ax25 route drop <target> <iface>\n");
        out_printf("       ax25 route mode <target> <iface> [mode]\n");
        return 1;
    }
    ax25_addr target;
    if (ax25_parse_call(&target, argv[2]) < 0) {
        out_printf("Bad target %s\n", argv[2]);
        return 1;
    }
    iface* ifp = iface_find(argv[3]);
    if (ifp == nullptr) {
        out_printf("Interface \"%s\" unknown\n", argv[3]);
        return 1;
    }
    switch (argv[1][0]) {
    case 'a': {
        int n = argc - 4;
        if (n > MAXDIGIS) {
            out_printf("Too many digipeaters\n");
            return 1;
        }
        ax25_addr digis[MAXDIGIS];
        for (int i = 0; i < n; i++)
            if (ax25_parse_call(&digis[i], argv[4 + i]) < 0) {
                out_printf("Bad digipeater %s\n", argv[4 + i]);
                return 1;
            }
        if (ax25_route_add(&target, AX_ROUTE_LOCAL, digis, n, ifp) == nullptr) {
            out_printf("Failed\n");
            return 1;
        }
        return 0;
    }
    case 'd':
        if (ax25_route_drop(&target, ifp) < 0) {
            out_printf("Not in table\n");
            return 1;
        }
        return 0;
    case 'm': {
        ax25_route* r = ax25_route_find(&target, ifp);
        if (r == nullptr) {
            out_printf("Not in table\n");
            return 1;
        }
        if (argc < 5) {   // no mode word: say how to give one
            out_printf("Usage: ax25 route mode <target> <iface> [mode]\n");
            return 1;
        }
        switch (argv[4][0]) {
        case 'd': r->mode = AX_MODE_DG; break;
        case 'i': r->mode = AX_MODE_DEFAULT; break;
        case 'v': r->mode = AX_MODE_VC; break;
        default:
            out_printf("Unknown mode %s\n", argv[4]);
            return 1;
        }
        return 0;
    }
    default:
        out_printf("Unknown command %s\n", argv[1]);
        return 1;
    }
}

constexpr cmd_entry ax25_cmds[] = {
    {"alias", doalias, 0, 0, nullptr},
    {"bbscall", dobbscall, 0, 0, nullptr},
    {"bc", dobc, 0, 0, nullptr},
    {"bcinterval", dobcinterval, 0, 0, nullptr},
    {"bcport", dobcport, 0, 0, nullptr},
    {"blimit", dogblimit, 0, 0, nullptr},
    {"bctext", dobctext, 0, 0, nullptr},
    {"dest", dodest, 0, 0, nullptr},
    {"digipeat", dodigipeat, 0, 0, nullptr},
    {"filter", dofilter, 0, 0, nullptr},
    {"flush", doflush, 0, 0, nullptr},
    {"heard", doheard, 0, 0, nullptr},
    {"hearddest", dodest, 0, 0, nullptr},
    {"hport", dohport, 0, 0, nullptr},
    {"hsize", dohsize, 0, 0, nullptr},
    {"irtt", dogirtt, 0, 0, nullptr},
    {"kick", dokick, 0, 2, "ax25 kick <axcb>"},
    {"maxframe", dogmaxframe, 0, 0, nullptr},
    {"maxlinks", domaxlinks, 0, 0, nullptr},
    {"maxwait", dogmaxwait, 0, 0, nullptr},
    {"mycall", domycall, 0, 0, nullptr},
    {"orphanretry", doorphanretry, 0, 0, nullptr},
    {"paclen", dogpaclen, 0, 0, nullptr},
    {"pthresh", dogpthresh, 0, 0, nullptr},
    {"reset", doreset, 0, 2, "ax25 reset <axcb>"},
    {"retry", dogretry, 0, 0, nullptr},
    {"route", doroute, 0, 0, nullptr},
    {"status", dostatus, 0, 0, nullptr},
    {"t3", dogt3, 0, 0, nullptr},
    {"t4", dogt4, 0, 0, nullptr},
    {"timertype", dotimertype, 0, 0, nullptr},
    {"version", dogversion, 0, 0, nullptr},
    {"window", dogwindow, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// --- ifconfig <if> ax25 <param> [value] ---------------------------------------

int ifcall(ax25_addr* field, const char* label, int argc, char** argv) {
    if (argc < 2) {
        out_printf("%s %s\n", label, call_text(*field));
        return 0;
    }
    ax25_parse_call(field, argv[1]);   // a bad callsign leaves what the parser left
    return 0;
}
int ifbbscall(int argc, char** argv, void* p) { return ifcall(&ifparams(p)->bbscall, "Bbscall", argc, argv); }
int ifcdigi(int argc, char** argv, void* p) { return ifcall(&ifparams(p)->cdigi, "Cdigi", argc, argv); }
int ifbctext(int argc, char** argv, void* p) {
    ax25_params* ap = ifparams(p);
    if (argc < 2) {
        out_printf("Bctext : %s\n", ap->bctext ? ap->bctext : "");
        return 0;
    }
    mem_free(ap->bctext);
    ap->bctext = argv[1][0] ? mem_strdup(argv[1]) : nullptr;
    return 0;
}
int iftimertype(int argc, char** argv, void* p) { return do_timertype(&ifparams(p)->timertype, argc, argv); }
#define IF_PARAM(fn, n) \
    int fn(int argc, char** argv, void* p) { return set_param(ifparams(p), n, argc, argv); }
IF_PARAM(ifblimit, "blimit")
IF_PARAM(ifirtt, "irtt")
IF_PARAM(ifmaxframe, "maxframe")
IF_PARAM(ifmaxwait, "maxwait")
IF_PARAM(ifpaclen, "paclen")
IF_PARAM(ifpthresh, "pthresh")
IF_PARAM(ifretry, "retry")
IF_PARAM(ift3, "t3")
IF_PARAM(ift4, "t4")
IF_PARAM(ifversion, "version")
IF_PARAM(ifwindow, "window")
#undef IF_PARAM

constexpr cmd_entry ifax25_cmds[] = {
    {"bbscall", ifbbscall, 0, 0, nullptr},
    {"bctext", ifbctext, 0, 0, nullptr},
    {"blimit", ifblimit, 0, 0, nullptr},
    {"cdigi", ifcdigi, 0, 0, nullptr},
    {"irtt", ifirtt, 0, 0, nullptr},
    {"maxframe", ifmaxframe, 0, 0, nullptr},
    {"maxwait", ifmaxwait, 0, 0, nullptr},
    {"paclen", ifpaclen, 0, 0, nullptr},
    {"pthresh", ifpthresh, 0, 0, nullptr},
    {"retry", ifretry, 0, 0, nullptr},
    {"timertype", iftimertype, 0, 0, nullptr},
    {"t3", ift3, 0, 0, nullptr},
    {"t4", ift4, 0, 0, nullptr},
    {"version", ifversion, 0, 0, nullptr},
    {"window", ifwindow, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int cmd_ax25(int argc, char** argv, void* p) { return subcmd_dispatch(ax25_cmds, argc, argv, p); }

int cmd_ifconfig_ax25(int argc, char** argv, void* p) {
    iface* ifp = static_cast<iface*>(p);
    if (!is_ax25(ifp) || ifp->ax25 == nullptr) {
        out_printf("not an AX.25 interface\n");
        return 1;
    }
    return subcmd_dispatch(ifax25_cmds, argc, argv, ifp);
}

} // namespace drx
