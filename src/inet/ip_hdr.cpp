#include "inet/ip_hdr.h"

#include <cstring>
#include "kernel/pktbuf.h"

namespace drx {

int ip_hdr_parse(std::span<const uint8_t> b, ip_header* h) {
    if (b.size() < IPLEN) return -1;
    unsigned hl = (b[0] & 0x0f) * 4u;
    if (hl < IPLEN || hl > b.size()) return -1;
    h->version = b[0] >> 4;
    h->tos = b[1];
    h->length = get16(&b[2]);
    h->id = get16(&b[4]);
    uint16_t fl = get16(&b[6]);
    h->ce_flag = (fl & 0x8000) != 0;
    h->df = (fl & 0x4000) != 0;
    h->mf = (fl & 0x2000) != 0;
    h->offset = uint16_t((fl & 0x1fff) << 3);
    h->ttl = b[8];
    h->protocol = b[9];
    h->checksum = get16(&b[10]);
    h->source = get32(&b[12]);
    h->dest = get32(&b[16]);
    h->optlen = uint8_t(hl - IPLEN);
    memcpy(h->options, &b[IPLEN], h->optlen);
    return int(hl);
}

unsigned ip_hdr_emit(const ip_header& h, std::span<uint8_t> out, bool keep_checksum) {
    unsigned optlen = h.optlen > IP_MAXOPT ? IP_MAXOPT : h.optlen;
    unsigned hl = IPLEN + optlen;
    if (out.size() < hl) return 0;
    uint8_t* p = out.data();
    p[0] = uint8_t(h.version << 4 | hl >> 2);
    p[1] = h.tos;
    put16(p + 2, h.length);
    put16(p + 4, h.id);
    uint16_t fl = uint16_t((h.offset >> 3) & 0x1fff);
    if (h.ce_flag) fl |= 0x8000;
    if (h.df) fl |= 0x4000;
    if (h.mf) fl |= 0x2000;
    put16(p + 6, fl);
    p[8] = h.ttl;
    p[9] = h.protocol;
    put16(p + 10, 0);
    put32(p + 12, h.source);
    put32(p + 16, h.dest);
    memcpy(p + IPLEN, h.options, optlen);
    put16(p + 10, keep_checksum ? h.checksum : cksum_bytes(out.first(hl)));
    return hl;
}

uint16_t cksum_bytes(std::span<const uint8_t> b) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
    if (i < b.size()) sum += uint32_t(b[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

} // namespace drx
