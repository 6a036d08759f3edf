// The console on a Unix socket, for a node that runs as a service without a
// terminal: one operator at a time attaches (socat, drx-console) and gets
// the console exactly as plain mode gives it on standard input and output;
// detaching leaves the node running.  Who may attach is decided by the
// socket file's permissions, 0600 unless the operator loosens them.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/proc.h"
#include "platform/pc_charset.h"
#include "platform/platform.h"

namespace drx {

namespace {

int listen_fd = -1;
int client_fd = -1;
char sock_path[sizeof(sockaddr_un::sun_path)];
int (*stdin_kbd)() = nullptr;   // the keyboard source while nobody is attached

uint8_t in_buf[4096];
unsigned in_pos = 0, in_len = 0;
bool client_ready = false;
bool client_paused = false;

void detach_client() {
    if (client_fd < 0) return;
    fd_unwatch(client_fd);
    close(client_fd);
    client_fd = -1;
    in_pos = in_len = 0;
    client_ready = client_paused = false;
    kbd_source = stdin_kbd;
}

// The keyboard while an operator is attached: the socket's bytes first, then
// whatever standard input still has.
int client_source() {
    if (in_pos < in_len) return in_buf[in_pos++];
    if (client_paused && client_fd >= 0) {
        client_paused = false;
        fd_modify(client_fd, FD_READ);
    }
    if (client_fd >= 0 && client_ready) {
        client_ready = false;
        ssize_t n = read(client_fd, in_buf, sizeof in_buf);
        if (n > 0) {
            in_pos = 1;
            in_len = unsigned(n);
            return in_buf[0];
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) detach_client();
    }
    return stdin_kbd ? stdin_kbd() : -1;
}

void client_readable(void*, int, unsigned) {
    client_ready = true;
    kbd_poll();
    // Bytes the ring had no room for stay in in_buf and are taken by the
    // idle loop's next poll; until then stop listening, or epoll would
    // report the same unread bytes for ever.
    if (in_pos < in_len && client_fd >= 0) {
        client_paused = true;
        fd_modify(client_fd, 0);
    }
}

void send_all_or_drop(int fd, const void* p, size_t n) {
    // Never wait for an operator who does not read: what the socket buffer
    // cannot take is dropped rather than stopping the node.
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p = static_cast<const char*>(p) + w;
            n -= size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        detach_client();
        return;
    }
}

void accept_ready(void*, int fd, unsigned) {
    for (;;) {
        int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) return;
        if (client_fd >= 0) {
            static const char busy[] = "drx: another operator is attached to this console; try again later\n";
            send_all_or_drop(c, busy, sizeof busy - 1);
            close(c);
            continue;
        }
        if (fd_watch(c, FD_READ, client_readable, nullptr) != 0) {
            close(c);
            continue;
        }
        client_fd = c;
        if (kbd_source != client_source) {
            stdin_kbd = kbd_source;
            kbd_source = client_source;
        }
        static const char hello[] =
            "drx console attached.  Commands as at the node's console; close the\n"
            "connection (Ctrl-D, Ctrl-C in socat) to detach: the node keeps running.\n"
            "Press Enter for a prompt.\n";
        send_all_or_drop(c, hello, sizeof hello - 1);
    }
}

void close_listener() {
    detach_client();
    if (listen_fd >= 0) {
        fd_unwatch(listen_fd);
        close(listen_fd);
        listen_fd = -1;
        unlink(sock_path);
    }
}

} // namespace

int console_socket_open(const char* path, char* err, size_t errlen) {
    if (listen_fd >= 0) {
        snprintf(err, errlen, "console socket already open at %s", sock_path);
        return -1;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof sa.sun_path) {
        snprintf(err, errlen, "console socket path too long: %s", path);
        return -1;
    }
    strcpy(sa.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        snprintf(err, errlen, "console socket: %s", strerror(errno));
        return -1;
    }
    // A socket file left by an earlier run that is gone is replaced; one
    // that a running node still answers on is not taken over.
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            snprintf(err, errlen, "console socket: %s exists and is not a socket", path);
            close(fd);
            return -1;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool alive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (probe >= 0) close(probe);
        if (alive) {
            snprintf(err, errlen, "console socket: %s is in use by another drx", path);
            close(fd);
            return -1;
        }
        unlink(path);
    }
    mode_t old = umask(0177);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    umask(old);
    if (rc != 0 || chmod(path, 0600) != 0 || listen(fd, 4) != 0 ||
        fd_watch(fd, FD_READ, accept_ready, nullptr) != 0) {
        snprintf(err, errlen, "console socket %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    listen_fd = fd;
    snprintf(sock_path, sizeof sock_path, "%s", path);
    on_shutdown(close_listener);
    return 0;
}

void console_output(const void* p, size_t n) {
    // Standard output gets the PC characters in its locale's encoding and
    // colour escapes only when it is a terminal; the operator attached
    // through the socket gets the bytes as they are.
    static console_text_filter filter;
    static bool known = false;
    if (!known) {
        filter.utf8 = host_locale_utf8();
        filter.keep_escapes = isatty(1) == 1;
        known = true;
    }
    const uint8_t* in = static_cast<const uint8_t*>(p);
    char out[3 * 512];
    for (size_t done = 0; done < n;) {
        size_t part = n - done < 512 ? n - done : 512;
        fwrite(out, 1, filter.run(in + done, part, out), stdout);
        done += part;
    }
    fflush(stdout);
    if (client_fd >= 0) send_all_or_drop(client_fd, p, n);
}

bool console_attached() { return client_fd >= 0; }

} // namespace drx
