// AX.25 interfaces whose "radio" is the Internet: each frame goes in a UDP
// datagram (axudp) or straight in an IP datagram of protocol 93 (axip) to
// the host that a per-interface table gives for the frame's next station.
// Routing, digipeating, heard lists and connections run over them exactly
// as over a radio port; only the last step differs.
#pragma once
#include <cstdint>

#include "ax25/ax25_addr.h"
#include "kernel/timer.h"

namespace drx {

struct iface;

constexpr int AXIP_SLOTS = 8;             // interfaces of these kinds
constexpr int AXIP_ENTRIES = 64;          // table rows per interface
constexpr uint16_t AXUDP_DEFAULT_PORT = 10093;
constexpr int AXIP_PROTOCOL = 93;         // RFC 1226

struct axip_entry {
    bool used = false;
    bool wildcard = false;     // "*": frames for stations with no row of their own
    bool dynamic = false;      // frames from the callsign update host and port (NAT)
    bool learned = false;      // made by a stranger's frame; the oldest gives way
    ax25_addr call;
    uint32_t host = 0;         // 0 while a dynamic row has heard nothing
    uint16_t port = 0;
    uint16_t keepalive_s = 0;  // 0: none
    timer keepalive;
    uint32_t frames_in = 0, frames_out = 0;
    int32_t last_heard = -1;   // sec_clock of the last frame, -1 never
    uint32_t made = 0;         // order of creation, for eviction
};

struct axip_slot {
    iface* ifp = nullptr;
    bool raw_ip = false;       // axip (protocol 93) rather than axudp
    int fd = -1;
    uint16_t local_port = 0;
    bool refuse_strangers = true;
    axip_entry entries[AXIP_ENTRIES];
    // Interface counters.
    uint32_t frames_in = 0, frames_out = 0, crc_errors = 0, bad_frames = 0;
    uint32_t unknown_senders = 0, no_route = 0, send_errors = 0, oversize = 0, no_buffer = 0;
};
extern axip_slot axip_slots[AXIP_SLOTS];

int attach_axudp(int argc, char** argv, void* p);   // "attach axudp <name> <local-port> <mtu>"
int attach_axip(int argc, char** argv, void* p);    // "attach axip <name> <mtu>"
axip_slot* axip_slot_of(const iface* ifp);          // null for other interfaces

// Table rows: 0, or -1 with a message printed.
int axip_add(axip_slot* s, const char* call, uint32_t host, uint16_t port, bool dynamic, uint16_t keepalive_s);
int axip_drop(axip_slot* s, const char* call);
// The datagram handler's work on one datagram, apart from the socket, so a
// test or a fuzzer drives it directly.
void axip_input(axip_slot* s, const uint8_t* data, unsigned len, uint32_t from, uint16_t from_port);

int cmd_axip(int argc, char** argv, void* p);       // "axip <iface> ..."

} // namespace drx
