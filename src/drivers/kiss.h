// The byte-stuffed framing shared by SLIP (RFC 1055) and KISS TNCs, and the
// KISS command byte.  Pure byte-level code: no processes, no packet buffers,
// so the codec can be tested table by table and fuzzed on its own.  The
// framer slots (framing.h) build packets with it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace drx {

constexpr uint8_t FEND = 0xC0;    // frame end
constexpr uint8_t FESC = 0xDB;    // escape
constexpr uint8_t TFEND = 0xDC;   // FESC TFEND stands for a FEND in the data
constexpr uint8_t TFESC = 0xDD;   // FESC TFESC stands for a FESC in the data

// KISS command codes (low nibble of the command byte; the high nibble is the
// TNC port).  254 and 255 are whole bytes.
enum : uint8_t {
    KISS_DATA = 0, KISS_TXDELAY = 1, KISS_PERSIST = 2, KISS_SLOTTIME = 3, KISS_TXTAIL = 4,
    KISS_FULLDUP = 5, KISS_HARDWARE = 6, KISS_RETURN2 = 254, KISS_RETURN = 255
};
constexpr unsigned KISS_PORTS = 16;

constexpr uint8_t kiss_command_byte(unsigned port, unsigned command) {
    return uint8_t((port & 0x0f) << 4 | (command & 0x0f));
}
constexpr unsigned kiss_port_of(uint8_t command_byte) { return command_byte >> 4; }
constexpr unsigned kiss_command_of(uint8_t command_byte) { return command_byte & 0x0f; }

// Worst case of kiss_stuff for n bytes, and of a whole frame with both FENDs.
constexpr size_t kiss_stuffed_max(size_t n) { return 2 * n; }
constexpr size_t kiss_frame_max(size_t n) { return 2 * n + 2; }

// Escapes n bytes into out (room for kiss_stuffed_max(n)); returns the count
// written.  No FENDs are added, so a frame held in several pieces is
// stuffed piece by piece.
size_t kiss_stuff(const uint8_t* in, size_t n, uint8_t* out);
// A whole frame: FEND, the stuffed bytes, FEND (room for kiss_frame_max(n)).
size_t kiss_encode(const uint8_t* in, size_t n, uint8_t* out);

// Receive side.  The decoder keeps only what must survive between reads:
// a pending escape, the length of the frame under way and whether it is
// being thrown away for being too long.
struct kiss_decoder {
    uint32_t max_frame = 0;   // longest frame accepted; 0: no limit
    uint32_t length = 0;      // bytes of the current frame so far
    bool escape = false;      // the previous byte was FESC
    bool discarding = false;  // current frame overran max_frame; skip to FEND
};

enum class kiss_event : uint8_t {
    more,       // all input consumed, or the output buffer is full
    frame,      // a FEND closed a frame of at least one byte
    oversize,   // the frame passed max_frame: drop what was produced of it
};

struct kiss_step {
    size_t consumed;    // input bytes used
    size_t produced;    // decoded bytes written to out
    kiss_event event;
};

// Decodes from in until a frame ends, the frame turns out too long, the
// input runs out or out is full, whichever comes first.  Empty frames
// (back-to-back FENDs) are skipped; an escape followed by anything but
// TFEND/TFESC keeps that byte, as a TNC would.  After `oversize` the rest of
// that frame is skipped silently up to its FEND.
kiss_step kiss_decode(kiss_decoder& d, const uint8_t* in, size_t n, uint8_t* out, size_t room);

} // namespace drx
