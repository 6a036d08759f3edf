#include "inet/ip_addr.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include "kernel/pktbuf.h"
#include "sockets/socket.h"

namespace drx {

const char* inet_ntoa(ip_addr a) {
    static char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(a >> 24), unsigned(a >> 16 & 0xff),
             unsigned(a >> 8 & 0xff), unsigned(a & 0xff));
    return buf;
}

static bool parse_quad(const char* s, ip_addr* out) {
    ip_addr a = 0;
    for (int i = 0; i < 4; i++) {
        if (!isdigit(static_cast<unsigned char>(*s))) return false;
        unsigned v = 0;
        int digits = 0;
        while (isdigit(static_cast<unsigned char>(*s))) {
            v = v * 10 + unsigned(*s++ - '0');
            if (++digits > 3 || v > 255) return false;
        }
        a = a << 8 | v;
        if (i < 3 && *s++ != '.') return false;
    }
    if (*s != '\0') return false;
    *out = a;
    return true;
}

ip_addr inet_aton(const char* s) {
    ip_addr a = 0;
    return s && parse_quad(s, &a) ? a : 0;
}

bool inet_valid(const char* s) {
    ip_addr a;
    return s && parse_quad(s, &a);
}

const char* sockaddr_text(const sockaddr* sa) {
    static char buf[24];
    if (!sa) return "";
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    snprintf(buf, sizeof buf, "%s:%u", inet_ntoa(in->addr), unsigned(in->port));
    return buf;
}

int32_t hex_to_long(const char* s) {
    if (!s) return 0;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    return static_cast<int32_t>(strtoul(s, nullptr, 16));
}

uint16_t inet_checksum(const pseudo_header* ph, const pktbuf* bp, unsigned n) {
    uint32_t sum = 0;
    if (ph) {
        sum += ph->source >> 16;
        sum += ph->source & 0xffff;
        sum += ph->dest >> 16;
        sum += ph->dest & 0xffff;
        sum += ph->protocol;
        sum += ph->length;
    }
    bool odd = false;            // running byte count is odd: bytes go in swapped
    for (; bp && n > 0; bp = bp->next) {
        unsigned len = bp->length < n ? bp->length : n;
        n -= len;
        const uint8_t* p = bp->data;
        uint32_t part = 0;
        unsigned i = 0;
        if (odd && len > 0) { part += p[0]; i = 1; }
        for (; i + 1 < len; i += 2) part += uint32_t(p[i]) << 8 | p[i + 1];
        if (i < len) part += uint32_t(p[i]) << 8;
        if ((len & 1) != 0) odd = !odd;
        while (part >> 16) part = (part & 0xffff) + (part >> 16);
        sum += part;
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

} // namespace drx
