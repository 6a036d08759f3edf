// The datagram sockets of the IP family: UDP (type 2) over a ucb, and raw IP
// (type 5) over a raw endpoint.  The generic socket layer validates numbers
// and keeps the record; these rows do the protocol's part.
#include <cstring>
#include "inet/icmp.h"
#include "inet/ip.h"
#include "inet/udp.h"
#include "kernel/pktbuf.h"
#include "sockets/socket.h"

namespace drx {

static ip_sockaddr to_ip(const sockaddr* sa) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return ip_sockaddr{in->addr, in->port};
}

static void fill_from(sockaddr* from, int* fromlen, ip_addr a, uint16_t port) {
    if (!from || !fromlen || *fromlen < SOCKADDR_LEN) return;
    sockaddr_in in{};
    in.family = AF_INET;
    in.port = port;
    in.addr = a;
    memcpy(from, &in, SOCKADDR_LEN);
    *fromlen = SOCKADDR_LEN;
}

// ---- UDP ------------------------------------------------------------------

static void udp_upcall(iface*, ucb* up, int) {
    if (usock* s = sock_lookup(up->user)) sock_wake(s);
}

static int udp_bind(usock* s) {
    ip_sockaddr local = to_ip(s->name);
    ucb* up = udp_open(&local, udp_upcall);
    if (!up) {
        sock_errno = E_FAMILY;
        return -1;
    }
    up->user = s->socket_number;
    s->cb = up;
    return 0;
}

static int udp_sock_recv(usock* s, pktbuf** bpp, sockaddr* from, int* fromlen) {
    for (;;) {
        auto* up = static_cast<ucb*>(s->cb);
        if (!up) {
            sock_errno = E_NOTCONN;
            return -1;
        }
        if (up->rcv_count > 0) {
            ip_sockaddr src;
            int n = udp_recv(up, &src, bpp);
            fill_from(from, fromlen, src.address, src.port);
            return n;
        }
        int e = sock_wait_record(&s);
        if (e < 0) return -1;
        if (e) {
            sock_errno = e;
            return -1;
        }
    }
}

static int udp_sock_send(usock* s, pktbuf* bp, const sockaddr* to) {
    auto* up = static_cast<ucb*>(s->cb);
    if (!up) {
        pkt_free(bp);
        sock_errno = E_NOTCONN;
        return -1;
    }
    if (!to) to = s->peername;
    if (!to) {
        pkt_free(bp);
        sock_errno = E_NOTCONN;
        return -1;
    }
    ip_sockaddr remote = to_ip(to);
    int n = pkt_length(bp);
    if (udp_send(&up->local, &remote, 0, 0, bp, 0, 0, 0) == 0) {
        sock_errno = E_NOMEM;
        return -1;
    }
    return n;
}

static int udp_sock_close(usock* s) {
    if (auto* up = static_cast<ucb*>(s->cb)) udp_delete(up);
    s->cb = nullptr;
    return 0;
}

static int udp_sock_shutdown(usock* s, int) {
    return udp_sock_close(s);
}

static int udp_sock_queued(usock* s, int dir) {
    auto* up = static_cast<ucb*>(s->cb);
    return dir == 0 && up ? up->rcv_count : 0;
}

static void udp_sock_status(usock* s, int out) {
    auto* up = static_cast<ucb*>(s->cb);
    if (!up) return;
    sockaddr_in sa{};
    sa.family = AF_INET;
    sa.port = up->local.port;
    sa.addr = up->local.address;
    sock_printf(out, "%4.4x%6u  %s\n", unsigned(ucb_handle(up)), unsigned(up->rcv_count),
                sockaddr_text(reinterpret_cast<sockaddr*>(&sa)));
}

static uint16_t udp_sock_handle(usock* s) {
    return s->cb ? ucb_handle(static_cast<ucb*>(s->cb)) : 0;
}

static const sock_ops udp_sock_ops = {
    .bind = udp_bind,
    .listen = nullptr,
    .connect = nullptr,
    .recv = udp_sock_recv,
    .send = udp_sock_send,
    .shutdown = udp_sock_shutdown,
    .close = udp_sock_close,
    .queued = udp_sock_queued,
    .kick = nullptr,
    .error_text = nullptr,
    .state_text = nullptr,
    .status = udp_sock_status,
    .cb_handle = udp_sock_handle,
    .autobind = nullptr,
    .create = nullptr,
};

// ---- Raw IP ---------------------------------------------------------------

static void raw_upcall(raw_ip_endpoint* rp) {
    if (usock* s = sock_lookup(rp->user)) sock_wake(s);
}

static int raw_open(usock* s, int protocol) {
    raw_ip_endpoint* rp = raw_ip_open(uint16_t(protocol), raw_upcall);
    if (!rp) {
        sock_errno = E_NOSOCK;
        return -1;
    }
    rp->user = s->socket_number;
    s->cb = rp;
    return 0;
}

static int raw_bind(usock*) { return 0; }

static int raw_recv(usock* s, pktbuf** bpp, sockaddr* from, int* fromlen) {
    for (;;) {
        auto* rp = static_cast<raw_ip_endpoint*>(s->cb);
        if (!rp) {
            sock_errno = E_NOTCONN;
            return -1;
        }
        if (pktbuf* bp = queue_get(&rp->rcvq)) {
            rp->rcvcnt--;
            ip_header ip;
            int hl = ip_header_get(&ip, bp);
            uint8_t skip[IPLEN + IP_MAXOPT];
            if (hl > 0) pkt_pull(&bp, skip, unsigned(hl));
            fill_from(from, fromlen, ip.source, 0);
            int n = pkt_length(bp);
            if (bpp) *bpp = bp;
            else pkt_free(bp);
            return n;
        }
        int e = sock_wait_record(&s);
        if (e < 0) return -1;
        if (e) {
            sock_errno = e;
            return -1;
        }
    }
}

static int raw_send(usock* s, pktbuf* bp, const sockaddr* to) {
    auto* rp = static_cast<raw_ip_endpoint*>(s->cb);
    if (!to) to = s->peername;
    if (!rp || !to) {
        pkt_free(bp);
        sock_errno = E_NOTCONN;
        return -1;
    }
    ip_addr src = s->name ? reinterpret_cast<const sockaddr_in*>(s->name)->addr : 0;
    ip_addr dst = reinterpret_cast<const sockaddr_in*>(to)->addr;
    int n = pkt_length(bp);
    if (ip_send_datagram(src, dst, uint8_t(rp->protocol), 0, 0, bp, 0, 0, 0) < 0) {
        sock_errno = E_NOMEM;
        return -1;
    }
    return n;
}

static int raw_close(usock* s) {
    if (auto* rp = static_cast<raw_ip_endpoint*>(s->cb)) raw_ip_close(rp);
    s->cb = nullptr;
    return 0;
}

static int raw_shutdown(usock* s, int) { return raw_close(s); }

static int raw_queued(usock* s, int dir) {
    auto* rp = static_cast<raw_ip_endpoint*>(s->cb);
    return dir == 0 && rp ? int(rp->rcvcnt) : 0;
}

static void raw_status(usock* s, int out) {
    sock_printf(out, "Inqlen: %d packets\n", raw_queued(s, 0));
    sock_printf(out, "Outqlen: %d packets\n", 0);
}

static uint16_t raw_handle(usock* s) { return uint16_t(reinterpret_cast<uintptr_t>(s->cb) >> 4); }

static const sock_ops raw_sock_ops = {
    .bind = raw_bind,
    .listen = nullptr,
    .connect = nullptr,
    .recv = raw_recv,
    .send = raw_send,
    .shutdown = raw_shutdown,
    .close = raw_close,
    .queued = raw_queued,
    .kick = nullptr,
    .error_text = nullptr,
    .state_text = nullptr,
    .status = raw_status,
    .cb_handle = raw_handle,
    .autobind = nullptr,
    .create = raw_open,
};

// The socket layer's table is zero before any constructor runs, so
// registering from a static initialiser is safe in any order.
[[maybe_unused]] const bool registered = [] {
    sock_register_type(TYPE_UDP, &udp_sock_ops);
    sock_register_type(TYPE_RAW, &raw_sock_ops);
    return true;
}();

} // namespace drx
