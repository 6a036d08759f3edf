// TCP input: checksum, demultiplexing to a connection or a listener, and the
// RFC 793 segment-arrival rules written state by state.
#include <cstring>
#include "drivers/iface.h"
#include "inet/tcp.h"
#include "inet/tcp_ipdeps.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"

namespace drx {

namespace {

// What the input path keeps of the IP header while it works on a segment.
struct seg_ctx {
    ip_addr source;    // the peer
    ip_addr dest;      // us
    uint8_t tos;
};

void reply_reset(const seg_ctx& c, const tcp_header& seg) {
    tcp_send_reset(c.source, c.dest, c.tos, &seg);
}

bool in_window(const tcb* t, uint32_t seq) {
    return seq_ge(seq, t->rcv_nxt) && seq_lt(seq, t->rcv_nxt + t->rcv_wnd);
}

} // namespace

// RFC 793 acceptability test, then the segment is cut to the window.
// Returns 0 (acceptable, *bpp and *lenp trimmed) or -1 (freed).
int tcp_trim(tcb* t, tcp_header* seg, pktbuf** bpp, uint16_t* lenp) {
    uint32_t len = *lenp;
    uint32_t seglen = len + ((seg->flags & TCP_SYN) ? 1 : 0) + ((seg->flags & TCP_FIN) ? 1 : 0);
    bool ok;
    if (t->rcv_wnd == 0) {
        ok = seglen == 0 && seg->seq == t->rcv_nxt;
    } else {
        uint32_t last = seg->seq + seglen - 1;
        ok = in_window(t, seg->seq) ||
             (seglen > 0 && (in_window(t, last) || seq_within(t->rcv_nxt, seg->seq, last)));
    }
    if (!ok) {
        t->rcv_dup += seglen;
        pkt_free(*bpp);
        *bpp = nullptr;
        return -1;
    }
    int32_t dup = int32_t(t->rcv_nxt - seg->seq);
    if (dup > 0) {
        if (seg->flags & TCP_SYN) {          // the SYN takes the first sequence number
            seg->flags &= uint8_t(~TCP_SYN);
            seg->seq++;
            dup--;
        }
        uint32_t cut = uint32_t(dup) < len ? uint32_t(dup) : len;
        if (cut > 0) {
            pkt_pull(bpp, nullptr, cut);
            t->rcv_dup += cut;
            seg->seq += cut;
            len -= cut;
        }
    }
    int32_t excess = int32_t(seg->seq + len - (t->rcv_nxt + t->rcv_wnd));
    if (excess > 0) {
        uint32_t cut = uint32_t(excess) < len ? uint32_t(excess) : len;
        len -= cut;
        pkt_trim(bpp, len);
        t->rcv_dup += cut;
        seg->flags &= uint8_t(~TCP_FIN);     // the FIN lay beyond the cut
    }
    *lenp = uint16_t(len);
    return 0;
}

// Out-of-order segments wait in sequence order.  A copy of a segment that is
// already queued is dropped, so a peer resending the same data again and
// again cannot make the queue grow without bound.
static void reseq_add(tcb* t, const tcp_header& seg, uint8_t tos, pktbuf* bp, uint16_t len) {
    tcp_reseq** pp = &t->reseq_queue;
    for (; *pp; pp = &(*pp)->next) {
        tcp_reseq* r = *pp;
        if (r->seg.seq == seg.seq && r->length >= len && (r->seg.flags & TCP_FIN) >= (seg.flags & TCP_FIN)) {
            pkt_free(bp);
            return;
        }
        if (seq_gt(r->seg.seq, seg.seq)) break;
    }
    auto* r = static_cast<tcp_reseq*>(mem_alloc(sizeof(tcp_reseq)));
    if (!r) {
        pkt_free(bp);
        return;
    }
    r->seg = seg;
    r->tos = tos;
    r->bp = bp;
    r->length = len;
    r->next = *pp;
    *pp = r;
}

void tcp_proc_syn(tcb* t, uint8_t tos, const tcp_header* seg) {
    t->force_ack = 1;
    if ((tos & 0xe0) > (t->tos & 0xe0)) t->tos = tos;
    t->rcv_nxt = seg->seq + 1;
    t->irs = t->snd_wl1 = seg->seq;
    t->snd_wnd = seg->wnd;
    if (seg->mss != 0) t->mss = seg->mss;
    if (ip_route_iface(t->conn.remote.address) || iface_find_by_addr(t->conn.remote.address)) {
        unsigned mtu = route_mtu(t->conn.remote.address);
        uint16_t m = t->mss;
        if (t->params.mss < m) m = t->params.mss;
        if (mtu > 40 && mtu - 40 < m) m = uint16_t(mtu - 40);
        if (m == 0) m = 1;
        t->mss = m;
        t->cwnd = m;
    }
    t->rcv_wnd = t->window = t->params.window;
    if (const rtt_entry* e = rtt_cache_get(t->conn.remote.address)) {
        t->srtt = e->srtt;
        t->mdev = e->mdev;
    } else {
        t->srtt = t->params.irtt;
    }
}

// Acknowledgement and window processing.  Returns -1 when the TCB went away
// in the transmit upcall.
int tcp_ack_update(tcb* t, const tcp_header* seg, uint16_t length) {
    if (seq_gt(seg->ack, t->snd_nxt)) {
        t->force_ack = 1;
        return 0;
    }
    bool window_changed = false;
    if (seq_gt(seg->seq, t->snd_wl1) || (seg->seq == t->snd_wl1 && seq_ge(seg->ack, t->snd_wl2))) {
        if (t->snd_wnd == 0 && seg->wnd != 0) t->send_ptr = t->snd_una;
        window_changed = t->snd_wnd != seg->wnd;
        t->snd_wnd = seg->wnd;
        t->snd_wl1 = seg->seq;
        t->snd_wl2 = seg->ack;
    }
    if (seg->wnd == 0 && seg->ack == t->snd_una) t->persist_answered = 1;
    if (!seq_gt(seg->ack, t->snd_una)) {
        // Only a true duplicate counts: nothing but the same acknowledgement
        // while data is outstanding.  A window update is not a loss signal.
        if (seg->ack != t->snd_una || length != 0 || (seg->flags & (TCP_SYN | TCP_FIN)) ||
            window_changed || t->snd_una == t->snd_nxt)
            return 0;
        t->dup_acks++;
        if (t->dup_acks == 3) {
            uint16_t half = t->cwnd / 2;
            t->ssthresh = half > t->mss ? half : t->mss;
            uint32_t saved = t->send_ptr;
            t->send_ptr = t->snd_una;
            t->cwnd = t->mss;
            tcp_output(t);               // retransmits the one missing segment
            if (seq_gt(saved, t->send_ptr)) t->send_ptr = saved;
            uint32_t c = uint32_t(t->ssthresh) + 3u * t->mss;
            t->cwnd = uint16_t(c > 65535 ? 65535 : c);
        } else if (t->dup_acks > 3) {
            uint32_t c = uint32_t(t->cwnd) + t->mss;
            t->cwnd = uint16_t(c > 65535 ? 65535 : c);
        }
        return 0;
    }
    if (t->dup_acks >= 3 && t->cwnd > t->ssthresh) t->cwnd = t->ssthresh;
    t->dup_acks = 0;
    uint32_t acked = seg->ack - t->snd_una;

    if (t->cwnd < t->snd_wnd && !t->retransmitting) {
        uint32_t c = t->cwnd;
        if (c < t->ssthresh) c += acked < t->mss ? acked : t->mss;
        else c += uint32_t(t->mss) * t->mss / (c ? c : 1);
        if (c > 65535) c = 65535;
        if (c > t->snd_wnd) c = t->snd_wnd;
        t->cwnd = uint16_t(c);
    }
    if (t->rtt_running && seq_ge(seg->ack, t->rtt_seq)) {
        t->rtt_running = 0;
        if (!t->retransmitting) {      // Karn: no sample from a segment sent twice
            int32_t rtt = int32_t(tcp_clock() - t->rtt_start);
            int32_t err = rtt > t->srtt ? rtt - t->srtt : t->srtt - rtt;
            t->srtt = (7 * t->srtt + rtt + 4) / 8;
            t->mdev = (3 * t->mdev + err + 2) / 4;
            rtt_cache_update(t->conn.remote.address, rtt);
            t->backoff = 0;
        }
    }
    t->snd_count = acked < t->snd_count ? t->snd_count - acked : 0;
    t->snd_una = seg->ack;
    if (!t->syn_acked) {
        t->syn_acked = 1;
        acked--;
    }
    if (acked > 0 && t->snd_queue) pkt_pull(&t->snd_queue, nullptr, acked);

    timer_stop(&t->tmr);
    if (t->snd_una != t->snd_nxt) timer_start(&t->tmr);
    else t->last_ack_time = tcp_clock();
    if (seq_lt(t->send_ptr, t->snd_una)) t->send_ptr = t->snd_una;
    t->retransmitting = 0;

    if (t->xmit_upcall && (t->state == TCP_ESTABLISHED || t->state == TCP_CLOSE_WAIT)) {
        tcb_hold hold;
        t->xmit_upcall(t, t->window > t->snd_count ? t->window - t->snd_count : 0);
        if (t->dead) return -1;
    }
    return 0;
}

static void enter_time_wait(tcb* t) {
    tcb_set_state(t, TCP_TIME_WAIT);
    timer_stop(&t->tmr);
    timer_set(&t->tmr, TCP_TIME_WAIT_MS);
    timer_start(&t->tmr);
}

// In-order processing of one acceptable segment that starts at rcv_nxt.
// Consumes bp.  Returns 0 to go on, -1 when processing of this arrival ends
// (dropped, closed, or the TCB went away).
static int tcp_in_order(tcb* t, const seg_ctx& c, tcp_header* seg, pktbuf* bp, uint16_t length) {
    tcb_hold hold;   // upcalls below may delete t
    if (seg->flags & TCP_RST) {
        pkt_free(bp);
        if (t->state == TCP_SYN_RECEIVED && !t->clone && !t->active_open) {
            // A plain listener that had taken this connection listens again.
            t->conn.remote = ip_sockaddr{};
            tcp_free_reseq(t);
            timer_stop(&t->tmr);
            pkt_free(t->snd_queue);
            t->snd_queue = nullptr;
            t->snd_count = 0;
            t->syn_acked = 0;
            tcb_set_state(t, TCP_LISTEN);
        } else {
            tcb_close_self(t, TCP_REASON_RESET);
        }
        return -1;
    }
    if (seg->flags & TCP_SYN) {
        pkt_free(bp);
        reply_reset(c, *seg);
        return -1;
    }
    if (!(seg->flags & TCP_ACK)) {
        pkt_free(bp);
        return -1;
    }

    switch (t->state) {
    case TCP_SYN_RECEIVED:
        if (!seq_within(seg->ack, t->snd_una + 1, t->snd_nxt)) {
            pkt_free(bp);
            reply_reset(c, *seg);
            return -1;
        }
        if (tcp_ack_update(t, seg, length) < 0) { pkt_free(bp); return -1; }
        tcb_set_state(t, TCP_ESTABLISHED);
        break;
    case TCP_ESTABLISHED:
    case TCP_FINWAIT2:
    case TCP_CLOSE_WAIT:
        if (tcp_ack_update(t, seg, length) < 0) { pkt_free(bp); return -1; }
        break;
    case TCP_FINWAIT1:
        if (tcp_ack_update(t, seg, length) < 0) { pkt_free(bp); return -1; }
        if (t->snd_count == 0) {
            tcb_set_state(t, TCP_FINWAIT2);
            if (!t->dead) tcp_orphan_check(t);
        }
        break;
    case TCP_LAST_ACK:
        if (tcp_ack_update(t, seg, length) < 0) { pkt_free(bp); return -1; }
        if (t->snd_count == 0) {
            pkt_free(bp);
            tcb_close_self(t, TCP_REASON_NORMAL);
            return -1;
        }
        break;
    case TCP_CLOSING:
        if (tcp_ack_update(t, seg, length) < 0) { pkt_free(bp); return -1; }
        if (t->snd_count == 0) enter_time_wait(t);
        break;
    case TCP_TIME_WAIT:
        timer_stop(&t->tmr);
        timer_start(&t->tmr);
        break;
    case TCP_CLOSED:
    case TCP_LISTEN:
    case TCP_SYN_SENT:
        break;   // handled before the acknowledgement is looked at
    }
    if (t->dead) { pkt_free(bp); return -1; }
    if (t->state == TCP_FINWAIT2) tcp_orphan_check(t);    // the wait counts from now

    if (length > 0) {
        switch (t->state) {
        case TCP_SYN_RECEIVED:
        case TCP_ESTABLISHED:
        case TCP_FINWAIT1:
        case TCP_FINWAIT2:
            t->rcv_nxt += length;
            // Every second full segment is acknowledged (RFC 1122): half the
            // acknowledgements of a bulk transfer, and the peer's sending
            // rate still follows them.  Short segments get theirs at once
            // so that a peer's Nagle rule never waits on us.
            if (length >= t->mss && !t->ack_owed && !t->reseq_queue) {
                t->ack_owed = 1;
                timer_start(&t->ack_tmr);
            } else {
                t->force_ack = 1;
            }
            if (t->rcv_discard) {
                pkt_free(bp);        // the reader is gone: acknowledge and drop
            } else {
                pkt_append(&t->rcv_queue, bp);
                t->rcv_count += length;
                t->rcv_wnd = length < t->rcv_wnd ? uint16_t(t->rcv_wnd - length) : 0;
                if (t->rcv_upcall) {
                    t->rcv_upcall(t, t->rcv_count);
                    if (t->dead) return -1;
                }
            }
            break;
        default:
            pkt_free(bp);
            break;
        }
    } else {
        pkt_free(bp);
    }

    if (seg->flags & TCP_FIN) {
        t->force_ack = 1;
        switch (t->state) {
        case TCP_SYN_RECEIVED:
        case TCP_ESTABLISHED:
            t->rcv_nxt++;
            tcb_set_state(t, TCP_CLOSE_WAIT);
            break;
        case TCP_FINWAIT1:
            t->rcv_nxt++;
            if (t->snd_count != 0) tcb_set_state(t, TCP_CLOSING);
            else enter_time_wait(t);
            break;
        case TCP_FINWAIT2:
            t->rcv_nxt++;
            enter_time_wait(t);
            break;
        case TCP_TIME_WAIT:
            timer_stop(&t->tmr);
            timer_start(&t->tmr);
            break;
        default:
            break;
        }
        if (t->dead) return -1;
        if (t->rcv_upcall) {
            t->rcv_upcall(t, t->rcv_count);
            if (t->dead) return -1;
        }
    }
    return 0;
}

// Demultiplexing: the connection's own TCB, or a listener on the port.
static tcb* find_listener(ip_addr addr, uint16_t port) {
    tcp_connection k{};
    k.local = {addr, port};
    if (tcb* t = tcb_lookup(k)) return t;
    k.local.address = 0;
    return tcb_lookup(k);
}

// Keeps the half-open clones of one listener within TCP_HALF_OPEN_MAX by
// dropping the oldest.  Clones get an owner only once they are established,
// so a half-open one is deleted without telling anybody.
static void limit_half_open(const tcb* l) {
    int n = 0;
    tcb* oldest = nullptr;
    for (tcb* t = tcbs; t; t = t->next) {
        if (t == l || !t->clone || t->state != TCP_SYN_RECEIVED || t->conn.local.port != l->conn.local.port)
            continue;
        n++;
        if (!oldest || int32_t(t->serial - oldest->serial) < 0) oldest = t;
    }
    if (n >= TCP_HALF_OPEN_MAX && oldest) {
        tcp_mib[tcpAttemptFails].value++;
        tcp_delete(oldest);
    }
}

static tcb* clone_listener(const tcb* l) {
    limit_half_open(l);
    tcb* t = mem_new<tcb>();
    if (!t) return nullptr;
    *t = *l;
    t->next = nullptr;
    t->rcv_queue = t->snd_queue = nullptr;
    t->reseq_queue = nullptr;
    t->snd_count = 0;
    t->tmr = timer{};
    t->ack_tmr = timer{};
    t->ack_owed = 0;
    timer_set(&t->tmr, uint32_t(t->srtt));
    tcb_link_new(t);
    return t;
}

void tcp_input(iface* ifp, ip_header* ip, pktbuf* bp, int was_broadcast) {
    tcb_hold hold;   // upcalls during the segment may delete its record
    tcp_mib[tcpInSegs].value++;
    if (was_broadcast) {
        pkt_free(bp);
        return;
    }
    int seglen = int(ip->length) - 20 - int(ip->optlen);
    if (seglen < int(TCP_HDR_MIN) || seglen > int(pkt_length(bp))) {
        tcp_mib[tcpInErrs].value++;
        pkt_free(bp);
        return;
    }
    pseudo_header ph{ip->source, ip->dest, 6, uint16_t(seglen)};
    // A driver that completed or was assured of the checksum says so, and
    // the sum over every byte of the segment is not done twice.
    if (!(bp->flags & PKT_CSUM_OK) && inet_checksum(&ph, bp, unsigned(seglen)) != 0) {
        tcp_mib[tcpInErrs].value++;
        pkt_free(bp);
        return;
    }
    tcp_header seg;
    int hlen = tcp_header_get(&seg, &bp);
    if (hlen < 0 || hlen > seglen) {
        tcp_mib[tcpInErrs].value++;
        pkt_free(bp);
        return;
    }
    uint16_t length = uint16_t(seglen - hlen);
    if (pkt_length(bp) > length) pkt_trim(&bp, length);
    seg_ctx c{ip->source, ip->dest, ip->tos};

    tcp_connection conn;
    conn.local = {ip->dest, seg.dest};
    conn.remote = {ip->source, seg.source};
    tcb* t = tcb_lookup(conn);
    // A fresh SYN for a pair of ports we hold only in time wait, numbered
    // past everything the old connection carried, is a new connection: the
    // far end forgot the old one and handed its port out again.  Answering
    // it as the old connection would cost the caller a reset and a retry.
    uint32_t iss_above = 0;
    bool after_time_wait = false;
    if (t && t->state == TCP_TIME_WAIT && (seg.flags & (TCP_SYN | TCP_ACK | TCP_RST)) == TCP_SYN &&
        seq_gt(seg.seq, t->rcv_nxt)) {
        iss_above = t->snd_nxt + 65535u;
        after_time_wait = true;
        tcb_close_self(t, TCP_REASON_NORMAL);
        if (tcb* still = tcb_lookup(conn)) tcp_delete(still);
        t = nullptr;
    }
    if (!t) {
        tcb* l = nullptr;
        if (mem_available() >= TCP_LOW_MEMORY && (seg.flags & TCP_SYN) && !(seg.flags & TCP_RST))
            l = find_listener(ip->dest, seg.dest);
        if (!l) {
            pkt_free(bp);
            reply_reset(c, seg);
            return;
        }
        t = l->clone ? clone_listener(l) : l;
        if (!t) {
            pkt_free(bp);
            return;
        }
        t->conn.local.address = ip->dest;
        t->conn.remote = conn.remote;
        t->params = ifp && ifp->tcp ? *ifp->tcp : (loopback_iface.tcp ? *loopback_iface.tcp : tcp_defaults);
        if (const rtt_entry* e = rtt_cache_get(conn.remote.address)) {
            t->srtt = e->srtt;
            t->mdev = e->mdev;
        } else {
            t->srtt = t->params.irtt;
            t->mdev = 0;
        }
        timer_set(&t->tmr, uint32_t(t->srtt));
    }
    t->ce_flag = ip->ce_flag;

    switch (t->state) {
    case TCP_CLOSED:
        pkt_free(bp);
        reply_reset(c, seg);
        return;
    case TCP_LISTEN:
        if (seg.flags & TCP_RST) { pkt_free(bp); return; }
        if (seg.flags & TCP_ACK) { pkt_free(bp); reply_reset(c, seg); return; }
        if (!(seg.flags & TCP_SYN)) { pkt_free(bp); return; }
        tcp_proc_syn(t, c.tos, &seg);
        tcp_send_syn(t, after_time_wait ? &iss_above : nullptr);
        tcb_set_state(t, TCP_SYN_RECEIVED);
        if (t->dead) { pkt_free(bp); return; }
        if (length == 0 && !(seg.flags & TCP_FIN)) {
            pkt_free(bp);
            tcp_output(t);
            return;
        }
        break;
    case TCP_SYN_SENT:
        if ((seg.flags & TCP_ACK) && !seq_within(seg.ack, t->iss + 1, t->snd_nxt)) {
            pkt_free(bp);
            reply_reset(c, seg);
            return;
        }
        if (seg.flags & TCP_RST) {
            pkt_free(bp);
            if (seg.flags & TCP_ACK) tcb_close_self(t, TCP_REASON_RESET);
            return;
        }
        if (!(seg.flags & TCP_SYN)) { pkt_free(bp); return; }
        tcp_proc_syn(t, c.tos, &seg);
        if (seg.flags & TCP_ACK) {
            if (tcp_ack_update(t, &seg, length) < 0) { pkt_free(bp); return; }
            tcb_set_state(t, TCP_ESTABLISHED);
        } else {
            tcb_set_state(t, TCP_SYN_RECEIVED);
        }
        if (t->dead) { pkt_free(bp); return; }
        if (length == 0 && !(seg.flags & TCP_FIN)) {
            pkt_free(bp);
            tcp_output(t);
            return;
        }
        break;
    default:
        break;
    }

    uint16_t arrived = length;
    if (tcp_trim(t, &seg, &bp, &length) < 0) {
        // With our window shut nothing is acceptable, yet the peer's
        // acknowledgements and window updates must still be taken (RFC 793
        // 3.9), or two ends that both stopped reading would never recover.
        if (t->rcv_wnd == 0 && (seg.flags & TCP_ACK) && !(seg.flags & (TCP_RST | TCP_SYN)) &&
            tcp_synchronized(t->state)) {
            if (tcp_ack_update(t, &seg, arrived) < 0) return;
            if (t->state == TCP_FINWAIT1 && t->snd_count == 0) {
                tcb_set_state(t, TCP_FINWAIT2);
                if (!t->dead) tcp_orphan_check(t);
            }
            if (t->dead) return;
        }
        if (!(seg.flags & TCP_RST)) {
            if (t->state == TCP_SYN_RECEIVED) t->send_ptr = t->snd_una;
            t->force_ack = 1;
            tcp_output(t);
        }
        return;
    }
    if (seg.seq != t->rcv_nxt && (length > 0 || (seg.flags & (TCP_SYN | TCP_FIN)))) {
        reseq_add(t, seg, c.tos, bp, length);
        t->force_ack = 1;
        tcp_output(t);
        return;
    }
    if (tcp_in_order(t, c, &seg, bp, length) < 0) {
        if (!t->dead && t->state != TCP_CLOSED && t->state != TCP_LISTEN) tcp_output(t);
        return;
    }
    // Segments that waited for this one; entries wholly behind rcv_nxt are
    // discarded and the walk goes on, so a stale copy cannot block the queue.
    while (t->reseq_queue && seq_ge(t->rcv_nxt, t->reseq_queue->seg.seq)) {
        tcp_reseq* r = t->reseq_queue;
        t->reseq_queue = r->next;
        tcp_header rs = r->seg;
        pktbuf* rbp = r->bp;
        uint16_t rlen = r->length;
        c.tos = r->tos;
        mem_free(r);
        if (tcp_trim(t, &rs, &rbp, &rlen) < 0) continue;
        if (tcp_in_order(t, c, &rs, rbp, rlen) < 0) {
            if (!t->dead && t->state != TCP_CLOSED && t->state != TCP_LISTEN) tcp_output(t);
            return;
        }
    }
    // In order: the acknowledgement may cover the rest of the burst too.
    // (Out-of-order arrivals above are answered at once: each duplicate
    // acknowledgement counts at the sender.)
    tcp_output_after_input(t);
}

void tcp_icmp_input(ip_addr, ip_addr esrc, ip_addr edest, uint8_t type, uint8_t code, pktbuf** bpp) {
    uint8_t buf[8];
    if (!bpp || pkt_peek(*bpp, 0, buf, sizeof buf) < 8) return;
    tcp_connection k;
    k.local = {esrc, get16(buf)};
    k.remote = {edest, get16(buf + 2)};
    uint32_t seq = get32(buf + 4);
    tcb* t = tcb_lookup(k);
    if (!t || !seq_within(seq, t->snd_una, t->snd_nxt)) return;
    switch (type) {
    case 3:
    case 11:
        t->icmp_type = type;
        t->icmp_code = code;
        break;
    case 4: {
        uint16_t half = t->cwnd / 2;
        t->ssthresh = half > t->mss ? half : t->mss;
        t->cwnd = t->mss;
        break;
    }
    default:
        break;
    }
}

} // namespace drx
