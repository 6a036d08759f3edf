// Linux side of the serial driver: termios and TIOCM* for tty devices,
// non-blocking TCP client sockets for KISS-over-TCP.
#include "platform/serial_line.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace drx {

namespace {

char last_error[160];

int fail(const char* what, int err) {
    // Truncation is harmless here: the text is only shown.
    if (std::snprintf(last_error, sizeof last_error, "%s: %s", what, std::strerror(err)) < 0) last_error[0] = 0;
    return -1;
}

// What a device was set to when we opened it, put back at close so that
// drx leaves a TNC's port as it found it.  A few lines at most are open.
struct saved_line {
    int fd = -1;
    bool have_termios = false;
    termios tio{};
    int modem = -1;
    int64_t overrun_base = 0;
    char lock_file[PATH_MAX] = {};   // ours to remove at close; empty when none
};
constexpr int MAX_SAVED = 16;
saved_line saved[MAX_SAVED];

saved_line* saved_for(int fd) {
    for (auto& s : saved)
        if (s.fd == fd) return &s;
    return nullptr;
}

struct speed_row { uint32_t bps; speed_t code; };
constexpr speed_row speeds[] = {
    {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300},
    {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    {460800, B460800}, {921600, B921600},
};

int64_t icount_overruns(int fd) {
    serial_icounter_struct ic{};
    if (ioctl(fd, TIOCGICOUNT, &ic) < 0) return -1;
    return int64_t(ic.overrun) + int64_t(ic.buf_overrun);
}

// Taking a device for ourselves.  Three locks, as other programs of the
// host look for one or the other: flock on the device, the UUCP-style lock
// file "LCK..name" with the holder's process number in the usual lock
// directory, and TIOCEXCL so that later opens of the tty fail.
const char* lock_dir() {
    const char* d = std::getenv("DRX_LOCK_DIR");
    return d && *d ? d : "/var/lock";
}

void lock_file_name(const char* path, char* out, size_t n) {
    char real[PATH_MAX];
    const char* p = realpath(path, real) ? real : path;
    if (std::strncmp(p, "/dev/", 5) == 0) p += 5;
    char name[PATH_MAX];
    std::snprintf(name, sizeof name, "%s", p);
    for (char* c = name; *c; c++)
        if (*c == '/') *c = '_';
    // A name cut short would lock some other device: none then.
    if (std::snprintf(out, n, "%s/LCK..%s", lock_dir(), name) >= int(n)) out[0] = 0;
}

// The process number in a lock file, 0 when none can be read.
long lock_holder(const char* file) {
    FILE* f = std::fopen(file, "r");
    if (!f) return 0;
    long pid = 0;
    if (std::fscanf(f, "%ld", &pid) != 1) pid = 0;
    std::fclose(f);
    return pid;
}

void describe_holder(char* out, size_t n, long pid) {
    char comm[64] = "";
    char procfile[64];
    std::snprintf(procfile, sizeof procfile, "/proc/%ld/comm", pid);
    if (FILE* f = std::fopen(procfile, "r")) {
        if (std::fgets(comm, sizeof comm, f)) comm[std::strcspn(comm, "\n")] = 0;
        std::fclose(f);
    }
    if (comm[0]) std::snprintf(out, n, "process %ld (%s)", pid, comm);
    else std::snprintf(out, n, "process %ld", pid);
}

// 0 when the device is ours (lock_file set when we made one), -1 with
// last_error naming the holder.
int take_device(int fd, const char* path, char* lock_file, size_t n) {
    lock_file[0] = 0;
    char file[PATH_MAX];
    lock_file_name(path, file, sizeof file);
    char who[96] = "another process";
    for (int attempt = 0; attempt < 2 && file[0]; attempt++) {
        int lf = open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (lf >= 0) {
            char text[16];
            int len = std::snprintf(text, sizeof text, "%10ld\n", long(getpid()));
            if (write(lf, text, size_t(len)) != len) {
                close(lf);
                unlink(file);
                break;
            }
            close(lf);
            std::snprintf(lock_file, n, "%s", file);
            break;
        }
        if (errno != EEXIST) break;   // no lock directory we may write: flock alone
        long pid = lock_holder(file);
        if (pid > 0 && pid != long(getpid()) && (kill(pid_t(pid), 0) == 0 || errno == EPERM)) {
            describe_holder(who, sizeof who, pid);
            if (std::snprintf(last_error, sizeof last_error, "%s: in use by %s (lock %s)", path, who, file) < 0)
                last_error[0] = 0;
            return -1;
        }
        unlink(file);   // left by a process that is gone
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (lock_file[0]) unlink(lock_file);
        lock_file[0] = 0;
        if (std::snprintf(last_error, sizeof last_error, "%s: in use by %s", path, who) < 0) last_error[0] = 0;
        return -1;
    }
    if (isatty(fd)) ioctl(fd, TIOCEXCL);
    return 0;
}

} // namespace

const char* line_error() { return last_error; }

int line_parse_address(const char* text, line_address* a) {
    *a = line_address{};
    if (!text || !*text) {
        std::snprintf(last_error, sizeof last_error, "empty address");
        return -1;
    }
    // Classic COM base addresses, as a PC's start-up file would give them.
    struct com_row { uint16_t base; const char* dev; };
    static constexpr com_row coms[] = {
        {0x3f8, "/dev/ttyS0"}, {0x2f8, "/dev/ttyS1"}, {0x3e8, "/dev/ttyS2"}, {0x2e8, "/dev/ttyS3"}};
    const char* hex = text;
    if (hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex += 2;
    char* end = nullptr;
    unsigned long v = std::strtoul(hex, &end, 16);
    if (end != hex && *end == '\0' && std::strchr(text, '/') == nullptr) {
        for (const com_row& c : coms) {
            if (v == c.base) {
                a->kind = line_kind::device;
                a->com_base = c.base;
                std::snprintf(a->path, sizeof a->path, "%s", c.dev);
                return 0;
            }
        }
        std::snprintf(last_error, sizeof last_error, "no COM port at address %s", text);
        return -1;
    }
    if (text[0] == '/') {
        if (std::strlen(text) >= sizeof a->path) {
            std::snprintf(last_error, sizeof last_error, "device path too long");
            return -1;
        }
        a->kind = line_kind::device;
        std::snprintf(a->path, sizeof a->path, "%s", text);
        return 0;
    }
    // host:port; the last colon splits, so "[::1]:8001" works too.
    const char* colon = std::strrchr(text, ':');
    if (!colon || colon == text || !colon[1]) {
        std::snprintf(last_error, sizeof last_error,
                      "address %s is not a device path, COM address or host:port", text);
        return -1;
    }
    unsigned long port = std::strtoul(colon + 1, &end, 10);
    if (*end != '\0' || port == 0 || port > 65535) {
        std::snprintf(last_error, sizeof last_error, "bad port in %s", text);
        return -1;
    }
    size_t hl = size_t(colon - text);
    if (text[0] == '[' && hl >= 2 && text[hl - 1] == ']') {
        text++;
        hl -= 2;
    }
    if (hl >= sizeof a->host) {
        std::snprintf(last_error, sizeof last_error, "host name too long");
        return -1;
    }
    a->kind = line_kind::tcp;
    std::memcpy(a->host, text, hl);
    a->host[hl] = '\0';
    a->port = uint16_t(port);
    return 0;
}

namespace {

int64_t stat_ctime_ns(const struct stat& st) {
    return int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// Unix98 pty slaves: majors 136 to 143.
bool is_pty_slave(const struct stat& st) {
    return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

// What the path leads to now, against what was opened before: 0 when it
// may be taken, -1 with last_error set when it is another pty.
int check_identity(const char* path, const struct stat& dev, const line_identity* id) {
    if (!id || !id->known || !is_pty_slave(dev)) return 0;
    if (uint64_t(dev.st_rdev) == id->rdev && stat_ctime_ns(dev) == id->ctime_ns) return 0;
    struct stat ln;
    if (id->via_link && lstat(path, &ln) == 0 && S_ISLNK(ln.st_mode) &&
        (uint64_t(ln.st_ino) != id->link_ino || stat_ctime_ns(ln) != id->link_ctime_ns))
        return 0;
    std::snprintf(last_error, sizeof last_error, "%s: now another pty, not the one attached", path);
    return -1;
}

void note_identity(const char* path, const struct stat& dev, line_identity* id) {
    if (!id) return;
    id->known = true;
    id->rdev = uint64_t(dev.st_rdev);
    id->ctime_ns = stat_ctime_ns(dev);
    struct stat ln;
    id->via_link = lstat(path, &ln) == 0 && S_ISLNK(ln.st_mode);
    id->link_ino = id->via_link ? uint64_t(ln.st_ino) : 0;
    id->link_ctime_ns = id->via_link ? stat_ctime_ns(ln) : 0;
}

} // namespace

int line_open_device(const char* path, line_identity* id) {
    // Looked at before opening, so another program's pty is not even
    // opened; and again on the open descriptor, which is what counts.
    struct stat before;
    if (stat(path, &before) == 0 && check_identity(path, before, id) != 0) return -1;
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(path, errno);
    struct stat dev;
    if (fstat(fd, &dev) != 0) {
        int err = errno;
        close(fd);
        return fail(path, err);
    }
    if (check_identity(path, dev, id) != 0) {
        close(fd);
        return -1;
    }
    saved_line* s = saved_for(-1);
    if (!s) {
        close(fd);
        std::snprintf(last_error, sizeof last_error, "%s: too many open lines", path);
        return -1;
    }
    *s = saved_line{};
    if (take_device(fd, path, s->lock_file, sizeof s->lock_file) != 0) {
        close(fd);
        return -1;
    }
    s->fd = fd;
    note_identity(path, dev, id);
    if (isatty(fd)) {
        termios t{};
        if (tcgetattr(fd, &t) == 0) {
            s->tio = t;
            s->have_termios = true;
            cfmakeraw(&t);
            t.c_cflag |= CLOCAL | CREAD;   // a TNC without carrier is still a TNC
            t.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
            t.c_iflag &= ~(IXON | IXOFF | IXANY);
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
            tcsetattr(fd, TCSANOW, &t);
        }
        int m;
        if (ioctl(fd, TIOCMGET, &m) == 0) s->modem = m;
        s->overrun_base = icount_overruns(fd);
        tcflush(fd, TCIOFLUSH);
    }
    return fd;
}

int line_connect_tcp(const char* host, uint16_t port, int* in_progress) {
    *in_progress = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[8];
    std::snprintf(service, sizeof service, "%u", port);
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0) {
        std::snprintf(last_error, sizeof last_error, "%s: %s", host, gai_strerror(rc));
        return -1;
    }
    int fd = -1, err = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int one = 1;
        // KISS frames are small and a TNC wants them at once; keepalive
        // notices a modem host that vanished without closing.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        if (errno == EINPROGRESS) {
            *in_progress = 1;
            break;
        }
        err = errno;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        char what[160];
        std::snprintf(what, sizeof what, "%s:%u", host, port);
        return fail(what, err ? err : ECONNREFUSED);
    }
    return fd;
}

int line_connect_finish(int h) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(h, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return fail("connect", errno);
    if (err) return fail("connect", err);
    return 0;
}

int line_read(int h, uint8_t* buf, unsigned n) {
    for (;;) {
        ssize_t r = read(h, buf, n);
        if (r > 0) return int(r);
        if (r == 0) {
            std::snprintf(last_error, sizeof last_error, "closed by the other end");
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return fail("read", errno);
    }
}

int line_write(int h, const uint8_t* buf, unsigned n) {
    for (;;) {
        ssize_t r = ::send(h, buf, n, MSG_NOSIGNAL);
        if (r < 0 && errno == ENOTSOCK) r = write(h, buf, n);
        if (r >= 0) return int(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return fail("write", errno);
    }
}

bool line_is_tty(int h) { return isatty(h) == 1; }

int line_set_speed(int h, uint32_t bps) {
    if (!isatty(h)) return 0;
    speed_t code = 0;
    bool found = false;
    for (const speed_row& r : speeds) {
        if (r.bps == bps) {
            code = r.code;
            found = true;
        }
    }
    if (!found) {
        std::snprintf(last_error, sizeof last_error, "speed %u not supported", unsigned(bps));
        return -1;
    }
    termios t{};
    if (tcgetattr(h, &t) < 0) return fail("tcgetattr", errno);
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
    if (tcsetattr(h, TCSADRAIN, &t) < 0) return fail("tcsetattr", errno);
    return 0;
}

int line_modem_get(int h) {
    int m;
    if (ioctl(h, TIOCMGET, &m) < 0) return -1;
    unsigned bits = 0;
    if (m & TIOCM_DTR) bits |= LINE_DTR;
    if (m & TIOCM_RTS) bits |= LINE_RTS;
    if (m & TIOCM_CTS) bits |= LINE_CTS;
    if (m & TIOCM_DSR) bits |= LINE_DSR;
    if (m & TIOCM_RI) bits |= LINE_RI;
    if (m & TIOCM_CD) bits |= LINE_DCD;
    return int(bits);
}

int line_modem_set(int h, unsigned bits, bool on) {
    int m = 0;
    if (bits & LINE_DTR) m |= TIOCM_DTR;
    if (bits & LINE_RTS) m |= TIOCM_RTS;
    if (ioctl(h, on ? TIOCMBIS : TIOCMBIC, &m) < 0) return fail("modem lines", errno);
    return 0;
}

int line_set_rtscts(int h, bool on) {
    termios t{};
    if (tcgetattr(h, &t) < 0) return fail("tcgetattr", errno);
    if (on)
        t.c_cflag |= CRTSCTS;
    else
        t.c_cflag &= ~CRTSCTS;
    if (tcsetattr(h, TCSANOW, &t) < 0) return fail("tcsetattr", errno);
    return 0;
}

int64_t line_overruns(int h) {
    int64_t now = icount_overruns(h);
    if (now < 0) return -1;
    saved_line* s = saved_for(h);
    return s && s->overrun_base >= 0 ? now - s->overrun_base : now;
}

int line_has_fifo(int h) {
    serial_struct ss{};
    if (ioctl(h, TIOCGSERIAL, &ss) < 0) return 0;
    // PORT_16550A and the later FIFO parts all have the receive trigger.
    return ss.type >= PORT_16550A ? 1 : 0;
}

bool line_device_present(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool line_same_device(const char* a, const char* b) {
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return std::strcmp(a, b) == 0;
    if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void line_close(int h) {
    if (h < 0) return;
    if (saved_line* s = saved_for(h)) {
        if (s->have_termios) tcsetattr(h, TCSANOW, &s->tio);
        if (s->modem >= 0) ioctl(h, TIOCMSET, &s->modem);
        if (isatty(h)) ioctl(h, TIOCNXCL);
        if (s->lock_file[0]) unlink(s->lock_file);
        *s = saved_line{};
    }
    close(h);
}

} // namespace drx
