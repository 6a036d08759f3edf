#include "platform/tap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace drx {

namespace {
// Closes the descriptor unless it is released: no error path leaks it.
struct fd_guard {
    int fd;
    ~fd_guard() { if (fd >= 0) ::close(fd); }
    int release() { int f = fd; fd = -1; return f; }
};

// The header in front of every frame once IFF_VNET_HDR is on (the kernel's
// virtio_net_hdr, in host byte order; its header file does not compile as
// C++).
struct virtio_net_hdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_F_DATA_VALID = 2;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

bool iface_exists(const char* name) {
    char path[64];
    snprintf(path, sizeof path, "/sys/class/net/%s", name);
    struct stat st;
    return stat(path, &st) == 0;
}
}

int tap_open(const char* name, uint8_t kernel_mac[6], char* err, unsigned errlen, bool* offload) {
    const char* env = getenv("DRX_TAP_OFFLOAD");
    bool want_offload = offload && !(env && strcmp(env, "0") == 0);
    if (offload) *offload = false;
    if (!name || !*name || strlen(name) >= IFNAMSIZ || strchr(name, '/')) {
        snprintf(err, errlen, "Bad TAP device name %s\n", name ? name : "");
        return -1;
    }
    bool existed = iface_exists(name);
    fd_guard tun{::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC)};
    if (tun.fd < 0) {
        int e = errno;
        if ((e == EACCES || e == EPERM) && !existed)
            snprintf(err, errlen, "Can't create TAP device %s: needs CAP_NET_ADMIN (/dev/net/tun: %s)\n",
                     name, strerror(e));
        else
            snprintf(err, errlen, "Can't attach TAP device %s: /dev/net/tun: %s\n", name, strerror(e));
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = short(IFF_TAP | IFF_NO_PI | (want_offload ? IFF_VNET_HDR : 0));
    memcpy(ifr.ifr_name, name, strlen(name));   // shorter than IFNAMSIZ, checked above
    if (ioctl(tun.fd, TUNSETIFF, &ifr) < 0) {
        int e = errno;
        if (e == EPERM && !existed)
            snprintf(err, errlen, "Can't create TAP device %s: needs CAP_NET_ADMIN\n", name);
        else if (e == EPERM)
            snprintf(err, errlen, "Can't attach TAP device %s: not its owner and no CAP_NET_ADMIN\n", name);
        else if (e == EINVAL || e == EBUSY)
            snprintf(err, errlen, "Can't attach %s: not a free TAP device (%s)\n", name, strerror(e));
        else
            snprintf(err, errlen, "Can't attach TAP device %s: %s\n", name, strerror(e));
        return -1;
    }
    if (want_offload) {
        // The plain header (no merged buffers); checksum and TCP/IPv4
        // segmentation, so that one read carries many segments.  When the
        // kernel refuses, frames still carry the header, without offload.
        int hsz = int(sizeof(virtio_net_hdr));
        ioctl(tun.fd, TUNSETVNETHDRSZ, &hsz);
        ioctl(tun.fd, TUNSETOFFLOAD, (unsigned long)(TUN_F_CSUM | TUN_F_TSO4));
        *offload = true;
    }
    // The kernel's side address: ours is derived from it.
    memset(kernel_mac, 0, 6);
    fd_guard sk{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    struct ifreq hw;
    memset(&hw, 0, sizeof hw);
    memcpy(hw.ifr_name, ifr.ifr_name, IFNAMSIZ);
    if (sk.fd >= 0 && ioctl(sk.fd, SIOCGIFHWADDR, &hw) == 0)
        memcpy(kernel_mac, hw.ifr_hwaddr.sa_data, 6);
    return tun.release();
}

int tap_read(int fd, bool offload, uint8_t* buf, unsigned n, tap_frame_info* info) {
    *info = tap_frame_info{};
    virtio_net_hdr vh;
    iovec iov[2] = {{&vh, sizeof vh}, {buf, n}};
    for (;;) {
        ssize_t r = offload ? ::readv(fd, iov, 2) : ::read(fd, buf, n);
        if (r >= 0 && !offload) return int(r);
        if (r >= 0) {
            if (size_t(r) < sizeof vh) return -1;
            if (vh.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
                info->csum_partial = true;
                info->csum_start = vh.csum_start;
                info->csum_offset = vh.csum_offset;
            }
            info->csum_valid = (vh.flags & VIRTIO_NET_HDR_F_DATA_VALID) != 0;
            uint8_t g = vh.gso_type & uint8_t(~VIRTIO_NET_HDR_GSO_ECN);
            if (g == VIRTIO_NET_HDR_GSO_TCPV4) info->gso = TAP_GSO_TCP4;
            else if (g != VIRTIO_NET_HDR_GSO_NONE) info->gso = TAP_GSO_OTHER;
            info->gso_ecn = (vh.gso_type & VIRTIO_NET_HDR_GSO_ECN) != 0;
            info->gso_size = vh.gso_size;
            return int(size_t(r) - sizeof vh);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

int tap_write(int fd, bool offload, const tap_piece* pieces, unsigned count, const tap_gso* gso) {
    // Our frames go out whole, checksums done, unless they are super-frames.
    virtio_net_hdr vh;
    memset(&vh, 0, sizeof vh);
    if (gso && !offload) return -1;
    if (gso) {
        vh.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        vh.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
        vh.hdr_len = gso->hdr_len;
        vh.gso_size = gso->gso_size;
        vh.csum_start = gso->csum_start;
        vh.csum_offset = gso->csum_offset;
    }
    iovec iov[8];
    unsigned k = 0;
    size_t total = 0;
    if (offload) {
        iov[k++] = {&vh, sizeof vh};
        total += sizeof vh;
    }
    for (unsigned i = 0; i < count; i++) {
        if (k == sizeof iov / sizeof iov[0]) return -1;
        iov[k++] = {const_cast<uint8_t*>(pieces[i].data), pieces[i].length};
        total += pieces[i].length;
    }
    for (;;) {
        ssize_t r = ::writev(fd, iov, int(k));
        if (r == ssize_t(total)) return 0;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
}

void tap_close(int fd) {
    if (fd >= 0) ::close(fd);
}

} // namespace drx
