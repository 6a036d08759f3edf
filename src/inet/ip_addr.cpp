#include "inet/ip_addr.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "kernel/pktbuf.h"
#include "kernel/services.h"

namespace drx {

const char* inet_ntoa_numeric(ip_addr a) {
    static char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(a >> 24), unsigned(a >> 16 & 0xff),
             unsigned(a >> 8 & 0xff), unsigned(a & 0xff));
    return buf;
}

const char* inet_ntoa(ip_addr a) {
    if (services.addr_name)
        if (const char* name = services.addr_name(a)) return name;
    return inet_ntoa_numeric(a);
}

// Numeric address text: up to four decimal parts separated by dots, missing
// parts 0 ("44" is 44.0.0.0, as AMPRNet routes are usually typed).  Anything
// that is not a digit in front of a part is skipped.  A part above 255 makes
// the whole text invalid rather than wrapping into a different address.
static bool parse_parts(const char* s, ip_addr* out) {
    ip_addr a = 0;
    bool any = false;
    for (int i = 0; i < 4; i++) {
        while (*s && !isdigit(static_cast<unsigned char>(*s))) s++;
        if (!*s) break;
        unsigned v = 0;
        while (isdigit(static_cast<unsigned char>(*s))) {
            v = v * 10 + unsigned(*s++ - '0');
            if (v > 255) return false;
        }
        any = true;
        a |= ip_addr(v) << (24 - 8 * i);
        if (*s != '.') break;
        s++;
    }
    *out = a;
    return any;
}

ip_addr inet_aton(const char* s) {
    ip_addr a = 0;
    return s && parse_parts(s, &a) ? a : 0;
}

// Strictly numeric text (digits and dots, one to four parts): what the
// resolver takes as an address instead of a name.
bool inet_valid(const char* s) {
    if (!s || !isdigit(static_cast<unsigned char>(*s))) return false;
    int dots = 0;
    for (const char* p = s; *p; p++) {
        if (*p == '.') {
            if (++dots > 3 || !isdigit(static_cast<unsigned char>(p[1]))) return false;
        } else if (!isdigit(static_cast<unsigned char>(*p))) {
            return false;
        }
    }
    ip_addr a;
    return parse_parts(s, &a);
}

const char* inet_sortkey(ip_addr a) {
    static char key[5];
    key[0] = char(a >> 24);
    key[1] = char(a >> 16);
    key[2] = char(a >> 8);
    key[3] = char(a);
    key[4] = '\0';
    return key;
}

struct port_name { uint16_t port; const char* name; };
static constexpr port_name port_names[] = {
    {7, "echo"}, {9, "discard"}, {20, "ftpd"}, {21, "ftp"}, {23, "telnet"}, {25, "smtp"},
    {37, "time"}, {53, "domain"}, {69, "tftpd"}, {79, "finger"}, {87, "ttylink"},
    {109, "pop2"}, {110, "pop3"}, {119, "nntp"}, {520, "rip"}, {1234, "remote"},
    {1235, "callbook"}, {3600, "convers"}, {3601, "xconvers"},
};

const char* inet_endpoint_text(ip_addr addr, uint16_t port_number) {
    static char buf[48];
    char port[8];
    const char* pn = nullptr;
    for (const auto& row : port_names)
        if (row.port == port_number) pn = row.name;
    if (!pn) {
        snprintf(port, sizeof port, "%u", unsigned(port_number));
        pn = port;
    }
    snprintf(buf, sizeof buf, "%s:%s", inet_ntoa(addr), pn);
    return buf;
}

// Hexadecimal digits in either case, 'x' skipped wherever it is, stop at any
// other character; each character is taken modulo 128.
int32_t hex_to_long(const char* s) {
    if (!s) return 0;
    uint32_t v = 0;
    for (; *s; s++) {
        int c = *s & 0x7f;
        if (c == 'x' || c == 'X') continue;
        if (c >= '0' && c <= '9') v = v << 4 | uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f') v = v << 4 | uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v = v << 4 | uint32_t(c - 'A' + 10);
        else break;
    }
    return static_cast<int32_t>(v);
}

// One's-complement sum of a run taken as big-endian 16-bit words (a last odd
// byte is a high byte), folded to 16 bits.  The sum is independent of byte
// order up to one final swap (RFC 1071 2(B)), so the bytes are added as
// native 64-bit loads: this sum is the hottest loop of bulk TCP.
static uint32_t sum_run(const uint8_t* p, unsigned len) {
    uint64_t acc = 0;
    for (; len >= 8; p += 8, len -= 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        acc += (v & 0xffffffffu) + (v >> 32);
    }
    for (; len >= 2; p += 2, len -= 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        acc += w;
    }
    if (len) {
        uint16_t w = 0;
        memcpy(&w, p, 1);          // the byte in the first position of a word
        acc += w;
    }
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    uint16_t r = uint16_t(acc);
    uint16_t probe = 1;
    uint8_t first;
    memcpy(&first, &probe, 1);
    if (first == 1) r = uint16_t(r << 8 | r >> 8);     // little-endian host
    return r;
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
        uint32_t part = sum_run(bp->data, len);
        if (odd) part = (part << 8 | part >> 8) & 0xffff;
        if ((len & 1) != 0) odd = !odd;
        sum += part;
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

void tcp_csum_finish(pktbuf* seg, unsigned n) {
    if (!seg || !(seg->flags & PKT_CSUM_PARTIAL)) return;
    seg->flags &= uint8_t(~PKT_CSUM_PARTIAL);
    if (n < 20) return;
    // The field already holds the pseudo header's sum: the plain sum over
    // the segment, field included, is the checksum.
    uint8_t c[2];
    put16(c, inet_checksum(nullptr, seg, n));
    pkt_poke(seg, 16, c, 2);
}

uint16_t tcp_csum_pseudo(ip_addr source, ip_addr dest, uint16_t length) {
    uint32_t sum = (source >> 16) + (source & 0xffff) + (dest >> 16) + (dest & 0xffff) + 6u + length;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

} // namespace drx
