// The internet layer on a real TAP device with the Linux kernel as the peer,
// without the console: the kernel of the test binary runs the "network"
// process and the Ethernet driver; the kernel's own UDP sockets talk to drx's
// UDP control blocks.  Only meaningful inside a network namespace of its own,
// which it_inet_udp.sh provides (it sets DRX_TAP_TEST); skipped otherwise.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <csignal>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "drivers/iface.h"
#include "inet/arp.h"
#include "inet/ip.h"
#include "inet/udp.h"
#include "kernel/hooks.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "platform/tap.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

constexpr ip_addr DRX = 0xc0000202;     // 192.0.2.2
constexpr ip_addr KERNEL = 0xc0000201;  // 192.0.2.1

const char* tap_name() {
    const char* t = getenv("DRX_TAP_TEST");
    return t && *t ? t : nullptr;
}

bool exists(const std::string& tap) {
    struct stat st;
    return stat(("/sys/class/net/" + tap).c_str(), &st) == 0;
}

// One drx Ethernet interface on the TAP (created by attach), the kernel's
// side configured, the network process running.
iface* bring_up() {
    static iface* ifp = nullptr;
    if (ifp) return ifp;
    test::kernel_up();
    ip_init();
    proc_create("network", 2048, network_proc, 0, nullptr, nullptr, 0);
    std::string tap = tap_name();
    EXPECT_FALSE(exists(tap)) << "the test expects to create the TAP itself";
    char a0[] = "3c500", a2[] = "3", a3[] = "arpa", a4[] = "ec0", a5[] = "5", a6[] = "1500",
         a7[] = "192.0.2.2";
    std::string dev = tap;
    char* argv[] = {a0, dev.data(), a2, a3, a4, a5, a6, a7, nullptr};
    if (attach_3c500(8, argv, nullptr) != 0) return nullptr;
    ifp = iface_find("ec0");
    if (!ifp) return nullptr;
    EXPECT_TRUE(exists(tap)) << "attach creates a missing TAP";
    ifp->netmask = 0xffffff00;
    ifp->broadcast = 0xc00002ff;
    route_add(0xc0000200, 24, 0, ifp, 0, 0, 0);
    std::string cmd = "ip addr add 192.0.2.1/24 dev " + tap + " && ip link set " + tap + " up";
    EXPECT_EQ(system(cmd.c_str()), 0);
    test::run_for(200);
    return ifp;
}

int kernel_udp(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(KERNEL);
    EXPECT_EQ(::bind(s, reinterpret_cast<::sockaddr*>(&a), sizeof a), 0);
    return s;
}

class TapPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tap_name()) GTEST_SKIP() << "run by it_inet_udp.sh inside a network namespace";
        ifp = bring_up();
        ASSERT_TRUE(ifp);
    }
    iface* ifp = nullptr;
};

} // namespace

TEST_F(TapPeer, StationAddressIsOurOwnAndLocallyAdministered) {
    uint8_t kmac[6] = {};
    std::string path = "/sys/class/net/" + std::string(tap_name()) + "/address";
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_TRUE(f);
    unsigned m[6];
    ASSERT_EQ(fscanf(f, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]), 6);
    fclose(f);
    for (int i = 0; i < 6; i++) kmac[i] = uint8_t(m[i]);
    ASSERT_TRUE(ifp->hwaddr);
    EXPECT_NE(0, memcmp(ifp->hwaddr, kmac, 6));
    EXPECT_EQ(ifp->hwaddr[0] & 0x03, 0x02) << "unicast, locally administered";
}

TEST_F(TapPeer, UdpBothWaysWithTheKernel) {
    // drx -> kernel: the first datagram waits for ARP, then goes.
    int ks = kernel_udp(5000);
    ip_sockaddr local{0, 6000}, remote{KERNEL, 5000};
    const char msg[] = "from drx";
    ASSERT_EQ(udp_send(&local, &remote, 0, 0, pkt_from_bytes(msg, sizeof msg - 1), 0, 0, 0), int(8 + sizeof msg - 1));
    char buf[2048];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t got = -1;
    ASSERT_TRUE(test::run_until([&] {
        got = recvfrom(ks, buf, sizeof buf, 0, reinterpret_cast<::sockaddr*>(&from), &flen);
        return got >= 0;
    }, 3000)) << "the kernel got nothing";
    EXPECT_EQ(std::string(buf, size_t(got)), "from drx");
    EXPECT_EQ(ntohs(from.sin_port), 6000);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), DRX);
    EXPECT_TRUE(arp_lookup(ARP_ETHER, KERNEL, ifp)) << "drx learnt the kernel's address";

    // kernel -> drx, a datagram large enough to come in fragments.
    ip_sockaddr mine{0, 7000};
    ucb* up = udp_open(&mine, nullptr);
    ASSERT_TRUE(up);
    std::string big(3000, 'k');
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7000);
    to.sin_addr.s_addr = htonl(DRX);
    ASSERT_EQ(sendto(ks, big.data(), big.size(), 0, reinterpret_cast<::sockaddr*>(&to), sizeof to), ssize_t(big.size()));
    ASSERT_TRUE(test::run_until([&] { return up->rcv_count > 0; }, 3000));
    ip_sockaddr src;
    pktbuf* d = nullptr;
    ASSERT_EQ(udp_recv(up, &src, &d), int(big.size()));
    std::string back(big.size(), '\0');
    pkt_pull(&d, back.data(), unsigned(back.size()));
    pkt_free(d);
    EXPECT_EQ(back, big);
    EXPECT_EQ(src.address, KERNEL);
    EXPECT_EQ(src.port, 5000);
    udp_delete(up);

    // kernel -> a drx port nobody holds: port unreachable at the kernel's socket.
    int cs = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    to.sin_port = htons(9999);
    ASSERT_EQ(connect(cs, reinterpret_cast<::sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(send(cs, "x", 1, 0), 1);
    int err = 0;
    EXPECT_TRUE(test::run_until([&] {
        char c;
        if (recv(cs, &c, 1, 0) < 0 && errno != EAGAIN) err = errno;
        return err != 0;
    }, 3000));
    EXPECT_EQ(err, ECONNREFUSED);
    close(cs);
    close(ks);
}

// Runs a program while drx's processes keep running; its exit status.
static int run_alongside(std::vector<std::string> args, uint32_t max_ms) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = -1;
    bool done = test::run_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, max_ms);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(TapPeer, KernelPingsReassembledAndFragmentedBack) {
    for (const char* size : {"56", "4000", "20000"}) {
        EXPECT_EQ(run_alongside({"ping", "-q", "-c", "3", "-i", "0.2", "-W", "2", "-s", size, "192.0.2.2"}, 8000), 0)
            << "ping -s " << size;
    }
    EXPECT_GE(ip_mib[ipReasmOKs], 6);
    EXPECT_GE(ip_mib[ipFragOKs], 6);
}

// Run as an unprivileged user by the script: creating a TAP needs
// CAP_NET_ADMIN, and the message says so.
TEST(TapOpen, SaysWhenCreatingNeedsCapNetAdmin) {
    const char* want = getenv("DRX_TAP_NOCAP");
    if (!want) GTEST_SKIP() << "run unprivileged by it_inet_udp.sh";
    uint8_t mac[6];
    char err[160];
    EXPECT_EQ(tap_open(want, mac, err, sizeof err), -1);
    EXPECT_NE(strstr(err, "needs CAP_NET_ADMIN"), nullptr) << err;
}
