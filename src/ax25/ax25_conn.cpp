// The AX.25 connection interface used by the socket layer and by IP.
#include <cstring>

#include "ax25/ax25.h"
#include "drivers/iface.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"

namespace drx {

ax25_params ax25_defaults;

// --- operations on connections ----------------------------------------------

axb* ax25_open(iface* ifp, const ax25_addr* local, const ax25_addr* remote, int mode, uint16_t window,
               ax_recv_upcall r, ax_xmit_upcall t, ax_state_upcall s, int user) {
    ax25_addr blank;
    if (remote == nullptr) {
        ax25_parse_call(&blank, " ");
        remote = &blank;
    }
    if (local == nullptr) return nullptr;
    axb_hold hold;   // the state upcall may delete the new block
    axb* b = axb_find(local, remote, ifp);
    if (b && b->state != lapb_state::disconnected) return nullptr;
    if (b == nullptr && (b = axb_create(local, remote, ifp)) == nullptr) return nullptr;
    if (window != 0) b->window = window;
    b->recv_upcall = r;
    b->xmit_upcall = t;
    b->state_upcall = s;
    b->user = int16_t(user);
    switch (mode) {
    case AX_SERVER:
        b->server = 1;
        [[fallthrough]];
    case AX_PASSIVE:
        lapb_set_state(b, lapb_state::listening);
        break;
    case AX_ACTIVE:
        lapb_establish(b);
        lapb_set_state(b, lapb_state::conn_pending);
        break;
    default:
        break;
    }
    return b->dead ? nullptr : b;
}

int ax25_send(axb* b, pktbuf* bp, int pid) {
    if (b == nullptr || bp == nullptr) {
        pkt_free(bp);
        return -1;
    }
    if (pid == -1) {
        // Already carries its identifier; a segment train arrives as a queue.
        while (bp) {
            pktbuf* next = bp->qnext;
            bp->qnext = nullptr;
            queue_put(&b->send_queue, bp);
            bp = next;
        }
    } else {
        unsigned chunk = b->paclen;
        while (pkt_length(bp) > 0) {
            unsigned n = pkt_length(bp) < chunk ? pkt_length(bp) : chunk;
            pktbuf* piece = pktbuf_alloc(n + 1);
            if (piece == nullptr) break;
            piece->data = piece->area();
            piece->data[0] = uint8_t(pid);
            pkt_pull(&bp, piece->data + 1, n);
            piece->length = uint16_t(n + 1);
            queue_put(&b->send_queue, piece);
        }
        pkt_free(bp);
    }
    return lapb_output(b);
}

pktbuf* ax25_recv(axb* b, unsigned count) {
    if (b == nullptr || b->recv_queue == nullptr) return nullptr;
    unsigned before = axb_recv_bytes(b);
    pktbuf* bp;
    if (count == 0 || count >= before) {
        bp = b->recv_queue;
        b->recv_queue = nullptr;
    } else {
        bp = pktbuf_alloc(count);
        if (bp == nullptr) return nullptr;
        bp->data = bp->area();
        bp->length = uint16_t(pkt_pull(&b->recv_queue, bp->data, count));
    }
    // The window opened again: tell the far end, which we told we were busy.
    if (before >= b->window && axb_recv_bytes(b) < b->window &&
        (b->state == lapb_state::connected || b->state == lapb_state::recovery))
        lapb_ack_now(b);
    return bp;
}

void ax25_close(axb* b) {
    if (b == nullptr) return;
    switch (b->state) {
    case lapb_state::listening:
        axb_delete(b);
        break;
    case lapb_state::disc_pending:
        lapb_set_state(b, lapb_state::disconnected);
        break;
    case lapb_state::connected:
    case lapb_state::recovery:
        queue_free(&b->send_queue);
        b->unack = 0;
        b->retries = 0;
        ax25_send_frame(b->ifp, &b->remote, &b->local, AX_COMMAND, AX_DISC | AX_PF, nullptr);
        timer_stop(&b->t3);
        timer_start(&b->t1);
        lapb_set_state(b, lapb_state::disc_pending);
        break;
    default:
        break;
    }
}

int ax25_reset(axb* b) {
    if (b == nullptr) return -1;
    axb_hold hold;   // closing makes upcalls that may delete b
    bool socket_owned = b->state_upcall == s_ascall;
    ax25_close(b);
    if (b->dead) return 0;
    lapb_set_state(b, lapb_state::disconnected);
    if (!b->dead && !socket_owned) axb_delete(b);
    return 0;
}

int ax25_kick(axb* b) {
    if (!axb_valid(b)) return -1;
    lapb_t1_expired(b);
    return 0;
}

} // namespace drx
