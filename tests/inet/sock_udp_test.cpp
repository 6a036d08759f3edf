// Datagram sockets of the IP family through the socket calls: UDP between
// two sockets over the loopback path, a short receive buffer, and a raw
// ICMP socket that sees the answer to its own echo request.
#include <gtest/gtest.h>
#include <cstring>
#include "drivers/iface.h"
#include "apps/ping.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "inet/udp.h"
#include "kernel/hooks.h"
#include "kernel/proc.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

constexpr ip_addr LOOPBACK = 0x7f000001;

void network_up() {
    static bool up = false;
    if (up) return;
    up = true;
    test::kernel_up();
    ip_init();
    proc_create("network", 2048, network_proc, 0, nullptr, nullptr, 0);
}

sockaddr_in in_addr(ip_addr a, uint16_t port) {
    sockaddr_in s{};
    s.family = AF_INET;
    s.addr = a;
    s.port = port;
    return s;
}
sockaddr* sa(sockaddr_in* s) { return reinterpret_cast<sockaddr*>(s); }

} // namespace

TEST(SockUdp, DatagramsBetweenTwoSockets) {
    network_up();
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in me = in_addr(0, 2000);
    ASSERT_EQ(bind(rx, sa(&me), SOCKADDR_LEN), 0);
    int clash = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(bind(clash, sa(&me), SOCKADDR_LEN), -1) << "the port is taken";
    EXPECT_EQ(sock_errno, E_FAMILY);
    sock_close(clash);

    sockaddr_in to = in_addr(LOOPBACK, 2000);
    ASSERT_EQ(sendto(tx, "hello", 5, 0, sa(&to), SOCKADDR_LEN), 5);
    ASSERT_EQ(sendto(tx, "0123456789", 10, 0, sa(&to), SOCKADDR_LEN), 10);
    ASSERT_TRUE(test::run_until([&] { return sock_queued(rx, 0) == 2; }, 2000));

    char buf[32] = {};
    sockaddr_in from{};
    int flen = SOCKADDR_LEN;
    ASSERT_EQ(recvfrom(rx, buf, sizeof buf, 0, sa(&from), &flen), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(from.addr, LOOPBACK);
    sockaddr_in txname{};
    int tlen = SOCKADDR_LEN;
    ASSERT_EQ(getsockname(tx, sa(&txname), &tlen), 0);
    EXPECT_EQ(from.port, txname.port) << "the sender was bound automatically";
    EXPECT_GE(txname.port, 1024);

    // A short buffer takes the first part; the rest of that datagram is gone.
    ASSERT_EQ(recv(rx, buf, 4, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(sock_queued(rx, 0), 0);

    // A connected socket sends to its peer with send().
    sockaddr_in peer = in_addr(LOOPBACK, 2000);
    ASSERT_EQ(connect(tx, sa(&peer), SOCKADDR_LEN), 0);
    ASSERT_EQ(send(tx, "again", 5, 0), 5);
    ASSERT_TRUE(test::run_until([&] { return sock_queued(rx, 0) == 1; }, 2000));
    ASSERT_EQ(recv(rx, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "again");

    EXPECT_EQ(sock_close(rx), 0);
    EXPECT_EQ(sock_close(tx), 0);
    ip_sockaddr gone{0, 2000};
    EXPECT_EQ(udp_lookup(&gone), nullptr) << "closing the socket deletes its control block";
}

TEST(SockRaw, IcmpSocketSeesTheEchoReply) {
    network_up();
    int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(s, 0);
    ASSERT_GE(ping_send_echo(s, LOOPBACK, 3, uint16_t(s), 20), 0);
    bool got_reply = false;
    for (int i = 0; i < 4 && !got_reply; i++) {
        ASSERT_TRUE(test::run_until([&] { return sock_queued(s, 0) > 0; }, 2000));
        uint8_t buf[64];
        sockaddr_in from{};
        int flen = SOCKADDR_LEN;
        int n = recvfrom(s, buf, sizeof buf, 0, sa(&from), &flen);
        ASSERT_GE(n, 12);
        EXPECT_EQ(from.addr, LOOPBACK);
        icmp_header h;
        ASSERT_EQ(icmp_hdr_parse(std::span<const uint8_t>(buf, size_t(n)), &h), 0);
        if (h.type == ICMP_ECHO_REPLY) {
            got_reply = true;
            EXPECT_EQ(h.id, uint16_t(s));
            EXPECT_EQ(h.seq, 3);
            EXPECT_EQ(n, 8 + 4 + 20) << "header, timestamp, data";
        }
    }
    EXPECT_TRUE(got_reply);
    EXPECT_EQ(sock_close(s), 0);
}
