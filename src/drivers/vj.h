// TCP/IP header compression for serial lines (RFC 1144): per line, 16
// connection slots each way holding the last headers seen, so that a data
// segment usually travels with a few bytes of header instead of 40.
#pragma once
#include <cstdint>

namespace drx {

// Packet types, carried in the top bits of the first byte on the line.
enum : uint8_t { VJ_TYPE_IP = 0x40, VJ_TYPE_UNCOMPRESSED = 0x70, VJ_TYPE_COMPRESSED = 0x80 };

// Bits of the change mask.
enum : uint8_t {
    VJ_NEW_C = 0x40, VJ_NEW_I = 0x20, VJ_PUSH = 0x10, VJ_NEW_S = 0x08,
    VJ_NEW_A = 0x04, VJ_NEW_W = 0x02, VJ_NEW_U = 0x01,
    VJ_SPECIAL_I = VJ_NEW_S | VJ_NEW_W | VJ_NEW_U,               // echoed interactive traffic
    VJ_SPECIAL_D = VJ_NEW_S | VJ_NEW_A | VJ_NEW_W | VJ_NEW_U,    // one-way data transfer
    VJ_SPECIALS = 0x0F
};

constexpr int VJ_SLOTS = 16;
constexpr int VJ_MAX_HDR = 128;    // IP header plus TCP header, options included

struct vj_slot {
    uint8_t hdr[VJ_MAX_HDR];
    uint16_t hlen = 0;             // bytes of hdr in use
    uint8_t id = 0;
};

struct vj_state {
    vj_slot tx[VJ_SLOTS];
    vj_slot rx[VJ_SLOTS];
    uint8_t order[VJ_SLOTS];       // send slots, most recently used first
    int tx_slots = VJ_SLOTS, rx_slots = VJ_SLOTS;
    uint8_t last_sent = 255;       // none yet
    uint8_t last_recv = 255;
    bool toss = false;             // discard compressed packets until an uncompressed one
    // Send side.
    uint32_t sent_not_tcp = 0, sent_as_is = 0, sent_uncompressed = 0, sent_compressed = 0;
    uint32_t searches = 0, misses = 0;
    // Receive side.
    uint32_t recv_uncompressed = 0, recv_compressed = 0, recv_bad = 0, recv_tossed = 0;
};

void vj_init(vj_state* st, int rx_slots, int tx_slots);

// Compress the datagram in buf (len bytes, capacity cap) in place.  Returns
// the packet type and sets *newlen; for compressed packets the new header is
// written in front of the data at buf + *offset (the caller sends from there).
int vj_compress_bytes(vj_state* st, uint8_t* buf, unsigned len, unsigned* offset, unsigned* newlen,
                      bool compress_cid);

// Expand a compressed packet: in holds the compressed header and data; the
// rebuilt datagram goes to out (capacity cap).  Returns its length, or 0 or
// less when the packet is dropped (counted).
int vj_uncompress_bytes(vj_state* st, const uint8_t* in, unsigned len, uint8_t* out, unsigned cap);

// An uncompressed-TCP packet (first byte already masked back to IP, slot
// number in the protocol field): remember its headers and restore the field.
int vj_remember_bytes(vj_state* st, uint8_t* buf, unsigned len);

} // namespace drx

