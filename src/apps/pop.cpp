// The POP3 client.  A poll fetches every waiting message into a temporary
// file, marks each for deletion, stores them all in the local area with its
// index, and only then sends QUIT: the server deletes nothing until the mail
// is safe here, and a poll cut short leaves every message on the server.
#include "apps/pop.h"
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <strings.h>
#include <vector>
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/output.h"
#include "kernel/proc.h"
#include "mail/mail_lock.h"
#include "mail/mail_queue.h"
#include "mail/mail_store.h"
#include "sockets/lzw.h"
#include "sockets/socket.h"

namespace drx {

pop_server* pop_servers = nullptr;
pop_settings pop_set;

// ---- Texts -------------------------------------------------------------------

bool pop_parse_stat(const char* reply, int* count, long* size) {
    if (!reply || strncmp(reply, "+OK", 3) != 0) return false;
    int c = 0;
    long z = 0;
    if (sscanf(reply + 3, "%d %ld", &c, &z) < 1 || c < 0) return false;
    *count = c;
    *size = z;
    return true;
}

bool pop_parse_xlzw(const char* reply, int* bits, int* mode) {
    if (!reply || strncmp(reply, "+OK lzw ", 8) != 0) return false;
    return sscanf(reply + 8, "%d %d", bits, mode) == 2;
}

bool pop_parse_window(const char* text, int16_t* start, int16_t* end) {
    int h1, m1, h2, m2;
    if (!text || sscanf(text, "%d:%d-%d:%d", &h1, &m1, &h2, &m2) != 4) return false;
    if (h1 < 0 || h1 > 23 || h2 < 0 || h2 > 24 || m1 < 0 || m1 > 59 || m2 < 0 || m2 > 59) return false;
    *start = int16_t(h1 * 100 + m1);
    *end = int16_t(h2 * 100 + m2);
    return true;
}

bool pop_window_open(int start, int end, int t) {
    if (start < end) return start <= t && t < end;
    return t >= start || t < end;
}

int pop_message_piece(const char* piece, bool line_start, std::string& out) {
    out.clear();
    if (line_start && piece[0] == '.') {
        if (strcmp(piece, ".\n") == 0 || strcmp(piece, ".") == 0) return 1;
        if (piece[1] == '.') piece++;   // a stuffed dot
    }
    if (line_start && strncmp(piece, "From ", 5) == 0) out.push_back('>');
    out.append(piece);
    return 0;
}

// ---- Connection --------------------------------------------------------------

const pop_protocol pop_protocols[] = {
    {"POP3", 2048, pop_poll},
};
const int pop_protocol_count = 1;

bool pop_low_memory(const pop_server* sp) {
    return long(mem_available()) - long(sp->protocol->stack_words) * 2 < long(mem_threshold);
}

int pop_response(int s, char* buf, const char* cmd) {
    int n = sock_gets(s, buf, 512);
    if (n < 0) {
        if (pop_set.trace >= 2) log_event(s, "receive error for %s response", cmd);
        return -1;
    }
    // The line feed is not part of the reply.
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    if (pop_set.trace >= 3) log_event(s, "%s <== %s", cmd, buf);
    return 0;
}

int pop_recv_message(int s, char* buf, int size, FILE* f) {
    int lines = 0;
    bool line_start = true;
    std::string out;
    for (;;) {
        int n = sock_gets(s, buf, size);
        if (n < 0) {
            if (pop_set.trace >= 1) log_event(s, "receive error after %d lines", lines);
            return -1;
        }
        if (pop_set.trace >= 4) log_event(s, "<==%.*s", n > 0 && buf[n - 1] == '\n' ? n - 1 : n, buf);
        if (pop_message_piece(buf, line_start, out) == 1) {
            if (pop_set.trace >= 3) log_event(s, "received %d lines", lines);
            return lines;
        }
        if (fwrite(out.data(), 1, out.size(), f) != out.size()) return -1;
        line_start = n > 0 && buf[n - 1] == '\n';
        if (line_start) lines++;
    }
}

static void yield_line(void*) { proc_yield(); }

int pop_append(const char* mailbox, FILE* f) {
    spool_config cfg = mail_spool();
    while (area_lock(cfg, mailbox) != 0) proc_sleep(10000);
    area_files files = area_locate(cfg, mailbox);
    std::error_code ec;
    bool existed = std::filesystem::exists(files.txt, ec);
    uintmax_t old_size = existed ? std::filesystem::file_size(files.txt, ec) : 0;
    build_options o = mail_build_options();
    o.yield = yield_line;

    // The temporary file holds whole messages, each beginning with its
    // "From " line; a body line that began so was already quoted.
    int r = 0;
    std::string msg;
    char line[1100];
    rewind(f);
    auto store = [&]() {
        if (!msg.empty() && r == 0 && area_append_locked(cfg, mailbox, msg, o) != 0) r = -1;
        msg.clear();
    };
    bool line_start = true;
    while (fgets(line, sizeof line, f)) {
        if (line_start && strncmp(line, "From ", 5) == 0) store();
        msg.append(line);
        line_start = strchr(line, '\n') != nullptr;
        proc_yield();
    }
    store();
    if (ferror(f)) r = -1;
    if (r != 0) {
        // All or nothing: the server keeps every message, so none may stay
        // here to come twice.
        if (existed) std::filesystem::resize_file(files.txt, old_size, ec);
        else std::filesystem::remove(files.txt, ec);
        index_build(cfg, mailbox, o);
        if (pop_set.trace >= 1) log_event(-1, "*** Unable to open %s!!!\n", files.txt.c_str());
        out_printf("\n*** Unable to open %s!!!\n", files.txt.c_str());
    }
    area_unlock(cfg, mailbox);
    return r;
}

// ---- Timer and poll ------------------------------------------------------------

void pop_free_server(pop_server* sp) {
    timer_stop(&sp->poll_timer);
    mem_free(sp->host);
    mem_free(sp->user);
    if (sp->password) memset(sp->password, 0, strlen(sp->password));
    mem_free(sp->password);
    mem_free(sp->mailbox);
    mem_delete(sp);
}

void pop_unlink_server(pop_server* sp) {
    for (pop_server** pp = &pop_servers; *pp; pp = &(*pp)->next)
        if (*pp == sp) {
            *pp = sp->next;
            return;
        }
}

bool pop_start_poll(pop_server* sp) {
    sp->polling = true;
    if (!proc_create("POP3", sp->protocol->stack_words, sp->protocol->poll, 0, sp, nullptr, 0)) {
        sp->polling = false;
        return false;
    }
    return true;
}

void pop_tick(void* arg) {
    auto* sp = static_cast<pop_server*>(arg);
    if (sp->polling) return;
    if (pop_low_memory(sp)) {
        log_event(-1, "%s tick exit -- low memory", sp->protocol->name);
        timer_start(&sp->poll_timer);
        return;
    }
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    int t = tmv.tm_hour * 100 + tmv.tm_min;
    if (pop_window_open(sp->window_start, sp->window_end, t)) {
        if (!pop_start_poll(sp)) timer_start(&sp->poll_timer);
    } else {
        if (pop_set.trace >= 2) log_event(-1, "%s window to '%s' not open", sp->protocol->name, sp->host);
        timer_start(&sp->poll_timer);
    }
}

// Sends one command and reads its reply; false when the dialogue is over.
static bool command(int s, char* reply, const char* word, const char* fmt, const char* arg) {
    if (arg) sock_printf(s, fmt, arg);
    else sock_printf(s, "%s", fmt);
    sock_flush(s);
    return pop_response(s, reply, word) == 0 && reply[0] != '-';
}

static void poll_once(pop_server* sp) {
    spool_config cfg = mail_spool();
    int tries = 0;
    while (area_lock(cfg, sp->mailbox) != 0) {
        if (++tries >= 10) return;
        if (proc_sleep(60000) < 0 || sp->dropped) return;
    }
    area_unlock(cfg, sp->mailbox);

    ip_addr addr = resolve(sp->host);
    if (addr == 0) {
        if (pop_set.trace >= 1) log_event(-1, "POP3 can't resolve host '%s'", sp->host);
        return;
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return;
    sock_set_mode(s, 1);
    sock_set_eol(s, "\r\n");
    sockaddr_in to{};
    to.family = AF_INET;
    to.port = 110;
    to.addr = addr;
    FILE* tmp = nullptr;
    char* reply = static_cast<char*>(mem_alloc(512));
    char* buf = static_cast<char*>(mem_alloc(1024));
    if (!reply || !buf) goto out;
    if (connect(s, reinterpret_cast<sockaddr*>(&to), SOCKADDR_LEN) < 0) {
        const char* why = sock_error_text(s);
        if (pop_set.trace >= 2) log_event(s, "POP3 Connect failed: %s", why ? why : "");
        goto out;
    }
    log_event(s, "POP3 Connected to mailhost %s", sp->host);
    {
        if (pop_response(s, reply, "banner") < 0 || reply[0] == '-') goto out;
        if (!command(s, reply, "USER", "USER %s\n", sp->user)) goto out;
        if (!command(s, reply, "PASS", "PASS %s\n", sp->password)) goto out;
        if (!command(s, reply, "STAT", "STAT\n", nullptr)) goto out;
        if (pop_set.trace >= 1) log_event(s, "POP3 status %s", reply);
        int count = 0;
        long total = 0;
        if (!pop_parse_stat(reply, &count, &total)) goto out;
        tmp = tmpfile();
        if (!tmp) {
            if (pop_set.trace >= 1) log_event(s, "POP3 Cannot create %s", "tmp file");
            goto out;
        }
        if (pop_set.lzw && count != 0) {
            sock_printf(s, "XLZW %d %d\n", int(lzw_default_bits), int(lzw_default_mode));
            sock_flush(s);
            if (pop_response(s, reply, "XLZW") < 0) goto out;
            int bits, mode;
            if (reply[0] != '-' && pop_parse_xlzw(reply, &bits, &mode)) {
                if (bits != lzw_default_bits || mode != lzw_default_mode) {
                    bits = 9;
                    mode = 0;
                }
                lzw_init(s, bits, mode);
            }
        }
        bool all = true;
        for (int n = 1; n <= count; n++) {
            sock_printf(s, "RETR %d\n", n);
            sock_flush(s);
            if (pop_response(s, reply, "RETR") < 0) {
                all = false;
                break;
            }
            if (reply[0] == '-') continue;
            time_t now = time(nullptr);
            // The mail queue's sequence and date text, as SMTP's Received
            // lines have them, so the index finds its number and time.
            fprintf(tmp, "From POP3@%s %s", sp->host, ctime(&now));
            fprintf(tmp, "Received: by %s (ZAVO %s) with POP3\n\tid AA%ld ; %s",
                    pop_local_name(), DRX_VERSION, seq_next(), date_text(now).c_str());
            if (pop_recv_message(s, buf, 1024, tmp) < 0) {
                all = false;
                break;
            }
            sock_printf(s, "DELE %d\n", n);
            sock_flush(s);
            if (pop_response(s, reply, "DELE") < 0 || reply[0] == '-') {
                all = false;
                break;
            }
        }
        if (!all) goto out;
        if (fflush(tmp) != 0) goto out;
        if (count == 0) {
            command(s, reply, "QUIT", "QUIT\n", nullptr);
        } else if (pop_append(sp->mailbox, tmp) == 0) {
            command(s, reply, "QUIT", "QUIT\n", nullptr);
            if (pop_set.trace >= 1) {
                log_event(s, "New mail arrived for %s from mailhost %s", sp->mailbox, sp->host);
                out_printf("New mail arrived for %s from mailhost %s%c\n", sp->mailbox, sp->host,
                           pop_set.quiet ? ' ' : 7);
            }
        }
    }
out:
    log_event(s, "POP3 daemon exiting");
    // Without QUIT the server rolls back the deletions of this session.
    sock_close(s);
    if (tmp) fclose(tmp);
    if (reply) memset(reply, 0, 512);
    mem_free(reply);
    mem_free(buf);
}

void pop_poll(int, void* arg, void*) {
    auto* sp = static_cast<pop_server*>(arg);
    // The notice goes where the process that started the poll writes: the
    // console for the timer and for "popmail kick".
    poll_once(sp);
    sp->polling = false;
    if (sp->dropped) {
        pop_free_server(sp);
        return;
    }
    timer_start(&sp->poll_timer);
}

} // namespace drx
