// Packet trace decodes: the keyword table, the dump formats, and the same
// frames decoded by tshark as an independent check of the fields.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "drivers/iface.h"
#include "drivers/trace.h"
#include "console/session.h"
#include "console/startup.h"
#include "kernel/pktbuf.h"
#include "kernel/hooks.h"
#include "kernel/proc.h"
#include "platform/platform.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"
#include "support/sock_capture.h"
#include "support/tshark.h"

using namespace drx;

namespace {

using bytes = std::vector<uint8_t>;

uint16_t csum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// IPv4 header (valid checksum) in front of a payload.
bytes ipv4(uint8_t proto, const bytes& payload, uint32_t src = 0xC0000201, uint32_t dst = 0xC0000202,
           uint16_t frag = 0x4000) {
    bytes d(20);
    d[0] = 0x45;
    size_t len = 20 + payload.size();
    d[2] = uint8_t(len >> 8); d[3] = uint8_t(len);
    d[4] = 0x12; d[5] = 0x34;
    d[6] = uint8_t(frag >> 8); d[7] = uint8_t(frag);
    d[8] = 64; d[9] = proto;
    for (int i = 0; i < 4; i++) { d[12 + i] = uint8_t(src >> (24 - 8 * i)); d[16 + i] = uint8_t(dst >> (24 - 8 * i)); }
    uint16_t c = csum(d.data(), 20);
    d[10] = uint8_t(c >> 8); d[11] = uint8_t(c);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

bytes icmp_echo(uint16_t id, uint16_t seq) {
    bytes m{8, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq), 'h', 'i'};
    uint16_t c = csum(m.data(), m.size());
    m[2] = uint8_t(c >> 8); m[3] = uint8_t(c);
    return m;
}

bytes udp(uint16_t sp, uint16_t dp, const std::string& data) {
    bytes u(8 + data.size());
    u[0] = uint8_t(sp >> 8); u[1] = uint8_t(sp);
    u[2] = uint8_t(dp >> 8); u[3] = uint8_t(dp);
    u[5] = uint8_t(8 + data.size());   // checksum 0: none computed
    std::copy(data.begin(), data.end(), u.begin() + 8);
    return u;
}

bytes tcp_syn(uint16_t sp, uint16_t dp, uint32_t seq) {
    bytes t{uint8_t(sp >> 8), uint8_t(sp), uint8_t(dp >> 8), uint8_t(dp),
            uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq),
            0, 0, 0, 0, 0x60, 0x02, 0x10, 0x00, 0, 0, 0, 0, 2, 4, 0x05, 0xb4};
    // Checksum over the pseudo-header.
    uint32_t sum = 0xC000 + 0x0201 + 0xC000 + 0x0202 + 6 + uint32_t(t.size());
    uint16_t c = csum(t.data(), t.size(), sum);
    t[16] = uint8_t(c >> 8); t[17] = uint8_t(c);
    return t;
}

bytes ether(uint16_t type, const bytes& payload) {
    bytes e{0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, uint8_t(type >> 8), uint8_t(type)};
    e.insert(e.end(), payload.begin(), payload.end());
    return e;
}

bytes call(const char* c, int ssid, bool last, bool bit7 = false) {
    bytes a(7, ' ' << 1);
    for (int i = 0; i < 6 && c[i]; i++) a[size_t(i)] = uint8_t(c[i] << 1);
    a[6] = uint8_t(0x60 | (ssid << 1) | (last ? 1 : 0) | (bit7 ? 0x80 : 0));
    return a;
}

bytes ax25(const bytes& dest, const bytes& src, std::vector<bytes> digis, uint8_t control, int pid,
           const bytes& info) {
    bytes f = dest;
    f.insert(f.end(), src.begin(), src.end());
    for (auto& d : digis) f.insert(f.end(), d.begin(), d.end());
    f.push_back(control);
    if (pid >= 0) f.push_back(uint8_t(pid));
    f.insert(f.end(), info.begin(), info.end());
    return f;
}

std::string decode(int type, const bytes& f, uint16_t flags = 0) {
    static iface ifp;
    ifp.name = const_cast<char*>("ax0");
    return trace_decode(&ifp, type, std::span<const uint8_t>(f.data(), f.size()), flags);
}

} // namespace

TEST(Trace, KeywordTable) {
    struct { uint16_t before; const char* kw; uint16_t after; } rows[] = {
        {0x0000, "i", 0x0010},        // prefix of "input"
        {0x0011, "-", 0x0001},        // first row that begins with "-"
        {0x0000, "o", 0x0001},
        {0x2311, "of", 0x0000},       // "off"
        {0x0000, "211", 0x0211},      // not a keyword: hexadecimal
        {0x0000, "x11", 0x0011},
        {0x0300, "-hex", 0x0100},
        {0x0300, "-monitor", 0x0100},
        {0x0011, "monitor", 0x0311},
        {0x0000, "-broadcast", 0x1000},
        {0x1000, "broadcast", 0x0000},
        {0x0010, "raw", 0x2010},
    };
    for (auto& r : rows) EXPECT_EQ(trace_apply_keyword(r.before, r.kw), r.after) << r.kw;
}

TEST(Trace, IpLayersNormalForm) {
    EXPECT_EQ(decode(CL_NONE, ipv4(1, icmp_echo(7, 9))),
              "IP: len 30 192.0.2.1->192.0.2.2 ihl 20 ttl 64 DF prot ICMP\n"
              "ICMP: type Echo Request id 7 seq 9\033[37m\n");
    EXPECT_EQ(decode(CL_NONE, ipv4(17, udp(1024, 53, "query"))),
              "IP: len 33 192.0.2.1->192.0.2.2 ihl 20 ttl 64 DF prot UDP\n"
              "UDP: len 13 1024->53 Data 5\033[0;37m\n");
    EXPECT_EQ(decode(CL_NONE, ipv4(6, tcp_syn(1025, 23, 0x1000))),
              "IP: len 44 192.0.2.1->192.0.2.2 ihl 20 ttl 64 DF prot TCP\n"
              "TCP: 1025->23 Seq x1000 SYN Wnd 4096\033[37m\n");
    // Unknown protocols read the same in both forms.
    EXPECT_EQ(decode(CL_NONE, ipv4(41, {})), "IP: len 20 192.0.2.1->192.0.2.2 ihl 20 ttl 64 DF\033[1;37m prot 41\n");
    // A damaged header checksum is reported with the computed value.
    bytes bad = ipv4(41, {});
    bad[8] = 1;
    EXPECT_NE(decode(CL_NONE, bad).find(" CHECKSUM ERROR ("), std::string::npos);
    EXPECT_EQ(decode(CL_NONE, bytes{0x45, 0}), "IP: bad header\n");
}

TEST(Trace, EthernetArpAndFragments) {
    bytes arp{0, 1, 8, 0, 6, 4, 0, 1, 0x02, 0, 0, 0, 0, 1, 192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 192, 0, 2, 2};
    EXPECT_EQ(decode(CL_ETHERNET, ether(0x0806, arp)),
              "Ether: len 42 02:00:00:00:00:02->02:00:00:00:00:01 type ARP\n"
              "ARP: len 28 hwtype 10 Mb Ethernet prot IP op REQUEST\n"
              "sender IPaddr 192.0.2.1 hwaddr 02:00:00:00:00:01\n"
              "target IPaddr 192.0.2.2 hwaddr 00:00:00:00:00:00\n");
    // A later fragment ends the line after the IP header.
    std::string s = decode(CL_NONE, ipv4(1, bytes(16, 0), 0xC0000201, 0xC0000202, 0x0002));
    EXPECT_EQ(s, "IP: len 36 192.0.2.1->192.0.2.2 ihl 20 ttl 64 id 4660 offs 16\033[0;37m\n");
}

// The ARP dump shows the whole ARP packet; the data dumps have nothing
// left to show after it, over AX.25 as over Ethernet.
TEST(Trace, NoDataDumpAfterArp) {
    bytes arp{0, 3, 0, 0xCC, 7, 4, 0, 1};
    bytes src = call("N0AAA", 0, false), ip1{44, 1, 0, 1}, none(7, 0), ip2{44, 1, 0, 2};
    arp.insert(arp.end(), src.begin(), src.end());
    arp.insert(arp.end(), ip1.begin(), ip1.end());
    arp.insert(arp.end(), none.begin(), none.end());
    arp.insert(arp.end(), ip2.begin(), ip2.end());
    bytes ui = ax25(call("QST", 0, false), call("N0AAA", 0, true), {}, 0x03, 0xCD, arp);
    for (uint16_t flags : {uint16_t(IF_TRACE_ASCII), uint16_t(IF_TRACE_MONITOR)}) {
        std::string s = decode(CL_AX25, ui, flags);
        EXPECT_NE(s.find("44.1.0.2"), std::string::npos) << s;
        EXPECT_EQ(s.find("0000  "), std::string::npos) << flags << ": " << s;
    }
    bytes earp{0, 1, 8, 0, 6, 4, 0, 1, 0x02, 0, 0, 0, 0, 1, 192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 192, 0, 2, 2};
    EXPECT_EQ(decode(CL_ETHERNET, ether(0x0806, earp), IF_TRACE_ASCII).find("0000  "), std::string::npos);
}

TEST(Trace, Ax25AndKissFrames) {
    bytes ui = ax25(call("ID", 0, false), call("N0CALL", 1, true), {}, 0x03, 0xF0, {'h', 'i'});
    EXPECT_EQ(decode(CL_AX25, ui), "AX25: N0CALL-1>ID UI pid=Text\n");
    bytes sabm = ax25(call("N0DEST", 0, false, true), call("N0CALL", 0, false),
                      {call("DIGI", 2, true, true)}, 0x3f, -1, {});
    EXPECT_EQ(decode(CL_AX25, sabm), "AX25: N0CALL>N0DEST v DIGI-2* CON(P)\n");
    bytes kiss{0x00};
    kiss.insert(kiss.end(), ui.begin(), ui.end());
    EXPECT_EQ(decode(CL_KISS, kiss), "KISS: Port 0 Data\nAX25: N0CALL-1>ID UI pid=Text\n");
    EXPECT_EQ(decode(CL_KISS, bytes{0x11, 30}), "KISS: Port 1 TX Delay: 300 ms\n");
    EXPECT_EQ(decode(CL_KISS, bytes{0xff}), "KISS: RETURN\n");
    EXPECT_EQ(decode(CL_AX25, bytes{1, 2, 3}), "AX25:  bad header!\n");
    // Monitor form: no names for I and UI, the sequence numbers, colours.
    // The data follows as text.
    bytes iframe = ax25(call("N0DEST", 0, false, true), call("N0CALL", 0, true), {}, 0x44, 0xF0, {'x'});
    EXPECT_EQ(decode(CL_AX25, iframe, IF_TRACE_MONITOR), "\033[36mN0CALL>N0DEST r2s2\033[37m\nx\n");
    iframe[14] = 0x54;   // poll bit on a command
    EXPECT_EQ(decode(CL_AX25, iframe, IF_TRACE_MONITOR), "\033[36mN0CALL>N0DESTp r2s2\033[37m\nx\n");
}

TEST(Trace, HexAndAsciiDumps) {
    bytes f(70);
    for (size_t i = 0; i < f.size(); i++) f[i] = uint8_t(i);
    std::string hex = decode(99, f, IF_TRACE_HEX);
    int lines = 0;
    for (char c : hex) lines += c == '\n';
    EXPECT_EQ(lines, 5);
    EXPECT_EQ(hex.substr(0, 8), "0000  00");
    size_t last = hex.rfind("0040");
    ASSERT_NE(last, std::string::npos);
    // Six bytes on the last line: hex up to column 6 + 3*5 + 2, text from column 55.
    EXPECT_EQ(hex.substr(last, 6 + 17), "0040  40 41 42 43 44 45");
    EXPECT_EQ(hex.substr(last + 55, 6), "@ABCDE");
    std::string ascii = decode(99, bytes{'a', 1, 'b'}, IF_TRACE_ASCII);
    EXPECT_EQ(ascii, "0000  a.b\n");
}

// tshark decodes the same bytes: the fields it reports must match ours.
TEST(Trace, FieldsAgreeWithTshark) {
    if (!test::have_tshark()) GTEST_SKIP() << "tshark not installed";
    std::vector<bytes> frames = {
        ether(0x0800, ipv4(1, icmp_echo(7, 9))),
        ether(0x0800, ipv4(17, udp(1024, 53, "query"))),
        ether(0x0800, ipv4(6, tcp_syn(1025, 23, 0x1000))),
    };
    auto rows = test::tshark_fields(frames, 1,
        "-e ip.src -e ip.dst -e ip.ttl -e ip.len -e icmp.type -e udp.srcport"
        " -e udp.dstport -e tcp.srcport -e tcp.dstport -e tcp.options.mss_val");
    ASSERT_EQ(rows.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        std::string ours = decode(CL_ETHERNET, frames[i]);
        char src[32], dst[32];
        unsigned ttl = 0, len = 0;
        ASSERT_EQ(sscanf(rows[i].c_str(), "%31s %31s %u %u", src, dst, &ttl, &len), 4) << rows[i];
        char want[128];
        snprintf(want, sizeof want, "len %u %s->%s ihl 20 ttl %u", len, src, dst, ttl);
        EXPECT_NE(ours.find(want), std::string::npos) << ours << " vs " << rows[i];
    }
    EXPECT_NE(rows[1].find("1024\t53"), std::string::npos);
    EXPECT_NE(decode(CL_ETHERNET, frames[1]).find("1024->53"), std::string::npos);
    EXPECT_NE(rows[2].find("1025\t23"), std::string::npos);
    EXPECT_NE(rows[2].find("1460"), std::string::npos);
    EXPECT_NE(decode(CL_ETHERNET, frames[2]).find("1025->23"), std::string::npos);
}

// Console tracing shows up on the screen of the command session: it is
// written where the command interpreter's own output goes, and not at all
// while another session is shown.
TEST(Trace, ConsoleTraceReachesTheCommandSessionScreen) {
    test::kernel_up();
    plain_mode = 1;
    int saved_in = current_proc->input, saved_out = current_proc->output;
    current_proc->input = current_proc->output = -1;
    session* cmd = session_create(nullptr, SESS_COMMAND, 0);
    ASSERT_NE(cmd, nullptr);
    command_session = cmd;
    iface ifp{};
    ifp.name = const_cast<char*>("ax0");
    ifp.type = CL_AX25;
    ifp.trace = IF_TRACE_IN;
    bytes ui = ax25(call("ID", 0, false), call("N0CALL", 1, true), {}, 0x03, 0xF0, {'h', 'i'});
    pktbuf* bp = pkt_from_bytes(ui.data(), unsigned(ui.size()));
    trace_frame(&ifp, IF_TRACE_IN, CL_AX25, bp);
    test::run_for(50);
    std::string shown = test::drain(cmd->output_socket);
    EXPECT_NE(shown.find("ax0 recv:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("AX25: N0CALL-1>ID UI pid=Text"), std::string::npos) << shown;

    session* other = session_create("x", SESS_TELNET, 0);   // now shown
    ASSERT_NE(other, nullptr);
    trace_frame(&ifp, IF_TRACE_IN, CL_AX25, bp);
    test::run_for(50);
    EXPECT_EQ(test::drain(cmd->output_socket), "");
    pkt_free(bp);
    session_free(other);
    session_free(cmd);
    current_session = command_session = previous_session = nullptr;
    current_proc->input = saved_in;
    current_proc->output = saved_out;
}
