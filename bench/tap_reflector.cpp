// The limit of the device for the ping-flood benchmark: reads a frame from
// a TAP, turns an ICMP echo request into its reply by swapping the
// addresses (and the type, with the checksum adjusted), writes it back.
// Build: c++ -O2 -o tap_reflector tap_reflector.cpp; run: tap_reflector TAP
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: tap_reflector TAP\n");
        return 2;
    }
    int fd = open("/dev/net/tun", O_RDWR);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", argv[1]);
    if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) < 0) {
        perror("tap");
        return 1;
    }
    uint8_t f[2048];
    for (;;) {
        ssize_t n = read(fd, f, sizeof f);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        // Ethernet II, IPv4, ICMP echo request.
        if (n < 42 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 1) continue;
        unsigned ihl = (f[14] & 0x0f) * 4u;
        uint8_t* icmp = f + 14 + ihl;
        if (14 + ihl + 8 > size_t(n) || icmp[0] != 8) continue;
        uint8_t mac[6];
        memcpy(mac, f, 6);
        memcpy(f, f + 6, 6);
        memcpy(f + 6, mac, 6);
        uint8_t ip[4];
        memcpy(ip, f + 26, 4);
        memcpy(f + 26, f + 30, 4);
        memcpy(f + 30, ip, 4);
        icmp[0] = 0;
        // Type 8 -> 0 lowers the first word by 0x0800: add it back (RFC 1624).
        uint32_t ck = uint32_t(icmp[2] << 8 | icmp[3]) + 0x0800;
        ck = (ck & 0xffff) + (ck >> 16);
        icmp[2] = uint8_t(ck >> 8);
        icmp[3] = uint8_t(ck);
        if (write(fd, f, size_t(n)) < 0 && errno != EINTR) return 1;
    }
}
