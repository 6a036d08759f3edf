// Packet buffers: a packet is a chain of segments (next), a queue is a chain
// of packets (qnext).  Headers are pushed into head room in front of the data.
#pragma once
#include <cstdint>
#include <cstdio>

namespace drx {

struct pktbuf {
    pktbuf* next = nullptr;        // next segment of the same packet
    pktbuf* qnext = nullptr;       // next packet of a queue (first segment only)
    uint16_t capacity = 0;         // size of the data area after this header
    int16_t ref_count = 1;         // users of the data area
    uint8_t flags = 0;             // PKT_* below; first segment of a packet only
    uint8_t pooled = 0;            // a segment of the interrupt pool, lent out
    pktbuf* shared_with = nullptr; // owner of the data of a pkt_dup segment
    uint8_t* data = nullptr;       // first valid byte
    uint16_t length = 0;           // valid bytes at data
    uint8_t* area() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// The transport checksum of this datagram is known good: the driver that
// received it either completed the checksum itself or was told by the host
// that it was verified.  Only a driver sets it, on a frame it has just
// filled; anything that joins or copies packets leaves it clear.
constexpr uint8_t PKT_CSUM_OK = 0x01;
// The TCP checksum field of this datagram holds the sum of the pseudo header
// only, and the sum over the segment is still to be folded in: the host's
// kernel hands over its own segments so, and our TCP leaves it so for an
// interface whose driver has the host finish it (iface::csum_offload).
// Whatever takes such a datagram elsewhere completes it first; the flag
// belongs to the packet and moves with its first segment.
constexpr uint8_t PKT_CSUM_PARTIAL = 0x02;

pktbuf* pktbuf_alloc(unsigned capacity);        // at interrupt time: from the pool
pktbuf* pktbuf_alloc_wait(unsigned capacity);   // never null
pktbuf* pktbuf_free(pktbuf* seg);               // returns seg->next
pktbuf* pkt_free(pktbuf* bp);                   // releases the packet, returns its qnext
void queue_free(pktbuf** q);

uint16_t pkt_length(const pktbuf* bp);
unsigned queue_length(const pktbuf* q);

// n more bytes in front: in the head room of the first segment, or in a new
// segment that keeps PKT_HEAD_ROOM free in front of them.
pktbuf* pkt_push(pktbuf* bp, unsigned n);
// Enough for an IP header with options, the network input header and a
// link header (Ethernet, or AX.25 with a few digipeaters).
constexpr unsigned PKT_HEAD_ROOM = 64 + 48;
unsigned pkt_pull(pktbuf** bpp, void* buf, unsigned n);
int pkt_pull8(pktbuf** bpp);                    // -1 when short
int32_t pkt_pull16(pktbuf** bpp);               // -1 when short
uint32_t pkt_pull32(pktbuf** bpp);              // 0 when short
void pkt_trim(pktbuf** bpp, unsigned n);
void pkt_append(pktbuf** bpp, pktbuf* bp2);
unsigned pkt_dup(pktbuf** result, pktbuf* bp, unsigned offset, unsigned n);
pktbuf* pkt_copy(const pktbuf* bp, unsigned n);
pktbuf* pkt_from_bytes(const void* bytes, unsigned n);
unsigned pkt_to_bytes(pktbuf* bp, void* buf, unsigned n);
void pkt_make_contiguous(pktbuf** bpp);
int pkt_write_file(FILE* f, const pktbuf* bp);
// Copy out without consuming (for decoders and traces).
unsigned pkt_peek(const pktbuf* bp, unsigned offset, void* buf, unsigned n);
// Overwrite n bytes at offset in place (segments not shared); the count written.
unsigned pkt_poke(pktbuf* bp, unsigned offset, const void* buf, unsigned n);

void queue_put(pktbuf** q, pktbuf* bp);
pktbuf* queue_get(pktbuf** q);

// Interrupt buffer pool.
void ibuf_refill();
bool ibuf_refill_wanted();       // would ibuf_refill free or allocate anything?
void ibuf_stats_reset();
unsigned ibuf_pool_count();
// Drivers whose frames or bursts outgrow "ibufsize"/"nibufs" raise the pool
// to this size of segment and count (0, 0: no floor).
void ibuf_set_floor(unsigned size, unsigned count);
extern uint32_t ibuf_fail;
void ibuf_status_line();                        // "Intqlen %u Ibufsize %u Iminfree %u Ibuffail %lu\n"

// Byte-order helpers (big-endian wire order).
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint8_t* put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); return p + 2; }
inline uint8_t* put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
    return p + 4;
}

} // namespace drx
