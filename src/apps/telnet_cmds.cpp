// The telnet client and the ttylink server, and their console commands.
// Both end up in the same receive loop: the session's process shows what
// the network sends and answers the options, "tel_out" sends what the
// operator types.  Everything here lives in console sessions, hence a
// command file.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "apps/telnet.h"
#include "apps/telnet_session.h"
#include "console/general.h"
#include "console/session.h"
#include "console/startup.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "platform/platform.h"
#include "sockets/lzw.h"
#include "sockets/socket.h"

namespace drx {

int16_t telnet_accept_echo = 1;
int16_t telnet_eol_null = 0;

int telnet_port(const char* word) {
    int p = service_port(word);
    return p < 0 ? 0 : p;
}

namespace {

constexpr uint16_t TTYLINK_PORT = 87;
constexpr uint16_t TELNET_PORT = 23;
constexpr uint16_t XCONVERS_PORT = 3601;

// Three bytes as they are, whatever the socket's mode: an option number
// that happens to be a line feed must not become CR LF.
void send_option(int net, uint8_t reply, uint8_t option) {
    int prev = sock_set_mode(net, 0);
    sock_putc(net, TN_IAC);
    sock_putc(net, reply);
    sock_putc(net, option);
    sock_flush(net);
    if (prev >= 0) sock_set_mode(net, prev);
}

// Remote echo: every key goes out at once and nothing is converted, since
// the far end now decides what the screen shows.  Local echo restores line
// editing and text conversion.  A console without a terminal has no keys,
// only the lines it is given: there the line editor stays on (it would
// otherwise pass on just the first character of each line) and each line
// still goes out as soon as it is complete.
void set_echo_mode(session* sp, int net, bool remote) {
    int mode = remote ? 0 : 1;
    sp->echo = remote ? 0 : 1;
    sp->line_mode = (remote && !plain_mode) ? 0 : 1;
    sock_set_mode(net, mode);
    // The keyboard side is read byte by byte as it is, so only the screen
    // side changes.  A record file is written as it comes on this platform:
    // text and binary modes are the same.
    if (sp->owner_proc) sock_set_mode(sp->owner_proc->output, mode);
    sock_set_mode(sp->output_socket, mode);
}

bool remote_echoes(const telnet_conn* tn) { return tn->opts.remote_opts[TN_ECHO] != 0; }

// Keyboard to network.  It stops when the session's input ends (the
// session is being freed); the receive loop kills it when the network ends.
void tel_out_proc(int, void* p1, void*) {
    telnet_conn* tn = static_cast<telnet_conn*>(p1);
    session* sp = tn->tel_session;
    int in = current_proc->input;
    for (;;) {
        int c = sock_getc(in);
        if (c < 0) break;
        int net = sp->net_socket;
        if (net < 0) break;
        usock* ns = sock_lookup(net);
        if (!ns) break;
        bool text = ns->mode == 1;
        if (!remote_echoes(tn) && sp->record_file) fputc(c, sp->record_file);
        bool enter = c == '\n' || c == '\r';
        if (enter) {
            // Enter is a carriage return followed by a line feed, or by a
            // NUL for hosts that want the bare form.
            if (tn->send_nul_after_cr) {
                sock_putc(net, '\r');
                sock_putc(net, 0);
            } else if (text) {
                sock_putc(net, '\n');      // the socket's own end-of-line sequence
            } else {
                sock_putc(net, '\r');
                sock_putc(net, '\n');
            }
        } else {
            // A typed 255 is data, not the start of a command.
            if (c == TN_IAC && tn->telnet_protocol) sock_putc(net, TN_IAC);
            sock_putc(net, c);
        }
        // With the null form no line feed triggers the socket's flush.
        if (remote_echoes(tn) || enter) {
            if (sock_flush(net) < 0) break;
        }
    }
    sp->aux_proc1 = nullptr;
}

void handle_option(telnet_conn* tn, int net, uint8_t command, uint8_t option) {
    telnet_answer a = telnet_negotiate(tn->opts, command, option, telnet_accept_echo != 0);
    if (a.echo) set_echo_mode(tn->tel_session, net, a.echo > 0);
    if (a.reply) send_option(net, a.reply, option);
}

// The next byte from the network: end-of-line converted in text mode.
// Before waiting, what is already on the screen side goes out, so that a
// prompt without a newline is seen.
int next_byte(int net) {
    usock* ns = sock_lookup(net);
    if (!ns) return -1;
    if (!ns->ibuf && sock_queued(net, 0) <= 0 && current_proc->output >= 0) sock_flush(current_proc->output);
    return sock_getc_eol(net);
}

} // namespace

void telnet_session_run(telnet_conn* tn) {
    session* sp = tn->tel_session;
    int net = sp->net_socket;
    sp->client_data = tn;
    sp->aux_proc1 = proc_create("tel_out", 1024, tel_out_proc, 0, tn, nullptr, 0);

    telnet_rx rx;
    for (;;) {
        int c = next_byte(net);
        if (c < 0) break;
        if (!tn->telnet_protocol) {
            out_putc(c);
            continue;
        }
        telnet_event ev = telnet_rx_step(rx, uint8_t(c));
        if (ev.kind == telnet_event::CHAR) out_putc(ev.value);
        else if (ev.kind == telnet_event::NEGOTIATE) handle_option(tn, net, ev.command, ev.value);
    }

    sock_set_mode(sp->output_socket, 1);
    if (current_proc->output >= 0) sock_set_mode(current_proc->output, 1);
    const char* why = sock_error_text(net);
    out_printf("%s session %u", session_type_name(sp->type), unsigned(sp->number));
    out_printf(" closed: %s\n", why ? why : "EOF");
    if (sp->aux_proc1) proc_kill(sp->aux_proc1);
    sp->aux_proc1 = nullptr;
    sock_close(net);
    sp->net_socket = -1;
    sp->client_data = nullptr;
    // Local echo again, so that "Hit enter to continue" reads a line.
    sp->echo = 1;
    sp->line_mode = 1;
    mem_delete(tn);
    wait_key(nullptr, 0);
    session_free(sp);
}

namespace {

int give_up(session* sp) {
    wait_key(nullptr, 0);
    session_free(sp);
    return 1;
}

} // namespace

int telnet_client(int argc, char** argv, int kind) {
    if (!from_console()) return 0;
    session* sp = session_create(argv[1], SESS_TELNET, kind == 1);
    if (!sp) {
        out_printf("Too many sessions\n");
        return 1;
    }
    telnet_conn* tn = mem_new<telnet_conn>();
    if (!tn) {
        out_printf("Too many sessions\n");
        return give_up(sp);
    }
    tn->tel_session = sp;
    tn->send_nul_after_cr = telnet_eol_null;

    int port = argc > 2 ? telnet_port(argv[2]) : (kind == 1 ? TTYLINK_PORT : TELNET_PORT);
    out_printf("Resolving %s... ", argv[1]);
    session_flush();
    ip_addr addr = resolve(argv[1]);
    if (addr == 0) {
        out_printf("Unknown host %s\n", argv[1]);
        mem_delete(tn);
        return give_up(sp);
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        out_printf("Can't create socket\n");
        mem_delete(tn);
        return give_up(sp);
    }
    sp->net_socket = s;
    if (port == XCONVERS_PORT) lzw_init(s, lzw_default_bits, lzw_default_mode);
    sock_set_mode(s, 1);
    sockaddr_in sa{};
    sa.family = AF_INET;
    sa.port = uint16_t(port);
    sa.addr = addr;
    out_printf("Trying %s...\n", sockaddr_text(reinterpret_cast<sockaddr*>(&sa)));
    session_flush();
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), SOCKADDR_LEN) < 0) {
        int err = sock_errno;
        const char* why = sock_error_text(s);
        out_printf("%s session %u failed: %s errno %d\n", session_type_name(sp->type), unsigned(sp->number),
                   why ? why : "", err);
        mem_delete(tn);
        return give_up(sp);
    }
    out_printf("%s session %u connected to %s\n", session_type_name(sp->type), unsigned(sp->number), sp->name);
    telnet_session_run(tn);
    return 0;
}

// ---- the ttylink server ----

int ttylink_start(uint16_t port) { return server_start(port, "TTYLINK Server", ttylink_handler, 2048); }
int ttylink_stop(uint16_t port) { return server_stop(port); }

void ttylink_handler(int s, void*, void*) {
    uint32_t screen = uint32_t(opts.rows) * uint32_t(opts.cols) * 2u;
    if (mem_available() < uint32_t(mem_threshold) + screen) {
        sock_puts(s, "System is overloaded; try again later\r\n");
        sock_flush(s);
        sock_close(s);
        return;
    }
    if (!attended_flag) {
        sock_puts(s, "Sysop is busy. Try again later.\n");
        sock_flush(s);
        sock_close(s);
        return;
    }
    sock_set_mode(s, 1);
    sock_set_owner(s, current_proc);
    log_event(s, "open %s", session_type_name(SESS_TELNET));

    session* sp = session_create(nullptr, SESS_TELNET, 1);
    telnet_conn* tn = sp ? mem_new<telnet_conn>() : nullptr;
    if (!tn) {
        if (sp) session_free(sp);
        sock_puts(s, "Too many sessions\n");
        sock_flush(s);
        sock_close(s);
        return;
    }
    tn->tel_session = sp;
    tn->send_nul_after_cr = telnet_eol_null;
    sp->net_socket = s;

    sockaddr peer{};
    int len = int(sizeof peer);
    const char* from = getpeername(s, &peer, &len) == 0 ? sock_peer_text(&peer) : "";
    time_t now = time(nullptr);
    // The bell draws the operator's attention to the new session.
    out_printf("\aIncoming %s session %u from %s on %s", session_type_name(sp->type), unsigned(sp->number), from,
               ctime(&now));
    sock_printf(s, "Welcome to TTY-Link at %s\n", host_name ? host_name : "");
    if (motd_text) sock_puts(s, motd_text);
    sock_flush(s);
    telnet_session_run(tn);
}

// ---- console commands ----

int cmd_telnet(int argc, char** argv, void*) { return telnet_client(argc, argv, 0); }
int cmd_ttylink(int argc, char** argv, void*) { return telnet_client(argc, argv, 1); }

int cmd_echo(int argc, char** argv, void*) {
    if (argc < 2) {
        out_printf(telnet_accept_echo ? "Accept\n" : "Refuse\n");
        return 0;
    }
    switch (argv[1][0]) {
    case 'a': telnet_accept_echo = 1; return 0;
    case 'r': telnet_accept_echo = 0; return 0;
    default: return -1;
    }
}

int cmd_eol(int argc, char** argv, void*) {
    if (argc < 2) {
        out_printf(telnet_eol_null ? "null\n" : "standard\n");
        return 0;
    }
    switch (argv[1][0]) {
    case 'n': telnet_eol_null = 1; return 0;
    case 's': telnet_eol_null = 0; return 0;
    default: out_printf("Usage: %s [standard|null]\n", argv[0]); return -1;
    }
}

namespace {

// The optional port of "start"/"stop": a number or a service name.
int server_port(int argc, char** argv, uint16_t dflt) {
    if (argc < 2) return dflt;
    int p = service_port(argv[1]);
    if (p <= 0) out_printf("Invalid port %s\n", argv[1]);
    return p;
}

int start_server(int argc, char** argv, uint16_t dflt, int (*start)(uint16_t)) {
    int port = server_port(argc, argv, dflt);
    if (port <= 0) return 1;
    if (start(uint16_t(port)) < 0) {
        out_printf("%s: can't listen on port %d\n", argv[0], port);
        return 1;
    }
    return 0;
}

int stop_server(int argc, char** argv, uint16_t dflt, int (*stop)(uint16_t)) {
    int port = server_port(argc, argv, dflt);
    if (port <= 0) return 1;
    if (stop(uint16_t(port)) < 0) {
        out_printf("%s: no server on port %d\n", argv[0], port);
        return 1;
    }
    return 0;
}

} // namespace

int start_ttylink(int argc, char** argv, void*) { return start_server(argc, argv, 87, ttylink_start); }
int stop_ttylink(int argc, char** argv, void*) { return stop_server(argc, argv, 87, ttylink_stop); }
} // namespace drx
