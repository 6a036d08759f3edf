// Ethernet II framing shared by every Ethernet interface: IP send through
// ARP, frame output, and receive dispatch to IP and ARP.
#include <cstring>
#include "drivers/enet_hdr.h"
#include "drivers/iface.h"
#include "kernel/hooks.h"
#include "kernel/pktbuf.h"

namespace drx {

int enet_send(pktbuf* dgram, iface* ifp, ip_addr gateway, int, int, int, int) {
    const uint8_t* dest;
    if (gateway == ifp->broadcast && gateway != 0) {
        dest = ether_bcast;
    } else {
        dest = arp_resolve(ifp, 1, gateway, dgram);   // ARP hardware type 1: Ethernet
        if (!dest) return 0;   // waits for the ARP reply (or was dropped)
    }
    if (!ifp->output) {
        pkt_free(dgram);
        return -1;
    }
    return ifp->output(ifp, dest, ifp->hwaddr, ETHERTYPE_IP, dgram);
}

int enet_output(iface* ifp, const uint8_t* dest, const uint8_t* src, uint16_t type, pktbuf* bp) {
    ether_header eh;
    memcpy(eh.dest, dest, EADDR_LEN);
    if (src) memcpy(eh.source, src, EADDR_LEN);
    eh.type = type;
    pktbuf* fr = pkt_push(bp, ETHERLEN);
    if (!fr) return -1;
    ether_emit(eh, std::span<uint8_t>(fr->data, ETHERLEN));
    if (!ifp->raw) {
        pkt_free(fr);
        return -1;
    }
    return ifp->raw(ifp, fr);
}

void eth_recv(iface* ifp, pktbuf* bp) {
    uint8_t hb[ETHERLEN];
    ether_header eh;
    if (!ifp || pkt_pull(&bp, hb, ETHERLEN) != ETHERLEN || ether_parse(hb, &eh) < 0) {
        pkt_free(bp);
        return;
    }
    bool bcast = memcmp(eh.dest, ether_bcast, EADDR_LEN) == 0;
    if (!bcast && !(ifp->hwaddr && memcmp(eh.dest, ifp->hwaddr, EADDR_LEN) == 0)) {
        pkt_free(bp);   // another station's, or a multicast group we never joined
        return;
    }
    switch (eh.type) {
    case ETHERTYPE_IP: ip_route_datagram(ifp, bp, eh.dest[0] & 1); break;
    case ETHERTYPE_ARP:
    case ETHERTYPE_REVARP: arp_input(ifp, bp); break;
    default: pkt_free(bp); break;
    }
}

} // namespace drx
