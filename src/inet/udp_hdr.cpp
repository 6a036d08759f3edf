#include "inet/udp_hdr.h"

#include "kernel/pktbuf.h"

namespace drx {

int udp_hdr_parse(std::span<const uint8_t> b, udp_header* h) {
    if (b.size() < UDPLEN) return -1;
    h->source = get16(&b[0]);
    h->dest = get16(&b[2]);
    h->length = get16(&b[4]);
    h->checksum = get16(&b[6]);
    return 0;
}

unsigned udp_hdr_emit(const udp_header& h, std::span<uint8_t> out) {
    if (out.size() < UDPLEN) return 0;
    uint8_t* p = out.data();
    put16(p, h.source);
    put16(p + 2, h.dest);
    put16(p + 4, h.length);
    put16(p + 6, h.checksum);
    return UDPLEN;
}

} // namespace drx
