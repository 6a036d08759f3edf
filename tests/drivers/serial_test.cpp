// The serial driver end to end inside one process: a pty stands in for the
// TNC's serial port and a loopback TCP listener for a software modem's KISS
// port; the test plays the TNC on the other end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/commands.h"
#include "drivers/asy.h"
#include "drivers/driver_test_util.h"
#include "drivers/framing.h"
#include "drivers/iface.h"
#include "kernel/hooks.h"
#include "kernel/proc.h"
#include "support/kernel_env.h"

using namespace drx;
using bytes = std::vector<uint8_t>;
using drx::test::run_cmd;
using drx::test::run_cmd_out;
using drx::test::run_until;

namespace {

void start_network() {
    if (!proc_find_name("network")) proc_create("network", 2048, network_proc, 0, nullptr, nullptr, 0);
}

// Reads what drx wrote to the line until `want` bytes arrived or ms passed,
// letting the kernel run meanwhile.
bytes read_line(int fd, size_t want, uint32_t ms = 2000) {
    bytes got;
    run_until(
        [&] {
            uint8_t buf[512];
            ssize_t r;
            while ((r = read(fd, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + r);
            return got.size() >= want;
        },
        ms);
    return got;
}

void write_all(int fd, const bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t r = write(fd, b.data() + off, b.size() - off);
        if (r > 0) {
            off += size_t(r);
        } else {
            test::run_for(5);
        }
    }
}

struct PtyTest : ::testing::Test {
    int master = -1, slave = -1;
    char path[64] = {};
    void SetUp() override {
        test::kernel_up();
        start_network();
        ASSERT_EQ(openpty(&master, &slave, path, nullptr, nullptr), 0);
        fcntl(master, F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        while (iface_list != &loopback_iface) iface_detach(iface_list);
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    iface* attach(const char* label, const char* ring = "4096") {
        EXPECT_EQ(run_cmd(cmd_attach, {"attach", "asy", path, "4", "ax25", label, ring, "256", "9600"}), 0);
        return iface_find(label);
    }
};

TEST_F(PtyTest, KissFramesBothWaysWithSubPortsAndParams) {
    iface* ax0 = attach("ax0");
    ASSERT_NE(ax0, nullptr);
    serial_slot& sp = serial_slots[ax0->dev];
    framer_slot& fs = framer_slots[ax0->xdev];
    EXPECT_EQ(sp.link, link_state::up);
    EXPECT_NE(proc_find_name("ax0 rx"), nullptr);
    EXPECT_NE(proc_find_name("ax0 tx"), nullptr);
    EXPECT_NE(proc_find_name("ax0 monitor"), nullptr);
    // The line is raw at the speed asked for.
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

    ASSERT_EQ(run_cmd(cmd_attach, {"attach", "kiss", "ax0", "3", "ax3"}), 0);
    iface* ax3 = iface_find("ax3");
    ASSERT_NE(ax3, nullptr);
    EXPECT_EQ(ax3->port, 3);
    EXPECT_EQ(ax3->type, CL_AX25);

    // From the TNC: data on port 0, data on port 3, data for a port without
    // an interface, a TX delay command (not data), split over two writes.
    write_all(master, {0xC0, 0x00, 0x96, 0x70, 0xC0, 0xC0, 0x30, 0x41, 0xDB});
    test::run_for(20);
    write_all(master, {0xDC, 0xC0, 0x50, 0x42, 0xC0, 0x31, 0x19, 0xC0});
    EXPECT_TRUE(run_until([&] { return fs.kiss_data + fs.kiss_noport + fs.kiss_commands == 4; }, 2000));
    EXPECT_EQ(fs.kiss_data, 2u);
    EXPECT_EQ(fs.kiss_noport, 1u);
    EXPECT_EQ(fs.kiss_commands, 1u);
    EXPECT_EQ(ax0->raw_recv, 4u);   // the line counts every frame
    EXPECT_EQ(ax3->raw_recv, 1u);   // the sub-port what reached it

    // To the TNC: a data frame on the sub-port, stuffed; counted on both.
    ASSERT_EQ(ax3->raw(ax3, test::pkt_of({0x41, 0xC0, 0xDB})), 0);
    EXPECT_EQ(read_line(master, 8), (bytes{0xC0, 0x30, 0x41, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}));
    EXPECT_EQ(ax3->raw_sent, 1u);
    EXPECT_EQ(ax0->raw_sent, 1u);

    // TNC parameters with the command bytes of the KISS protocol.
    struct row { std::vector<const char*> words; bytes wire; };
    const row rows[] = {
        {{"param", "ax0", "TxDelay", "25"}, {0xC0, 0x01, 0x19, 0xC0}},
        {{"param", "ax3", "txdelay", "25"}, {0xC0, 0x31, 0x19, 0xC0}},
        {{"param", "ax0", "persist", "63"}, {0xC0, 0x02, 0x3F, 0xC0}},
        {{"param", "ax0", "slot", "10"}, {0xC0, 0x03, 0x0A, 0xC0}},
        {{"param", "ax0", "txtail", "2"}, {0xC0, 0x04, 0x02, 0xC0}},
        {{"param", "ax3", "fulldup", "1"}, {0xC0, 0x35, 0x01, 0xC0}},
        {{"param", "ax0", "hardware", "192"}, {0xC0, 0x06, 0xDB, 0xDC, 0xC0}},
        {{"param", "ax0", "ret"}, {0xC0, 0xFF, 0x00, 0xC0}},          // Return, even without a value
        {{"param", "ax3", "return"}, {0xC0, 0xFF, 0x00, 0xC0}},       // never carries a port
        {{"param", "ax0", "254"}, {0xC0, 0xFE, 0x00, 0xC0}},
    };
    for (const row& r : rows) {
        std::vector<std::string> store(r.words.begin(), r.words.end());
        std::vector<char*> argv;
        for (auto& w : store) argv.push_back(w.data());
        EXPECT_EQ(cmd_param(int(argv.size()), argv.data(), nullptr), 0) << r.words[2];
        EXPECT_EQ(read_line(master, r.wire.size()), r.wire) << r.words[2];
    }
    // Reading a KISS parameter is not possible: nothing goes out.
    EXPECT_EQ(kiss_param(ax0, KISS_TXDELAY, 0, 0), -1);
    EXPECT_EQ(read_line(master, 1, 200), bytes{});
    EXPECT_EQ(run_cmd(cmd_param, {"param", "ax0", "bogus"}), 1);

    // Speed: only the classic rates, applied to the tty.
    EXPECT_EQ(run_cmd(cmd_param, {"param", "ax0", "speed", "14400"}), 0);
    EXPECT_EQ(sp.speed, 9600u);
    EXPECT_EQ(run_cmd(cmd_param, {"param", "ax3", "speed", "115200"}), 0);   // a sub-port reaches its line
    EXPECT_EQ(sp.speed, 115200u);
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
    EXPECT_EQ(serial_param(ax0, 10, 0, 0), 115200);

    // "comm" writes plain text on the line, only on the line's own interface.
    EXPECT_EQ(run_cmd(cmd_comm, {"comm", "ax0", "KISS ON"}), 0);
    EXPECT_EQ(read_line(master, 8), (bytes{'K', 'I', 'S', 'S', ' ', 'O', 'N', '\r'}));
    auto r = run_cmd_out(cmd_comm, {"comm", "ax3", "x"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "Interface ax3 not asy port\n");
    EXPECT_EQ(run_cmd_out(cmd_comm, {"comm", "loopback", "x"}).out, "Interface loopback not asy port\n");
    EXPECT_EQ(run_cmd_out(cmd_comm, {"comm", "nosuch", "x"}).out, "Interface \"nosuch\" unknown\n");
    // Listing a KISS line's parameters shows only what can be read.
    r = run_cmd_out(cmd_param, {"param", "ax3"});
    EXPECT_EQ(r.out, "DTR: 1\nRTS: 1\nSpeed: 115200\n");

    r = run_cmd_out(cmd_asystat, {"asystat"});
    EXPECT_THAT(r.out, ::testing::MatchesRegex(
        "ax0: \\[trigger 0xc0\\] 115200 bps \\[@ /dev/pts/[0-9]+,4\\]\n"
        " RX: [0-9]+ int, 17 chr, 0 hw over, [0-9]+ hw hi, 0 sw over, [0-9]+ sw hi\n"
        " TX: [0-9]+ int, [0-9]+ chr, 0 q, 0 MS int, 0 THRE TO\n"));
    r = run_cmd_out(cmd_ifconfig, {"ifconfig", "ax0"});
    EXPECT_NE(r.out.find("  IN:\t4 pkts\n  OUT:\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  KISS: 2 data, 1 not data, 1 for no port\n"), std::string::npos) << r.out;

    // Detaching the line takes its sub-ports and processes with it.
    EXPECT_EQ(run_cmd(cmd_detach, {"detach", "ax0"}), 0);
    test::run_ready();
    EXPECT_EQ(iface_find("ax0"), nullptr);
    EXPECT_EQ(iface_find("ax3"), nullptr);
    EXPECT_EQ(proc_find_name("ax0 rx"), nullptr);
    EXPECT_EQ(proc_find_name("ax0 tx"), nullptr);
    EXPECT_EQ(proc_find_name("ax0 monitor"), nullptr);
    for (const framer_slot& f : framer_slots) EXPECT_EQ(f.owner, nullptr);
    for (const serial_slot& s : serial_slots) EXPECT_EQ(s.ifp, nullptr);
}

TEST_F(PtyTest, AttachKissRefusals) {
    iface* ax0 = attach("ax0");
    ASSERT_NE(ax0, nullptr);
    // The same device twice, even under another name, would split its bytes.
    char link[96];
    snprintf(link, sizeof link, "/tmp/drx-pty-link-%d", int(getpid()));
    unlink(link);
    ASSERT_EQ(symlink(path, link), 0);
    EXPECT_EQ(run_cmd(cmd_attach, {"attach", "asy", link, "4", "slip", "sl0", "4096", "256", "9600"}), -1);
    unlink(link);
    int m2, s2;
    char path2[64];
    ASSERT_EQ(openpty(&m2, &s2, path2, nullptr, nullptr), 0);
    EXPECT_EQ(run_cmd(cmd_attach, {"attach", "asy", path2, "4", "slip", "sl0", "4096", "256", "9600"}), 0);
    struct refusal { std::vector<const char*> words; const char* says; };
    const refusal refusals[] = {
        {{"attach", "kiss", "nosuch", "1", "k1"}, "Interface nosuch does not exist\n"},
        {{"attach", "kiss", "sl0", "1", "k1"}, "Multidrop KISS not allowed in interface: sl0\n"},
        {{"attach", "kiss", "ax0", "0", "k1"}, "Port 0 automatically assigned to interface ax0\n"},
        {{"attach", "kiss", "ax0", "16", "k1"}, "Ports 1 to 15 only\n"},
        {{"attach", "kiss", "ax0", "1", "ax0"}, "Interface ax0 already exists\n"},
        {{"attach", "kiss", "ax0", "15", "k15", "128"}, ""},
        {{"attach", "kiss", "ax0", "15", "k15b"}, "Port 15 already allocated on interface ax0\n"},
        {{"attach", "kiss", "ax0", "1"}, "Usage: attach kiss <asy_interface_label> <port> <label> [mtu]\n"},
    };
    for (const refusal& r : refusals) {
        std::vector<std::string> store(r.words.begin(), r.words.end());
        std::vector<char*> argv;
        for (auto& w : store) argv.push_back(w.data());
        int rc = 0;
        std::string out = test::capture([&] { rc = cmd_attach(int(argv.size()), argv.data(), nullptr); });
        EXPECT_EQ(out, r.says) << r.words[3];
        EXPECT_EQ(rc == 0, *r.says == '\0') << r.words[3];
    }
    EXPECT_EQ(iface_find("k15")->mtu, 128);
    EXPECT_EQ(run_cmd(cmd_attach, {"attach", "kiss", "k15", "2", "k2"}), -1);      // not a line
    // A sub-port detached on its own frees its port for another.
    EXPECT_EQ(run_cmd(cmd_detach, {"detach", "k15"}), 0);
    EXPECT_EQ(run_cmd(cmd_attach, {"attach", "kiss", "ax0", "15", "k15b"}), 0);
    // The serial attach's own refusals leave nothing behind.
    EXPECT_EQ(run_cmd(cmd_attach, {"attach", "asy", path, "4", "ax25", "ax0", "4096", "256", "9600"}), -1);
    EXPECT_EQ(run_cmd(cmd_attach, {"attach", "asy", path, "4", "bogus", "x0", "4096", "256", "9600"}), -1);
    EXPECT_EQ(run_cmd(cmd_attach, {"attach", "asy", "/nonexistent/tty", "4", "ax25", "x0", "4096", "256", "9600"}), -1);
    EXPECT_EQ(run_cmd(cmd_attach, {"attach", "asy", "0x3f9", "4", "ax25", "x0", "4096", "256", "9600"}), -1);
    EXPECT_EQ(run_cmd(cmd_attach, {"attach", "asy", path, "4", "ax25", "x0", "4096"}), -1);   // too few words
    EXPECT_EQ(iface_find("x0"), nullptr);
    int used = 0;
    for (const serial_slot& s : serial_slots) used += s.ifp != nullptr;
    EXPECT_EQ(used, 2);
    iface_detach(iface_find("sl0"));
    close(m2);
    close(s2);
}

TEST_F(PtyTest, SixLinesAtMostAndFiveFramers) {
    std::vector<int> fds;
    int made = 0;
    for (int i = 0; i < 7; i++) {
        int m, s;
        char p[64], label[8];
        ASSERT_EQ(openpty(&m, &s, p, nullptr, nullptr), 0);
        fds.push_back(m);
        fds.push_back(s);
        snprintf(label, sizeof label, "s%d", i);
        int r = run_cmd(cmd_attach, {"attach", "asy", p, "4", i < 5 ? "ax25" : "slip", label, "256", "256", "9600"});
        made += r == 0;
    }
    // Five framers: the sixth line finds none, and so does the seventh.
    EXPECT_EQ(made, 5);
    int m, sl;
    char p[64];
    ASSERT_EQ(openpty(&m, &sl, p, nullptr, nullptr), 0);
    EXPECT_EQ(run_cmd_out(cmd_attach, {"attach", "asy", p, "4", "ax25", "x", "256", "256", "9600"}).out,
              "Too many ax25 devices\n");
    EXPECT_EQ(run_cmd_out(cmd_attach, {"attach", "asy", p, "4", "slip", "x", "256", "256", "9600"}).out,
              "Too many slip devices\n");
    close(m);
    close(sl);
    EXPECT_EQ(iface_find("s5"), nullptr);
    while (iface_list != &loopback_iface) iface_detach(iface_list);
    for (int fd : fds) close(fd);
}

// A full ring stops the reading instead of losing bytes: the pty holds the
// rest (and would hold back a writer), and everything arrives once the
// framer runs again.
TEST_F(PtyTest, FullRingPausesReadingLosesNothingAndAsystatClearsHighWater) {
    iface* ax0 = attach("ax0", "64");
    ASSERT_NE(ax0, nullptr);
    serial_slot& sp = serial_slots[ax0->dev];
    proc_suspend(ax0->rx_proc);   // nobody empties the ring
    bytes junk(500, 0x55);
    write_all(master, junk);
    EXPECT_TRUE(run_until([&] { return sp.rx_count == 64; }, 2000));
    test::run_for(100);
    EXPECT_EQ(sp.rx_chars, 64u) << "nothing read beyond the ring";
    EXPECT_EQ(sp.rx_high, 64);
    EXPECT_EQ(sp.rx_dropped, 0u);
    EXPECT_EQ(sp.rx_paused, 1);
    EXPECT_GT(sp.rx_burst_high, 0u);
    run_cmd(cmd_asystat, {"asystat"});
    EXPECT_EQ(sp.rx_high, 0);
    EXPECT_EQ(sp.rx_burst_high, 0u);
    EXPECT_TRUE(asy_tick_wanted()) << "bytes wait for the reader: the tick wakes it";
    proc_resume(ax0->rx_proc);
    EXPECT_TRUE(run_until([&] { return sp.rx_chars == 500 && sp.rx_count == 0; }, 2000)) << sp.rx_chars;
    EXPECT_FALSE(asy_tick_wanted()) << "a pty at rest lets the idle node sleep through the ticks";
    EXPECT_EQ(sp.rx_dropped, 0u);
    // The line still works afterwards.
    framer_slot& fs = framer_slots[ax0->xdev];
    write_all(master, {0xC0, 0x00, 0x01, 0xC0});
    EXPECT_TRUE(run_until([&] { return fs.kiss_data == 1; }, 2000));
}

TEST_F(PtyTest, PeerGoneMidFrameKeepsTheInterface) {
    iface* ax0 = attach("ax0");
    ASSERT_NE(ax0, nullptr);
    serial_slot& sp = serial_slots[ax0->dev];
    framer_slot& fs = framer_slots[ax0->xdev];
    close(slave);
    slave = -1;
    write_all(master, {0xC0, 0x00, 0x01, 0x02});
    EXPECT_TRUE(run_until([&] { return sp.rx_count == 0 && fs.rx_frame != nullptr; }, 2000));
    close(master);   // the pty disappears with half a frame sent
    master = -1;
    EXPECT_TRUE(run_until([&] { return sp.link == link_state::down; }, 2000));
    EXPECT_TRUE(run_until([&] { return fs.rx_breaks == 1; }, 2000));
    EXPECT_EQ(fs.rx_frame, nullptr);
    EXPECT_EQ(iface_find("ax0"), ax0);
    EXPECT_EQ(sp.fd, -1);
    // Frames sent meanwhile are counted and discarded, not queued for ever.
    ax0->raw(ax0, test::pkt_of({1, 2, 3}));
    EXPECT_TRUE(run_until([&] { return sp.tx_discarded == 1; }, 2000));
    EXPECT_EQ(sp.send_queue, nullptr);
    EXPECT_EQ(run_cmd(cmd_asystat, {"asystat"}), 0);
}

// The pty's number goes to the next pty made: after the hang-up the line
// must not open it, or it would read another program's terminal.
TEST_F(PtyTest, AHungUpPtyIsNotReopenedUnderItsNumber) {
    iface* ax0 = attach("ax0");
    ASSERT_NE(ax0, nullptr);
    serial_slot& sp = serial_slots[ax0->dev];
    close(slave);
    close(master);
    slave = master = -1;
    ASSERT_TRUE(run_until([&] { return sp.link == link_state::down; }, 2000));
    int other = -1;
    std::vector<int> more;
    if (!test::pty_again(path, &other, &more)) GTEST_SKIP() << "another program took " << path;
    // The first retry comes a second after the hang-up.
    EXPECT_TRUE(run_until([&] { return std::strstr(sp.down_reason, "now another pty") != nullptr; }, 3000))
        << sp.down_reason;
    EXPECT_EQ(sp.fd, -1);
    EXPECT_EQ(sp.link, link_state::down);
    close(other);
    for (int m : more) close(m);
}

TEST_F(PtyTest, FifoTriggerChainAndSlipLines) {
    struct row { std::vector<const char*> extra; uint8_t fifo; };
    const row rows[] = {
        {{"f14"}, 0xC7}, {{"f", "8"}, 0x87}, {{"f3"}, 0x47}, {{"F1"}, 0x07}, {{"f0", "14"}, 0xC7},
    };
    for (const row& r : rows) {
        std::vector<std::string> w = {"attach", "asy", path, "3_c", "ax25", "f0x", "256", "256", "9600"};
        for (const char* e : r.extra) w.push_back(e);
        std::vector<char*> argv;
        for (auto& x : w) argv.push_back(x.data());
        ASSERT_EQ(cmd_attach(int(argv.size()), argv.data(), nullptr), 0) << r.extra[0];
        iface* ifp = iface_find("f0x");
        EXPECT_EQ(serial_slots[ifp->dev].is_16550a, 1) << r.extra[0];
        EXPECT_EQ(fifo_control, r.fifo) << r.extra[0];
        EXPECT_EQ(serial_slots[ifp->dev].chain, 1);
        EXPECT_EQ(serial_slots[ifp->dev].irq, 3);
        iface_detach(ifp);
    }
    // SLIP: IP datagrams framed without a command byte, frame kind 6.
    ASSERT_EQ(run_cmd(cmd_attach, {"attach", "asy", path, "4", "SLIP", "sl0", "1024", "296", "19200"}), 0);
    iface* sl0 = iface_find("sl0");
    EXPECT_STREQ(sl0->itype->name, "SLIP");
    EXPECT_EQ(sl0->flags, 0u);
    EXPECT_EQ(framer_slots[sl0->xdev].kind, CL_SERIAL_LINE);
    EXPECT_EQ(sl0->ioctl(sl0, KISS_TXDELAY, 1, 5), -1);   // no KISS parameters on SLIP
    write_all(master, {0xC0, 0x45, 0x00, 0xDB, 0xDC, 0xC0});
    EXPECT_TRUE(run_until([&] { return sl0->raw_recv == 1; }, 2000));
    ASSERT_EQ(sl0->raw(sl0, test::pkt_of({0x45, 0xDB, 0x01})), 0);
    EXPECT_EQ(read_line(master, 6), (bytes{0xC0, 0x45, 0xDB, 0xDD, 0x01, 0xC0}));
    // IP's way out: the type's send operation.
    ASSERT_NE(sl0->send, nullptr);
    ASSERT_EQ(sl0->send(test::pkt_of({0x45, 0xC0}), sl0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(read_line(master, 5), (bytes{0xC0, 0x45, 0xDB, 0xDC, 0xC0}));
    EXPECT_EQ(run_cmd(cmd_param, {"param", "sl0"}), 0);
}

TEST_F(PtyTest, CtsFlowControlHoldsTransmissionOnceCtsHasDropped) {
    iface* ax0 = attach("ax0");
    ASSERT_NE(ax0, nullptr);
    int slot = ax0->dev;
    serial_slot& sp = serial_slots[slot];
    EXPECT_EQ(sp.cts_state, 1);   // on as found: no flow control yet
    EXPECT_EQ(sp.rlsd_state, 1);
    serial_modem_event(slot, LINE_DCD);   // CTS drops
    EXPECT_EQ(sp.cts_state, 2);
    EXPECT_EQ(sp.ms_ints, 1u);
    ax0->raw(ax0, test::pkt_of({0x41}));
    EXPECT_EQ(read_line(master, 1, 200), bytes{});   // held back
    EXPECT_EQ(sp.tx_busy, 1);
    serial_modem_event(slot, LINE_DCD | LINE_CTS);
    EXPECT_EQ(sp.cts_state, 3);
    EXPECT_EQ(read_line(master, 4), (bytes{0xC0, 0x00, 0x41, 0xC0}));
    // Carrier: line control once it changes, unless blind.
    serial_modem_event(slot, LINE_CTS);
    EXPECT_EQ(sp.rlsd_state, 2);
    EXPECT_EQ(serial_param(ax0, 131, 1, 0), 1);
    serial_modem_event(slot, LINE_CTS | LINE_DCD);
    EXPECT_EQ(sp.rlsd_state, 4);
    // Down stops reception and drops DTR/RTS; a ring brings the line up.
    EXPECT_EQ(run_cmd(cmd_param, {"param", "ax0", "down"}), 0);
    EXPECT_EQ(sp.dtr_state, 2);
    EXPECT_EQ(serial_param(ax0, 8, 0, 0), 0);
    framer_slot& fs = framer_slots[ax0->xdev];
    write_all(master, {0xC0, 0x00, 0x01, 0xC0});
    test::run_for(100);
    EXPECT_EQ(fs.rx_frames, 0u);
    serial_modem_event(slot, LINE_CTS | LINE_DCD | LINE_RI);
    EXPECT_EQ(sp.dtr_state, 3);
    EXPECT_EQ(serial_param(ax0, 9, 0, 0), 1);
    EXPECT_TRUE(run_until([&] { return fs.rx_frames == 1; }, 2000));
    EXPECT_EQ(run_cmd(cmd_asystat, {"asystat"}), 0);
}

// A KISS-over-TCP line: the test listens on loopback like Direwolf's port.
struct TcpTest : ::testing::Test {
    int lsock = -1;
    uint16_t port = 0;
    void SetUp() override {
        test::kernel_up();
        start_network();
        lsock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(lsock, reinterpret_cast<::sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(lsock, 4), 0);
        socklen_t len = sizeof a;
        getsockname(lsock, reinterpret_cast<::sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    void TearDown() override {
        while (iface_list != &loopback_iface) iface_detach(iface_list);
        close(lsock);
    }
    int accept_one(uint32_t ms) {
        int c = -1;
        run_until([&] { return (c = accept4(lsock, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; }, ms);
        return c;
    }
};

TEST_F(TcpTest, ReconnectsAfterThePeerClosesMidFrame) {
    std::string addr = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(run_cmd(cmd_attach, {"attach", "asy", addr.c_str(), "0", "ax25", "dw0", "4096", "256", "9600"}), 0);
    ASSERT_EQ(run_cmd(cmd_attach, {"attach", "kiss", "dw0", "1", "dw1"}), 0);
    iface* dw0 = iface_find("dw0");
    serial_slot& sp = serial_slots[dw0->dev];
    framer_slot& fs = framer_slots[dw0->xdev];
    int c = accept_one(2000);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(run_until([&] { return sp.link == link_state::up; }, 2000));

    write_all(c, {0xC0, 0x00, 0x11, 0xC0, 0xC0, 0x10, 0x22, 0xC0});
    EXPECT_TRUE(run_until([&] { return fs.kiss_data == 2; }, 2000));
    dw0->raw(dw0, test::pkt_of({0x33}));
    EXPECT_EQ(read_line(c, 4), (bytes{0xC0, 0x00, 0x33, 0xC0}));

    // Half a frame, then the modem goes away.
    write_all(c, {0xC0, 0x00, 0xAA, 0xBB});
    test::run_for(50);
    close(c);
    EXPECT_TRUE(run_until([&] { return sp.link != link_state::up; }, 2000));
    EXPECT_EQ(iface_find("dw0"), dw0);
    EXPECT_NE(iface_find("dw1"), nullptr);

    // The monitor connects again after its back-off.
    c = accept_one(5000);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(run_until([&] { return sp.link == link_state::up && sp.reconnects == 1; }, 2000));
    // The new connection's first bytes are not glued to the old half frame:
    // "CC" is a frame of its own (port 12: nobody), then a whole data frame.
    write_all(c, {0xCC, 0xC0, 0x00, 0xDD, 0xC0});
    EXPECT_TRUE(run_until([&] { return fs.kiss_data == 3; }, 2000));
    EXPECT_EQ(fs.kiss_noport, 1u);
    EXPECT_EQ(fs.rx_breaks, 1u);
    // Sub-ports and parameters work on the new connection.
    EXPECT_EQ(run_cmd(cmd_param, {"param", "dw1", "txdelay", "30"}), 0);
    EXPECT_EQ(read_line(c, 4), (bytes{0xC0, 0x11, 0x1E, 0xC0}));
    close(c);
}

TEST_F(TcpTest, ModemNotThereYetIsRetried) {
    close(lsock);   // nothing listens on the port for now
    lsock = -1;
    std::string addr = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(run_cmd(cmd_attach, {"attach", "asy", addr.c_str(), "0", "ax25", "dw0", "4096", "256", "9600"}), 0);
    iface* dw0 = iface_find("dw0");
    serial_slot& sp = serial_slots[dw0->dev];
    EXPECT_TRUE(run_until([&] { return sp.link == link_state::down; }, 2000));
    // The modem starts on the same port.
    lsock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(lsock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(bind(lsock, reinterpret_cast<::sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lsock, 4), 0);
    int c = accept_one(6000);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(run_until([&] { return sp.link == link_state::up; }, 2000));
    close(c);
}

} // namespace

namespace {
TEST_F(TcpTest, NoiseAtFullSpeedLosesNothing) {
    std::string addr = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(run_cmd(cmd_attach, {"attach", "asy", addr.c_str(), "0", "ax25", "dw0", "2048", "256", "9600"}), 0);
    iface* dw0 = iface_find("dw0");
    serial_slot& sp = serial_slots[dw0->dev];
    framer_slot& fs = framer_slots[dw0->xdev];
    int c = accept_one(2000);
    ASSERT_GE(c, 0);
    bytes noise(1 << 20);
    uint32_t x = 9;
    for (auto& b : noise) { x = x * 1103515245 + 12345; b = uint8_t(x >> 16); }
    size_t fends = std::count(noise.begin(), noise.end(), uint8_t(0xC0));
    size_t off = 0;
    run_until([&] {
        ssize_t r = write(c, noise.data() + off, noise.size() - off);
        if (r > 0) off += size_t(r);
        return off == noise.size() && sp.rx_chars == noise.size() && sp.rx_count == 0;
    }, 20000);
    EXPECT_EQ(sp.rx_chars, noise.size());
    EXPECT_EQ(sp.rx_dropped, 0u);
    EXPECT_GT(fs.rx_frames, fends / 2) << fs.rx_oversize;
    close(c);
}
} // namespace
