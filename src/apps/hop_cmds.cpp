// "hop" and its subcommands: "check" is traceroute from the console, in a
// session of its own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "apps/hop.h"
#include "console/cmd.h"
#include "console/session.h"
#include "console/startup.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "inet/ip_hdr.h"
#include "inet/udp.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/services.h"
#include "kernel/timer.h"
#include "sockets/socket.h"

namespace drx {

static bool from_command_session() {
    if (!current_proc || !command_session || current_proc->input < 0) return false;
    return current_proc->input == command_session->input_socket ||
           current_proc->input == session_process_input(command_session);
}

static void hop_alarm_expired(void* arg) { proc_alert(static_cast<proc*>(arg), ALERT_ALARM); }

// The process alarm, started without waiting: a read that is still waiting
// when it runs out is alerted with ALERT_ALARM.
static void alarm_start(uint32_t ms) {
    proc* me = current_proc;
    timer_stop(&me->alarm);
    me->alarm.handler = hop_alarm_expired;
    me->alarm.arg = me;
    timer_set(&me->alarm, ms);
    timer_start(&me->alarm);
}
static void alarm_stop() { timer_stop(&current_proc->alarm); }

static void type_and_code_names(uint8_t type, uint8_t code, char* tbuf, char* cbuf) {
    snprintf(tbuf, 32, "%s", icmp_type_name(type));
    snprintf(cbuf, 32, "%s", icmp_code_name(type, code));
}

int hop_check(int argc, char** argv) {
    if (!from_command_session()) return 0;
    bool names = true;
    opt_index = 1;
    int c;
    while ((c = opt_parse(argc, argv, "n")) != -1)
        if (c == 'n') names = false;
    if (opt_index >= argc) {
        out_printf("usage: check <host>\n");
        return 1;
    }
    const char* host = argv[opt_index];
    session* sp = session_create(host, SESS_HOP, 0);
    if (!sp) {
        out_printf("Too many sessions\n");
        wait_key(nullptr, 0);
        return 1;
    }
    sp->owner_proc = current_proc;
    sp->flow_mode = 1;
    auto finish = [&](int r) {
        wait_key(nullptr, 0);
        session_free(sp);
        return r;
    };

    out_printf("Resolving %s... ", host);
    session_flush();
    ip_addr dest = resolve(host);
    if (dest == 0) {
        out_printf("Unknown host %s\n", host);
        return finish(1);
    }
    sockaddr_in to{};
    to.family = AF_INET;
    to.addr = dest;
    to.port = HOP_FIRST_PORT;
    out_printf("hopcheck to %s\n", sockaddr_text(reinterpret_cast<sockaddr*>(&to)));
    session_flush();
    int us = socket(AF_INET, SOCK_DGRAM, 0);
    if (us < 0) {
        out_printf("Can't create socket\n");
        return finish(1);
    }
    if (connect(us, reinterpret_cast<sockaddr*>(&to), SOCKADDR_LEN) < 0) {
        out_printf("Connect failed\n");
        sock_close(us);
        return finish(1);
    }
    int is = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (is < 0) {
        out_printf("Can't create socket\n");
        sock_close(us);
        return finish(1);
    }
    sp->net_socket = is;
    sockaddr_in me_addr{};
    int len = SOCKADDR_LEN;
    getsockname(us, reinterpret_cast<sockaddr*>(&me_addr), &len);
    ip_sockaddr local{0, me_addr.port};
    ip_sockaddr remote{dest, HOP_FIRST_PORT};

    // The probes' answers would fill the ICMP trace display otherwise.
    int16_t saved_trace = icmp_trace;
    icmp_trace = 0;
    if (hop_set.trace) log_event(us, "HOPCHECK start trace to %s\n", host);

    ip_addr last_addr = 0;
    uint8_t last_type = 0, last_code = 0;
    bool finished = false, aborted = false;
    unsigned ttl;
    for (ttl = 1; ttl < hop_set.maxttl && !aborted; ttl++) {
        out_printf("%3d:", int(ttl));
        session_flush();
        ip_addr line_addr = 0;
        bool first_on_line = true;
        for (unsigned q = 0; q < hop_set.queries && !aborted; q++) {
            udp_send(&local, &remote, 0, uint8_t(ttl), nullptr, 0, 0, 0);
            uint32_t sent = ms_clock();
            alarm_start(uint32_t(hop_set.maxwait) * 1000);
            uint8_t type = 0, code = 0;
            sockaddr_in from{};
            for (;;) {
                uint8_t buf[ICMPLEN + IPLEN + IP_MAXOPT + 8];
                int fromlen = SOCKADDR_LEN;
                int n = recvfrom(is, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
                if (n < 0) {
                    if (sock_errno == E_ALARM) {
                        out_printf(" ***");
                    } else {
                        alarm_stop();
                        aborted = true;
                    }
                    type = 0xff;
                    break;
                }
                if (hop_answers_probe(std::span<const uint8_t>(buf, size_t(n)), local.port, remote.port,
                                      &type, &code))
                    break;
            }
            session_flush();
            if (type == 0xff) continue;
            alarm_stop();
            uint32_t rtt = ms_clock() - sent;
            if (from.addr != line_addr) {
                if (!first_on_line) out_printf("\n    ");
                first_on_line = false;
                line_addr = from.addr;
                out_printf(" %-15s", inet_ntoa(from.addr));
                // The resolver gives one name; a further one would go on a
                // line of its own, indented under the first.
                if (names && services.resolve_name) {
                    if (char* name = services.resolve_name(from.addr, 0)) {
                        out_printf(" %s", name);
                        mem_free(name);
                    }
                }
            }
            out_printf(" (%ld ms)", long(rtt));
            last_addr = from.addr;
            last_type = type;
            last_code = code;
            if (hop_set.trace) {
                char tn[32], cn[32];
                type_and_code_names(type, code, tn, cn);
                log_event(us, "(hopcheck) ICMP from %s (%ldms) %s %s", inet_ntoa(from.addr), long(rtt), tn, cn);
            }
            if (type == ICMP_DEST_UNREACH) {
                bool ends;
                out_printf("%s", hop_unreach_mark(code, &ends));
                if (ends) finished = true;
            }
            session_flush();
        }
        alarm_stop();
        out_printf("\n");
        session_flush();
        if (finished || aborted) break;
        remote.port++;
    }
    sp->net_socket = -1;
    sock_close(is);
    sock_close(us);
    icmp_trace = saved_trace;
    out_printf("hopcheck done: ");
    char tn[32], cn[32];
    type_and_code_names(last_type, last_code, tn, cn);
    if (ttl < hop_set.maxttl) {
        if (last_addr == dest && last_type == ICMP_DEST_UNREACH && last_code == ICMP_PORT_UNREACH)
            out_printf("normal (%s %s)\n", tn, cn);
        else
            out_printf("!! %s %s\n", tn, cn);
    } else {
        out_printf("!! maximum TTL exceeded\n");
    }
    if (hop_set.trace) log_event(-1, "HOPCHECK to %s done", host);
    return finish(0);
}

namespace {

// A value typed for a setting is checked before set_uint stores it, so that
// a bad one leaves the setting as it was.
int set_checked(uint16_t* var, const char* label, int argc, char** argv, long lo, long hi, const char* msg,
                int arg) {
    if (argc > 1) {
        long v = strtol(argv[1], nullptr, 0);
        if (v < lo || v > hi) {
            out_printf(msg, arg);
            return 1;
        }
    }
    return set_uint(var, label, argc, argv);
}

int hop_check_cmd(int argc, char** argv, void*) { return hop_check(argc, argv); }
int hop_maxttl(int argc, char** argv, void*) {
    return set_checked(&hop_set.maxttl, "Max attempts to reach host", argc, argv, 1, 255, "Must be  0 < x <= 255\n", 0);
}
int hop_maxwait(int argc, char** argv, void*) {
    return set_checked(&hop_set.maxwait, "# secs to wait for reply to query", argc, argv, 1, 65535,
                       "Must be >= 0\n", 0);
}
int hop_queries(int argc, char** argv, void*) {
    return set_checked(&hop_set.queries, "# queries each attempt", argc, argv, 1, 5, "Must be  0 < x <= %d\n", 5);
}
int hop_trace(int argc, char** argv, void*) { return set_bool(&hop_set.trace, "HOPCHECK tracing", argc, argv); }

constexpr cmd_entry hop_cmds[] = {
    {"check", hop_check_cmd, 2048, 2, "check <host>"},
    {"maxttl", hop_maxttl, 0, 0, nullptr},
    {"maxwait", hop_maxwait, 0, 0, nullptr},
    {"queries", hop_queries, 0, 0, nullptr},
    {"trace", hop_trace, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int cmd_hop(int argc, char** argv, void* p) { return subcmd_dispatch(hop_cmds, argc, argv, p); }

} // namespace drx
