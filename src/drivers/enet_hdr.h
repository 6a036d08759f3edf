// Ethernet II frame header and the text form of 48-bit addresses.
#pragma once
#include <cstdint>
#include <span>

namespace drx {

constexpr unsigned EADDR_LEN = 6;
constexpr unsigned ETHERLEN = 14;        // destination, source, type
constexpr unsigned ETHER_MIN = 60;       // shortest frame on the wire, without FCS
constexpr unsigned ETHER_MAX = 1514;     // longest frame, without FCS

enum : uint16_t { ETHERTYPE_IP = 0x0800, ETHERTYPE_ARP = 0x0806, ETHERTYPE_REVARP = 0x8035 };

extern const uint8_t ether_bcast[EADDR_LEN];

struct ether_header {
    uint8_t dest[EADDR_LEN] = {};
    uint8_t source[EADDR_LEN] = {};
    uint16_t type = 0;
};

int ether_parse(std::span<const uint8_t> b, ether_header* h);     // 0, -1 when short
unsigned ether_emit(const ether_header& h, std::span<uint8_t> out);

// "%02x:%02x:%02x:%02x:%02x:%02x"; buf holds at least 18 bytes.
char* enet_format(char* buf, const uint8_t* addr);
// Up to six hexadecimal numbers separated by ':' (a leading 0x allowed);
// stops at the first number not followed by ':'.  Returns 0, -1 for null text.
int enet_scan(uint8_t* addr, const char* text);

} // namespace drx
