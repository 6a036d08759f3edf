#include "drivers/enet_gso.h"

#include <cstring>
#include "drivers/enet_hdr.h"
#include "kernel/pktbuf.h"

namespace drx {

uint64_t enet_sum(const uint8_t* p, unsigned n, uint64_t sum) {
    // Big-endian 16-bit words, summed 32 bits at a time into 64: carries
    // cannot overflow for any length a frame can have.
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

int enet_tso_split(const uint8_t* f, unsigned n, unsigned mss, unsigned max_frame, bool ecn, enet_segment_sink sink,
                   void* arg) {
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
        put16(htcp + 16, 0);
        uint64_t s = pseudo + thl + len;
        s = enet_sum(htcp, thl, s);
        s = enet_sum(f + hlen + off, len, s);
        put16(htcp + 16, uint16_t(~enet_fold(s)));
        if (!sink(arg, hdr, hlen, f + hlen + off, len)) return count;
        count++;
        off += len;
    } while (off < payload);
    return count;
}

} // namespace drx
