// IPv4 header (RFC 791): the host-order record passed between IP and the
// transports, and its wire codec on byte spans.  No behaviour lives here.
#pragma once
#include <cstdint>
#include <span>
#include "inet/ip_addr.h"

namespace drx {

constexpr unsigned IPLEN = 20;        // header without options
constexpr unsigned IP_MAXOPT = 40;    // option bytes that fit a 60-byte header
constexpr unsigned IP_MAXLEN = 65535; // largest datagram, header included

enum : uint8_t { IPPROTO_ICMP = 1, IPPROTO_TCP = 6, IPPROTO_UDP = 17 };

struct ip_header {
    ip_addr source = 0;
    ip_addr dest = 0;
    uint16_t length = 0;      // total length, header included
    uint16_t id = 0;
    uint16_t offset = 0;      // fragment offset in bytes (wire value times 8)
    uint16_t checksum = 0;    // as received, kept to re-send unchanged
    uint8_t ce_flag = 0;      // top bit of the flags/offset word
    uint8_t df = 0;
    uint8_t mf = 0;
    uint8_t version = 4;
    uint8_t tos = 0;
    uint8_t ttl = 0;
    uint8_t protocol = 0;
    uint8_t optlen = 0;       // header length minus 20
    uint8_t options[IP_MAXOPT] = {};

    unsigned hlen() const { return IPLEN + optlen; }
};

// Parses the header at the start of b.  Returns the header length, or -1 when
// fewer than 20 bytes are present, the header length field is below 20, or the
// options run past b.  Version and checksum are left for the caller to judge.
int ip_hdr_parse(std::span<const uint8_t> b, ip_header* h);

// Writes the header (options included) to the start of out and returns its
// length, 0 when out is too small.  With keep_checksum the stored checksum is
// written as it is; otherwise it is computed.
unsigned ip_hdr_emit(const ip_header& h, std::span<uint8_t> out, bool keep_checksum);

// RFC 1071 sum of contiguous bytes, folded and complemented.
uint16_t cksum_bytes(std::span<const uint8_t> b);

} // namespace drx
