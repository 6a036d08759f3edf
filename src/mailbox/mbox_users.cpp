// What the mailbox remembers of its users: the records file (last logout,
// registered name and addresses, prompt preferences) and the list of past
// users kept in memory, with the users list and statistics that show them.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include "access/paths.h"
#include "kernel/mem.h"
#include "kernel/output.h"
#include "kernel/timer.h"
#include "mailbox/mailbox.h"
#include "sockets/socket.h"

namespace drx {

past_user* mbox_past = nullptr;
long mbox_rcvd = 0;

namespace {

// A line of any length, read whole so that an overlong hand-edited line
// is one record and not several.
bool read_line(FILE* f, std::string* line) {
    line->clear();
    int c;
    while ((c = getc(f)) != EOF) {
        if (c == '\n') return true;
        if (line->size() < 4096) line->push_back(char(c));
    }
    return !line->empty();
}

bool first_word_is(const std::string& line, const char* name) {
    size_t n = strlen(name);
    if (n == 0 || line.size() < n || strncasecmp(line.c_str(), name, n) != 0) return false;
    return line.size() == n || isspace(uint8_t(line[n]));
}

char kind_letter(const mbox_state* m) {
    return m->family == MB_AX25 ? 'A' : m->family == MB_NETROM ? 'N' : 'T';
}

std::string record_line(const mbox_state* m, unsigned long when) {
    char buf[600];
    snprintf(buf, sizeof buf, "%s %lu M%d %c %c %c %c -n%s -h%s -e%s C%c\n", m->name, when, int(m->more_lines),
             (m->flags & MF_REPLYTO) ? 'R' : ' ', (m->flags & MF_AREA_PROMPT) ? 'A' : ' ',
             (m->flags & MF_EXPERT) ? 'X' : ' ', (m->flags & MF_CALL_PROMPT) ? 'N' : ' ', m->reg_name.c_str(),
             m->homebbs.c_str(), m->email.c_str(), kind_letter(m));
    return buf;
}

void note_past(const char* name) {
    past_user** pp = &mbox_past;
    while (*pp && strcasecmp((*pp)->name, name) != 0) pp = &(*pp)->next;
    past_user* u = *pp;
    if (u) {
        *pp = u->next;   // moves to the front: newest first
    } else {
        u = mem_new<past_user>();
        if (!u) return;
        snprintf(u->name, sizeof u->name, "%s", name);
    }
    u->last = sec_clock();
    u->count++;
    u->next = mbox_past;
    mbox_past = u;
}

} // namespace

bool user_record_parse(const char* line, user_record* r) {
    *r = user_record{};
    const char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    const char* w = p;
    while (*p && !isspace(uint8_t(*p))) p++;
    if (p == w) return false;
    r->name.assign(w, size_t(p - w));
    char* end = nullptr;
    errno = 0;
    unsigned long t = strtoul(p, &end, 10);
    if (end != p && errno == 0) {
        r->last_logout = t;
        p = end;
    }
    for (; *p; p++) {
        char c = *p;
        if (c == ' ' || c == '\t') continue;
        if (c == '-' && (p[1] == 'n' || p[1] == 'h' || p[1] == 'e')) {
            char which = p[1];
            p += 2;
            const char* v = p;
            while (*p && *p != ' ' && *p != '\t') p++;
            std::string val(v, size_t(p - v));
            if (which == 'n') r->full_name = val;
            else if (which == 'h') r->homebbs = val;
            else r->email = val;
            if (!*p) break;
            continue;
        }
        switch (c) {
        case 'A': r->flags |= MF_AREA_PROMPT; break;
        case 'N': r->flags |= MF_CALL_PROMPT; break;
        case 'R': r->flags |= MF_REPLYTO; break;
        case 'X': r->flags |= MF_EXPERT; r->has_expert = true; break;
        case 'M': {
            long n = strtol(p + 1, &end, 10);
            if (end != p + 1) {
                r->more_lines = n < 0 ? 0 : n > 1000 ? 1000 : int(n);
                p = end - 1;
            }
            break;
        }
        case 'C':
            if (p[1] && !isspace(uint8_t(p[1]))) r->kind = p[1];
            return true;
        default: break;
        }
    }
    return true;
}

void user_load(mbox_state* m) {
    note_past(m->name);
    m->reg_name.clear();
    m->homebbs.clear();
    m->email.clear();
    m->last_logout = 0;
    if (m->flags & MF_BBS) return;
    const char* file = paths.UDefaults;
    bool found = false;
    if (file) {
        if (FILE* f = fopen(file, "r")) {
            std::string line;
            user_record r;
            while (read_line(f, &line)) {
                if (!first_word_is(line, m->name) || !user_record_parse(line.c_str(), &r)) continue;
                found = true;
                m->last_logout = r.last_logout;
                m->reg_name = r.full_name;
                m->homebbs = r.homebbs;
                m->email = r.email;
                m->flags |= r.flags;
                if (!r.has_expert) m->flags &= ~uint16_t(MF_EXPERT);
                if (r.more_lines >= 0) m->more_lines = uint16_t(r.more_lines);
                break;
            }
            fclose(f);
        }
        if (!found) {
            m->flags |= MF_AREA_PROMPT;
            if (FILE* f = fopen(file, "a")) {
                fprintf(f, "%s 0 M%d A %c %c C%c\n", m->name, int(m->more_lines), (m->flags & MF_EXPERT) ? 'X' : ' ',
                        (m->flags & MF_CALL_PROMPT) ? 'N' : ' ', kind_letter(m));
                fclose(f);
            }
        }
    }
    if (mbox_cfg.nrid) m->flags |= MF_CALL_PROMPT;
}

void user_save(mbox_state* m) {
    if ((m->flags & MF_BBS) || !m->name[0]) return;
    const char* file = paths.UDefaults;
    const char* bak = paths.UDefbak;
    if (!file || !bak) return;
    remove(bak);
    if (rename(file, bak) != 0) return;
    FILE* in = fopen(bak, "r");
    FILE* out = fopen(file, "w");
    if (!out) {
        if (in) fclose(in);
        rename(bak, file);
        return;
    }
    bool written = false;
    std::string line;
    while (in && read_line(in, &line)) {
        if (first_word_is(line, m->name)) {
            if (!written) fputs(record_line(m, (unsigned long)time(nullptr)).c_str(), out);
            written = true;
            continue;
        }
        fputs(line.c_str(), out);
        fputc('\n', out);
    }
    if (!written) fputs(record_line(m, (unsigned long)time(nullptr)).c_str(), out);
    if (in) fclose(in);
    if (fclose(out) != 0) rename(bak, file);
}

void mbox_user_show(const char* name) {
    FILE* f = paths.UDefaults ? fopen(paths.UDefaults, "r") : nullptr;
    if (!f) {
        out_puts("Can't find user data\n");
        return;
    }
    // Only a name a user could log in with can have a record; anything
    // else (a path, a pattern) matches nothing and is never opened.
    bool found = false;
    user_record r;
    if (strlen(name) <= 20 && login_name_ok(name)) {
        std::string line;
        while (read_line(f, &line))
            if (first_word_is(line, name) && user_record_parse(line.c_str(), &r)) {
                found = true;
                break;
            }
    }
    fclose(f);
    if (!found) {
        out_printf("%.40s never connected\n", name);
        return;
    }
    time_t when = time_t(r.last_logout);
    char when_text[64];
    struct tm tmv;
    if (!localtime_r(&when, &tmv) || strftime(when_text, sizeof when_text, "%a %b %e %H:%M:%S %Y\n", &tmv) == 0)
        snprintf(when_text, sizeof when_text, "%lu\n", r.last_logout);
    const char* via = r.kind == 'A' ? "AX.25" : r.kind == 'N' ? "NETROM" : "TELNET";
    out_printf("%s last connected via %s on %s", r.name.c_str(), via, when_text);
    if (!r.full_name.empty() && (!r.homebbs.empty() || !r.email.empty())) {
        out_printf("%s can be reached at:\n", r.full_name.c_str());
        out_printf("AX.25 BBS: %s\n", r.homebbs.c_str());
        out_printf("Amprnet:  %s\n", r.email.c_str());
    }
}

namespace {

// An answer to a registration question: its first word, printable
// characters only.  The record keeps each value up to a space, so a second
// word would be read back as prompt flags.
std::string first_word(const char* line) {
    while (*line == ' ' || *line == '\t') line++;
    std::string w;
    for (; *line && *line != ' ' && *line != '\t'; line++)
        if (uint8_t(*line) >= 0x20 && uint8_t(*line) < 0x7f) w += *line;
    return w;
}

const char* or_unknown(const std::string& s) { return s.empty() ? "Unknown" : s.c_str(); }

// 1 an answer, 0 an empty line, -1 the connection ended or escape typed.
int ask(mbox_state* m, const char* question, std::string* answer) {
    out_puts(question);
    int n = mbox_getline(m);
    if (n < 0) return -1;
    *answer = first_word(m->line);
    return answer->empty() ? 0 : 1;
}

} // namespace

int doregister(int, char**, void* p) {
    mbox_state* m = static_cast<mbox_state*>(p);
    if (paths.Mregfile)
        if (FILE* f = fopen(paths.Mregfile, "r")) {
            char buf[256];
            while (fgets(buf, sizeof buf, f))
                if (out_puts(buf) < 0) break;
            fclose(f);
        }
    out_printf("Your current settings are:\nName = %s\n", or_unknown(m->reg_name));
    out_printf("AX.25 Homebbs Address  = %s\n", or_unknown(m->homebbs));
    out_printf("Amprnet Email Address = %s\n\n", or_unknown(m->email));
    std::string name, bbs, email;
    if (ask(m, "First name.(CR=cancel)\n", &name) <= 0) return 0;
    if (ask(m, "AX.25 homebbs.(CR=cancel all)\n", &bbs) <= 0) return 0;
    int got = ask(m, "Amprnet Email.(CR=ignore)\n", &email);
    if (got < 0) return 0;
    for (char& c : bbs) c = char(toupper(uint8_t(c)));
    m->reg_name = name;
    m->homebbs = bbs;
    if (got > 0) m->email = email;
    log_event(m->sock, "User %s - %s (AX.25 - %s) (Amprnet - %s) has registered.", m->name, m->reg_name.c_str(),
              m->homebbs.c_str(), m->email.c_str());
    return 0;
}

std::string uptime_text(uint32_t secs) {
    char b[32];
    snprintf(b, sizeof b, "%u:%02u:%02u:%02u", secs / 86400, secs / 3600 % 24, secs / 60 % 60, secs % 60);
    return b;
}

void mbox_users_list(bool sysop) {
    static const char* const state_text[] = {"Logging in", "Idle", "Sending message", "Sending message", "Idle",
                                             "Idle", "Idle", "", "Reading message", "Uploading file",
                                             "Downloading file", "Idle", "Chatting with sysop", "Listing files",
                                             "Attempting Sysop mode", "Sysop mode"};
    out_puts("Users:\n");
    for (mbox_state* m = mbox_sessions; m; m = m->next) {
        char conn[80];
        if (m->family == MB_TCP) {
            sockaddr_in peer{};
            int len = sizeof peer;
            char addr[24] = "";
            if (getpeername(m->sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
                snprintf(addr, sizeof addr, "%u.%u.%u.%u", unsigned(peer.addr >> 24), unsigned(peer.addr >> 16 & 255),
                         unsigned(peer.addr >> 8 & 255), unsigned(peer.addr & 255));
            snprintf(conn, sizeof conn, "Telnet   (%s @ %s)", m->name, addr);
        } else if (m->family == MB_AX25) {
            char call[16] = "";
            ax25_format_call(call, m->call);
            snprintf(conn, sizeof conn, "Uplink   (%s)", call);
        } else if (m->family == MB_LOCAL) {
            snprintf(conn, sizeof conn, "Local    (%s)", m->name[0] ? m->name : mbox_host());
        } else {
            snprintf(conn, sizeof conn, "Connect");
        }
        out_printf("%-36s", conn);
        uint16_t st = m->state < 16 ? m->state : uint16_t(MS_IDLE);
        if (st == MS_GATEWAY) {
            out_printf("<--> Telnet   (%s)\n", m->gw_peer.c_str());
            continue;
        }
        if ((st == MS_SYSOP_TRY || st == MS_SYSOP) && !sysop) st = MS_IDLE;
        out_printf("  -> %s\n", state_text[st]);
    }
    out_puts("\n");
}

void mbox_past_list(int max) {
    out_puts("Past users:\nUser       Logins  Time since last   User       Logins  Time since last\n");
    int n = 0;
    uint32_t now = sec_clock();
    for (past_user* u = mbox_past; u && (max <= 0 || n < max); u = u->next, n++) {
        if (n % 2) out_puts(" : ");
        out_printf("%-10s    %-4d    %12s", u->name, u->count, uptime_text(now - u->last).c_str());
        if (n % 2) out_puts("\n");
    }
    if (n % 2) out_puts("\n");
}

void mbox_stats() {
    int past = 0;
    for (past_user* u = mbox_past; u; u = u->next) past++;
    out_printf("Version: %s\nCompile: %s\nCore: %lu\nUp: %s\nLogins: %d\nUsers: %d\nCount: %d\n", DRX_VERSION,
               __DATE__, (unsigned long)mem_available(), uptime_text(sec_clock()).c_str(), int(mbox_logins),
               mbox_users, past);
    out_printf("Sent: %d\nRead: %d\nRcvd: %d\n\n", int(mbox_sent), int(mbox_read_count), int(mbox_rcvd));
}

} // namespace drx
