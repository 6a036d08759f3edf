// The session table: slots, the pipes that are a session's keyboard and
// screen, release, look-up by number.
#include <gtest/gtest.h>

#include <string>

#include "console/session.h"
#include "console/startup.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "platform/platform.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"
#include "support/sock_capture.h"

using namespace drx;

namespace {

class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        test::kernel_up();
        plain_mode = 1;   // no terminal drawing in tests
        for (session& s : sessions) ASSERT_EQ(s.type, SESS_FREE);
        saved_in = current_proc->input;
        saved_out = current_proc->output;
        current_proc->input = current_proc->output = -1;
    }
    void TearDown() override {
        for (session& s : sessions)
            if (s.type != SESS_FREE) session_free(&s);
        current_session = command_session = previous_session = trace_session = nullptr;
        current_proc->input = saved_in;
        current_proc->output = saved_out;
    }
    int saved_in = -1, saved_out = -1;
};

TEST_F(Sessions, SlotsTraceLastCommandFirstThenFull) {
    session* tr = session_create(nullptr, SESS_TRACE, 0);
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->number, NSESSIONS - 1);
    EXPECT_EQ(tr->input_socket, -1);
    session* cmd = session_create(nullptr, SESS_COMMAND, 0);
    ASSERT_NE(cmd, nullptr);
    command_session = cmd;
    EXPECT_EQ(cmd->number, 0);
    // The trace session shows what the command session's pipes carry.
    EXPECT_EQ(tr->input_socket, cmd->input_socket);
    EXPECT_EQ(tr->output_socket, cmd->output_socket);
    EXPECT_EQ(current_session, cmd);
    for (int i = 1; i <= 5; i++) {
        session* s = session_create("host", SESS_TELNET, 0);
        ASSERT_NE(s, nullptr) << i;
        EXPECT_EQ(s->number, i);
        EXPECT_STREQ(s->name, "host");
        EXPECT_EQ(s->owner_proc, current_proc);
        EXPECT_EQ(s->net_socket, -1);
        EXPECT_EQ(s->echo, 1);
        EXPECT_EQ(s->line_mode, 1);
        EXPECT_EQ(current_session, s);   // a new session is shown
    }
    EXPECT_EQ(session_create("one too many", SESS_TELNET, 0), nullptr);
    EXPECT_EQ(session_create(nullptr, SESS_TRACE, 0), nullptr);   // its slot is taken
}

TEST_F(Sessions, PipesConnectKeyboardProcessAndDisplay) {
    session* s = session_create("x", SESS_TELNET, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->split, 1);
    EXPECT_EQ(session_process_input(s), current_proc->input);
    EXPECT_EQ(session_process_output(s), current_proc->output);
    // What the process prints reaches the display's end, lines as CR LF.
    out_printf("hi\n");
    sock_flush(current_proc->output);
    EXPECT_EQ(test::drain(s->output_socket), "hi\r\n");
    // What the keyboard sends reaches the process's input.
    sock_send_pkt(s->input_socket, pkt_from_bytes("ls\n", 3), 0, nullptr, 0);
    char buf[8];
    EXPECT_EQ(sock_gets(current_proc->input, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "ls\n");
}

TEST_F(Sessions, FreeReleasesEverythingAndShowsTheCommandSession) {
    command_session = session_create(nullptr, SESS_COMMAND, 0);
    ASSERT_NE(command_session, nullptr);
    uint32_t before = mem_available();
    session* s = session_create("gone", SESS_FINGER, 0);
    ASSERT_NE(s, nullptr);
    previous_session = s;
    int ends[4] = {s->input_socket, s->output_socket, current_proc->input, current_proc->output};
    session_free(s);
    for (int e : ends) EXPECT_EQ(sock_lookup(e), nullptr) << e;
    EXPECT_EQ(current_proc->input, -1);
    EXPECT_EQ(current_proc->output, -1);
    EXPECT_EQ(s->type, SESS_FREE);
    EXPECT_EQ(current_session, command_session);
    EXPECT_EQ(previous_session, nullptr);
    // (More than before: creating it released the ends the process had.)
    EXPECT_GE(mem_available(), before);
}

TEST_F(Sessions, FindByNumber) {
    command_session = session_create(nullptr, SESS_COMMAND, 0);
    session* s = session_create("a", SESS_PING, 0);
    previous_session = s;
    EXPECT_EQ(session_find("0"), command_session);
    EXPECT_EQ(session_find("1"), s);
    EXPECT_EQ(session_find(nullptr), s);
    for (const char* bad : {"2", "6", "7", "9", "-1", "x", "1x", ""}) EXPECT_EQ(session_find(bad), nullptr) << bad;
}

TEST_F(Sessions, RefusedWhenMemoryIsShort) {
    int32_t saved = mem_threshold;
    mem_threshold = int32_t(2 * (mem_available() + 1000000u));
    EXPECT_EQ(session_create("x", SESS_TELNET, 0), nullptr);
    mem_threshold = saved;
    for (session& s : sessions) EXPECT_EQ(s.type, SESS_FREE);
}

} // namespace
