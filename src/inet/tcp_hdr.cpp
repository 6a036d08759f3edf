#include "inet/tcp_hdr.h"

#include <cstring>
#include "inet/ip_addr.h"
#include "kernel/pktbuf.h"

namespace drx {

namespace {
// Field offsets of the fixed header.
constexpr unsigned OFF_SPORT = 0, OFF_DPORT = 2, OFF_SEQ = 4, OFF_ACK = 8, OFF_DOFF = 12,
                   OFF_FLAGS = 13, OFF_WND = 14, OFF_SUM = 16, OFF_URP = 18;
constexpr uint8_t WIRE_FLAGS = TCP_CE | TCP_URG | TCP_ACK | TCP_PSH | TCP_RST | TCP_SYN | TCP_FIN;
}

unsigned tcp_header_length(const tcp_header& h) {
    if (h.optlen > 0 && h.optlen <= TCP_OPT_MAX) return TCP_HDR_MIN + ((h.optlen + 3u) & ~3u);
    if (h.mss != 0) return TCP_HDR_MIN + 4;
    return TCP_HDR_MIN;
}

int tcp_header_emit(const tcp_header& h, std::span<uint8_t> out) {
    unsigned hlen = tcp_header_length(h);
    if (out.size() < hlen) return -1;
    uint8_t* p = out.data();
    put16(p + OFF_SPORT, h.source);
    put16(p + OFF_DPORT, h.dest);
    put32(p + OFF_SEQ, h.seq);
    put32(p + OFF_ACK, h.ack);
    p[OFF_DOFF] = uint8_t(hlen / 4 << 4);
    p[OFF_FLAGS] = h.flags & WIRE_FLAGS;
    put16(p + OFF_WND, h.wnd);
    put16(p + OFF_SUM, h.checksum);
    put16(p + OFF_URP, h.up);
    uint8_t* o = p + TCP_HDR_MIN;
    if (h.optlen > 0 && h.optlen <= TCP_OPT_MAX) {
        memcpy(o, h.options, h.optlen);
        // Options are padded to a word with end-of-list bytes.
        memset(o + h.optlen, TCP_OPT_EOL, hlen - TCP_HDR_MIN - h.optlen);
    } else if (h.mss != 0) {
        o[0] = TCP_OPT_MSS;
        o[1] = 4;
        put16(o + 2, h.mss);
    }
    return int(hlen);
}

int tcp_header_parse(std::span<const uint8_t> seg, tcp_header* h) {
    if (seg.size() < TCP_HDR_MIN) return -1;
    const uint8_t* p = seg.data();
    unsigned hlen = (p[OFF_DOFF] >> 4) * 4u;
    if (hlen < TCP_HDR_MIN || hlen > seg.size()) return -1;
    h->source = get16(p + OFF_SPORT);
    h->dest = get16(p + OFF_DPORT);
    h->seq = get32(p + OFF_SEQ);
    h->ack = get32(p + OFF_ACK);
    h->flags = p[OFF_FLAGS] & WIRE_FLAGS;
    h->wnd = get16(p + OFF_WND);
    h->checksum = get16(p + OFF_SUM);
    h->up = get16(p + OFF_URP);
    h->mss = 0;
    h->optlen = uint8_t(hlen - TCP_HDR_MIN);
    memcpy(h->options, p + TCP_HDR_MIN, h->optlen);
    for (unsigned i = 0; i < h->optlen;) {
        uint8_t kind = h->options[i];
        if (kind == TCP_OPT_EOL) break;
        if (kind == TCP_OPT_NOP) { i++; continue; }
        if (i + 1 >= h->optlen) break;
        unsigned len = h->options[i + 1];
        if (len < 2) len = 2;
        if (kind == TCP_OPT_MSS && len == 4 && i + 4 <= h->optlen) h->mss = get16(&h->options[i + 2]);
        i += len;
    }
    return int(hlen);
}

pktbuf* tcp_header_put(const tcp_header& h, pktbuf* data, const pseudo_header* ph, bool partial) {
    unsigned hlen = tcp_header_length(h);
    pktbuf* bp = pkt_push(data, hlen);
    if (!bp) return nullptr;
    tcp_header copy = h;
    if (ph) copy.checksum = 0;
    if (tcp_header_emit(copy, std::span<uint8_t>(bp->data, bp->length)) < 0) {
        pkt_free(bp);
        return nullptr;
    }
    if (ph && partial) {
        put16(bp->data + OFF_SUM, tcp_csum_pseudo(ph->source, ph->dest, ph->length));
        bp->flags |= PKT_CSUM_PARTIAL;
    } else if (ph) {
        uint16_t sum = inet_checksum(ph, bp, ph->length);
        put16(bp->data + OFF_SUM, sum);
    }
    return bp;
}

int tcp_header_get(tcp_header* h, pktbuf** bpp) {
    uint8_t buf[TCP_HDR_MIN + TCP_OPT_MAX];
    unsigned have = pkt_peek(*bpp, 0, buf, sizeof buf);
    int hlen = tcp_header_parse(std::span<const uint8_t>(buf, have), h);
    if (hlen < 0) return -1;
    pkt_pull(bpp, nullptr, unsigned(hlen));
    return hlen;
}

} // namespace drx
