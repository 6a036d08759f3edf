// The mailbox's file commands: "download" (as text or uuencoded),
// "upload", "what" and "zap".  Every name goes through the same
// confinement as the FTP server's, so one account line governs both.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>
#include "access/files.h"
#include "access/path_groups.h"
#include "kernel/mem.h"
#include "kernel/output.h"
#include "mailbox/mailbox.h"
#include "sockets/file_xfer.h"
#include "sockets/socket.h"

namespace drx {

namespace {

constexpr size_t FULL_LEN = 512;
constexpr size_t HOST_LEN = 1024;

mbox_state* M(void* p) { return static_cast<mbox_state*>(p); }

void put_out(const char* text, void*) { out_puts(text); }

void flush(mbox_state* m) {
    if (m->out >= 0) sock_flush(m->out);
}

} // namespace

int mbox_file_path(const mbox_state* m, const char* name, perm_op op, char* full, size_t full_len, char* host,
                   size_t host_len) {
    if (full_len) full[0] = 0;
    if (host_len) host[0] = 0;
    // A user admitted without an account (an AX.25 caller) has no files.
    if (!m->home_set || m->home.empty()) return -1;
    char* base = first_word(m->home.c_str());
    if (base == nullptr) return -1;
    std::string cwd = base[0] ? base : "/";
    mem_free(base);
    return path_confine(m->home.c_str(), cwd.c_str(), name ? name : "", op, full, full_len, host, host_len);
}

uint32_t mbox_uuencode(FILE* in, const char* name, void (*put)(const char*, void*), void* arg) {
    char text[FULL_LEN + 32];
    snprintf(text, sizeof text, "begin %03o %s\n", 0755, name);
    put(text, arg);
    uint32_t total = 0;
    char line[64];   // count character, 60 characters, line feed, NUL
    int chars = 0, count = 0;
    for (;;) {
        uint8_t b[3] = {0, 0, 0};
        size_t n = fread(b, 1, 3, in);
        if (n > 0) {
            char* q = line + 1 + chars;
            q[0] = char(((b[0] >> 2) & 0x3f) + 32);
            q[1] = char((((b[0] << 4) | (b[1] >> 4)) & 0x3f) + 32);
            q[2] = char((((b[1] << 2) | (b[2] >> 6)) & 0x3f) + 32);
            q[3] = char((b[2] & 0x3f) + 32);
            chars += 4;
            count += int(n);
        }
        if (chars == 60 || n < 3) {
            if (count > 0) {
                line[0] = char(count + 32);
                int keep = (count + 2) / 3 * 4;
                line[1 + keep] = '\n';
                line[2 + keep] = 0;
                put(line, arg);
                total += uint32_t(count);
            }
            chars = count = 0;
        }
        if (n == 0) break;
    }
    snprintf(text, sizeof text, " \nend\nsize %lu\n", (unsigned long)total);
    put(text, arg);
    return total;
}

namespace {

// The host path of a name the user may use for op; false, with the user
// told, when the account's path groups do not allow it.
bool allowed(const mbox_state* m, const char* name, perm_op op, char (&full)[FULL_LEN], char (&host)[HOST_LEN]) {
    if (mbox_file_path(m, name, op, full, sizeof full, host, sizeof host) == 0) return true;
    out_puts("Permission denied.\n");
    return false;
}

// A text file (or listing) to the user as it is on disk.
void send_text(mbox_state* m, FILE* f) {
    flush(m);
    sock_send_file(f, m->out, XFER_ASCII, HASH_NONE, nullptr);
}

} // namespace

int dodownload(int, char** argv, void* p) {
    mbox_state* m = M(p);
    char full[FULL_LEN], host[HOST_LEN];
    if (!allowed(m, argv[1], perm_op::read, full, host)) return 0;
    uint16_t was = m->state;
    m->state = MS_DOWNLOAD;
    FILE* f = fopen(host, m->option == 'U' ? "rb" : "r");
    if (f == nullptr) {
        out_printf("Can't open \"%s\": %s\n", full, strerror(errno));
        m->state = was;
        return 0;
    }
    // The session's input time-out only runs while it waits for a line,
    // so a long transfer is not cut by it.
    if (m->option == 'U') {
        mbox_uuencode(f, full, put_out, nullptr);
    } else {
        send_text(m, f);
    }
    fclose(f);
    flush(m);
    m->state = was;
    return 0;
}

int doupload(int, char** argv, void* p) {
    mbox_state* m = M(p);
    char full[FULL_LEN], host[HOST_LEN];
    if (!allowed(m, argv[1], perm_op::store, full, host)) return 0;
    // The text goes to a file beside the target and takes its name only
    // when the user ends it: until then nobody sees a partial file under
    // the name, and an aborted upload leaves an old file as it was.
    std::string temp = std::string(host) + ".up" + std::to_string(getpid() & 0xffff) + "-" +
                       std::to_string(reinterpret_cast<uintptr_t>(m) & 0xffff);
    FILE* f = fopen(temp.c_str(), "w");
    if (f == nullptr) {
        out_printf("Can't create \"%s\": %s\n", full, strerror(errno));
        return 0;
    }
    log_event(m->sock, "MBOX upload: %s", full);
    uint16_t was = m->state;
    m->state = MS_UPLOAD;
    out_printf("Send file,  %s", "End with /EX or ^Z in first column (^A aborts):\n");
    flush(m);
    bool keep = false, at_start = true;
    for (;;) {
        bool cut = false;
        int n = mbox_getline_piece(m, &cut);
        if (n < 0) break;   // the connection ended, timed out, or the escape
        m->line[n] = 0;
        if (at_start && m->line[0] == 1) {
            out_puts("Msg aborted\n");
            break;
        }
        if (at_start && (m->line[0] == 26 || strcasecmp(m->line, "/ex") == 0)) {
            keep = true;
            break;
        }
        if (fputs(m->line, f) == EOF || (!cut && fputc('\n', f) == EOF)) {
            out_printf("Write failed: %s\n", strerror(errno));
            break;
        }
        at_start = !cut;
    }
    bool ok = fclose(f) == 0;
    if (keep && ok && rename(temp.c_str(), host) == 0) {
        // done
    } else {
        if (keep) out_printf("Can't create \"%s\": %s\n", full, strerror(errno));
        remove(temp.c_str());
    }
    m->state = was;
    return m->ended ? -2 : 0;
}

int dowhat(int argc, char** argv, void* p) {
    mbox_state* m = M(p);
    char full[FULL_LEN], host[HOST_LEN];
    if (!allowed(m, argc > 1 ? argv[1] : "", perm_op::read, full, host)) return 0;
    uint16_t was = m->state;
    m->state = MS_FILES;
    errno = 0;
    FILE* f = dir_list_temp(host, 1);
    if (f == nullptr) {
        out_printf("Can't read directory: \"%s\": %s\n", full, strerror(errno ? errno : EIO));
    } else {
        send_text(m, f);
        fclose(f);
        flush(m);
    }
    m->state = was;
    return 0;
}

int dozap(int, char** argv, void* p) {
    mbox_state* m = M(p);
    char full[FULL_LEN], host[HOST_LEN];
    if (!allowed(m, argv[1], perm_op::write, full, host)) return 0;
    if (remove(host) != 0) out_printf("Zap failed: %s\n", strerror(errno));
    log_event(m->sock, "MBOX Zap: %s", full);
    return 0;
}

} // namespace drx
