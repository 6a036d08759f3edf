// IPv4 addresses in host order and their text forms.
#pragma once
#include <cstdint>

namespace drx {

using ip_addr = uint32_t;
struct pktbuf;
struct sockaddr;

const char* inet_ntoa(ip_addr a);          // static buffer, overwritten by the next call
ip_addr inet_aton(const char* s);          // dotted quad; 0 when not one
bool inet_valid(const char* s);            // s is a dotted quad
const char* sockaddr_text(const sockaddr* a);   // "a.b.c.d:port"; static buffer
int32_t hex_to_long(const char* s);        // "ffffff00" or "0xffffff00"

struct pseudo_header {
    ip_addr source;
    ip_addr dest;
    uint8_t protocol;
    uint16_t length;
};
// RFC 1071 checksum of the first n bytes of the chain, plus the pseudo-header
// words when one is given.
uint16_t inet_checksum(const pseudo_header* ph, const pktbuf* bp, unsigned n);

} // namespace drx
