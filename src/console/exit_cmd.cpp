// "exit": the operator stops the system from the console.
#include <cstring>

#include "console/cmd.h"
#include "console/commands.h"
#include "console/session.h"
#include "console/startup.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "platform/platform.h"
#include "sockets/socket.h"

namespace drx {

int cmd_exit(int, char**, void*) {
    proc* me = current_proc;
    if (me && me->name && strncmp(me->name, "at ", 3) == 0) system_exit(0);
    // Only the console's own command session may stop the system; the
    // mailbox's sysop mode sees -2 and leaves.
    if (!me || !command_session || me->input != session_process_input(command_session)) return -2;
    int16_t mode = command_session->line_mode, echo = command_session->echo;
    command_session->line_mode = 0;
    command_session->echo = 0;
    int c = wait_key("Are you sure? ", 0);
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
