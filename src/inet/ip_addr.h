// IPv4 addresses in host order and their text forms.
#pragma once
#include <cstdint>

namespace drx {

using ip_addr = uint32_t;
struct pktbuf;

const char* inet_ntoa(ip_addr a);          // static buffer, overwritten by the next call
// Always the dotted number, never a name: for files and protocols, where a
// name shown by "domain translate" would be wrong.
const char* inet_ntoa_numeric(ip_addr a);
ip_addr inet_aton(const char* s);          // "a.b.c.d", missing parts 0 ("44" = 44.0.0.0); 0 when none
bool inet_valid(const char* s);            // s is numeric address text (digits and dots only)
const char* inet_sortkey(ip_addr a);       // the address bytes, most significant first (static)
const char* inet_endpoint_text(ip_addr addr, uint16_t port);   // "a.b.c.d:port", well-known ports by name; static
int32_t hex_to_long(const char* s);        // "ffffff00" or "0xffffff00"

// An address and port, as TCP and UDP name their ends.
struct ip_sockaddr {
    ip_addr address = 0;
    uint16_t port = 0;
};

struct pseudo_header {
    ip_addr source;
    ip_addr dest;
    uint8_t protocol;
    uint16_t length;
};
// RFC 1071 checksum of the first n bytes of the chain, plus the pseudo-header
// words when one is given.
uint16_t inet_checksum(const pseudo_header* ph, const pktbuf* bp, unsigned n);
// A TCP segment of n bytes (the chain starts at its header) whose datagram
// is marked PKT_CSUM_PARTIAL gets its whole checksum, and the mark goes.
void tcp_csum_finish(pktbuf* seg, unsigned n);
// The sum a partial TCP checksum field holds: the pseudo header's.
uint16_t tcp_csum_pseudo(ip_addr source, ip_addr dest, uint16_t length);

} // namespace drx
