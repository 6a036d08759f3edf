// UDP input and output over the control blocks.
#include "inet/udp.h"

#include <cstring>
#include "drivers/iface.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"

namespace drx {

ucb* ucb_list;
int32_t udp_mib[UDP_MIB_COUNT + 1];

ucb* udp_lookup(const ip_sockaddr* s) {
    ucb* prev = nullptr;
    for (ucb* up = ucb_list; up; prev = up, up = up->next) {
        if (up->local.port == s->port && (up->local.address == s->address || up->local.address == 0)) {
            if (prev) {   // most recently found first
                prev->next = up->next;
                up->next = ucb_list;
                ucb_list = up;
            }
            return up;
        }
    }
    return nullptr;
}

ucb* udp_open(const ip_sockaddr* local, void (*rcv_upcall)(iface*, ucb*, int)) {
    if (udp_lookup(local)) {
        conn_error = 1;
        return nullptr;
    }
    ucb* up = mem_new<ucb>();
    if (!up) {
        conn_error = 4;
        return nullptr;
    }
    up->local = *local;
    up->rcv_upcall = rcv_upcall;
    up->next = ucb_list;
    ucb_list = up;
    return up;
}

int udp_send(const ip_sockaddr* local, const ip_sockaddr* remote, uint8_t tos, uint8_t ttl,
             pktbuf* data, uint16_t length, uint16_t id, uint8_t df) {
    uint16_t have = data ? pkt_length(data) : 0;
    if (length != 0 && length < have) pkt_trim(&data, length);
    else length = have;   // never claim more than there is
    if (unsigned(length) + UDPLEN + IPLEN > IP_MAXLEN) {
        pkt_free(data);
        conn_error = 4;
        return 0;
    }
    ip_addr src = local->address ? local->address : local_addr_for(remote->address);
    uint16_t ulen = uint16_t(length + UDPLEN);
    pktbuf* bp = pkt_push(data, UDPLEN);
    if (!bp) {
        conn_error = 4;
        return 0;
    }
    udp_header uh{local->port, remote->port, ulen, 0};
    udp_hdr_emit(uh, std::span<uint8_t>(bp->data, UDPLEN));
    pseudo_header ph{src, remote->address, IPPROTO_UDP, ulen};
    uint16_t ck = inet_checksum(&ph, bp, ulen);
    put16(bp->data + 6, ck == 0 ? 0xffff : ck);   // 0 would mean "no checksum"
    udp_mib[udpOutDatagrams]++;
    ip_send_datagram(src, remote->address, IPPROTO_UDP, tos, ttl, bp, ulen, id, df);
    return ulen;
}

int udp_recv(ucb* up, ip_sockaddr* from, pktbuf** bpp) {
    if (!up) {
        conn_error = 2;
        return -1;
    }
    pktbuf* bp = queue_get(&up->rcv_queue);
    if (!bp) {
        conn_error = 5;
        return -1;
    }
    up->rcv_count--;
    uint8_t pre[UDP_PREFIX];
    pkt_pull(&bp, pre, UDP_PREFIX);
    if (from) {
        memcpy(&from->address, pre, 4);
        memcpy(&from->port, pre + 4, 2);
    }
    int n = pkt_length(bp);
    if (bpp) *bpp = bp;
    else pkt_free(bp);
    return n;
}

int udp_delete(ucb* up) {
    for (ucb** pp = &ucb_list; *pp; pp = &(*pp)->next) {
        if (*pp == up) {
            *pp = up->next;
            queue_free(&up->rcv_queue);
            mem_delete(up);
            return 0;
        }
    }
    conn_error = 7;
    return -1;
}

void udp_input(iface* ifp, ip_header* ip, pktbuf* bp, int was_broadcast) {
    unsigned len = ip->length - ip->hlen();
    udp_header uh;
    uint8_t hb[UDPLEN];
    if (pkt_peek(bp, 0, hb, UDPLEN) != UDPLEN || udp_hdr_parse(hb, &uh) < 0) {
        udp_mib[udpInErrors]++;
        pkt_free(bp);
        return;
    }
    if (uh.checksum != 0) {
        pseudo_header ph{ip->source, ip->dest, IPPROTO_UDP, uint16_t(len)};
        if (inet_checksum(&ph, bp, len) != 0) {
            udp_mib[udpInErrors]++;
            pkt_free(bp);
            return;
        }
    }
    ip_sockaddr local{was_broadcast && ifp ? ifp->addr : ip->dest, uh.dest};
    ucb* up = udp_lookup(&local);
    if (!up) {
        if (!was_broadcast) icmp_send_error(ip, bp, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
        udp_mib[udpNoPorts]++;
        pkt_free(bp);
        return;
    }
    // The header gives way to the sender's socket address.
    pkt_pull(&bp, hb, UDPLEN);
    pktbuf* q = pkt_push(bp, UDP_PREFIX);
    if (!q) return;
    memcpy(q->data, &ip->source, 4);
    memcpy(q->data + 4, &uh.source, 2);
    queue_put(&up->rcv_queue, q);
    up->rcv_count++;
    udp_mib[udpInDatagrams]++;
    if (up->rcv_upcall) up->rcv_upcall(ifp, up, up->rcv_count);
}

void udp_reclaim(int) {
    for (ucb* up = ucb_list; up; up = up->next) {
        pktbuf* q = up->rcv_queue;
        up->rcv_queue = nullptr;
        while (pktbuf* bp = queue_get(&q)) {
            pkt_make_contiguous(&bp);
            queue_put(&up->rcv_queue, bp);
        }
    }
}

// The handle by which the operator names a control block: its place in
// the heap in 16-byte units, cut to 16 bits, as for every other block.
uint16_t ucb_handle(const ucb* up) { return uint16_t(reinterpret_cast<uintptr_t>(up) >> 4); }

} // namespace drx
