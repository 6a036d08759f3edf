// Stream sockets over TCP: the TCP row of the socket operations, the upcalls
// that wake socket users, and the TCP servers started by "start".
#include <cstring>
#include <ctime>
#include "inet/tcp.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "sockets/sock_internal.h"
#include "sockets/socket.h"

namespace drx {


namespace {

tcb* tcb_of(usock* s) {
    auto* t = static_cast<tcb*>(s->cb);
    return t && tcp_valid(t) ? t : nullptr;
}

usock* owner_of(const tcb* t) {
    if (t->user < 0) return nullptr;
    usock* s = sock_lookup(t->user);
    return s && s->cb == t ? s : nullptr;
}

sockaddr* inet_name(ip_addr a, uint16_t port) {
    auto* sa = static_cast<sockaddr_in*>(mem_calloc(1, sizeof(sockaddr_in)));
    if (!sa) return nullptr;
    sa->family = AF_INET;
    sa->port = port;
    sa->addr = a;
    return reinterpret_cast<sockaddr*>(sa);
}

void set_names(usock* s, const tcb* t) {
    mem_free(s->name);
    mem_free(s->peername);
    s->name = inet_name(t->conn.local.address, t->conn.local.port);
    s->namelen = s->name ? SOCKADDR_LEN : 0;
    s->peername = inet_name(t->conn.remote.address, t->conn.remote.port);
    s->peernamelen = s->peername ? SOCKADDR_LEN : 0;
}

// Data and send space wake every waiter: one process may be reading the
// socket while another writes it (a gateway, a session's two halves), and
// waking only the first would leave the other asleep for good.
void s_rcall(tcb* t, uint32_t) {
    if (usock* s = owner_of(t)) sock_wake_all(s);
}
void s_tcall(tcb* t, uint32_t) {
    if (usock* s = owner_of(t)) sock_wake_all(s);
}

void s_scall(tcb* t, tcp_state old, tcp_state nw);

// A connection of a listening socket becomes its own socket.  It is offered
// to accept only once established: a half-open connection (a SYN flood) must
// not cost a socket record, let alone a process.
usock* adopt_connection(usock* listener, tcb* t) {
    usock* ns = sock_new_record(TYPE_TCP);
    if (!ns) return nullptr;
    ns->owner = listener->owner;
    ns->nonblocking = listener->nonblocking;
    memcpy(ns->eol, listener->eol, sizeof ns->eol);
    ns->mode = listener->mode;
    ns->flush_char = listener->flush_char;
    ns->cb = t;
    ns->created = time(nullptr);
    t->user = int16_t(ns->socket_number);
    set_names(ns, t);
    return ns;
}

void s_scall(tcb* t, tcp_state old, tcp_state nw) {
    (void)old;
    usock* s = t->user >= 0 ? sock_lookup(t->user) : nullptr;
    if (nw == TCP_CLOSED) {
        if (s && s->cb == t) {
            s->cb = nullptr;
            s->close_reason = t->close_reason;
            s->icmp_type = t->icmp_type;
            s->icmp_code = t->icmp_code;
        }
        tcp_delete(t);
        if (s) sock_wake_all(s);
        return;
    }
    if (!s) return;
    if (nw == TCP_ESTABLISHED && old == TCP_SYN_RECEIVED && s->cb != t && t->clone) {
        // A clone of a cloning listener: s should be the listening socket.
        // If that socket was closed meanwhile its number may belong to
        // another one now, so the listener is checked, not assumed.
        auto* lt = static_cast<tcb*>(s->cb);
        if (!lt || !tcp_valid(lt) || lt->state != TCP_LISTEN || lt->conn.local.port != t->conn.local.port) {
            t->user = -1;
            tcp_reset(t);
            return;
        }
        if (usock* ns = adopt_connection(s, t)) {
            s->ready_socket = ns->socket_number;
            sock_wake(s);
        } else {
            tcp_reset(t);
            return;
        }
    } else if (nw == TCP_ESTABLISHED && old == TCP_SYN_RECEIVED && s->cb == t && !t->active_open &&
               s->ready_socket == -1 && s->peername == nullptr) {
        set_names(s, t);          // a plain listener takes the connection itself
        s->ready_socket = s->socket_number;
        sock_wake(s);
    }
    sock_wake_all(s);
}

int autobind_inet(usock* s) {
    if (s->name) return 0;
    s->name = inet_name(0, next_ephemeral_port++);
    s->namelen = s->name ? SOCKADDR_LEN : 0;
    return s->name ? 0 : -1;
}

const sockaddr_in* in_name(const sockaddr* a) { return reinterpret_cast<const sockaddr_in*>(a); }

int t_bind(usock*) { return 0; }

int t_listen(usock* s, int backlog) {
    if (s->cb) { sock_errno = E_ISCONN; return -1; }
    if (autobind_inet(s) < 0) { sock_errno = E_NOSOCK; return -1; }
    ip_sockaddr l{in_name(s->name)->addr, in_name(s->name)->port};
    tcb* t = tcp_open(&l, nullptr, backlog ? TCP_SERVER : TCP_PASSIVE, 0, s_rcall, s_tcall, s_scall, 0,
                      s->socket_number);
    if (!t) { sock_errno = E_ISCONN; return -1; }
    s->cb = t;
    return 0;
}

int t_connect(usock* s) {
    if (mem_available() < TCP_LOW_MEMORY) { sock_errno = E_NOMEM; return -1; }
    if (s->cb) { sock_errno = E_ISCONN; return -1; }
    if (autobind_inet(s) < 0) { sock_errno = E_NOSOCK; return -1; }
    auto* peer = in_name(s->peername);
    ip_sockaddr r{peer->addr, peer->port};
    ip_sockaddr l{in_name(s->name)->addr, in_name(s->name)->port};
    if (l.address == 0) l.address = local_addr_for(r.address);
    tcb* t = tcp_open(&l, &r, TCP_ACTIVE, 0, s_rcall, s_tcall, s_scall, 0, s->socket_number);
    if (!t) {
        sock_errno = conn_error == CONN_NOROUTE ? E_NOROUTE : E_CONNFAIL;
        return -1;
    }
    s->cb = t;
    for (;;) {
        tcb* c = tcb_of(s);
        if (!c) { sock_errno = E_CONNFAIL; return -1; }
        if (c->state == TCP_ESTABLISHED || c->state == TCP_CLOSE_WAIT) break;
        int r2 = sock_wait_record(&s);
        if (r2 < 0) return -1;
        if (r2) { sock_errno = r2; return -1; }
    }
    tcb* c = tcb_of(s);
    set_names(s, c);
    return 0;
}

int t_recv(usock* s, pktbuf** bpp, sockaddr*, int*) {
    for (;;) {
        tcb* t = tcb_of(s);
        if (!t || t->rcv_discard) { sock_errno = E_NOTCONN; return -1; }
        pktbuf* bp = nullptr;
        int n = tcp_recv(t, &bp, 0);
        if (n >= 0) {
            if (bpp) *bpp = bp;
            else pkt_free(bp);
            return n;
        }
        if (conn_error != CONN_WOULDBLOCK) { sock_errno = E_NOTCONN; return -1; }
        if (s->nonblocking) { sock_errno = E_WOULDBLOCK; return -1; }
        int r = sock_wait_record(&s);
        if (r < 0) return -1;
        if (r) { sock_errno = r; return -1; }
    }
}

int t_send(usock* s, pktbuf* bp, const sockaddr*) {
    tcb* t = tcb_of(s);
    if (!t) { pkt_free(bp); sock_errno = E_NOTCONN; return -1; }
    int n = tcp_send(t, bp);
    if (n < 0) { sock_errno = E_NOTCONN; return -1; }
    for (;;) {
        t = tcb_of(s);
        if (!t) { sock_errno = E_NOTCONN; return -1; }
        // The last flush of a closing socket queues and never waits.
        if (t->snd_count <= t->window || sock_closing(s)) return n;
        if (s->nonblocking) { sock_errno = E_WOULDBLOCK; return -1; }
        int r = sock_wait_record(&s);
        if (r < 0) return -1;
        if (r) { sock_errno = r; return -1; }
    }
}

int t_shutdown(usock* s, int how) {
    tcb* t = tcb_of(s);
    if (!t) { sock_errno = E_NOTCONN; return -1; }
    switch (how) {
    case 0:
        t->rcv_discard = 1;
        break;
    case 1:
        tcp_close(t);
        break;
    default:
        t->user = -1;
        s->cb = nullptr;
        tcp_reset(t);
        break;
    }
    sock_wake_all(s);
    return 0;
}

int t_close(usock* s) {
    tcb* t = tcb_of(s);
    s->cb = nullptr;
    if (t) {
        t->rcv_discard = 1;
        t->user = -1;
        // An orphan that is closing already, or was never connected, ends
        // in Closed through tcp_close and is deleted by its upcall.
        if (t->state == TCP_CLOSED) tcp_delete(t);
        else if (tcp_close(t) < 0) tcp_orphan_check(t);   // closing already
    }
    return 0;
}

int t_queued(usock* s, int dir) {
    tcb* t = tcb_of(s);
    if (!t) { sock_errno = E_NOTCONN; return -1; }
    return int(dir == 0 ? t->rcv_count : t->snd_count);
}

int t_kick(usock* s) {
    tcb* t = tcb_of(s);
    if (!t) { sock_errno = E_NOTCONN; return -1; }
    return tcp_kick(t);
}

const char* t_error_text(usock* s) {
    if (tcb_of(s)) return nullptr;
    return tcp_reason_names[s->close_reason < 4 ? s->close_reason : 0];
}

const char* t_state_text(usock* s) {
    tcb* t = tcb_of(s);
    if (!t) { sock_errno = E_NOTCONN; return nullptr; }
    return tcp_state_name(t->state);
}

void t_status(usock* s, int) {
    if (tcb* t = tcb_of(s)) tcb_status(t);
}

uint16_t t_cb_handle(usock* s) {
    tcb* t = tcb_of(s);
    return t ? t->handle : 0;
}

// Filled field by field: the socket layer's table grows new operations, and
// those TCP does not need stay null.
int register_tcp_ops() {
    static sock_ops ops{};
    ops.bind = t_bind;
    ops.listen = t_listen;
    ops.connect = t_connect;
    ops.recv = t_recv;
    ops.send = t_send;
    ops.shutdown = t_shutdown;
    ops.close = t_close;
    ops.queued = t_queued;
    ops.kick = t_kick;
    ops.error_text = t_error_text;
    ops.state_text = t_state_text;
    ops.status = t_status;
    ops.cb_handle = t_cb_handle;
    sock_register_type(TYPE_TCP, &ops);
    return 0;
}
// Registered before main runs; the socket layer's table is plain data.
const int registered = register_tcp_ops();

void server_scall(tcb* t, tcp_state old, tcp_state nw);

} // namespace

// The socket layer keeps the registry of servers started by "start"; TCP
// opens and closes their listeners.  (Declared here until the socket
// layer's header carries them.)
void* tcp_server_listen(uint16_t port);
void tcp_server_close(void* listener);
int server_start_connection(uint16_t port, int s);

void* tcp_server_listen(uint16_t port) {
    ip_sockaddr l{0, port};
    tcb* t = tcp_open(&l, nullptr, TCP_SERVER, 0, nullptr, nullptr, server_scall, 0, -1);
    if (!t) sock_errno = E_ISCONN;
    return t;
}

void tcp_server_close(void* listener) {
    auto* t = static_cast<tcb*>(listener);
    if (tcp_valid(t)) tcp_close(t);      // Closed: its upcall deletes it
}

namespace {

// Connections of a server's listener: a process per established one.
void server_scall(tcb* t, tcp_state old, tcp_state nw) {
    (void)old;
    if (nw == TCP_CLOSED) {
        tcp_delete(t);
        return;
    }
    if (nw != TCP_ESTABLISHED || !t->clone) return;
    usock* s = sock_new_record(TYPE_TCP);
    if (!s) { tcp_reset(t); return; }
    memcpy(s->eol, "\r\n", 3);
    s->created = time(nullptr);
    set_names(s, t);
    s->cb = t;
    t->clone = 0;
    t->user = int16_t(s->socket_number);
    t->rcv_upcall = s_rcall;
    t->xmit_upcall = s_tcall;
    t->state_upcall = s_scall;
    if (server_start_connection(t->conn.local.port, s->socket_number) < 0) sock_close(s->socket_number);
}

} // namespace

} // namespace drx
