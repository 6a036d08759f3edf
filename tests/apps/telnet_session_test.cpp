// A telnet session end to end on one node, over a pair of local sockets to
// a mailbox-like login: the session switches to remote echo for the
// password and back, and when the far end hangs up the session, its
// processes and its sockets are gone.
#include <gtest/gtest.h>

#include <string>

#include "apps/telnet.h"
#include "apps/telnet_session.h"
#include "console/session.h"
#include "console/startup.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "platform/platform.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"
#include "support/sock_capture.h"

using namespace drx;

namespace {

std::string mailbox_got;   // every byte the fake mailbox received
bool mailbox_done = false;

int read_byte(int s) {
    int c = sock_getc(s);
    if (c >= 0) mailbox_got.push_back(char(c));
    return c;
}

// Reads until the text has arrived (or the connection ends).
bool read_until(int s, const std::string& want) {
    size_t start = mailbox_got.size();
    while (mailbox_got.find(want, start) == std::string::npos)
        if (read_byte(s) < 0) return false;
    return true;
}

// A mailbox login as the real one does it: the password is read with the
// far end asked not to echo.
void fake_mailbox(int s, int) {
    sock_puts(s, "login: ");
    sock_flush(s);
    if (read_until(s, "sysop\r\n")) {
        const char will_echo[] = {char(255), char(251), 1, 0};
        sock_puts(s, "Password: ");
        sock_puts(s, will_echo);
        sock_flush(s);
        if (read_until(s, "secret\r\n")) {
            const char wont_echo[] = {char(255), char(252), 1, 0};
            sock_puts(s, wont_echo);
            sock_puts(s, "Welcome, bye\n");
            sock_flush(s);
            read_until(s, "\xff\xfe\x01");   // DONT ECHO
        }
    }
    sock_close(s);
    mailbox_done = true;
}

// The session's process: a session with the local pair as its network
// socket, the login process on the other end, then the receive loop.
void run_session(int, void*, void*) {
    session* sp = session_create("Local BBS", SESS_TELNET, 0);
    if (!sp) return;
    int sv[2];
    if (sock_pair(SOCK_STREAM, sv) < 0) return;
    for (int s : sv) sock_set_eol(s, "\r\n");
    sock_set_mode(sv[0], 1);
    sp->net_socket = sv[0];
    proc* p = proc_create("login", 2048, [](int s, void*, void*) { fake_mailbox(s, 0); }, sv[1], nullptr, nullptr, 0);
    sock_set_owner(sv[1], p);
    telnet_conn* tn = mem_new<telnet_conn>();
    tn->tel_session = sp;
    telnet_session_run(tn);
}

int socket_count() {
    int n = 0;
    for (usock* s = sock_first(); s; s = s->next) n++;
    return n;
}

class TelnetSession : public ::testing::Test {
protected:
    void SetUp() override {
        test::kernel_up();
        plain_mode = 1;
        saved_in = current_proc->input;
        saved_out = current_proc->output;
        current_proc->input = current_proc->output = -1;
        command_session = session_create(nullptr, SESS_COMMAND, 0);
        ASSERT_NE(command_session, nullptr);
        mailbox_got.clear();
        mailbox_done = false;
    }
    void TearDown() override {
        for (session& s : sessions)
            if (s.type != SESS_FREE) session_free(&s);
        current_session = command_session = previous_session = trace_session = nullptr;
        current_proc->input = saved_in;
        current_proc->output = saved_out;
    }
    session* start() {
        before_sockets = socket_count();
        EXPECT_NE(proc_create("session", 1024, run_session, 0, nullptr, nullptr, 0), nullptr);
        session* sp = nullptr;
        test::run_until([&] {
            for (session& s : sessions)
                if (s.type == SESS_TELNET) sp = &s;
            return sp != nullptr;
        }, 2000);
        return sp;
    }
    void type(session* sp, const std::string& keys) {
        sock_send_pkt(sp->input_socket, pkt_from_bytes(keys.data(), unsigned(keys.size())), 0, nullptr, 0);
    }
    std::string screen;
    bool wait_screen(session* sp, const std::string& want) {
        return test::run_until([&] {
            if (sp->output_socket >= 0) screen += test::drain(sp->output_socket);
            return screen.find(want) != std::string::npos;
        }, 3000);
    }
    int saved_in = -1, saved_out = -1, before_sockets = 0;
};

TEST_F(TelnetSession, LogsInWithRemoteEchoForThePasswordAndFreesEverything) {
    session* sp = start();
    ASSERT_NE(sp, nullptr);
    ASSERT_TRUE(wait_screen(sp, "login: ")) << screen;
    EXPECT_NE(proc_find_name("tel_out"), nullptr);
    EXPECT_NE(proc_find_name("login"), nullptr);
    type(sp, "sysop\n");
    ASSERT_TRUE(wait_screen(sp, "Password: ")) << screen;
    // The offer to echo was taken: no local echo, DO ECHO sent; without a
    // terminal the console keeps handing over whole lines.
    ASSERT_TRUE(test::run_until([&] { return sp->echo == 0; }, 2000));
    EXPECT_EQ(sp->line_mode, 1);
    for (char c : std::string("secret")) type(sp, std::string(1, c));
    type(sp, "\r");
    ASSERT_TRUE(wait_screen(sp, "Welcome, bye")) << screen;
    EXPECT_EQ(screen.find('\xff'), std::string::npos) << "option bytes reached the screen";
    ASSERT_TRUE(test::run_until([&] { return sp->type == SESS_FREE; }, 3000)) << "session not freed";
    EXPECT_TRUE(mailbox_done);
    // The login line, DO ECHO for the offer, the password typed key by key,
    // and DONT ECHO for the end of remote echo.
    EXPECT_EQ(mailbox_got, "sysop\r\n\xff\xfd\x01secret\r\n\xff\xfe\x01");
    test::run_for(200);
    EXPECT_EQ(proc_find_name("tel_out"), nullptr);
    EXPECT_EQ(proc_find_name("login"), nullptr);
    EXPECT_EQ(proc_find_name("session"), nullptr);
    EXPECT_EQ(socket_count(), before_sockets);
}

} // namespace
