// Frames as a host's TAP hands them over with offload on: a transport
// checksum left to complete, or one TCP/IPv4 super-frame standing for many
// segments.  Our IP and TCP see only ordinary frames; a TCP checksum the
// host vouched for may stay partial (PKT_CSUM_PARTIAL) until it is needed.
#pragma once
#include <cstdint>

namespace drx {

// Ones-complement sum of n bytes, added to sum (not folded, not inverted).
uint64_t enet_sum(const uint8_t* p, unsigned n, uint64_t sum);
uint16_t enet_fold(uint64_t sum);

// Completes a partial checksum: the 16 bits at start + offset hold the sum
// of the pseudo-header; the sum from start to the end goes there, inverted.
// False when the positions lie outside the frame.
bool enet_csum_complete(uint8_t* frame, unsigned n, unsigned start, unsigned offset);
// Whether a checksum completed at start + offset is the TCP checksum of an
// unfragmented TCP/IPv4 frame, so that the segment needs no second check.
bool enet_csum_covers_tcp4(const uint8_t* frame, unsigned n, unsigned start, unsigned offset);

// Receives one cut segment as its headers (Ethernet, IP, TCP, fixed up) and
// its payload; returns false to stop the cutting (no buffer left).
using enet_segment_sink = bool (*)(void* arg, const uint8_t* hdr, unsigned hlen, const uint8_t* data,
                                   unsigned dlen);

// Cuts an Ethernet/IPv4/TCP super-frame of n bytes into segments of at most
// mss payload bytes (fewer when a segment would outgrow max_frame): sequence
// numbers, IP identification, lengths and both checksums are set per
// segment, FIN and PSH stay on the last one and CWR (with ecn) on the first.
// With partial the TCP checksum field of each segment holds the pseudo-header
// sum only, as the host's own frames do, and the payload is not summed.
// Returns the number of segments handed to sink, or -1 when the frame is not
// a well-formed TCP/IPv4 frame.
int enet_tso_split(const uint8_t* frame, unsigned n, unsigned mss, unsigned max_frame, bool ecn, enet_segment_sink sink,
                   void* arg, bool partial = false);

// Joining our own segments for an offloading TAP.  A frame that may start a
// super-frame: a TCP/IPv4 segment with data, ACK set and no SYN, FIN, RST
// or URG; its header length and payload length, or 0 when it may not.
struct enet_tso_start {
    unsigned hlen = 0;       // Ethernet + IP + TCP headers
    unsigned ip_hlen = 0;
    unsigned payload = 0;
};
bool enet_tso_can_start(const uint8_t* f, unsigned n, enet_tso_start* st);
// Whether frame g (n bytes, at least st.hlen of them given) continues the
// super-frame whose first headers are at first and whose payload so far is
// joined bytes: the same headers but for the IP length, identification and
// checksum, and the TCP sequence (first's plus joined), checksum, PSH, and
// an acknowledgement that did not go back and a window (the caller copies
// the latest of both into the first headers).
bool enet_tso_continues(const uint8_t* first, const enet_tso_start& st, unsigned joined,
                        const uint8_t* g, unsigned n);
// Makes the headers at f describe the super-frame of total bytes: the IP
// length and checksum, PSH when the last part had it, and in the TCP
// checksum field the pseudo-header sum the kernel finishes per segment.
void enet_tso_finish(uint8_t* f, const enet_tso_start& st, unsigned total, bool psh);

// Whether frame b makes the earlier frame a needless: both bare
// acknowledgements (ACK alone, no data) of the same TCP connection, b's
// acknowledging more.  Acknowledgements are cumulative, so only the later
// needs to go; a duplicate (the same number, a loss signal) never matches.
// a and b hold at least the headers (an bytes and bn bytes of frames of
// alen and blen).
bool enet_ack_superseded(const uint8_t* a, unsigned an, unsigned alen, const uint8_t* b, unsigned bn,
                         unsigned blen);

} // namespace drx
