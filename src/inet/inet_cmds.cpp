// Console commands of the internet layer: "ip", "route", "icmp", "udp", "arp".
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include "console/cmd.h"
#include "console/commands.h"
#include "console/session.h"
#include "drivers/iface.h"
#include "inet/arp.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "inet/udp.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/timer.h"
#include "sockets/socket.h"

namespace drx {

// Listings are collected as 80-byte lines with a 4-byte sort key in front
// and printed from byte 4, sorted when the setting asks for it.
constexpr int LINE_LEN = 80;

static int line_cmp(const void* a, const void* b) {
    return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

static void print_lines(char* lines, int n, bool sort) {
    if (sort && n > 1) qsort(lines, size_t(n), LINE_LEN, line_cmp);
    for (int i = 0; i < n; i++)
        if (out_printf("%s", lines + i * LINE_LEN + 4) < 0) break;
}

static void sort_key(char* line, ip_addr a) {
    char key[8];
    snprintf(key, sizeof key, "%4.4s", inet_sortkey(a));
    memcpy(line, key, 4);
}

// Paged output while a long listing runs; the previous mode comes back.
struct flow_on {
    int16_t saved = 0;
    flow_on() {
        if (current_session) {
            saved = current_session->flow_mode;
            current_session->flow_mode = 1;
        }
    }
    ~flow_on() {
        if (current_session) current_session->flow_mode = saved;
    }
};

// ---- route ------------------------------------------------------------------

static const char* route_timer_text(const route_entry* rt, char* buf) {
    if (rt->t.timer_state == TIMER_RUN || rt->t.timer_state == TIMER_EXPIRE)
        snprintf(buf, 16, "%-7lu", (unsigned long)(timer_remaining(&rt->t) / 1000));
    else if (rt->t.duration == 1)
        snprintf(buf, 16, "rspf   ");
    else
        snprintf(buf, 16, "man    ");
    return buf;
}

static void route_line(char* line, const route_entry* rt) {
    char tb[16], target[20], gw[20];
    snprintf(target, sizeof target, "%s", rt == &default_route ? "default" : inet_ntoa(rt->target));
    snprintf(gw, sizeof gw, "%s", rt->gateway ? inet_ntoa(rt->gateway) : "");
    int n = snprintf(line + 4, LINE_LEN - 4, "%-16.16s %-4u%-9.9s %-16.16s %-6lu %c %s%lu\n", target,
                     unsigned(rt->bits), rt->ifp ? rt->ifp->name : "", gw, (unsigned long)rt->metric,
                     (rt->flags & RT_PRIVATE) ? 'P' : ' ', route_timer_text(rt, tb),
                     (unsigned long)rt->uses);
    if (n >= LINE_LEN - 4) line[LINE_LEN - 2] = '\n';   // a cut line still ends its line
}

static const char route_header[] = "Destination      Len Interface Gateway          Metric P Timer  Use\n";

static int route_list() {
    flow_on flow;
    if (out_printf("%s", route_header) < 0) return 0;
    int n = 0;
    for (auto& row : route_table)
        for (auto* head : row)
            for (route_entry* rt = head; rt; rt = rt->next) n++;
    char* lines = n ? static_cast<char*>(mem_alloc(size_t(n) * LINE_LEN)) : nullptr;
    if (n && !lines) return 1;
    int k = 0;
    for (int b = 32; b >= 1; b--)
        for (auto* head : route_table[b - 1])
            for (route_entry* rt = head; rt && k < n; rt = rt->next) {
                char* line = lines + k++ * LINE_LEN;
                sort_key(line, rt->target);
                route_line(line, rt);
            }
    print_lines(lines, k, route_sort_flag != 0);
    mem_free(lines);
    if (default_route.ifp) {
        char line[LINE_LEN];
        route_line(line, &default_route);
        out_printf("%s", line + 4);
    }
    return 0;
}

// "<addr>[/<bits>]" or "default"; false (message printed) when unknown.
static bool parse_dest(const char* text, ip_addr* target, unsigned* bits) {
    if (strcmp(text, "default") == 0) {
        *target = 0;
        *bits = 0;
        return true;
    }
    char host[128];
    snprintf(host, sizeof host, "%s", text);
    *bits = 32;
    if (char* slash = strchr(host, '/')) {
        *slash = '\0';
        *bits = unsigned(atoi(slash + 1));
        if (*bits > 32) *bits = 32;
    }
    *target = resolve(host);
    if (*target == 0) {
        out_printf("Unknown host %s\n", host);
        return false;
    }
    return true;
}

static int route_add_cmd(int argc, char** argv, void*) {
    bool priv = strncmp(argv[0], "addp", 4) == 0;
    ip_addr target;
    unsigned bits;
    if (!parse_dest(argv[1], &target, &bits)) return 1;
    iface* ifp = iface_find(argv[2]);
    if (!ifp) {
        out_printf("Interface \"%s\" unknown\n", argv[2]);
        return 1;
    }
    ip_addr gateway = 0;
    uint32_t metric = 1;
    if (argc > 3) {
        if (strcmp(argv[3], "direct") == 0) {
            if (bits > 0 && bits < 32) metric = ((39 - bits) * 5) / 17;
        } else {
            gateway = resolve(argv[3]);
            if (gateway == 0) {
                out_printf("Unknown host %s\n", argv[3]);
                return 1;
            }
        }
    }
    if (argc > 4) metric = uint32_t(strtoul(argv[4], nullptr, 10));
    if (!route_add(target, bits, gateway, ifp, metric, 0, priv)) {
        out_printf("Can't add route\n");
        return 1;
    }
    return 0;
}

static int route_drop_cmd(int, char** argv, void*) {
    ip_addr target;
    unsigned bits;
    if (!parse_dest(argv[1], &target, &bits)) return 1;
    return route_drop(target, bits) == 0 ? 0 : 1;
}

static int route_flush_cmd(int, char**, void*) {
    if (timer_running(&default_route.t)) route_drop(0, 0);
    for (unsigned b = 1; b <= 32; b++)
        for (int h = 0; h < ROUTE_HASH; h++) {
            route_entry* rt = route_table[b - 1][h];
            while (rt) {
                route_entry* nx = rt->next;
                if (timer_running(&rt->t)) route_drop(rt->target, rt->bits);
                rt = nx;
            }
        }
    return 0;
}

static int route_lookup_cmd(int, char** argv, void*) {
    ip_addr a = resolve(argv[1]);
    if (a == 0) {
        out_printf("Unknown host %s\n", argv[1]);
        return 1;
    }
    route_entry* rt = route_find(a);
    if (!rt) {
        out_printf("Host %s (%s) unreachable\n", argv[1], inet_ntoa(a));
        return 1;
    }
    char line[LINE_LEN];
    route_line(line, rt);
    out_printf("%s%s", route_header, line + 4);
    return 0;
}

static int route_sort_cmd(int argc, char** argv, void*) {
    return set_bool(&route_sort_flag, "Route Sort flag", argc, argv);
}

static constexpr cmd_entry route_cmds[] = {
    {"add", route_add_cmd, 0, 3, "route add <dest addr>[/<bits>] <if name> [<gateway> | direct [metric]]"},
    {"addprivate", route_add_cmd, 0, 3,
     "route addprivate <dest addr>[/<bits>] <if name> [<gateway> | direct [metric]]"},
    {"drop", route_drop_cmd, 0, 2, "route drop <dest addr>[/<bits>]"},
    {"flush", route_flush_cmd, 0, 0, nullptr},
    {"lookup", route_lookup_cmd, 0, 2, "route lookup <dest addr>"},
    {"sort", route_sort_cmd, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int cmd_route(int argc, char** argv, void* p) {
    if (argc < 2) return route_list();
    return subcmd_dispatch(route_cmds, argc, argv, p);
}

// ---- ip -----------------------------------------------------------------------

static int ip_address_cmd(int argc, char** argv, void*) {
    if (argc < 2) {
        out_printf("%s\n", inet_ntoa(ip_host_addr));
        return 0;
    }
    ip_addr a = resolve(argv[1]);
    if (a == 0) {
        out_printf("Unknown host %s\n", argv[1]);
        return 1;
    }
    ip_host_addr = a;
    return 0;
}

static int ip_heard_cmd(int, char**, void*) {
    if (out_printf("Tcp/Ip systems heard:\nAddress                Port       Since       Pkts\n") < 0) return 0;
    uint32_t now = sec_clock();
    for (ip_heard_entry* hp = ip_heard_list; hp; hp = hp->next) {
        char addr[24];
        snprintf(addr, sizeof addr, "%s", inet_ntoa(hp->addr));
        if (out_printf("%-22s %-8s %12s %5ld\n", addr, hp->ifp ? hp->ifp->name : "",
                       format_duration(int32_t(now - hp->time)), long(hp->count)) < 0)
            break;
    }
    return 0;
}

static int ip_hport_cmd(int argc, char** argv, void*) {
    return iface_flag_cmd(argc, argc > 1 ? argv[1] : nullptr, 0, IF_IP_HPORT, argc > 2 ? argv[2] : nullptr);
}

static int ip_hsize_cmd(int argc, char** argv, void*) {
    return set_int(&ip_max_heard, "Max ip-heard", argc, argv);
}

static int ip_rtimer_cmd(int argc, char** argv, void*) {
    return set_long(&ip_mib[ipReasmTimeout], "IP reasm timeout (sec)", argc, argv);
}

static int ip_ttl_cmd(int argc, char** argv, void*) {
    return set_long(&ip_mib[ipDefaultTTL], "IP Time-to-live", argc, argv);
}

static int ip_status_cmd(int, char**, void*) {
    for (int i = 1; i <= IP_MIB_COUNT; i++) {
        if (out_printf("(%2u)%-20s%10lu", unsigned(i), ip_mib_names[i], (unsigned long)uint32_t(ip_mib[i])) < 0)
            return 0;
        out_printf((i & 1) ? "     " : "\n");
    }
    out_printf("\n");
    if (reasm_list && out_printf("Reassembly fragments:\n") < 0) return 0;
    for (reasm_entry* rp = reasm_list; rp; rp = rp->next) {
        out_printf("src %s", inet_ntoa(rp->source));
        out_printf(" dest %s", inet_ntoa(rp->dest));
        if (out_printf(" id %u pctl %u time %lu len %u\n", unsigned(rp->id), unsigned(rp->protocol),
                       (unsigned long)timer_remaining(&rp->t), unsigned(rp->length)) < 0)
            return 0;
        for (frag_entry* fp = rp->fraglist; fp; fp = fp->next)
            if (out_printf(" offset %u last %u\n", unsigned(fp->offset), unsigned(fp->last)) < 0) return 0;
    }
    return 0;
}

static constexpr cmd_entry ip_cmds[] = {
    {"address", ip_address_cmd, 0, 0, nullptr},
    {"heard", ip_heard_cmd, 0, 0, nullptr},
    {"hport", ip_hport_cmd, 0, 0, nullptr},
    {"hsize", ip_hsize_cmd, 0, 0, nullptr},
    {"rtimer", ip_rtimer_cmd, 0, 0, nullptr},
    {"status", ip_status_cmd, 0, 0, nullptr},
    {"ttl", ip_ttl_cmd, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int cmd_ip(int argc, char** argv, void* p) { return subcmd_dispatch(ip_cmds, argc, argv, p); }

// ---- icmp -----------------------------------------------------------------------

static int icmp_echo_cmd(int argc, char** argv, void*) {
    return set_bool(&echo_accept, "ICMP echo response accept", argc, argv);
}
static int icmp_quench_cmd(int argc, char** argv, void*) {
    return set_bool(&quench_flag, "Mem Low Source Quench", argc, argv);
}
static int icmp_timeexceed_cmd(int argc, char** argv, void*) {
    return set_bool(&timeexceed_flag, "Ttl time exceed reply", argc, argv);
}
static int icmp_status_cmd(int, char**, void*) {
    for (int i = 1; i <= 13; i++) {
        if (out_printf("(%2u)%-20s%10lu", unsigned(i), icmp_mib_names[i], (unsigned long)uint32_t(icmp_mib[i])) < 0 ||
            out_printf("     (%2u)%-20s%10lu\n", unsigned(i + 13), icmp_mib_names[i + 13],
                       (unsigned long)uint32_t(icmp_mib[i + 13])) < 0)
            break;
    }
    return 0;
}
static int icmp_trace_cmd(int argc, char** argv, void*) {
    if (argc < 2) {
        out_printf("ICMP Tracing is %d\n", int(icmp_trace));
        return 0;
    }
    if (argv[1][0] >= '0' && argv[1][0] <= '2') {
        icmp_trace = int16_t(argv[1][0] - '0');
        return 0;
    }
    out_printf("Trace modes are: 0|1|2\n");
    return 1;
}

static constexpr cmd_entry icmp_cmds[] = {
    {"echo", icmp_echo_cmd, 0, 0, nullptr},
    {"quench", icmp_quench_cmd, 0, 0, nullptr},
    {"status", icmp_status_cmd, 0, 0, nullptr},
    {"timeexceed", icmp_timeexceed_cmd, 0, 0, nullptr},
    {"trace", icmp_trace_cmd, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int cmd_icmp(int argc, char** argv, void* p) { return subcmd_dispatch(icmp_cmds, argc, argv, p); }

// ---- udp ------------------------------------------------------------------------

static const char* const udp_mib_names[UDP_MIB_COUNT + 1] = {
    "", "udpInDatagrams", "udpNoPorts", "udpInErrors", "udpOutDatagrams",
};

static int udp_status_cmd(int, char**, void*) {
    for (int i = 1; i <= UDP_MIB_COUNT; i++) {
        if (out_printf("(%2u)%-20s%10lu", unsigned(i), udp_mib_names[i], (unsigned long)uint32_t(udp_mib[i])) < 0)
            return 0;
        out_printf((i & 1) ? "     " : "\n");
    }
    if (out_printf("&UCB Rcv-Q  Local socket\n") < 0) return 0;
    for (ucb* up = ucb_list; up; up = up->next) {
        sockaddr_in sa{};
        sa.family = AF_INET;
        sa.port = up->local.port;
        sa.addr = up->local.address;
        if (out_printf("%4.4x%6u  %s\n", unsigned(ucb_handle(up)), unsigned(up->rcv_count),
                       sockaddr_text(reinterpret_cast<sockaddr*>(&sa))) < 0)
            break;
    }
    return 0;
}

static constexpr cmd_entry udp_cmds[] = {
    {"status", udp_status_cmd, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int cmd_udp(int argc, char** argv, void* p) { return subcmd_dispatch(udp_cmds, argc, argv, p); }

// ---- arp ------------------------------------------------------------------------

static int arp_list() {
    flow_on flow;
    if (out_printf("received %u badtype %u bogus addr %u reqst in %u replies %u reqst out %u\n",
                   arp_stats.recv, arp_stats.badtype, arp_stats.badaddr, arp_stats.inreq,
                   arp_stats.replies, arp_stats.outreq) < 0)
        return 0;
    int n = 0;
    for (auto* head : arp_table)
        for (arp_entry* ap = head; ap; ap = ap->next) n++;
    if (n == 0) return 0;
    char* lines = static_cast<char*>(mem_alloc(size_t(n) * LINE_LEN));
    if (!lines) return 1;
    int k = 0;
    for (auto* head : arp_table)
        for (arp_entry* ap = head; ap && k < n; ap = ap->next) {
            char* line = lines + k++ * LINE_LEN;
            sort_key(line, ap->addr);
            const arp_hw_type& at = arp_hw_types[ap->hardware];
            char addr[20], q[8], hw[40];
            snprintf(addr, sizeof addr, "%s", inet_ntoa(ap->addr));
            if (ap->state == ARP_PENDING) snprintf(q, sizeof q, "%1.1u ", queue_length(ap->pending));
            else snprintf(q, sizeof q, "  ");
            if (ap->state == ARP_VALID && at.format && ap->hw_addr) at.format(hw, ap->hw_addr);
            else snprintf(hw, sizeof hw, "[unknown]");
            int len = snprintf(line + 4, LINE_LEN - 4, "%-15.15s %-14.14s %4ld %s%-17.17s %-6.6s %s\n",
                               addr, at.name, long(timer_remaining(&ap->t) / 1000), q, hw,
                               ap->ifp ? ap->ifp->name : "", ap->pub ? "(published)" : "");
            if (len >= LINE_LEN - 4) line[LINE_LEN - 2] = '\n';
        }
    if (out_printf("IP addr         Type           Time Q Address           Interface\n") >= 0)
        print_lines(lines, k, arp_sort_flag != 0);
    mem_free(lines);
    return 0;
}

// The type word by its first letter; -1 for a word that names no type.
static int arp_type_word(const char* w) {
    switch (w[0] | 0x20) {
    case 'e': return ARP_ETHER;
    case 'm': return ARP_APPLETALK;
    case 'n': return ARP_NETROM;
    case 'a':
        if ((w[1] | 0x20) == 'r') return ARP_ARCNET;
        if ((w[1] | 0x20) == 'x') return ARP_AX25;
        return -1;
    default: return -1;
    }
}

// Host, type and interface of add, publish and drop; the interface is the
// argument at ifarg.  Returns 0, 1 (message printed) or -1 (usage).
static int arp_args(int argc, char** argv, int ifarg, ip_addr* addr, int* type, iface** ifp,
                    const char* usage) {
    *addr = resolve(argv[1]);
    if (*addr == 0) {
        out_printf("Unknown host %s\n", argv[1]);
        return 1;
    }
    *type = arp_type_word(argv[2]);
    const char* ifname = *type == ARP_NETROM ? "netrom" : argc > ifarg ? argv[ifarg] : nullptr;
    if (*type < 0 || !ifname) {
        out_printf(usage, argv[0]);
        return -1;
    }
    *ifp = iface_find(ifname);
    if (!*ifp) {
        out_printf("No such interface %s\n", ifname);
        return 1;
    }
    return 0;
}

static int arp_add_cmd(int argc, char** argv, void*) {
    ip_addr addr;
    int type;
    iface* ifp;
    int r = arp_args(argc, argv, 4, &addr, &type, &ifp,
                     "Usage: arp %s <hostid> ether|ax25|netrom|arcnet|mac <hardware addr> <iface>\n");
    if (r) return r;
    arp_drop(arp_lookup(uint16_t(type), addr, ifp));
    const arp_hw_type& at = arp_hw_types[type];
    if (!at.scan) {
        out_printf("Attach device first\n");
        return 1;
    }
    uint8_t hw[ARP_MAXHW] = {};
    if (at.scan(hw, argv[3]) < 0) {
        out_printf("Bad hardware address %s\n", argv[3]);
        return 1;
    }
    arp_entry* ap = arp_add(addr, uint16_t(type), hw, argv[0][0] == 'p', ifp);
    if (!ap) return 1;
    // Entered by hand: permanent.
    timer_stop(&ap->t);
    ap->t.duration = 0;
    return 0;
}

static int arp_drop_cmd(int argc, char** argv, void*) {
    ip_addr addr;
    int type;
    iface* ifp;
    int r = arp_args(argc, argv, 3, &addr, &type, &ifp,
                     "arp drop <hostid> ether|ax25|netrom|arcnet|mac <iface>\n");
    if (r) return r;
    arp_entry* ap = arp_lookup(uint16_t(type), addr, ifp);
    if (!ap) return -1;
    arp_drop(ap);
    return 0;
}

static int arp_eaves_cmd(int argc, char** argv, void*) {
    return iface_flag_cmd(argc, argc > 1 ? argv[1] : nullptr, 0, IF_ARP_EAVES, argc > 2 ? argv[2] : nullptr);
}
static int arp_poll_cmd(int argc, char** argv, void*) {
    return iface_flag_cmd(argc, argc > 1 ? argv[1] : nullptr, 0, IF_ARP_POLL, argc > 2 ? argv[2] : nullptr);
}
static int arp_flush_cmd(int, char**, void*) {
    for (auto& head : arp_table) {
        arp_entry* ap = head;
        while (ap) {
            arp_entry* nx = ap->next;
            if (timer_running(&ap->t)) arp_drop(ap);
            ap = nx;
        }
    }
    return 0;
}
static int arp_maxq_cmd(int argc, char** argv, void*) { return set_int(&arp_maxq, "Max queue", argc, argv); }
static int arp_maxentries_cmd(int argc, char** argv, void*) {
    return set_int(&arp_max_entries, "Max entries", argc, argv);
}
static int arp_sort_cmd(int argc, char** argv, void*) {
    return set_bool(&arp_sort_flag, "ARP Sort flag", argc, argv);
}

static constexpr cmd_entry arp_cmds[] = {
    {"add", arp_add_cmd, 0, 4, "arp add <hostid> ether|ax25|netrom|arcnet|mac <hardware addr> <iface>"},
    {"drop", arp_drop_cmd, 0, 3, "arp drop <hostid> ether|ax25|netrom|arcnet|mac <iface>"},
    {"eaves", arp_eaves_cmd, 0, 0, nullptr},
    {"flush", arp_flush_cmd, 0, 0, nullptr},
    {"maxentries", arp_maxentries_cmd, 0, 0, nullptr},
    {"maxq", arp_maxq_cmd, 0, 0, nullptr},
    {"poll", arp_poll_cmd, 0, 0, nullptr},
    {"publish", arp_add_cmd, 0, 4,
     "arp publish <hostid> ether|ax25|netrom|arcnet|mac <hardware addr> <iface>"},
    {"sort", arp_sort_cmd, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int cmd_arp(int argc, char** argv, void* p) {
    if (argc < 2) return arp_list();
    return subcmd_dispatch(arp_cmds, argc, argv, p);
}

} // namespace drx
