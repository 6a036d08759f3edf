#include "inet/icmp_hdr.h"

#include <cstring>
#include "kernel/pktbuf.h"

namespace drx {

static bool has_id_seq(uint8_t type) {
    return type == ICMP_ECHO_REPLY || type == ICMP_ECHO ||
           (type >= ICMP_TIMESTAMP && type <= ICMP_INFO_REPLY);
}

int icmp_hdr_parse(std::span<const uint8_t> b, icmp_header* h) {
    if (b.size() < ICMPLEN) return -1;
    *h = icmp_header{};
    h->type = b[0];
    h->code = b[1];
    h->checksum = get16(&b[2]);
    if (has_id_seq(h->type)) {
        h->id = get16(&b[4]);
        h->seq = get16(&b[6]);
    } else if (h->type == ICMP_DEST_UNREACH && h->code == ICMP_FRAG_NEEDED) {
        h->mtu = get16(&b[6]);
    } else if (h->type == ICMP_REDIRECT) {
        h->gateway = get32(&b[4]);
    } else if (h->type == ICMP_PARAM_PROB) {
        h->pointer = b[4];
    }
    return 0;
}

unsigned icmp_hdr_emit(const icmp_header& h, std::span<uint8_t> out) {
    if (out.size() < ICMPLEN) return 0;
    uint8_t* p = out.data();
    memset(p, 0, ICMPLEN);
    p[0] = h.type;
    p[1] = h.code;
    if (has_id_seq(h.type)) {
        put16(p + 4, h.id);
        put16(p + 6, h.seq);
    } else if (h.type == ICMP_DEST_UNREACH && h.code == ICMP_FRAG_NEEDED) {
        put16(p + 6, h.mtu);
    } else if (h.type == ICMP_REDIRECT) {
        put32(p + 4, h.gateway);
    } else if (h.type == ICMP_PARAM_PROB) {
        p[4] = h.pointer;
    }
    return ICMPLEN;
}

} // namespace drx
