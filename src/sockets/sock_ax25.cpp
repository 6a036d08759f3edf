// AX.25 sockets: connected (I-frame) streams over a LAPB link and UI
// datagrams, and the upcalls every link block starts with.  A block nobody
// owns that becomes known as an incoming connection is handed to the one
// listening AX.25 socket (the "AX25 listener") as a socket of its own.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ax25/ax25.h"
#include "drivers/iface.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "sockets/sock_internal.h"
#include "sockets/socket.h"

namespace drx {

namespace {

int set_error(int e) {
    sock_errno = e;
    return -1;
}

axb* link_of(const usock* s) {
    auto* b = static_cast<axb*>(s->cb);
    return axb_valid(b) ? b : nullptr;
}

usock* owner_of(const axb* b) {
    if (b->user < 0) return nullptr;
    int saved = sock_errno;   // an upcall must not disturb a caller's error
    usock* s = sock_lookup(b->user);
    sock_errno = saved;
    return s && s->cb == b ? s : nullptr;
}

// Upcalls run inside LAPB input and timer handlers, which go on using the
// block afterwards: they wake the socket's users but do not yield to them,
// so a user cannot close or reset the block under LAPB's feet.  All of
// them: a reader and a writer (a session's display and its upload) wait on
// the same socket, and waking only the first would leave the writer asleep
// on every other acknowledgement, with half-empty windows on the air.
void wake_users(usock* s) { proc_signal(s, 0); }

bool is_up(const axb* b) { return b->state == lapb_state::connected || b->state == lapb_state::recovery; }

// A callsign nobody filled in: zero bytes (autobind) or blanks.
bool call_empty(const uint8_t* call) {
    for (int i = 0; i < 6; i++)
        if (call[i] != 0 && call[i] != (' ' << 1)) return false;
    return true;
}

const sockaddr_ax* ax_name(const sockaddr* a) { return reinterpret_cast<const sockaddr_ax*>(a); }

// The interface named in an AX.25 address (7 characters, not terminated
// when all are used), when it exists and carries AX.25.
iface* iface_of(const sockaddr* a) {
    if (a == nullptr) return nullptr;
    char name[sizeof ax_name(a)->iface + 1];
    std::memcpy(name, ax_name(a)->iface, sizeof ax_name(a)->iface);
    name[sizeof ax_name(a)->iface] = '\0';
    if (name[0] == '\0') return nullptr;
    iface* ifp = iface_find(name);
    return ifp && ifp->type == CL_AX25 && ifp->hwaddr ? ifp : nullptr;
}

// Interface names fill the 7 bytes and are not terminated when that long.
void put_iface_name(char (&field)[7], const char* name) {
    size_t n = std::strlen(name);
    std::memcpy(field, name, n < sizeof field ? n : sizeof field);
}

sockaddr* ax_addr(const ax25_addr& call, const iface* ifp) {
    auto* a = static_cast<sockaddr_ax*>(mem_calloc(1, sizeof(sockaddr_ax)));
    if (a == nullptr) return nullptr;
    a->family = AF_AX25;
    std::memcpy(a->call, call.b, AXALEN);
    if (ifp && ifp->name) put_iface_name(a->iface, ifp->name);
    return reinterpret_cast<sockaddr*>(a);
}

void set_names(usock* s, const axb* b) {
    mem_free(s->name);
    mem_free(s->peername);
    s->name = ax_addr(b->local, b->ifp);
    s->namelen = s->name ? SOCKADDR_LEN : 0;
    s->peername = ax_addr(b->remote, b->ifp);
    s->peernamelen = s->peername ? SOCKADDR_LEN : 0;
}

// Links whose user has let go but whose last data is still on its way:
// the DISC waits until the far end has acknowledged everything, as a TCP
// close delivers its data before the FIN.  (Disconnecting at once would
// throw the send queue away.)  A full table disconnects at once.
constexpr int MAX_DRAINING = 32;
axb* draining[MAX_DRAINING];

bool is_draining(const axb* b) {
    for (axb* d : draining)
        if (d == b) return true;
    return false;
}

void forget_draining(const axb* b) {
    for (axb*& d : draining)
        if (d == b) d = nullptr;
}

// The DISC of a drained link is sent from a timer, never from inside the
// acknowledgement that emptied the queue: LAPB is still working on the
// block then and would set its own next state over ours.
timer drain_timer;

void drain_check(void*) {
    for (axb*& d : draining) {
        if (d == nullptr) continue;
        if (!axb_valid(d)) {
            d = nullptr;
        } else if (d->send_queue == nullptr || !is_up(d)) {
            axb* b = d;
            d = nullptr;
            if (is_up(b)) ax25_close(b);
        }
    }
}

void drain_soon() {
    if (drain_timer.handler == nullptr) {
        drain_timer.handler = drain_check;
        timer_set(&drain_timer, 1);
    }
    if (!timer_running(&drain_timer)) timer_start(&drain_timer);
}

// Disconnect once the send queue is empty.
void disconnect_when_sent(axb* b) {
    if (b->send_queue == nullptr || !is_up(b)) {
        forget_draining(b);
        ax25_close(b);
        return;
    }
    if (is_draining(b)) return;
    for (axb*& d : draining)
        if (d == nullptr) {
            d = b;
            return;
        }
    ax25_close(b);
}

// The user is gone: end the link in whatever way fits its state.
void let_go(axb* b) {
    b->user = -1;
    switch (b->state) {
    case lapb_state::connected:
    case lapb_state::recovery:
        disconnect_when_sent(b);
        break;
    case lapb_state::conn_pending:
        // Nobody waits for this connection any more.
        ax25_reset(b);
        break;
    case lapb_state::listening:
        ax25_close(b);   // deletes it
        break;
    default:
        break;
    }
}

// An incoming connection nobody owns, offered to the listening socket:
// it becomes a socket of its own, which accept hands out.  One at a time
// (the listener's ready slot); the others wait on their links until the
// listener asks again (ax25_offer_waiting).
bool offer_to_listener(axb* b) {
    if (b->user != -1 || b->who == 0 || is_draining(b) || !is_up(b)) return false;   // who 0: ours (IP)
    if (ax25_listen_socket < 0) return false;
    int saved = sock_errno;
    usock* l = sock_lookup(ax25_listen_socket);
    sock_errno = saved;
    if (l == nullptr || l->type != TYPE_AX25I || l->cb == nullptr || l->ready_socket != -1) return false;
    usock* ns = sock_new_record(TYPE_AX25I);
    if (ns == nullptr) return false;
    ns->owner = l->owner;
    ns->nonblocking = l->nonblocking;
    std::memcpy(ns->eol, l->eol, sizeof ns->eol);
    ns->mode = l->mode;
    ns->flush_char = l->flush_char;
    ns->created = time(nullptr);
    ns->cb = b;
    b->user = int16_t(ns->socket_number);
    set_names(ns, b);
    l->ready_socket = ns->socket_number;
    wake_users(l);
    return true;
}

bool waiting_for_listener(const axb* b) {
    return b->user == -1 && b->who != 0 && is_up(b) && !is_draining(b) &&
           ((b->who & WHO_STARTED) || b->recv_queue != nullptr);
}

} // namespace

// ---- upcalls -------------------------------------------------------------------

void s_arcall(axb* b, int) {
    if (usock* s = owner_of(b)) {
        wake_users(s);
        return;
    }
    if (is_draining(b)) {
        pkt_free(ax25_recv(b, 0));   // the user has closed; nobody will read it
        return;
    }
    if (b->user == -1) offer_to_listener(b);
}

void s_atcall(axb* b, int) {
    // Draining links include those of a socket that only shut down its
    // sending side and still owns the link.
    if (is_draining(b) && b->send_queue == nullptr) drain_soon();
    if (usock* s = owner_of(b)) wake_users(s);
}

void s_ascall(axb* b, lapb_state, lapb_state new_state) {
    usock* s = owner_of(b);
    if (new_state == lapb_state::disconnected) {
        forget_draining(b);
        if (s) {
            // What arrived before the far end hung up is still the user's.
            if (b->recv_queue) {
                pkt_append(&s->ibuf, b->recv_queue);
                b->recv_queue = nullptr;
            }
            s->cb = nullptr;
            s->close_reason = b->reason;
        }
        axb_delete(b);
        if (s) sock_wake_all(s);
        return;
    }
    if (s) sock_wake_all(s);
}

// Incoming connections that arrived while the listener was busy.
void ax25_offer_waiting() {
    for (axb* b = axb_list; b; b = b->next)
        if (waiting_for_listener(b) && offer_to_listener(b)) return;
}

namespace {

// ---- AX25 I ----------------------------------------------------------------------

int a_bind(usock*) { return 0; }

int a_listen(usock* s, int backlog) {
    if (s->socket_number != ax25_listen_socket) return set_error(E_NOTSUPP);
    const sockaddr_ax* n = ax_name(s->name);
    ax25_addr local;
    std::memcpy(local.b, n->call, AXALEN);
    axb* b = ax25_open(iface_of(s->name), &local, nullptr, backlog ? AX_SERVER : AX_PASSIVE, 0, s_arcall,
                       s_atcall, s_ascall, s->socket_number);
    if (b == nullptr) return set_error(E_ISCONN);
    s->cb = b;
    return 0;
}

int a_connect(usock* s) {
    iface* ifp = iface_of(s->peername);
    if (ifp == nullptr) return set_error(E_OPNOTVALID);
    auto* name = reinterpret_cast<sockaddr_ax*>(s->name);
    if (call_empty(name->call)) std::memcpy(name->call, ifp->hwaddr, AXALEN);
    if (name->iface[0] == '\0' && ifp->name) put_iface_name(name->iface, ifp->name);
    ax25_addr local, remote;
    std::memcpy(local.b, name->call, AXALEN);
    std::memcpy(remote.b, ax_name(s->peername)->call, AXALEN);

    int number = s->socket_number;
    axb* b = axb_find(&local, &remote, ifp);
    if (b && b->user == -1 && b->state != lapb_state::disconnected && !is_draining(b)) {
        // A link nobody owns (the station called us, or IP opened it): ours now.
        b->recv_upcall = s_arcall;
        b->xmit_upcall = s_atcall;
        b->state_upcall = s_ascall;
        b->user = int16_t(number);
    } else {
        b = ax25_open(ifp, &local, &remote, AX_ACTIVE, 0, s_arcall, s_atcall, s_ascall, number);
        if (b == nullptr) return set_error(E_CONNFAIL);
    }
    s->cb = b;
    for (;;) {
        axb* l = link_of(s);
        if (l == nullptr) return set_error(E_CONNFAIL);
        if (is_up(l)) return 0;
        if (int err = sock_wait(s)) {
            // Given up by the caller (alarm or operator): the attempt ends too.
            if ((s = sock_lookup(number)) != nullptr && (l = link_of(s)) != nullptr) {
                s->cb = nullptr;
                let_go(l);
            }
            return set_error(err);
        }
        if ((s = sock_lookup(number)) == nullptr) return -1;
    }
}

int a_recv(usock* s, pktbuf** bpp, sockaddr* from, int* fromlen) {
    if (fromlen) {
        if (from && *fromlen >= SOCKADDR_LEN && s->peername) {
            std::memcpy(from, s->peername, SOCKADDR_LEN);
            *fromlen = SOCKADDR_LEN;
        } else {
            *fromlen = 0;
        }
    }
    for (;;) {
        if (s->ibuf) {   // left by a link that went down meanwhile
            *bpp = s->ibuf;
            s->ibuf = nullptr;
            return int(pkt_length(*bpp));
        }
        axb* b = link_of(s);
        if (b == nullptr) {
            // A link the far end (or we) disconnected normally is the end
            // of the stream, as a TCP FIN is; refused or timed out is not.
            if (s->close_reason == LAPB_NORMAL && s->peername) return 0;
            return set_error(E_NOTCONN);
        }
        if (pktbuf* bp = ax25_recv(b, 0)) {
            *bpp = bp;
            return int(pkt_length(bp));
        }
        if (s->nonblocking) return set_error(E_WOULDBLOCK);
        int err = sock_wait_record(&s);
        if (err < 0) return -1;
        if (err) return set_error(err);
    }
}

bool window_full(const axb* b) { return queue_length(b->send_queue) * unsigned(b->paclen) > b->window; }

int a_send(usock* s, pktbuf* bp, const sockaddr*) {
    axb* b = link_of(s);
    if (b == nullptr || !(is_up(b) || b->state == lapb_state::conn_pending)) {
        pkt_free(bp);
        return set_error(E_NOTCONN);
    }
    // A non-blocking writer is refused before anything is queued, so that
    // error 12 never hides data that was in fact sent.
    if (s->nonblocking && !sock_closing(s) && window_full(b)) {
        pkt_free(bp);
        return set_error(E_WOULDBLOCK);
    }
    int n = int(pkt_length(bp));
    ax25_send(b, bp, PID_NO_L3);
    if (s->nonblocking || sock_closing(s)) return n;
    for (;;) {
        b = link_of(s);
        if (b == nullptr) return set_error(E_NOTCONN);
        if (!window_full(b)) return n;
        int err = sock_wait_record(&s);
        if (err < 0) return -1;
        if (err) return set_error(err);
    }
}

int a_shutdown(usock* s, int how) {
    axb* b = link_of(s);
    if (b == nullptr) return set_error(E_NOTCONN);
    if (how == 2) {
        s->cb = nullptr;
        b->user = -1;
        ax25_reset(b);
    } else if (is_up(b)) {
        disconnect_when_sent(b);   // the socket keeps the link until it is down
    } else {
        ax25_close(b);
    }
    return 0;
}

int a_close(usock* s) {
    axb* b = link_of(s);
    s->cb = nullptr;
    if (b) let_go(b);
    // A connection handed to a listener that closes before accepting it
    // would belong to nobody: it goes too.
    int waiting = s->ready_socket;
    s->ready_socket = -1;
    if (waiting >= 0 && waiting != s->socket_number) sock_close_now(waiting);
    return 0;
}

int a_queued(usock* s, int dir) {
    axb* b = link_of(s);
    if (b == nullptr) return set_error(E_NOTCONN);
    if (dir == 0) return int(pkt_length(s->ibuf) + axb_recv_bytes(b));
    return int(queue_length(b->send_queue)) + (s->obuf && pkt_length(s->obuf) ? 1 : 0);
}

int a_kick(usock* s) {
    axb* b = link_of(s);
    if (b == nullptr) return set_error(E_NOTCONN);
    return ax25_kick(b);
}

const char* a_error_text(usock* s) {
    if (link_of(s)) return nullptr;
    return lapb_reason_name(s->close_reason);
}

const char* a_state_text(usock* s) {
    axb* b = link_of(s);
    if (b == nullptr) {
        sock_errno = E_NOTCONN;
        return nullptr;
    }
    return lapb_state_name(b->state);
}

// The link's own status, as "ax25 status <axcb>" shows it.
void a_status(usock* s, int out) {
    axb* b = link_of(s);
    if (b == nullptr || current_proc == nullptr) return;
    char w0[] = "ax25", w1[] = "status", w2[8];
    snprintf(w2, sizeof w2, "%x", unsigned(b->handle));
    char* argv[] = {w0, w1, w2, nullptr};
    int saved = current_proc->output;
    current_proc->output = out;
    cmd_ax25(3, argv, nullptr);
    current_proc->output = saved;
}

uint16_t a_cb_handle(usock* s) {
    axb* b = link_of(s);
    return b ? b->handle : 0;
}

// ---- AX25 UI ----------------------------------------------------------------------

int u_bind(usock*) { return 0; }

int u_send(usock* s, pktbuf* bp, const sockaddr* to) {
    const sockaddr* dest = to ? to : s->peername;
    if (dest == nullptr) {
        pkt_free(bp);
        return set_error(E_NOTCONN);
    }
    iface* ifp = iface_of(dest);
    if (ifp == nullptr) {
        pkt_free(bp);
        return set_error(E_OPNOTVALID);
    }
    const uint8_t* src = ax_name(s->name)->call;
    if (call_empty(src)) src = ifp->hwaddr;
    int n = int(pkt_length(bp));
    if (ax25_output(ifp, ax_name(dest)->call, src, PID_NO_L3, bp) < 0) return set_error(E_NOTCONN);
    return n;
}

int u_close(usock*) { return 0; }

int register_ax25_ops() {
    static sock_ops iops{};
    iops.bind = a_bind;
    iops.listen = a_listen;
    iops.connect = a_connect;
    iops.recv = a_recv;
    iops.send = a_send;
    iops.shutdown = a_shutdown;
    iops.close = a_close;
    iops.queued = a_queued;
    iops.kick = a_kick;
    iops.error_text = a_error_text;
    iops.state_text = a_state_text;
    iops.status = a_status;
    iops.cb_handle = a_cb_handle;
    sock_register_type(TYPE_AX25I, &iops);

    // UI sockets only send: there is no receive queue for UI frames on a
    // socket, so a receive fails with 6 (not supported).
    static sock_ops uops{};
    uops.bind = u_bind;
    uops.send = u_send;
    uops.close = u_close;
    sock_register_type(TYPE_AX25UI, &uops);
    return 0;
}
const int registered = register_ax25_ops();

} // namespace

} // namespace drx
