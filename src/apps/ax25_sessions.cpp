#include <cstring>

#include "ax25/ax25.h"
#include "console/commands.h"
#include "drivers/iface.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "sockets/socket.h"

// --- "connect" and "split": a console session to an AX.25 station ---------------
//
// The session works on the link directly: its process sends each line the
// operator types, a reader process shows what the station sends.  Its
// network socket is one end of a local pipe whose other end a third process
// watches, so the console's "disconnect" (which half-closes that socket)
// clears the link, and "reset" (which alerts the session's process) resets
// it.  When AX.25 stream sockets exist the session can hold one instead;
// the link's upcalls are already the ones a socket needs.

#include "console/session.h"

namespace drx {

namespace {

struct conn_session {
    axb* link = nullptr;
    session* sp = nullptr;
    proc* keyboard = nullptr;   // the command's own process, reading lines
    proc* reader = nullptr;
    proc* watcher = nullptr;
    int out = -1;               // the session's screen, as its processes write it
    int ctl = -1;               // our end of the session's network socket pipe
    usock* net = nullptr;       // the session's end, while it is still that record
    int down = 0;
};

conn_session* conn_of(const axb* b) {
    for (session& s : sessions)
        if (s.type == SESS_AX25 && s.client_data &&
            static_cast<conn_session*>(s.client_data)->link == b)
            return static_cast<conn_session*>(s.client_data);
    return nullptr;
}

void conn_recv_up(axb* b, int) { proc_signal(b, 0); }
void conn_xmit_up(axb* b, int) { proc_signal(b, 0); }
void conn_state_up(axb* b, lapb_state, lapb_state new_state) {
    proc_signal(b, 0);
    conn_session* cs = conn_of(b);
    if (cs == nullptr) return;
    if (new_state == lapb_state::connected) {
        sock_printf(cs->out, "*** Connected to %s\n", cs->sp->name ? cs->sp->name : "");
        sock_flush(cs->out);
    } else if (new_state == lapb_state::disconnected && !cs->down) {
        cs->down = 1;
        if (cs->keyboard) proc_alert(cs->keyboard, ALERT_ABORT);
    }
}

// Shows what the station sends; AX.25 text ends its lines with CR.
void conn_reader(int, void* arg, void*) {
    conn_session* cs = static_cast<conn_session*>(arg);
    int retries_shown = 0;
    while (axb_valid(cs->link) && !cs->down) {
        pktbuf* bp = ax25_recv(cs->link, 0);
        if (bp == nullptr) {
            // While the station has not answered, each new call is shown,
            // so a silent station is not a blank screen for minutes.  The
            // link layer tells of no retry, so look now and then.
            const axb* b = cs->link;
            if (b->state == lapb_state::conn_pending) {
                if (b->retries != retries_shown) {
                    retries_shown = b->retries;
                    sock_printf(cs->out, "*** No answer, calling again (%d of %d)\n", b->retries, b->retry_limit);
                    sock_flush(cs->out);
                }
                proc_sleep(250);
                continue;
            }
            proc_wait(cs->link);
            continue;
        }
        int c;
        while ((c = pkt_pull8(&bp)) >= 0) sock_putc(cs->out, c == '\r' ? '\n' : c);
        sock_flush(cs->out);
    }
    cs->reader = nullptr;
}

bool link_up(const axb* b) {
    return axb_valid(b) && (b->state == lapb_state::connected || b->state == lapb_state::recovery ||
                            b->state == lapb_state::conn_pending);
}

// Text for a link as a stream: bytes first fill the last frame still
// waiting to be sent (up to paclen), so typed lines and uploads go out in
// full frames instead of one short frame per line.
void stream_send(axb* b, const char* text, unsigned n) {
    pktbuf* last = nullptr;
    int index = 0;
    for (pktbuf* p = b->send_queue; p; p = p->qnext, index++) last = p;
    index--;
    unsigned full = b->paclen + 1u;
    while (n > 0) {
        if (last && index >= b->unack && last->next == nullptr && last->length < full &&
            last->data == last->area() && last->capacity >= full && last->data[0] == PID_NO_L3) {
            unsigned k = full - last->length < n ? full - last->length : n;
            std::memcpy(last->data + last->length, text, k);
            last->length = uint16_t(last->length + k);
            text += k;
            n -= k;
            continue;
        }
        pktbuf* piece = pktbuf_alloc(full);
        if (piece == nullptr) break;
        piece->data = piece->area();
        piece->data[0] = PID_NO_L3;
        piece->length = 1;
        queue_put(&b->send_queue, piece);
        last = piece;
        index++;
    }
    lapb_output(b);
}

unsigned unsent_bytes(const axb* b) {
    unsigned n = 0;
    int i = 0;
    for (const pktbuf* p = b->send_queue; p; p = p->qnext, i++)
        if (i >= b->unack) n += pkt_length(p);
    return n;
}

// Queue text for the station, AX.25 style (CR line ends), holding back
// while a few windows' worth is already waiting so a long upload does not
// pile up in memory.
void conn_send(conn_session* cs, char* text, int n) {
    for (int i = 0; i < n; i++)
        if (text[i] == '\n') text[i] = '\r';
    while (link_up(cs->link) && !cs->down &&
           unsent_bytes(cs->link) >= 2u * cs->link->maxframe * cs->link->paclen)
        proc_wait(cs->link);
    if (link_up(cs->link)) stream_send(cs->link, text, unsigned(n));
}

// What is written to the session's network socket ("upload") goes to the
// station; the console's "disconnect" half-closes that socket, which ends
// the link.
void conn_watch(int, void* arg, void*) {
    conn_session* cs = static_cast<conn_session*>(arg);
    char buf[256];
    int n;
    while (!cs->down && (n = recv(cs->ctl, buf, sizeof buf, 0)) > 0) conn_send(cs, buf, n);
    cs->watcher = nullptr;
    if (!cs->down && axb_valid(cs->link)) ax25_close(cs->link);
}

int ax25_session(int argc, char** argv, int split) {
    if (command_session == nullptr || current_proc == nullptr || current_proc->input < 0 ||
        current_proc->input != session_process_input(command_session))
        return 0;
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
    conn_session* cs = mem_new<conn_session>();
    const ax25_addr* me = reinterpret_cast<const ax25_addr*>(ifp->hwaddr);
    // A station that called us and that nobody serves is taken over, so two
    // operators can talk keyboard to keyboard.
    axb* b = me ? axb_find(me, &remote, ifp) : nullptr;
    if (cs && b && b->user == -1 && b->state == lapb_state::connected) {
        b->recv_upcall = conn_recv_up;
        b->xmit_upcall = conn_xmit_up;
        b->state_upcall = conn_state_up;
        b->user = int16_t(sp->number);
        out_printf("*** Connected to %s\n", argv[2]);
    } else {
        out_printf("Trying %s on %s...\n", argv[2], ifp->name);
        b = cs && me ? ax25_open(ifp, me, &remote, AX_ACTIVE, 0, conn_recv_up, conn_xmit_up, conn_state_up,
                                 sp->number)
                     : nullptr;
    }
    if (b == nullptr) {
        out_printf("Can't create socket\n");
        mem_delete(cs);
        wait_key(nullptr, 0);
        session_free(sp);
        return 1;
    }
    cs->link = b;
    cs->sp = sp;
    cs->keyboard = current_proc;
    cs->out = current_proc->output;
    sp->client_data = cs;
    cs->reader = proc_create("ax25 recv", 512, conn_reader, 0, cs, nullptr, 0);
    sp->aux_proc1 = cs->reader;
    int sv[2];
    if (sock_pair(SOCK_STREAM, sv) == 0) {
        sp->net_socket = sv[0];
        cs->net = sock_lookup(sv[0]);
        cs->ctl = sv[1];
        cs->watcher = proc_create("ax25 ctl", 512, conn_watch, 0, cs, nullptr, 0);
    }

    char line[256];
    bool reset = false;
    while (!cs->down) {
        int n = sock_gets(current_proc->input, line, sizeof line - 1);
        if (n < 0 && sock_errno == E_ABORT && !cs->down) reset = true;   // "reset" of the session
        if (n < 0 || cs->down) break;
        if (n == 0 || line[n - 1] != '\n') line[n++] = '\n';
        if (!axb_valid(b)) break;
        conn_send(cs, line, n);
    }
    if (reset && axb_valid(b)) {
        ax25_reset(b);
    } else if (axb_valid(b) && !cs->down) {
        // Input ended (the operator closed the session): clear the link.
        ax25_close(b);
        for (int i = 0; i < 600 && axb_valid(b) && b->state == lapb_state::disc_pending; i++) proc_sleep(100);
    }
    int reason = axb_valid(b) ? int(b->reason) : int(LAPB_NORMAL);
    cs->down = 1;
    if (axb_valid(b)) proc_signal(b, 0);
    out_printf("*** Disconnected (%s)\n", lapb_reason_name(reason));
    if (cs->reader) proc_kill(cs->reader);
    if (cs->watcher) proc_kill(cs->watcher);
    if (cs->ctl >= 0) sock_close(cs->ctl);
    if (sp->net_socket >= 0 && sock_lookup(sp->net_socket) == cs->net) sock_close(sp->net_socket);
    sp->net_socket = -1;
    if (axb_valid(b)) {
        if (b->state != lapb_state::disconnected) ax25_reset(b);
        if (axb_valid(b)) axb_delete(b);
    }
    sp->client_data = nullptr;
    sp->aux_proc1 = nullptr;
    mem_delete(cs);
    wait_key(nullptr, 0);
    session_free(sp);
    return 0;
}

} // namespace

int cmd_connect(int argc, char** argv, void*) { return ax25_session(argc, argv, 0); }
int cmd_split(int argc, char** argv, void*) { return ax25_session(argc, argv, 1); }

} // namespace drx
