// Hopcheck: the route to a host found with UDP probes of growing
// time-to-live, each answered by the router where it ran out.
#pragma once
#include <cstdint>
#include <span>
#include "inet/ip_addr.h"

namespace drx {

constexpr uint16_t HOP_FIRST_PORT = 33434;

struct hop_settings {
    uint16_t maxttl = 30;      // "Max attempts to reach host"
    uint16_t maxwait = 5;      // seconds per probe
    uint16_t queries = 3;      // probes per time-to-live
    int16_t trace = 0;         // "HOPCHECK tracing"
};
extern hop_settings hop_set;

// Whether an ICMP message (from its type byte on) answers the probe sent
// from port sport to port dport: a time-exceeded in transit, or any
// destination-unreachable, quoting a UDP datagram with those ports.
bool hop_answers_probe(std::span<const uint8_t> icmp, uint16_t sport, uint16_t dport, uint8_t* type,
                       uint8_t* code);

// The mark printed after an unreachable code; `finished` tells whether the
// code ends the trace.
const char* hop_unreach_mark(uint8_t code, bool* finished);

int hop_check(int argc, char** argv);   // "hop check [-n] host"
int cmd_hop(int argc, char** argv, void* p);   // "hop" and its subcommands

} // namespace drx
