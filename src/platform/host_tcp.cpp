// Host TCP sockets: non-blocking descriptors registered with the idle loop
// only while a process waits on them.
#include "platform/host_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/proc.h"
#include "kernel/timer.h"
#include "platform/platform.h"

namespace drx {

namespace {

// What a waiting process sleeps on: the descriptor's readiness or its timer.
struct host_waiter {
    int fd;
    bool fired;
    timer t;
};

void waiter_ready(void* arg, int, unsigned) {
    auto* w = static_cast<host_waiter*>(arg);
    w->fired = true;
    proc_signal(w, 0);
}

void waiter_timeout(void* arg) { proc_signal(arg, 0); }

} // namespace

int host_tcp_listen(const char* addr, uint16_t port, char* err, size_t errlen) {
    sockaddr_storage ss{};
    socklen_t len;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, addr, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, addr, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        snprintf(err, errlen, "not a numeric host address: %s", addr);
        return -1;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        snprintf(err, errlen, "socket: %s", strerror(errno));
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 16) != 0) {
        snprintf(err, errlen, "%s port %u: %s", addr, unsigned(port), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int host_accept(int listener) {
    int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return c;
}

long host_read(int h, void* buf, size_t n) {
    for (;;) {
        ssize_t r = read(h, buf, n);
        if (r >= 0) return long(r);
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
    }
}

long host_write(int h, const void* buf, size_t n) {
    for (;;) {
        ssize_t w = send(h, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0) return long(w);
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
    }
}

int host_wait(int h, bool want_write, uint32_t timeout_ms) {
    host_waiter w{h, false, {}};
    if (fd_watch(h, want_write ? FD_WRITE : FD_READ, waiter_ready, &w) != 0) return 0;
    timer_set(&w.t, timeout_ms);
    w.t.handler = waiter_timeout;
    w.t.arg = &w;
    timer_start(&w.t);
    proc_wait(&w);
    timer_stop(&w.t);
    fd_unwatch(h);
    return w.fired ? 1 : 0;
}

void host_close(int h) {
    if (h >= 0) close(h);
}

} // namespace drx
