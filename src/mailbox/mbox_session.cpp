// A mailbox session from the first byte to the last: who the user is, the
// banner and prompt, reading lines (with the telnet commands a real client
// sends), the command table and the session-wide commands.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <strings.h>
#include "ax25/ax25.h"
#include "console/cmd.h"
#include "console/general.h"
#include "console/session.h"
#include "access/paths.h"
#include "kernel/output.h"
#include "drivers/iface.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/services.h"
#include "kernel/timer.h"
#include "mail/mail_store.h"
#include "mailbox/mailbox.h"
#include "sockets/socket.h"

namespace drx {

mbox_settings mbox_cfg;
mbox_state* mbox_sessions = nullptr;
int mbox_users = 0;
long mbox_logins = 0;
long mbox_sent = 0;
long mbox_read_count = 0;

namespace {

const char* const SYSTEM_ID = "[ZAVO-" DRX_VERSION "-IHM$]\n";

// Bytes that must reach the peer as they are (telnet answers): whatever the
// text mode of the socket would make of them.
void send_raw(mbox_state* m, const char* p, size_t n) {
    if (m->sock < 0 || n == 0) return;
    sock_flush(m->out);
    if (m->out != m->sock) sock_flush(m->sock);
    send(m->sock, p, int(n), 0);
}

void send_iac(mbox_state* m, uint8_t verb, uint8_t opt) {
    const char b[3] = {char(TN_IAC), char(verb), char(opt)};
    send_raw(m, b, 3);
}

void discard_pending(mbox_state* m) {
    if (usock* sp = sock_lookup(m->sock)) {
        pkt_free(sp->ibuf);
        sp->ibuf = nullptr;
        while (sock_queued(m->sock, 0) > 0) {
            pktbuf* bp = nullptr;
            if (sock_recv_pkt(m->sock, &bp, 0, nullptr, nullptr) <= 0) break;
            pkt_free(bp);
        }
    }
}

void idle_expired(void* arg) { proc_alert(static_cast<proc*>(arg), ALERT_ALARM); }

// One data byte after the telnet commands, or -1 when the connection ended
// or the inactivity time ran out.
int data_getc(mbox_state* m) {
    for (;;) {
        if (m->ended) return -1;
        // Output waits until the session waits for its user: a reply goes
        // out as one segment or frame instead of one per line.
        usock* in = sock_lookup(m->sock);
        if (in && !in->ibuf && m->out >= 0) sock_flush(m->out);
        timer idle;
        if (mbox_cfg.tdisc > 0) {
            idle.handler = idle_expired;
            idle.arg = current_proc;
            timer_set(&idle, uint32_t(mbox_cfg.tdisc) * 1000u);
            timer_start(&idle);
        }
        int c = sock_getc(m->sock);
        timer_stop(&idle);
        if (c < 0) {
            m->ended = true;
            return -1;
        }
        std::string reply;
        int d = m->tn.feed(uint8_t(c), reply);
        if (!reply.empty()) send_raw(m, reply.data(), reply.size());
        if (d >= 0) return d;
    }
}

} // namespace

int mbox_getline_piece(mbox_state* m, bool* cut) {
    int n = 0;
    *cut = false;
    for (;;) {
        int c = data_getc(m);
        if (c < 0) {
            if (n == 0) return -1;
            break;
        }
        if (m->skip_lf) {
            m->skip_lf = false;
            if (c == '\n' || c == 0) continue;
        }
        if (c == '\r') {
            m->skip_lf = true;
            break;
        }
        if (c == '\n') break;
        if (c == 0) continue;   // a NUL cannot be part of a line
        if (m->escape_char && c == m->escape_char) {
            discard_pending(m);
            m->line[0] = '\0';
            return -2;
        }
        if (c == 8 || c == 127) {
            if (n > 0) n--;
            continue;
        }
        m->line[n++] = char(c);
        if (n == int(sizeof m->line) - 1) {
            *cut = true;
            break;
        }
    }
    m->line[n] = '\0';
    return n;
}

namespace {

// A command line: what goes past 127 characters is read and thrown away
// rather than run as further commands.
int getline_command(mbox_state* m, bool* too_long) {
    bool cut = false;
    int n = mbox_getline_piece(m, &cut);
    *too_long = cut;
    while (cut) {
        char keep[sizeof m->line];
        memcpy(keep, m->line, sizeof keep);
        int r = mbox_getline_piece(m, &cut);
        memcpy(m->line, keep, sizeof keep);
        if (r < 0) break;
    }
    return n;
}

void flush_out(mbox_state* m) {
    if (m->out >= 0) sock_flush(m->out);
}

bool is_tcp_telnet(const mbox_state* m) { return m->family == MB_TCP; }

void print_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return;
    char buf[256];
    while (fgets(buf, sizeof buf, f))
        if (out_puts(buf) < 0) break;
    fclose(f);
}

bool file_exists(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    fclose(f);
    return true;
}

std::string helpdir() { return paths.Helpdir ? paths.Helpdir : ""; }

const char* shown_name(const mbox_state* m) { return m->reg_name.empty() ? m->name : m->reg_name.c_str(); }

void callsign_rule(mbox_state* m) {
    ax25_addr a;
    if (!has_digit(m->name) || ax25_parse_call(&a, m->name) != 0)
        m->perms &= ~user_perm(PERM_AX25_GATE | PERM_NONCALL_CLEAR);
}

// Login over TCP or from the console: up to three tries of name and password.
int login_password(mbox_state* m) {
    out_printf("\nZAVO (%s)\n\n", mbox_host());
    if (!mbox_cfg.tmsg.empty()) out_puts(mbox_cfg.tmsg.c_str());
    for (int attempt = 0; attempt < 3; ++attempt) {
        out_puts("login: ");
        flush_out(m);
        bool cut;
        int n = getline_command(m, &cut);
        if (n < 0) return -1;
        if (m->line[0] == 4) return -1;
        if (n == 0) continue;
        m->line[20] = '\0';
        char* nm = m->line;
        while (*nm == ' ') nm++;
        size_t len = strlen(nm);
        while (len && nm[len - 1] == ' ') nm[--len] = '\0';
        if (!login_name_ok(nm)) {
            out_puts("Login incorrect\n");
            log_event(m->sock, "MBOX login failed: bad name");
            continue;
        }
        snprintf(m->name, sizeof m->name, "%s", nm);

        out_puts("Password: ");
        if (is_tcp_telnet(m)) {
            send_iac(m, TN_WILL, TN_ECHO);
            m->tn.offer(TN_ECHO);
        }
        // At the console the session's own echo is what would show it.
        session* typed_at = nullptr;
        int16_t echo_was = 1;
        if (m->family == MB_LOCAL)
            for (session& sp : sessions)
                if (sp.type != SESS_FREE && sp.input_socket >= 0 && session_process_input(&sp) == m->sock) {
                    typed_at = &sp;
                    echo_was = sp.echo;
                    sp.echo = 0;
                }
        flush_out(m);
        int pn = getline_command(m, &cut);
        if (typed_at) typed_at->echo = echo_was;
        char password[sizeof m->line];
        snprintf(password, sizeof password, "%s", pn > 0 ? m->line : "");
        memset(m->line, 0, sizeof m->line);
        if (is_tcp_telnet(m)) {
            send_iac(m, TN_WONT, TN_ECHO);
            m->tn.withdraw(TN_ECHO);
        }
        out_puts("\n");
        flush_out(m);
        if (pn < 0) {
            memset(password, 0, sizeof password);
            return -1;
        }
        discard_pending(m);

        char path[128] = {};
        int anonymous = 0;
        user_perm p = user_check(m->name, password, path, sizeof path, &anonymous, "tcpdef");
        memset(password, 0, sizeof password);
        if (p != -1) {
            if (p & PERM_EXCLUDED) return -1;
            m->perms = p;
            m->home = path;
            m->home_set = true;
            // The address an anonymous user types as password is kept out
            // of the log like any password.
            if (anonymous)
                log_event(m->sock, "MBOX login: %s (anonymous)", m->name);
            else
                log_event(m->sock, "MBOX login: %s", m->name);
            callsign_rule(m);
            m->more_lines = 20;
            return 0;
        }
        out_puts("Login incorrect\n");
        log_event(m->sock, "MBOX login failed: %s", m->name);
        m->name[0] = '\0';
    }
    flush_out(m);
    return -1;
}

int login_ax25(mbox_state* m, const sockaddr_ax& peer) {
    iface* ifp = nullptr;
    char ifname[8] = {};
    memcpy(ifname, peer.iface, 7);
    if (m->family == MB_AX25 && m->mode != 8) {
        ifp = iface_find(ifname);
        if (ifp && (ifp->flags & IF_MBOX_NOAX25)) return -1;
    }
    memcpy(m->call.b, peer.call, 7);
    char text[16];
    ax25_format_call(text, m->call);
    char* dash = strchr(text, '-');
    if (dash) *dash = '\0';
    for (char* p = text; *p; ++p) *p = char(tolower(uint8_t(*p)));
    snprintf(m->name, sizeof m->name, "%s", text);

    char path[128] = {};
    int anonymous = 1;   // no password asked
    user_perm p = user_check(m->name, nullptr, path, sizeof path, &anonymous,
                             m->family == MB_AX25 ? "ax25def" : "netdef");
    if (p == -1) {
        m->perms = 0;
    } else {
        m->perms = p;
        m->home = path;
        m->home_set = true;
    }
    if (m->perms & PERM_EXCLUDED) return -1;
    if (ifp && m->mode != 8) {
        if ((ifp->flags & IF_MBOX_USERSONLY) && (m->perms & PERM_BBS)) return -1;
        if ((ifp->flags & IF_MBOX_BBSONLY) && !(m->perms & PERM_BBS)) return -1;
        if ((ifp->flags & IF_MBOX_SECURE) && !(m->perms & PERM_SYSOP)) return -1;
    }
    log_event(m->sock, "MBOX login: %s", m->name);
    return 0;
}

void welcome(mbox_state* m) {
    out_printf("\nWelcome %s,\n", shown_name(m));
    char call[16] = "";
    const char* where = mbox_host();
    if (m->family == MB_AX25 || m->family == MB_NETROM) {
        ax25_format_call(call, ax25_bbscall);
        where = call;
    }
    out_printf("to the %s TCP/IP Mailbox (ZAVO %s).\n", where, DRX_VERSION);
    out_printf("Currently %d user%s.\n", mbox_users, mbox_users == 1 ? "" : "s");
    if (!third_party_flag) out_puts("Third Party mail is not permitted.\n");
    out_puts("\n");
    if (paths.Motdfile) print_file(paths.Motdfile);
}

void session_unlink(mbox_state* m) {
    for (mbox_state** pp = &mbox_sessions; *pp; pp = &(*pp)->next)
        if (*pp == m) {
            *pp = m->next;
            mbox_users--;
            return;
        }
}

void run_session(mbox_state* m) {
    if (m->family == MB_TCP || m->family == MB_LOCAL) {
        if (login_password(m) != 0) return;
    } else {
        sockaddr_ax peer{};
        int len = sizeof peer;
        getpeername(m->sock, reinterpret_cast<sockaddr*>(&peer), &len);
        if (login_ax25(m, peer) != 0) return;
    }
    mbox_logins++;
    log_event(m->sock, "MBOX open");
    if (m->perms & PERM_BBS)
        m->flags |= MF_BBS;
    else if (m->perms & PERM_EXPERT)
        m->flags |= MF_EXPERT;

    user_load(m);
    out_puts(SYSTEM_ID);
    if (!(m->flags & (MF_BBS | MF_EXPERT))) welcome(m);
    if (!(m->flags & MF_BBS)) {
        mbox_select_area(m, m->name);
        if (mbox_cfg.newmail) new_bulletins(m, true);
        if (mbox_cfg.reg && m->reg_name.empty()) out_puts("\n\aPlease type 'REGISTER' at the > prompt.\n");
    }
    m->state = MS_IDLE;
    mbox_prompt(m);
    for (;;) {
        bool too_long = false;
        int n = getline_command(m, &too_long);
        if (n == -1) break;
        if (n == -2) {
            mbox_prompt(m);
            continue;
        }
        // Mail for the user's own area: while the user is in it, the
        // refresh after the command shows what came; elsewhere its index says.
        bool in_own = m->area_kind == AREA_OWN;
        std::string area_before = m->area;
        int count_before = m->count;
        int arrived = ((m->flags & MF_BBS) || in_own) ? 0 : new_mail_count(m);
        int r = 0;
        if (too_long) {
            out_puts("Line too long.\n");
        } else {
            mbox_alias_expand(m->line, sizeof m->line);
            r = mbox_dispatch(m);
        }
        if (r == -2 || m->ended) break;
        if (r == 1) out_puts("Bad syntax.\n");
        if (!(m->flags & MF_BBS)) {
            area_refresh(m);
            if (in_own && m->area_kind == AREA_OWN && m->area == area_before && m->count > count_before)
                arrived = m->count - count_before;
            if (arrived > 0) {
                out_puts("You have new mail. ");
                if (strcasecmp(m->area.c_str(), m->name) != 0) out_printf("Change area with 'A %s'. ", m->name);
                out_puts("Please Kill when read!\n");
                if (m->area_kind != AREA_OWN) m->seen_count += arrived;
            }
        }
        m->state = MS_IDLE;
        mbox_prompt(m);
    }
    user_save(m);
}

void cleanup(mbox_state* m) {
    log_event(m->sock, "MBOX exit: %s", m->name);
    flush_out(m);
    area_close(m);
    if (m->msg_file) fclose(m->msg_file);
    m->msg_file = nullptr;
    session_unlink(m);
}

// The TCP listener's process body.
void mbox_tcp_proc(int s, void*, void*) { mbox_session(s, 0); }

} // namespace

const char* mbox_host() { return host_name ? host_name : ""; }

int mbox_user_count() { return mbox_users; }

void mbox_session_io(int in, int out, int mode, int family) {
    mbox_state* m = mem_new<mbox_state>();
    if (!m) {
        sock_printf(out, "Too many mailbox sessions\n");
        sock_flush(out);
        return;
    }
    m->sock = in;
    m->out = out;
    m->family = uint16_t(family);
    m->mode = uint16_t(mode);
    m->next = mbox_sessions;
    mbox_sessions = m;
    mbox_users++;
    int flush_char = family == MB_LOCAL ? -2 : sock_set_flush(out, -1);
    run_session(m);
    cleanup(m);
    if (flush_char != -2) sock_set_flush(out, flush_char);
    mem_delete(m);
}

void mbox_session(int s, int mode) {
    proc* me = current_proc;
    sock_set_mode(s, 1);
    sockaddr peer{};
    int len = sizeof peer;
    int family = MB_LOCAL;
    if (getpeername(s, &peer, &len) == 0) family = peer.family;
    if (family > MB_LOCAL) family = MB_LOCAL;
    // Standard input and output are the connection from now on.
    if (me) {
        if (me->input >= 0 && me->input != s) sock_close(me->input);
        if (me->output >= 0 && me->output != s) sock_close(me->output);
        me->input = s;
        me->output = s;
        sock_use(s);
    }
    int m_mode = mode;
    if (family == MB_TCP || family == MB_LOCAL) m_mode = MODE_TELNET;
    mbox_session_io(s, s, m_mode, family);
    sock_flush(s);
    if (me) {
        me->input = me->output = -1;
        sock_close(s);
    }
    sock_close(s);
}

void mbox_prompt(mbox_state* m) {
    if (m->flags & MF_BBS) {
        out_puts(">\n");
    } else {
        if (m->flags & MF_CALL_PROMPT) {
            char call[16];
            ax25_format_call(call, ax25_bbscall);
            out_printf("%s ", call);
        }
        if (m->flags & MF_AREA_PROMPT) out_printf("Area: %s ", area_shown(m->area).c_str());
        if (!(m->flags & MF_EXPERT)) {
            out_printf("Current msg# %d.\n", m->current);
            if (mbox_cfg.showalias)
                for (const mbox_alias& a : mbox_aliases()) out_printf("%s,", a.name.c_str());
            out_puts("?,A,ALI,B,C,D,E,F,H,I,IH,IP,J,K,L,M,O,P,PI,R,S,T,U,V,W,X,Z >\n");
        } else {
            out_puts(">\n");
        }
    }
    flush_out(m);
}

int mbox_getline(mbox_state* m) {
    bool cut;
    return mbox_getline_piece(m, &cut);
}

int mbox_dispatch(mbox_state* m) {
    char* p = mbox_take_option(m->line, &m->option);
    size_t n = strlen(p);
    while (n && (p[n - 1] == ' ' || p[n - 1] == '\t')) p[--n] = '\0';
    if (all_digits(p)) return mbox_read_number(m, atoi(p));
    if (p[0] == '#') return 0;
    int r = cmd_parse(mbox_cmds, p, m);
    return (r == -2 || r == 1) ? r : 0;
}

bool mbox_line_prompt(mbox_state* m) {
    return !(m->mode == MODE_TELNET || m->mode == MODE_LOCAL) || (m->flags & MF_LINEMODE) ||
           m->family == MB_LOCAL;
}

int mbox_more_prompt(mbox_state* m, const char* text) {
    if (mbox_line_prompt(m)) {
        out_puts(text);
        flush_out(m);
        bool cut;
        int n = getline_command(m, &cut);
        if (n < 0) return -1;
        return (strchr(m->line, 'n') || strchr(m->line, 'N')) ? 'n' : '\n';
    }
    out_puts(text);
    send_iac(m, TN_WILL, TN_ECHO);
    send_iac(m, TN_WILL, TN_SGA);
    m->tn.offer(TN_ECHO);
    m->tn.offer(TN_SGA);
    int c = data_getc(m);
    // The line end of the command that led here is not the answer.
    if (m->skip_lf && (c == '\n' || c == 0)) c = data_getc(m);
    m->skip_lf = c == '\r';
    size_t len = strlen(text);
    std::string erase(len, '\b');
    erase.append(len, ' ');
    erase.append(len, '\b');
    out_puts(erase.c_str());
    send_iac(m, TN_WONT, TN_ECHO);
    send_iac(m, TN_WONT, TN_SGA);
    m->tn.withdraw(TN_ECHO);
    m->tn.withdraw(TN_SGA);
    flush_out(m);
    return c;
}

// ---- session-wide commands ------------------------------------------------

namespace {

mbox_state* M(void* p) { return static_cast<mbox_state*>(p); }

int dohelp(int argc, char** argv, void* p) {
    mbox_state* m = M(p);
    (void)m;
    if (argv[0][0] == '?') {
        if (mbox_cfg.showalias && !mbox_aliases().empty()) {
            out_puts("Aliases:");
            for (const mbox_alias& a : mbox_aliases()) out_printf(" %s", a.name.c_str());
            out_puts("\n");
        }
        std::string f = helpdir() + "/longmenu.eng";
        if (file_exists(f))
            print_file(f);
        else
            out_puts("No menu available.\n");
        return 0;
    }
    std::string f;
    if (argc > 1) {
        const char* found = nullptr;
        for (const cmd_entry* r = mbox_cmds; r->name; ++r)
            if (r->name[0] && strncasecmp(r->name, argv[1], strlen(argv[1])) == 0) {
                found = r->name;
                break;
            }
        if (found && strspn(found, "abcdefghijklmnopqrstuvwxyz") == strlen(found))
            f = helpdir() + "/" + found + ".hlp";
    } else {
        f = helpdir() + "/help.hlp";
    }
    if (!f.empty() && file_exists(f))
        print_file(f);
    else
        out_puts("No help available.\n");
    return 0;
}

int doinfo(int, char**, void*) {
    out_printf("ZAVO version %s\n", DRX_VERSION);
    print_file(helpdir() + "/info.hlp");
    return 0;
}

int dobye(int, char**, void* p) {
    mbox_state* m = M(p);
    if (m->flags & MF_BBS) return -2;
    marks_save(m);
    if (!(m->perms & PERM_AX25_GATE))
        out_printf("\nThank you %s,\nfor calling %s ZAVO.\n\n", shown_name(m), mbox_host());
    flush_out(m);
    return -2;
}

int doxpert(int argc, char** argv, void* p) {
    mbox_state* m = M(p);
    switch (m->option) {
    case 'A': m->flags ^= MF_AREA_PROMPT; break;
    case 'N': m->flags ^= MF_CALL_PROMPT; break;
    case 'M':
        if (argc < 2)
            out_printf("-more- after %d lines\n", m->more_lines);
        else
            m->more_lines = uint16_t(atoi(argv[1]));
        break;
    case 'P': {
        bool was = m->flags & MF_LINEMODE;
        m->flags ^= MF_LINEMODE;
        out_printf("LINEMODE is now %sabled\n", was ? "dis" : "en");
        break;
    }
    case 'R':
        if (argc > 1) {
            int b = bool_keyword(argv[1]);
            if (b == 1) m->flags |= MF_REPLYTO;
            if (b == 0) m->flags &= ~MF_REPLYTO;
        }
        out_printf("'Reply-to: %s' header is %sadded when sending mail.\n", m->email.c_str(),
                   (m->flags & MF_REPLYTO) ? "" : "not ");
        if ((m->flags & MF_REPLYTO) && m->email.empty())
            out_puts("Please 'register' to set your email reply-to address!\n");
        break;
    case ' ': m->flags ^= MF_EXPERT; break;
    default: return 1;
    }
    return 0;
}

int dosid(int argc, char** argv, void* p) {
    mbox_state* m = M(p);
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) text += ' ';
        text += argv[i];
    }
    // "[zavo-..." had its second letter taken as the option; "[ ..." none.
    if (argc == 1 && argv[0][1]) text = argv[0] + 1;
    int f = sysid_flags(m->option, text);
    if (f < 0) return 1;
    m->flags = uint16_t(f);
    return 0;
}

int docomment(int, char**, void*) { return 0; }

// Users see the aliases; only a sysop changes them from the mailbox.
int doalias(int argc, char** argv, void* p) {
    return mbox_alias_command(argc, argv, (M(p)->perms & PERM_SYSOP) != 0);
}

int dooperator(int, char**, void* p) {
    if (!attended_flag) {
        out_puts("Sysop is busy. Try again later.\n");
        return 0;
    }
    return dooperator_gw(M(p));
}

int dofinger(int argc, char** argv, void* p) {
    if (argc > 2) {
        out_puts("Usage: F user@host  or  F @host  or  F user.\n");
        return 0;
    }
    return dofinger_gw(argc, argv, p);
}

int doroutes(int argc, char** argv, void* p) {
    if (M(p)->perms & PERM_NO_ROUTE_INFO) {
        out_puts("Permission denied.\n");
        return 0;
    }
    return mbox_not_available(argc, argv, p);
}

int domboxuser(int argc, char** argv, void* p) {
    mbox_state* m = M(p);
    if (m->option == 'M' || m->option == 'C') {
        if (!(m->perms & PERM_SYSOP)) {
            out_puts("Permission denied.\n");
            return 0;
        }
        return domove(m, argc, argv, m->option == 'C');
    }
    if (m->option == 'S') {
        mbox_stats();
        return 0;
    }
    if (m->option == 'L') {
        if (argc > 1 && !all_digits(argv[1]))
            mbox_user_show(argv[1]);
        else
            mbox_past_list(argc > 1 ? atoi(argv[1]) : 0);
        return 0;
    }
    mbox_users_list((m->perms & PERM_SYSOP) != 0);
    return 0;
}

int dosysop(int, char**, void* p) {
    mbox_state* m = M(p);
    log_event(m->sock, "MBOX: %s attempting SYSOP", m->name);
    if (!(m->perms & PERM_SYSOP)) {
        out_puts("Permission denied.\n");
        return 0;
    }
    m->state = MS_SYSOP_TRY;
    const std::string& pw = mbox_cfg.sysop_password;
    if (!pw.empty()) {
        std::random_device rd;
        size_t pos[5];
        std::string want;
        for (size_t& q : pos) {
            q = size_t(rd() % pw.size());
            out_printf("%zu ", q);
            want += pw[q];
        }
        out_puts("\n");
        flush_out(m);
        bool met = false;
        for (;;) {
            int n = mbox_getline(m);
            if (n < 0) return n == -1 ? -2 : 0;
            if (n == 0) break;
            if (n >= 5 && secret_same(std::string_view(m->line, 5), want)) met = true;
            memset(m->line, 0, sizeof m->line);
        }
        if (!met) return 0;
    }
    log_event(m->sock, "MBOX: %s is now SYSOP", m->name);
    m->state = MS_SYSOP;
    out_puts("\n\aType 'exit' to return\n");
    for (;;) {
        out_printf("%lu Zavo> ", (unsigned long)mem_available());
        flush_out(m);
        bool cut;
        int n = getline_command(m, &cut);
        if (n < 0) return n == -1 ? -2 : 0;
        log_event(m->sock, "MBOX sysop: %s", m->line);
        if (cmd_parse(main_cmds, m->line, nullptr) == -2) break;
        flush_out(m);
    }
    return 0;
}

int dolinked(int argc, char** argv, void* p) {
    mbox_state* m = M(p);
    if (argc != 4 || strcmp(argv[0], "***") != 0 || strcasecmp(argv[1], "linked") != 0 ||
        strcasecmp(argv[2], "to") != 0)
        return (argc > 1 && (m->flags & MF_BBS)) ? -2 : 0;
    if (m->perms & PERM_NO_IDCHANGE) {
        out_puts("Permission denied.\n");
        log_event(m->sock, "MBOX LINKED: %s permission denied", m->name);
        return 0;
    }
    char newname[21];
    snprintf(newname, sizeof newname, "%s", argv[3]);
    if (char* d = strchr(newname, '-')) *d = '\0';
    if (!login_name_ok(newname)) return 0;
    log_event(m->sock, "MBOX LINKED: %s changed to %s", m->name, newname);
    marks_save(m);
    user_save(m);
    user_perm old = m->perms;
    char path[128] = {};
    int anon = 1;
    user_perm np = user_check(newname, nullptr, path, sizeof path, &anon, nullptr);
    if (np == -1) np = user_check("bbs", nullptr, path, sizeof path, &anon, nullptr);
    if (np == -1) np = user_check("anonymous", nullptr, path, sizeof path, &anon, nullptr);
    if (np == -1) {
        np = 0;
        path[0] = '\0';
    }
    snprintf(m->name, sizeof m->name, "%s", newname);
    m->perms = np;
    if (m->perms & PERM_EXCLUDED) return dobye(argc, argv, p);
    callsign_rule(m);
    if (mbox_cfg.sysop_password.empty()) m->perms &= ~user_perm(PERM_SYSOP);
    m->perms |= old & user_perm(PERM_STICKY);
    m->home = path;
    m->home_set = path[0] != '\0';
    user_load(m);
    out_printf("Oh, hello %s.\n", m->name);
    mbox_select_area(m, m->name);
    return 0;
}

} // namespace

int mbox_not_available(int, char** argv, void*) {
    out_printf("%s: not available yet\n", argv[0]);
    return 0;
}

// Table order decides abbreviations: the typed word is matched as a prefix
// of the names from the top.
const cmd_entry mbox_cmds[] = {
    {"", doread_next, 0, 0, nullptr},
    {"?", dohelp, 0, 0, nullptr},
    {"area", doarea, 0, 0, nullptr},
    {"alias", doalias, 0, 0, nullptr},
    {"bye", dobye, 0, 0, nullptr},
    {"connect", mbox_not_available, 0, 0, nullptr},
    {"download", dodownload, 0, 2, "D[U] <filename>"},
    {"escape", doescape, 0, 0, nullptr},
    {"finger", dofinger, 0, 0, nullptr},
    {"help", dohelp, 0, 0, nullptr},
    {"info", doinfo, 0, 0, nullptr},
    {"iheard", doroutes, 0, 0, nullptr},
    {"iproute", doroutes, 0, 0, nullptr},
    {"jheard", doroutes, 0, 0, nullptr},
    {"kill", dokill, 0, 0, nullptr},
    {"list", dolist, 0, 0, nullptr},
    {"mboxuser", domboxuser, 0, 0, nullptr},
    {"operator", dooperator, 0, 0, nullptr},
    {"ports", doports, 0, 0, nullptr},
    {"ping", mbox_not_available, 0, 2, "PI <host> [<len>] [<timeout>]"},
    {"read", doread, 0, 0, nullptr},
    {"send", dosend, 0, 0, nullptr},
    {"register", doregister, 0, 0, nullptr},
    {"telnet", dotelnet, 0, 2, "T hostname"},
    {"upload", doupload, 0, 2, "U[U] <filename>"},
    {"verbose", doverbose, 0, 0, nullptr},
    {"what", dowhat, 0, 0, nullptr},
    {"xpert", doxpert, 0, 0, nullptr},
    {"zap", dozap, 0, 2, "Z filename"},
    {"[", dosid, 0, 0, nullptr},
    {"@", dosysop, 0, 0, nullptr},
    {"***", dolinked, 0, 0, nullptr},
    {";", docomment, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, "Huh?"},
};

// ---- console commands -----------------------------------------------------

int mbox_start_cmd(int argc, char** argv, void*) {
    int port = argc > 1 ? service_port(argv[1]) : 23;
    if (port <= 0) {
        out_printf("Unknown port %s\n", argv[1]);
        return 1;
    }
    if (server_start(uint16_t(port), "MBOX Server", mbox_tcp_proc, 2048) < 0) {
        out_printf("Can't start MBOX Server on port %d\n", port);
        return 1;
    }
    return 0;
}

int mbox_stop_cmd(int argc, char** argv, void*) {
    int port = argc > 1 ? service_port(argv[1]) : 23;
    if (port <= 0 || server_stop(uint16_t(port)) < 0) return 1;
    return 0;
}

int mbox_bbs_cmd(int, char**, void*) {
    // Only from the console's own keyboard: a command file or a remote
    // sysop has no screen to give the session.
    proc* me = current_proc;
    if (!me || !command_session || me->input != session_process_input(command_session)) return 0;
    session* sp = session_create("Local BBS", SESS_TELNET, 0);
    if (!sp) {
        out_printf("Too many sessions\n");
        return 1;
    }
    sp->owner_proc = me;
    mbox_session_io(me->input, me->output, MODE_LOCAL, MB_LOCAL);
    wait_key(nullptr, 0);
    session_free(sp);
    return 0;
}

int mbox_user_socket(const char* name) {
    for (mbox_state* m = mbox_sessions; m; m = m->next)
        if (m->state != MS_LOGIN && strcasecmp(m->name, name) == 0) return m->out;
    return -1;
}

int mbox_user_sockets(int* out, int max, int skip_bbs) {
    int n = 0;
    for (mbox_state* m = mbox_sessions; m && n < max; m = m->next)
        if (m->state != MS_LOGIN && !(skip_bbs && (m->flags & MF_BBS))) out[n++] = m->out;
    return n;
}

namespace {

int status_users(status_user* out, int max) {
    int n = 0;
    for (mbox_state* m = mbox_sessions; m && n < max; m = m->next, ++n) {
        size_t len = strnlen(m->name, sizeof out[n].name - 1);   // the status line has room for 15
        memcpy(out[n].name, m->name, len);
        out[n].name[len] = '\0';
        out[n].state = m->state;
        out[n].bbs_mode = m->flags & MF_BBS;
    }
    return n;
}

int more_lines(mbox_state* m) { return m ? m->more_lines : 0; }

// Paging of a file sent to a user: 0 stop, 1 one more line, 2 a page.
int more_answer(mbox_state* m) {
    int c = mbox_more_prompt(m, mbox_line_prompt(m) ? "More(N=no)? " : "--more--");
    if (c < 0 || c == 'q' || c == 'Q' || c == 'n' || c == 'N') return 0;
    return (c == '\r' || c == '\n') ? 1 : 2;
}

void update_indexes(int rebuild_all) {
    int failed = index_rebuild_all(mail_spool(), "", rebuild_all != 0, mail_build_options());
    if (failed > 0) log_event(-1, "index rebuild failed for %d area%s", failed, failed == 1 ? "" : "s");
}

} // namespace

void mbox_init() {
    services.mbox_session = mbox_session;
    services.mbox_user_count = mbox_user_count;
    services.mbox_status_users = status_users;
    services.mbox_user_socket = mbox_user_socket;
    services.mbox_user_sockets = mbox_user_sockets;
    services.mbox_more_lines = more_lines;
    services.mbox_more_prompt = more_answer;
    services.mbox_update_indexes = update_indexes;
}

} // namespace drx
