// ICMP: echo answers, received errors passed to transports, the error
// messages IP asks for, and the counters and settings of "icmp".
#pragma once
#include <cstdint>
#include "inet/icmp_hdr.h"
#include "inet/ip_hdr.h"

namespace drx {

struct pktbuf;
struct iface;

enum : int {
    icmpInMsgs = 1, icmpInErrors, icmpInDestUnreachs, icmpInTimeExcds, icmpInParmProbs,
    icmpInSrcQuenchs, icmpInRedirects, icmpInEchos, icmpInEchoReps, icmpInTimestamps,
    icmpInTimestampReps, icmpInAddrMasks, icmpInAddrMaskReps, icmpOutMsgs, icmpOutErrors,
    icmpOutDestUnreachs, icmpOutTimeExcds, icmpOutParmProbs, icmpOutSrcQuenchs,
    icmpOutRedirects, icmpOutEchos, icmpOutEchoReps, icmpOutTimestamps, icmpOutTimestampReps,
    icmpOutAddrMasks, icmpOutAddrMaskReps, ICMP_MIB_COUNT = icmpOutAddrMaskReps
};
extern int32_t icmp_mib[ICMP_MIB_COUNT + 1];
extern const char* const icmp_mib_names[ICMP_MIB_COUNT + 1];

extern int16_t echo_accept;     // "ICMP echo response accept"
extern int16_t icmp_trace;      // 0, 1 or 2

// Sends an error about the offending datagram (its header and the data after
// it, which stays the caller's).  The argument is the MTU for fragmentation
// needed, the pointer for a parameter problem, the gateway for a redirect.
int icmp_send_error(const ip_header* ip, const pktbuf* data, uint8_t type, uint8_t code, uint32_t arg);

pktbuf* icmp_header_put(const icmp_header* h, pktbuf* data);   // header + checksum in front
int icmp_header_get(icmp_header* h, pktbuf** bpp);               // consumes 8 bytes; -1 when short

// Received ICMP errors about TCP segments go to TCP (a stand-in ignores them
// until TCP is built).  data starts at the offending transport header.
void tcp_icmp_input(ip_addr icmp_source, ip_addr source, ip_addr dest, uint8_t type,
                    uint8_t code, pktbuf** data);

// The names of a type and of a code within it, as the trace shows them (the
// number when there is no name); static buffers.
const char* icmp_type_name(uint8_t type);
const char* icmp_code_name(uint8_t type, uint8_t code);

} // namespace drx
