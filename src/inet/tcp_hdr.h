// TCP segment header: the host-order record and its RFC 793 wire form.
// Pure codec: it knows nothing of control blocks or timers.
#pragma once
#include <cstdint>
#include <span>

namespace drx {

struct pktbuf;
struct pseudo_header;

enum : uint8_t {
    TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_PSH = 0x08,
    TCP_ACK = 0x10, TCP_URG = 0x20, TCP_CE = 0x40
};
constexpr unsigned TCP_HDR_MIN = 20;
constexpr unsigned TCP_OPT_MAX = 40;
constexpr uint8_t TCP_OPT_EOL = 0, TCP_OPT_NOP = 1, TCP_OPT_MSS = 2;

struct tcp_header {
    uint16_t source = 0;
    uint16_t dest = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint16_t wnd = 0;
    uint16_t checksum = 0;
    uint16_t up = 0;
    uint16_t mss = 0;          // MSS option value, 0 when absent
    uint8_t flags = 0;
    uint8_t optlen = 0;
    uint8_t options[TCP_OPT_MAX] = {};
};

// Header length the record will be written with.
unsigned tcp_header_length(const tcp_header& h);
// Writes the header (checksum field as it is in the record) into out;
// returns its length, or -1 when out is too small.
int tcp_header_emit(const tcp_header& h, std::span<uint8_t> out);
// Reads a header from the front of a segment; returns its length or -1
// (shorter than 20 bytes, header length below 20, options cut short).
int tcp_header_parse(std::span<const uint8_t> seg, tcp_header* h);

// Chain forms.  put: pushes the header in front of data (data may be null)
// and, with a pseudo-header, fills in the checksum (partial: only the
// pseudo header's sum, the datagram marked PKT_CSUM_PARTIAL for the host to
// finish); null on failure (data is freed).  get: pulls the header off the
// chain; header length or -1.
pktbuf* tcp_header_put(const tcp_header& h, pktbuf* data, const pseudo_header* ph, bool partial = false);
int tcp_header_get(tcp_header* h, pktbuf** bpp);

} // namespace drx
