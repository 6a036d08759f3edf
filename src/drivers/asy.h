// The serial port driver: up to six lines, each a receive ring filled by
// the line's readiness handler (our interrupt routine), a transmit process
// sending queued packets block by block, modem-line tracking with CTS flow
// control, and speed and line control through the interface ioctl.  A line
// is a tty device or a TCP connection to a software modem's KISS port; a
// "monitor" process re-opens a line that went away.
#pragma once
#include <cstdint>

#include "platform/serial_line.h"

namespace drx {

struct iface;
struct pktbuf;
struct proc;

constexpr int SERIAL_SLOTS = 6;

enum class link_state : uint8_t { down, connecting, up };

// What the driver knows of one modem line: its level, and whether it
// controls (an output the operator set, an input it follows) or ignores it.
enum : uint8_t {
    LINE_LOW = 0,              // not yet followed or set; low
    LINE_HIGH = 1,             // not yet followed or set; high
    LINE_CONTROLLED_LOW = 2,
    LINE_CONTROLLED_HIGH = 3,
    LINE_IGNORED = 4,          // carrier detect "blind": never follows it
};
inline bool line_controlled(uint8_t st) { return st == LINE_CONTROLLED_LOW || st == LINE_CONTROLLED_HIGH; }
inline bool line_high(uint8_t st) { return st == LINE_HIGH || st == LINE_CONTROLLED_HIGH; }

struct serial_slot {
    iface* ifp = nullptr;                 // owner; null when the slot is free
    uint8_t* rx_buf = nullptr;            // receive ring
    uint16_t rx_size = 0;
    uint16_t rx_write = 0, rx_read = 0;   // indices into rx_buf
    uint16_t rx_count = 0;                // bytes in the ring; its address is the reader's event
    uint16_t rx_high = 0;                 // "sw hi"
    uint32_t rx_dropped = 0;              // "sw over"
    uint16_t wake_char = 0;
    const uint8_t* tx_data = nullptr;     // block being sent
    uint16_t tx_left = 0;
    uint8_t tx_busy = 0;                  // its address is the transmit process's event
    pktbuf* tx_current = nullptr;         // packet whose buffers are being sent
    pktbuf* send_queue = nullptr;
    uint16_t base_port = 0;               // COM base address when one was given
    uint16_t irq = 0;
    uint32_t speed = 0;
    uint8_t is_16550a = 0;
    uint8_t last_msr = 0;                 // modem lines (LINE_* bits) at the last change
    uint8_t dtr_state = LINE_LOW, rts_state = LINE_LOW, cts_state = LINE_LOW, rlsd_state = LINE_LOW;   // LINE_* states
    uint8_t chain = 0;
    uint32_t fifo_timeouts = 0;
    uint32_t rx_ints = 0, tx_ints = 0;
    uint32_t rx_chars = 0, tx_chars = 0;
    uint32_t hw_overruns = 0;
    uint32_t rx_burst_high = 0;           // "hw hi"
    uint32_t ms_ints = 0;
    uint32_t thre_timeouts = 0;

    // The Linux line under the slot.
    line_address addr;
    line_identity line_id;                // which device the line was opened on
    char addr_text[128] = {};             // as given at attach, for asystat
    int fd = -1;
    link_state link = link_state::down;   // its address is the monitor's event
    uint8_t has_modem = 0;                // the line has modem lines (TIOCM)
    uint8_t rx_enabled = 1;               // cleared by "Down"
    uint8_t rx_paused = 0;                // ring full on a TCP line: reading stopped
    uint8_t rx_break = 0;                 // the line broke; rx_break_left bytes precede it
    uint16_t rx_break_left = 0;
    unsigned watch = 0;                   // FD_* events asked of the idle loop
    uint8_t mcr = 0;                      // LINE_DTR | LINE_RTS as we set them
    uint32_t link_drops = 0, reconnects = 0, tx_discarded = 0;
    char down_reason[96] = {};
};
extern serial_slot serial_slots[SERIAL_SLOTS];
extern uint8_t fifo_control;

int serial_queue_frame(int slot, pktbuf* bp);       // 0, -1 for a bad slot
int serial_read_char(int slot);                      // byte, or -1 when interrupted
// Up to n received bytes (waits while none); 0 once when the line broke
// since the last call (a frame under way is incomplete), -1 when interrupted.
int serial_read_block(int slot, uint8_t* buf, unsigned n);
int serial_set_speed(int slot, uint32_t speed);
int32_t serial_param(iface* ifp, int code, int set, int32_t value);
void serial_tick();
// The modem-status interrupt: the line's modem inputs (LINE_CTS, LINE_DCD,
// LINE_RI, LINE_DSR) changed to `lines`.  The tick calls it for lines with
// modem control; tests call it to play a TNC's handshake.
void serial_modem_event(int slot, unsigned lines);

int asy_attach(int argc, char** argv, void* p);      // "attach asy ..."
void asy_print_status();                             // the "asystat" lines of every port
// Text and a CR sent on the port of ifp: 0, -1 without memory or when the
// port refuses, -2 when ifp is no serial port.
int asy_comm(iface* ifp, const char* text);

} // namespace drx
