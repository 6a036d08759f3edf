#include "platform/tap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace drx {

namespace {
// Closes the descriptor unless it is released: no error path leaks it.
struct fd_guard {
    int fd;
    ~fd_guard() { if (fd >= 0) ::close(fd); }
    int release() { int f = fd; fd = -1; return f; }
};

bool iface_exists(const char* name) {
    char path[64];
    snprintf(path, sizeof path, "/sys/class/net/%s", name);
    struct stat st;
    return stat(path, &st) == 0;
}
}

int tap_open(const char* name, uint8_t kernel_mac[6], char* err, unsigned errlen) {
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
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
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

int tap_read(int fd, uint8_t* buf, unsigned n) {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0) return int(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

int tap_write(int fd, const uint8_t* buf, unsigned n) {
    for (;;) {
        ssize_t r = ::write(fd, buf, n);
        if (r == ssize_t(n)) return 0;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
}

void tap_close(int fd) {
    if (fd >= 0) ::close(fd);
}

} // namespace drx
