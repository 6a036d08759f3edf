// Frame routing: what is delivered, digipeated (also cross-band) or
// dropped, the heard lists, learned routes, IP over AX.25, and the "ax25"
// commands that show and change all of it.
#include <gtest/gtest.h>

#include <algorithm>

#include "ax25/link_harness.h"
#include "console/commands.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"

using namespace drx;
using harness::link_pair;

namespace {

struct frame_spec {
    const char* dest;
    const char* source;
    std::vector<const char*> digis = {};
    int repeated = 0;
    uint8_t control = AX_UI;
    int pid = PID_NO_L3;
    std::string info = "x";
};

std::vector<uint8_t> build(const frame_spec& f) {
    ax25_header h;
    ax25_parse_call(&h.dest, f.dest);
    ax25_parse_call(&h.source, f.source);
    h.ndigis = uint16_t(f.digis.size());
    for (size_t i = 0; i < f.digis.size(); i++) ax25_parse_call(&h.digis[i], f.digis[i]);
    h.nextdigi = uint16_t(f.repeated);
    h.cmdrsp = AX_COMMAND;
    std::vector<uint8_t> v(size_t(ax25_header_size(h)));
    ax25_header_encode(h, v);
    v.push_back(f.control);
    if (f.pid >= 0) v.push_back(uint8_t(f.pid));
    v.insert(v.end(), f.info.begin(), f.info.end());
    return v;
}

ax25_header decode(const std::vector<uint8_t>& f) {
    ax25_header h;
    EXPECT_GT(ax25_header_decode(f, &h), 0);
    return h;
}

std::string call(const ax25_addr& a) {
    char b[12];
    return ax25_format_call(b, a);
}

std::vector<std::string> args_of(std::string line) {
    std::vector<std::string> v;
    size_t p = 0;
    while (p < line.size()) {
        size_t q = line.find(' ', p);
        if (q == std::string::npos) q = line.size();
        if (q > p) v.push_back(line.substr(p, q - p));
        p = q + 1;
    }
    return v;
}

// Run a command line through a handler and return what it printed.
std::string run(int (*handler)(int, char**, void*), const std::string& line, void* p = nullptr, int* rc = nullptr) {
    std::vector<std::string> words = args_of(line);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    // With no current process, command output goes to the standard output.
    testing::internal::CaptureStdout();
    int r = handler(int(argv.size()), argv.data(), p);
    if (rc) *rc = r;
    return testing::internal::GetCapturedStdout();
}

struct ip_capture {
    static inline int calls = 0, broadcast = -1;
    static inline std::string data;
    static int input(iface*, pktbuf* bp, int was_broadcast) {
        calls++;
        broadcast = was_broadcast;
        data.assign(pkt_length(bp), '\0');
        pkt_peek(bp, 0, data.data(), unsigned(data.size()));
        pkt_free(bp);
        return 0;
    }
};

} // namespace

TEST(Ax25Route, UiByProtocolIdentifier) {
    link_pair lp;
    ax25_ip_input = ip_capture::input;
    ip_capture::calls = 0;
    lp.inject(1, build({"QST", "N0AAA", {}, 0, AX_UI, PID_IP, "ipdata"}));
    EXPECT_EQ(ip_capture::calls, 1);
    EXPECT_EQ(ip_capture::broadcast, 1);
    EXPECT_EQ(ip_capture::data, "ipdata");
    lp.inject(1, build({"N0BBB-1", "N0AAA", {}, 0, AX_UI, PID_IP, "unicast"}));
    EXPECT_EQ(ip_capture::calls, 2);
    EXPECT_EQ(ip_capture::broadcast, 0);
    // For somebody else, an unknown identifier, or no identifier: dropped.
    lp.inject(1, build({"N0ZZZ", "N0AAA", {}, 0, AX_UI, PID_IP, "notours"}));
    lp.inject(1, build({"N0BBB-1", "N0AAA", {}, 0, AX_UI, 0x77, "odd"}));
    lp.inject(1, build({"N0BBB-1", "N0AAA", {}, 0, AX_UI, -1, ""}));
    EXPECT_EQ(ip_capture::calls, 2);
    lp.inject(1, build({"QST", "N0AAA", {}, 0, AX_UI, PID_ARP, "arp"}));
    EXPECT_EQ(ip_capture::calls, 2);   // ARP is not IP
    ax25_ip_input = ip_route_datagram;
    EXPECT_TRUE(lp.trace.empty());
}

TEST(Ax25Route, DigipeatOnlyWhenOnAndNotForGroups) {
    link_pair lp;
    auto via_b = build({"N0CCC", "N0AAA", {"N0BBB-1"}});
    lp.s[1].ifp.flags &= ~IF_AX_DIGIPEAT;
    lp.inject(1, via_b);
    EXPECT_TRUE(lp.trace.empty());
    lp.s[1].ifp.flags |= IF_AX_DIGIPEAT;
    lp.inject(1, via_b);
    ASSERT_EQ(lp.trace.size(), 1u);
    ax25_header h = decode(lp.trace[0]);
    EXPECT_EQ(h.ndigis, 1);
    EXPECT_EQ(h.nextdigi, 1);   // has-been-repeated set on the copy
    EXPECT_EQ(call(h.dest), "N0CCC");
    // Second hop still to go: repeated, the next one left unmarked.
    lp.trace.clear();
    lp.inject(1, build({"N0CCC", "N0AAA", {"N0BBB-1", "N0DDD"}}));
    ASSERT_EQ(lp.trace.size(), 1u);
    EXPECT_EQ(decode(lp.trace[0]).nextdigi, 1);
    // Next digipeater ID-0, or one that is not us: nothing.
    lp.trace.clear();
    lp.inject(1, build({"N0CCC", "N0AAA", {"ID"}}));
    lp.inject(1, build({"N0CCC", "N0AAA", {"N0XXX"}}));
    lp.inject(1, build({"N0CCC", "N0AAA", {"N0BBB-1"}, 1}));   // already repeated by us
    EXPECT_TRUE(lp.trace.empty());
}

TEST(Ax25Route, CrossBandDigipeat) {
    link_pair lp;
    // A has a cdigi of its own; B's cdigi is X-1.  Heard on A via X-1: sent
    // on B with the path showing A's cdigi, even without digipeat on B.
    ax25_parse_call(&lp.s[0].params.cdigi, "ACROSS");
    ax25_parse_call(&lp.s[1].params.cdigi, "X-1");
    lp.s[1].ifp.flags &= ~IF_AX_DIGIPEAT;
    lp.inject(0, build({"N0CCC", "N0EEE", {"X-1"}}));
    ASSERT_EQ(lp.trace.size(), 1u);
    EXPECT_EQ(lp.index_of(&lp.s[1].ifp), 1);
    EXPECT_EQ(lp.s[1].sent.other + lp.s[1].sent.i_frames, 1);   // the UI went out on B
    ax25_header h = decode(lp.trace[0]);
    EXPECT_EQ(call(h.digis[0]), "ACROSS");
    EXPECT_EQ(h.nextdigi, 1);
}

TEST(Ax25Route, LearnsReversePathAndKeepsLocalRoutes) {
    link_pair lp;
    ax25_addr src;
    ax25_parse_call(&src, "N0FAR");
    lp.inject(1, build({"N0BBB-1", "N0FAR", {"RELAY1", "RELAY2"}, 2}));
    ax25_route* r = ax25_route_find(&src, &lp.s[1].ifp);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, AX_ROUTE_AUTO);
    ASSERT_EQ(r->ndigis, 2);
    EXPECT_EQ(call(r->digis[0]), "RELAY2");
    EXPECT_EQ(call(r->digis[1]), "RELAY1");
    EXPECT_EQ(r->digis[0].b[6] & (AX_REPEATED | AX_E), 0);
    // Frames to it now take that path.
    ax25_send_frame(&lp.s[1].ifp, &src, nullptr, AX_COMMAND, AX_UI, nullptr);
    ASSERT_FALSE(lp.trace.empty());
    ax25_header h = decode(lp.trace.back());
    EXPECT_EQ(h.ndigis, 2);
    EXPECT_EQ(h.nextdigi, 0);
    // A route entered by command is not overwritten by what is heard.
    ax25_addr one;
    ax25_parse_call(&one, "ONLY");
    ax25_route_add(&src, AX_ROUTE_LOCAL, &one, 1, &lp.s[1].ifp);
    lp.inject(1, build({"N0BBB-1", "N0FAR", {"OTHER"}, 1}));
    r = ax25_route_find(&src, &lp.s[1].ifp);
    EXPECT_EQ(r->type, AX_ROUTE_LOCAL);
    EXPECT_EQ(call(r->digis[0]), "ONLY");
    // Refused: a path of 8, a route to ourselves.
    ax25_addr eight[8];
    EXPECT_EQ(ax25_route_add(&src, AX_ROUTE_LOCAL, eight, 8, &lp.s[1].ifp), nullptr);
    EXPECT_EQ(ax25_route_add(&lp.s[1].call, AX_ROUTE_LOCAL, nullptr, 0, &lp.s[1].ifp), nullptr);
}

// UI frames from 20 000 made-up callsigns: with the default limit the list
// stays at its bound and the heap does not grow with the flood.
TEST(Ax25Route, HeardListIsBoundedByDefault) {
    link_pair lp;
    ASSERT_EQ(ax25_max_heard, AX25_MAX_HEARD_DEFAULT);
    ASSERT_GT(AX25_MAX_HEARD_DEFAULT, 0);
    auto flood = [&](int from, int to) {
        for (int i = from; i < to; i++) {
            char c[8];
            snprintf(c, sizeof c, "N%05d", i);
            lp.inject(1, build({"QST", c}));
        }
    };
    flood(0, 1000);
    uint32_t avail = mem_available();
    flood(1000, 20000);
    int n = 0;
    for (auto* e = ax25_heard_src; e; e = e->next) n++;
    EXPECT_EQ(n, AX25_MAX_HEARD_DEFAULT);
    EXPECT_EQ(call(ax25_heard_src->addr), "N19999");   // the newest kept, the oldest gone
    EXPECT_GE(mem_available() + 4096, avail);
    ax25_heard_flush();
}

TEST(Ax25Route, HeardListsReuseOldestAtTheLimit) {
    link_pair lp;
    ax25_max_heard = 2;
    for (const char* c : {"N0ONE", "N0TWO", "N0TRI"}) {
        harness::set_time(harness::now_ms + 1000);
        lp.inject(1, build({"QST", c}));
    }
    std::vector<std::string> heard;
    for (auto* e = ax25_heard_src; e; e = e->next) heard.push_back(call(e->addr));
    EXPECT_EQ(heard, (std::vector<std::string>{"N0TRI", "N0TWO"}));
    lp.inject(1, build({"QST", "N0TWO"}));
    EXPECT_EQ(ax25_heard_src->count, 2u);
    // Lowering the limit below what is held: reuse, never growth.
    ax25_max_heard = 1;
    lp.inject(1, build({"QST", "N0FOUR"}));
    int n = 0;
    for (auto* e = ax25_heard_src; e; e = e->next) n++;
    EXPECT_EQ(n, 2);
    // Via a digipeater the station heard is the digipeater; junk is ignored.
    ax25_max_heard = AX25_MAX_HEARD_DEFAULT;
    ax25_heard_flush();
    lp.inject(1, build({"QST", "N0FAR", {"RELAY"}, 1}));
    ASSERT_NE(ax25_heard_src, nullptr);
    EXPECT_EQ(call(ax25_heard_src->addr), "RELAY");
    auto junk = build({"QST", "N0OK"});
    junk[7] = '!' << 1;
    ax25_heard_flush();
    lp.inject(1, junk);
    EXPECT_EQ(ax25_heard_src, nullptr);
    ax25_heard_filter = 1;
    lp.inject(1, build({"QST", "N0OK"}));
    EXPECT_EQ(ax25_heard_src, nullptr);
    ax25_heard_filter = 0;
}

TEST(Ax25Route, IpBroadcastAndVirtualCircuit) {
    link_pair lp;
    lp.s[0].ifp.broadcast = 0x2c0000ff;
    std::string dgram(600, 'd');
    ax_send(pkt_from_bytes(dgram.data(), 600), &lp.s[0].ifp, 0x2c0000ff, 0, 0, 0, 0);
    ASSERT_EQ(lp.trace.size(), 1u);
    ax25_header h = decode(lp.trace[0]);
    EXPECT_EQ(call(h.dest), "QST");
    EXPECT_EQ(lp.trace[0][14], AX_UI);
    EXPECT_EQ(lp.trace[0][15], PID_IP);
    // To a station without ARP: nothing is sent (the datagram is kept or dropped by ARP).
    lp.trace.clear();
    EXPECT_EQ(ax_send(pkt_from_bytes(dgram.data(), 600), &lp.s[0].ifp, 0x2c000002, 0, 0, 0, 1), 0);
    EXPECT_TRUE(lp.trace.empty());
}

TEST(Ax25Route, BadFramesNeverCrashOrLeak) {
    uint32_t before = mem_available();
    {
        link_pair lp;
        lp.adopt = false;   // links stay with the socket layer's upcalls
        std::vector<std::vector<uint8_t>> bad = {
            {},
            {0x9c},
            std::vector<uint8_t>(14, 0x40),   // no end bit anywhere, truncated
            std::vector<uint8_t>(7 * 9 + 2, 0x40),
            build({"N0BBB-1", "N0AAA", {}, 0, AX_SABM | AX_PF, -1, ""}),
            build({"N0BBB-1", "N0AAA", {}, 0, 0x00, PID_NO_L3, "I without link"}),
            build({"N0BBB-1", "N0AAA", {}, 0, 0xff, -1, ""}),
            build({"QST", "N0AAA", {}, 0, AX_SABM, -1, ""}),
        };
        for (auto& f : bad) lp.inject(1, f);
        // The SABM made a link; a DISC ends it and nothing is left.
        lp.inject(1, build({"N0BBB-1", "N0AAA", {}, 0, AX_DISC | AX_PF, -1, ""}));
        EXPECT_EQ(axb_list, nullptr);
    }
    EXPECT_EQ(mem_available(), before);
}

// SABMs from 2 000 made-up callsigns with no service listening: the link
// blocks stay within their bound, each one nobody accepted is given up after
// a few DISC retries, and the heap is back where it was.
TEST(Ax25Route, SabmFloodWithoutListenerLeavesBoundedShortLivedLinks) {
    uint32_t before = mem_available();
    {
        link_pair lp;
        lp.adopt = false;   // links stay with the socket layer's upcalls
        ASSERT_GT(AX25_MAX_LINKS_DEFAULT, 0);
        auto links = [] {
            int n = 0;
            for (axb* b = axb_list; b; b = b->next) n++;
            return n;
        };
        int most = 0;
        for (int i = 0; i < 2000; i++) {
            char c[8];
            snprintf(c, sizeof c, "N%05d", i);
            lp.inject(1, build({"N0BBB-1", c, {}, 0, AX_SABM | AX_PF, -1, ""}));
            most = std::max(most, links());
        }
        EXPECT_LE(most, AX25_MAX_LINKS_DEFAULT);
        // Nobody answers the DISCs.  T1 starts at 10 s and doubles.
        EXPECT_TRUE(lp.run_until([&] { return axb_list == nullptr; }, 10u * 60 * 1000, 100))
            << links() << " links left";
    }
    EXPECT_EQ(mem_available(), before);
}

TEST(Ax25Cmds, GlobalParametersAndNewInterfaces) {
    link_pair lp;
    ax25_params saved = ax25_defaults;
    EXPECT_EQ(run(cmd_ax25, "ax25 paclen"), "Max frame length (bytes): 256\n");
    EXPECT_EQ(run(cmd_ax25, "ax25 irtt"), "Initial RTT (ms): 5000\n");
    run(cmd_ax25, "ax25 paclen 128");
    EXPECT_EQ(ax25_defaults.paclen, 128);
    iface fresh;
    fresh.type = CL_AX25;
    ax25_params_init(&fresh);
    EXPECT_EQ(fresh.ax25->paclen, 128);
    EXPECT_EQ(lp.s[0].params.paclen, 256);   // existing interfaces keep theirs
    ax25_params_free(&fresh);
    int rc = 0;
    run(cmd_ax25, "ax25 timertype linear", nullptr, &rc);
    EXPECT_EQ(ax25_defaults.timertype, TIMER_LINEAR);
    EXPECT_EQ(run(cmd_ax25, "ax25 timertype"), "AX25 timer type is linear\n");
    EXPECT_EQ(run(cmd_ax25, "ax25 timertype x", nullptr, &rc), "usage: ax25 timertype [original|linear|exponential]\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(run(cmd_ax25, "ax25 filter 3"), "Callsign loggin by source disabled, by destination disabled\n");
    EXPECT_EQ(run(cmd_ax25, "ax25 filter", nullptr, &rc), "Usage: ax25 filter <0|1|2|3>\n");
    EXPECT_EQ(rc, 1);
    run(cmd_ax25, "ax25 filter 0");
    EXPECT_EQ(run(cmd_ax25, "ax25 status 7fff", nullptr, &rc), "Not a valid control block\n");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(run(cmd_ax25, "ax25 bc", nullptr, &rc), "you need to specify an interface\n");
    EXPECT_EQ(run(cmd_ax25, "ax25 bc nosuch"), "Interface \"nosuch\" unknown\n");
    EXPECT_EQ(run(cmd_ax25, "ax25 bctext"), "not set\n");
    ax25_defaults = saved;
}

TEST(Ax25Cmds, CallsignsAndBeacon) {
    link_pair lp;
    run(cmd_ax25, "ax25 mycall n0me-2");
    EXPECT_EQ(run(cmd_ax25, "ax25 mycall"), "N0ME-2\n");
    EXPECT_EQ(run(cmd_ax25, "ax25 bbscall"), "N0ME-2\n");   // taken while empty
    EXPECT_EQ(run(cmd_ax25, "ax25 alias toolongcall"), "can't set alias\n");
    EXPECT_TRUE(ax25_is_blank(ax25_alias));
    run(cmd_ax25, "ax25 bctext hello world");
    EXPECT_STREQ(lp.s[0].params.bctext, "hello");   // one word per argument
    run(cmd_ax25, "ax25 bc A");
    ASSERT_EQ(lp.trace.size(), 1u);
    ax25_header h = decode(lp.trace[0]);
    EXPECT_EQ(call(h.dest), "ID");
    EXPECT_EQ(std::string(lp.trace[0].begin() + 16, lp.trace[0].end()), "hello");
    mem_free(lp.s[0].params.bctext);
    mem_free(lp.s[1].params.bctext);
    mem_free(ax25_bc_text);
    ax25_bc_text = nullptr;
    ax25_mycall = ax25_bbscall = ax25_addr{};
}

TEST(Ax25Cmds, RouteCommand) {
    link_pair lp;
    int rc = 0;
    EXPECT_EQ(run(cmd_ax25, "ax25 route add N0FAR", nullptr, &rc),
              "Usage: ax25 route add <target> <iface> [digis...]\n"
              "       ax25 route drop <target> <iface>\n"
              "       ax25 route mode <target> <iface> [mode]\n");
    run(cmd_ax25, "ax25 route add N0FAR A R1 R2-3");
    EXPECT_EQ(run(cmd_ax25, "ax25 route"), "Target    Iface  Type  Mode Digipeaters\n"
                                          "N0FAR     A      Local  IF  R1 R2-3\n");
    run(cmd_ax25, "ax25 route mode N0FAR A vc");
    EXPECT_EQ(ax25_routes->mode, AX_MODE_VC);
    EXPECT_EQ(run(cmd_ax25, "ax25 route mode N0FAR A", nullptr, &rc), "Usage: ax25 route mode <target> <iface> [mode]\n");
    EXPECT_EQ(run(cmd_ax25, "ax25 route mode N0FAR A q"), "Unknown mode q\n");
    EXPECT_EQ(run(cmd_ax25, "ax25 route add N0FAR A 1 2 3 4 5 6 7 8"), "Too many digipeaters\n");
    EXPECT_EQ(run(cmd_ax25, "ax25 route add N0FAR A TOOLONGX"), "Bad digipeater TOOLONGX\n");
    EXPECT_EQ(run(cmd_ax25, "ax25 route add N0FAR-99 A"), "Bad target N0FAR-99\n");
    EXPECT_EQ(run(cmd_ax25, "ax25 route add N0FAR Z"), "Interface \"Z\" unknown\n");
    EXPECT_EQ(run(cmd_ax25, "ax25 route drop N0FAR A"), "");
    EXPECT_EQ(run(cmd_ax25, "ax25 route drop N0FAR A", nullptr, &rc), "Not in table\n");
    EXPECT_EQ(run(cmd_ax25, "ax25 route zap N0FAR A"), "Unknown command zap\n");
}

TEST(Ax25Cmds, LinkStatusAndHeardListings) {
    link_pair lp;
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return a->state == lapb_state::connected; }, 15000));
    char handle[8];
    std::snprintf(handle, sizeof handle, "%x", a->handle);
    std::string all = run(cmd_ax25, "ax25 status");
    EXPECT_NE(all.find("&AXB Snd-Q   Rcv-Q   Remote    Local     Iface  State\n"), std::string::npos);
    char row[80];
    std::snprintf(row, sizeof row, "%4.4x 0       0       N0BBB-1   N0AAA     A      Connected\n", a->handle);
    EXPECT_NE(all.find(row), std::string::npos) << all;
    std::string one = run(cmd_ax25, std::string("ax25 status ") + handle);
    std::snprintf(row, sizeof row, "%4.4x N0AAA     N0BBB-1   A            0    0 00/01 2 00/10 Connected\n", a->handle);
    EXPECT_NE(one.find(row), std::string::npos) << one;
    EXPECT_NE(one.find("srtt = 5000 mdev = 0 T1: stop/10000 ms; T3: stop/0 ms; T4: "), std::string::npos) << one;
    // Heard: B heard A.
    std::string heard = run(cmd_ax25, "ax25 heard B");
    EXPECT_NE(heard.find("Interface  Station   Time since send  Pkts sent\n"), std::string::npos);
    EXPECT_NE(heard.find("Station   Time since heard Pkts rcvd : Station   Time since heard Pkts rcvd\n"),
              std::string::npos);
    EXPECT_NE(heard.find("N0AAA    "), std::string::npos) << heard;
    lp.s[1].ifp.flags &= ~IF_AX_HPORT;
    EXPECT_EQ(run(cmd_ax25, "ax25 heard B"), "not active\n");
    // Reset by handle removes the block.
    run(cmd_ax25, std::string("ax25 reset ") + handle);
    EXPECT_FALSE(axb_valid(a));
}

TEST(Ax25Cmds, IfconfigParameters) {
    link_pair lp;
    int rc = 0;
    EXPECT_EQ(run(cmd_ifconfig_ax25, "ax25 paclen", &lp.s[0].ifp), "Max frame length (bytes): 256\n");
    run(cmd_ifconfig_ax25, "ax25 maxframe 4", &lp.s[0].ifp);
    EXPECT_EQ(lp.s[0].params.maxframe, 4);
    EXPECT_EQ(ax25_defaults.maxframe, 1);
    run(cmd_ifconfig_ax25, "ax25 cdigi N0X-3", &lp.s[0].ifp);
    EXPECT_EQ(run(cmd_ifconfig_ax25, "ax25 cdigi", &lp.s[0].ifp), "Cdigi N0X-3\n");
    run(cmd_ifconfig_ax25, "ax25 bctext beacon", &lp.s[0].ifp);
    EXPECT_EQ(run(cmd_ifconfig_ax25, "ax25 bctext", &lp.s[0].ifp), "Bctext : beacon\n");
    mem_free(lp.s[0].params.bctext);
    lp.s[0].params.bctext = nullptr;
    iface plain;
    EXPECT_EQ(run(cmd_ifconfig_ax25, "ax25 paclen", &plain, &rc), "not an AX.25 interface\n");
    EXPECT_EQ(rc, 1);
}
