// The server list and the queries: one UDP socket per query, in the asking
// process, so a lookup blocks only the process that wants the answer.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <strings.h>
#include "domain/dns_msg.h"
#include "domain/domain.h"
#include "inet/tcp.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "sockets/socket.h"

namespace drx {

dns_server* server_list = nullptr;
static uint32_t server_serial = 0;

dns_server* dns_server_add(ip_addr addr, uint32_t timeout_ms) {
    dns_server* sp = mem_new<dns_server>();
    if (!sp) return nullptr;
    sp->address = addr;
    sp->timeout = timeout_ms ? timeout_ms : uint32_t(3 * tcp_defaults.irtt);
    sp->srtt = sp->timeout;
    sp->serial = ++server_serial;
    sp->next = server_list;
    if (server_list) server_list->prev = sp;
    server_list = sp;
    return sp;
}

static void server_unlink(dns_server* sp) {
    if (sp->prev) sp->prev->next = sp->next;
    else server_list = sp->next;
    if (sp->next) sp->next->prev = sp->prev;
    sp->prev = sp->next = nullptr;
}

int dns_server_drop(ip_addr addr) {
    for (dns_server* sp = server_list; sp; sp = sp->next) {
        if (sp->address == addr) {
            server_unlink(sp);
            mem_delete(sp);
            return 0;
        }
    }
    return -1;
}

void dns_server_clear() {
    while (server_list) {
        dns_server* sp = server_list;
        server_unlink(sp);
        mem_delete(sp);
    }
}

static dns_server* server_by_serial(uint32_t serial) {
    for (dns_server* sp = server_list; sp; sp = sp->next)
        if (sp->serial == serial) return sp;
    return nullptr;
}

namespace {

void tprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void tprintf(const char* fmt, ...) {
    int s = dom_host.trace_socket ? dom_host.trace_socket() : (current_proc ? current_proc->output : -1);
    if (s < 0) return;
    va_list ap;
    va_start(ap, fmt);
    usvprintf(s, fmt, ap);
    va_end(ap);
}

void trace_list(const char* title, unsigned count, const domain_rr* list) {
    tprintf("%u %s:\n", count, title);
    int s = dom_host.trace_socket ? dom_host.trace_socket() : (current_proc ? current_proc->output : -1);
    for (const domain_rr* r = list; r; r = r->next) dfile_write_record(s, r);
}

void trace_reply(const dns_msg& m, uint32_t rtt) {
    tprintf("response id %u (rtt %lu ms) qr %u opcode %u aa %u tc %u rd %u ra %u rcode %u\n",
            unsigned(m.id), static_cast<unsigned long>(rtt), m.qr, m.opcode, m.aa, m.tc, m.rd, m.ra, m.rcode);
    tprintf("%u questions:\n", unsigned(m.qdcount));
    for (const domain_rr* q = m.questions; q; q = q->next) {
        const char* tn = rr_type_name(q->type);
        char num[8];
        if (!tn) {
            snprintf(num, sizeof num, "{%u}", unsigned(q->type));
            tn = num;
        }
        tprintf("%s type %s class %u\n", q->name, tn, unsigned(q->rclass));
    }
    trace_list("answers", m.ancount, m.answers);
    trace_list("authority", m.nscount, m.authority);
    trace_list("additional", m.arcount, m.additional);
}

// Query identifiers that an off-path sender cannot predict.
uint16_t new_query_id() {
    static std::mt19937 gen{std::random_device{}()};
    return uint16_t(gen());
}

void alarm_handler(void* arg) { proc_alert(static_cast<proc*>(arg), ALERT_ALARM); }

void alarm_arm(uint32_t ms) {
    proc* me = current_proc;
    timer_stop(&me->alarm);
    me->alarm.handler = alarm_handler;
    me->alarm.arg = me;
    timer_set(&me->alarm, ms);
    timer_start(&me->alarm);
}

void alarm_disarm() { timer_stop(&current_proc->alarm); }

// Is this datagram the reply to our question?  The question in it must be
// ours, so a reply meant for another query cannot fill the cache.
bool same_question(const dns_msg& m, const domain_rr* q) {
    return m.qdcount == 1 && m.questions && m.questions->type == q->type &&
           m.questions->rclass == q->rclass && q->name && m.questions->name &&
           (strcasecmp(m.questions->name, q->name) == 0 ||
            // The name asked without its final "." is sent the same way.
            (strlen(m.questions->name) == strlen(q->name) + 1 &&
             strncasecmp(m.questions->name, q->name, strlen(q->name)) == 0));
}

enum class wait_result { reply, truncated, timeout, aborted, failed };

// Send the question to one server and wait for its reply under the alarm.
// Datagrams from elsewhere, with another id, another question, or that do
// not parse, are dropped and the wait goes on.
wait_result ask_server(ip_addr server, uint32_t timeout, const domain_rr* q, dns_msg* reply,
                       uint32_t* sent_at) {
    uint8_t buf[DNS_MSG_MAX];
    uint16_t id = new_query_id();
    int len = dns_build_query(buf, sizeof buf, id, q->name, q->type, q->rclass);
    if (len < 0) return wait_result::failed;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return wait_result::failed;
    sockaddr_in to{};
    to.family = AF_INET;
    to.port = 53;
    to.addr = server;
    if (dom.trace) tprintf("dns_query: querying server %s for %s\n", inet_ntoa(server), q->name);
    *sent_at = ms_clock();
    if (sendto(s, buf, len, 0, reinterpret_cast<const sockaddr*>(&to), SOCKADDR_LEN) < 0) {
        sock_close(s);
        return wait_result::failed;
    }
    alarm_arm(timeout > 100 ? timeout : 100);
    wait_result result = wait_result::timeout;
    for (;;) {
        pktbuf* bp = nullptr;
        sockaddr_in from{};
        int fromlen = SOCKADDR_LEN;
        int n = sock_recv_pkt(s, &bp, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (dom.trace) tprintf("dns_query: received message length %d, errno %d\n", n, n < 0 ? sock_errno : 0);
        if (n < 0) {
            result = sock_errno == E_ABORT ? wait_result::aborted
                     : sock_errno == E_ALARM ? wait_result::timeout : wait_result::failed;
            break;
        }
        uint8_t msg[DNS_MSG_MAX];
        bool fits = n <= int(sizeof msg);
        if (fits) pkt_peek(bp, 0, msg, unsigned(n));
        pkt_free(bp);
        if (fits && from.addr == server && from.port == 53 && n >= int(DNS_HDR_LEN) &&
            (msg[0] << 8 | msg[1]) == id && (msg[2] & 0x80)) {
            dns_error e = dns_parse(std::span<const uint8_t>(msg, unsigned(n)), reply);
            if (e == dns_error::none && same_question(*reply, q)) {
                result = reply->tc ? wait_result::truncated : wait_result::reply;
                break;
            }
            if (e == dns_error::none) dns_msg_free(reply);
            if (dom.trace) tprintf("dns_query: reply dropped (%s)\n",
                                   e == dns_error::none ? "not our question" : dns_error_text(e));
        }
        if (!timer_running(&current_proc->alarm)) break;   // ran out meanwhile
    }
    alarm_disarm();
    sock_close(s);
    if (result == wait_result::truncated) dns_msg_free(reply);
    return result;
}

// A negative reply from the zone's own server is remembered, so the name
// is not asked again for the SOA's TTL or 10 minutes.
void keep_negative(dns_msg* m) {
    if (m->aa && (m->rcode == 3 || m->ancount == 0)) {
        int32_t ttl = 600;
        for (domain_rr* r = m->authority; r; r = r->next)
            if (r->type == T_SOA) ttl = r->ttl;
        for (domain_rr* q = m->questions; q; q = q->next) q->ttl = ttl;
    } else {
        rr_free_list(m->questions);
        m->questions = nullptr;
    }
}

} // namespace

int dns_query(const domain_rr* questions) {
    if (!questions || !server_list || !dom_startup_done()) return -1;
    // Each pass asks the servers listed when it began; a server dropped
    // meanwhile is skipped, so no freed record is used after a wait.
    for (int passes = 0;;) {
        int n = 0;
        for (dns_server* sp = server_list; sp; sp = sp->next) n++;
        if (n == 0) return -1;
        auto* serials = static_cast<uint32_t*>(mem_alloc(sizeof(uint32_t) * unsigned(n)));
        if (!serials) return -1;
        int k = 0;
        for (dns_server* sp = server_list; sp && k < n; sp = sp->next) serials[k++] = sp->serial;
        for (int i = 0; i < k; i++) {
            dns_server* sp = server_by_serial(serials[i]);
            if (!sp) continue;
            sp->queries++;
            ip_addr addr = sp->address;
            dns_msg m;
            uint32_t sent_at = 0;
            wait_result w = ask_server(addr, sp->timeout, questions, &m, &sent_at);
            sp = server_by_serial(serials[i]);
            if (w == wait_result::reply) {
                mem_free(serials);
                uint32_t rtt = uint32_t(ms_clock() - sent_at);
                if (sp) {
                    sp->responses++;
                    uint32_t err = sp->srtt > rtt ? sp->srtt - rtt : rtt - sp->srtt;
                    sp->srtt = (7 * sp->srtt + rtt + 4) / 8;
                    sp->mdev = (3 * sp->mdev + err + 2) / 4;
                    sp->timeout = sp->srtt + 4 * sp->mdev;
                    if (sp != server_list) {
                        server_unlink(sp);
                        sp->next = server_list;
                        if (server_list) server_list->prev = sp;
                        server_list = sp;
                    }
                }
                if (dom.trace) trace_reply(m, rtt);
                keep_negative(&m);
                cache_store(m.additional);
                cache_store(m.authority);
                cache_store(m.answers);
                cache_store(m.questions);
                m.additional = m.authority = m.answers = m.questions = nullptr;
                dfile_schedule_update();
                return 0;
            }
            if (w == wait_result::aborted) {
                mem_free(serials);
                return ALERT_ABORT;
            }
            if (!sp) continue;
            if (w == wait_result::truncated) {
                // Only part of the answer came, and there is no TCP retry:
                // nothing of it is kept, and the next server is asked.
                sp->responses++;
                continue;
            }
            sp->timeouts++;
            uint64_t doubled = uint64_t(sp->timeout) * 2;
            uint64_t cap = uint64_t(dom.maxwait > 0 ? dom.maxwait : 0) * 1000;
            sp->timeout = uint32_t(doubled > cap ? cap : doubled);
        }
        mem_free(serials);
        if (dom.retry > 0 && ++passes > dom.retry) break;
        if (dom_shutting_down()) break;
    }
    // The asking process learns why its lookup failed; its caller then says
    // the host is unknown.
    out_printf("No answer from the domain servers for %s\n", questions->name ? questions->name : "?");
    return -1;
}

} // namespace drx
