// The AX25 listener: the "MBOX Server" for every incoming AX.25 connection
// nobody owns; "start ax25" and "stop ax25".
#include <cstdint>
#include <cstring>

#include "ax25/ax25.h"
#include "console/commands.h"
#include "drivers/iface.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/services.h"
#include "sockets/socket.h"

namespace drx {

// --- the AX25 listener --------------------------------------------------------
//
// An AX.25 stream socket, the one allowed to listen, accepts every incoming
// connection nobody owns (the socket layer's upcalls hand them over) and
// starts an "MBOX Server" process for each with the connection's socket.

namespace {

bool listener_running = false;

// A connection that became known by its first line (one addressed to the
// interface callsign) has that line thrown away before the mailbox starts.
// It is read here, in the connection's own process, so a caller that never
// ends its line holds up nobody else.
void mbox_server_proc(int s, void* who, void*) {
    if (!(reinterpret_cast<uintptr_t>(who) & WHO_STARTED)) {
        char line[80];
        sock_set_mode(s, 1);
        if (sock_gets(s, line, sizeof line) < 0) {
            sock_close(s);
            return;
        }
    }
    if (services.mbox_session) {
        services.mbox_session(s, int(reinterpret_cast<uintptr_t>(who)));
        return;
    }
    // Not built: the caller hears so and the link goes down.
    sock_printf(s, "Mailbox not available on this node.\n");
    sock_close(s);
}

void ax25_listener(int, void*, void*) {
    int s = socket(AF_AX25, SOCK_STREAM, 0);
    if (s >= 0) {
        ax25_listen_socket = s;
        if (listen(s, 1) < 0) {
            sock_close(s);
            ax25_listen_socket = -1;
            s = -1;
        }
    }
    while (s >= 0 && ax25_listen_socket == s) {
        ax25_offer_waiting();
        int ns = accept(s, nullptr, nullptr);
        if (ns < 0) break;
        usock* sp = sock_lookup(ns);
        axb* b = sp ? static_cast<axb*>(sp->cb) : nullptr;
        uintptr_t who = axb_valid(b) ? b->who : 0;
        proc* p = proc_create("MBOX Server", 2048, mbox_server_proc, ns, reinterpret_cast<void*>(who), nullptr, 0);
        if (p == nullptr)
            sock_close(ns);
        else
            sock_set_owner(ns, p);
    }
    // "stop ax25" closed the socket already; otherwise accept failed.
    if (s >= 0 && ax25_listen_socket == s) {
        ax25_listen_socket = -1;
        sock_close(s);
    }
    listener_running = false;
}

} // namespace

int start_ax25(int, char**, void*) {
    if (listener_running) return 0;
    listener_running = true;
    if (proc_create("AX25 listener", 2048, ax25_listener, 0, nullptr, nullptr, 0) == nullptr) {
        listener_running = false;
        return -1;
    }
    return 0;
}

int stop_ax25(int, char**, void*) {
    if (ax25_listen_socket < 0) return 0;
    int s = ax25_listen_socket;
    ax25_listen_socket = -1;   // the accept loop sees it is over
    sock_close(s);
    return 0;
}

} // namespace drx
