// The "tcp" console command, the "tcp" subcommand of ifconfig, and the
// status listings of TCP connections.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "testsvc/testsvc.h"
#include "console/cmd.h"
#include "console/commands.h"
#include "drivers/iface.h"
#include "inet/tcp.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "sockets/socket.h"

namespace drx {

namespace {

const char* sock_text(const ip_sockaddr& a) {
    sockaddr_in sa{};
    sa.family = AF_INET;
    sa.port = a.port;
    sa.addr = a.address;
    return sockaddr_text(reinterpret_cast<const sockaddr*>(&sa));
}

tcb* tcb_arg(const char* text) {
    tcb* t = tcb_from_handle(uint16_t(hex_to_long(text)));
    if (!t || !tcp_valid(t)) {
        out_printf("Not a valid control block\n");
        return nullptr;
    }
    return t;
}

int timertype_cmd(int16_t* field, int argc, char** argv) {
    if (argc < 2) {
        out_printf("Tcp timer type is %s\n", *field == 1 ? "linear" : "exponential");
        return 0;
    }
    switch (argv[1][0]) {
    case 'E': case 'e': *field = 0; return 0;
    case 'L': case 'l': *field = 1; return 0;
    default:
        out_printf("use: tcp timertype [linear|exponential]\n");
        return -1;
    }
}

tcp_params* ctx_params(void* p) {
    auto* ifp = static_cast<iface*>(p);
    return ifp ? ifp->tcp : &tcp_defaults;
}

// Rows shared by the global and the per-interface table; p is the
// interface for the latter.
int do_blimit(int argc, char** argv, void* p) { return set_int(&ctx_params(p)->blimit, "backoff limit", argc, argv); }
int do_maxwait(int argc, char** argv, void* p) { return set_long(&ctx_params(p)->maxwait, "max. retry wait (ms)", argc, argv); }
int do_mss(int argc, char** argv, void* p) { return set_uint(&ctx_params(p)->mss, "TCP MSS", argc, argv); }
int do_retries(int argc, char** argv, void* p) { return set_int(&ctx_params(p)->retries, "max. retries", argc, argv); }
int do_syndata(int argc, char** argv, void* p) { return set_bool(&ctx_params(p)->syndata, "TCP syn+data piggybacking", argc, argv); }
int do_timertype(int argc, char** argv, void* p) { return timertype_cmd(&ctx_params(p)->timertype, argc, argv); }
int do_window(int argc, char** argv, void* p) { return set_uint(&ctx_params(p)->window, "TCP window", argc, argv); }
int do_if_irtt(int argc, char** argv, void* p) { return set_long(&ctx_params(p)->irtt, "TCP default irtt", argc, argv); }

int do_irtt(int argc, char** argv, void*) {
    int r = set_long(&tcp_defaults.irtt, "TCP default irtt", argc, argv);
    if (argc < 2) {
        for (const rtt_entry& e : rtt_cache) {
            if (e.addr == 0) continue;
            if (out_printf("%s: srtt %lu mdev %lu\n", inet_ntoa(e.addr), (unsigned long)e.srtt,
                           (unsigned long)e.mdev) < 0)
                break;
        }
        return 0;
    }
    return r;
}

int do_kick(int, char** argv, void*) {
    tcb* t = tcb_arg(argv[1]);
    if (!t) return 1;
    if (tcp_kick(t) < 0) {
        out_printf("Not a valid control block\n");
        return 1;
    }
    return 0;
}

int do_reset(int, char** argv, void*) {
    tcb* t = tcb_arg(argv[1]);
    if (!t) return 1;
    tcp_reset(t);
    return 0;
}

int do_rtt(int, char** argv, void*) {
    tcb* t = tcb_arg(argv[1]);
    if (!t) return 1;
    t->srtt = int32_t(strtoul(argv[2], nullptr, 10));
    return 0;
}

int do_trace(int argc, char** argv, void*) { return set_bool(&tcp_trace, "TCP state tracing", argc, argv); }

// The list is printed from a snapshot taken before any output: printing may
// wait on the output socket while the network process deletes TCBs.
struct tcb_line { uint16_t handle; uint32_t rcv, snd; ip_sockaddr l, r; tcp_state state; uint8_t clone; };

int status_list(bool listeners) {
    int shown = 0;
    for (int i = 1; i <= TCP_MIB_MAX; i++) {
        if (!tcp_mib[i].name) continue;
        out_printf("(%2u)%-20s%10lu", unsigned(i), tcp_mib[i].name, (unsigned long)tcp_mib[i].value);
        out_printf(++shown % 2 ? "     " : "\n");
    }
    if (shown % 2) out_printf("\n");
    int n = 0;
    for (tcb* t = tcbs; t; t = t->next) n++;
    auto* lines = static_cast<tcb_line*>(mem_alloc_wait(sizeof(tcb_line) * size_t(n + 1)));
    int k = 0;
    for (tcb* t = tcbs; t && k < n; t = t->next) {
        if (t->state == TCP_LISTEN && !listeners) continue;
        lines[k++] = {t->handle, t->rcv_count, t->snd_count, t->conn.local, t->conn.remote, t->state, t->clone};
    }
    out_printf("&TCB Rcv-Q Snd-Q  Local socket           Remote socket          State\n");
    for (int i = 0; i < k; i++) {
        const tcb_line& L = lines[i];
        out_printf("%4.4x%6u%6u  ", L.handle, unsigned(L.rcv), unsigned(L.snd));
        out_printf("%-23s", sock_text(L.l));
        out_printf("%-23s", sock_text(L.r));
        out_printf("%-s", tcp_state_name(L.state));
        if (L.state == TCP_LISTEN && L.clone) out_printf(" (S)");
        if (out_printf("\n") < 0) break;
    }
    mem_free(lines);
    return 0;
}

int do_status(int argc, char** argv, void*) {
    if (argc < 2) return status_list(false);
    if (argv[1][0] == 'a' || argv[1][0] == 'A') return status_list(true);
    if (tcb* t = tcb_arg(argv[1])) tcb_status(t);
    return 0;
}

void timer_text(char* out, size_t n, const timer* tm) {
    if (tm->timer_state == TIMER_STOP) { snprintf(out, n, "      Stopped"); return; }
    if (tm->timer_state == TIMER_EXPIRE) { snprintf(out, n, "      Expired"); return; }
    int32_t rem = int32_t(timer_remaining(tm));
    int32_t dur = int32_t(timer_duration_ms(tm));
    if (dur <= 9999) snprintf(out, n, " Run (%ld/%ld)ms", (long)rem, (long)dur);
    else if (rem / 1000 > 9999) snprintf(out, n, " Run (>9999/9999)s");
    else snprintf(out, n, " Run (%ld/%ld)s", (long)(rem / 1000), (long)(dur / 1000));
}

int do_view(int argc, char** argv, void*) {
    bool timers = false;
    if (argc >= 2) {
        if (argv[1][0] == 't') timers = true;
        else if (argv[1][0] != 'b') {
            out_printf("Use: tcp view <bytes|timers>\n");
            return 0;
        }
    }
    int n = 0;
    for (tcb* t = tcbs; t; t = t->next)
        if (t->state != TCP_LISTEN) n++;
    if (n == 0) return 0;
    constexpr int W = 96;     // an 80-column line with room to spare
    char* buf = static_cast<char*>(mem_alloc_wait(size_t(n) * W));
    int k = 0;
    for (tcb* t = tcbs; t && k < n; t = t->next) {
        if (t->state == TCP_LISTEN) continue;
        char name[64];
        const char* local = sock_text(t->conn.local);
        const char* colon = strchr(local, ':');
        char lport[24];
        snprintf(lport, sizeof lport, "%s", colon ? colon : "");
        snprintf(name, sizeof name, "%s%s/%s", sock_text(t->conn.remote), lport, tcp_state_name(t->state));
        name[37] = '\0';
        char* line = buf + k * W;
        char hx[8];
        snprintf(hx, sizeof hx, "%x", t->handle);
        int len = snprintf(line, W, "%-37s %4s", name, hx);
        if (!timers) {
            uint32_t sent, rcvd;
            tcp_totals(t, &sent, &rcvd);
            snprintf(line + len, size_t(W - len), "%10lu %7lu %10lu %7lu", (unsigned long)sent,
                     (unsigned long)t->resent, (unsigned long)rcvd, (unsigned long)t->rcv_dup);
        } else {
            char tt[40];
            timer_text(tt, sizeof tt, &t->tmr);
            len += snprintf(line + len, size_t(W - len), " %4u%s%s", unsigned(t->backoff),
                            t->retransmitting ? " Retry " : "  Try  ", tt);
            while (len < 73) line[len++] = ' ';
            if (t->srtt <= 9999) snprintf(line + 73, W - 73, "%4ldms", (long)t->srtt);
            else if (t->srtt / 1000 > 9999) snprintf(line + 73, W - 73, ">9999s");
            else snprintf(line + 73, W - 73, "%4lds", (long)(t->srtt / 1000));
        }
        k++;
    }
    // Sorted as whole lines, so by the remote host first.
    std::vector<int> order(static_cast<size_t>(k));
    for (int i = 0; i < k; i++) order[size_t(i)] = i;
    std::sort(order.begin(), order.end(), [&](int a, int b) { return strcmp(buf + a * W, buf + b * W) < 0; });
    if (timers)
        out_printf("Remote Socket:Port:Local Port/State   &TCB Boff State      Timer          SRTT\n");
    else
        out_printf("                                               Send  Send       Receive Receive\n"
                   "Remote Socket:Port:Local Port/State   &TCB     Bytes Retries      Bytes Retries\n");
    for (int i : order) {
        out_puts(buf + i * W);
        if (out_printf("\n") < 0) break;
    }
    mem_free(buf);
    return 0;
}

int do_g_blimit(int argc, char** argv, void*) { return do_blimit(argc, argv, nullptr); }
int do_g_maxwait(int argc, char** argv, void*) { return do_maxwait(argc, argv, nullptr); }
int do_g_mss(int argc, char** argv, void*) { return do_mss(argc, argv, nullptr); }
int do_g_retries(int argc, char** argv, void*) { return do_retries(argc, argv, nullptr); }
int do_synretries(int argc, char** argv, void*) {
    return set_int(&tcp_synack_retries, "SYN+ACK retries", argc, argv);
}
int do_g_syndata(int argc, char** argv, void*) { return do_syndata(argc, argv, nullptr); }
int do_g_timertype(int argc, char** argv, void*) { return do_timertype(argc, argv, nullptr); }
int do_g_window(int argc, char** argv, void*) { return do_window(argc, argv, nullptr); }

constexpr cmd_entry tcp_cmds[] = {
    {"blimit", do_g_blimit, 0, 0, nullptr},
    {"irtt", do_irtt, 0, 0, nullptr},
    {"kick", do_kick, 0, 2, "tcp kick <tcb>"},
    {"maxwait", do_g_maxwait, 0, 0, nullptr},
    {"mss", do_g_mss, 0, 0, nullptr},
    {"reset", do_reset, 0, 2, "tcp reset <tcb>"},
    {"retries", do_g_retries, 0, 0, nullptr},
    {"rtt", do_rtt, 0, 3, "tcp rtt <tcb> <val>"},
    {"status", do_status, 0, 0, nullptr},
    {"syndata", do_g_syndata, 0, 0, nullptr},
    {"synretries", do_synretries, 0, 0, nullptr},
    {"timertype", do_g_timertype, 0, 0, nullptr},
    {"trace", do_trace, 0, 0, nullptr},
    {"view", do_view, 0, 0, nullptr},
    {"window", do_g_window, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

constexpr cmd_entry iface_tcp_cmds[] = {
    {"blimit", do_blimit, 0, 0, nullptr},
    {"irtt", do_if_irtt, 0, 0, nullptr},
    {"maxwait", do_maxwait, 0, 0, nullptr},
    {"mss", do_mss, 0, 0, nullptr},
    {"retries", do_retries, 0, 0, nullptr},
    {"syndata", do_syndata, 0, 0, nullptr},
    {"timertype", do_timertype, 0, 0, nullptr},
    {"window", do_window, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int cmd_tcp(int argc, char** argv, void* p) {
    (void)p;
    return subcmd_dispatch(tcp_cmds, argc, argv, nullptr);
}

int cmd_ifconfig_tcp(int argc, char** argv, void* p) {
    auto* ifp = static_cast<iface*>(p);
    if (!ifp) return 0;
    if (!ifp->tcp) {
        out_printf("%s: no TCP parameters (no encapsulation yet)\n", ifp->name ? ifp->name : "?");
        return 1;
    }
    return subcmd_dispatch(iface_tcp_cmds, argc, argv, ifp);
}

void tcp_params_init(iface* ifp) {
    tcp_test_services_start();     // only with DRX_TEST_SERVICES set
    if (!ifp) return;
    if (!ifp->tcp) ifp->tcp = mem_new<tcp_params>();
    if (ifp->tcp) *ifp->tcp = tcp_defaults;
}

void tcb_status(const tcb* t) {
    if (!t) return;
    // Copy what is printed: the record may go away while output waits.
    tcb c = *t;
    uint32_t sent, rcvd;
    tcp_totals(&c, &sent, &rcvd);
    out_printf("Local: %s", sock_text(c.conn.local));
    out_printf(" Remote: %s", sock_text(c.conn.remote));
    out_printf(" State: %s\n", tcp_state_name(c.state));
    out_printf("      Init seq    Unack     Next Resent CWind Thrsh  Wind  MSS Queue      Total\nSend:");
    out_printf("%9lx%9lx%9lx%7lu%6u%6u%6u%5u%6u%11lu\n", (unsigned long)c.iss, (unsigned long)c.snd_una,
               (unsigned long)c.snd_nxt, (unsigned long)c.resent, c.cwnd, c.ssthresh, c.snd_wnd, c.mss,
               unsigned(c.snd_count), (unsigned long)sent);
    out_printf("Recv:%9lx         %9lx%7lu            %6u     %6u%11lu\n", (unsigned long)c.irs,
               (unsigned long)c.rcv_nxt, (unsigned long)c.rcv_dup, c.rcv_wnd, unsigned(c.rcv_count),
               (unsigned long)rcvd);
    uint32_t serial = c.serial;
    if (c.reseq_queue) {
        if (out_printf("Reassembly queue:\n") < 0) return;
        for (const tcp_reseq* r = t->reseq_queue; r; r = r->next) {
            if (out_printf("  seq x%lx %u bytes\n", (unsigned long)r->seg.seq, unsigned(r->length)) < 0) return;
            if (!tcb_still(t, serial)) return;
        }
    }
    if (c.backoff > 0) out_printf("Backoff %u ", unsigned(c.backoff));
    if (c.retransmitting) out_printf("Retrying ");
    switch (c.tmr.timer_state) {
    case TIMER_STOP: out_printf("Timer stopped "); break;
    case TIMER_RUN:
        out_printf("Timer running (%ld/%ld ms) ", (long)timer_remaining(&c.tmr), (long)timer_duration_ms(&c.tmr));
        break;
    default: out_printf("Timer expired "); break;
    }
    out_printf("SRTT %ld ms Mean dev %ld ms\n", (long)c.srtt, (long)c.mdev);
}

} // namespace drx
