#include "platform/host_dgram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace drx {

int host_udp_open(uint16_t port, char* err, size_t errlen) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        snprintf(err, errlen, "UDP socket: %s", strerror(errno));
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        snprintf(err, errlen, "UDP port %u: %s", unsigned(port), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int host_rawip_open(int protocol, char* err, size_t errlen) {
    int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        snprintf(err, errlen, "raw IP socket for protocol %d: %s%s", protocol, strerror(errno),
                 errno == EPERM ? " (it needs CAP_NET_RAW)" : "");
        return -1;
    }
    return fd;
}

long host_dgram_recv(int h, bool raw, void* buf, size_t n, uint32_t* from, uint16_t* from_port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t r;
    do {
        r = recvfrom(h, buf, n, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
    *from = ntohl(sa.sin_addr.s_addr);
    *from_port = raw ? 0 : ntohs(sa.sin_port);
    // MSG_TRUNC gives the datagram's real size: one larger than the buffer
    // is reported as such, never passed on cut.
    if (size_t(r) > n) return long(r);
    if (raw) {
        // A raw IPv4 socket hands over the IP header too.
        auto* p = static_cast<uint8_t*>(buf);
        if (r < 20) return 0;
        size_t ihl = size_t(p[0] & 0x0f) * 4;
        if (ihl < 20 || ihl > size_t(r)) return 0;
        memmove(p, p + ihl, size_t(r) - ihl);
        return long(size_t(r) - ihl);
    }
    return long(r);
}

int host_dgram_send(int h, const void* buf, size_t n, uint32_t to, uint16_t to_port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to_port);
    sa.sin_addr.s_addr = htonl(to);
    ssize_t w;
    do {
        w = sendto(h, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (w < 0 && errno == EINTR);
    return w == ssize_t(n) ? 0 : -1;
}

uint16_t host_dgram_port(int h) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(h, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

void host_dgram_close(int h) {
    if (h >= 0) close(h);
}

} // namespace drx
