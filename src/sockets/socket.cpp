// The generic socket layer: the table of socket records, the BSD-shaped
// calls and the rules they share, delegating the protocol's own work to the
// operations row its type registered.  Also the TCP server registry and the
// "socket" and "skick" commands.
#include "sockets/socket.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "inet/ip_addr.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "sockets/lzw.h"
#include "sockets/sock_internal.h"

namespace drx {

const char* const sock_type_names[SOCK_NTYPES] = {
    "Not Used", "TCP", "UDP", "AX25 I", "AX25 UI", "Raw IP", "NETROM3", "NETROM", "Loc St", "Loc Dg",
};

int sock_errno = 0;
int ax25_listen_socket = -1;
uint16_t next_ephemeral_port = 1024;
tcp_server* tcp_servers = nullptr;

namespace {

usock* sock_list = nullptr;          // ascending socket numbers
const sock_ops* type_ops[SOCK_NTYPES];
const usock* closing_socket = nullptr;

int fail(int err) {
    sock_errno = err;
    return -1;
}

bool addr_fits(const usock* s, const sockaddr* a, int len) {
    if (len != SOCKADDR_LEN) return false;
    switch (s->type) {
    case TYPE_TCP: case TYPE_UDP: case TYPE_RAW: return a->family == AF_INET;
    case TYPE_AX25I: case TYPE_AX25UI: return a->family == AF_AX25;
    default: return false;
    }
}

sockaddr* copy_addr(const sockaddr* a) {
    sockaddr* c = static_cast<sockaddr*>(mem_alloc(sizeof(sockaddr)));
    if (c) memcpy(c, a, sizeof(sockaddr));
    return c;
}

// The socket looked up last: a line read or written a character at a time
// asks for the same one again and again, and the list can be long.
usock* last_lookup = nullptr;

void release_record(usock* s) {
    if (last_lookup == s) last_lookup = nullptr;
    usock** pp = &sock_list;
    while (*pp && *pp != s) pp = &(*pp)->next;
    if (*pp) *pp = s->next;
    mem_free(s->name);
    mem_free(s->peername);
    mem_delete(s);
}

int autobind(usock* s) {
    const sock_ops* ops = sock_ops_of(s);
    if (ops && ops->autobind) return ops->autobind(s);
    sockaddr a{};
    if (s->type == TYPE_AX25I || s->type == TYPE_AX25UI) {
        a.family = AF_AX25;   // empty callsign and interface: the protocol fills them
    } else {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&a);
        in->family = AF_INET;
        in->addr = 0;
        in->port = next_ephemeral_port++;
    }
    return bind(s->socket_number, &a, SOCKADDR_LEN);
}

void give_addr(const sockaddr* a, int alen, sockaddr* out, int* outlen) {
    if (!out || !outlen) return;
    int n = (a && alen > 0) ? (alen < *outlen ? alen : *outlen) : 0;
    if (n < 0) n = 0;
    if (n) memcpy(out, a, size_t(n));
    *outlen = n;
}

} // namespace

// ---- records ----

const sock_ops* sock_ops_of(const usock* s) { return s->type < SOCK_NTYPES ? type_ops[s->type] : nullptr; }
bool sock_closing(const usock* s) { return s == closing_socket; }
uint16_t ptr_handle(const void* p) { return uint16_t(reinterpret_cast<uintptr_t>(p) >> 4); }

void sock_register_type(int type, const sock_ops* ops) {
    if (type > 0 && type < SOCK_NTYPES) type_ops[type] = ops;
}

usock* sock_lookup(int s) {
    if (last_lookup && last_lookup->socket_number == s) return last_lookup;
    if (s >= FIRST_SOCKET)
        for (usock* p = sock_list; p && p->socket_number <= s; p = p->next)
            if (p->socket_number == s) return last_lookup = p;
    sock_errno = E_BADSOCK;
    return nullptr;
}

usock* sock_first() { return sock_list; }

usock* sock_lookup_same(int s, uint32_t serial) {
    usock* p = sock_lookup(s);
    if (p && p->serial != serial) {
        sock_errno = E_BADSOCK;
        return nullptr;
    }
    return p;
}

usock* sock_new_record(int type) {
    usock* s = mem_new<usock>();
    if (!s) {
        sock_errno = E_NOSOCK;
        return nullptr;
    }
    // The number of the last socket plus one keeps the list sorted by
    // appending; only when that would leave the 16-bit range is the lowest
    // free number taken instead.
    usock** pp = &sock_list;
    int number = FIRST_SOCKET;
    while (*pp) {
        number = (*pp)->socket_number + 1;
        pp = &(*pp)->next;
    }
    if (number > 0xffff) {
        number = FIRST_SOCKET;
        pp = &sock_list;
        while (*pp && (*pp)->socket_number == number) {
            number++;
            pp = &(*pp)->next;
        }
    }
    s->next = *pp;
    *pp = s;
    static uint32_t serials = 0;
    s->socket_number = number;
    s->serial = ++serials;
    s->type = uint8_t(type);
    s->refcnt = 1;
    s->owner = current_proc;
    s->ready_socket = -1;
    s->flush_char = 10;
    s->created = time(nullptr);
    return s;
}

void sock_wake(usock* s) {
    proc_signal(s, 1);
    proc_yield();
}

void sock_wake_all(usock* s) { proc_signal(s, 0); }

int sock_wait(usock* s) { return proc_wait(s); }

int sock_wait_record(usock** sp) {
    int number = (*sp)->socket_number;
    uint32_t serial = (*sp)->serial;
    int err = proc_wait(*sp);
    *sp = sock_lookup_same(number, serial);
    return *sp ? err : -1;
}

// ---- the calls ----

int socket(int family, int kind, int protocol) {
    int type;
    const char* eol = "";
    switch (family) {
    case AF_INET:
        switch (kind) {
        case SOCK_STREAM: type = TYPE_TCP; eol = "\r\n"; break;
        case SOCK_DGRAM: type = TYPE_UDP; break;
        case SOCK_RAW: type = TYPE_RAW; break;
        default: return fail(E_KIND);
        }
        break;
    case AF_AX25:
        switch (kind) {
        case SOCK_STREAM: type = TYPE_AX25I; eol = "\r"; break;
        case SOCK_DGRAM: type = TYPE_AX25UI; eol = "\r"; break;
        default: return fail(E_KIND);
        }
        break;
    case AF_LOCAL:
        switch (kind) {
        case SOCK_STREAM: type = TYPE_LOCAL_STREAM; break;
        case SOCK_DGRAM: type = TYPE_LOCAL_DGRAM; break;
        default: return fail(E_KIND);
        }
        break;
    default:
        return fail(E_FAMILY);
    }
    usock* s = sock_new_record(type);
    if (!s) return -1;
    strncpy(s->eol, eol, sizeof s->eol - 1);
    const sock_ops* ops = sock_ops_of(s);
    if (ops && ops->create && ops->create(s, protocol) < 0) {
        int err = sock_errno;
        release_record(s);
        return fail(err);
    }
    sock_errno = 0;
    return s->socket_number;
}

int bind(int s, const sockaddr* addr, int len) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    if (sock_is_local(sp) || sp->name) return fail(E_OPNOTVALID);
    if (!addr) return fail(E_MISSING);
    if (!addr_fits(sp, addr, len)) return fail(E_FAMILY);
    sp->name = copy_addr(addr);
    if (!sp->name) return fail(E_NOMEM);
    sp->namelen = SOCKADDR_LEN;
    const sock_ops* ops = sock_ops_of(sp);
    if (ops && ops->bind && ops->bind(sp) < 0) {
        int err = sock_errno;
        if ((sp = sock_lookup(s)) != nullptr) {
            mem_free(sp->name);
            sp->name = nullptr;
            sp->namelen = 0;
        }
        return fail(err);
    }
    return 0;
}

int listen(int s, int backlog) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    if (sock_is_local(sp)) return fail(E_OPNOTVALID);
    if (sp->cb) return fail(E_ISCONN);
    const sock_ops* ops = sock_ops_of(sp);
    if (!ops || !ops->listen) return fail(E_NOTSUPP);
    if (!sp->name && autobind(sp) < 0) return -1;
    if (!(sp = sock_lookup(s))) return -1;
    return ops->listen(sp, backlog);
}

int accept(int s, sockaddr* peer, int* len) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    if (sock_is_local(sp)) return fail(E_OPNOTVALID);
    if (!sp->cb || (sp->type != TYPE_TCP && sp->type != TYPE_AX25I)) return fail(E_NOTSUPP);
    while (sp->ready_socket == -1) {
        int err = sock_wait_record(&sp);
        if (err < 0) return -1;
        if (err) return fail(err);
        if (!sp->cb) return fail(E_BADSOCK);
    }
    int ns = sp->ready_socket;
    sp->ready_socket = -1;
    usock* np = sock_lookup(ns);
    if (!np) return -1;
    give_addr(np->peername, np->peernamelen, peer, len);
    np->created = time(nullptr);
    return ns;
}

int connect(int s, const sockaddr* peer, int len) {
    if (mem_available() < 16384) return fail(E_NOMEM);
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    if (sock_is_local(sp)) return fail(E_OPNOTVALID);
    if (!peer) return fail(E_MISSING);
    if (!addr_fits(sp, peer, len)) return fail(E_FAMILY);
    bool record_only = sp->type == TYPE_UDP || sp->type == TYPE_RAW || sp->type == TYPE_AX25UI;
    if (sp->type == TYPE_RAW) {
        mem_free(sp->peername);   // raw IP sockets may be pointed elsewhere
        sp->peername = nullptr;
    } else if (record_only ? sp->peername != nullptr : sp->cb != nullptr) {
        return fail(E_ISCONN);
    }
    const sock_ops* ops = sock_ops_of(sp);
    if (!record_only && (!ops || !ops->connect)) return fail(E_NOTSUPP);
    mem_free(sp->peername);
    sp->peername = copy_addr(peer);
    if (!sp->peername) return fail(E_NOMEM);
    sp->peernamelen = SOCKADDR_LEN;
    uint32_t serial = sp->serial;
    if (!sp->name && autobind(sp) < 0) {
        int err = sock_errno;
        if ((sp = sock_lookup_same(s, serial)) != nullptr) {
            mem_free(sp->peername);
            sp->peername = nullptr;
            sp->peernamelen = 0;
        }
        return fail(err);
    }
    if (record_only) return 0;
    if (!(sp = sock_lookup_same(s, serial))) return -1;
    if (ops->connect(sp) < 0) {
        int err = sock_errno;
        if ((sp = sock_lookup_same(s, serial)) != nullptr) {
            mem_free(sp->peername);
            sp->peername = nullptr;
            sp->peernamelen = 0;
        }
        return fail(err);
    }
    return 0;
}

int sock_recv_pkt(int s, pktbuf** bpp, int, sockaddr* from, int* fromlen) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    pktbuf* bp = nullptr;
    int n;
    if (sp->ibuf) {
        bp = sp->ibuf;
        sp->ibuf = nullptr;
        n = pkt_length(bp);
        if (fromlen) *fromlen = 0;
    } else {
        const sock_ops* ops = sock_ops_of(sp);
        if (!ops || !ops->recv) return fail(E_NOTSUPP);
        n = ops->recv(sp, &bp, from, fromlen);
        if (n < 0) {
            pkt_free(bp);
            return -1;
        }
    }
    if (bpp)
        *bpp = bp;
    else
        pkt_free(bp);
    return n;
}

int sock_send_pkt(int s, pktbuf* bp, int, const sockaddr* to, int tolen) {
    usock* sp = sock_lookup(s);
    if (!sp) {
        pkt_free(bp);
        return -1;
    }
    const sock_ops* ops = sock_ops_of(sp);
    if (!ops || !ops->send) {
        pkt_free(bp);
        return fail(E_NOTSUPP);
    }
    if (to && !sock_is_local(sp) && !addr_fits(sp, to, tolen)) {
        pkt_free(bp);
        return fail(E_FAMILY);
    }
    if (sp->obuf) {
        // Stream output written before this packet goes first.
        pktbuf* ob = sp->obuf;
        sp->obuf = nullptr;
        uint32_t serial = sp->serial;
        if (pkt_length(ob) == 0) {
            pkt_free(ob);
        } else if (ops->send(sp, ob, to) < 0) {
            pkt_free(bp);
            return -1;
        }
        if (!(sp = sock_lookup_same(s, serial))) {
            pkt_free(bp);
            return -1;
        }
    }
    bool binds = sp->type == TYPE_UDP || sp->type == TYPE_RAW || sp->type == TYPE_AX25I ||
                 sp->type == TYPE_AX25UI;
    if (binds && !sp->name) {
        if (autobind(sp) < 0 || !(sp = sock_lookup(s))) {
            pkt_free(bp);
            return -1;
        }
    }
    return ops->send(sp, bp, to);
}

int recvfrom(int s, void* buf, int len, int flags, sockaddr* from, int* fromlen) {
    if (len == 0) return 0;
    if (!buf || len < 0) return fail(E_MISSING);
    pktbuf* bp = nullptr;
    int n = sock_recv_pkt(s, &bp, flags, from, fromlen);
    if (n <= 0) {
        pkt_free(bp);
        return n;
    }
    // The caller's buffer holds the first part; the rest of the packet is
    // dropped, as datagram readers expect.
    unsigned got = pkt_pull(&bp, buf, unsigned(len));
    pkt_free(bp);
    return int(got);
}

int recv(int s, void* buf, int len, int flags) { return recvfrom(s, buf, len, flags, nullptr, nullptr); }

int sendto(int s, const void* buf, int len, int flags, const sockaddr* to, int tolen) {
    if (!buf || len < 0) return fail(E_MISSING);
    if (!sock_lookup(s)) return -1;
    if (len == 0) return 0;
    pktbuf* bp = pkt_from_bytes(buf, unsigned(len));
    if (!bp) return fail(E_NOMEM);
    return sock_send_pkt(s, bp, flags, to, tolen);
}

int send(int s, const void* buf, int len, int flags) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    // Local sockets have no addresses; their peer is the other end.
    if (sock_is_local(sp)) return sendto(s, buf, len, flags, nullptr, 0);
    sockaddr peer;
    int plen = SOCKADDR_LEN;
    if (getpeername(s, &peer, &plen) < 0) return -1;
    return sendto(s, buf, len, flags, &peer, plen);
}

int getsockname(int s, sockaddr* name, int* len) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    if (!name || !len) return fail(E_MISSING);
    give_addr(sp->name, sp->namelen, name, len);
    return 0;
}

int getpeername(int s, sockaddr* name, int* len) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    if (!name || !len) return fail(E_MISSING);
    if (!sp->peername) return fail(E_NOTCONN);
    give_addr(sp->peername, sp->peernamelen, name, len);
    return 0;
}

int shutdown(int s, int how) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    if (!sp->cb) return fail(E_NOTCONN);
    const sock_ops* ops = sock_ops_of(sp);
    if (!ops || !ops->shutdown) return fail(E_NOTSUPP);
    uint32_t serial = sp->serial;
    int r = ops->shutdown(sp, how);
    if ((sp = sock_lookup_same(s, serial)) != nullptr) sock_wake_all(sp);
    return r;
}

int sock_close(int s) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    if (--sp->refcnt > 0) return 0;
    if (sp->obuf) {
        // The last output goes out, but closing never waits for a slow or
        // absent reader: a process killer or a session ending must not hang.
        const usock* outer = closing_socket;
        uint8_t nb = sp->nonblocking;
        sp->nonblocking = 1;
        closing_socket = sp;
        uint32_t serial = sp->serial;
        sock_flush(s);
        closing_socket = outer;
        if (!(sp = sock_lookup_same(s, serial))) return 0;
        sp->nonblocking = nb;
    }
    pkt_free(sp->ibuf);
    sp->ibuf = nullptr;
    // The compression report reads the connection's totals, so it goes
    // before the close lets the connection go.
    if (sp->lzw_out || sp->lzw_in) lzw_free(s);
    int r = 0;
    const sock_ops* ops = sock_ops_of(sp);
    if (ops && ops->close) {
        if (ops->close(sp) < 0) r = -1;
    } else if (sp->cb) {
        r = fail(E_NOTSUPP);
    }
    pkt_free(sp->obuf);
    sp->obuf = nullptr;
    sock_wake_all(sp);
    if (sp->look_proc) proc_alert(sp->look_proc, E_NOTCONN);
    release_record(sp);
    return r;
}

int sock_close_now(int s) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    sp->refcnt = 1;
    return sock_close(s);
}

int sock_use(int s) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    sp->refcnt++;
    return 0;
}

proc* sock_set_owner(int s, proc* owner) {
    usock* sp = sock_lookup(s);
    if (!sp) return nullptr;
    proc* prev = sp->owner;
    if (owner) sp->owner = owner;
    return prev;
}

void shutdown_proc_sockets(proc* p) {
    // By number, because shutting one down may release records.  A killed
    // process can never close what it owned, so after the shutdown its
    // records are released too instead of staying in the table for good.
    int last = 0;
    for (;;) {
        usock* found = nullptr;
        for (usock* q = sock_list; q; q = q->next)
            if (q->socket_number > last && q->owner == p) {
                found = q;
                break;
            }
        if (!found) break;
        last = found->socket_number;
        if (found->cb) shutdown(last, 2);
        usock* still = sock_lookup(last);
        if (still && still->owner == p) sock_close_now(last);
    }
}

int sock_queued(int s, int dir) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    if (!sp->cb) return fail(E_NOTCONN);
    if (dir != 0 && dir != 1) return fail(E_OPNOTVALID);
    const sock_ops* ops = sock_ops_of(sp);
    if (!ops || !ops->queued) return fail(E_NOTSUPP);
    return ops->queued(sp, dir);
}

int sock_kick(int s) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    if (sock_is_local(sp)) return fail(E_OPNOTVALID);
    if (!sp->cb) return fail(E_NOTCONN);
    const sock_ops* ops = sock_ops_of(sp);
    if (!ops || !ops->kick) return fail(E_NOTSUPP);
    return ops->kick(sp);
}

const char* sock_error_text(int s) {
    usock* sp = sock_lookup(s);
    if (!sp) return "Bad socket";
    const sock_ops* ops = sock_ops_of(sp);
    if (!ops || !ops->error_text) {
        sock_errno = E_NOTSUPP;
        return nullptr;
    }
    return ops->error_text(sp);
}

const char* sock_state_text(int s) {
    usock* sp = sock_lookup(s);
    if (!sp) return nullptr;
    if (!sp->cb) {
        sock_errno = E_NOTCONN;
        return nullptr;
    }
    const sock_ops* ops = sock_ops_of(sp);
    if (!ops || !ops->state_text) {
        sock_errno = E_NOTSUPP;
        return nullptr;
    }
    return ops->state_text(sp);
}

const char* sock_peer_text(const sockaddr* a) {
    static char buf[64];
    buf[0] = '\0';
    if (!a) return buf;
    switch (a->family) {
    case AF_INET:
        return sockaddr_text(a);
    case AF_AX25: {
        const sockaddr_ax* ax = reinterpret_cast<const sockaddr_ax*>(a);
        char call[16] = "";
        ax25_format_call(call, ax->call);
        char ifname[sizeof ax->iface + 1];
        memcpy(ifname, ax->iface, sizeof ax->iface);
        ifname[sizeof ax->iface] = '\0';
        if (ifname[0])
            snprintf(buf, sizeof buf, "%s on port %s", call, ifname);
        else
            snprintf(buf, sizeof buf, "%s", call);
        return buf;
    }
    default:
        return buf;
    }
}

const char* sockaddr_text(const sockaddr* sa) {
    if (!sa) return "";
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return inet_endpoint_text(in->addr, in->port);
}

// ---- TCP servers ----

tcp_server* server_find(uint16_t port) {
    for (tcp_server* t = tcp_servers; t; t = t->next)
        if (t->port == port) return t;
    return nullptr;
}

int server_start(uint16_t port, const char* proc_name, void (*handler)(int, void*, void*), unsigned stack_words) {
    // One listener per port: a second "start" of the same server would
    // split the connections between two registry entries.
    if (server_find(port)) return fail(E_ISCONN);
    tcp_server* t = mem_new<tcp_server>();
    if (!t) return fail(E_NOMEM);
    t->name = mem_strdup(proc_name ? proc_name : "");
    t->stack_words = uint16_t(stack_words);
    t->handler = handler;
    t->port = port;
    if (!t->name) {
        mem_delete(t);
        return fail(E_NOMEM);
    }
    // Registered before the listener opens, so a connection arriving at
    // once finds its entry.
    t->next = tcp_servers;
    tcp_servers = t;
    t->listener = tcp_server_listen(port);
    if (!t->listener) {
        int err = sock_errno;
        tcp_servers = t->next;
        mem_free(t->name);
        mem_delete(t);
        return fail(err);
    }
    return 0;
}

int server_stop(uint16_t port) {
    for (tcp_server** pp = &tcp_servers; *pp; pp = &(*pp)->next) {
        tcp_server* t = *pp;
        if (t->port != port) continue;
        *pp = t->next;
        tcp_server_close(t->listener);
        mem_free(t->name);
        mem_delete(t);
        return 0;
    }
    return -1;
}

int server_start_connection(uint16_t port, int s) {
    tcp_server* t = server_find(port);
    if (!t || !sock_lookup(s)) return -1;
    proc* p = proc_create(t->name, t->stack_words, t->handler, s, nullptr, nullptr, 0);
    if (!p) return -1;
    sock_set_owner(s, p);
    return 0;
}

int service_port(const char* name) {
    if (!name || !*name) return -1;
    if (name[0] >= '0' && name[0] <= '9') {
        char* end;
        long v = strtol(name, &end, 10);
        return (*end == '\0' && v >= 0 && v <= 0xffff) ? int(v) : -1;
    }
    static constexpr struct { const char* name; int port; } known[] = {
        {"convers", 3600}, {"telnet", 23}, {"ttylink", 87}, {"xconvers", 3601},
    };
    size_t n = strlen(name);
    for (const auto& k : known)
        if (strncmp(name, k.name, n) == 0) return k.port;
    return -1;
}

} // namespace drx
