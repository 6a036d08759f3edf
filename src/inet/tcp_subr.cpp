// TCP control blocks: the list, creation and look-up, state changes with
// their statistics, the round-trip cache and the operator's handles.
#include <cstring>
#include "drivers/iface.h"
#include "inet/tcp.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/output.h"

namespace drx {

const char* const tcp_state_names[12] = {
    "", "Closed", "Listen", "SYN sent", "SYN received", "Established", "FIN wait 1",
    "FIN wait 2", "Close wait", "Last ACK", "Closing", "Time wait"};
const char* const tcp_reason_names[4] = {"Normal", "Reset/Refused", "Timeout", "ICMP"};

int16_t conn_error = 0;
tcp_params tcp_defaults;
int16_t tcp_trace = 0;
tcb* tcbs = nullptr;
rtt_entry rtt_cache[RTT_CACHE_SIZE];

tcp_mib_entry tcp_mib[TCP_MIB_MAX + 1] = {
    {nullptr, 0},
    {"tcpRtoAlgorithm", 4}, {"tcpRtoMin", 0}, {"tcpRtoMax", 0xffffffffu},
    {"tcpMaxConn", 0xffffffffu}, {"tcpActiveOpens", 0}, {"tcpPassiveOpens", 0},
    {"tcpAttemptFails", 0}, {"tcpEstabResets", 0}, {"tcpCurrEstab", 0},
    {"tcpInSegs", 0}, {"tcpOutSegs", 0}, {"tcpRetransSegs", 0}, {nullptr, 0},
    {"tcpInErrs", 0}, {"tcpOutRsts", 0}};

static uint32_t kernel_clock() { return ms_clock(); }
uint32_t (*tcp_clock)() = kernel_clock;

static uint16_t next_handle = 0;
static uint32_t next_serial = 0;

static bool same_conn(const tcp_connection& a, const tcp_connection& b) {
    return a.local.address == b.local.address && a.local.port == b.local.port &&
           a.remote.address == b.remote.address && a.remote.port == b.remote.port;
}

tcb* tcb_lookup(const tcp_connection& c) {
    tcb* prev = nullptr;
    for (tcb* t = tcbs; t; prev = t, t = t->next) {
        if (!same_conn(t->conn, c)) continue;
        if (prev) {            // most recently used first keeps busy connections cheap
            prev->next = t->next;
            t->next = tcbs;
            tcbs = t;
        }
        return t;
    }
    return nullptr;
}

tcb* tcb_from_handle(uint16_t h) {
    for (tcb* t = tcbs; t; t = t->next)
        if (t->handle == h) return t;
    return nullptr;
}

bool tcb_still(const tcb* t, uint32_t serial) {
    return tcp_valid(t) && t->serial == serial;
}

// Handles are never 0 (the socket listing shows 0 for "no control block")
// and never one in use.
static uint16_t new_handle() {
    for (;;) {
        uint16_t h = ++next_handle;
        if (h != 0 && !tcb_from_handle(h)) return h;
    }
}

void tcb_link_new(tcb* t) {
    t->handle = new_handle();
    t->serial = ++next_serial;
    t->tmr.handler = tcp_timeout;
    t->tmr.arg = t;
    t->ack_tmr.handler = tcp_delack;
    t->ack_tmr.arg = t;
    timer_set(&t->ack_tmr, TCP_DELACK_MS);
    t->next = tcbs;
    tcbs = t;
}

const rtt_entry* rtt_cache_get(ip_addr a) {
    const rtt_entry& e = rtt_cache[a & (RTT_CACHE_SIZE - 1)];
    return e.addr != 0 && e.addr == a ? &e : nullptr;
}

void rtt_cache_update(ip_addr a, int32_t rtt) {
    rtt_entry& e = rtt_cache[a & (RTT_CACHE_SIZE - 1)];
    if (e.addr == a && a != 0) {
        int32_t err = rtt > e.srtt ? rtt - e.srtt : e.srtt - rtt;
        e.srtt = (7 * e.srtt + rtt + 4) / 8;
        e.mdev = (3 * e.mdev + err + 2) / 4;
    } else {
        e.addr = a;
        e.srtt = rtt;
        e.mdev = 0;
    }
}

tcb* tcb_create(const tcp_connection& c) {
    if (tcb* t = tcb_lookup(c)) return t;
    tcb* t = mem_new<tcb>();
    if (!t) return nullptr;
    t->conn = c;
    t->state = TCP_CLOSED;
    t->ssthresh = 65535;
    t->mss = t->cwnd = tcp_defaults.mss;
    if (const rtt_entry* e = rtt_cache_get(c.remote.address)) {
        t->srtt = e->srtt;
        t->mdev = e->mdev;
    } else {
        t->srtt = tcp_defaults.irtt;
    }
    timer_set(&t->tmr, uint32_t(t->srtt));
    t->params = loopback_iface.tcp ? *loopback_iface.tcp : tcp_defaults;
    tcb_link_new(t);
    return t;
}

void tcp_free_reseq(tcb* t) {
    while (tcp_reseq* r = t->reseq_queue) {
        t->reseq_queue = r->next;
        pkt_free(r->bp);
        mem_free(r);
    }
}

static bool counts_established(tcp_state s) { return s == TCP_ESTABLISHED || s == TCP_CLOSE_WAIT; }

void tcb_set_state(tcb* t, tcp_state new_state) {
    tcp_state old = t->state;
    t->state = new_state;
    if (tcp_trace)
        out_printf("TCB %lx %s -> %s\n", (unsigned long)(uintptr_t)t, tcp_state_name(old),
                   tcp_state_name(new_state));
    if (old == TCP_CLOSED && new_state == TCP_SYN_SENT) tcp_mib[tcpActiveOpens].value++;
    if (old == TCP_LISTEN && new_state == TCP_SYN_RECEIVED) tcp_mib[tcpPassiveOpens].value++;
    if ((old == TCP_SYN_SENT && new_state == TCP_CLOSED) ||
        (old == TCP_SYN_RECEIVED && (new_state == TCP_CLOSED || new_state == TCP_LISTEN)))
        tcp_mib[tcpAttemptFails].value++;
    if (counts_established(old) && !counts_established(new_state)) {
        tcp_mib[tcpCurrEstab].value--;
        if (new_state == TCP_CLOSED || new_state == TCP_LISTEN) tcp_mib[tcpEstabResets].value++;
    }
    if (!counts_established(old) && counts_established(new_state)) tcp_mib[tcpCurrEstab].value++;

    // The owner may delete the record in its state upcall.
    tcb_hold hold;
    if (t->state_upcall) t->state_upcall(t, old, new_state);
    if (t->dead) return;
    if ((new_state == TCP_SYN_RECEIVED || new_state == TCP_ESTABLISHED) && t->xmit_upcall)
        t->xmit_upcall(t, t->window > t->snd_count ? t->window - t->snd_count : 0);
}

void tcb_close_self(tcb* t, int reason) {
    timer_stop(&t->tmr);
    timer_stop(&t->ack_tmr);
    t->ack_owed = 0;
    t->close_reason = uint8_t(reason);
    tcp_free_reseq(t);
    tcb_set_state(t, TCP_CLOSED);
}

int tcp_valid(const tcb* t) {
    if (!t) return 0;
    for (tcb* p = tcbs; p; p = p->next)
        if (p == t) return 1;
    return 0;
}

namespace {
int hold_depth = 0;
tcb* graveyard = nullptr;   // deleted while held; freed when the last hold ends
} // namespace

int tcp_delete(tcb* t) {
    tcb** pp = &tcbs;
    while (*pp && *pp != t) pp = &(*pp)->next;
    if (!*pp) {
        conn_error = CONN_INVALID;
        return -1;
    }
    *pp = t->next;
    timer_stop(&t->tmr);
    timer_stop(&t->ack_tmr);
    tcp_free_reseq(t);
    pkt_free(t->rcv_queue);
    t->rcv_queue = nullptr;
    pkt_free(t->snd_queue);
    t->snd_queue = nullptr;
    t->dead = true;
    t->state_upcall = nullptr;
    t->rcv_upcall = nullptr;
    t->xmit_upcall = nullptr;
    if (hold_depth > 0) {
        t->next = graveyard;
        graveyard = t;
    } else {
        mem_delete(t);
    }
    return 0;
}

tcb_hold::tcb_hold() { hold_depth++; }

tcb_hold::~tcb_hold() {
    if (--hold_depth > 0) return;
    while (tcb* t = graveyard) {
        graveyard = t->next;
        mem_delete(t);
    }
}

void tcp_totals(const tcb* t, uint32_t* sent, uint32_t* received) {
    uint32_t s = t->snd_una - t->iss, r = t->rcv_nxt - t->irs;
    switch (t->state) {
    case TCP_CLOSED: break;
    case TCP_LISTEN: case TCP_SYN_SENT: s = r = 0; break;
    case TCP_SYN_RECEIVED: s = 0; r -= 1; break;
    case TCP_ESTABLISHED: case TCP_FINWAIT1: s -= 1; r -= 1; break;
    case TCP_FINWAIT2: s -= 2; r -= 1; break;
    case TCP_CLOSE_WAIT: case TCP_LAST_ACK: case TCP_CLOSING: s -= 1; r -= 2; break;
    case TCP_TIME_WAIT: s -= 2; r -= 2; break;
    }
    *sent = s;
    *received = r;
}

// Memory reclaim: queues are squeezed into contiguous buffers; out-of-order
// data is thrown away when memory is short (the peer sends it again).
void tcp_reclaim(int red) {
    for (tcb* t = tcbs; t; t = t->next) {
        if (t->rcv_queue) pkt_make_contiguous(&t->rcv_queue);
        if (t->snd_queue) pkt_make_contiguous(&t->snd_queue);
        if (red) {
            tcp_free_reseq(t);
        } else {
            for (tcp_reseq* r = t->reseq_queue; r; r = r->next)
                if (r->bp) pkt_make_contiguous(&r->bp);
        }
    }
}

} // namespace drx
