// AX.25 addresses and frame headers: the on-air form of a callsign, its text
// form, and the codec for the address field in front of every frame.  Pure
// functions on byte spans; nothing here knows of processes or timers.
#pragma once
#include <cstdint>
#include <span>

namespace drx {

struct pktbuf;

constexpr int AXALEN = 7;        // bytes of one address
constexpr int MAXDIGIS = 7;      // digipeaters in a path
constexpr int AX25_MAX_HEADER = AXALEN * (2 + MAXDIGIS);

// Bits of the SSID byte (byte 6).
enum : uint8_t { AX_E = 0x01, AX_SSID = 0x1e, AX_RESERVED = 0x60, AX_CR = 0x80, AX_REPEATED = 0x80 };

struct ax25_addr {
    uint8_t b[AXALEN] = {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x60};
    const uint8_t* data() const { return b; }
    uint8_t* data() { return b; }
    int ssid() const { return (b[6] & AX_SSID) >> 1; }
};

enum : uint16_t { AX_CR_UNKNOWN = 0, AX_COMMAND = 1, AX_RESPONSE = 2 };

struct ax25_header {
    ax25_addr dest;
    ax25_addr source;
    ax25_addr digis[MAXDIGIS];
    uint16_t ndigis = 0;
    uint16_t nextdigi = 0;       // digipeaters that have repeated the frame
    uint16_t cmdrsp = AX_CR_UNKNOWN;
};

// Control field values (poll/final clear).
enum : uint8_t {
    AX_PF = 0x10,
    AX_I = 0x00, AX_RR = 0x01, AX_RNR = 0x05, AX_REJ = 0x09,
    AX_UI = 0x03, AX_DM = 0x0f, AX_SABM = 0x2f, AX_DISC = 0x43, AX_UA = 0x63, AX_FRMR = 0x87
};

// Protocol identifiers.
enum : uint8_t { PID_IP = 0xcc, PID_ARP = 0xcd, PID_NO_L3 = 0xf0, PID_SEGMENT = 0x08 };

// Group addresses: QST-0, NODES-0, MAIL-0, ID-0, in that order.
constexpr int AX_NMULTICAST = 4;
extern const ax25_addr ax25_multicast_table[AX_NMULTICAST];
enum { MC_QST = 0, MC_NODES = 1, MC_MAIL = 2, MC_ID = 3 };

// Text form.  parse: 0, or -1 for empty/null text, a callsign over 6
// characters or an SSID outside 0..15.
int ax25_parse_call(ax25_addr* out, const char* text);
int ax25_parse_call(uint8_t* out, const char* text);
char* ax25_format_call(char* buf, const uint8_t* addr);   // buf of at least 10
inline char* ax25_format_call(char* buf, const ax25_addr& a) { return ax25_format_call(buf, a.b); }
// The interface-type form of ax25_parse_call (0 or -1).
int ax25_scan_call(uint8_t* buf, const char* text);

// Same station: callsign bytes and SSID bits; the other bits are ignored.
bool ax25_addr_equal(const uint8_t* a, const uint8_t* b);
inline bool ax25_addr_equal(const ax25_addr& a, const ax25_addr& b) { return ax25_addr_equal(a.b, b.b); }
// Callsign bytes only (any SSID).
bool ax25_call_equal(const uint8_t* a, const uint8_t* b);
bool ax25_is_blank(const ax25_addr& a);
int ax25_multicast_index(const ax25_addr& a);   // index in the table, or -1

int ax25_frame_type(uint8_t control);
inline bool ax25_is_i(uint8_t c) { return (c & 1) == 0; }
inline bool ax25_is_s(uint8_t c) { return (c & 3) == 1; }
inline bool ax25_is_u(uint8_t c) { return (c & 3) == 3; }
inline int ax25_ns(uint8_t c) { return (c >> 1) & 7; }
inline int ax25_nr(uint8_t c) { return (c >> 5) & 7; }
const char* ax25_frame_name(uint8_t control);   // "I", "RR", ... "?" for unknown

// Codec on bytes.  decode → addresses taken (2..9), or -1 for a malformed
// field; *consumed, when given, is the byte count.  encode → bytes written
// or -1 (too many digipeaters, no room).
int ax25_header_decode(std::span<const uint8_t> in, ax25_header* hdr, int* consumed = nullptr);
inline int ax25_header_size(const ax25_header& h) { return AXALEN * (2 + h.ndigis); }
int ax25_header_encode(const ax25_header& hdr, std::span<uint8_t> out);

// The same on packets: put pushes the encoded header in front (null when
// ndigis >= 8 or no room; the packet is then freed); get pulls it off.
pktbuf* ax25_header_put(const ax25_header* hdr, pktbuf* bp);
int ax25_header_get(ax25_header* hdr, pktbuf** bpp);

} // namespace drx
