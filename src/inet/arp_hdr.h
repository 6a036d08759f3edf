// ARP packet (RFC 826): host-order record and wire codec.
#pragma once
#include <cstdint>
#include <span>
#include "inet/ip_addr.h"

namespace drx {

constexpr unsigned ARP_FIXED = 8;      // hardware, protocol, lengths, opcode
constexpr unsigned ARP_MAXHW = 16;     // room for a hardware address

enum : uint16_t { ARP_REQUEST = 1, ARP_REPLY = 2, REVARP_REQUEST = 3, REVARP_REPLY = 4 };

struct arp_packet {
    uint16_t hardware = 0;
    uint16_t protocol = 0;
    uint8_t hwalen = 0;
    uint8_t prolen = 0;
    uint16_t opcode = 0;
    uint8_t shwaddr[ARP_MAXHW] = {};
    ip_addr sprotaddr = 0;
    uint8_t thwaddr[ARP_MAXHW] = {};
    ip_addr tprotaddr = 0;
    bool complete = false;   // the addresses were present and read
};

// Reads the fixed fields; the addresses only when hwalen is at most 16,
// prolen is 4 and the packet holds them (then complete is set).
// Returns -1 when even the fixed part is missing.
int arp_parse(std::span<const uint8_t> b, arp_packet* a);
unsigned arp_wire_length(const arp_packet& a);
unsigned arp_emit(const arp_packet& a, std::span<uint8_t> out);   // 0 when out is short

} // namespace drx
