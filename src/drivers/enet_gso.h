// Frames as a host's TAP hands them over with offload on: a transport
// checksum left to complete, or one TCP/IPv4 super-frame standing for many
// segments.  Our IP and TCP see only ordinary frames with good checksums.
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

// Receives one cut segment as its headers (Ethernet, IP, TCP, fixed up) and
// its payload; returns false to stop the cutting (no buffer left).
using enet_segment_sink = bool (*)(void* arg, const uint8_t* hdr, unsigned hlen, const uint8_t* data,
                                   unsigned dlen);

// Cuts an Ethernet/IPv4/TCP super-frame of n bytes into segments of at most
// mss payload bytes (fewer when a segment would outgrow max_frame): sequence numbers, IP identification, lengths and both
// checksums are set per segment, FIN and PSH stay on the last one and CWR
// (with ecn) on the first.  Returns the number of segments handed to sink,
// or -1 when the frame is not a well-formed TCP/IPv4 frame.
int enet_tso_split(const uint8_t* frame, unsigned n, unsigned mss, unsigned max_frame, bool ecn, enet_segment_sink sink,
                   void* arg);

} // namespace drx
