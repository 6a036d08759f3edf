// What drx puts on the air, read back by an independent decoder: frames
// made by the real send paths (LAPB, UI output, digipeating) are written to
// a capture file and decoded by tshark, and the fields it finds are checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "ax25/link_harness.h"

using namespace drx;
using harness::link_pair;

namespace {

void put32(std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); }
void put16(std::ofstream& f, uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); }

// Link type 3: AX.25 without the KISS byte.
void write_pcap(const std::string& path, const std::vector<std::vector<uint8_t>>& frames) {
    std::ofstream f(path, std::ios::binary);
    put32(f, 0xa1b2c3d4);
    put16(f, 2);
    put16(f, 4);
    put32(f, 0);
    put32(f, 0);
    put32(f, 65535);
    put32(f, 3);
    uint32_t t = 0;
    for (auto& fr : frames) {
        put32(f, ++t);
        put32(f, 0);
        put32(f, uint32_t(fr.size()));
        put32(f, uint32_t(fr.size()));
        f.write(reinterpret_cast<const char*>(fr.data()), long(fr.size()));
    }
}

struct decoded {
    std::string dest, source, control, pid;
    std::vector<std::string> vias;
};

// tshark's detail view, one record per frame.
std::vector<decoded> tshark(const std::string& path) {
    std::string cmd = "tshark -r " + path + " -V 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<decoded> out;
    if (!p) return out;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        auto after = [&](const char* key) -> std::string {
            size_t k = l.find(key);
            return k == std::string::npos ? "" : l.substr(k + std::strlen(key));
        };
        if (l.rfind("Frame ", 0) == 0) out.emplace_back();
        if (out.empty()) continue;
        if (l.rfind("    Destination: ", 0) == 0) out.back().dest = after("Destination: ");
        else if (l.rfind("    Source: ", 0) == 0) out.back().source = after("Source: ");
        else if (l.rfind("    Via ", 0) == 0) out.back().vias.push_back(after(": "));
        else if (l.rfind("    Control field: ", 0) == 0) out.back().control = after("Control field: ");
        else if (l.rfind("    Protocol ID: ", 0) == 0) out.back().pid = after("Protocol ID: ");
    }
    pclose(p);
    return out;
}

} // namespace

TEST(Ax25Tshark, FramesDecodeAsSent) {
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
    link_pair lp;
    lp.s[0].params.maxframe = 2;
    lp.s[1].params.window = 100;
    // A connection with data both ways, a busy receiver, a gap and a clear.
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return a->state == lapb_state::connected; }, 15000));
    lp.send(0, "hello");
    lp.run_for(500);
    lp.s[1].reading = false;
    lp.send(0, std::string(120, 'z'));
    lp.run_for(500);
    lp.read_now(1);
    lp.run_for(2000);
    lp.inject(1, lp.frame(0, AX_COMMAND, uint8_t(5 << 1), "gap", true));   // provokes REJ
    ax25_close(a);
    lp.run_for(2000);
    // Datagrams: a beacon through a path, IP to QST, a digipeated frame.
    ax25_addr id = ax25_multicast_table[MC_ID], r1, r2;
    ax25_parse_call(&r1, "RELAY");
    ax25_parse_call(&r2, "WIDE2-2");
    ax25_addr path[2] = {r1, r2};
    ax25_route_add(&id, AX_ROUTE_LOCAL, path, 2, &lp.s[0].ifp);
    ax25_output(&lp.s[0].ifp, id.b, nullptr, PID_NO_L3, pkt_from_bytes("beacon", 6));
    ax25_output(&lp.s[0].ifp, ax25_multicast_table[MC_QST].b, nullptr, PID_IP, pkt_from_bytes("\x45", 1));
    {
        ax25_header h;
        ax25_parse_call(&h.dest, "N0CCC");
        ax25_parse_call(&h.source, "N0EEE-9");
        h.digis[0] = lp.s[1].call;
        ax25_parse_call(&h.digis[1], "N0NEXT");
        h.ndigis = 2;
        h.cmdrsp = AX_COMMAND;
        std::vector<uint8_t> f(28);
        ax25_header_encode(h, f);
        f.push_back(AX_UI);
        f.push_back(PID_NO_L3);
        lp.inject(1, f);   // B repeats it
    }

    char path_tmpl[] = "/tmp/ax25_tshark_XXXXXX";
    int fd = mkstemp(path_tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    write_pcap(path_tmpl, lp.trace);
    std::vector<decoded> d = tshark(path_tmpl);
    if (!getenv("KEEP_PCAP")) unlink(path_tmpl);
    else printf("pcap %s\n", path_tmpl);
    ASSERT_EQ(d.size(), lp.trace.size());

    // Each frame kind we expect, as tshark names it, and where it came from.
    std::map<std::string, const decoded*> seen;
    for (const decoded& x : d) {
        std::string kind = x.control.substr(0, x.control.find(" ("));
        // Strip sequence numbers so rows name the frame kind.
        if (kind.rfind("I,", 0) == 0) kind = "I";
        seen.emplace(kind, &x);
    }
    struct row { const char* kind; const char* dest; const char* source; const char* pid; };
    const row rows[] = {
        {"U P, func=SABM", "N0BBB-1", "N0AAA", ""},
        {"U F, func=UA", "N0AAA", "N0BBB-1", ""},
        {"I", "N0BBB-1", "N0AAA", "No L3 (0xf0)"},
        {"S, func=RNR, N(R)=2", "N0AAA", "N0BBB-1", ""},
        {"U P, func=DISC", "N0BBB-1", "N0AAA", ""},
        {"U, func=UI", "ID", "N0AAA", "No L3 (0xf0)"},
    };
    for (const row& r : rows) {
        auto it = seen.find(r.kind);
        ASSERT_NE(it, seen.end()) << "no frame decoded as " << r.kind;
        EXPECT_EQ(it->second->dest, r.dest) << r.kind;
        EXPECT_EQ(it->second->source, r.source) << r.kind;
        EXPECT_EQ(it->second->pid, r.pid) << r.kind;
    }
    bool rr = false, rej = false, ip = false, beacon_path = false, repeated = false;
    for (size_t i = 0; i < d.size(); i++) {
        const decoded& x = d[i];
        if (x.control.find("func=RR") != std::string::npos && x.source == "N0BBB-1") rr = true;
        if (x.control.find("func=REJ") != std::string::npos && x.source == "N0BBB-1") rej = true;
        if (x.pid.rfind("IP (0xcc)", 0) == 0 && x.dest == "QST") ip = true;
        if (x.dest == "ID" && x.vias == std::vector<std::string>{"RELAY", "WIDE2-2"}) {
            beacon_path = true;
            EXPECT_EQ(lp.trace[i][20] & AX_REPEATED, 0);   // nobody has repeated it yet
        }
        if (x.source == "N0EEE-9" && x.vias.size() == 2 && x.vias[0] == "N0BBB-1") {
            repeated = true;
            EXPECT_EQ(lp.trace[i][20] & AX_REPEATED, AX_REPEATED);   // H bit of our hop
            EXPECT_EQ(lp.trace[i][27] & AX_REPEATED, 0);
        }
    }
    EXPECT_TRUE(rr);
    EXPECT_TRUE(rej);
    EXPECT_TRUE(ip);
    EXPECT_TRUE(beacon_path);
    EXPECT_TRUE(repeated);
}
