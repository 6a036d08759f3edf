#include "drivers/enet_hdr.h"

#include <cstdio>
#include <cstring>
#include "kernel/pktbuf.h"

namespace drx {

const uint8_t ether_bcast[EADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

int ether_parse(std::span<const uint8_t> b, ether_header* h) {
    if (b.size() < ETHERLEN) return -1;
    memcpy(h->dest, &b[0], EADDR_LEN);
    memcpy(h->source, &b[6], EADDR_LEN);
    h->type = get16(&b[12]);
    return 0;
}

unsigned ether_emit(const ether_header& h, std::span<uint8_t> out) {
    if (out.size() < ETHERLEN) return 0;
    memcpy(&out[0], h.dest, EADDR_LEN);
    memcpy(&out[6], h.source, EADDR_LEN);
    put16(&out[12], h.type);
    return ETHERLEN;
}

char* enet_format(char* buf, const uint8_t* a) {
    snprintf(buf, 18, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return buf;
}

// The hexadecimal reader of the driver: digits in either case accumulate,
// 'x' is skipped, anything else ends the number.
static const char* read_hex(const char* s, unsigned* v) {
    unsigned acc = 0;
    for (;; s++) {
        char c = *s;
        if (c >= '0' && c <= '9') acc = acc << 4 | unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') acc = acc << 4 | unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') acc = acc << 4 | unsigned(c - 'A' + 10);
        else if (c == 'x' || c == 'X') continue;
        else break;
    }
    *v = acc;
    return s;
}

int enet_scan(uint8_t* addr, const char* text) {
    if (!text) return -1;
    memset(addr, 0, EADDR_LEN);
    const char* s = text;
    for (unsigned i = 0; i < EADDR_LEN; i++) {
        unsigned v;
        s = read_hex(s, &v);
        addr[i] = uint8_t(v);
        if (*s != ':') break;
        s++;
    }
    return 0;
}

} // namespace drx
