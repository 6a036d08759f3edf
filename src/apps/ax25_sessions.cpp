// The console's AX.25 sessions, "connect" and "split": an AX.25 stream
// socket to a station, served by the same two processes as a telnet
// session, so "close", "reset", "record", "upload", F10 and the status line
// work on them as on any other.
#include <cstring>

#include "apps/telnet.h"
#include "apps/telnet_session.h"
#include "ax25/ax25.h"
#include "ax25/lapb.h"
#include "console/commands.h"
#include "console/general.h"
#include "console/session.h"
#include "drivers/iface.h"
#include "kernel/mem.h"
#include "kernel/output.h"
#include "kernel/proc.h"
#include "sockets/socket.h"

namespace drx {

namespace {

int give_up(session* sp) {
    wait_key(nullptr, 0);
    session_free(sp);
    return 1;
}

// The socket's connect waits while T1 repeats the call; this helper of the
// session watches the link's retry count meanwhile, so the operator sees
// each unanswered call instead of a silent wait.  Killed when connect
// returns.
void call_watch_proc(int, void* p, void*) {
    const int sock = *static_cast<const int*>(p);
    unsigned shown = 0;
    for (;;) {
        proc_sleep(200);
        const usock* u = sock_lookup(sock);
        const axb* b = u && u->type == TYPE_AX25I ? static_cast<const axb*>(u->cb) : nullptr;
        if (!b || b->state != lapb_state::conn_pending || b->retries == shown) continue;
        shown = b->retries;
        if (shown == 0) continue;
        out_printf("*** No answer, calling again (%u of %u)\n", shown, unsigned(b->retry_limit));
        out_flush();
    }
}

int ax25_session(int argc, char** argv, int split) {
    if (!from_console()) return 0;
    iface* ifp = iface_find(argv[1]);
    if (ifp == nullptr) {
        out_printf("Interface \"%s\" unknown\n", argv[1]);
        return 1;
    }
    if (ifp->type != CL_AX25) {
        out_printf("Iface %s not an AX25 type interface\n", argv[1]);
        return 1;
    }
    ax25_addr remote;
    if (ax25_parse_call(&remote, argv[2]) < 0) {
        out_printf("Bad callsign %s\n", argv[2]);
        return 1;
    }
    if (argc > 3) {
        int n = argc - 3;
        if (n > MAXDIGIS) {
            out_printf("Too many digipeaters\n");
            return 1;
        }
        ax25_addr digis[MAXDIGIS];
        for (int i = 0; i < n; i++)
            if (ax25_parse_call(&digis[i], argv[3 + i]) < 0) {
                out_printf("Bad digipeater %s\n", argv[3 + i]);
                return 1;
            }
        if (ax25_route_add(&remote, AX_ROUTE_AUTO, digis, n, ifp) == nullptr) {
            out_printf("Route add failed\n");
            return 1;
        }
    }
    session* sp = session_create(argv[2], SESS_AX25, split);
    if (sp == nullptr) {
        out_printf("Too many sessions\n");
        return 1;
    }
    telnet_conn* tn = mem_new<telnet_conn>();
    int s = tn ? socket(AF_AX25, SOCK_STREAM, 0) : -1;
    if (s < 0) {
        mem_delete(tn);
        out_printf("Can't create socket\n");
        return give_up(sp);
    }
    tn->tel_session = sp;
    // A packet station reads plain text: no telnet commands either way, and
    // no NUL after a carriage return.
    tn->telnet_protocol = 0;
    sp->net_socket = s;
    sock_set_mode(s, 1);
    // Frames, not lines: what is written (an upload) goes out when the
    // stream buffer is full, in frames of the full length; a typed line is
    // sent at its Enter by the keyboard process itself.
    sock_set_flush(s, -1);
    sockaddr_ax sa{};
    sa.family = AF_AX25;
    std::memcpy(sa.call, remote.b, sizeof sa.call);
    // The interface name fills its 7 bytes without a terminator when it is
    // that long.
    size_t n = std::strlen(ifp->name);
    std::memcpy(sa.iface, ifp->name, n < sizeof sa.iface ? n : sizeof sa.iface);
    out_printf("Trying %s...\n", sock_peer_text(reinterpret_cast<sockaddr*>(&sa)));
    session_flush();
    proc* watch = proc_create("axcall", 256, call_watch_proc, 0, &s, nullptr, 0);
    int rc = connect(s, reinterpret_cast<sockaddr*>(&sa), SOCKADDR_LEN);
    if (watch) proc_kill(watch);
    if (rc < 0) {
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

} // namespace

int cmd_connect(int argc, char** argv, void*) { return ax25_session(argc, argv, 0); }
int cmd_split(int argc, char** argv, void*) { return ax25_session(argc, argv, 1); }

} // namespace drx
