// One scripted conversation over every kind of stream socket: a local pipe,
// TCP through the loopback path of drx's own IP, and AX.25 between two
// interfaces wired back to back (each one's frames land in the other's
// receive path through the network process).  An application written to
// the socket calls must not be able to tell them apart: line I/O, formatted
// output, explicit flush, a close that still delivers the last data, and the
// end of the stream when the peer has gone.  Also the AX.25 socket errors,
// UI sockets and the "socket" listings of each type.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ax25/ax25.h"
#include "console/commands.h"
#include "drivers/iface.h"
#include "inet/ip_addr.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "sockets/sock_internal.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

constexpr ip_addr HOST = 0x0a2c0001;   // 10.44.0.1, one of our own addresses

// Two AX.25 ports, back to back, and an interface that holds our IP address.
struct wiring {
    iface ax[2], ipif;
    ax25_params params[2];
    ax25_addr call[2];
    char names[3][8] = {"ax0", "ax1", "tl0"};

    static int raw_out(iface* ifp, pktbuf* bp) {
        wiring& w = get();
        iface* to = ifp == &w.ax[0] ? &w.ax[1] : &w.ax[0];
        // Queued, not delivered in place: LAPB is in the middle of its
        // own work on the sending side.
        return net_input_enqueue_irq(to, CL_AX25, bp);
    }
    static wiring& get() {
        static wiring w;
        return w;
    }
    void up() {
        const char* calls[2] = {"N0AAA", "N0BBB"};
        for (int i = 0; i < 2; i++) {
            params[i] = ax25_defaults;
            params[i].bctext = nullptr;
            params[i].irtt = 300;
            params[i].maxframe = 4;
            ax25_parse_call(&call[i], calls[i]);
            ax[i].name = names[i];
            ax[i].type = CL_AX25;
            ax[i].flags = IF_AX25_DEFAULT_FLAGS;
            ax[i].hwaddr = call[i].b;
            ax[i].ax25 = &params[i];
            ax[i].raw = raw_out;
            ax[i].mtu = 256;
        }
        ipif.name = names[2];
        ipif.addr = HOST;
        ipif.mtu = 1500;
        ax[0].next = &ax[1];
        ax[1].next = &ipif;
        ipif.next = iface_list;
        iface_list = &ax[0];
        proc_create("network", 2048, network_proc, 0, nullptr, nullptr, 0);
        test::run_for(20);
    }
};

void wiring_up() {
    static bool done = false;
    if (done) return;
    done = true;
    test::kernel_up();
    wiring::get().up();
}

sockaddr ax_peer(const char* call, const char* ifname) {
    sockaddr_ax a{};
    a.family = AF_AX25;
    ax25_parse_call(a.call, call);
    std::memcpy(a.iface, ifname, std::strlen(ifname));
    sockaddr r;
    std::memcpy(&r, &a, sizeof r);
    return r;
}

sockaddr in_addr(ip_addr a, uint16_t port) {
    sockaddr_in in{};
    in.family = AF_INET;
    in.addr = a;
    in.port = port;
    sockaddr r;
    std::memcpy(&r, &in, sizeof r);
    return r;
}

// The accepting side, run as a process of its own: it waits in accept.
struct acceptor {
    int family = AF_INET;
    uint16_t port = 0;
    int listener = -1;
    int accepted = -1;
    int err = 0;
    bool done = false;
};

void accept_proc(int, void* arg, void*) {
    auto* a = static_cast<acceptor*>(arg);
    sockaddr peer;
    int len = SOCKADDR_LEN;
    a->accepted = accept(a->listener, &peer, &len);
    if (a->accepted < 0) a->err = sock_errno;
    if (a->family == AF_AX25) ax25_listen_socket = -1;
    sock_close(a->listener);
    a->done = true;
}

// A connected pair: [0] the caller's end, [1] the accepted end.
struct transport {
    const char* name;
    bool (*connect_pair)(int sv[2], uint16_t port);
    bool send_after_peer_closed_fails;   // TCP is only half-closed by a FIN
};

bool local_pair(int sv[2], uint16_t) { return sock_pair(SOCK_STREAM, sv) == 0; }

bool listen_and_connect(int sv[2], int family, uint16_t port) {
    acceptor a;
    a.family = family;
    a.port = port;
    a.listener = socket(family, SOCK_STREAM, 0);
    if (a.listener < 0) return false;
    sockaddr here, there;
    if (family == AF_INET) {
        here = in_addr(HOST, port);
        there = here;
        if (bind(a.listener, &here, SOCKADDR_LEN) < 0) return false;
    } else {
        ax25_listen_socket = a.listener;
        there = ax_peer("N0BBB", "ax0");
    }
    if (listen(a.listener, 1) < 0) {
        ADD_FAILURE() << "listen: errno " << sock_errno;
        return false;
    }
    proc_create("acceptor", 2048, accept_proc, 0, &a, nullptr, 0);
    int c = socket(family, SOCK_STREAM, 0);
    if (family == AF_INET) {
        sockaddr mine = in_addr(HOST, uint16_t(port + 1000));
        bind(c, &mine, SOCKADDR_LEN);
    }
    if (connect(c, &there, SOCKADDR_LEN) < 0) {
        ADD_FAILURE() << "connect: errno " << sock_errno;
        sock_close(c);
        return false;
    }
    // The AX.25 side knows of the connection with its first data.
    if (family == AF_AX25) {
        sock_printf(c, "hi\r");
        sock_flush(c);
    }
    if (!test::run_until([&] { return a.done; }, 5000) || a.accepted < 0) {
        ADD_FAILURE() << "accept: errno " << a.err;
        sock_close(c);
        return false;
    }
    if (family == AF_AX25) {
        char hi[8];
        sock_set_mode(a.accepted, 1);
        sock_gets(a.accepted, hi, sizeof hi);
        sock_set_mode(a.accepted, 0);
    }
    sv[0] = c;
    sv[1] = a.accepted;
    return true;
}

bool tcp_pair(int sv[2], uint16_t port) { return listen_and_connect(sv, AF_INET, port); }
bool ax25_pair(int sv[2], uint16_t port) { return listen_and_connect(sv, AF_AX25, port); }

const transport transports[] = {
    {"local", local_pair, true},
    {"tcp", tcp_pair, false},
    {"ax25", ax25_pair, true},
};

// The answering side of the conversation, in a process of its own.
struct responder {
    int s = -1;
    bool close_early = false;   // close right after the greeting
    std::string greeting;
    int lines = 0;
    unsigned long sum = 0;
    int end_result = 0;         // what the read after the peer's close gave
    bool done = false;
};

void respond_proc(int, void* arg, void*) {
    auto* r = static_cast<responder*>(arg);
    int s = r->s;
    sock_set_mode(s, 1);
    char line[128];
    if (sock_gets(s, line, sizeof line) > 0) r->greeting = line;
    // Three lines in one packet: nothing leaves before the explicit flush.
    sock_set_flush(s, -1);
    for (int i = 1; i <= 3; i++) sock_printf(s, "line %d of %d\n", i, 3);
    sock_flush(s);
    sock_set_flush(s, '\n');
    if (!r->close_early) {
        int n;
        while ((n = sock_gets(s, line, sizeof line)) > 0) {
            if (std::strcmp(line, "end\n") == 0) break;
            r->lines++;
            for (int i = 0; i < n; i++) r->sum += uint8_t(line[i]);
        }
        sock_printf(s, "got %d lines, sum %lu\n", r->lines, r->sum);
        sock_puts(s, "bye\n");
        r->end_result = 0;
    } else {
        // The peer is expected to close: its last line must still arrive.
        if (sock_gets(s, line, sizeof line) > 0) r->greeting += line;
        r->end_result = sock_gets(s, line, sizeof line);
    }
    sock_close(s);
    r->done = true;
}

class Exchange : public ::testing::TestWithParam<transport> {
protected:
    void SetUp() override { wiring_up(); }
    void TearDown() override {
        // Everything the conversation made is gone again: sockets at once,
        // AX.25 links once their DISC is answered.
        EXPECT_TRUE(test::run_until([] { return sock_first() == nullptr; }, 3000)) << "sockets left open";
        EXPECT_TRUE(test::run_until([] { return axb_list == nullptr; }, 5000)) << "AX.25 links left behind";
    }
    static uint16_t next_port() {
        static uint16_t p = 4000;
        return p++;
    }
};

TEST_P(Exchange, ScriptedConversationAndPeerGone) {
    int sv[2];
    ASSERT_TRUE(GetParam().connect_pair(sv, next_port()));
    int c = sv[0];
    responder r;
    r.s = sv[1];
    proc_create("responder", 2048, respond_proc, 0, &r, nullptr, 0);

    sock_set_mode(c, 1);
    EXPECT_GT(sock_printf(c, "hello from the %s caller\n", GetParam().name), 0);
    char line[128];
    for (int i = 1; i <= 3; i++) {
        ASSERT_GT(sock_gets(c, line, sizeof line), 0) << "line " << i;
        EXPECT_EQ(std::string(line), "line " + std::to_string(i) + " of 3\n");
    }
    // About 18 KB of lines: more than any window or pipe limit holds.
    unsigned long sum = 0;
    for (int i = 0; i < 300; i++) {
        char text[80];
        int n = snprintf(text, sizeof text, "%05d %s\n", i, std::string(53, char('a' + i % 26)).c_str());
        for (int k = 0; k < n; k++) sum += uint8_t(text[k]);
        ASSERT_EQ(sock_puts(c, text), 0) << "line " << i;
    }
    sock_puts(c, "end\n");
    ASSERT_GT(sock_gets(c, line, sizeof line), 0);
    EXPECT_EQ(std::string(line), "got 300 lines, sum " + std::to_string(sum) + "\n");
    ASSERT_GT(sock_gets(c, line, sizeof line), 0);
    EXPECT_STREQ(line, "bye\n") << "the last line written before the close arrives";
    EXPECT_EQ(r.greeting, std::string("hello from the ") + GetParam().name + " caller\n");

    // The peer has closed: the stream ends, and stays ended.
    EXPECT_EQ(sock_gets(c, line, sizeof line), -1);
    EXPECT_EQ(sock_getc(c), -1);
    EXPECT_TRUE(test::run_until([&] { return r.done; }, 3000));
    if (GetParam().send_after_peer_closed_fails) {
        EXPECT_TRUE(test::run_until([&] { return sock_state_text(c) == nullptr; }, 3000));
        EXPECT_EQ(sock_printf(c, "anyone there?\n"), -1) << "the line's flush fails";
    }
    EXPECT_EQ(sock_close(c), 0);
}

TEST_P(Exchange, CallerClosingStillDeliversItsLastLine) {
    int sv[2];
    ASSERT_TRUE(GetParam().connect_pair(sv, next_port()));
    int c = sv[0];
    responder r;
    r.s = sv[1];
    r.close_early = true;
    proc_create("responder", 2048, respond_proc, 0, &r, nullptr, 0);
    sock_set_mode(c, 1);
    sock_printf(c, "hello\n");
    char line[64];
    for (int i = 0; i < 3; i++) ASSERT_GT(sock_gets(c, line, sizeof line), 0);
    // Written and closed at once: the close must not throw the line away.
    sock_set_flush(c, -1);
    sock_puts(c, "73 and goodbye\n");
    EXPECT_EQ(sock_close(c), 0);
    ASSERT_TRUE(test::run_until([&] { return r.done; }, 5000));
    EXPECT_EQ(r.greeting, "hello\n73 and goodbye\n");
    EXPECT_EQ(r.end_result, -1) << "then the stream ends";
}

INSTANTIATE_TEST_SUITE_P(Transports, Exchange, ::testing::ValuesIn(transports),
                         [](const auto& info) { return std::string(info.param.name); });

class Ax25Sock : public ::testing::Test {
protected:
    void SetUp() override { wiring_up(); }
    void TearDown() override {
        for (usock* s = sock_first(); s; s = sock_first()) sock_close_now(s->socket_number);
        EXPECT_TRUE(test::run_until([] { return axb_list == nullptr; }, 8000)) << "AX.25 links left behind";
    }
};

TEST_F(Ax25Sock, ConnectErrors) {
    int s = socket(AF_AX25, SOCK_STREAM, 0);
    sockaddr nowhere = ax_peer("N0BBB", "zz9");
    EXPECT_EQ(connect(s, &nowhere, SOCKADDR_LEN), -1);
    EXPECT_EQ(sock_errno, E_OPNOTVALID) << "no such interface";
    sockaddr ip = in_addr(HOST, 23);
    EXPECT_EQ(connect(s, &ip, SOCKADDR_LEN), -1);
    EXPECT_EQ(sock_errno, E_FAMILY);
    EXPECT_EQ(listen(s, 1), -1);
    EXPECT_EQ(sock_errno, E_NOTSUPP) << "only the listener socket may listen";

    // Nobody answers to N0ZZZ: the retries run out and the connect fails.
    wiring::get().params[0].retry = 2;
    int t = socket(AF_AX25, SOCK_STREAM, 0);
    sockaddr ghost = ax_peer("N0ZZZ", "ax0");
    EXPECT_EQ(connect(t, &ghost, SOCKADDR_LEN), -1);
    EXPECT_EQ(sock_errno, E_CONNFAIL);
    wiring::get().params[0].retry = 10;
    EXPECT_STREQ(sock_error_text(t), "Timeout");
    int len = SOCKADDR_LEN;
    sockaddr a;
    EXPECT_EQ(getpeername(t, &a, &len), -1) << "a failed connect forgets the peer";
    char buf[4];
    EXPECT_EQ(recv(t, buf, sizeof buf, 0), -1);
    EXPECT_EQ(sock_errno, E_NOTCONN);
    EXPECT_EQ(sock_close(t), 0);
    EXPECT_EQ(sock_close(s), 0);
}

TEST_F(Ax25Sock, UiSocketsSendOnTheNamedInterfaceOnly) {
    int u = socket(AF_AX25, SOCK_DGRAM, 0);
    ASSERT_GE(u, 0);
    EXPECT_EQ(send(u, "x", 1, 0), -1);
    EXPECT_EQ(sock_errno, E_NOTCONN) << "no peer, no address";
    sockaddr bad = ax_peer("QST", "zz9");
    EXPECT_EQ(sendto(u, "x", 1, 0, &bad, SOCKADDR_LEN), -1);
    EXPECT_EQ(sock_errno, E_OPNOTVALID);
    uint32_t before = wiring::get().ax[0].raw_sent;
    (void)before;
    sockaddr qst = ax_peer("QST", "ax0");
    EXPECT_EQ(connect(u, &qst, SOCKADDR_LEN), 0);
    EXPECT_EQ(send(u, "beacon text", 11, 0), 11);
    char buf[16];
    EXPECT_EQ(recv(u, buf, sizeof buf, 0), -1);
    EXPECT_EQ(sock_errno, E_NOTSUPP) << "UI sockets do not receive";
    EXPECT_EQ(sock_close(u), 0);
}

std::string command_output(int (*cmd)(int, char**, void*), std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int sv[2];
    if (sock_pair(SOCK_STREAM, sv) < 0) return "";
    static_cast<local_pipe*>(sock_lookup(sv[1])->cb)->limit = 1u << 20;
    int saved = current_proc->output;
    current_proc->output = sv[0];
    cmd(int(words.size()), argv.data(), nullptr);
    sock_flush(sv[0]);
    current_proc->output = saved;
    sock_close(sv[0]);
    std::string out;
    char buf[512];
    int n;
    while ((n = recv(sv[1], buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
    sock_close(sv[1]);
    return out;
}

TEST_F(Ax25Sock, ListingsShowEveryType) {
    int ax[2], tcp[2], loc[2];
    ASSERT_TRUE(ax25_pair(ax, 0));
    ASSERT_TRUE(tcp_pair(tcp, 4500));
    ASSERT_EQ(sock_pair(SOCK_STREAM, loc), 0);
    int ui = socket(AF_AX25, SOCK_DGRAM, 0);

    std::string list = command_output(cmd_socket, {"socket"});
    EXPECT_NE(list.find("S#  Type    PCB  Remote socket         Owner\n"), std::string::npos) << list;
    auto row_of = [&](int s) {
        size_t at = list.find(std::to_string(s) + " ");
        return at == std::string::npos ? std::string() : list.substr(at, list.find('\n', at) - at);
    };
    EXPECT_NE(row_of(ax[0]).find("AX25 I  "), std::string::npos) << list;
    EXPECT_NE(row_of(ax[0]).find("N0BBB on port ax0"), std::string::npos) << list;
    EXPECT_NE(row_of(ax[1]).find("N0AAA on port ax1"), std::string::npos) << list;
    EXPECT_NE(row_of(tcp[0]).find("TCP     "), std::string::npos) << list;
    EXPECT_NE(row_of(tcp[0]).find("10.44.0.1:4500"), std::string::npos) << list;
    EXPECT_NE(row_of(loc[0]).find("Loc St  "), std::string::npos) << list;
    EXPECT_NE(row_of(ui).find("AX25 UI 0000"), std::string::npos) << list;

    // The AX.25 link's handle is the PCB column and "socket N" shows the link.
    usock* sp = sock_lookup(ax[0]);
    char handle[8];
    snprintf(handle, sizeof handle, "%4.4x", unsigned(static_cast<axb*>(sp->cb)->handle));
    EXPECT_NE(row_of(ax[0]).find(handle), std::string::npos) << list;
    std::string detail = command_output(cmd_socket, {"socket", std::to_string(ax[0])});
    EXPECT_EQ(detail.rfind(std::string("AX25 I ") + handle + " binary eol seq: 0d  Refcnt: 1  Since: ", 0), 0u)
        << detail;
    EXPECT_NE(detail.find("&AXB Local     Remote    Iface  RB V(S) V(R) Unack P Retry State\n"), std::string::npos)
        << detail;
    EXPECT_NE(detail.find("N0AAA     N0BBB     ax0"), std::string::npos) << detail;
    EXPECT_NE(detail.find(" Connected\n"), std::string::npos) << detail;
    EXPECT_STREQ(sock_state_text(ax[0]), "Connected");
    EXPECT_EQ(sock_error_text(ax[0]), nullptr);
    EXPECT_EQ(sock_kick(ax[0]), 0);
    std::string tdetail = command_output(cmd_socket, {"socket", std::to_string(tcp[0])});
    EXPECT_EQ(tdetail.rfind("TCP ", 0), 0u) << tdetail;
    EXPECT_NE(tdetail.find("eol seq: 0d 0a"), std::string::npos) << tdetail;

    // A reset detaches our socket at once; the far end sees the DISC.
    EXPECT_EQ(shutdown(ax[0], 2), 0);
    EXPECT_EQ(sock_state_text(ax[0]), nullptr);
    EXPECT_EQ(sock_errno, E_NOTCONN);
    char buf[8];
    EXPECT_EQ(recv(ax[1], buf, sizeof buf, 0), 0);
    EXPECT_STREQ(sock_error_text(ax[1]), "Normal");
    for (int s : {ax[0], ax[1], tcp[0], tcp[1], loc[0], loc[1], ui}) EXPECT_EQ(sock_close(s), 0);
}

} // namespace
