// AX.25 frames carried in UDP or IP datagrams between nodes: the frame as it
// would go on the air, followed by its 16-bit frame check sequence (the HDLC
// CRC, low byte first), as the common implementations send it.  Pure
// functions on bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "ax25/ax25_addr.h"

namespace drx {

constexpr unsigned AXIP_MIN_FRAME = 2 * AXALEN + 1;   // two addresses and a control byte
constexpr unsigned AXIP_CRC_LEN = 2;

uint16_t axip_crc(std::span<const uint8_t> bytes);     // CRC-16/X.25 (the HDLC FCS)

enum class axip_verdict { ok, too_short, bad_crc, bad_header };

struct axip_decoded {
    axip_verdict verdict = axip_verdict::too_short;
    unsigned frame_len = 0;          // the frame without its CRC
    ax25_header hdr;                 // when ok
};

// Checks one datagram: length, CRC, and an address field that decodes.
axip_decoded axip_decode(std::span<const uint8_t> datagram);

// Appends the CRC of frame[0..len) at frame[len], frame[len+1]; len + 2.
unsigned axip_seal(uint8_t* frame, unsigned len);

// The station a frame is handed to next: the first digipeater that has not
// repeated it, else its destination.
const ax25_addr& axip_next_hop(const ax25_header& h);

} // namespace drx
