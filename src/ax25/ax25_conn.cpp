// The AX.25 connection interface used by the socket layer and by IP, and
// the "AX25 listener" service.
#include <cstring>

#include "ax25/ax25.h"
#include "console/commands.h"
#include "drivers/iface.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "sockets/socket.h"

#define WEAK __attribute__((weak))

namespace drx {

ax25_params ax25_defaults;

namespace {

// Blocks of incoming connections waiting for the listener (the socket
// layer's accept queue stands in for this once AX.25 sockets exist).
constexpr int LISTEN_BACKLOG = 8;
uint16_t pending[LISTEN_BACKLOG];
int npending = 0;
bool listener_running = false;
proc* listener_proc = nullptr;

constexpr int16_t USER_LISTENER = -2;   // handed to the listener, not yet owned

void hand_to_listener(axb* b) {
    if (!listener_running || npending >= LISTEN_BACKLOG) return;
    b->user = USER_LISTENER;
    pending[npending++] = b->handle;
    proc_signal(&npending, 1);
}

} // namespace

// The socket layer replaces these when AX.25 sockets are built.  Until then
// a block nobody owns goes to the listener when it becomes known (at once
// for the alias or mailbox callsign, with its first data otherwise), and is
// deleted when it is disconnected.
WEAK void s_arcall(axb* b, int) {
    if (b->user == -1) hand_to_listener(b);
}
WEAK void s_atcall(axb*, int) {}
WEAK void s_ascall(axb* b, int, int new_state) {
    if (b->user == -1 && new_state == int(lapb_state::disconnected)) axb_delete(b);
}

// --- operations on connections ----------------------------------------------

axb* ax25_open(iface* ifp, const ax25_addr* local, const ax25_addr* remote, int mode, uint16_t window,
               ax_recv_upcall r, ax_xmit_upcall t, ax_state_upcall s, int user) {
    ax25_addr blank;
    if (remote == nullptr) {
        ax25_parse_call(&blank, " ");
        remote = &blank;
    }
    if (local == nullptr) return nullptr;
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
    return axb_valid(b) ? b : nullptr;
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
        ax25_send_frame(b->ifp, &b->remote, &b->local, AX_RESPONSE, uint8_t(AX_RR | b->vr << 5), nullptr);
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
    bool socket_owned = b->state_upcall == s_ascall;
    ax25_close(b);
    if (!axb_valid(b)) return 0;
    lapb_set_state(b, lapb_state::disconnected);
    if (axb_valid(b) && !socket_owned) axb_delete(b);
    return 0;
}

int ax25_kick(axb* b) {
    if (!axb_valid(b)) return -1;
    lapb_t1_expired(b);
    return 0;
}

// --- the AX25 listener --------------------------------------------------------

namespace {

// One incoming connection.  The mailbox is not part of this build: say so
// in one line, let it reach the caller, and disconnect.
void ax25_conn_proc(int handle, void*, void*) {
    axb* b = axb_from_handle(uint16_t(handle));
    if (b == nullptr) return;
    b->user = int16_t(0x7000 | (handle & 0x0fff));
    b->recv_upcall = nullptr;
    static const char notice[] = "Mailbox not available on this node.\r";
    ax25_send(b, pkt_from_bytes(notice, sizeof notice - 1), PID_NO_L3);
    // Give the notice up to a minute to be acknowledged before the DISC.
    for (int i = 0; i < 600 && axb_valid(b) && b->send_queue &&
                    (b->state == lapb_state::connected || b->state == lapb_state::recovery);
         i++)
        proc_sleep(100);
    if (!axb_valid(b)) return;
    b->state_upcall = nullptr;
    ax25_close(b);
    for (int i = 0; i < 600 && axb_valid(b) && b->state == lapb_state::disc_pending; i++) proc_sleep(100);
    if (axb_valid(b)) axb_delete(b);
}

void ax25_listener(int, void*, void*) {
    while (listener_running) {
        while (npending == 0 && listener_running)
            if (proc_wait(&npending) != 0 && !listener_running) break;
        if (!listener_running) break;
        uint16_t h = pending[0];
        std::memmove(pending, pending + 1, sizeof pending[0] * size_t(--npending));
        axb* b = axb_from_handle(h);
        if (b == nullptr) continue;
        if (proc_create("MBOX Server", 2048, ax25_conn_proc, h, nullptr, nullptr, 0) == nullptr)
            ax25_reset(b);
    }
    listener_proc = nullptr;
}

} // namespace

int start_ax25(int, char**, void*) {
    if (listener_running) return 0;
    listener_running = true;
    npending = 0;
    listener_proc = proc_create("AX25 listener", 2048, ax25_listener, 0, nullptr, nullptr, 0);
    if (listener_proc == nullptr) {
        listener_running = false;
        return -1;
    }
    return 0;
}

int stop_ax25(int, char**, void*) {
    if (!listener_running) return 0;
    listener_running = false;
    proc_signal(&npending, 0);
    npending = 0;
    return 0;
}

} // namespace drx
