// Incoming AX.25 links that no service takes: the link is accepted and what
// the caller sends waits on it, so the operator is told on the command
// session who called on which port, and how to answer.
#include <cstdio>

#include "ax25/ax25_addr.h"
#include "ax25/lapb.h"
#include "console/session.h"
#include "console/startup.h"
#include "drivers/iface.h"
#include "kernel/output.h"
#include "kernel/proc.h"
#include "sockets/socket.h"

namespace drx {

namespace {

constexpr int TOLD_MAX = 64;
uint16_t told[TOLD_MAX];   // handles of the links already reported
int told_count = 0;

bool unclaimed(const axb* b) {
    return b->who != 0 && b->user == -1 && !b->dead &&
           (b->state == lapb_state::connected || b->state == lapb_state::recovery);
}

bool was_told(uint16_t h) {
    for (int i = 0; i < told_count; i++)
        if (told[i] == h) return true;
    return false;
}

} // namespace

void ax25_notice_proc(int, void*, void*) {
    for (;;) {
        proc_sleep(1000);
        if (!command_session) continue;
        // Forget links that are gone or taken, so a later call is told again.
        int k = 0;
        for (int i = 0; i < told_count; i++) {
            const axb* b = axb_from_handle(told[i]);
            if (b && unclaimed(b)) told[k++] = told[i];
        }
        told_count = k;
        if (ax25_listen_socket >= 0) continue;   // a service takes the calls
        for (const axb* b = axb_list; b; b = b->next) {
            if (!unclaimed(b) || was_told(b->handle) || told_count == TOLD_MAX) continue;
            told[told_count++] = b->handle;
            char call[12];
            ax25_format_call(call, b->remote);
            const char* port = b->ifp ? b->ifp->name : "?";
            current_proc->output = session_process_output(command_session);
            out_printf("\n*** %s connected on %s and no service listens: \"connect %s %s\" takes over the link\n",
                       call, port, port, call);
            session_flush();
        }
    }
}

} // namespace drx
