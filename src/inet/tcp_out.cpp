// TCP output: what may be sent now (windows, congestion, small segments),
// the retransmission timer with its back-off, and resets.
#include "drivers/iface.h"
#include "inet/tcp.h"
#include "inet/tcp_ipdeps.h"
#include "kernel/hooks.h"
#include "kernel/pktbuf.h"

namespace drx {

static int ip_output(ip_addr src, ip_addr dst, uint8_t tos, pktbuf* bp, uint16_t len) {
    return ip_send_datagram(src, dst, 6, tos, 0, bp, len, 0, 0);
}
tcp_ip_send_fn tcp_ip_send = ip_output;
int16_t tcp_synack_retries = TCP_SYNACK_RETRIES_DEFAULT;

int32_t tcp_backoff(const tcb* t) {
    int32_t limit = t->params.blimit;
    if (t->params.timertype == 1) {
        int32_t m = int32_t(t->backoff) + 1;
        return limit > 0 && m > limit ? limit : m;
    }
    int32_t e = t->backoff;
    int32_t cap = limit < 31 ? limit : 31;
    if (cap < 0) cap = 0;
    if (e > cap) e = cap;
    return int32_t(uint32_t(1) << e);
}

// The retransmission timeout for the next segment.  Worked out in 64 bits:
// a large multiplier must make the wait long, never wrap to a short one.
static uint32_t tcp_rto(const tcb* t) {
    int64_t rto = (int64_t(t->srtt) + 4 * int64_t(t->mdev)) * int64_t(uint32_t(tcp_backoff(t)));
    if (t->params.maxwait > 0 && t->params.maxwait < rto) rto = t->params.maxwait;
    // Probing a shut window goes on at least once a minute.
    if (t->snd_wnd == 0 && rto > 60000) rto = 60000;
    if (rto < 500) rto = 500;
    if (rto > 0x7fffffff) rto = 0x7fffffff;
    return uint32_t(rto);
}

static bool output_deferred = false;   // some TCB has output_deferred set

// Whether segments to dest may leave their checksum to the host: the
// route's driver has it done there.  Should the route change before they
// go, IP completes them on the way out.
static bool csum_left_to_host(ip_addr dest) {
    const iface* via = ip_route_iface(dest);
    return via && via->csum_offload && !is_my_addr(dest);
}

void tcp_output(tcb* t) {
    if (t->state == TCP_CLOSED || t->state == TCP_LISTEN) return;
    int partial = -1;   // csum_left_to_host, looked up once a segment is due
    unsigned sent = 0;
    for (;;) {
        uint32_t inflight = t->send_ptr - t->snd_una;
        if (t->snd_una == t->snd_nxt && !timer_running(&t->tmr) &&
            int32_t(tcp_clock() - t->last_ack_time) > t->srtt)
            t->cwnd = t->mss;     // idle: probe the path again from one segment

        uint32_t w = t->snd_wnd < t->cwnd ? t->snd_wnd : t->cwnd;
        uint32_t usable = w > inflight ? w - inflight : (w == 0 && inflight == 0 ? 1 : 0);
        // The peer's window is not known before its SYN arrives: data on
        // our SYN is limited by the segment size alone.
        if (!t->syn_acked && t->send_ptr == t->iss && t->params.syndata) usable = t->mss;
        uint32_t pending = t->snd_count > inflight ? t->snd_count - inflight : 0;
        uint32_t size = pending < usable ? pending : usable;
        if (size > t->mss) size = t->mss;

        // Small segments wait while data is in flight (Nagle), except the
        // last piece that carries the FIN.
        if (inflight > 0 && size < t->mss && !(t->state == TCP_FINWAIT1 && size == pending))
            size = 0;
        if (!t->syn_acked && t->params.syndata == 0) {
            if (t->send_ptr == t->iss) { if (size > 1) size = 1; }
            else size = 0;
        }
        if (size == 0 && !t->force_ack) break;
        // A window's worth of segments goes out in runs: the first run is
        // on its way (and its acknowledgement coming) while the next is
        // made.  The network process resumes once it has passed this run on.
        if (sent >= TCP_OUTPUT_RUN && size > 0) {
            t->output_deferred = 1;
            output_deferred = true;
            net_input_kick();
            break;
        }
        sent++;
        t->force_ack = 0;
        if (t->ack_owed) {              // this segment carries it
            t->ack_owed = 0;
            timer_stop(&t->ack_tmr);
        }

        tcp_header h;
        h.source = t->conn.local.port;
        h.dest = t->conn.remote.port;
        h.flags = t->ce_flag ? TCP_CE : 0;
        if (t->state != TCP_SYN_SENT) h.flags |= TCP_ACK;
        h.seq = t->send_ptr;
        h.ack = t->rcv_nxt;
        h.wnd = t->rcv_wnd;
        uint32_t dsize = size;
        if (!t->syn_acked && t->send_ptr == t->iss) {
            h.flags |= TCP_SYN;
            dsize = size > 0 ? size - 1 : 0;
            uint16_t m = t->params.mss;
            unsigned mtu = route_mtu(t->conn.remote.address);
            if (mtu > 40 && mtu - 40 < m) m = uint16_t(mtu - 40);
            h.mss = m ? m : 1;
        }
        // A segment that occupies no sequence space carries snd_nxt (RFC 793
        // 3.7): send_ptr may have been pulled back for a retransmission, and
        // an acknowledgement stamped with it would look old to a peer that
        // already holds that data, so neither side would ever take the
        // other's acknowledgements.
        if (size == 0) h.seq = t->snd_nxt;
        pktbuf* data = nullptr;
        if (dsize > 0) {
            uint32_t off = inflight;
            if (!t->syn_acked && inflight > 0) off--;
            unsigned got = pkt_dup(&data, t->snd_queue, off, dsize);
            if (got < dsize) h.flags |= TCP_FIN;   // the unit past the data is the FIN
            dsize = got;
        }
        if (dsize > 0 && inflight + size == t->snd_count) h.flags |= TCP_PSH;

        if (seq_lt(t->send_ptr, t->snd_nxt)) {
            uint32_t back = t->snd_nxt - t->send_ptr;
            t->resent += back < size ? back : size;
        }
        t->send_ptr += size;
        if (seq_gt(t->send_ptr, t->snd_nxt)) t->snd_nxt = t->send_ptr;

        unsigned hlen = tcp_header_length(h);
        pseudo_header ph{t->conn.local.address, t->conn.remote.address, 6, uint16_t(hlen + dsize)};
        if (partial < 0) partial = csum_left_to_host(t->conn.remote.address);
        pktbuf* seg = tcp_header_put(h, data, &ph, partial > 0);
        if (!seg) break;

        if (size > 0) {
            timer_set(&t->tmr, tcp_rto(t));
            if (!timer_running(&t->tmr)) timer_start(&t->tmr);
            if (!t->rtt_running) {
                t->rtt_running = 1;
                t->rtt_start = tcp_clock();
                t->rtt_seq = t->send_ptr;
            }
        }
        tcp_mib[t->retransmitting ? tcpRetransSegs : tcpOutSegs].value++;
        tcp_ip_send(t->conn.local.address, t->conn.remote.address, t->tos, seg, uint16_t(hlen + dsize));
    }
}

void tcp_output_after_input(tcb* t) {
    if (!net_input_waiting()) {
        tcp_output(t);
        return;
    }
    t->output_deferred = 1;
    output_deferred = true;
}

void tcp_output_deferred() {
    if (!output_deferred) return;
    output_deferred = false;
    // Walked afresh: a TCB deleted meanwhile is no longer on the list, and
    // tcp_output itself neither deletes nor reorders records.
    for (tcb* t = tcbs; t; t = t->next) {
        if (!t->output_deferred) continue;
        t->output_deferred = 0;
        tcp_output(t);
    }
}

void tcp_orphan_check(tcb* t) {
    if (t->state != TCP_FINWAIT2 || t->user != -1) return;
    timer_stop(&t->tmr);
    timer_set(&t->tmr, TCP_ORPHAN_FINWAIT2_MS);
    timer_start(&t->tmr);
}

void tcp_delack(void* arg) {
    tcb* t = static_cast<tcb*>(arg);
    timer_stop(&t->ack_tmr);
    if (!t->ack_owed) return;
    t->ack_owed = 0;
    t->force_ack = 1;
    tcp_output(t);
}

void tcp_timeout(void* arg) {
    tcb* t = static_cast<tcb*>(arg);
    timer_stop(&t->tmr);
    if (t->state == TCP_FINWAIT2) {        // an orphan's wait for the FIN ran out
        tcb_close_self(t, TCP_REASON_NORMAL);
        return;
    }
    if (t->state == TCP_TIME_WAIT) {
        tcb_close_self(t, TCP_REASON_NORMAL);
        return;
    }
    t->retransmitting = 1;
    // A peer that keeps answering our window probes is alive, however long
    // its reader sleeps: only unanswered timeouts count toward the limit.
    bool answered = t->snd_wnd == 0 && t->persist_answered;
    t->persist_answered = 0;
    // A half-open connection nobody owns yet (a listener's clone still in
    // SYN received) gets a few SYN+ACK retries and is then forgotten:
    // otherwise a SYN flood holds each one for the whole retry schedule.
    if (t->state == TCP_SYN_RECEIVED && t->clone && tcp_synack_retries > 0 &&
        t->backoff >= uint16_t(tcp_synack_retries)) {
        tcp_mib[tcpAttemptFails].value++;
        tcp_delete(t);
        return;
    }
    if (!answered && t->params.retries != 0 && t->backoff >= uint16_t(t->params.retries)) {
        tcp_reset(t);
        return;
    }
    t->backoff++;
    t->send_ptr = t->snd_una;
    uint16_t half = t->cwnd / 2;
    t->ssthresh = half > t->mss ? half : t->mss;
    t->cwnd = t->mss;
    tcp_output(t);
}

void tcp_send_syn(tcb* t, const uint32_t* above) {
    t->iss = tcp_clock() << 12;
    if (above && seq_le(t->iss, *above)) t->iss = *above + 1;
    t->snd_una = t->snd_nxt = t->send_ptr = t->snd_wl2 = t->rtt_seq = t->iss;
    t->snd_count++;
    t->force_ack = 1;
}

void tcp_send_reset(ip_addr from, ip_addr to, uint8_t tos, const tcp_header* seg) {
    if (seg->flags & TCP_RST) return;     // never answer a reset
    tcp_header r;
    r.source = seg->dest;
    r.dest = seg->source;
    if (seg->flags & TCP_ACK) {
        r.seq = seg->ack;
        r.flags = TCP_RST;
    } else {
        r.seq = 0;
        r.flags = TCP_RST | TCP_ACK;
        r.ack = seg->seq + ((seg->flags & TCP_SYN) ? 1 : 0);
    }
    pseudo_header ph{to, from, 6, TCP_HDR_MIN};
    pktbuf* bp = tcp_header_put(r, nullptr, &ph);
    if (!bp) return;
    tcp_mib[tcpOutRsts].value++;
    tcp_ip_send(to, from, tos, bp, TCP_HDR_MIN);
}

} // namespace drx
