#include "inet/arp_hdr.h"

#include <cstring>
#include "kernel/pktbuf.h"

namespace drx {

int arp_parse(std::span<const uint8_t> b, arp_packet* a) {
    *a = arp_packet{};
    if (b.size() < ARP_FIXED) return -1;
    a->hardware = get16(&b[0]);
    a->protocol = get16(&b[2]);
    a->hwalen = b[4];
    a->prolen = b[5];
    a->opcode = get16(&b[6]);
    if (a->hwalen > ARP_MAXHW || a->prolen != 4) return 0;
    if (b.size() < arp_wire_length(*a)) return 0;
    const uint8_t* p = &b[ARP_FIXED];
    memcpy(a->shwaddr, p, a->hwalen);
    p += a->hwalen;
    a->sprotaddr = get32(p);
    p += 4;
    memcpy(a->thwaddr, p, a->hwalen);
    p += a->hwalen;
    a->tprotaddr = get32(p);
    a->complete = true;
    return 0;
}

unsigned arp_wire_length(const arp_packet& a) { return ARP_FIXED + 2u * a.hwalen + 8u; }

unsigned arp_emit(const arp_packet& a, std::span<uint8_t> out) {
    if (a.hwalen > ARP_MAXHW) return 0;
    unsigned n = arp_wire_length(a);
    if (out.size() < n) return 0;
    uint8_t* p = out.data();
    p = put16(p, a.hardware);
    p = put16(p, a.protocol);
    *p++ = a.hwalen;
    *p++ = 4;
    p = put16(p, a.opcode);
    memcpy(p, a.shwaddr, a.hwalen);
    p = put32(p + a.hwalen, a.sprotaddr);
    memcpy(p, a.thwaddr, a.hwalen);
    put32(p + a.hwalen, a.tprotaddr);
    return n;
}

} // namespace drx
