// The FTP server: one process per control connection.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <unistd.h>
#include <sys/stat.h>

#include "access/accounts.h"
#include "access/files.h"
#include "access/paths.h"
#include "ftp/ftp.h"
#include "access/path_groups.h"
#include "ftp/ftp_proto.h"
#include "ftp/ftp_xfer.h"
#include "kernel/mem.h"
#include "kernel/output.h"
#include "kernel/proc.h"
#include "kernel/services.h"
#include "kernel/timer.h"
#include "sockets/file_xfer.h"
#include "sockets/lzw.h"
#include "sockets/socket.h"

namespace drx {

int16_t ftp_server_lzw = 0;
int32_t ftp_tdisc = 0;

namespace {

namespace fs = std::filesystem;

int sessions_open = 0;

constexpr int LINE_MAX_TEXT = 512;
constexpr int PATHS_LEN = 512;
constexpr int FULL_LEN = PATH_MAX_LEN * 2;
constexpr int HOST_LEN = 1024;
// How long a data connection may take to come up when no inactivity limit
// is set: a client that never accepts must not hold the session forever.
constexpr uint32_t DATA_CONNECT_MS = 60000;
constexpr int CONTROL_GRACE_TURNS = 8;

struct ftp_session {
    int ctl = -1;
    int data = -1;
    uint8_t type = 0;             // 0 ASCII, 1 image, 2 logical byte
    uint8_t bytesize = 0;
    FILE* file = nullptr;
    char* file_buf = nullptr;     // its stdio buffer
    sockaddr_in port{};
    char* user = nullptr;
    char* paths = nullptr;
    char* cwd = nullptr;
    int lzw = 0, lzw_bits = 0, lzw_mode = 0;
    proc* me = nullptr;
    timer alarm;
};

bool logged_in(const ftp_session* f) { return f->paths != nullptr && f->cwd != nullptr; }

void reply(ftp_session* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void reply(ftp_session* f, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    usvprintf(f->ctl, fmt, ap);
    va_end(ap);
    sock_flush(f->ctl);
}

void alarm_fired(void* arg) { proc_alert(static_cast<proc*>(arg), ALERT_ALARM); }

void alarm_start(ftp_session* f, uint32_t ms) {
    timer_stop(&f->alarm);
    if (ms == 0) return;
    f->alarm.handler = alarm_fired;
    f->alarm.arg = f->me;
    timer_set(&f->alarm, ms);
    timer_start(&f->alarm);
}

void alarm_stop(ftp_session* f) { timer_stop(&f->alarm); }

void forget_login(ftp_session* f) {
    mem_free(f->paths);
    mem_free(f->cwd);
    f->paths = nullptr;
    f->cwd = nullptr;
}

// Each line of a text file as "<code>- <line>".
void send_file_lines(ftp_session* f, const char* host, int code) {
    FILE* fp = open_file_safe(host, "rt");
    if (!fp) return;
    char line[256];
    while (fgets(line, sizeof line, fp)) {
        line[strcspn(line, "\r\n")] = 0;
        if (code) reply(f, "%d- %s\n", code, line);
        else reply(f, "220- %s\n", line);
    }
    fclose(fp);
}

void send_tree_file_lines(ftp_session* f, const char* dir, const char* name, int code) {
    char path[FULL_LEN + 32];
    size_t n = strlen(dir);
    snprintf(path, sizeof path, "%.*s/%s", int(n > 1 && dir[n - 1] == '/' ? n - 1 : n), dir, name);
    char host[HOST_LEN];
    if (path_to_host(path, host, sizeof host) == 0) send_file_lines(f, host, code);
}

void do_user(ftp_session* f, const char* arg) {
    mem_free(f->user);
    f->user = mem_strdup(arg);
    forget_login(f);
    char buf[PATHS_LEN];
    int anon = 0;
    if (user_check(arg, nullptr, buf, sizeof buf, &anon, "ftpdef") >= 0 && anon)
        reply(f, "331- Anonymous login OK. Please give e-mail address as password!\n");
    reply(f, "331 Enter PASS command\n");
}

void do_pass(ftp_session* f, const char* arg) {
    if (f->user == nullptr) {
        reply(f, "503 Login with USER first.\n");
        return;
    }
    char buf[PATHS_LEN];
    int anon = 0;
    if (user_check(f->user, arg, buf, sizeof buf, &anon, "ftpdef") < 0) {
        reply(f, "550 Permission denied\n");
        return;
    }
    forget_login(f);
    f->paths = mem_strdup(buf);
    f->cwd = first_word(buf);
    if (f->cwd && f->cwd[0] == 0) {
        mem_free(f->cwd);
        f->cwd = mem_strdup("/");
    }
    if (!f->paths || !f->cwd) {
        forget_login(f);
        reply(f, "550 Permission denied\n");
        return;
    }
    send_tree_file_lines(f, f->cwd, "message.ftp", 230);
    if (anon) {
        reply(f, "230 Logged in as anonymous, restrictions apply\n");
        log_event(f->ctl, "%s logged in, ID %s", f->user, arg);
    } else {
        reply(f, "230 Logged in\n");
        log_event(f->ctl, "%s logged in", f->user);
    }
}

void do_type(ftp_session* f, const char* arg) {
    int t = ftp_parse_type(arg);
    if (t == -2) {
        reply(f, "501 Only logical bytesize 8 supported\n");
        return;
    }
    if (t < 0) {
        reply(f, "501 Unknown type \"%s\"\n", arg);
        return;
    }
    f->type = uint8_t(t);
    f->bytesize = t == 2 ? 8 : 0;
    reply(f, "200 Type %s OK\n", arg);
}

void do_port(ftp_session* f, const char* arg) {
    uint32_t addr;
    uint16_t port;
    if (ftp_parse_port(arg, &addr, &port) != 0) {
        reply(f, "501 Bad port syntax\n");
        return;
    }
    // Data connections go only to the client itself: a PORT naming another
    // host would let the client make this node attack or relay to it.
    sockaddr_in peer{};
    int len = SOCKADDR_LEN;
    if (getpeername(f->ctl, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.addr != addr || port == 0) {
        reply(f, "504 PORT must name the client's own address\n");
        return;
    }
    f->port.family = AF_INET;
    f->port.addr = addr;
    f->port.port = port;
    reply(f, "200 Port command okay\n");
}

void clear_lzw(ftp_session* f) { f->lzw = 0; }

void close_data(ftp_session* f, bool reset) {
    if (f->data >= 0) {
        if (reset) shutdown(f->data, 2);
        sock_close(f->data);
        f->data = -1;
    }
}

void close_file(ftp_session* f) {
    if (f->file) fclose(f->file);
    f->file = nullptr;
    mem_free(f->file_buf);
    f->file_buf = nullptr;
}

// Uploads are written in big pieces: the data connection delivers
// segments of 1460 bytes, and a write to the disk for every few of them
// costs more than the transfer itself.  (Downloads read whole blocks,
// which stdio reads directly without a buffer of its own.)
constexpr size_t FILE_BUF = 65536;

void buffer_file(ftp_session* f) {
    if (!f->file) return;
    f->file_buf = static_cast<char*>(mem_alloc(FILE_BUF));
    if (f->file_buf) setvbuf(f->file, f->file_buf, _IOFBF, FILE_BUF);
}

// Open the data connection to the client's data address; 0 when it is up.
int open_data(ftp_session* f, const char* cmd, const char* path, const char* size_text) {
    f->data = socket(AF_INET, SOCK_STREAM, 0);
    if (f->data < 0) {
        close_file(f);
        reply(f, "425 Data connection reset\n");
        return -1;
    }
    sockaddr_in local{};
    int len = SOCKADDR_LEN;
    getsockname(f->ctl, reinterpret_cast<sockaddr*>(&local), &len);
    local.family = AF_INET;
    local.port = 20;
    bind(f->data, reinterpret_cast<sockaddr*>(&local), SOCKADDR_LEN);
    reply(f, "150 Opening data connection for %s %s %s\n", cmd, path, size_text);
    uint32_t limit = DATA_CONNECT_MS;
    if (ftp_tdisc > 0 && uint32_t(ftp_tdisc) * 1000u < limit) limit = uint32_t(ftp_tdisc) * 1000u;
    alarm_start(f, limit);
    int r = connect(f->data, reinterpret_cast<sockaddr*>(&f->port), SOCKADDR_LEN);
    alarm_stop(f);
    if (r != 0) {
        close_file(f);
        close_data(f, true);
        reply(f, "425 Data connection reset\n");
        return -1;
    }
    if (f->lzw) lzw_init(f->data, f->lzw_bits, f->lzw_mode);
    return 0;
}

void end_transfer(ftp_session* f, bool reset) {
    close_file(f);
    close_data(f, reset);
    clear_lzw(f);
}

void send_data(ftp_session* f, const char* cmd, const char* path, bool resume) {
    int32_t size = file_size(f->file);
    rewind(f->file);
    char size_text[32];
    snprintf(size_text, sizeof size_text, "(%lu bytes)", (unsigned long)(size < 0 ? 0 : size));
    if (open_data(f, cmd, path, size_text) != 0) {
        clear_lzw(f);
        return;
    }
    if (resume) {
        char line[41];
        alarm_start(f, ftp_tdisc > 0 ? uint32_t(ftp_tdisc) * 1000u : DATA_CONNECT_MS);
        int n = sock_gets(f->ctl, line, sizeof line);
        alarm_stop(f);
        int32_t offset;
        uint32_t sum;
        int has_sum;
        if (n <= 0 || ftp_parse_resume(line, &offset, &sum, &has_sum) != 0) {
            reply(f, "425 Data connection reset\n");
            end_transfer(f, true);
            return;
        }
        if (has_sum) {
            if (file_sum(f->file, offset) != sum || offset > size) {
                reply(f, "425 Bad checksum\n");
                end_transfer(f, true);
                return;
            }
        } else if (offset > size || fseek(f->file, offset, SEEK_SET) != 0) {
            reply(f, "425 Data connection reset\n");
            end_transfer(f, true);
            return;
        }
    }
    int32_t n = ftp_xfer_send(f->file, f->data, f->type == 0 ? XFER_ASCII : XFER_BINARY, 0, f->lzw);
    if (n < 0) {
        reply(f, "425 Data connection reset\n");
        end_transfer(f, true);
        return;
    }
    end_transfer(f, false);
    reply(f, "226 File sent OK\n");
}

// The client closed or reset its control connection.  A client that dies
// ends both connections at once; the control connection's end arrives
// right behind the data connection's, so the network input gets a few
// turns to take it in before the upload is called complete.
bool control_gone(ftp_session* f) {
    for (int i = 0; i < CONTROL_GRACE_TURNS; i++) {
        const char* st = sock_state_text(f->ctl);
        if (st == nullptr || strcmp(st, "Established") != 0) return true;
        proc_yield();
    }
    const char* st = sock_state_text(f->ctl);
    return st == nullptr || strcmp(st, "Established") != 0;
}

void recv_data(ftp_session* f, const char* cmd, const char* path, bool resume) {
    if (open_data(f, cmd, path, "") != 0) {
        clear_lzw(f);
        return;
    }
    if (resume) {
        int32_t offset = file_size(f->file);
        if (offset < 0) offset = 0;
        uint32_t sum = file_sum(f->file, offset);
        reply(f, "%ld %lu\n", long(offset), (unsigned long)sum);
        fseek(f->file, offset, SEEK_SET);
    }
    int32_t n = ftp_xfer_recv(f->file, f->data, f->type == 0 ? XFER_ASCII : XFER_BINARY, 0, f->lzw);
    if (n >= 0 && fflush(f->file) != 0) n = -1;
    if (n >= 0 && control_gone(f)) {
        // A client that vanished closes its data connection like one that
        // finished: with the control connection gone too, the file is
        // only what arrived before it went.
        log_event(f->ctl, "%s %s: client gone, %ld bytes kept, incomplete", cmd, path, long(n));
        end_transfer(f, true);
        return;
    }
    if (n < 0) {
        // The client went away or the disk is full: say so, never "received OK".
        reply(f, "552 Write error: %s\n", errno ? strerror(errno) : "connection lost");
        end_transfer(f, true);
        return;
    }
    end_transfer(f, false);
    reply(f, "226 File received OK\n");
}

int confine(ftp_session* f, const char* arg, perm_op op, char* full, char* host) {
    return path_confine(f->paths, f->cwd, arg, op, full, FULL_LEN, host, HOST_LEN);
}

void do_retr(ftp_session* f, const char* arg, bool resume) {
    char full[FULL_LEN], host[HOST_LEN];
    if (confine(f, arg, perm_op::read, full, host) != 0) {
        reply(f, "550 Permission denied\n");
        return;
    }
    std::error_code ec;
    f->file = fs::is_regular_file(host, ec) ? open_file_safe(host, f->type == 0 ? "rt" : "rb") : nullptr;
    if (!f->file) {
        reply(f, "550 Can't read file \"%s\": %s\n", full, strerror(errno ? errno : ENOENT));
        return;
    }
    log_event(f->ctl, "%s %s", resume ? "RSME" : "RETR", full);
    if (f->type == 0 && file_is_binary(f->file))
        reply(f, "100 Warning: type is ASCII and %s appears to be binary\n", full);
    send_data(f, resume ? "RSME" : "RETR", full, resume);
}

void do_stor(ftp_session* f, const char* arg, bool resume) {
    char full[FULL_LEN], host[HOST_LEN];
    if (confine(f, arg, resume ? perm_op::write : perm_op::store, full, host) != 0) {
        reply(f, "550 Permission denied\n");
        return;
    }
    std::error_code ec;
    if (fs::is_directory(host, ec)) {
        reply(f, "553 Can't create \"%s\": %s\n", full, strerror(EISDIR));
        return;
    }
    const char* mode = resume ? (f->type == 0 ? "at+" : "ab+") : (f->type == 0 ? "wt" : "wb");
    errno = 0;
    f->file = open_file_safe(host, mode);
    buffer_file(f);
    if (!f->file) {
        reply(f, "553 Can't create \"%s\": %s\n", full, strerror(errno ? errno : EACCES));
        return;
    }
    log_event(f->ctl, "%s %s", resume ? "RPUT" : "STOR", full);
    errno = 0;
    recv_data(f, resume ? "RPUT" : "STOR", full, resume);
}

void do_list(ftp_session* f, const char* arg, bool full_form) {
    // Clients put ls options ("-a", "-la") before the name; the listing
    // has no options, and "-la" is no file of the tree either.
    while (arg[0] == '-') {
        while (*arg && *arg != ' ') arg++;
        while (*arg == ' ') arg++;
    }
    char full[FULL_LEN], host[HOST_LEN];
    if (confine(f, arg, perm_op::read, full, host) != 0) {
        reply(f, "550 Permission denied\n");
        return;
    }
    f->file = dir_list_temp(host, full_form ? 1 : 0);
    if (!f->file) {
        reply(f, "553 Can't read directory \"%s\": %s\n", full, strerror(errno ? errno : EIO));
        return;
    }
    send_data(f, full_form ? "LIST" : "NLST", full, false);
}

void do_cwd(ftp_session* f, const char* arg) {
    char full[FULL_LEN], host[HOST_LEN];
    if (confine(f, arg, perm_op::read, full, host) != 0) {
        reply(f, "550 Permission denied\n");
        return;
    }
    std::error_code ec;
    if (strcmp(full, "/") != 0 && !fs::is_directory(host, ec)) {
        reply(f, "553 Can't read directory \"%s\": %s\n", full, strerror(fs::exists(host, ec) ? ENOTDIR : ENOENT));
        return;
    }
    char* c = mem_strdup(full);
    if (!c) {
        reply(f, "553 Can't read directory \"%s\": %s\n", full, strerror(ENOMEM));
        return;
    }
    mem_free(f->cwd);
    f->cwd = c;
    send_tree_file_lines(f, f->cwd, "desc.ftp", 257);
    reply(f, "257 \"%s\" is current directory\n", f->cwd);
}

void do_dele(ftp_session* f, const char* arg, bool dir) {
    char full[FULL_LEN], host[HOST_LEN];
    if (confine(f, arg, perm_op::write, full, host) != 0) {
        reply(f, "550 Permission denied\n");
        return;
    }
    std::error_code ec;
    int r;
    if (dir) {
        r = rmdir(host);
    } else if (fs::is_directory(fs::symlink_status(host, ec))) {
        errno = EISDIR;
        r = -1;
    } else {
        r = unlink(host);
    }
    if (r != 0) {
        reply(f, "550 Delete failed: %s\n", strerror(errno));
        return;
    }
    log_event(f->ctl, "%s %s", dir ? "RMD" : "DELE", full);
    reply(f, "250 File deleted\n");
}

void do_mkd(ftp_session* f, const char* arg) {
    char full[FULL_LEN], host[HOST_LEN];
    if (confine(f, arg, perm_op::store, full, host) != 0) {
        reply(f, "550 Permission denied\n");
        return;
    }
    if (mkdir(host, 0777) != 0) {
        reply(f, "553 Can't create \"%s\": %s\n", full, strerror(errno));
        return;
    }
    log_event(f->ctl, "MKD %s", full);
    reply(f, "200 MKD ok\n");
}

void do_xlzw(ftp_session* f, const char* arg) {
    int bits = 0, mode = 0;
    if (ftp_server_lzw && ftp_parse_xlzw(arg, &bits, &mode) == 0) {
        f->lzw = 1;
        f->lzw_bits = bits;
        f->lzw_mode = mode;
        reply(f, "299 %d %d LZW OK\n", bits, mode);
    } else {
        clear_lzw(f);
        reply(f, "500 Unknown command\n");
    }
}

// One command line; false ends the session.
bool dispatch(ftp_session* f, char* line) {
    const char* arg;
    ftp_cmd c = ftp_cmd_lookup(line, &arg);
    if (c == ftp_cmd::unknown) {
        reply(f, "500 Unknown command\n");
        return true;
    }
    if (!logged_in(f) && c != ftp_cmd::user && c != ftp_cmd::pass && c != ftp_cmd::quit) {
        reply(f, "530 Please log in with USER and PASS\n");
        return true;
    }
    switch (c) {
    case ftp_cmd::user: do_user(f, arg); break;
    case ftp_cmd::acct: reply(f, "502 Command not yet implemented\n"); break;
    case ftp_cmd::pass: do_pass(f, arg); break;
    case ftp_cmd::type: do_type(f, arg); break;
    case ftp_cmd::list: do_list(f, arg, true); break;
    case ftp_cmd::nlst: do_list(f, arg, false); break;
    case ftp_cmd::cwd: do_cwd(f, arg); break;
    case ftp_cmd::dele: do_dele(f, arg, false); break;
    case ftp_cmd::name: break;
    case ftp_cmd::quit: reply(f, "221 Goodbye!\n"); return false;
    case ftp_cmd::retr: do_retr(f, arg, false); break;
    case ftp_cmd::rsme: do_retr(f, arg, true); break;
    case ftp_cmd::stor: do_stor(f, arg, false); break;
    case ftp_cmd::rput: do_stor(f, arg, true); break;
    case ftp_cmd::port: do_port(f, arg); break;
    case ftp_cmd::pwd:
    case ftp_cmd::xpwd: reply(f, "257 \"%s\" is current directory\n", f->cwd); break;
    case ftp_cmd::mkd:
    case ftp_cmd::xmkd: do_mkd(f, arg); break;
    case ftp_cmd::rmd:
    case ftp_cmd::xrmd: do_dele(f, arg, true); break;
    case ftp_cmd::stru:
        reply(f, (arg[0] == 'f' || arg[0] == 'F') ? "200 Ok\n" : "500 Unsupported command or option\n");
        break;
    case ftp_cmd::mode:
        reply(f, (arg[0] == 's' || arg[0] == 'S') ? "200 Ok\n" : "500 Unsupported command or option\n");
        break;
    case ftp_cmd::noop: reply(f, "200 Ok\n"); break;
    case ftp_cmd::syst: reply(f, "215 %s Type: L8 Version: ZAVO %s\n", "MSDOS", DRX_VERSION); break;
    case ftp_cmd::xlzw: do_xlzw(f, arg); break;
    case ftp_cmd::unknown: break;
    }
    return true;
}

// Read one command line; -1 ends the session.  A line longer than the
// limit is read to its end and refused whole, so that its tail is never
// taken for a command of its own.
int read_command(ftp_session* f, char* line, int size) {
    alarm_start(f, ftp_tdisc > 0 ? uint32_t(ftp_tdisc) * 1000u : 0);
    int n = sock_gets(f->ctl, line, size);
    bool too_long = n > 0 && line[n - 1] != '\n' && n >= size - 1;
    while (too_long) {
        int c = sock_getc_eol(f->ctl);
        if (c < 0) {
            n = -1;
            break;
        }
        if (c == '\n') break;
    }
    alarm_stop(f);
    if (n <= 0) return -1;
    if (too_long) return -2;
    if (int(strlen(line)) != n) return -3;   // a NUL inside the line
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    return n;
}

} // namespace

int ftp_sessions_open() { return sessions_open; }

void ftp_init() { services.ftp_session_count = ftp_sessions_open; }

void ftp_session_run(int s, void*, void*) {
    ftp_session* f = mem_new<ftp_session>();
    if (!f) {
        sock_close(s);
        return;
    }
    f->ctl = s;
    f->me = current_proc;
    sock_set_mode(s, 1);
    sock_set_flush(s, '\n');
    if (current_proc->output >= 0 && current_proc->output != s) sock_close(current_proc->output);
    current_proc->output = s;
    sock_use(s);
    int len = SOCKADDR_LEN;
    getpeername(s, reinterpret_cast<sockaddr*>(&f->port), &len);
    f->port.family = AF_INET;
    f->port.port = 20;
    log_event(s, "open FTP");
    sessions_open++;

    reply(f, "220- %s, ZAVO FTP version %s\n", ftp_hostname(), DRX_VERSION);
    if (paths.Ftpmotd) send_file_lines(f, paths.Ftpmotd, 0);
    time_t now = time(nullptr);
    reply(f, "220  Ready on %s", ctime(&now));

    char line[LINE_MAX_TEXT + 1];
    for (;;) {
        int n = read_command(f, line, sizeof line);
        if (n == -1) break;
        if (n == -2) {
            reply(f, "500 Command line too long\n");
            continue;
        }
        if (n == -3) {
            reply(f, "501 Command line holds a NUL\n");
            continue;
        }
        if (!dispatch(f, line)) break;
    }

    alarm_stop(f);
    sessions_open--;
    log_event(s, "close FTP");
    close_file(f);
    close_data(f, true);
    current_proc->output = -1;
    sock_close(s);   // the reference taken for the output
    sock_close(s);
    mem_free(f->user);
    forget_login(f);
    mem_delete(f);
}

int ftp_start(uint16_t port) {
    ftp_server_lzw = 1;
    ftp_client_lzw = 1;
    return server_start(port, "FTP Server", ftp_session_run, 2048);
}

int ftp_stop(uint16_t port) { return server_stop(port); }

} // namespace drx
