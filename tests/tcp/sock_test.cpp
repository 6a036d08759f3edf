// Stream sockets over TCP through the real socket layer and kernel: the
// segments of both ends pass through a "wire" process that hands them to
// TCP input, so every call blocks and wakes as it does on the network.
#include <gtest/gtest.h>
#include <cstring>
#include <deque>
#include <vector>
#include "drivers/iface.h"
#include "inet/ip.h"
#include "inet/tcp.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "sockets/lzw.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"
#include "support/sock_capture.h"

namespace drx {
extern iface fake_link;
namespace {

struct frame { ip_addr src, dst; uint8_t tos; std::vector<uint8_t> bytes; };
std::deque<frame> wire_q;
int wire_event;

int wire_send(ip_addr src, ip_addr dst, uint8_t tos, pktbuf* bp, uint16_t len) {
    frame f{src, dst, tos, std::vector<uint8_t>(len)};
    pkt_peek(bp, 0, f.bytes.data(), len);
    pkt_free(bp);
    wire_q.push_back(std::move(f));
    proc_signal(&wire_event, 1);
    return 0;
}

void wire_proc(int, void*, void*) {
    for (;;) {
        while (!wire_q.empty()) {
            frame f = std::move(wire_q.front());
            wire_q.pop_front();
            ip_header ip;
            ip.source = f.src;
            ip.dest = f.dst;
            ip.tos = f.tos;
            ip.protocol = 6;
            ip.length = uint16_t(20 + f.bytes.size());
            tcp_input(nullptr, &ip, pkt_from_bytes(f.bytes.data(), unsigned(f.bytes.size())), 0);
        }
        proc_wait(&wire_event);
    }
}

constexpr ip_addr HOST = 0x0a000001;

void setup() {
    static bool done = false;
    test::kernel_up();
    tcp_ip_send = wire_send;
    tcp_clock = [] { return ms_clock(); };
    while (tcbs) tcp_delete(tcbs);
    if (done) return;
    done = true;
    ip_reset_tables();
    fake_link.addr = HOST;
    fake_link.mtu = 1500;
    route_add(0x0a000000, 8, 0, &fake_link, 1, 0, 0);
    proc_create("wire", 1024, wire_proc, 0, nullptr, nullptr, 0);
}


sockaddr inet(ip_addr a, uint16_t port) {
    sockaddr_in in{};
    in.family = AF_INET;
    in.port = port;
    in.addr = a;
    sockaddr sa;
    memcpy(&sa, &in, sizeof sa);
    return sa;
}

struct client_run {
    explicit client_run(uint16_t p) : port(p) {}
    uint16_t port;
    std::string reply;
    int connect_result = 99, err = 0;
    bool done = false;
};

void client_proc(int, void* p, void*) {
    auto* c = static_cast<client_run*>(p);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr to = inet(HOST, c->port);
    c->connect_result = connect(s, &to, SOCKADDR_LEN);
    c->err = sock_errno;
    if (c->connect_result == 0) {
        sock_printf(s, "hello %d\n", 42);
        sock_flush(s);
        char buf[64];
        if (sock_gets(s, buf, sizeof buf) > 0) c->reply = buf;
        shutdown(s, 1);
        while (sock_gets(s, buf, sizeof buf) > 0) {}
    }
    sock_close(s);
    c->done = true;
}

int live_tcbs() {
    int n = 0;
    for (tcb* t = tcbs; t; t = t->next) n++;
    return n;
}

TEST(TcpSocket, ListenAcceptConnectLinesBothWaysAndClose) {
    setup();
    int l = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(l, 128);
    sockaddr me = inet(0, 2007);
    ASSERT_EQ(bind(l, &me, SOCKADDR_LEN), 0);
    ASSERT_EQ(listen(l, 1), 0);
    client_run c{2007};
    proc_create("client", 1024, client_proc, 0, &c, nullptr, 0);
    sockaddr peer{};
    int plen = SOCKADDR_LEN;
    int a = accept(l, &peer, &plen);
    ASSERT_GE(a, 0) << "errno " << sock_errno;
    EXPECT_NE(a, l);                                     // a cloning listener keeps its own
    sockaddr_in pin;
    memcpy(&pin, &peer, sizeof pin);
    EXPECT_EQ(pin.family, AF_INET);
    EXPECT_EQ(pin.addr, HOST);
    EXPECT_GE(pin.port, 1024);
    char buf[64];
    ASSERT_GT(sock_gets(a, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "hello 42\n");
    EXPECT_STREQ(sock_state_text(a), "Established");
    sock_printf(a, "welcome\n");
    sock_flush(a);
    EXPECT_EQ(sock_gets(a, buf, sizeof buf), -1);        // the client's half-close
    sock_close(a);
    ASSERT_TRUE(test::run_until([&] { return c.done; }, 5000));
    EXPECT_EQ(c.connect_result, 0);
    EXPECT_EQ(c.reply, "welcome\n");
    sock_close(l);
    // Both connections end without a Time wait on the accepting side; the
    // client's end waits in Time wait until the socket layer deletes it.
    ASSERT_TRUE(test::run_until([&] {
        for (tcb* t = tcbs; t; t = t->next)
            if (t->state != TCP_TIME_WAIT) return false;
        return true;
    }, 5000));
    EXPECT_LE(live_tcbs(), 1);
}

TEST(TcpSocket, ConnectFailuresGiveTheirErrorNumbers) {
    setup();
    client_run refused{2999};                // nobody listens there
    proc_create("client", 1024, client_proc, 0, &refused, nullptr, 0);
    ASSERT_TRUE(test::run_until([&] { return refused.done; }, 5000));
    EXPECT_EQ(refused.connect_result, -1);
    EXPECT_EQ(refused.err, E_CONNFAIL);

    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr far = inet(0xc0a80101, 80);     // 192.168.1.1: no route
    EXPECT_EQ(connect(s, &far, SOCKADDR_LEN), -1);
    EXPECT_EQ(sock_errno, E_NOROUTE);
    sock_close(s);
}

TEST(TcpSocket, PlainListenerTakesTheConnectionItself) {
    setup();
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr me = inet(0, 2008);
    bind(l, &me, SOCKADDR_LEN);
    ASSERT_EQ(listen(l, 0), 0);
    client_run c{2008};
    proc_create("client", 1024, client_proc, 0, &c, nullptr, 0);
    int a = accept(l, nullptr, nullptr);
    EXPECT_EQ(a, l);
    char buf[64];
    ASSERT_GT(sock_gets(a, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "hello 42\n");
    sock_printf(a, "bye\n");
    sock_flush(a);
    sock_close(a);
    ASSERT_TRUE(test::run_until([&] { return c.done; }, 5000));
    EXPECT_EQ(c.reply, "bye\n");
}

} // namespace
} // namespace drx

namespace drx {
namespace {

struct lzw_client {
    uint16_t port;
    std::string line;
    int lines;
    bool done = false;
};

void lzw_client_proc(int, void* p, void*) {
    auto* c = static_cast<lzw_client*>(p);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr to = inet(HOST, c->port);
    if (connect(s, &to, SOCKADDR_LEN) == 0) {
        lzw_init(s, 12, 0);
        for (int i = 0; i < c->lines; i++) sock_puts(s, c->line.c_str());
        sock_flush(s);
        char buf[128];
        while (sock_gets(s, buf, sizeof buf) > 0) {}
    }
    sock_close(s);
    c->done = true;
}

} // namespace

TEST(TcpSocket, LzwTraceReportsRatiosFromTheConnectionTotals) {
    // The ratio report divides what TCP carried by what LZW was given; with
    // no totals it used to claim everything was compressed away.
    setup();
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr me = inet(0, 2011);
    ASSERT_EQ(bind(l, &me, SOCKADDR_LEN), 0);
    ASSERT_EQ(listen(l, 1), 0);
    lzw_client c{2011, "the quick brown fox jumps over the lazy dog\n", 40};
    proc_create("client", 1024, lzw_client_proc, 0, &c, nullptr, 0);
    int a = accept(l, nullptr, nullptr);
    ASSERT_GE(a, 0);
    lzw_init(a, 12, 0);
    char buf[128];
    for (int i = 0; i < c.lines; i++) {
        ASSERT_GT(sock_gets(a, buf, sizeof buf), 0);
        ASSERT_EQ(c.line, buf);
    }
    std::string reply(200, 'x');
    reply += "\n";
    sock_puts(a, reply.c_str());
    sock_flush(a);
    // The totals count acknowledged bytes: let the reply be acknowledged.
    ASSERT_TRUE(test::run_until([&] { return sock_queued(a, 1) == 0; }, 5000));

    int16_t saved = lzw_trace;
    lzw_trace = 1;
    std::string out;
    {
        test::output_capture cap;
        sock_close(a);
        out = cap.text();
    }
    lzw_trace = saved;
    ASSERT_TRUE(test::run_until([&] { return c.done; }, 5000));
    sock_close(l);

    long in_c = -1, in_u = -1, in_p = -1, out_c = -1, out_u = -1, out_p = -1;
    const char* ip = strstr(out.c_str(), "Input:  ");
    const char* op = strstr(out.c_str(), "Output: ");
    ASSERT_NE(ip, nullptr) << out;
    ASSERT_NE(op, nullptr) << out;
    ASSERT_EQ(sscanf(ip, "Input:  %ld/%ld = %ld%%", &in_c, &in_u, &in_p), 3) << out;
    ASSERT_EQ(sscanf(op, "Output: %ld/%ld = %ld%%", &out_c, &out_u, &out_p), 3) << out;
    long lines_bytes = long(c.line.size()) * c.lines;
    EXPECT_EQ(in_u, lines_bytes);
    EXPECT_GT(in_c, 0);                     // real bytes off the wire...
    EXPECT_LT(in_c, lines_bytes / 2);       // ...and far fewer than given
    EXPECT_EQ(in_p, (in_u - in_c) * 100 / in_u);
    EXPECT_EQ(out_u, long(reply.size()));
    EXPECT_GT(out_c, 0);
    EXPECT_LT(out_c, out_u);
    EXPECT_EQ(out_p, (out_u - out_c) * 100 / out_u);
}

} // namespace drx
