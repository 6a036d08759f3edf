// IP behaviour: routing, forwarding with TTL, fragmentation, reassembly,
// header checks, ICMP answers and errors, UDP delivery and ARP, driven
// through the layer's entry points with two capturing interfaces.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <vector>
#include "drivers/enet_hdr.h"
#include "drivers/iface.h"
#include "inet/arp.h"
#include "inet/icmp.h"
#include "inet/tcp.h"
#include "inet/ip.h"
#include "inet/udp.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"

using namespace drx;
using bytes = std::vector<uint8_t>;

namespace {

constexpr ip_addr A_ADDR = 0xc0000201;     // 192.0.2.1, our side of net A
constexpr ip_addr A_PEER = 0xc0000202;     // 192.0.2.2
constexpr ip_addr B_ADDR = 0xc6336401;     // 198.51.100.1, our side of net B
constexpr ip_addr B_HOST = 0xc6336409;     // 198.51.100.9

struct sent_frame { ip_addr gateway; bytes data; };
std::vector<sent_frame> sent[2];

bytes to_bytes(const pktbuf* bp) {
    bytes b(pkt_length(bp));
    pkt_peek(bp, 0, b.data(), unsigned(b.size()));
    return b;
}

int capture_send(pktbuf* dg, iface* ifp, ip_addr gw, int, int, int, int) {
    sent[ifp->dev].push_back({gw, to_bytes(dg)});
    pkt_free(dg);
    return 0;
}

// A datagram as a peer would send it: header with a correct checksum.
pktbuf* datagram(ip_header h, const bytes& payload) {
    h.length = uint16_t(h.hlen() + payload.size());
    bytes b(h.hlen() + payload.size());
    ip_hdr_emit(h, b, false);
    std::copy(payload.begin(), payload.end(), b.begin() + h.hlen());
    return pkt_from_bytes(b.data(), unsigned(b.size()));
}

ip_header hdr(ip_addr src, ip_addr dst, uint8_t proto, uint8_t ttl = 64, uint16_t id = 77) {
    ip_header h;
    h.source = src;
    h.dest = dst;
    h.protocol = proto;
    h.ttl = ttl;
    h.id = id;
    return h;
}

bytes icmp_echo(uint16_t id, uint16_t seq, const bytes& data) {
    bytes b(8 + data.size());
    icmp_header h;
    h.type = ICMP_ECHO;
    h.id = id;
    h.seq = seq;
    icmp_hdr_emit(h, b);
    std::copy(data.begin(), data.end(), b.begin() + 8);
    put16(&b[2], cksum_bytes(b));
    return b;
}

// Datagrams IP originated: taken off the network input queue.
std::vector<bytes> originated() {
    std::vector<bytes> out;
    while (pktbuf* bp = queue_get(&net_input_queue)) {
        uint8_t h[NET_INPUT_HEADER];
        pkt_pull(&bp, h, NET_INPUT_HEADER);
        out.push_back(to_bytes(bp));
        pkt_free(bp);
    }
    return out;
}

ip_header parse(const bytes& b) {
    ip_header h;
    EXPECT_GT(ip_hdr_parse(b, &h), 0);
    return h;
}

class Inet : public ::testing::Test {
protected:
    iface a{}, b{};
    char aname[8] = "ta", bname[8] = "tb";
    uint8_t ahw[6] = {0x02, 0, 0, 0, 0, 0x0a};

    void SetUp() override {
        ip_reset_tables();
        arp_reset_table();
        memset(ip_mib + ipInReceives, 0, sizeof(int32_t) * (IP_MIB_COUNT - ipInReceives + 1));
        ip_mib[ipReasmTimeout] = 30;
        memset(icmp_mib, 0, sizeof icmp_mib);
        memset(udp_mib, 0, sizeof udp_mib);
        sent[0].clear();
        sent[1].clear();
        originated();
        for (auto [ifp, name, addr, dev] : {std::tuple{&a, aname, A_ADDR, 0}, std::tuple{&b, bname, B_ADDR, 1}}) {
            ifp->name = name;
            ifp->addr = addr;
            ifp->netmask = 0xffffff00;
            ifp->broadcast = addr | 0xff;
            ifp->mtu = 1500;
            ifp->dev = uint16_t(dev);
            ifp->send = capture_send;
            ifp->type = CL_NONE;
        }
        a.hwaddr = ahw;
        b.next = iface_list;
        a.next = &b;
        iface_list = &a;
        route_add(A_ADDR & 0xffffff00, 24, 0, &a, 0, 0, 0);
        route_add(B_ADDR & 0xffffff00, 24, 0, &b, 0, 0, 0);
    }
    void TearDown() override {
        iface_list = b.next;
        ip_reset_tables();
        arp_reset_table();
        originated();
    }
};

} // namespace

TEST_F(Inet, LongestPrefixThenDefault) {
    route_add(0x0a000000, 8, 0, &a, 1, 0, 0);
    route_add(0x0a010000, 16, 0, &b, 1, 0, 0);
    route_add(0x0a010200, 24, 0, &a, 1, 0, 0);
    EXPECT_EQ(route_find(0x0a010203)->bits, 24);
    EXPECT_EQ(route_find(0x0a010303)->bits, 16);
    EXPECT_EQ(route_find(0x0a020303)->bits, 8);
    EXPECT_EQ(route_find(0x08080808), nullptr);
    route_add(0, 0, A_PEER, &a, 1, 0, 0);
    EXPECT_EQ(route_find(0x08080808), &default_route) << "a cached miss would hide the new default";
    EXPECT_EQ(route_drop(0x0a010200, 24), 0);
    EXPECT_EQ(route_find(0x0a010203)->bits, 16) << "drop clears the cache";
    EXPECT_EQ(route_drop(0x0a010200, 24), -1);
    EXPECT_EQ(route_add(A_ADDR, 32, 0, &a, 1, 0, 0), nullptr) << "no /32 to our own address";
    EXPECT_EQ(route_add(0x0a000000, 8, 0, nullptr, 1, 0, 0), nullptr);
    EXPECT_EQ(route_find_exact(0x0a010203, 16)->target, 0x0a010000u) << "target is masked";
}

TEST_F(Inet, TimedRouteDropsOnExpiry) {
    route_entry* rt = route_add(0x0a000000, 8, 0, &a, 1, 60, 0);
    ASSERT_TRUE(rt);
    EXPECT_TRUE(timer_running(&rt->t));
    rt->t.handler(rt->t.arg);
    EXPECT_EQ(route_find(0x0a000001), nullptr);
}

TEST_F(Inet, ForwardsWithTtlDecrementAndValidChecksum) {
    ip_route_datagram(&a, datagram(hdr(A_PEER, B_HOST, 17, 64), bytes(30, 0xab)), 0);
    ASSERT_EQ(sent[1].size(), 1u);
    const bytes& out = sent[1][0].data;
    EXPECT_EQ(sent[1][0].gateway, B_HOST);
    ip_header h = parse(out);
    EXPECT_EQ(h.ttl, 63);
    EXPECT_EQ(cksum_bytes(std::span<const uint8_t>(out.data(), 20)), 0) << "incremental update";
    EXPECT_EQ(ip_mib[ipForwDatagrams], 1);
    EXPECT_EQ(route_find(B_HOST)->uses, 1u);
}

TEST_F(Inet, IncrementalChecksumAcrossCarry) {
    // Header checksums whose high byte wraps when the TTL drops.
    for (uint16_t id = 0; id < 2000; id += 7) {
        sent[1].clear();
        ip_route_datagram(&a, datagram(hdr(A_PEER, B_HOST, 17, 200, id), bytes(4, 1)), 0);
        ASSERT_EQ(sent[1].size(), 1u);
        ASSERT_EQ(cksum_bytes(std::span<const uint8_t>(sent[1][0].data.data(), 20)), 0) << id;
    }
}

TEST_F(Inet, TtlOneForwardedDrawsTimeExceededButIsDeliveredLocally) {
    // TTL 0 must not wrap to 255 on the way out.
    for (uint8_t ttl : {1, 0}) {
        ip_mib[ipInHdrErrors] = 0;
        ip_route_datagram(&a, datagram(hdr(A_PEER, B_HOST, 17, ttl), bytes(12, 1)), 0);
        EXPECT_TRUE(sent[1].empty()) << int(ttl);
        EXPECT_EQ(ip_mib[ipInHdrErrors], 1);
        auto out = originated();
        ASSERT_EQ(out.size(), 1u) << int(ttl);
        ip_header h = parse(out[0]);
        EXPECT_EQ(h.dest, A_PEER);
        EXPECT_EQ(out[0][20], ICMP_TIME_EXCEED);
    }

    ip_route_datagram(&a, datagram(hdr(A_PEER, A_ADDR, IPPROTO_ICMP, 1), icmp_echo(5, 1, {1, 2, 3})), 0);
    auto out = originated();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][20], ICMP_ECHO_REPLY);
}

TEST_F(Inet, EchoRequestAnsweredWithSameIdSeqAndData) {
    bytes data(100);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 3);
    ip_route_datagram(&a, datagram(hdr(A_PEER, A_ADDR, IPPROTO_ICMP), icmp_echo(0x4242, 9, data)), 0);
    auto out = originated();
    ASSERT_EQ(out.size(), 1u);
    ip_header h = parse(out[0]);
    EXPECT_EQ(h.source, A_ADDR);
    EXPECT_EQ(h.dest, A_PEER);
    std::span<const uint8_t> icmp(out[0].data() + 20, out[0].size() - 20);
    EXPECT_EQ(cksum_bytes(icmp), 0);
    icmp_header ih;
    icmp_hdr_parse(icmp, &ih);
    EXPECT_EQ(ih.type, ICMP_ECHO_REPLY);
    EXPECT_EQ(ih.id, 0x4242);
    EXPECT_EQ(ih.seq, 9);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), icmp.begin() + 8));

    // Not answered when it came as a link broadcast.
    ip_route_datagram(&a, datagram(hdr(A_PEER, A_ADDR | 0xff, IPPROTO_ICMP), icmp_echo(1, 1, data)), 1);
    EXPECT_TRUE(originated().empty());
    EXPECT_EQ(icmp_mib[icmpInErrors], 1);
}

TEST_F(Inet, BadHeadersAreCountedAndDropped) {
    bytes good(28);
    ip_header h = hdr(A_PEER, A_ADDR, IPPROTO_ICMP);
    h.length = 28;
    ip_hdr_emit(h, good, false);
    struct row { const char* what; bytes b; };
    std::vector<row> rows;
    rows.push_back({"shorter than 20", bytes(good.begin(), good.begin() + 19)});
    bytes b = good; b[10] ^= 0x55; rows.push_back({"bad checksum", b});
    b = good; b[0] = 0x44; rows.push_back({"header length 16", b});
    b = good; b[0] = 0x4f; rows.push_back({"header length beyond the packet", b});
    b = good; b[0] = 0x65; put16(&b[10], 0); put16(&b[10], cksum_bytes(std::span<const uint8_t>(b.data(), 20)));
    rows.push_back({"version 6", b});
    b = good; put16(&b[2], 10); put16(&b[10], 0); put16(&b[10], cksum_bytes(std::span<const uint8_t>(b.data(), 20)));
    rows.push_back({"length below header", b});
    int n = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(ip_route_datagram(&a, pkt_from_bytes(r.b.data(), unsigned(r.b.size())), 0), -1) << r.what;
        EXPECT_EQ(ip_mib[ipInHdrErrors], ++n) << r.what;
    }
    EXPECT_TRUE(originated().empty());
    EXPECT_TRUE(sent[0].empty() && sent[1].empty());
}

TEST_F(Inet, TruncatedDatagramReachesNoTransport) {
    pktbuf* bp = datagram(hdr(A_PEER, A_ADDR, IPPROTO_ICMP), icmp_echo(1, 1, bytes(40, 7)));
    pkt_trim(&bp, 40);   // the length field says 68
    EXPECT_EQ(ip_route_datagram(&a, bp, 0), 0);
    EXPECT_TRUE(originated().empty());
    EXPECT_EQ(icmp_mib[icmpInMsgs], 0);
}

TEST_F(Inet, FragmentsToMtu256AndReassemblesBack) {
    b.mtu = 256;
    bytes data(1480);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 1);
    ip_route_datagram(&a, datagram(hdr(A_PEER, B_HOST, 17, 64, 4321), data), 0);
    ASSERT_EQ(sent[1].size(), 7u);   // 6 x 232 + 88
    unsigned expect_off = 0;
    for (size_t i = 0; i < sent[1].size(); i++) {
        const bytes& f = sent[1][i].data;
        ip_header h = parse(f);
        EXPECT_EQ(cksum_bytes(std::span<const uint8_t>(f.data(), 20)), 0);
        EXPECT_EQ(h.offset, expect_off);
        EXPECT_EQ(h.mf, i + 1 < sent[1].size());
        EXPECT_EQ(h.id, 4321);
        unsigned n = h.length - 20u;
        EXPECT_EQ(n, i + 1 < sent[1].size() ? 232u : 88u);
        expect_off += n;
    }
    EXPECT_EQ(ip_mib[ipFragCreates], 7);
    EXPECT_EQ(ip_mib[ipFragOKs], 1);

    // Sent back to us out of order, with a duplicate: one datagram again.
    std::vector<int> order = {3, 0, 6, 0, 5, 1, 4, 2};
    pktbuf* whole = nullptr;
    ip_header wh;
    for (int i : order) {
        bytes f = sent[1][size_t(i)].data;
        ip_hdr_parse(f, &wh);
        pktbuf* d = pkt_from_bytes(f.data() + 20, unsigned(f.size() - 20));
        pktbuf* r = ip_reassemble(&wh, d);
        if (r) {
            EXPECT_EQ(whole, nullptr);
            whole = r;
        }
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(to_bytes(whole), data);
    EXPECT_EQ(wh.length, 1500);
    pkt_free(whole);
    EXPECT_EQ(reasm_list, nullptr);
    EXPECT_EQ(reasm_bytes, 0u);
}

TEST_F(Inet, DontFragmentTooBigDrawsFragNeededWithMtu) {
    b.mtu = 576;
    ip_header h = hdr(A_PEER, B_HOST, 17);
    h.df = 1;
    ip_route_datagram(&a, datagram(h, bytes(1000, 2)), 0);
    EXPECT_TRUE(sent[1].empty());
    auto out = originated();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][20], ICMP_DEST_UNREACH);
    EXPECT_EQ(out[0][21], ICMP_FRAG_NEEDED);
    EXPECT_EQ(get16(&out[0][26]), 576);
    EXPECT_EQ(ip_mib[ipFragFails], 1);
}

namespace {
// One fragment run: data bytes [off, off + len) of a pattern.
pktbuf* piece(unsigned off, unsigned len) {
    bytes b(len);
    for (unsigned i = 0; i < len; i++) b[i] = uint8_t((off + i) * 13);
    return pkt_from_bytes(b.data(), len);
}
ip_header frag_hdr(unsigned off, unsigned len, bool mf, uint16_t id = 9) {
    ip_header h = hdr(A_PEER, A_ADDR, 17, 64, id);
    h.offset = uint16_t(off);
    h.length = uint16_t(20 + len);
    h.mf = mf;
    return h;
}
}

TEST_F(Inet, ReassemblyOfOverlapsAndDuplicates) {
    struct frag { unsigned off, len; bool mf; };
    const std::vector<std::vector<frag>> cases = {
        {{0, 64, true}, {64, 64, true}, {128, 16, false}},                 // in order
        {{128, 16, false}, {64, 64, true}, {0, 64, true}},                 // reversed
        {{0, 80, true}, {64, 64, true}, {120, 24, false}},                 // overlaps both sides
        {{32, 32, true}, {0, 144, true}, {128, 16, false}},                // one swallows another
        {{0, 64, true}, {0, 64, true}, {16, 16, true}, {64, 80, false}},   // duplicate, wholly inside
    };
    int k = 0;
    for (const auto& c : cases) {
        pktbuf* whole = nullptr;
        ip_header h;
        for (const auto& f : c) {
            h = frag_hdr(f.off, f.len, f.mf, uint16_t(100 + k));
            if (pktbuf* r = ip_reassemble(&h, piece(f.off, f.len))) whole = r;
        }
        ASSERT_TRUE(whole) << "case " << k;
        pktbuf* want = piece(0, 144);
        EXPECT_EQ(to_bytes(whole), to_bytes(want)) << "case " << k;
        pkt_free(want);
        pkt_free(whole);
        EXPECT_EQ(reasm_bytes, 0u);
        k++;
    }
}

TEST_F(Inet, ReassemblyTimerAndMemoryBound) {
    ip_header h = frag_hdr(0, 64, true);
    EXPECT_EQ(ip_reassemble(&h, piece(0, 64)), nullptr);
    ASSERT_TRUE(reasm_list);
    EXPECT_TRUE(timer_running(&reasm_list->t));
    EXPECT_EQ(reasm_list->t.duration, (30000u + 54) / 55 + 1);
    reasm_list->t.handler(reasm_list->t.arg);   // the timer runs out
    EXPECT_EQ(reasm_list, nullptr);
    EXPECT_EQ(ip_mib[ipReasmFails], 1);

    // 1000 trains that never complete stay within the bound.
    uint32_t saved = reasm_max_bytes;
    reasm_max_bytes = 64 * 1024;
    for (unsigned i = 0; i < 1000; i++) {
        ip_header f = frag_hdr(0, 1024, true, uint16_t(i));
        EXPECT_EQ(ip_reassemble(&f, piece(0, 1024)), nullptr);
        ASSERT_LE(reasm_bytes, reasm_max_bytes);
    }
    EXPECT_GT(reasm_bytes, 60u * 1024);
    ip_reclaim(1);
    EXPECT_EQ(reasm_list, nullptr);
    EXPECT_EQ(reasm_bytes, 0u);
    reasm_max_bytes = saved;

    // 20 000 one-byte fragments, each in a 2 KB receive buffer as a driver
    // hands it over: the heap they take stays near the budget, not 40 MB.
    reasm_max_bytes = 256 * 1024;
    uint32_t before = mem_available();
    for (unsigned i = 0; i < 20000; i++) {
        pktbuf* rx = pktbuf_alloc_wait(2048);
        rx->data[0] = uint8_t(i);
        rx->length = 1;
        ip_header f = frag_hdr(8 * (i % 7), 1, true, uint16_t(i));
        EXPECT_EQ(ip_reassemble(&f, rx), nullptr);
        ASSERT_LE(reasm_bytes, reasm_max_bytes);
        ASSERT_LT(before - mem_available(), 2 * reasm_max_bytes) << i;
    }
    EXPECT_GT(ip_mib[ipReasmFails], 0);
    EXPECT_GT(reasm_bytes, reasm_max_bytes / 2);
    ip_reclaim(0);   // making runs contiguous keeps the count true
    ASSERT_LE(reasm_bytes, reasm_max_bytes);
    ip_reclaim(1);
    EXPECT_EQ(reasm_bytes, 0u);
    reasm_max_bytes = saved;

    // A train reaching past 65535 bytes is given up.
    ip_header big = frag_hdr(65528, 64, false, 5000);
    EXPECT_EQ(ip_reassemble(&big, piece(0, 64)), nullptr);
    EXPECT_EQ(reasm_list, nullptr);
}

namespace {
bytes udp_bytes(ip_addr src, ip_addr dst, uint16_t sport, uint16_t dport, const bytes& data, bool cksum = true) {
    bytes b(8 + data.size());
    udp_header uh{sport, dport, uint16_t(b.size()), 0};
    udp_hdr_emit(uh, b);
    std::copy(data.begin(), data.end(), b.begin() + 8);
    if (cksum) {
        pktbuf seg;
        seg.data = b.data();
        seg.length = uint16_t(b.size());
        pseudo_header ph{src, dst, 17, uint16_t(b.size())};
        uint16_t c = inet_checksum(&ph, &seg, unsigned(b.size()));
        put16(&b[6], c ? c : 0xffff);
    }
    return b;
}
}

TEST_F(Inet, UdpDeliveryPortUnreachableAndChecksums) {
    ip_sockaddr any{0, 7};
    ucb* up = udp_open(&any, nullptr);
    ASSERT_TRUE(up);
    EXPECT_EQ(udp_open(&any, nullptr), nullptr);
    EXPECT_EQ(conn_error, 1);

    ip_route_datagram(&a, datagram(hdr(A_PEER, A_ADDR, 17), udp_bytes(A_PEER, A_ADDR, 1024, 7, {'h', 'i'})), 0);
    ip_route_datagram(&a, datagram(hdr(A_PEER, B_ADDR, 17), udp_bytes(A_PEER, B_ADDR, 1025, 7, {'x'}, false)), 0);
    EXPECT_EQ(up->rcv_count, 2) << "wildcard endpoint takes every local address; checksum 0 accepted";
    ip_sockaddr from;
    pktbuf* d = nullptr;
    EXPECT_EQ(udp_recv(up, &from, &d), 2);
    EXPECT_EQ(from.address, A_PEER);
    EXPECT_EQ(from.port, 1024);
    EXPECT_EQ(to_bytes(d), (bytes{'h', 'i'}));
    pkt_free(d);
    EXPECT_EQ(udp_recv(up, nullptr, nullptr), 1);
    EXPECT_EQ(udp_recv(up, nullptr, nullptr), -1);
    EXPECT_EQ(conn_error, 5);

    bytes bad = udp_bytes(A_PEER, A_ADDR, 1024, 7, {'h', 'i'});
    bad[9] ^= 1;
    ip_route_datagram(&a, datagram(hdr(A_PEER, A_ADDR, 17), bad), 0);
    EXPECT_EQ(udp_mib[udpInErrors], 1);
    EXPECT_EQ(up->rcv_count, 0);

    ip_route_datagram(&a, datagram(hdr(A_PEER, A_ADDR, 17), udp_bytes(A_PEER, A_ADDR, 1024, 9, {'q'})), 0);
    auto out = originated();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][20], ICMP_DEST_UNREACH);
    EXPECT_EQ(out[0][21], ICMP_PORT_UNREACH);
    EXPECT_EQ(get16(&out[0][48 + 2]), 9) << "the offending UDP header comes back";

    ip_route_datagram(&a, datagram(hdr(A_PEER, A_ADDR | 0xff, 17), udp_bytes(A_PEER, A_ADDR | 0xff, 1024, 9, {'q'})), 1);
    EXPECT_TRUE(originated().empty()) << "no ICMP about a broadcast";
    EXPECT_EQ(udp_mib[udpNoPorts], 2);
    EXPECT_EQ(udp_delete(up), 0);
    EXPECT_EQ(udp_delete(up), -1);
}

TEST_F(Inet, UdpSendComputesChecksumNeverZero) {
    // Two data bytes chosen so that the checksum computes to 0.
    ip_sockaddr local{A_ADDR, 5000}, remote{A_PEER, 6000};
    bytes probe = udp_bytes(A_ADDR, A_PEER, 5000, 6000, {0, 0}, false);
    pktbuf seg;
    seg.data = probe.data();
    seg.length = uint16_t(probe.size());
    pseudo_header ph{A_ADDR, A_PEER, 17, 10};
    uint16_t c = inet_checksum(&ph, &seg, 10);
    bytes data = {uint8_t(c >> 8), uint8_t(c)};
    EXPECT_EQ(udp_send(&local, &remote, 0, 0, pkt_from_bytes(data.data(), 2), 0, 0, 0), 10);
    auto out = originated();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(get16(&out[0][26]), 0xffff);
}

TEST_F(Inet, IcmpErrorsNeverAboutErrorsOrLaterFragments) {
    ip_header h = hdr(A_PEER, B_HOST, IPPROTO_ICMP);
    bytes unreach(8, 0);
    unreach[0] = ICMP_DEST_UNREACH;
    pktbuf* d = pkt_from_bytes(unreach.data(), 8);
    EXPECT_EQ(icmp_send_error(&h, d, ICMP_TIME_EXCEED, 0, 0), -1);
    pkt_free(d);
    ip_header f = hdr(A_PEER, B_HOST, 17);
    f.offset = 1480;
    d = pkt_from_bytes(unreach.data(), 8);
    EXPECT_EQ(icmp_send_error(&f, d, ICMP_TIME_EXCEED, 0, 0), -1);
    pkt_free(d);
    ip_header small = hdr(A_PEER, B_HOST, 17);
    d = pkt_from_bytes("abc", 3);
    EXPECT_EQ(icmp_send_error(&small, d, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0), 0);
    pkt_free(d);
    auto out = originated();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), 20u + 8 + 20 + 3) << "all of a short datagram's data returns";
}

TEST_F(Inet, UnknownProtocolDrawsProtocolUnreachable) {
    ip_route_datagram(&a, datagram(hdr(A_PEER, A_ADDR, 99), bytes(8, 0)), 0);
    auto out = originated();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][21], ICMP_PROT_UNREACH);
    EXPECT_EQ(ip_mib[ipInUnknownProtos], 1);
}

TEST_F(Inet, NoRouteDrawsHostUnreachable) {
    ip_route_datagram(&a, datagram(hdr(A_PEER, 0x08080808, 17), bytes(8, 0)), 0);
    auto out = originated();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][21], ICMP_HOST_UNREACH);
    EXPECT_EQ(ip_mib[ipOutNoRoutes], 1);
}

TEST_F(Inet, HostsHeardReplaceTheOldest) {
    a.flags |= IF_IP_HPORT;
    ip_max_heard = 16;
    for (ip_addr h = 1; h <= 17; h++)
        ip_route_datagram(&a, datagram(hdr((A_ADDR & 0xffffff00) | (h + 10), A_ADDR, 250), {}), 0);
    int n = 0;
    bool first_gone = true;
    for (ip_heard_entry* hp = ip_heard_list; hp; hp = hp->next) {
        n++;
        if (hp->addr == ((A_ADDR & 0xffffff00) | 11)) first_gone = false;
    }
    EXPECT_EQ(n, 16);
    EXPECT_TRUE(first_gone);
    EXPECT_EQ(ip_heard_list->addr, (A_ADDR & 0xffffff00) | 27);
    a.flags = 0;
    originated();
}

// ---- ARP ------------------------------------------------------------------------

namespace {
std::vector<bytes> link_out;
std::vector<uint16_t> link_type;
int capture_output(iface*, const uint8_t* dest, const uint8_t*, uint16_t type, pktbuf* bp) {
    bytes f(dest, dest + 6);
    bytes d = to_bytes(bp);
    f.insert(f.end(), d.begin(), d.end());
    link_out.push_back(f);
    link_type.push_back(type);
    pkt_free(bp);
    return 0;
}
pktbuf* arp_pkt(uint16_t op, const uint8_t* shw, ip_addr sip, ip_addr tip, uint8_t hwalen = 6) {
    arp_packet p;
    p.hardware = ARP_ETHER;
    p.protocol = 0x0800;
    p.hwalen = hwalen;
    p.prolen = 4;
    p.opcode = op;
    memcpy(p.shwaddr, shw, 6);
    p.sprotaddr = sip;
    p.tprotaddr = tip;
    uint8_t buf[64] = {};
    unsigned n = hwalen <= 16 ? arp_emit(p, buf) : 8 + 2 * hwalen + 8u;
    if (hwalen > 16) { put16(buf, 1); put16(buf + 2, 0x800); buf[4] = hwalen; buf[5] = 4; put16(buf + 6, op); }
    return pkt_from_bytes(buf, n);
}
const uint8_t peer_hw[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
}

TEST_F(Inet, ArpAnswersRequestsForOurAddressAndLearnsTheAsker) {
    link_out.clear();
    link_type.clear();
    a.output = capture_output;
    arp_input(&a, arp_pkt(ARP_REQUEST, peer_hw, A_PEER, A_ADDR));
    ASSERT_EQ(link_out.size(), 1u);
    EXPECT_EQ(link_type[0], 0x0806);
    EXPECT_TRUE(std::equal(peer_hw, peer_hw + 6, link_out[0].begin())) << "sent to the asker";
    arp_packet r;
    arp_parse(std::span<const uint8_t>(link_out[0].data() + 6, link_out[0].size() - 6), &r);
    EXPECT_EQ(r.opcode, ARP_REPLY);
    EXPECT_EQ(r.sprotaddr, A_ADDR);
    EXPECT_EQ(r.tprotaddr, A_PEER);
    EXPECT_EQ(0, memcmp(r.shwaddr, ahw, 6));
    arp_entry* ap = arp_lookup(ARP_ETHER, A_PEER, &a);
    ASSERT_TRUE(ap);
    EXPECT_EQ(ap->state, ARP_VALID);
    EXPECT_EQ(arp_stats.inreq, 1);
    a.output = nullptr;
}

// Requests for our address from 20 000 senders: each is answered, but only
// senders on the interface's network are learnt, and never more than the
// table's bound; permanent entries are never what makes room.
TEST_F(Inet, ArpFloodIsAnsweredButLearntOnlyOnLinkAndWithinTheBound) {
    link_out.clear();
    a.output = capture_output;
    a.flags |= IF_ARP_EAVES;
    uint8_t perm_hw[6] = {2, 9, 9, 9, 9, 9};
    arp_entry* perm = arp_add(A_PEER + 1, ARP_ETHER, perm_hw, 0, &a);
    timer_stop(&perm->t);
    perm->t.duration = 0;
    int16_t saved = arp_max_entries;
    ASSERT_GT(ARP_MAX_ENTRIES_DEFAULT, 0);
    arp_max_entries = 64;
    uint32_t before = 0;
    for (uint32_t i = 0; i < 20000; i++) {
        uint8_t hw[6] = {2, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 1};
        ip_addr sender = (i & 1) ? 0x0a000000 + i : (A_ADDR & 0xffffff00) | (2 + i % 250);
        arp_input(&a, arp_pkt(ARP_REQUEST, hw, sender, A_ADDR));
        if (i == 1000) before = mem_available();
    }
    EXPECT_EQ(link_out.size(), 20000u) << "every request answered";
    int learnt = 0, off_link = 0;
    for (arp_entry* head : arp_table)
        for (arp_entry* ap = head; ap; ap = ap->next) {
            learnt++;
            if ((ap->addr & 0xffffff00) != (A_ADDR & 0xffffff00)) off_link++;
        }
    EXPECT_EQ(learnt, 64);
    EXPECT_EQ(off_link, 0);
    EXPECT_EQ(arp_lookup(ARP_ETHER, A_PEER + 1, &a), perm);
    EXPECT_GE(mem_available() + 1024, before) << "memory flat under the flood";
    arp_max_entries = saved;
    a.flags &= ~IF_ARP_EAVES;
    a.output = nullptr;
    link_out.clear();
    link_type.clear();
}

TEST_F(Inet, ArpBadPacketsCountedAndDropped) {
    a.output = capture_output;
    link_out.clear();
    arp_input(&a, arp_pkt(ARP_REQUEST, peer_hw, A_PEER, A_ADDR, 17));
    EXPECT_EQ(arp_stats.badlen, 1);
    arp_input(&a, arp_pkt(ARP_REQUEST, peer_hw, 0, A_ADDR));
    arp_input(&a, arp_pkt(ARP_REQUEST, ether_bcast, A_PEER, A_ADDR));
    EXPECT_EQ(arp_stats.badaddr, 2);
    // A reply nobody asked for, about a host we do not talk to: nothing learnt.
    arp_input(&a, arp_pkt(ARP_REPLY, peer_hw, A_PEER + 5, A_PEER + 6));
    EXPECT_EQ(arp_lookup(ARP_ETHER, A_PEER + 5, &a), nullptr);
    EXPECT_TRUE(link_out.empty());
    a.output = nullptr;
}

TEST_F(Inet, ArpQueueOverflowQuenchesAndPermanentEntriesStay) {
    a.output = capture_output;
    link_out.clear();
    arp_maxq = 5;
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(arp_resolve(&a, ARP_ETHER, A_PEER, datagram(hdr(B_HOST, A_PEER, 17), bytes(8, 1))), nullptr);
    arp_entry* ap = arp_lookup(ARP_ETHER, A_PEER, &a);
    ASSERT_TRUE(ap);
    EXPECT_EQ(queue_length(ap->pending), 6u);
    EXPECT_EQ(link_out.size(), 1u) << "one broadcast request";
    auto q = originated();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0][20], ICMP_QUENCH);

    // The reply releases the queue to routing.
    sent[0].clear();
    arp_input(&a, arp_pkt(ARP_REPLY, peer_hw, A_PEER, A_ADDR));
    EXPECT_EQ(ap->state, ARP_VALID);
    EXPECT_EQ(queue_length(ap->pending), 0u);
    EXPECT_EQ(sent[0].size(), 6u);

    // Hand-made entries never expire and are not overwritten.
    const uint8_t fixed[6] = {0x02, 9, 9, 9, 9, 9};
    arp_entry* pe = arp_add(A_PEER + 1, ARP_ETHER, fixed, 1, &a);
    timer_stop(&pe->t);
    pe->t.duration = 0;
    arp_input(&a, arp_pkt(ARP_REQUEST, peer_hw, A_PEER + 1, A_ADDR));
    EXPECT_EQ(0, memcmp(pe->hw_addr, fixed, 6));
    // Published: a request for it is answered with its address.
    link_out.clear();
    arp_input(&a, arp_pkt(ARP_REQUEST, peer_hw, A_PEER, A_PEER + 1));
    ASSERT_EQ(link_out.size(), 1u);
    arp_packet r;
    arp_parse(std::span<const uint8_t>(link_out[0].data() + 6, link_out[0].size() - 6), &r);
    EXPECT_EQ(0, memcmp(r.shwaddr, fixed, 6));
    a.output = nullptr;
}

TEST_F(Inet, OptionsRecordRouteSourceRouteAndBadOptions) {
    // Record route with one free slot: the address of the way out is stored.
    ip_header rr = hdr(A_PEER, B_HOST, 17);
    const uint8_t rr_opt[8] = {7, 7, 4, 0, 0, 0, 0, 0};
    memcpy(rr.options, rr_opt, 8);
    rr.optlen = 8;
    ip_route_datagram(&a, datagram(rr, bytes(8, 3)), 0);
    ASSERT_EQ(sent[1].size(), 1u);
    const bytes& f = sent[1][0].data;
    EXPECT_EQ(cksum_bytes(std::span<const uint8_t>(f.data(), 28)), 0) << "checksum recomputed";
    EXPECT_EQ(get32(&f[23]), B_ADDR);
    EXPECT_EQ(f[22], 8) << "pointer moved past the slot";

    // Loose source route through us: the next address becomes the destination.
    sent[1].clear();
    ip_header ls = hdr(A_PEER, A_ADDR, 17);
    const uint8_t ls_opt[8] = {0x83, 7, 4, 0xc6, 0x33, 0x64, 0x09, 0};
    memcpy(ls.options, ls_opt, 8);
    ls.optlen = 8;
    ip_route_datagram(&a, datagram(ls, bytes(8, 3)), 0);
    ASSERT_EQ(sent[1].size(), 1u);
    ip_header out = parse(sent[1][0].data);
    EXPECT_EQ(out.dest, B_HOST);
    EXPECT_EQ(get32(&out.options[3]), B_ADDR) << "our address recorded in its place";

    // A length byte past the options: parameter problem pointing at it.
    ip_header bad = hdr(A_PEER, B_HOST, 17);
    const uint8_t bad_opt[4] = {0x44, 12, 5, 0};
    memcpy(bad.options, bad_opt, 4);
    bad.optlen = 4;
    originated();
    EXPECT_EQ(ip_route_datagram(&a, datagram(bad, bytes(8, 3)), 0), -1);
    auto q = originated();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0][20], ICMP_PARAM_PROB);
    EXPECT_EQ(q[0][24], 20) << "pointer: the option's place in the header";
    // Not about a link broadcast.
    EXPECT_EQ(ip_route_datagram(&a, datagram(bad, bytes(8, 3)), 1), -1);
    EXPECT_TRUE(originated().empty());
}

TEST_F(Inet, LowMemorySourceQuenchOrSilentDrop) {
    int32_t saved = mem_threshold;
    mem_threshold = INT32_MAX;   // free memory is always below it
    ip_route_datagram(&a, datagram(hdr(A_PEER, B_HOST, 17), bytes(8, 1)), 0);
    EXPECT_EQ(sent[1].size(), 1u) << "quenched, but still forwarded";
    auto q = originated();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0][20], ICMP_QUENCH);
    quench_flag = 0;
    EXPECT_EQ(ip_route_datagram(&a, datagram(hdr(A_PEER, B_HOST, 17), bytes(8, 1)), 0), -1);
    EXPECT_EQ(sent[1].size(), 1u) << "dropped without a word";
    EXPECT_TRUE(originated().empty());
    // A link broadcast is never quenched nor dropped for it.
    ip_route_datagram(&a, datagram(hdr(A_PEER, A_ADDR | 0xff, 17), bytes(8, 1)), 1);
    EXPECT_TRUE(originated().empty());
    quench_flag = 1;
    mem_threshold = saved;
}

TEST_F(Inet, ArpOverAx25ReplySetsTheEndOfAddressBit) {
    uint8_t mycall[7] = {'N' << 1, '0' << 1, 'D' << 1, 'R' << 1, 'X' << 1, ' ' << 1, 0x62};
    uint8_t peer[7] = {'N' << 1, '0' << 1, 'P' << 1, 'E' << 1, 'E' << 1, 'R' << 1, 0x60};
    a.hwaddr = mycall;
    a.output = capture_output;
    link_out.clear();
    link_type.clear();
    arp_packet rq;
    rq.hardware = ARP_AX25;
    rq.protocol = 0x00cc;
    rq.hwalen = 7;
    rq.prolen = 4;
    rq.opcode = ARP_REQUEST;
    memcpy(rq.shwaddr, peer, 7);
    rq.sprotaddr = A_PEER;
    rq.tprotaddr = A_ADDR;
    uint8_t buf[64];
    unsigned n = arp_emit(rq, buf);
    arp_input(&a, pkt_from_bytes(buf, n));
    ASSERT_EQ(link_out.size(), 1u);
    EXPECT_EQ(link_type[0], 0x00cd);
    arp_packet r;
    arp_parse(std::span<const uint8_t>(link_out[0].data() + 6, link_out[0].size() - 6), &r);
    EXPECT_EQ(r.opcode, ARP_REPLY);
    EXPECT_EQ(0, memcmp(r.thwaddr, peer, 6));
    EXPECT_EQ(r.thwaddr[6], 0x61) << "end-of-address bit set on the requester's address";
    EXPECT_EQ(0, memcmp(r.shwaddr, mycall, 7));
    a.hwaddr = ahw;
    a.output = nullptr;
}

namespace {

// An acknowledgement of `len` bytes, header included, from port 40000 to
// 4321, where nobody listens; its checksum left for the caller.
bytes ack_to_port_4321(unsigned len) {
    bytes seg(len, 0);
    put16(&seg[0], 40000);
    put16(&seg[2], 4321);
    put32(&seg[4], 1000);
    put32(&seg[8], 2000);
    seg[12] = 5 << 4;
    seg[13] = 0x10;
    put16(&seg[14], 4096);
    return seg;
}

} // namespace

TEST_F(Inet, TcpChecksumIsSkippedOnlyForWholeDatagramsTheDriverVouchedFor) {
    // An acknowledgement with 16 bytes of data for a port nobody listens
    // on: accepted, it is answered with a reset; with a bad checksum it is
    // counted as an error and dropped.
    bytes seg = ack_to_port_4321(36);
    for (unsigned i = 20; i < 36; i++) seg[i] = uint8_t(i);
    bytes ph(12);
    put32(&ph[0], A_PEER);
    put32(&ph[4], A_ADDR);
    ph[9] = 6;
    put16(&ph[10], uint16_t(seg.size()));
    uint32_t sum = 0;
    for (const bytes* b : {&ph, &seg})
        for (size_t i = 0; i < b->size(); i += 2) sum += uint32_t((*b)[i] << 8 | (*b)[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    put16(&seg[16], uint16_t(~sum));
    bytes bad = seg;
    bad[30] ^= 0x40;   // corrupted on the way: the checksum no longer holds

    struct row { const char* what; const bytes* tcp; bool vouched, fragmented, accepted; };
    const row rows[] = {
        {"good checksum", &seg, false, false, true},
        {"bad checksum", &bad, false, false, false},
        {"bad checksum the driver vouched for", &bad, true, false, true},
        {"bad checksum, vouched-for fragments", &bad, true, true, false},
        {"good checksum, vouched-for fragments", &seg, true, true, true},
    };
    for (const row& r : rows) {
        uint32_t errs = tcp_mib[tcpInErrs].value, rsts = tcp_mib[tcpOutRsts].value;
        ip_header h = hdr(A_PEER, A_ADDR, 6);
        if (!r.fragmented) {
            pktbuf* bp = datagram(h, *r.tcp);
            if (r.vouched) bp->flags |= PKT_CSUM_OK;
            ip_route_datagram(&a, bp, 0);
        } else {
            for (unsigned off : {0u, 24u}) {
                ip_header f = h;
                f.offset = uint16_t(off);
                f.mf = off == 0;
                bytes part(r.tcp->begin() + off, off == 0 ? r.tcp->begin() + 24 : r.tcp->end());
                pktbuf* bp = datagram(f, part);
                bp->flags |= PKT_CSUM_OK;
                ip_route_datagram(&a, bp, 0);
            }
        }
        EXPECT_EQ(tcp_mib[tcpInErrs].value - errs, r.accepted ? 0u : 1u) << r.what;
        EXPECT_EQ(tcp_mib[tcpOutRsts].value - rsts, r.accepted ? 1u : 0u) << r.what;
        originated();
        sent[0].clear();
    }
}

namespace {

// Whether a TCP segment between src and dst has a whole checksum.
bool tcp_sum_ok(ip_addr src, ip_addr dst, const uint8_t* t, size_t n) {
    uint32_t sum = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + 6 + uint32_t(n);
    for (size_t i = 0; i < n; i += 2) sum += uint32_t(t[i] << 8 | (i + 1 < n ? t[i + 1] : 0));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum == 0xffff;
}

// The same for the TCP part of a datagram (IP header first).
bool tcp_sum_whole(const bytes& dg) {
    ip_header h = parse(dg);
    return tcp_sum_ok(h.source, h.dest, dg.data() + h.hlen(), dg.size() - h.hlen());
}

} // namespace

TEST_F(Inet, PartialTcpChecksumIsFinishedWhereTheDatagramCannotKeepIt) {
    // A segment as the host's kernel hands it over, or as our TCP leaves it
    // for an offloading driver: the checksum field holds the pseudo header's
    // sum.  An odd length, so that the last byte's place in its word counts.
    bytes seg = ack_to_port_4321(37);
    for (unsigned i = 20; i < seg.size(); i++) seg[i] = uint8_t(i * 13);
    auto partial = [&](ip_addr src, ip_addr dst, uint8_t flags) {
        bytes t = seg;
        put16(&t[16], tcp_csum_pseudo(src, dst, uint16_t(t.size())));
        pktbuf* bp = datagram(hdr(src, dst, 6), t);
        bp->flags |= flags;
        return bp;
    };

    // Forwarded: finished for a driver that cannot leave it to the host,
    // kept for one that can, finished again when it must be fragmented.
    ip_route_datagram(&a, partial(A_PEER, B_HOST, PKT_CSUM_OK | PKT_CSUM_PARTIAL), 0);
    ASSERT_EQ(sent[1].size(), 1u);
    EXPECT_TRUE(tcp_sum_whole(sent[1][0].data)) << "to a plain interface";
    b.csum_offload = true;
    ip_route_datagram(&a, partial(A_PEER, B_HOST, PKT_CSUM_OK | PKT_CSUM_PARTIAL), 0);
    ASSERT_EQ(sent[1].size(), 2u);
    EXPECT_EQ(get16(&sent[1][1].data[20 + 16]), tcp_csum_pseudo(A_PEER, B_HOST, uint16_t(seg.size())))
        << "left for the host";
    b.mtu = 20 + 24;
    ip_route_datagram(&a, partial(A_PEER, B_HOST, PKT_CSUM_OK | PKT_CSUM_PARTIAL), 0);
    ASSERT_EQ(sent[1].size(), 4u) << "two fragments";
    bytes joined;
    for (size_t i : {2u, 3u}) joined.insert(joined.end(), sent[1][i].data.begin() + 20, sent[1][i].data.end());
    ASSERT_EQ(joined.size(), seg.size());
    EXPECT_TRUE(tcp_sum_ok(A_PEER, B_HOST, joined.data(), joined.size())) << "fragments carry the whole checksum";

    // For us: a vouched-for segment is taken as it is; our own (not vouched
    // for, come back through loopback) is finished and taken; a raw
    // endpoint's copy is whole.
    raw_ip_endpoint* raw = nullptr;
    struct row { const char* what; uint8_t flags; bool raw; };
    const row rows[] = {
        {"from the host", PKT_CSUM_OK | PKT_CSUM_PARTIAL, false},
        {"our own", PKT_CSUM_PARTIAL, false},
        {"with a raw endpoint", PKT_CSUM_OK | PKT_CSUM_PARTIAL, true},
    };
    for (const row& r : rows) {
        if (r.raw) raw = raw_ip_open(6, nullptr);
        uint32_t errs = tcp_mib[tcpInErrs].value, rsts = tcp_mib[tcpOutRsts].value;
        ip_route_datagram(&a, partial(A_PEER, A_ADDR, r.flags), 0);
        EXPECT_EQ(tcp_mib[tcpInErrs].value, errs) << r.what;
        EXPECT_EQ(tcp_mib[tcpOutRsts].value - rsts, 1u) << r.what << ": answered with a reset";
        if (raw) {
            pktbuf* copy = queue_get(&raw->rcvq);
            ASSERT_NE(copy, nullptr);
            EXPECT_TRUE(tcp_sum_whole(to_bytes(copy))) << r.what;
            pkt_free(copy);
            raw_ip_close(raw);
        }
        originated();
    }
}

TEST(PktFlags, APooledSegmentComesBackWithoutTheLastFramesAssurance) {
    // Pool buffers are reused frame after frame: a vouched-for frame must
    // not leave its flag to the next one, which may be any frame at all.
    ibuf_refill();
    for (int round = 0; round < 3; round++) {
        int s = interrupts_off();
        pktbuf* bp = pktbuf_alloc(100);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(bp->flags, 0) << "round " << round;
        bp->flags |= PKT_CSUM_OK;
        pktbuf_free(bp);                        // at interrupt time: back to the pool
        interrupts_restore(s);
    }
    pktbuf* heap = pktbuf_alloc(100);           // and from the heap
    EXPECT_EQ(heap->flags, 0);
    pktbuf* dup = nullptr;
    heap->flags |= PKT_CSUM_OK;
    heap->length = 10;
    ASSERT_EQ(pkt_dup(&dup, heap, 0, 10), 10u);
    EXPECT_EQ(dup->flags, 0) << "a copy is no longer what the driver filled";
    pkt_free(dup);
    pkt_free(heap);
    ibuf_refill();
}
