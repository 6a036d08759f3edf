// A ttylink caller the node cannot serve gets one line and is disconnected,
// without a session: memory short, the operator away, every slot taken.
#include <gtest/gtest.h>

#include <string>

#include "apps/telnet.h"
#include "console/general.h"
#include "console/session.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "platform/platform.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

bool handler_done = false;

void run_handler(int s, void*, void*) {
    ttylink_handler(s, nullptr, nullptr);
    handler_done = true;
}

// What the caller receives until the node closes, and whether it closed.
std::string call(bool* closed) {
    int sv[2];
    EXPECT_EQ(sock_pair(SOCK_STREAM, sv), 0);
    sock_set_eol(sv[1], "\r\n");   // as a TCP connection has
    handler_done = false;
    EXPECT_NE(proc_create("TTYLINK Server", 2048, run_handler, sv[1], nullptr, nullptr, 0), nullptr);
    std::string got;
    *closed = false;
    test::run_until([&] { return handler_done; }, 2000);
    sock_set_blocking(sv[0], 1);
    for (int i = 0; i < 20; i++) {
        pktbuf* bp = nullptr;
        int n = sock_recv_pkt(sv[0], &bp, 0, nullptr, nullptr);
        if (n <= 0) {
            *closed = n == 0 || sock_errno != E_WOULDBLOCK;
            pkt_free(bp);
            break;
        }
        for (pktbuf* p = bp; p; p = p->next) got.append(reinterpret_cast<char*>(p->data), p->length);
        pkt_free(bp);
    }
    sock_close(sv[0]);
    return got;
}

int sessions_in_use() {
    int n = 0;
    for (session& s : sessions) n += s.type != SESS_FREE;
    return n;
}

TEST(TtylinkServer, CallersTurnedAwayGetOneLineAndNoSession) {
    test::kernel_up();
    plain_mode = 1;
    int saved_in = current_proc->input, saved_out = current_proc->output;
    current_proc->input = current_proc->output = -1;
    int32_t saved_threshold = mem_threshold;
    int16_t saved_attended = attended_flag;

    struct row {
        const char* why;
        void (*setup)();
        const char* reply;
    };
    static session* filler[NSESSIONS];
    const row rows[] = {
        {"short of memory", [] { mem_threshold = int32_t(mem_available()); },
         "System is overloaded; try again later\r\n"},
        {"operator away", [] { attended_flag = 0; }, "Sysop is busy. Try again later.\n"},
        {"no session slot",
         [] {
             for (auto& f : filler) f = session_create("busy", SESS_TELNET, 0);
         },
         "Too many sessions\r\n"},
    };
    for (const row& r : rows) {
        mem_threshold = saved_threshold;
        attended_flag = 1;
        r.setup();
        int before = sessions_in_use();
        bool closed = false;
        std::string got = call(&closed);
        mem_threshold = saved_threshold;
        EXPECT_EQ(got, r.reply) << r.why;
        EXPECT_TRUE(closed) << r.why << ": caller not disconnected";
        EXPECT_EQ(sessions_in_use(), before) << r.why;
    }
    for (session& s : sessions)
        if (s.type != SESS_FREE) session_free(&s);
    current_session = command_session = previous_session = nullptr;
    attended_flag = saved_attended;
    current_proc->input = saved_in;
    current_proc->output = saved_out;
}

} // namespace
