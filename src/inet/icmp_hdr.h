// ICMP message header (RFC 792): host-order record and wire codec.
#pragma once
#include <cstdint>
#include <span>
#include "inet/ip_addr.h"

namespace drx {

constexpr unsigned ICMPLEN = 8;

enum : uint8_t {
    ICMP_ECHO_REPLY = 0, ICMP_DEST_UNREACH = 3, ICMP_QUENCH = 4, ICMP_REDIRECT = 5,
    ICMP_ECHO = 8, ICMP_TIME_EXCEED = 11, ICMP_PARAM_PROB = 12, ICMP_TIMESTAMP = 13,
    ICMP_TIMESTAMP_REPLY = 14, ICMP_INFO_RQST = 15, ICMP_INFO_REPLY = 16, ICMP_TYPES = 17
};
enum : uint8_t {
    ICMP_NET_UNREACH = 0, ICMP_HOST_UNREACH = 1, ICMP_PROT_UNREACH = 2, ICMP_PORT_UNREACH = 3,
    ICMP_FRAG_NEEDED = 4, ICMP_ROUTE_FAIL = 5
};

struct icmp_header {
    uint8_t type = 0;
    uint8_t code = 0;
    uint16_t checksum = 0;    // as received
    uint16_t id = 0;          // echo and timestamp types
    uint16_t seq = 0;
    uint16_t mtu = 0;         // unreachable, fragmentation needed
    ip_addr gateway = 0;      // redirect
    uint8_t pointer = 0;      // parameter problem
};

int icmp_hdr_parse(std::span<const uint8_t> b, icmp_header* h);   // 0, -1 when short
// Writes the 8 bytes with a zero checksum field; the caller sums the message.
unsigned icmp_hdr_emit(const icmp_header& h, std::span<uint8_t> out);

} // namespace drx
