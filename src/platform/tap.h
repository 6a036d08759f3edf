// TAP devices: the Ethernet controllers of drx.  Frames are whole Ethernet II
// frames without the FCS, read and written one per call.
#pragma once
#include <cstdint>

namespace drx {

// Opens the TAP device `name`, attaching to it when it exists and creating
// it (non-persistent, single queue, no packet information) when it does not.
// The kernel's side address goes to kernel_mac.  Returns a non-blocking file
// descriptor, or -1 with a one-line reason in err.
int tap_open(const char* name, uint8_t kernel_mac[6], char* err, unsigned errlen);
// One frame into buf; its length, 0 when none is waiting, -1 on a hard error.
int tap_read(int fd, uint8_t* buf, unsigned n);
// One frame; 0, or -1 when the device would not take it.
int tap_write(int fd, const uint8_t* buf, unsigned n);
void tap_close(int fd);

} // namespace drx
