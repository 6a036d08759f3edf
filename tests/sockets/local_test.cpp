// The generic socket calls and the local pipe sockets: numbering, the
// errors of the generic rules, flow control, a peer going away, shared use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "console/commands.h"
#include "sockets/sock_internal.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"
#include "support/sock_capture.h"

using namespace drx;

namespace {

class Local : public ::testing::Test {
protected:
    void SetUp() override { test::kernel_up(); }
    void TearDown() override {
        for (int s : opened)
            if (sock_lookup(s)) sock_close_now(s);
    }
    int pair(int kind, int sv[2]) {
        int r = sock_pair(kind, sv);
        if (r == 0) opened.insert(opened.end(), {sv[0], sv[1]});
        return r;
    }
    std::vector<int> opened;
};

int send_text(int s, const std::string& t) {
    return sock_send_pkt(s, pkt_from_bytes(t.data(), unsigned(t.size())), 0, nullptr, 0);
}

std::string recv_text(int s) {
    pktbuf* bp = nullptr;
    int n = sock_recv_pkt(s, &bp, 0, nullptr, nullptr);
    if (n < 0) return "<error " + std::to_string(sock_errno) + ">";
    std::string t(size_t(n), '\0');
    pkt_pull(&bp, t.data(), unsigned(n));
    pkt_free(bp);
    return t;
}

TEST_F(Local, NumbersStartAt128AndReuseTheTopNumber) {
    ASSERT_EQ(sock_first(), nullptr) << "another test left sockets open";
    int a = socket(AF_LOCAL, SOCK_STREAM, 0);
    int b = socket(AF_LOCAL, SOCK_DGRAM, 0);
    int c = socket(AF_LOCAL, SOCK_STREAM, 0);
    opened = {a, b, c};
    EXPECT_EQ(sock_errno, 0);
    EXPECT_EQ(a, 128);
    EXPECT_EQ(b, 129);
    EXPECT_EQ(c, 130);
    EXPECT_EQ(sock_close(c), 0);
    int d = socket(AF_LOCAL, SOCK_STREAM, 0);
    opened.push_back(d);
    EXPECT_EQ(d, 130);
    // A hole below the top is not filled: the next is the last plus one.
    EXPECT_EQ(sock_close(a), 0);
    int e = socket(AF_LOCAL, SOCK_STREAM, 0);
    opened.push_back(e);
    EXPECT_EQ(e, 131);
}

TEST_F(Local, GenericErrors) {
    struct { int family, kind, err; } bad[] = {{AF_LOCAL, SOCK_RAW, E_KIND}, {AF_NETROM, SOCK_STREAM, E_FAMILY},
                                               {9, SOCK_STREAM, E_FAMILY}, {AF_AX25, SOCK_RAW, E_KIND}};
    for (auto& b : bad) {
        EXPECT_EQ(socket(b.family, b.kind, 0), -1);
        EXPECT_EQ(sock_errno, b.err);
    }
    EXPECT_EQ(sock_first(), nullptr);   // nothing left behind

    int sv[2];
    ASSERT_EQ(pair(SOCK_STREAM, sv), 0);
    sockaddr a{};
    int len = SOCKADDR_LEN;
    EXPECT_EQ(bind(sv[0], &a, SOCKADDR_LEN), -1);
    EXPECT_EQ(sock_errno, E_OPNOTVALID);
    EXPECT_EQ(listen(sv[0], 1), -1);
    EXPECT_EQ(sock_errno, E_OPNOTVALID);
    EXPECT_EQ(connect(sv[0], &a, SOCKADDR_LEN), -1);
    EXPECT_EQ(sock_errno, E_OPNOTVALID);
    EXPECT_EQ(accept(sv[0], &a, &len), -1);
    EXPECT_EQ(sock_errno, E_OPNOTVALID);
    EXPECT_EQ(sock_kick(sv[0]), -1);
    EXPECT_EQ(sock_errno, E_OPNOTVALID);
    EXPECT_EQ(sock_queued(sv[0], 2), -1);
    EXPECT_EQ(sock_errno, E_OPNOTVALID);
    EXPECT_EQ(getpeername(sv[0], &a, &len), -1);
    EXPECT_EQ(sock_errno, E_NOTCONN);
    EXPECT_EQ(getsockname(sv[0], &a, &len), 0);
    EXPECT_EQ(len, 0);

    for (int s : {0, 5, 127, 9999}) {
        EXPECT_EQ(sock_close(s), -1);
        EXPECT_EQ(sock_errno, E_BADSOCK);
        EXPECT_EQ(send(s, "x", 1, 0), -1);
        EXPECT_EQ(sock_errno, E_BADSOCK);
        EXPECT_EQ(sock_queued(s, 0), -1);
        EXPECT_STREQ(sock_error_text(s), "Bad socket");
    }
}

TEST_F(Local, StreamAndDatagramCarryData) {
    int sv[2];
    ASSERT_EQ(pair(SOCK_STREAM, sv), 0);
    EXPECT_EQ(send(sv[0], "hello", 5, 0), 5);
    EXPECT_EQ(sock_queued(sv[1], 0), 5);
    EXPECT_EQ(sock_queued(sv[0], 1), 5);
    char buf[3];
    EXPECT_EQ(recv(sv[1], buf, 3, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "hel");
    EXPECT_EQ(sock_queued(sv[1], 0), 2) << "a stream keeps what a short read did not take";
    EXPECT_EQ(recv(sv[1], buf, 0, 0), 0);
    EXPECT_EQ(send(sv[0], "!", 1, 0), 1);
    EXPECT_EQ(recv(sv[1], buf, 3, 0), 2);
    EXPECT_EQ(std::string(buf, 2), "lo") << "in order, before what came later";
    EXPECT_EQ(recv(sv[1], buf, 3, 0), 1);
    EXPECT_EQ(buf[0], '!');

    int dg[2];
    ASSERT_EQ(pair(SOCK_DGRAM, dg), 0);
    EXPECT_EQ(send_text(dg[1], "one"), 3);
    EXPECT_EQ(send_text(dg[1], "two"), 3);
    EXPECT_EQ(sock_queued(dg[0], 0), 2);   // packets
    EXPECT_EQ(recv_text(dg[0]), "one");
    EXPECT_EQ(recv_text(dg[0]), "two");
    // A datagram too big for the buffer loses its rest, as datagram readers expect.
    EXPECT_EQ(send_text(dg[1], "three"), 5);
    EXPECT_EQ(send_text(dg[1], "four"), 4);
    EXPECT_EQ(recv(dg[0], buf, 3, 0), 3);
    EXPECT_EQ(recv_text(dg[0]), "four");
}

TEST_F(Local, EmptyStreamWriteIsNotAnEndOfStream) {
    int sv[2];
    ASSERT_EQ(pair(SOCK_STREAM, sv), 0);
    EXPECT_EQ(sock_send_pkt(sv[0], pkt_from_bytes("", 0), 0, nullptr, 0), 0);
    EXPECT_EQ(sock_queued(sv[1], 0), 0);
}

struct writer_state {
    int sock;
    int sent = 0;
    int result = 1;
    bool done = false;
};

void writer_proc(int, void* a, void*) {
    auto* w = static_cast<writer_state*>(a);
    char block[512];
    memset(block, 'x', sizeof block);
    for (int i = 0; i < 6; i++) {
        w->result = send(w->sock, block, sizeof block, 0);
        if (w->result < 0) break;
        w->sent += w->result;
    }
    w->done = true;
}

TEST_F(Local, WriterBlocksWhileReaderHolds2048Bytes) {
    int sv[2];
    ASSERT_EQ(pair(SOCK_STREAM, sv), 0);
    writer_state w{sv[0]};
    proc_create("writer", 512, writer_proc, 0, &w, nullptr, 0);
    test::run_for(100);
    // Four blocks reach the limit; the writer waits after the fourth.
    EXPECT_FALSE(w.done);
    EXPECT_EQ(w.sent, 1536);
    EXPECT_EQ(sock_queued(sv[1], 0), 2048);
    // Reading one block lets it go on.
    EXPECT_EQ(recv_text(sv[1]).size(), 512u);
    test::run_for(50);
    EXPECT_EQ(sock_queued(sv[1], 0), 2048);
    EXPECT_EQ(recv_text(sv[1]).size(), 512u);
    test::run_for(50);
    EXPECT_FALSE(w.done);   // its last block waits for room too
    EXPECT_EQ(recv_text(sv[1]).size(), 512u);
    EXPECT_TRUE(test::run_until([&] { return w.done; }, 500));
    EXPECT_EQ(w.sent, 6 * 512);
}

TEST_F(Local, NonblockingWriterGetsError12AndDataIsNotQueued) {
    int sv[2];
    ASSERT_EQ(pair(SOCK_STREAM, sv), 0);
    EXPECT_EQ(sock_set_blocking(sv[0], 1), 0);
    std::string block(1024, 'y');
    EXPECT_EQ(send_text(sv[0], block), 1024);
    EXPECT_EQ(send_text(sv[0], block), 1024);   // now at the limit, no wait
    EXPECT_EQ(send_text(sv[0], block), -1);
    EXPECT_EQ(sock_errno, E_WOULDBLOCK);
    EXPECT_EQ(sock_queued(sv[1], 0), 2048);

    int dg[2];
    ASSERT_EQ(pair(SOCK_DGRAM, dg), 0);
    sock_set_blocking(dg[0], 1);
    for (int i = 0; i < 5; i++) EXPECT_EQ(send_text(dg[0], "p"), 1);
    EXPECT_EQ(send_text(dg[0], "p"), -1);
    EXPECT_EQ(sock_errno, E_WOULDBLOCK);
    EXPECT_EQ(sock_queued(dg[1], 0), 5);
}

struct reader_state {
    int sock;
    std::string got;
    int err = 0;
    bool done = false;
};

void reader_proc(int, void* a, void*) {
    auto* r = static_cast<reader_state*>(a);
    r->got = recv_text(r->sock);
    r->err = sock_errno;
    r->done = true;
}

TEST_F(Local, PeerGoneEndsTheReaderAndFailsTheWriter) {
    int sv[2];
    ASSERT_EQ(pair(SOCK_STREAM, sv), 0);
    reader_state r{sv[1], {}};
    proc_create("reader", 512, reader_proc, 0, &r, nullptr, 0);
    test::run_for(30);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(sock_close(sv[0]), 0);
    ASSERT_TRUE(test::run_until([&] { return r.done; }, 500));
    EXPECT_EQ(r.got, "<error 8>");
    EXPECT_EQ(send_text(sv[1], "x"), -1);
    EXPECT_EQ(sock_errno, E_NOTCONN);

    // Data written before the writer closed is still read, then the end.
    int p2[2];
    ASSERT_EQ(pair(SOCK_STREAM, p2), 0);
    send_text(p2[0], "last words");
    sock_close(p2[0]);
    EXPECT_EQ(recv_text(p2[1]), "last words");
    EXPECT_EQ(recv_text(p2[1]), "<error 8>");
}

TEST_F(Local, WaiterNeverReadsASocketThatReusedItsNumber) {
    int sv[2];
    ASSERT_EQ(pair(SOCK_STREAM, sv), 0);
    reader_state r{sv[1], {}};
    proc_create("reader", 512, reader_proc, 0, &r, nullptr, 0);
    test::run_for(30);
    ASSERT_FALSE(r.done);
    // Closed and replaced before the woken reader gets to run.
    sock_close(sv[0]);
    sock_close(sv[1]);
    int nv[2];
    ASSERT_EQ(pair(SOCK_STREAM, nv), 0);
    ASSERT_EQ(nv[1], sv[1]);   // the same number again
    send_text(nv[0], "not yours");
    ASSERT_TRUE(test::run_until([&] { return r.done; }, 500));
    EXPECT_EQ(r.got, "<error 2>");
    EXPECT_EQ(recv_text(nv[1]), "not yours");
}

TEST_F(Local, BlockedWriterFailsWhenReaderCloses) {
    int sv[2];
    ASSERT_EQ(pair(SOCK_STREAM, sv), 0);
    writer_state w{sv[0]};
    proc_create("writer", 512, writer_proc, 0, &w, nullptr, 0);
    test::run_for(50);
    ASSERT_FALSE(w.done);
    sock_close(sv[1]);
    ASSERT_TRUE(test::run_until([&] { return w.done; }, 500));
    EXPECT_EQ(w.result, -1);
}

TEST_F(Local, CloseSendsTheLastOutputWithoutWaitingForTheReader) {
    int sv[2];
    ASSERT_EQ(pair(SOCK_STREAM, sv), 0);
    std::string block(2048, 'z');
    sock_set_blocking(sv[0], 1);
    ASSERT_EQ(send_text(sv[0], block), 2048);   // the reader is full
    sock_set_blocking(sv[0], 0);
    sock_puts(sv[0], "tail");                   // buffered, not yet sent
    EXPECT_EQ(sock_close(sv[0]), 0);            // would wait for ever if it waited
    EXPECT_EQ(sock_queued(sv[1], 0), 2048 + 4);
    EXPECT_EQ(recv_text(sv[1]).size(), 2048u);
    EXPECT_EQ(recv_text(sv[1]), "tail");
    EXPECT_EQ(recv_text(sv[1]), "<error 8>");
}

TEST_F(Local, SharedSocketClosesWithItsLastUser) {
    int sv[2];
    ASSERT_EQ(pair(SOCK_STREAM, sv), 0);
    EXPECT_EQ(sock_use(sv[0]), 0);
    EXPECT_EQ(sock_lookup(sv[0])->refcnt, 2);
    EXPECT_EQ(sock_close(sv[0]), 0);
    ASSERT_NE(sock_lookup(sv[0]), nullptr);   // one user left
    EXPECT_EQ(send_text(sv[0], "still"), 5);
    EXPECT_EQ(sock_close(sv[0]), 0);
    EXPECT_EQ(sock_lookup(sv[0]), nullptr);
}

TEST_F(Local, ShutdownWithDataClosesWhenDrained) {
    int sv[2];
    ASSERT_EQ(pair(SOCK_STREAM, sv), 0);
    send_text(sv[0], "abc");
    EXPECT_EQ(shutdown(sv[1], 2), 0);
    ASSERT_NE(sock_lookup(sv[1]), nullptr);
    EXPECT_EQ(recv_text(sv[1]), "abc");
    EXPECT_EQ(sock_lookup(sv[1]), nullptr);   // closed by the read that emptied it
    EXPECT_EQ(shutdown(sv[0], 1), 0);         // nothing queued: closed at once
    EXPECT_EQ(sock_lookup(sv[0]), nullptr);
}

void owner_proc(int, void* a, void*) {
    int* sv = static_cast<int*>(a);
    sock_pair(SOCK_STREAM, sv);
    for (;;) proc_wait(sv);   // until killed
}

TEST_F(Local, KilledOwnersSocketsAreReleased) {
    int sv[2] = {-1, -1};
    proc* p = proc_create("owner", 512, owner_proc, 0, sv, nullptr, 0);
    test::run_for(30);
    ASSERT_GE(sv[0], FIRST_SOCKET);
    usock* s = sock_lookup(sv[0]);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->owner, p);
    proc_kill(p);
    EXPECT_EQ(sock_lookup(sv[0]), nullptr);
    EXPECT_EQ(sock_lookup(sv[1]), nullptr);
}

TEST_F(Local, SocketListingAndDetail) {
    test::output_capture cap;   // its own two sockets are listed too
    char* argv[] = {const_cast<char*>("socket"), nullptr};
    int sv[2];
    ASSERT_EQ(pair(SOCK_STREAM, sv), 0);
    sock_set_eol(sv[0], "\r\n");
    sock_set_mode(sv[0], 1);
    send_text(sv[1], "12345");
    EXPECT_EQ(cmd_socket(1, argv, nullptr), 0);
    std::string t = cap.text();
    EXPECT_EQ(t.substr(0, t.find('\n') + 1), "S#  Type    PCB  Remote socket         Owner\n");
    char line[128];
    snprintf(line, sizeof line, "%3d %-8s%4.4x %-22s%4.4x %-10s\n", sv[0], "Loc St", ptr_handle(sock_lookup(sv[0])->cb),
             "", ptr_handle(current_proc), current_proc->name);
    EXPECT_NE(t.find(line), std::string::npos) << t;

    std::string num = std::to_string(sv[0]);
    char* one[] = {const_cast<char*>("socket"), num.data(), nullptr};
    EXPECT_EQ(cmd_socket(2, one, nullptr), 0);
    t = cap.text();
    char head[64];
    snprintf(head, sizeof head, "Loc St %4.4x ascii eol seq: 0d 0a  Refcnt: 1  Since: ",
             ptr_handle(sock_lookup(sv[0])->cb));
    EXPECT_EQ(t.substr(0, strlen(head)), head) << t;
    EXPECT_NE(t.find("\nInqlen: 5 bytes\nOutqlen: 0 bytes\n"), std::string::npos) << t;

    char* bad[] = {const_cast<char*>("socket"), const_cast<char*>("4000"), nullptr};
    EXPECT_EQ(cmd_socket(2, bad, nullptr), 1);
    EXPECT_EQ(cap.text(), "Socket not in use\n");
    char* kick[] = {const_cast<char*>("skick"), num.data(), nullptr};
    EXPECT_EQ(cmd_skick(2, kick, nullptr), 1);
    EXPECT_EQ(cap.text(), "Kick not successfull\n");
    char* kick2[] = {const_cast<char*>("skick"), const_cast<char*>("x"), nullptr};
    EXPECT_EQ(cmd_skick(2, kick2, nullptr), 1);
    EXPECT_EQ(cap.text(), "Socket not in use\n");
}

TEST(SockMisc, ServicePortsAndPeerText) {
    struct { const char* name; int port; } cases[] = {
        {"23", 23}, {"87", 87}, {"65535", 65535}, {"65536", -1}, {"12x", -1},
        {"telnet", 23}, {"tel", 23}, {"ttylink", 87}, {"tt", 87}, {"c", 3600}, {"convers", 3600},
        {"x", 3601}, {"xconvers", 3601}, {"telnetx", -1}, {"", -1}, {"smtp", -1},
    };
    for (auto& c : cases) EXPECT_EQ(service_port(c.name), c.port) << c.name;
    sockaddr a{};
    a.family = AF_LOCAL;
    EXPECT_STREQ(sock_peer_text(&a), "");
    EXPECT_STREQ(sock_peer_text(nullptr), "");
}

void idle_server(int, void*, void*) {}

TEST(SockMisc, ServerRegistryStartFindStop) {
    test::kernel_up();
    ASSERT_EQ(server_start(2323, "MBOX Server", idle_server, 1024), 0);
    tcp_server* t = server_find(2323);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, "MBOX Server");
    EXPECT_EQ(server_find(2324), nullptr);
    // A second start of the same port is refused and changes nothing.
    EXPECT_EQ(server_start(2323, "Other", idle_server, 256), -1);
    EXPECT_EQ(sock_errno, E_ISCONN);
    EXPECT_EQ(server_find(2323), t);
    EXPECT_EQ(server_start_connection(2399, 128), -1);   // no such server
    EXPECT_EQ(server_stop(2323), 0);
    EXPECT_EQ(server_find(2323), nullptr);
    EXPECT_EQ(server_stop(2323), -1);   // only once
}

} // namespace
