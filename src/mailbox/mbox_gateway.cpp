// Gateways out of the mailbox: a TCP connection to any host ("telnet",
// "finger", the operator chat) or an AX.25 connection out of a radio port
// ("connect"), relayed both ways until either side closes or the user
// types the escape character; and "escape" and "ports".
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>
#include "ax25/ax25.h"
#include "ax25/lapb.h"
#include "drivers/iface.h"
#include "inet/ip.h"
#include "inet/tcp.h"
#include "kernel/hooks.h"
#include "kernel/output.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "mailbox/mailbox.h"
#include "sockets/socket.h"

namespace drx {

namespace {

mbox_state* M(void* p) { return static_cast<mbox_state*>(p); }

constexpr unsigned GW_STACK = 2048;
constexpr size_t GW_CHUNK = 32768;   // bytes moved per read or write of the relay

// What the three processes of one gateway share; it lives on the session's
// stack, so the session waits until both helpers have let go of it.
struct gw_ctx {
    mbox_state* m = nullptr;
    int remote = -1;
    bool packet = false;        // the far end is an AX.25 station, not a TCP host
    const char* peer = "";
    proc* session = nullptr;
    proc* super = nullptr;      // watches the user while the connect runs
    proc* in = nullptr;         // remote to user
    bool super_stop = false;
    bool stopping = false;
    bool user_abort = false;
};

enum { GW_EOF = 0, GW_TIMEOUT = 1, GW_STOPPED = 2 };

void idle_expired(void* arg) { proc_alert(static_cast<proc*>(arg), ALERT_ALARM); }

// One data byte from the user (telnet commands answered and removed), or
// -1 with *why telling whether the input ended, timed out, or another
// process of the gateway stopped the wait.
int gw_getc(mbox_state* m, long tdisc, int* why) {
    for (;;) {
        if (m->ended) {
            *why = GW_EOF;
            return -1;
        }
        // The idle timer matters only when the read will wait: a byte
        // already buffered comes back at once.
        usock* u = sock_lookup(m->sock);
        bool waits = !(u && u->ibuf && pkt_length(u->ibuf) > 0);
        timer idle;
        if (tdisc > 0 && waits) {
            idle.handler = idle_expired;
            idle.arg = current_proc;
            timer_set(&idle, uint32_t(tdisc) * 1000u);
            timer_start(&idle);
        }
        sock_errno = 0;
        int c = sock_getc(m->sock);
        int err = sock_errno;
        if (tdisc > 0 && waits) timer_stop(&idle);
        if (c < 0) {
            *why = err == E_ABORT ? GW_STOPPED : err == E_ALARM ? GW_TIMEOUT : GW_EOF;
            return -1;
        }
        std::string reply;
        int d = m->tn.feed(uint8_t(c), reply);
        if (!reply.empty()) {
            if (m->out >= 0) sock_flush(m->out);
            send(m->sock, reply.data(), int(reply.size()), 0);
        }
        if (d >= 0) return d;
    }
}

bool is_escape(const mbox_state* m, int c) {
    return !(m->perms & PERM_NO_ESCAPE) && m->escape_char && c == m->escape_char;
}

void discard_input(mbox_state* m) {
    if (usock* sp = sock_lookup(m->sock)) {
        pkt_free(sp->ibuf);
        sp->ibuf = nullptr;
    }
}

void to_user(mbox_state* m, const char* p, size_t n) {
    if (m->out < 0 || n == 0) return;
    sock_flush(m->out);
    send(m->out, p, int(n), 0);
}

// NET/ROM users get node-style messages: the mailbox callsign in front
// and the words in capitals.
bool node_style(const mbox_state* m) { return m->family == MB_NETROM; }

std::string msg_prefix(const mbox_state* m) {
    if (!node_style(m)) return "";
    char call[16] = "";
    ax25_format_call(call, ax25_bbscall);
    return std::string(call) + " ";
}

void super_proc(int, void* arg, void*) {
    auto* g = static_cast<gw_ctx*>(arg);
    mbox_state* m = g->m;
    for (;;) {
        int why = GW_EOF;
        int c = gw_getc(m, 0, &why);
        if (g->super_stop) break;
        if (c < 0 && why == GW_STOPPED) continue;   // a stray alert: the session decides
        if (c < 0 || is_escape(m, c)) {
            if (c < 0) m->ended = true;
            if (c >= 0) discard_input(m);
            g->user_abort = true;
            proc_alert(g->session, ALERT_ABORT);
            break;
        }
        // Anything else typed before the connection stands is dropped.
    }
    g->super = nullptr;
    proc_signal(g, 0);
    proc_kill_self();
}

// The user's own line end, for text from a packet station (which ends its
// lines with a lone carriage return).
std::string user_eol(const mbox_state* m) {
    usock* u = sock_lookup(m->out);
    return u && u->eol[0] ? std::string(u->eol) : std::string("\n");
}

// Remote to user.  From a TCP host, telnet options the far end offers are
// declined, other telnet commands dropped, and the data passed on as it is.
// From a packet station every byte is data; its line ends become the user's.
void in_proc(int, void* arg, void*) {
    auto* g = static_cast<gw_ctx*>(arg);
    mbox_state* m = g->m;
    std::vector<char> buf(GW_CHUNK), out;
    out.reserve(GW_CHUNK * 2);
    const std::string eol = user_eol(m);
    int tn = 0;   // 0 data, 1 after IAC, 2 option byte of verb, 3 in SB, 4 IAC in SB
    uint8_t verb = 0;
    bool after_cr = false;
    pktbuf* bp = nullptr;
    for (;;) {
        // Whatever the connection holds, taken whole: a stream read into a
        // fixed buffer would lose the rest of a larger packet.
        if (pkt_length(bp) == 0) {
            pkt_free(bp);
            bp = nullptr;
            sock_errno = 0;
            int got = sock_recv_pkt(g->remote, &bp, 0, nullptr, nullptr);
            if (got <= 0 || g->stopping) break;
            continue;
        }
        int n = int(pkt_pull(&bp, buf.data(), unsigned(buf.size())));
        if (tn == 0 && !g->packet && !memchr(buf.data(), TN_IAC, size_t(n))) {
            to_user(m, buf.data(), size_t(n));   // plain data, as it came
            continue;
        }
        out.clear();
        for (int i = 0; i < n; i++) {
            uint8_t c = uint8_t(buf[size_t(i)]);
            if (g->packet) {
                if (c == '\n' && after_cr) {
                    after_cr = false;
                    continue;
                }
                after_cr = c == '\r';
                if (c == '\r' || c == '\n') out.insert(out.end(), eol.begin(), eol.end());
                else out.push_back(char(c));
                continue;
            }
            switch (tn) {
            case 0:
                if (c == TN_IAC) tn = 1;
                else out.push_back(char(c));
                break;
            case 1:
                if (c == TN_IAC) {
                    out.push_back(char(c));
                    tn = 0;
                } else if (c >= 251 && c <= 254) {
                    verb = c;
                    tn = 2;
                } else {
                    tn = c == 250 ? 3 : 0;
                }
                break;
            case 2: {
                if (verb == 251 || verb == 253) {
                    const char a[3] = {char(TN_IAC), char(verb == 251 ? 254 : 252), char(c)};
                    send(g->remote, a, 3, 0);
                }
                tn = 0;
                break;
            }
            case 3: tn = c == TN_IAC ? 4 : 3; break;
            case 4: tn = c == 240 ? 0 : 3; break;
            }
        }
        to_user(m, out.data(), out.size());
    }
    pkt_free(bp);
    if (!g->stopping) {
        usock* r = sock_lookup(g->remote);
        int reason = r ? r->close_reason : 0;
        bool reset = g->packet ? reason == LAPB_DM : reason == TCP_REASON_RESET;
        bool timeout = g->packet ? reason == LAPB_TIMEOUT : reason == TCP_REASON_TIMEOUT;
        if (!node_style(m)) {
            if (reset) out_puts("*** DM received");
            else if (timeout) out_printf("\n*** %s: Link failure", g->peer);
        }
        std::string me = mbox_host();
        for (char& c : me) c = char(toupper(uint8_t(c)));
        out_printf("\n%s%seconnected to %s\n\n", msg_prefix(m).c_str(), node_style(m) ? "R" : "*** r", me.c_str());
        if (m->out >= 0) sock_flush(m->out);
        proc_alert(g->session, ALERT_ABORT);
    }
    g->in = nullptr;
    proc_signal(g, 0);
    proc_kill_self();
}

void print_escape(const mbox_state* m) {
    uint8_t c = m->escape_char;
    if (c < 32 || c == 127) out_printf("CTRL-%c\n", c == 127 ? '?' : c + 64);
    else out_printf("'%c'\n", c);
}

void wait_gone(gw_ctx* g, proc** which) {
    for (int i = 0; *which && i < 1000; i++) {
        proc_alert(*which, ALERT_ABORT);
        proc_wait(g);
    }
}

// Why a connect failed, in the user's words.
void say_failure(mbox_state* m, const gw_ctx& g) {
    usock* sp = sock_lookup(g.remote);
    int reason = sp ? sp->close_reason : 0;
    bool refused = g.packet ? reason == LAPB_DM : reason == TCP_REASON_RESET;
    bool timeout = g.packet ? reason == LAPB_TIMEOUT : reason == TCP_REASON_TIMEOUT;
    std::string pre = msg_prefix(m);
    bool ns = node_style(m);
    if (!g.user_abort && refused) out_printf("%s%s %s\n\n", pre.c_str(), ns ? "Busy from" : "*** busy from", g.peer);
    else if (!g.user_abort && timeout && !ns) out_printf("%s%s %s\n\n", pre.c_str(), "*** timeout with", g.peer);
    else out_printf("%s%s %s\n\n", pre.c_str(), ns ? "Failure with" : "*** failure with", g.peer);
}

// A byte the user typed, on its way to the far end: false when it ends the
// relay (the escape character).  A packet station wants a lone carriage
// return at a line end, whatever the user's terminal sends (CR LF, CR NUL,
// LF).
struct relay_out {
    mbox_state* m = nullptr;
    bool packet = false;
    bool after_cr = false;
    std::vector<char> pending;

    bool put(int c) {
        if (is_escape(m, c)) return false;
        if (packet) {
            bool skip = after_cr && (c == '\n' || c == 0);
            after_cr = c == '\r';
            if (skip) return true;
            if (c == '\n') c = '\r';
        }
        pending.push_back(char(c));
        return true;
    }
};

// User to remote, until the escape character, the end of the user's input,
// a failed send, or "gw in" stopping the wait.  What is buffered is taken
// in blocks; only a wait for more goes through the byte reader with its
// idle timer.  What the user typed goes out as soon as the input runs dry,
// so a typed line travels as one segment or frame and a stream as full ones.
void user_relay(mbox_state* m, int s, bool packet) {
    relay_out r;
    r.m = m;
    r.packet = packet;
    r.pending.reserve(GW_CHUNK * 2);
    std::vector<uint8_t> block(GW_CHUNK);
    // Bytes that need a look of their own: telnet commands, the escape
    // character, and the line ends a packet station gets its own way.
    bool special[256] = {};
    special[TN_IAC] = true;
    if (!(m->perms & PERM_NO_ESCAPE) && m->escape_char) special[m->escape_char] = true;
    if (packet) special['\r'] = special['\n'] = special[0] = true;
    bool yielded = false;
    for (;;) {
        usock* u = sock_lookup(m->sock);
        bool buffered = u && pkt_length(u->ibuf) > 0;
        if (!r.pending.empty() && !buffered && !yielded) {
            // Input ran dry: let the frames that have arrived meanwhile be
            // taken in first, so a stream goes out in full segments.
            yielded = true;
            proc_yield();
            // More waiting at the connection: take it in now (it does not block).
            if (sock_queued(m->sock, 0) > 0 && (u = sock_lookup(m->sock)) && !u->ibuf) {
                pktbuf* more = nullptr;
                if (sock_recv_pkt(m->sock, &more, 0, nullptr, nullptr) > 0 && (u = sock_lookup(m->sock)))
                    pkt_append(&u->ibuf, more);
                else
                    pkt_free(more);
            }
            continue;
        }
        yielded = false;
        if (!r.pending.empty() && (!buffered || r.pending.size() >= GW_CHUNK)) {
            if (send(s, r.pending.data(), int(r.pending.size()), 0) < 0) return;
            r.pending.clear();
            continue;
        }
        if (!buffered) {
            int why = GW_EOF;
            int c = gw_getc(m, mbox_cfg.tdisc, &why);
            if (c < 0) {
                if (why != GW_STOPPED) m->ended = true;
                return;
            }
            if (!r.put(c)) {
                discard_input(m);
                return;
            }
            continue;
        }
        unsigned k = pkt_pull(&u->ibuf, block.data(), unsigned(block.size()));
        if (u->ibuf && pkt_length(u->ibuf) == 0) {
            pkt_free(u->ibuf);
            u->ibuf = nullptr;
        }
        for (unsigned i = 0; i < k; i++) {
            if (m->tn.state == 0) {
                // A run of plain data goes across in one piece.
                unsigned j = i;
                while (j < k && !special[block[j]]) j++;
                if (j > i) {
                    r.pending.insert(r.pending.end(), block.begin() + i, block.begin() + j);
                    r.after_cr = false;
                    i = j - 1;
                    continue;
                }
            }
            int c = block[i];
            if (m->tn.state != 0 || c == TN_IAC) {
                std::string reply;
                c = m->tn.feed(uint8_t(c), reply);
                if (!reply.empty()) {
                    if (m->out >= 0) sock_flush(m->out);
                    send(m->sock, reply.data(), int(reply.size()), 0);
                }
                if (c < 0) continue;
            }
            if (!r.put(c)) {
                discard_input(m);   // the rest of this block goes too
                return;
            }
        }
    }
}

// Connects the prepared socket `s` to `to` and relays between it and the
// user until either side closes or the user types the escape character.
// The socket is closed on return.  Returns -2 when the user's connection
// ended meanwhile, else 0.
int gateway_run(mbox_state* m, int s, const sockaddr* to, const char* peer, bool packet, uint16_t state) {
    uint16_t was = m->state;
    m->state = state;
    // The other end as the users list shows it.
    m->gw_peer = std::string(packet ? "Downlink (" : "Telnet   (") + peer + ")";

    gw_ctx g;
    g.m = m;
    g.remote = s;
    g.packet = packet;
    g.peer = peer;
    g.session = current_proc;

    out_puts("Trying...");
    if (!(m->perms & PERM_NO_ESCAPE)) {
        out_puts("  The escape character is: ");
        print_escape(m);
    } else {
        out_puts("\n");
    }
    if (m->out >= 0) sock_flush(m->out);

    g.super = proc_create("gw supervisor", GW_STACK, super_proc, 0, &g, nullptr, 0);
    int r = connect(s, to, SOCKADDR_LEN);
    g.super_stop = true;
    wait_gone(&g, &g.super);
    if (r != 0 || g.user_abort) {
        say_failure(m, g);
        shutdown(s, 2);
        sock_close(s);
        m->state = was;
        return m->ended ? -2 : 0;
    }
    out_printf("%s%sonnected to %s\n", msg_prefix(m).c_str(), node_style(m) ? "C" : "*** c", peer);
    if (!m->aux_text.empty()) {
        // Line ends on the wire are CR LF whatever the text holds.
        std::string t;
        for (char c : m->aux_text) {
            if (c == '\n') t += '\r';
            t += c;
        }
        send(s, t.data(), int(t.size()), 0);
        m->aux_text.clear();
    }
    if (m->out >= 0) sock_flush(m->out);

    g.in = proc_create("gw in", GW_STACK, in_proc, 0, &g, nullptr, 0);
    user_relay(m, s, packet);
    g.stopping = true;
    shutdown(s, 1);
    wait_gone(&g, &g.in);
    sock_close(s);
    if (m->family == MB_TCP && !m->ended) {
        const char wont_echo[3] = {char(TN_IAC), char(252), 1};
        to_user(m, wont_echo, 3);
    }
    m->state = was;
    return m->ended ? -2 : 0;
}

int gateway_tcp(mbox_state* m, const char* peer, ip_addr addr, uint16_t port, uint16_t state) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        out_puts("Can't create socket\n");
        return 0;
    }
    log_event(m->sock, "MBOX TELNET: %s to %s:%d", m->name, peer, port);
    sock_set_mode(s, 0);
    sockaddr_in to{};
    to.family = AF_INET;
    to.addr = addr;
    to.port = port;
    return gateway_run(m, s, reinterpret_cast<sockaddr*>(&to), peer, false, state);
}

// Allowed with the telnet gateway permission, or for the operator chat
// (and finger) of this host itself.
bool gateway_allowed(const mbox_state* m, ip_addr addr, uint16_t port, bool own_ok) {
    if (m->perms & PERM_TELNET_GATE) return true;
    return is_my_addr(addr) && (port == 87 || own_ok);
}

int open_tcp(mbox_state* m, const char* host, uint16_t port, bool own_ok, uint16_t state) {
    ip_addr addr = resolve(host);
    if (addr == 0) {
        out_printf("Unknown host %s\n", host);
        return 0;
    }
    if (!gateway_allowed(m, addr, port, own_ok)) {
        out_puts("Permission denied.\n");
        return 0;
    }
    if (!is_my_addr(addr) && route_find(addr) == nullptr) {
        out_printf("No route to %s!\n", host);
        return 0;
    }
    return gateway_tcp(m, host, addr, port, state);
}

// The address the far station sees: the user's own callsign with the SSID
// bits inverted (N0AAA-3 calls out as N0AAA-12), so that it is the user who
// calls and not the node, without clashing with the user's own link to us.
// False when the user has no callsign to lend.
bool user_call_out(const mbox_state* m, ax25_addr* out) {
    ax25_addr a;
    if (m->family == MB_AX25 && !ax25_is_blank(m->call)) a = m->call;
    else if (ax25_parse_call(&a, m->name) != 0) return false;
    int ssid = 15 - a.ssid();
    a.b[6] = uint8_t((a.b[6] & ~AX_SSID) | (ssid << 1));
    *out = a;
    return true;
}

void iface_field(char (&field)[7], const char* name) {
    size_t n = strlen(name);
    memcpy(field, name, n < sizeof field ? n : sizeof field);
}

} // namespace

int dotelnet(int argc, char** argv, void* p) {
    mbox_state* m = M(p);
    int port = 23;
    if (argc > 2) {
        port = service_port(argv[2]);
        if (port <= 0 || port > 65535) {
            out_printf("Unknown port %s\n", argv[2]);
            return 0;
        }
    }
    m->aux_text.clear();
    if (port == 87) {
        std::string from = m->name;
        from += '@';
        from += mbox_host();
        m->aux_text = "*** Incoming call from " + from + " ***\n";
    }
    return open_tcp(m, argv[1], uint16_t(port), false, MS_GATEWAY);
}

int doconnect(int argc, char** argv, void* p) {
    mbox_state* m = M(p);
    if (argc < 3) {
        out_puts("Syntax:\n'C <port> <call>' for AX.25 connects\n\n");
        return 0;
    }
    if ((mbox_cfg.secure && m->family != MB_AX25) || !(m->perms & PERM_AX25_GATE)) {
        out_puts("Permission denied.\n");
        return 0;
    }
    iface* ifp = iface_find(argv[1]);
    if (ifp == nullptr || ifp->type != CL_AX25 || !ifp->hwaddr ||
        ((ifp->flags & IF_MBOX_HIDE) && !(m->perms & PERM_SYSOP))) {
        out_printf("Unknown port %s\n", argv[1]);
        return doports(0, nullptr, p);
    }
    ax25_addr remote;
    if (ax25_parse_call(&remote, argv[2]) != 0) {
        out_printf("Bad call %s\n", argv[2]);
        return 0;
    }
    int ndigis = argc - 3;
    if (ndigis > MAXDIGIS) {
        out_puts("Too many digipeaters\n");
        return 0;
    }
    if (ndigis > 0) {
        ax25_addr digis[MAXDIGIS];
        for (int i = 0; i < ndigis; i++)
            if (ax25_parse_call(&digis[i], argv[3 + i]) != 0) {
                out_printf("Bad digipeater %s\n", argv[3 + i]);
                return 0;
            }
        if (ax25_route_add(&remote, AX_ROUTE_AUTO, digis, ndigis, ifp) == nullptr) {
            out_puts("AX25 route add failed\n");
            return 0;
        }
    }
    int s = socket(AF_AX25, SOCK_STREAM, 0);
    if (s < 0) {
        out_puts("Can't create socket\n");
        return 0;
    }
    char peer[16];
    ax25_format_call(peer, remote);
    log_event(m->sock, "MBOX AX25: %s to %s on %s", m->name, peer, ifp->name);
    sock_set_mode(s, 0);
    sockaddr_ax local{};
    local.family = AF_AX25;
    ax25_addr me;
    // Without a callsign of the user's own the node's calls out for it.
    if (user_call_out(m, &me)) {
        memcpy(local.call, me.b, AXALEN);
        iface_field(local.iface, ifp->name);
        bind(s, reinterpret_cast<sockaddr*>(&local), SOCKADDR_LEN);
    }
    sockaddr_ax to{};
    to.family = AF_AX25;
    memcpy(to.call, remote.b, AXALEN);
    iface_field(to.iface, ifp->name);
    return gateway_run(m, s, reinterpret_cast<sockaddr*>(&to), peer, true, MS_GATEWAY);
}

int dofinger_gw(int argc, char** argv, void* p) {
    mbox_state* m = M(p);
    std::string arg = argc > 1 ? argv[1] : "";
    std::string user = arg, host;
    size_t at = arg.find('@');
    if (at != std::string::npos) {
        user = arg.substr(0, at);
        host = arg.substr(at + 1);
    }
    char own[16];
    if (host.empty()) {
        ip_addr a = ip_host_addr;
        snprintf(own, sizeof own, "%u.%u.%u.%u", unsigned(a >> 24), unsigned(a >> 16 & 255), unsigned(a >> 8 & 255),
                 unsigned(a & 255));
        host = own;
    }
    m->aux_text = user + "\n";
    int r = open_tcp(m, host.c_str(), 79, true, MS_GATEWAY);
    m->aux_text.clear();
    return r;
}

int dooperator_gw(mbox_state* m) {
    ip_addr a = ip_host_addr;
    char own[16];
    snprintf(own, sizeof own, "%u.%u.%u.%u", unsigned(a >> 24), unsigned(a >> 16 & 255), unsigned(a >> 8 & 255),
             unsigned(a & 255));
    m->aux_text = std::string("*** Incoming call from ") + m->name + "@" + mbox_host() + " ***\n";
    int r = open_tcp(m, own, 87, false, MS_CHAT);
    m->aux_text.clear();
    return r;
}

int doescape(int argc, char** argv, void* p) {
    mbox_state* m = M(p);
    if (argc < 2) {
        out_printf("Escape is %s, Escape char: ", (m->perms & PERM_NO_ESCAPE) ? "OFF" : "ON");
        print_escape(m);
        return 0;
    }
    const char* a = argv[1];
    if (strncasecmp(a, "off", 3) == 0 || strncasecmp(a, "dis", 3) == 0) {
        m->perms |= PERM_NO_ESCAPE;
    } else if (strlen(a) == 1) {
        m->escape_char = uint8_t(a[0]);
        m->perms &= ~user_perm(PERM_NO_ESCAPE);
    } else if (isdigit(uint8_t(a[0]))) {
        m->escape_char = uint8_t(atoi(a));
        m->perms &= ~user_perm(PERM_NO_ESCAPE);
    } else {
        m->perms &= ~user_perm(PERM_NO_ESCAPE);
    }
    return 0;
}

int doports(int, char**, void* p) {
    mbox_state* m = M(p);
    if (m->perms & PERM_NO_ROUTE_INFO) {
        out_puts("Permission denied.\n");
        return 0;
    }
    bool sysop = (m->perms & PERM_SYSOP) != 0;
    out_puts("Available ports:\n");
    for (iface* ifp = iface_list; ifp; ifp = ifp->next) {
        if (ifp->type != CL_AX25) continue;
        if ((ifp->flags & IF_MBOX_HIDE) && !sysop) continue;
        out_printf("%-7s", ifp->name);
        if (ifp->description && ifp->description[0]) out_printf(":  %s", ifp->description);
        out_puts("\n");
    }
    out_puts("\n");
    return 0;
}

} // namespace drx
