// Stream sockets over TCP: the TCP row of the socket operations, the upcalls
// that wake socket users, and the TCP servers started by "start".
#include <cstring>
#include <ctime>
#include "inet/tcp.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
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

void s_rcall(tcb* t, uint32_t) {
    if (usock* s = owner_of(t)) sock_wake(s);
}
void s_tcall(tcb* t, uint32_t) {
    if (usock* s = owner_of(t)) sock_wake(s);
}

void s_scall(tcb* t, int old, int nw);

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

void s_scall(tcb* t, int old, int nw) {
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
        // A clone of a cloning listener: s is the listening socket.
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
        if (int r2 = sock_wait(s)) { sock_errno = r2; return -1; }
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
        if (int r = sock_wait(s)) { sock_errno = r; return -1; }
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
        if (t->snd_count <= t->window) return n;
        if (s->nonblocking) { sock_errno = E_WOULDBLOCK; return -1; }
        if (int r = sock_wait(s)) { sock_errno = r; return -1; }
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
        else tcp_close(t);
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
    return tcp_state_names[t->state];
}

void t_status(usock* s, int) {
    if (tcb* t = tcb_of(s)) tcb_status(t);
}

uint16_t t_cb_handle(usock* s) {
    tcb* t = tcb_of(s);
    return t ? t->handle : 0;
}

constexpr sock_ops tcp_sock_ops = {
    t_bind, t_listen, t_connect, t_recv, t_send, t_shutdown, t_close, t_queued, t_kick,
    t_error_text, t_state_text, t_status, t_cb_handle, nullptr, nullptr,
};

// Registered before main runs; the socket layer's table is plain data.
const int registered = (sock_register_type(TYPE_TCP, &tcp_sock_ops), 0);

// Servers started by "start": a cloning listener each, one process per
// established connection.
struct tcp_server {
    tcp_server* next;
    tcb* listener;
    char* name;
    unsigned stack;
    void (*handler)(int, void*, void*);
};
tcp_server* servers = nullptr;

void server_scall(tcb* t, int old, int nw) {
    (void)old;
    if (nw == TCP_CLOSED) {
        tcp_delete(t);
        return;
    }
    if (nw != TCP_ESTABLISHED || !t->clone) return;
    tcp_server* sv = servers;
    while (sv && sv->listener->conn.local.port != t->conn.local.port) sv = sv->next;
    if (!sv) { tcp_reset(t); return; }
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
    proc* p = proc_create(sv->name, sv->stack, sv->handler, s->socket_number, nullptr, nullptr, 0);
    if (!p) {
        sock_close(s->socket_number);
        return;
    }
    s->owner = p;
}

} // namespace

int server_start(uint16_t port, const char* proc_name, void (*handler)(int, void*, void*), unsigned stack_words) {
    ip_sockaddr l{0, port};
    tcb* t = tcp_open(&l, nullptr, TCP_SERVER, 0, nullptr, nullptr, server_scall, 0, -1);
    if (!t) return -1;
    auto* sv = static_cast<tcp_server*>(mem_calloc(1, sizeof(tcp_server)));
    if (!sv) { tcp_close(t); return -1; }
    sv->listener = t;
    sv->name = mem_strdup(proc_name);
    sv->stack = stack_words;
    sv->handler = handler;
    sv->next = servers;
    servers = sv;
    return 0;
}

int server_stop(uint16_t port) {
    for (tcp_server** pp = &servers; *pp; pp = &(*pp)->next) {
        tcp_server* sv = *pp;
        if (sv->listener->conn.local.port != port) continue;
        *pp = sv->next;
        if (tcp_valid(sv->listener)) tcp_close(sv->listener);
        mem_free(sv->name);
        mem_free(sv);
        return 0;
    }
    return -1;
}

} // namespace drx
