// The calls through which the socket layer and the commands drive TCP.
#include "drivers/iface.h"
#include "inet/tcp.h"
#include "inet/tcp_ipdeps.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"

namespace drx {

static void take_route_rtt(tcb* t) {
    if (const rtt_entry* e = rtt_cache_get(t->conn.remote.address)) {
        t->srtt = e->srtt;
        t->mdev = e->mdev;
    } else {
        t->srtt = t->params.irtt;
        t->mdev = 0;
    }
    timer_set(&t->tmr, uint32_t(t->srtt));
}

static void go_active(tcb* t, const uint32_t* iss_above) {
    t->active_open = 1;
    tcp_send_syn(t, iss_above);
    tcb_set_state(t, TCP_SYN_SENT);
}

tcb* tcp_open(const ip_sockaddr* local, const ip_sockaddr* remote, int mode, uint16_t window,
              tcp_rcv_upcall r, tcp_xmit_upcall x, tcp_state_upcall s, uint8_t tos, int user) {
    if (!local) {
        conn_error = CONN_INVALID;
        return nullptr;
    }
    tcp_connection c;
    c.local = *local;
    if (remote) c.remote = *remote;
    // An active open to the far end of a connection we only hold in time
    // wait takes that pair of ports over: the far end forgot it long ago
    // and may well hand out the same port again (an FTP client's data port,
    // which our port 20 connects back to).  Refusing would fail the
    // transfer.  The new connection's sequence numbers start past the old
    // one's, and a window beyond, so no late segment of the old connection
    // fits the new one and a far end still in time wait itself accepts the
    // new SYN.
    uint32_t iss_above = 0;
    bool reopen = false;
    if (tcb* old = tcb_lookup(c)) {
        if (mode != TCP_ACTIVE || old->state != TCP_TIME_WAIT) {
            conn_error = CONN_EXISTS;
            return nullptr;
        }
        iss_above = old->snd_nxt + 65535u;
        reopen = true;
        tcb_close_self(old, TCP_REASON_NORMAL);
        if (tcb* still = tcb_lookup(c)) tcp_delete(still);
    }
    iface* ifp = nullptr;
    if (mode == TCP_ACTIVE) {
        if (!remote) {
            conn_error = CONN_INVALID;
            return nullptr;
        }
        ifp = iface_find_by_addr(remote->address);
        if (!ifp) ifp = ip_route_iface(remote->address);
        if (!ifp) {
            conn_error = CONN_NOROUTE;
            return nullptr;
        }
    }
    tcb* t = tcb_create(c);
    if (!t) {
        conn_error = CONN_NOMEM;
        return nullptr;
    }
    t->user = int16_t(user);
    uint16_t w = window;
    if (w == 0) w = mode == TCP_ACTIVE && ifp->tcp ? ifp->tcp->window : tcp_defaults.window;
    t->window = t->rcv_wnd = w;
    t->snd_wnd = 1;
    t->rcv_upcall = r;
    t->xmit_upcall = x;
    t->state_upcall = s;
    t->tos = tos;
    if (mode != TCP_ACTIVE) {
        if (mode == TCP_SERVER) t->clone = 1;
        t->params = loopback_iface.tcp ? *loopback_iface.tcp : tcp_defaults;
        tcb_set_state(t, TCP_LISTEN);
        return t;
    }
    t->params = ifp->tcp ? *ifp->tcp : tcp_defaults;
    t->mss = t->cwnd = t->params.mss;
    take_route_rtt(t);
    tcb_hold hold;
    go_active(t, reopen ? &iss_above : nullptr);
    if (t->dead) return nullptr;
    tcp_output(t);
    return t;
}

int tcp_send(tcb* t, pktbuf* bp) {
    if (!t || !bp) {
        pkt_free(bp);
        conn_error = CONN_INVALID;
        return -1;
    }
    uint16_t len = pkt_length(bp);
    switch (t->state) {
    case TCP_CLOSED:
        pkt_free(bp);
        conn_error = CONN_NOTCONN;
        return -1;
    case TCP_LISTEN:
        if (t->conn.remote.address == 0 && t->conn.remote.port == 0) {
            pkt_append(&t->snd_queue, bp);
            t->snd_count += len;
            return len;
        }
        go_active(t, nullptr);
        [[fallthrough]];
    case TCP_SYN_SENT:
    case TCP_SYN_RECEIVED:
    case TCP_ESTABLISHED:
    case TCP_CLOSE_WAIT:
        pkt_append(&t->snd_queue, bp);
        t->snd_count += len;
        // While a run of segments is being passed on, the network process
        // sends the rest, this data with it.
        if (!t->output_deferred) tcp_output(t);
        return len;
    default:
        pkt_free(bp);
        conn_error = CONN_CLOSING;
        return -1;
    }
}

int tcp_recv(tcb* t, pktbuf** bpp, uint32_t cnt) {
    if (!t || !bpp) {
        conn_error = CONN_INVALID;
        return -1;
    }
    *bpp = nullptr;
    if (t->rcv_count == 0) {
        switch (t->state) {
        case TCP_CLOSED: case TCP_CLOSE_WAIT: case TCP_LAST_ACK: case TCP_CLOSING: case TCP_TIME_WAIT:
            return 0;
        default:
            conn_error = CONN_WOULDBLOCK;
            return -1;
        }
    }
    if (cnt == 0 || cnt > t->rcv_count) cnt = t->rcv_count;
    if (cnt < t->rcv_count) {
        pktbuf* bp = pkt_copy(t->rcv_queue, cnt);
        if (!bp) {
            conn_error = CONN_WOULDBLOCK;
            return -1;
        }
        pkt_pull(&t->rcv_queue, nullptr, cnt);
        *bpp = bp;
    } else {
        *bpp = t->rcv_queue;
        t->rcv_queue = nullptr;
    }
    uint16_t before = t->rcv_wnd;
    t->rcv_count -= cnt;
    uint32_t w = t->rcv_wnd + cnt;
    t->rcv_wnd = uint16_t(w > t->window ? t->window : w);
    // Tell the peer when the window opens from nothing, or by enough to be
    // worth a segment (RFC 1122 4.2.3.3), so a sender that filled it does
    // not sit waiting for its persist timer.
    uint16_t step = t->window / 2 < t->mss ? t->window / 2 : t->mss;
    if (before == 0 || (before < step && t->rcv_wnd >= step)) {
        t->force_ack = 1;
        tcp_output(t);
    }
    return int(cnt);
}

int tcp_close(tcb* t) {
    if (!t) {
        conn_error = CONN_INVALID;
        return -1;
    }
    switch (t->state) {
    case TCP_LISTEN:
    case TCP_SYN_SENT:
        tcb_close_self(t, TCP_REASON_NORMAL);
        return 0;
    case TCP_CLOSED:
        return 0;
    case TCP_SYN_RECEIVED:
    case TCP_ESTABLISHED:
        // The FIN's sequence number is taken when it is sent, so snd_nxt
        // keeps meaning "sent so far" while data is still ahead of it.
        t->snd_count++;
        tcb_set_state(t, TCP_FINWAIT1);
        if (tcp_valid(t)) tcp_output(t);
        return 0;
    case TCP_CLOSE_WAIT:
        t->snd_count++;
        tcb_set_state(t, TCP_LAST_ACK);
        if (tcp_valid(t)) tcp_output(t);
        return 0;
    default:
        conn_error = CONN_CLOSING;
        return -1;
    }
}

int tcp_kick(tcb* t) {
    if (!tcp_valid(t)) return -1;
    t->force_ack = 1;
    tcp_timeout(t);
    return 0;
}

int tcp_kick_host(ip_addr a) {
    int n = 0;
    for (tcb* t = tcbs; t;) {
        tcb* next = t->next;
        uint32_t serial = next ? next->serial : 0;
        if (t->conn.remote.address == a) {
            tcp_kick(t);
            n++;
        }
        if (next && !tcb_still(next, serial)) break;
        t = next;
    }
    return n;
}

// Reset as RFC 793's ABORT: the sequence number is snd_nxt, the one the
// peer expects, so a peer that accepts only exact resets (RFC 5961) takes it.
void tcp_reset(tcb* t) {
    if (!t) return;
    if (t->state != TCP_LISTEN) {
        tcp_header fake;
        fake.source = t->conn.remote.port;
        fake.dest = t->conn.local.port;
        fake.flags = TCP_ACK;
        fake.ack = t->snd_nxt;
        tcp_send_reset(t->conn.remote.address, t->conn.local.address, t->tos, &fake);
    }
    tcb_close_self(t, TCP_REASON_RESET);
}

void tcp_reset_all() {
    // Each reset may delete its record in the owner's upcall: start over
    // from the head until no live connection is left.
    for (int guard = 0; guard < 100000; guard++) {
        tcb* t = tcbs;
        while (t && t->state == TCP_CLOSED) t = t->next;
        if (!t) break;
        tcp_reset(t);
    }
    proc_yield();
}

} // namespace drx
