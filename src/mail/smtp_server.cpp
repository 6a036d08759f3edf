// The SMTP server: one process per connection, the message written to a
// temporary file behind its "Received: " header and handed to delivery
// before the final reply, so an acknowledged message is always stored.
#include <cctype>
#include <cstring>
#include <new>
#include "inet/ip.h"
#include "kernel/proc.h"
#include "mail/mail_queue.h"
#include "mail/rewrite.h"
#include "mail/smtp.h"
#include "sockets/lzw.h"
#include "sockets/socket.h"

namespace drx {

int smtp_sessions = 0;

namespace {

struct verb_row {
    const char* word;
    smtp_verb verb;
};
// Matched in this order against the start of the line.
constexpr verb_row verbs[] = {
    {"helo", SMTP_HELO}, {"noop", SMTP_NOOP}, {"mail from:", SMTP_MAIL}, {"quit", SMTP_QUIT},
    {"rcpt to:", SMTP_RCPT}, {"help", SMTP_HELP}, {"data", SMTP_DATA}, {"rset", SMTP_RSET},
    {"expn", SMTP_EXPN}, {"xlzw", SMTP_XLZW},
};

// Commands are short; a longer line is read to its end and refused whole.
constexpr size_t CMD_LINE_MAX = 512;
constexpr int PIECE = 257;              // 256 characters and the NUL
// Each recipient costs memory and, at delivery, a copy or a job; more than
// this in one message is refused (RFC 5321 allows a server to stop at 100).
constexpr int RCPT_MAX = 100;

struct smtp_session {
    int sock = -1;
    std::string helo_name;
    bool have_helo = false;
    std::string sender;
    rcpt* rcpts = nullptr;
    FILE* tmp = nullptr;
    bool relay_ok = false;              // the client may name other hosts
    bool data_failed = false;
};

void alarm_fired(void* arg) { proc_alert(static_cast<proc*>(arg), ALERT_ALARM); }

// Bounds the next wait of this process by the inactivity time.
void arm(long secs) {
    if (secs <= 0 || !current_proc) return;
    proc* me = current_proc;
    timer_stop(&me->alarm);
    me->alarm.handler = alarm_fired;
    me->alarm.arg = me;
    timer_set(&me->alarm, uint32_t(secs) * 1000u);
    timer_start(&me->alarm);
}
void disarm() {
    if (current_proc) timer_stop(&current_proc->alarm);
}

// Reads up to 256 characters of a line; `eol` tells whether the line ended.
// -1 when the connection ended or the inactivity time ran out.
int get_piece(int s, char* buf, bool& eol) {
    arm(smtp_cfg.tdisc);
    int n = sock_gets(s, buf, PIECE);
    disarm();
    if (n <= 0) return -1;
    eol = buf[n - 1] == '\n';
    return n;
}

// A whole command line without its newline; an over-long one comes back
// empty with `too_long` set, its rest read and dropped.
int get_command(int s, std::string& line, bool& too_long) {
    char buf[PIECE];
    line.clear();
    too_long = false;
    for (;;) {
        bool eol = false;
        int n = get_piece(s, buf, eol);
        if (n < 0) return -1;
        if (!too_long) line.append(buf, size_t(n));
        if (line.size() > CMD_LINE_MAX) {
            too_long = true;
            line.clear();
        }
        if (eol) break;
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return 0;
}

void reply(int s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void reply(int s, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    usvprintf(s, fmt, ap);
    va_end(ap);
}

// Relaying to other hosts is for the node's own users: this host, loopback
// and the networks attached directly to one of its interfaces.  Anyone else
// may only send mail for this host.
bool client_may_relay(int s) {
    sockaddr_in peer{};
    int len = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    if (peer.family != AF_INET) return true;          // a local or AX.25 link
    ip_addr a = peer.addr;
    if ((a >> 24) == 127 || is_my_addr(a)) return true;
    route_entry* r = route_find(a);
    return r && r != &default_route && r->gateway == 0 && r->ifp;
}

void do_rcpt(smtp_session& ss, std::string_view arg) {
    std::string addr;
    if (!smtp_angle_addr(arg, addr) || addr.empty()) {
        reply(ss.sock, "501 Syntax error\n");
        return;
    }
    if (rcpt_count(ss.rcpts) >= RCPT_MAX) {
        reply(ss.sock, "452 Too many recipients\n");
        return;
    }
    mail_dirs d = mail_dirs_get();
    if (auto rw = rewrite_address(d.rewrite, addr, mail_hostname())) addr = *rw;
    std::string shown = addr;
    int k = addr_class(addr);
    if (k == ADDR_REMOTE && !ss.relay_ok) {
        reply(ss.sock, "550 <%s> relaying denied\n", shown.c_str());
        return;
    }
    if (k == ADDR_BAD) {
        reply(ss.sock, "550 <%s> address unknown\n", shown.c_str());
        return;
    }
    if (k == ADDR_LOCAL) rcpt_expand(&ss.rcpts, addr);
    else rcpt_add(&ss.rcpts, addr, RCPT_REMOTE);
    reply(ss.sock, "250 Ok\n");
}

void do_expn(smtp_session& ss, std::string_view arg) {
    if (arg.empty()) {
        reply(ss.sock, "501 Syntax error\n");
        return;
    }
    std::string name(arg);
    bool rewritten = false;
    if (auto rw = rewrite_address(mail_dirs_get().rewrite, name, mail_hostname())) {
        if (*rw != name) {
            name = *rw;
            rewritten = true;
        }
    }
    rcpt* list = nullptr;
    rcpt_expand(&list, name);
    if (!rewritten && list && !list->next && list->addr == arg) {
        reply(ss.sock, "550 No alias for <%s>\n", name.c_str());
    } else {
        // The list was built at its head: the last line shows the first one.
        std::vector<const rcpt*> v;
        for (const rcpt* r = list; r; r = r->next) v.push_back(r);
        for (size_t i = v.size(); i-- > 0;) reply(ss.sock, "250%c%s\n", i == 0 ? ' ' : '-', v[i]->addr.c_str());
    }
    rcpt_free(list);
}

// The data of one message; false when the connection ended meanwhile.
bool do_data(smtp_session& ss) {
    int s = ss.sock;
    if (!ss.rcpts) {
        reply(s, "503 Need RCPT (recipient)\n");
        return true;
    }
    ss.tmp = std::tmpfile();
    if (!ss.tmp) {
        reply(s, "452 Temp file write error\n");
        ss.data_failed = true;
        return true;
    }
    bool werr = false;
    std::string me = mail_hostname();
    werr |= std::fputs("Received: ", ss.tmp) < 0;
    if (ss.have_helo) werr |= std::fprintf(ss.tmp, "from %s ", ss.helo_name.c_str()) < 0;
    werr |= std::fprintf(ss.tmp, "by %s (ZAVO %s) with SMTP\n\tid AA%ld ; %s", me.c_str(), DRX_VERSION, seq_next(),
                         date_text(time(nullptr)).c_str()) < 0;
    if (werr) {
        reply(s, "452 Temp file write error\n");
        std::fclose(ss.tmp);
        ss.tmp = nullptr;
        ss.data_failed = true;
        return true;
    }
    reply(s, "354 Enter mail, end with .\n");
    char buf[PIECE];
    bool at_start = true, ended = false;
    while (!ended) {
        bool eol = false;
        int n = get_piece(s, buf, eol);
        if (n < 0) {
            // The client went away: nothing of this message is kept.
            std::fclose(ss.tmp);
            ss.tmp = nullptr;
            return false;
        }
        char* p = buf;
        if (at_start) {
            if (n == 2 && buf[0] == '.' && buf[1] == '\n') break;
            if (buf[0] == '.' && n > 1) {
                ++p;
                --n;
            } else if (n >= 5 && std::memcmp(buf, "From ", 5) == 0 && !werr) {
                werr |= std::fputc('>', ss.tmp) == EOF;
            }
        }
        for (int i = 0; i < n; ++i)
            if (p[i] == 0x1a) p[i] = '\n';
        if (!werr) werr |= std::fwrite(p, 1, size_t(n), ss.tmp) != size_t(n);
        at_start = eol;
    }
    if (!werr) werr |= std::fflush(ss.tmp) != 0;
    if (werr) {
        // Read to the end of the data anyway, then refuse: the client keeps it.
        reply(s, "452 Temp file write error\n");
        ss.data_failed = true;
    } else {
        std::rewind(ss.tmp);
        if (deliver(ss.tmp, ss.sender, ss.rcpts) == 0) {
            reply(s, "250 Sent\n");
        } else {
            reply(s, "452 Temp file write error\n");
            ss.data_failed = true;
        }
    }
    std::fclose(ss.tmp);
    ss.tmp = nullptr;
    rcpt_free(ss.rcpts);
    return true;
}

void do_xlzw(smtp_session& ss, std::string_view arg) {
    int bits = 0, mode = -1;
    std::string a(arg);
    if (smtp_cfg.recv_lzw && std::sscanf(a.c_str(), "%d %d", &bits, &mode) == 2 && (mode == 0 || mode == 1) &&
        bits >= 9 && bits <= 16) {
        reply(ss.sock, "250 %d %d LZW Ok\n", bits, mode);
        sock_flush(ss.sock);
        lzw_init(ss.sock, bits, mode);
        return;
    }
    reply(ss.sock, "500 Command unrecognized\n");
}

} // namespace

smtp_verb smtp_command(std::string_view line, std::string_view& arg) {
    arg = {};
    if (line.size() < 4) return SMTP_UNKNOWN;
    for (const auto& v : verbs) {
        size_t n = std::strlen(v.word);
        if (line.substr(0, n) == v.word) {
            arg = line.substr(n);
            while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
            return v.verb;
        }
    }
    return SMTP_UNKNOWN;
}

bool smtp_angle_addr(std::string_view arg, std::string& out) {
    size_t lt = arg.find('<');
    if (lt == std::string_view::npos) return false;
    size_t gt = arg.find('>', lt + 1);
    if (gt == std::string_view::npos) return false;
    out.assign(arg.substr(lt + 1, gt - lt - 1));
    return true;
}

void smtp_session_run(int s, void*, void*) {
    sock_set_mode(s, 1);
    if (current_proc) current_proc->output = s;
    mail_event(s, "open SMTP");
    ++smtp_sessions;
    smtp_session* ss = new (std::nothrow) smtp_session;
    if (!ss) {
        sock_printf(s, "No space!!\n");
        mail_event(s, "close SMTP - no space");
        --smtp_sessions;
        sock_close(s);
        return;
    }
    ss->sock = s;
    ss->relay_ok = client_may_relay(s);
    reply(s, "220 %s SMTP ready\n", mail_hostname().c_str());
    std::string line;
    bool too_long = false, open = true;
    while (open && get_command(s, line, too_long) == 0) {
        for (auto& c : line) c = char(std::tolower(static_cast<unsigned char>(c)));
        std::string_view arg;
        smtp_verb v = too_long ? SMTP_UNKNOWN : smtp_command(line, arg);
        switch (v) {
        case SMTP_HELO:
            ss->helo_name.assign(arg);
            ss->have_helo = true;
            reply(s, "250 %s, Share and Enjoy!\n", mail_hostname().c_str());
            break;
        case SMTP_NOOP: reply(s, "250 Ok\n"); break;
        case SMTP_MAIL:
            if (smtp_angle_addr(arg, ss->sender)) reply(s, "250 Ok\n");
            else reply(s, "501 Syntax error\n");
            break;
        case SMTP_QUIT:
            reply(s, "221 Closing\n");
            open = false;
            break;
        case SMTP_RCPT: do_rcpt(*ss, arg); break;
        case SMTP_HELP: reply(s, "214-Commands:\n214-HELO NOOP MAIL QUIT RCPT HELP DATA RSET EXPN XLZW\n214 End\n"); break;
        case SMTP_DATA: open = do_data(*ss); break;
        case SMTP_RSET:
            rcpt_free(ss->rcpts);
            reply(s, "250 Reset state\n");
            break;
        case SMTP_EXPN: do_expn(*ss, arg); break;
        case SMTP_XLZW: do_xlzw(*ss, arg); break;
        case SMTP_UNKNOWN: reply(s, "500 Command unrecognized\n"); break;
        }
    }
    sock_flush(s);
    mail_event(s, "close SMTP");
    --smtp_sessions;
    bool kick = !ss->data_failed;
    if (ss->tmp) std::fclose(ss->tmp);
    rcpt_free(ss->rcpts);
    delete ss;
    sock_close(s);
    if (kick) smtp_kick(nullptr);
}

int smtp_start(uint16_t port) { return server_start(port ? port : 25, "SMTP Server", smtp_session_run, 2048); }
int smtp_stop(uint16_t port) { return server_stop(port ? port : 25); }

} // namespace drx
