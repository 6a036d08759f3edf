// The metrics endpoint: the node's counters in the Prometheus text format over
// plain HTTP on a host socket, for the operator's monitoring.  Off until the
// operator turns it on; then bound to 127.0.0.1 unless another address is
// given.  A process of its own serves one request at a time with time limits
// on reading and writing, so a slow or stuck scraper delays nothing else, and
// the response has a ceiling, so no number of links can make it grow without
// bound.
#include "console/metrics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ax25/ax25_addr.h"
#include "ax25/axip.h"
#include "ax25/lapb.h"
#include "console/general.h"
#include "drivers/asy.h"
#include "drivers/iface.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "inet/tcp.h"
#include "inet/udp.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/services.h"
#include "kernel/timer.h"
#include "platform/host_tcp.h"
#include "sockets/socket.h"

namespace drx {

namespace {

constexpr size_t RESPONSE_MAX = 512 * 1024;   // a scrape never returns more
constexpr size_t REQUEST_MAX = 4096;          // headers beyond this are not read
constexpr uint32_t IO_LIMIT_MS = 2000;        // per read or write of one request

int listener = -1;
proc* server = nullptr;
char bound_addr[64];
uint16_t bound_port = 0;
uint32_t scrapes = 0, scrape_errors = 0;

// The response under construction, cut (and marked) at its ceiling.
struct text_out {
    char* buf;
    size_t len = 0, cap;
    bool full = false;
    explicit text_out(size_t c) : buf(static_cast<char*>(malloc(c))), cap(buf ? c : 0) {}
    ~text_out() { free(buf); }
    void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (full || !buf) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, cap - len, fmt, ap);
        va_end(ap);
        if (n < 0 || size_t(n) >= cap - len) {
            full = true;
            return;
        }
        len += size_t(n);
    }
};

// A label value with the three characters the format escapes.
const char* label(const char* s, char* tmp, size_t n) {
    size_t o = 0;
    for (; s && *s && o + 3 < n; s++) {
        char c = *s;
        if (c == '\\' || c == '"') { tmp[o++] = '\\'; tmp[o++] = c; }
        else if (c == '\n') { tmp[o++] = '\\'; tmp[o++] = 'n'; }
        else tmp[o++] = c;
    }
    tmp[o] = '\0';
    return tmp;
}

void head(text_out& o, const char* name, const char* type, const char* help) {
    o.printf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// ipInReceives -> in_receives (after the MIB's prefix).
void snake(const char* mib, size_t prefix, char* out, size_t n) {
    size_t o = 0;
    for (const char* p = mib + prefix; *p && o + 2 < n; p++) {
        if (*p >= 'A' && *p <= 'Z') {
            if (o) out[o++] = '_';
            out[o++] = char(*p - 'A' + 'a');
        } else {
            out[o++] = *p;
        }
    }
    out[o] = '\0';
}

// MIB variables that are settings or current values, not counters.
bool mib_is_gauge(const char* name) {
    static const char* const gauges[] = {"ipForwarding", "ipDefaultTTL", "ipReasmTimeout",
                                         "tcpRtoAlgorithm", "tcpRtoMin", "tcpRtoMax",
                                         "tcpMaxConn", "tcpCurrEstab"};
    for (const char* g : gauges)
        if (strcmp(g, name) == 0) return true;
    return false;
}

void mib_table(text_out& o, const char* proto, size_t prefix, const char* const* names,
               const int32_t* values, int count) {
    for (int i = 1; i <= count; i++) {
        if (!names[i] || !names[i][0]) continue;
        char s[64], metric[96];
        snake(names[i], prefix, s, sizeof s);
        bool gauge = mib_is_gauge(names[i]);
        snprintf(metric, sizeof metric, "drx_%s_%s%s", proto, s, gauge ? "" : "_total");
        char help[96];
        snprintf(help, sizeof help, "%s as \"%s status\" shows it.", names[i], proto);
        head(o, metric, gauge ? "gauge" : "counter", help);
        o.printf("%s %lu\n", metric, (unsigned long)uint32_t(values[i]));
    }
}

void interfaces(text_out& o) {
    struct row { const char* name; const char* help; uint32_t iface::*field; };
    static const row rows[] = {
        {"drx_interface_frames_received_total", "Frames received on the interface.", &iface::raw_recv},
        {"drx_interface_frames_sent_total", "Frames sent on the interface.", &iface::raw_sent},
        {"drx_interface_ip_received_total", "IP datagrams received on the interface.", &iface::ip_recv},
        {"drx_interface_ip_sent_total", "IP datagrams sent on the interface.", &iface::ip_sent},
    };
    char l[64];
    for (const row& r : rows) {
        head(o, r.name, "counter", r.help);
        for (iface* ifp = iface_list; ifp; ifp = ifp->next)
            o.printf("%s{interface=\"%s\"} %lu\n", r.name, label(ifp->name, l, sizeof l),
                     (unsigned long)(ifp->*r.field));
    }
    struct srow { const char* name; const char* type; const char* help; uint32_t serial_slot::*field; };
    static const srow srows[] = {
        {"drx_serial_received_bytes_total", "counter", "Bytes read from the serial line.", &serial_slot::rx_chars},
        {"drx_serial_sent_bytes_total", "counter", "Bytes written to the serial line.", &serial_slot::tx_chars},
        {"drx_serial_receive_dropped_bytes_total", "counter", "Bytes lost because the receive ring was full.", &serial_slot::rx_dropped},
        {"drx_serial_overruns_total", "counter", "Hardware overruns of the line.", &serial_slot::hw_overruns},
        {"drx_serial_link_drops_total", "counter", "Times the line or its TCP peer went away.", &serial_slot::link_drops},
        {"drx_serial_reconnects_total", "counter", "Times the line came back.", &serial_slot::reconnects},
        {"drx_serial_transmit_discarded_total", "counter", "Frames discarded while the line was down.", &serial_slot::tx_discarded},
    };
    for (const srow& r : srows) {
        head(o, r.name, r.type, r.help);
        for (const serial_slot& sl : serial_slots)
            if (sl.ifp)
                o.printf("%s{interface=\"%s\"} %lu\n", r.name, label(sl.ifp->name, l, sizeof l),
                         (unsigned long)(sl.*r.field));
    }
    head(o, "drx_serial_link_up", "gauge", "1 while the serial line or TCP KISS peer is up.");
    for (const serial_slot& sl : serial_slots)
        if (sl.ifp)
            o.printf("drx_serial_link_up{interface=\"%s\"} %d\n", label(sl.ifp->name, l, sizeof l),
                     sl.link == link_state::up ? 1 : 0);
}

// {interface="...",local="...",remote="..."} of one link.
const char* link_labels(const axb* b, char* out, size_t n) {
    char lc[12], rc[12], ifl[64];
    ax25_format_call(lc, b->local);
    ax25_format_call(rc, b->remote);
    snprintf(out, n, "{interface=\"%s\",local=\"%s\",remote=\"%s\"}",
             label(b->ifp ? b->ifp->name : "", ifl, sizeof ifl), lc, rc);
    return out;
}

// AX.25 over UDP/IP: the interface's drops and each table row's traffic.
void axip_figures(text_out& o) {
    struct row { const char* name; const char* help; uint32_t axip_slot::*field; };
    static const row rows[] = {
        {"drx_axip_crc_errors_total", "Datagrams dropped for a wrong CRC.", &axip_slot::crc_errors},
        {"drx_axip_bad_frames_total", "Datagrams too short or with a broken address field.", &axip_slot::bad_frames},
        {"drx_axip_unknown_senders_total", "Datagrams from senders not in the table, refused.", &axip_slot::unknown_senders},
        {"drx_axip_no_route_total", "Frames for a station with no row and no default.", &axip_slot::no_route},
        {"drx_axip_send_errors_total", "Datagrams the host could not send.", &axip_slot::send_errors},
    };
    char l[64];
    for (const row& r : rows) {
        head(o, r.name, "counter", r.help);
        for (const axip_slot& s : axip_slots)
            if (s.ifp)
                o.printf("%s{interface=\"%s\"} %lu\n", r.name, label(s.ifp->name, l, sizeof l),
                         (unsigned long)(s.*r.field));
    }
    struct erow { const char* name; const char* type; const char* help; };
    static const erow erows[] = {
        {"drx_axip_peer_frames_received_total", "counter", "Frames received from the row's station."},
        {"drx_axip_peer_frames_sent_total", "counter", "Frames sent to the row's station."},
        {"drx_axip_peer_last_heard_seconds", "gauge", "Seconds since the row's station was last heard (-1: never)."},
    };
    for (int k = 0; k < 3; k++) {
        head(o, erows[k].name, erows[k].type, erows[k].help);
        for (const axip_slot& s : axip_slots) {
            if (!s.ifp) continue;
            for (const axip_entry& e : s.entries) {
                if (!e.used || o.full) continue;
                char c[12];
                if (e.wildcard) snprintf(c, sizeof c, "*");
                else ax25_format_call(c, e.call);
                o.printf("%s{interface=\"%s\",station=\"%s\"} ", erows[k].name, label(s.ifp->name, l, sizeof l), c);
                if (k == 0) o.printf("%lu\n", (unsigned long)e.frames_in);
                else if (k == 1) o.printf("%lu\n", (unsigned long)e.frames_out);
                else o.printf("%ld\n", e.last_heard < 0 ? -1L : long(sec_clock()) - e.last_heard);
            }
        }
    }
}

void ax25_links(text_out& o) {
    struct row { const char* name; const char* help; };
    static const row rows[] = {
        {"drx_ax25_link_state", "LAPB state: 1 disconnected, 2 listening, 3 connecting, 4 disconnecting, 5 connected, 6 recovery."},
        {"drx_ax25_link_retries", "Retries of the frame now outstanding."},
        {"drx_ax25_link_srtt_seconds", "Smoothed round-trip time the T1 timer is based on."},
        {"drx_ax25_link_t1_seconds", "The T1 timer now in force."},
        {"drx_ax25_link_send_queue_frames", "Frames queued to send, unacknowledged ones included."},
    };
    for (const row& r : rows) {
        head(o, r.name, "gauge", r.help);
        for (axb* b = axb_list; b && !o.full; b = b->next) {
            char ls[128];
            o.printf("%s%s ", r.name, link_labels(b, ls, sizeof ls));
            if (r.name == rows[0].name) o.printf("%d\n", int(b->state));
            else if (r.name == rows[1].name) o.printf("%u\n", unsigned(b->retries));
            else if (r.name == rows[2].name) o.printf("%.3f\n", b->srtt / 1000.0);
            else if (r.name == rows[3].name) o.printf("%.3f\n", b->t1_ms / 1000.0);
            else o.printf("%d\n", int(queue_length(b->send_queue)));
        }
    }
    struct crow { const char* name; const char* help; uint32_t axb::counts::*field; };
    static const crow crows[] = {
        {"drx_ax25_link_rej_received_total", "REJ frames received on the link.", &axb::counts::rej_in},
        {"drx_ax25_link_rej_sent_total", "REJ frames sent on the link.", &axb::counts::rej_out},
        {"drx_ax25_link_rnr_received_total", "RNR frames received: the far end was busy.", &axb::counts::rnr_in},
        {"drx_ax25_link_rnr_sent_total", "RNR frames sent: this end was busy.", &axb::counts::rnr_out},
        {"drx_ax25_link_frmr_received_total", "FRMR frames received on the link.", &axb::counts::frmr_in},
        {"drx_ax25_link_frmr_sent_total", "FRMR frames sent on the link.", &axb::counts::frmr_out},
        {"drx_ax25_link_i_frames_sent_total", "I frames sent, first copies and resent ones.", &axb::counts::i_sent},
        {"drx_ax25_link_i_frames_resent_total", "I frames sent again after a REJ or a poll.", &axb::counts::i_resent},
        {"drx_ax25_link_i_frames_received_total", "I frames received on the link.", &axb::counts::i_received},
    };
    for (const crow& r : crows) {
        head(o, r.name, "counter", r.help);
        for (axb* b = axb_list; b && !o.full; b = b->next) {
            char ls[128];
            o.printf("%s%s %lu\n", r.name, link_labels(b, ls, sizeof ls), (unsigned long)(b->count.*r.field));
        }
    }
}

bool count_proc(proc*, void* arg) {
    ++*static_cast<int*>(arg);
    return true;
}

void kernel_figures(text_out& o) {
    const mem_stats_t& m = mem_stats();
    head(o, "drx_heap_size_bytes", "gauge", "Heap in use by the node: what it has taken so far of its reserved region.");
    o.printf("drx_heap_size_bytes %lu\n", (unsigned long)m.heap_size);
    head(o, "drx_heap_free_bytes", "gauge", "Memory the heap can still give: its free blocks and what it has not yet taken.");
    o.printf("drx_heap_free_bytes %lu\n", (unsigned long)mem_available());
    uint32_t largest = 0;
    mem_free_blocks([](uintptr_t, uint32_t bytes, void* arg) {
        uint32_t* l = static_cast<uint32_t*>(arg);
        if (bytes > *l) *l = bytes;
        return true;
    }, &largest);
    head(o, "drx_heap_largest_free_block_bytes", "gauge", "The largest free block of the heap.");
    o.printf("drx_heap_largest_free_block_bytes %lu\n", (unsigned long)largest);
    head(o, "drx_heap_allocations_total", "counter", "Allocations from the heap.");
    o.printf("drx_heap_allocations_total %lu\n", (unsigned long)m.allocs);
    head(o, "drx_heap_frees_total", "counter", "Blocks given back to the heap.");
    o.printf("drx_heap_frees_total %lu\n", (unsigned long)m.frees);
    head(o, "drx_heap_allocation_failures_total", "counter", "Allocations the heap could not satisfy.");
    o.printf("drx_heap_allocation_failures_total %lu\n", (unsigned long)m.fails);
    int procs = 0;
    proc_for_each(count_proc, &procs);
    head(o, "drx_processes", "gauge", "Processes of the node's kernel.");
    o.printf("drx_processes %d\n", procs);
    int socks = 0;
    for (usock* s = sock_first(); s; s = s->next) socks++;
    head(o, "drx_sockets", "gauge", "Open sockets.");
    o.printf("drx_sockets %d\n", socks);
    head(o, "drx_uptime_seconds", "gauge", "Seconds since the node started.");
    o.printf("drx_uptime_seconds %lu\n", (unsigned long)sec_clock());
}

void services_figures(text_out& o) {
    struct row { const char* name; const char* help; int (*const* fn)(); };
    static const row rows[] = {
        {"drx_mailbox_users", "Users logged in to the mailbox.", &services.mbox_user_count},
        {"drx_smtp_sessions", "SMTP sessions now open.", &services.smtp_session_count},
        {"drx_ftp_sessions", "FTP sessions now open.", &services.ftp_session_count},
    };
    for (const row& r : rows) {
        if (!*r.fn) continue;       // that service is not part of this build
        head(o, r.name, "gauge", r.help);
        o.printf("%s %d\n", r.name, (*r.fn)());
    }
    head(o, "drx_metrics_scrapes_total", "counter", "Requests this endpoint has answered.");
    o.printf("drx_metrics_scrapes_total %lu\n", (unsigned long)scrapes);
    head(o, "drx_metrics_scrape_errors_total", "counter", "Requests dropped for a time limit or a bad request.");
    o.printf("drx_metrics_scrape_errors_total %lu\n", (unsigned long)scrape_errors);
}

bool write_all(int h, const char* p, size_t n) {
    while (n > 0) {
        long w = host_write(h, p, n);
        if (w > 0) {
            p += w;
            n -= size_t(w);
        } else if (w == -1) {
            if (!host_wait(h, true, IO_LIMIT_MS)) return false;
        } else {
            return false;
        }
    }
    return true;
}

void answer(int h, int code, const char* reason, const char* type, const char* body, size_t len) {
    char hdr[256];
    int n = snprintf(hdr, sizeof hdr,
                     "HTTP/1.0 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                     code, reason, type, len);
    if (!write_all(h, hdr, size_t(n)) || !write_all(h, body, len)) scrape_errors++;
}

void serve_one(int h) {
    char req[REQUEST_MAX + 1];
    req[0] = '\0';
    size_t got = 0;
    // Only the request line matters; read until the headers end or the
    // buffer is full, within the time limit.
    while (got < REQUEST_MAX && !strstr(req, "\r\n\r\n") && !strstr(req, "\n\n")) {
        long r = host_read(h, req + got, REQUEST_MAX - got);
        if (r > 0) {
            got += size_t(r);
            req[got] = '\0';
            continue;
        }
        if (r == -1 && host_wait(h, false, IO_LIMIT_MS)) continue;
        break;
    }
    req[got] = '\0';
    if (strncmp(req, "GET ", 4) != 0 && strncmp(req, "HEAD ", 5) != 0) {
        scrape_errors++;
        static const char msg[] = "only GET is served here\n";
        answer(h, 405, "Method Not Allowed", "text/plain", msg, sizeof msg - 1);
        return;
    }
    const char* path = req + (req[0] == 'G' ? 4 : 5);
    if (strncmp(path, "/metrics", 8) != 0 || (path[8] != ' ' && path[8] != '?')) {
        static const char msg[] = "drx serves its metrics at /metrics\n";
        answer(h, 404, "Not Found", "text/plain", msg, sizeof msg - 1);
        return;
    }
    scrapes++;
    text_out o(RESPONSE_MAX);
    interfaces(o);
    ax25_links(o);
    axip_figures(o);
    mib_table(o, "ip", 2, ip_mib_names, ip_mib, IP_MIB_COUNT);
    mib_table(o, "icmp", 4, icmp_mib_names, icmp_mib, ICMP_MIB_COUNT);
    static const char* const udp_names[] = {"", "udpInDatagrams", "udpNoPorts", "udpInErrors", "udpOutDatagrams"};
    mib_table(o, "udp", 3, udp_names, udp_mib, UDP_MIB_COUNT);
    {
        const char* names[TCP_MIB_MAX + 1] = {};
        int32_t values[TCP_MIB_MAX + 1] = {};
        for (int i = 1; i <= TCP_MIB_MAX; i++) {
            names[i] = tcp_mib[i].name;
            values[i] = int32_t(tcp_mib[i].value);
        }
        mib_table(o, "tcp", 3, names, values, TCP_MIB_MAX);
    }
    kernel_figures(o);
    services_figures(o);
    if (o.full) scrape_errors++;
    answer(h, 200, "OK", "text/plain; version=0.0.4; charset=utf-8",
           req[0] == 'H' ? "" : o.buf, req[0] == 'H' ? 0 : o.len);
}

// The listener is closed only here, by its own process, once no wait on it
// is pending, so its descriptor is never watched after it is reused.
void metrics_proc(int fd, void*, void*) {
    while (fd == listener) {
        int h = host_accept(fd);
        if (h < 0) {
            host_wait(fd, false, 60000);
            continue;
        }
        serve_one(h);
        host_close(h);
    }
    host_close(fd);
}

void metrics_stop() {
    if (listener < 0) return;
    listener = -1;
    if (server) proc_alert(server, 1);
    server = nullptr;
}

} // namespace

int metrics_start(const char* addr, uint16_t port, char* err, size_t errlen) {
    metrics_stop();
    int fd = host_tcp_listen(addr, port, err, errlen);
    if (fd < 0) return -1;
    listener = fd;
    snprintf(bound_addr, sizeof bound_addr, "%s", addr);
    bound_port = port;
    server = proc_create("metrics", 1024, metrics_proc, fd, nullptr, nullptr, 0);
    return 0;
}

// "metrics": show the endpoint; "metrics off"; "metrics [address] port".
int cmd_metrics(int argc, char** argv, void*) {
    if (argc < 2) {
        if (listener < 0) out_printf("metrics off\n");
        else out_printf("metrics on http://%s%s%s:%u/metrics, %lu scrapes, %lu errors\n",
                        strchr(bound_addr, ':') ? "[" : "", bound_addr, strchr(bound_addr, ':') ? "]" : "",
                        unsigned(bound_port), (unsigned long)scrapes, (unsigned long)scrape_errors);
        return 0;
    }
    if (strcmp(argv[1], "off") == 0) {
        metrics_stop();
        return 0;
    }
    const char* addr = argc > 2 ? argv[1] : "127.0.0.1";
    const char* ptext = argc > 2 ? argv[2] : argv[1];
    char* end = nullptr;
    long port = strtol(ptext, &end, 10);
    if (!end || *end || port < 1 || port > 65535) {
        out_printf("Usage: metrics [off | [address] port]\n");
        return 1;
    }
    char err[160];
    if (metrics_start(addr, uint16_t(port), err, sizeof err) != 0) {
        out_printf("metrics: %s\n", err);
        return 1;
    }
    return 0;
}

} // namespace drx
