// "exit": the operator stops the system from the console.
#include <cstdio>
#include <cstring>

#include "ax25/ax25.h"
#include "ax25/lapb.h"
#include "console/cmd.h"
#include "console/commands.h"
#include "console/session.h"
#include "console/startup.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "platform/platform.h"
#include "sockets/socket.h"

namespace drx {

namespace {

bool link_up(const axb* b) {
    return b->state == lapb_state::connected || b->state == lapb_state::recovery;
}

int ax25_links_up() {
    int n = 0;
    for (const axb* b = axb_list; b; b = b->next) n += link_up(b);
    return n;
}

} // namespace

void ax25_disconnect_all() {
    // Closing makes upcalls that may delete blocks: take the links first,
    // then close each one that is still there.
    axb* up[256];
    int n = 0;
    for (axb* b = axb_list; b && n < 256; b = b->next)
        if (link_up(b)) up[n++] = b;
    axb_hold hold;
    for (int i = 0; i < n; i++)
        if (axb_valid(up[i]) && !up[i]->dead && link_up(up[i])) ax25_close(up[i]);
}

int cmd_exit(int, char**, void*) {
    proc* me = current_proc;
    if (me && me->name && strncmp(me->name, "at ", 3) == 0) system_exit(0);
    // Only the console's own command session may stop the system; the
    // mailbox's sysop mode sees -2 and leaves.
    if (!me || !command_session || me->input != session_process_input(command_session)) return -2;
    int16_t mode = command_session->line_mode, echo = command_session->echo;
    command_session->line_mode = 0;
    command_session->echo = 0;
    // Links that are up are disconnected on the way out; the far ends would
    // otherwise keep them until their own timers give up.
    char question[80] = "Are you sure? ";
    if (int links = ax25_links_up())
        snprintf(question, sizeof question, "%d AX.25 link%s up, to be disconnected. Are you sure? ", links,
                 links == 1 ? "" : "s");
    int c = wait_key(question, 0);
    command_session->line_mode = mode;
    command_session->echo = echo;
    if (c == 'Y' || c == 'y') {
        out_printf("Exiting, uptime: %s\n", format_duration(int32_t(sec_clock())));
        system_exit(0);
    }
    return 0;
}

// "terminate": waits for the host's SIGTERM and then stops the node as
// "exit" does, without the question nobody is there to answer: the exit
// file runs, connections are reset and every interface is detached.
void terminate_proc(int, void*, void*) {
    while (!term_requested) proc_wait(&term_event);
    log_event(-1, "SIGTERM received, stopping");
    system_exit(0);
}

} // namespace drx
