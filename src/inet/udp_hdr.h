// UDP header (RFC 768): host-order record and wire codec.
#pragma once
#include <cstdint>
#include <span>

namespace drx {

constexpr unsigned UDPLEN = 8;

struct udp_header {
    uint16_t source = 0;
    uint16_t dest = 0;
    uint16_t length = 0;      // header + data
    uint16_t checksum = 0;    // 0: the sender computed none
};

int udp_hdr_parse(std::span<const uint8_t> b, udp_header* h);     // 0, -1 when short
unsigned udp_hdr_emit(const udp_header& h, std::span<uint8_t> out);

} // namespace drx
