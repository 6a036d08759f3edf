// Framer slots: the byte-stuffed framing of SLIP and KISS serial lines on
// packet buffers, the receive process that turns a line's bytes into
// frames on the network input queue, and the KISS TNC layer on top (ports
// 0 to 15, TNC parameter commands, "param").
#pragma once
#include <cstdint>

#include "drivers/kiss.h"

namespace drx {

struct iface;
struct pktbuf;

constexpr int FRAMER_SLOTS = 5;
constexpr unsigned FRAMER_SEGMENT = 100;   // received frames are built in buffers of this size
// Longest frame taken from a line.  A TNC never sends more than a few
// hundred bytes of AX.25; the floor keeps a peer's large frames working on
// a small-MTU port, the limit keeps a line of garbage without FENDs from
// eating the heap.
constexpr unsigned FRAMER_MIN_MAX_FRAME = 2048;

enum : uint8_t { FRAMER_ESCAPE = 0x01, FRAMER_VJ = 0x02 };

struct framer_slot {
    iface* owner = nullptr;               // the serial interface (KISS: port 0); null when free
    uint8_t framer_flags = 0;             // FRAMER_VJ: TCP header compression on
    pktbuf* rx_frame = nullptr;           // frame being assembled
    pktbuf* rx_tail = nullptr;            // its last buffer
    uint16_t kind = 0;                    // CL_SERIAL_LINE or CL_KISS
    int (*byte_sink)(int serial_slot, pktbuf* bp) = nullptr;                      // queue for sending
    int (*block_source)(int serial_slot, uint8_t* buf, unsigned n) = nullptr;     // bytes, 0 break, -1 end
    void* compress_state = nullptr;       // header compression (SLIP)
    iface* kiss_ports[KISS_PORTS] = {};
    kiss_decoder decoder;
    // Statistics beyond the interface counters.
    uint32_t rx_frames = 0;               // frames handed to the network input queue
    uint32_t rx_oversize = 0;             // frames dropped for passing decoder.max_frame
    uint32_t rx_nobuf = 0;                // frames dropped for want of a buffer
    uint32_t rx_breaks = 0;               // partial frames dropped when the line broke
    uint32_t kiss_data = 0;               // KISS data frames passed to AX.25
    uint32_t kiss_commands = 0;           // KISS frames from the TNC that were not data
    uint32_t kiss_noport = 0;             // KISS frames for a port without an interface
};
extern framer_slot framer_slots[FRAMER_SLOTS];

// First free slot made ready for owner with the given frame kind, or -1.
int framer_take(iface* owner, uint16_t kind, unsigned max_frame);
// Frees what the slot holds (a frame under way, the compression state)
// and makes it free.
void framer_release(int slot);

pktbuf* framer_encode(pktbuf* bp);                  // consumes bp; null when no buffer
pktbuf* framer_decode_byte(framer_slot* fs, uint8_t byte);
// Decodes a block of line bytes and queues every frame it completes.
void framer_input(framer_slot* fs, const uint8_t* in, unsigned n);
// The line broke (link lost): a frame under way is incomplete, drop it.
void framer_line_break(framer_slot* fs);
int framer_raw_send(iface* ifp, pktbuf* bp);        // raw operation of SLIP interfaces
void framer_rx_proc(int slot, void*, void*);        // " rx" process of a serial line
void framer_show(iface* ifp);                       // show operation of serial interfaces

// KISS.
int kiss_raw_send(iface* ifp, pktbuf* bp);
int32_t kiss_param(iface* ifp, int code, int set, int32_t value);
int kiss_attach(int argc, char** argv, void* p);    // "attach kiss ..."
int cmd_param(int argc, char** argv, void* p);      // "param <iface> [<param> [<value>]]"
int param_code_lookup(const char* text);
const char* param_name_of(int code);

// TCP/IP header compression of SLIP lines, defined by the SLIP code.
void* vj_create(int rx_slots, int tx_slots);
void vj_free(void* state);
int vj_uncompress(void* state, pktbuf** bpp);       // new length, <= 0 on error
int vj_remember(void* state, pktbuf** bpp);         // new length, <= 0 on error
int vj_compress(void* state, pktbuf** bpp, int compress_cid);   // packet type 0x40, 0x70 or 0x80
void vj_show(const void* state, int direction);     // counter lines: 0 IN, 1 OUT

} // namespace drx
