#include "drivers/enet_gso.h"

#include <cstring>
#include "drivers/enet_hdr.h"
#include "kernel/pktbuf.h"

namespace drx {

uint64_t enet_sum(const uint8_t* p, unsigned n, uint64_t sum) {
    // The bulk goes 8 bytes a load in host order: a ones-complement sum of
    // byte-swapped words is the byte-swapped sum, so one swap at the end
    // gives the wire-order sum.  Two accumulators of 32-bit halves cannot
    // overflow for any length a frame can have.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (n >= 16) {
        uint64_t a = 0, b = 0;
        while (n >= 16) {
            uint64_t w0, w1;
            memcpy(&w0, p, 8);
            memcpy(&w1, p + 8, 8);
            a += (w0 & 0xffffffffu) + (w0 >> 32);
            b += (w1 & 0xffffffffu) + (w1 >> 32);
            p += 16;
            n -= 16;
        }
        sum += __builtin_bswap16(enet_fold(a + b));
    }
#endif
    // Big-endian 16-bit words, summed 32 bits at a time into 64.
    while (n >= 4) {
        sum += get32(p);
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        sum += get16(p);
        p += 2;
        n -= 2;
    }
    if (n) sum += uint32_t(p[0]) << 8;
    return sum;
}

uint16_t enet_fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

bool enet_csum_complete(uint8_t* frame, unsigned n, unsigned start, unsigned offset) {
    if (start >= n || offset + 2 > n - start) return false;
    uint16_t c = uint16_t(~enet_fold(enet_sum(frame + start, n - start, 0)));
    put16(frame + start + offset, c);
    return true;
}

bool enet_csum_covers_tcp4(const uint8_t* f, unsigned n, unsigned start, unsigned offset) {
    if (n < ETHERLEN + 40 || get16(f + 12) != ETHERTYPE_IP) return false;
    const uint8_t* ip = f + ETHERLEN;
    unsigned ihl = (ip[0] & 0x0f) * 4u;
    if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 6 || (get16(ip + 6) & 0x3fff) != 0) return false;
    // The sum ran from start to the end of the frame: the datagram must end
    // there too, or bytes outside the segment were summed with it.
    unsigned iplen = get16(ip + 2);
    return start == ETHERLEN + ihl && offset == 16 && ETHERLEN + iplen == n && iplen >= ihl + 20;
}

int enet_tso_split(const uint8_t* f, unsigned n, unsigned mss, unsigned max_frame, bool ecn, enet_segment_sink sink,
                   void* arg, bool partial) {
    constexpr unsigned IP_OFF = ETHERLEN;
    if (mss == 0 || n < IP_OFF + 20 || get16(f + 12) != ETHERTYPE_IP) return -1;
    const uint8_t* ip = f + IP_OFF;
    unsigned ihl = (ip[0] & 0x0f) * 4u;
    if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 6 || n < IP_OFF + ihl + 20) return -1;
    const uint8_t* tcp = ip + ihl;
    unsigned thl = (tcp[12] >> 4) * 4u;
    unsigned hlen = IP_OFF + ihl + thl;
    if (thl < 20 || n < hlen) return -1;
    // The IP length may say less than was read (a padded frame), never more.
    unsigned iplen = get16(ip + 2);
    if (iplen != 0 && iplen >= ihl + thl && IP_OFF + iplen <= n) n = IP_OFF + iplen;
    unsigned payload = n - hlen;
    if (max_frame > hlen && mss > max_frame - hlen) mss = max_frame - hlen;

    uint8_t hdr[ETHERLEN + 60 + 60];
    memcpy(hdr, f, hlen);
    uint8_t* hip = hdr + IP_OFF;
    uint8_t* htcp = hip + ihl;
    uint16_t id = get16(ip + 4);
    uint32_t seq = get32(tcp + 4);
    uint8_t flags = tcp[13];
    // Pseudo-header words that are the same for every segment.
    uint64_t pseudo = enet_sum(ip + 12, 8, 0) + 6;
    int count = 0;
    unsigned off = 0;
    do {
        unsigned len = payload - off < mss ? payload - off : mss;
        bool last = off + len >= payload;
        put16(hip + 2, uint16_t(ihl + thl + len));
        put16(hip + 4, uint16_t(id + count));
        put16(hip + 10, 0);
        put16(hip + 10, uint16_t(~enet_fold(enet_sum(hip, ihl, 0))));
        put32(htcp + 4, seq + off);
        uint8_t fl = flags;
        if (!last) fl &= uint8_t(~0x09);             // FIN, PSH: the end of the data only
        if (ecn && count > 0) fl &= uint8_t(~0x80);  // CWR: once
        htcp[13] = fl;
        uint64_t s = pseudo + thl + len;
        if (partial) {
            put16(htcp + 16, enet_fold(s));
        } else {
            put16(htcp + 16, 0);
            s = enet_sum(htcp, thl, s);
            s = enet_sum(f + hlen + off, len, s);
            put16(htcp + 16, uint16_t(~enet_fold(s)));
        }
        if (!sink(arg, hdr, hlen, f + hlen + off, len)) return count;
        count++;
        off += len;
    } while (off < payload);
    return count;
}

bool enet_tso_can_start(const uint8_t* f, unsigned n, enet_tso_start* st) {
    if (n < ETHERLEN + 40 || get16(f + 12) != ETHERTYPE_IP) return false;
    const uint8_t* ip = f + ETHERLEN;
    unsigned ihl = (ip[0] & 0x0f) * 4u;
    if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 6 || (get16(ip + 6) & 0x3fff) != 0) return false;
    unsigned iplen = get16(ip + 2);
    if (ETHERLEN + iplen != n || iplen < ihl + 20) return false;
    const uint8_t* tcp = ip + ihl;
    unsigned thl = (tcp[12] >> 4) * 4u;
    if (thl < 20 || ihl + thl >= iplen) return false;   // no payload: nothing to join
    if ((tcp[13] & ~0x08) != 0x10) return false;        // ACK, and PSH at most
    st->ip_hlen = ihl;
    st->hlen = ETHERLEN + ihl + thl;
    st->payload = n - st->hlen;
    return true;
}

bool enet_tso_continues(const uint8_t* a, const enet_tso_start& st, unsigned joined, const uint8_t* g,
                        unsigned n) {
    if (n <= st.hlen || n - st.hlen > st.payload) return false;
    const uint8_t* ia = a + ETHERLEN;
    const uint8_t* ig = g + ETHERLEN;
    const uint8_t* ta = ia + st.ip_hlen;
    const uint8_t* tg = ig + st.ip_hlen;
    if (ia[0] != ig[0] || tg[12] != ta[12] || get16(ig + 2) != n - ETHERLEN) return false;
    // Everything but length, identification and checksum of IP, and
    // sequence, flags and checksum of TCP.
    // The acknowledgement and window may have moved on in between: the
    // caller takes the latest for the whole (both only ever advance what
    // the earlier segments said).
    if (memcmp(a, g, ETHERLEN + 2) != 0 || memcmp(ia + 6, ig + 6, 4) != 0 ||
        memcmp(ia + 12, ig + 12, st.ip_hlen - 12) != 0 || memcmp(ta, tg, 4) != 0 ||
        memcmp(ta + 18, tg + 18, st.hlen - ETHERLEN - st.ip_hlen - 18) != 0)
        return false;
    int32_t ack_moved = int32_t(get32(tg + 8) - get32(ta + 8));
    if (ack_moved < 0) return false;
    if ((tg[13] & ~0x08) != 0x10) return false;
    return get32(tg + 4) == get32(ta + 4) + joined;
}

void enet_tso_finish(uint8_t* f, const enet_tso_start& st, unsigned total, bool psh) {
    uint8_t* ip = f + ETHERLEN;
    uint8_t* tcp = ip + st.ip_hlen;
    put16(ip + 2, uint16_t(total - ETHERLEN));
    put16(ip + 10, 0);
    put16(ip + 10, uint16_t(~enet_fold(enet_sum(ip, st.ip_hlen, 0))));
    if (psh) tcp[13] |= 0x08;
    unsigned tcplen = total - ETHERLEN - st.ip_hlen;
    put16(tcp + 16, enet_fold(enet_sum(ip + 12, 8, 0) + 6 + tcplen));
}

// The headers of a bare acknowledgement: its IP header length, or 0.
static unsigned bare_ack(const uint8_t* f, unsigned n, unsigned len) {
    if (n < ETHERLEN + 40 || get16(f + 12) != ETHERTYPE_IP) return 0;
    const uint8_t* ip = f + ETHERLEN;
    unsigned ihl = (ip[0] & 0x0f) * 4u;
    if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 6 || (get16(ip + 6) & 0x3fff) != 0) return 0;
    if (n < ETHERLEN + ihl + 20) return 0;
    const uint8_t* tcp = ip + ihl;
    unsigned thl = (tcp[12] >> 4) * 4u;
    unsigned iplen = get16(ip + 2);
    if (thl < 20 || iplen != ihl + thl || len < ETHERLEN + iplen || tcp[13] != 0x10) return 0;
    return ihl;
}

bool enet_ack_superseded(const uint8_t* a, unsigned an, unsigned alen, const uint8_t* b, unsigned bn,
                         unsigned blen) {
    unsigned ia = bare_ack(a, an, alen), ib = bare_ack(b, bn, blen);
    if (!ia || ia != ib) return false;
    const uint8_t* ta = a + ETHERLEN + ia;
    const uint8_t* tb = b + ETHERLEN + ib;
    if (memcmp(a, b, ETHERLEN) != 0 || memcmp(a + ETHERLEN + 12, b + ETHERLEN + 12, 8) != 0 ||
        memcmp(ta, tb, 4) != 0 || get32(ta + 4) != get32(tb + 4))
        return false;
    return int32_t(get32(tb + 8) - get32(ta + 8)) > 0;
}

} // namespace drx
