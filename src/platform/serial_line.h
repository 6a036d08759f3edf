// Serial lines as Linux offers them to the serial driver: tty devices (a USB
// TNC, a pty, a classic COM port) opened raw with termios, or a TCP
// connection to the KISS port of a software modem.  The driver sees a small
// handle and these operations; it never includes a system header.
#pragma once
#include <cstdint>

namespace drx {

enum class line_kind : uint8_t { device, tcp };

struct line_address {
    line_kind kind = line_kind::device;
    char path[128] = {};        // device: the file to open
    char host[128] = {};        // tcp: host name or dotted address
    uint16_t port = 0;          // tcp: port number
    uint16_t com_base = 0;      // the COM base address when one was given (0x3f8 ...)
};

// The address field of "attach asy": a device path ("/dev/ttyUSB0",
// "/dev/pts/3"), a classic COM base address 0x3f8, 0x2f8, 0x3e8 or 0x2e8
// (taken as /dev/ttyS0 to /dev/ttyS3, any case, "0x" optional), or
// "host:port".  0, or -1 with line_error() saying why.
int line_parse_address(const char* text, line_address* a);

// Modem lines, numbered like the UART's modem control (out) and modem
// status (in) bits so the driver keeps its own vocabulary.
enum : unsigned {
    LINE_DTR = 0x01, LINE_RTS = 0x02,                               // outputs
    LINE_CTS = 0x10, LINE_DSR = 0x20, LINE_RI = 0x40, LINE_DCD = 0x80 // inputs
};

// Which device a line was opened on, kept by the driver across reopens.
// A pty's number is given to the next pty made once its master closes, so
// after a hang-up the same "/dev/pts/N" may be somebody's shell or another
// program's TNC line.  A reopen takes a pty only when it is the one opened
// before, or when the path is a symbolic link made again since (a modem
// program started again under the same link name).  Other devices (a USB
// TNC plugged in again gets a new node) are taken as they come.
struct line_identity {
    bool known = false;
    uint64_t rdev = 0;
    int64_t ctime_ns = 0;           // a pty's node is made with the pty
    bool via_link = false;          // the path given was a symbolic link
    uint64_t link_ino = 0;
    int64_t link_ctime_ns = 0;
};

// Opens a device raw (8N1, no echo, no line discipline processing, no
// software flow control), non-blocking, with the modem lines left as found.
// What the device was set to is saved and put back by line_close.  With
// an identity, a reopen refuses another pty (see above) and the identity
// is updated on success.  Returns the handle or -1.
int line_open_device(const char* path, line_identity* id = nullptr);
// Starts a non-blocking connection; *in_progress tells whether the caller
// must wait for writability and then call line_connect_finish.  Returns
// the handle or -1 (name not found, refused at once ...).
int line_connect_tcp(const char* host, uint16_t port, int* in_progress);
int line_connect_finish(int h);      // 0 connected, -1 failed (handle still to be closed)

// Non-blocking transfer: a count (0: nothing now), or -1 when the line is
// gone (hang-up, reset, unplugged); line_error() tells why.
int line_read(int h, uint8_t* buf, unsigned n);
int line_write(int h, const uint8_t* buf, unsigned n);

bool line_is_tty(int h);
// Line speed in bit/s; 0 on success (and on a line that has no speed, such
// as a socket), -1 when the device refuses it.
int line_set_speed(int h, uint32_t bps);
// Modem lines as LINE_* bits, or -1 when the line has none (pty, socket).
int line_modem_get(int h);
int line_modem_set(int h, unsigned bits, bool on);
// Hardware RTS/CTS flow control in the kernel's tty layer.
int line_set_rtscts(int h, bool on);
// Receive overruns counted by the UART driver since open; -1 when the
// device does not count them.
int64_t line_overruns(int h);
// 1 when the device reports a 16550A-class UART with FIFOs, 0 otherwise.
int line_has_fifo(int h);

// Whether a device path exists again (after an unplug).
bool line_device_present(const char* path);
// Whether two device paths name the same device (symlinks, /dev/serial/
// by-id names and the like resolved).
bool line_same_device(const char* a, const char* b);

// Restores what line_open_device saved, then closes.
void line_close(int h);

// Text of the last failure of these calls (static buffer).
const char* line_error();

} // namespace drx
