// The "tcp" command and the "tcp" subcommand of ifconfig.
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>
#include "console/commands.h"
#include "drivers/iface.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "tcp_harness.h"

namespace drx {
namespace {
using namespace test;

std::string run(int (*fn)(int, char**, void*), const std::string& line, void* p = nullptr, int* status = nullptr) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    // Commands print on the process's output; without a console that is
    // standard output.
    fflush(stdout);
    FILE* tmp = tmpfile();
    int saved = dup(1);
    dup2(fileno(tmp), 1);
    int r = fn(int(argv.size()), argv.data(), p);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    if (status) *status = r;
    std::string out;
    rewind(tmp);
    for (int c; (c = fgetc(tmp)) != EOF;) out += char(c);
    fclose(tmp);
    return out;
}

TEST(TcpCommands, TimerTypeShowsStoresAndRefuses) {
    sim s;
    int st;
    EXPECT_EQ(run(cmd_tcp, "tcp timertype"), "Tcp timer type is exponential\n");
    run(cmd_tcp, "tcp timertype l", nullptr, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(tcp_defaults.timertype, 1);
    EXPECT_EQ(run(cmd_tcp, "tcp timertype x", nullptr, &st), "use: tcp timertype [linear|exponential]\n");
    EXPECT_EQ(st, -1);
    EXPECT_EQ(tcp_defaults.timertype, 1);
}

TEST(TcpCommands, IrttListsTheCacheOnlyWhenShown) {
    sim s;
    rtt_cache_update(0x2c000001, 300);
    EXPECT_EQ(run(cmd_tcp, "tcp irtt"), "TCP default irtt: 5000\n44.0.0.1: srtt 300 mdev 0\n");
    EXPECT_EQ(run(cmd_tcp, "tcp irtt 700"), "");
    EXPECT_EQ(tcp_defaults.irtt, 700);
}

TEST(TcpCommands, StatusListsListenersOnlyWhenAsked) {
    sim s;
    app l;
    s.listen(&l, 0, 23);
    std::string plain = run(cmd_tcp, "tcp status");
    EXPECT_NE(plain.find("(10)tcpInSegs"), std::string::npos);
    EXPECT_EQ(plain.find("(13)"), std::string::npos);             // the unnamed slot
    EXPECT_EQ(plain.substr(plain.size() - 70),
              "&TCB Rcv-Q Snd-Q  Local socket           Remote socket          State\n");
    std::string all = run(cmd_tcp, "tcp status a");
    EXPECT_NE(all.find("0.0.0.0:telnet         0.0.0.0:0              Listen (S)\n"), std::string::npos);
    EXPECT_EQ(run(cmd_tcp, "tcp view"), "");                       // listeners only: nothing at all
}

TEST(TcpCommands, HandlesNameConnectionsForStatusResetAndRtt) {
    sim s;
    app srv, cli;
    s.listen(&srv, 0, 7);
    s.connect(&cli, 0x0a000001, 1024, 0x0a000002, 7);
    ASSERT_TRUE(s.run_until([&] { return cli.t->state == TCP_ESTABLISHED; }, 1000));
    char h[16];
    snprintf(h, sizeof h, "0x%x", cli.t->handle);
    std::string st = run(cmd_tcp, std::string("tcp status ") + h);
    EXPECT_EQ(st.rfind("Local: 10.0.0.1:1024 Remote: 10.0.0.2:echo State: Established\n", 0), 0u) << st;
    EXPECT_NE(st.find("SRTT "), std::string::npos);
    int status;
    run(cmd_tcp, std::string("tcp rtt ") + h + " 1234", nullptr, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(cli.t->srtt, 1234);
    EXPECT_EQ(run(cmd_tcp, "tcp reset ffff", nullptr, &status), "Not a valid control block\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(run(cmd_tcp, "tcp kick"), "Usage: tcp kick <tcb>\n");
    std::string v = run(cmd_tcp, "tcp view t");
    EXPECT_NE(v.find("10.0.0.2:echo:1024/Established"), std::string::npos) << v;
    run(cmd_tcp, std::string("tcp reset ") + h, nullptr, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(cli.closed);
    s.drop_owned();
}

TEST(TcpCommands, InterfaceParametersAreTheInterfacesOwn) {
    sim s;
    iface ifp;
    char name[] = "ax0";
    ifp.name = name;
    tcp_params_init(&ifp);
    int st;
    run(cmd_ifconfig_tcp, "tcp mss 216", &ifp, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(ifp.tcp->mss, 216);
    EXPECT_EQ(tcp_defaults.mss, 512);
    run(cmd_tcp, "tcp mss 1000");
    EXPECT_EQ(ifp.tcp->mss, 216);              // until the encapsulation is set again
    tcp_params_init(&ifp);
    EXPECT_EQ(ifp.tcp->mss, 1000);
    EXPECT_EQ(run(cmd_ifconfig_tcp, "tcp irtt", &ifp), "TCP default irtt: 5000\n");
    mem_delete(ifp.tcp);
}

} // namespace
} // namespace drx
