// The plain console's display process: when the shown session is freed by
// its own process, the display goes on with the command session.
#include <gtest/gtest.h>

#include "console/session.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "platform/platform.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

void put(int s, const char* text) {
    sock_puts(s, text);
    sock_flush(s);
}

} // namespace

TEST(PlainDisplay, GoesOnWithTheCommandSessionWhenTheShownOneIsFreed) {
    test::kernel_up();
    plain_mode = 1;
    int saved_in = current_proc->input, saved_out = current_proc->output;
    current_proc->input = current_proc->output = -1;
    session* cmd = session_create(nullptr, SESS_COMMAND, 0);
    ASSERT_NE(cmd, nullptr);
    command_session = cmd;
    int cmd_out = session_process_output(cmd);
    current_proc->input = current_proc->output = -1;   // keep the command session's ends
    session* other = session_create("N0BBB", SESS_AX25, 0);
    ASSERT_NE(other, nullptr);
    display_process = proc_create("display", 250, plain_display_proc, 0, nullptr, nullptr, 0);
    test::run_for(50);   // the display now waits for output of the shown session
    // The session's process says goodbye and frees its session at once.
    put(current_proc->output, "*** Disconnected\n");
    session_free(other);
    test::run_for(50);
    put(cmd_out, "zavo> ");
    test::run_until([&] { return sock_queued(cmd->output_socket, 0) == 0; }, 500);
    EXPECT_EQ(sock_queued(cmd->output_socket, 0), 0) << "the display stopped";
    proc_kill(display_process);
    display_process = nullptr;
    session_free(cmd);
    current_session = command_session = previous_session = nullptr;
    current_proc->input = saved_in;
    current_proc->output = saved_out;
}
