// TAP devices: the Ethernet controllers of drx.  Frames are whole Ethernet II
// frames without the FCS, read and written one per call.  With offload on,
// the kernel may hand over one TCP super-frame that stands for many
// segments, and frames whose transport checksum is left to the reader.
#pragma once
#include <cstdint>

namespace drx {

// Opens the TAP device `name`, attaching to it when it exists and creating
// it (non-persistent, single queue, no packet information) when it does not.
// The kernel's side address goes to kernel_mac.  Returns a non-blocking file
// descriptor, or -1 with a one-line reason in err.
// With offload non-null the device is asked for checksum and TCP
// segmentation offload (unless DRX_TAP_OFFLOAD=0 in the environment);
// *offload tells whether frames carry the offload header, and that flag is
// passed to tap_read and tap_write.
int tap_open(const char* name, uint8_t kernel_mac[6], char* err, unsigned errlen,
             bool* offload = nullptr);

// What the kernel says about a frame it read.
enum : uint8_t { TAP_GSO_NONE = 0, TAP_GSO_TCP4 = 1, TAP_GSO_OTHER = 2 };
struct tap_frame_info {
    bool csum_partial = false;   // the checksum at csum_start + csum_offset is to be completed
    uint16_t csum_start = 0, csum_offset = 0;
    bool csum_valid = false;     // the kernel verified the transport checksum
    uint8_t gso = TAP_GSO_NONE;  // a super-frame: cut it into gso_size payloads
    bool gso_ecn = false;        // CWR belongs to the first segment only
    uint16_t gso_size = 0;
};
// One frame into buf; its length, 0 when none is waiting, -1 on a hard error.
int tap_read(int fd, bool offload, uint8_t* buf, unsigned n, tap_frame_info* info);
inline int tap_read(int fd, uint8_t* buf, unsigned n) {
    tap_frame_info info;
    return tap_read(fd, false, buf, n, &info);
}
// One frame gathered from pieces, with complete checksums; 0, or -1 when
// the device would not take it.
struct tap_piece {
    const uint8_t* data;
    unsigned length;
};
// A TCP/IPv4 super-frame for the kernel to take whole: segments of
// gso_size payload bytes behind hdr_len bytes of headers; the TCP checksum
// field holds the pseudo-header sum only.
struct tap_gso {
    uint16_t gso_size;
    uint16_t hdr_len;
    uint16_t csum_start, csum_offset;
};
int tap_write(int fd, bool offload, const tap_piece* pieces, unsigned count, const tap_gso* gso = nullptr);
inline int tap_write(int fd, const uint8_t* buf, unsigned n) {
    tap_piece p{buf, n};
    return tap_write(fd, false, &p, 1);
}
void tap_close(int fd);

} // namespace drx
