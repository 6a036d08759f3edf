// Wire codecs of the internet layer, checked against real packets (built by
// an independent stack) decoded and encoded again byte for byte.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "drivers/enet_hdr.h"
#include "inet/arp_hdr.h"
#include "inet/icmp_hdr.h"
#include "inet/ip_addr.h"
#include "inet/ip_hdr.h"
#include "inet/udp_hdr.h"
#include "sockets/socket.h"

using namespace drx;

namespace {

// 192.0.2.1 -> 192.0.2.2, DF, TTL 64, ICMP echo request id 1234 seq 7, "abcd".
const uint8_t echo_request[] = {
    0x45, 0x00, 0x00, 0x20,   // v4, hlen 5; tos 0; total length 32
    0x12, 0x34, 0x40, 0x00,   // id 0x1234; DF, offset 0
    0x40, 0x01, 0xa4, 0xa5,   // ttl 64, protocol ICMP, header checksum
    0xc0, 0x00, 0x02, 0x01,   // source
    0xc0, 0x00, 0x02, 0x02,   // destination
    0x08, 0x00, 0x2e, 0x60,   // type 8 code 0, ICMP checksum
    0x04, 0xd2, 0x00, 0x07,   // id 1234, seq 7
    0x61, 0x62, 0x63, 0x64,   // "abcd"
};

// UDP 1024 -> 7 with "hi".
const uint8_t udp_datagram[] = {
    0x45, 0x00, 0x00, 0x1e, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0xf6, 0xca,
    0xc0, 0x00, 0x02, 0x01, 0xc0, 0x00, 0x02, 0x02,
    0x04, 0x00, 0x00, 0x07,   // ports 1024 -> 7
    0x00, 0x0a, 0x0f, 0x66,   // length 10, checksum
    0x68, 0x69,               // "hi"
};

// A middle fragment: MF set, offset 185 * 8 = 1480.
const uint8_t fragment[] = {
    0x45, 0x00, 0x00, 0x1c, 0x00, 0x99,
    0x20, 0xb9,               // MF | 185
    0x40, 0x01, 0xd5, 0x8b, 0xc0, 0x00, 0x02, 0x01, 0xc0, 0x00, 0x02, 0x02,
    0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78,
};

// Header of 28 bytes: a record-route option with room for one address.
const uint8_t with_options[] = {
    0x47, 0x00, 0x00, 0x24, 0x00, 0x02, 0x00, 0x00, 0x40, 0x01, 0xe9, 0xcc,
    0xc0, 0x00, 0x02, 0x01, 0xc0, 0x00, 0x02, 0x02,
    0x07, 0x07, 0x04,         // record route, length 7, pointer 4
    0x00, 0x00, 0x00, 0x00,   // the empty slot
    0x00,                     // end of options
    0x08, 0x00, 0xf7, 0xff, 0x00, 0x00, 0x00, 0x00,
};

// Ethernet broadcast carrying an ARP request: who has 192.0.2.2, tell 192.0.2.1.
const uint8_t arp_frame[] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff,   // destination: broadcast
    0x02, 0x00, 0x00, 0x00, 0x00, 0x01,   // source
    0x08, 0x06,                           // type ARP
    0x00, 0x01, 0x08, 0x00,               // hardware Ethernet, protocol IP
    0x06, 0x04, 0x00, 0x01,               // lengths 6 and 4, request
    0x02, 0x00, 0x00, 0x00, 0x00, 0x01,   // sender hardware
    0xc0, 0x00, 0x02, 0x01,               // sender IP
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,   // target hardware (unknown)
    0xc0, 0x00, 0x02, 0x02,               // target IP
};

template <size_t N> std::span<const uint8_t> S(const uint8_t (&a)[N]) { return {a, N}; }

} // namespace

TEST(IpHeader, DecodesAndReencodesRealHeaders) {
    struct row { std::span<const uint8_t> pkt; unsigned hlen; uint16_t id, offset; uint8_t df, mf, proto; };
    const row rows[] = {
        {S(echo_request), 20, 0x1234, 0, 1, 0, 1},
        {S(udp_datagram), 20, 1, 0, 0, 0, 17},
        {S(fragment), 20, 0x99, 1480, 0, 1, 1},
        {S(with_options), 28, 2, 0, 0, 0, 1},
    };
    for (const auto& r : rows) {
        ip_header h;
        ASSERT_EQ(ip_hdr_parse(r.pkt, &h), int(r.hlen));
        EXPECT_EQ(h.version, 4);
        EXPECT_EQ(h.source, 0xc0000201u);
        EXPECT_EQ(h.dest, 0xc0000202u);
        EXPECT_EQ(h.length, r.pkt.size());
        EXPECT_EQ(h.id, r.id);
        EXPECT_EQ(h.offset, r.offset);
        EXPECT_EQ(h.df, r.df);
        EXPECT_EQ(h.mf, r.mf);
        EXPECT_EQ(h.protocol, r.proto);
        EXPECT_EQ(h.ttl, 64);
        EXPECT_EQ(cksum_bytes(r.pkt.first(r.hlen)), 0) << "a received header sums to 0";
        uint8_t out[60];
        ASSERT_EQ(ip_hdr_emit(h, out, false), r.hlen);
        EXPECT_EQ(0, memcmp(out, r.pkt.data(), r.hlen)) << "computed checksum matches the sender's";
        h.checksum = 0xbeef;
        ip_hdr_emit(h, out, true);
        EXPECT_EQ(get16(out + 10), 0xbeef) << "kept checksum is written unchanged";
    }
}

TEST(IpHeader, RejectsMalformedHeaders) {
    ip_header h;
    uint8_t b[sizeof echo_request];
    memcpy(b, echo_request, sizeof b);
    EXPECT_EQ(ip_hdr_parse(std::span<const uint8_t>(b, 19), &h), -1) << "shorter than 20";
    b[0] = 0x44;
    EXPECT_EQ(ip_hdr_parse(b, &h), -1) << "header length 16";
    b[0] = 0x4f;
    EXPECT_EQ(ip_hdr_parse(b, &h), -1) << "options run past the packet";
    EXPECT_EQ(ip_hdr_parse(S(with_options).first(24), &h), -1) << "options cut short";
}

TEST(IcmpHeader, EchoAndErrorArguments) {
    icmp_header h;
    ASSERT_EQ(icmp_hdr_parse(S(echo_request).subspan(20), &h), 0);
    EXPECT_EQ(h.type, ICMP_ECHO);
    EXPECT_EQ(h.id, 1234);
    EXPECT_EQ(h.seq, 7);
    uint8_t out[12];
    ASSERT_EQ(icmp_hdr_emit(h, out), ICMPLEN);
    memcpy(out + 8, "abcd", 4);
    put16(out + 2, cksum_bytes(out));
    EXPECT_EQ(0, memcmp(out, echo_request + 20, 12));

    icmp_header fn;
    fn.type = ICMP_DEST_UNREACH;
    fn.code = ICMP_FRAG_NEEDED;
    fn.mtu = 576;
    icmp_hdr_emit(fn, out);
    const uint8_t want[] = {3, 4, 0, 0, 0, 0, 0x02, 0x40};   // MTU in the last two bytes
    EXPECT_EQ(0, memcmp(out, want, 8));
    icmp_header back;
    icmp_hdr_parse(std::span<const uint8_t>(out, 8), &back);
    EXPECT_EQ(back.mtu, 576);

    icmp_header pp;
    pp.type = ICMP_PARAM_PROB;
    pp.pointer = 20;
    icmp_hdr_emit(pp, out);
    EXPECT_EQ(out[4], 20);
    EXPECT_EQ(icmp_hdr_parse(std::span<const uint8_t>(out, 7), &back), -1);
}

TEST(UdpHeader, RealDatagramAndChecksum) {
    udp_header h;
    ASSERT_EQ(udp_hdr_parse(S(udp_datagram).subspan(20), &h), 0);
    EXPECT_EQ(h.source, 1024);
    EXPECT_EQ(h.dest, 7);
    EXPECT_EQ(h.length, 10);
    EXPECT_EQ(h.checksum, 0x0f66);
    uint8_t out[8];
    udp_hdr_emit(h, out);
    EXPECT_EQ(0, memcmp(out, udp_datagram + 20, 8));

    // The transport checksum over pseudo-header and datagram sums to 0.
    pktbuf seg;
    uint8_t body[10];
    memcpy(body, udp_datagram + 20, 10);
    seg.data = body;
    seg.length = 10;
    pseudo_header ph{0xc0000201, 0xc0000202, 17, 10};
    EXPECT_EQ(inet_checksum(&ph, &seg, 10), 0);
}

TEST(Checksum, OddSegmentsSumLikeOneBuffer) {
    // The echo request split at odd places must sum as if contiguous.
    uint8_t whole[sizeof echo_request];
    memcpy(whole, echo_request, sizeof whole);
    for (unsigned cut1 = 1; cut1 < 31; cut1 += 3) {
        for (unsigned cut2 = cut1 + 1; cut2 < 32; cut2 += 5) {
            pktbuf a, b, c;
            a.data = whole; a.length = uint16_t(cut1); a.next = &b;
            b.data = whole + cut1; b.length = uint16_t(cut2 - cut1); b.next = &c;
            c.data = whole + cut2; c.length = uint16_t(32 - cut2);
            EXPECT_EQ(inet_checksum(nullptr, &a, 20), 0) << cut1 << "," << cut2;
            EXPECT_EQ(inet_checksum(nullptr, &a, 32), cksum_bytes(std::span<const uint8_t>(whole, 32)));
        }
    }
}

TEST(ArpPacket, RequestDecodesAndReencodes) {
    ether_header eh;
    ASSERT_EQ(ether_parse(S(arp_frame), &eh), 0);
    EXPECT_EQ(eh.type, ETHERTYPE_ARP);
    EXPECT_EQ(0, memcmp(eh.dest, ether_bcast, 6));
    arp_packet a;
    ASSERT_EQ(arp_parse(S(arp_frame).subspan(14), &a), 0);
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(a.hardware, 1);
    EXPECT_EQ(a.protocol, 0x0800);
    EXPECT_EQ(a.opcode, 1);
    EXPECT_EQ(a.sprotaddr, 0xc0000201u);
    EXPECT_EQ(a.tprotaddr, 0xc0000202u);
    uint8_t out[64];
    ASSERT_EQ(ether_emit(eh, out), 14u);
    ASSERT_EQ(arp_emit(a, std::span<uint8_t>(out + 14, 50)), 28u);
    EXPECT_EQ(0, memcmp(out, arp_frame, sizeof arp_frame));
}

TEST(ArpPacket, OversizedHardwareLengthIsNotRead) {
    uint8_t b[8 + 2 * 17 + 8] = {0x00, 0x01, 0x08, 0x00, 17, 4, 0x00, 0x01};
    arp_packet a;
    ASSERT_EQ(arp_parse(b, &a), 0);
    EXPECT_EQ(a.hwalen, 17);
    EXPECT_FALSE(a.complete);
    EXPECT_EQ(arp_parse(std::span<const uint8_t>(b, 7), &a), -1);
    // Complete fixed part but addresses missing: not complete either.
    EXPECT_EQ(arp_parse(S(arp_frame).subspan(14, 20), &a), 0);
    EXPECT_FALSE(a.complete);
}

TEST(EthernetAddress, TextBothWays) {
    struct row { const char* text; uint8_t want[6]; };
    const row rows[] = {
        {"02:00:5e:10:00:01", {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01}},
        {"0x2:0:5E:10:0:1", {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01}},
        {"aa:bb", {0xaa, 0xbb, 0, 0, 0, 0}},   // stops at the first number without ':'
    };
    for (const auto& r : rows) {
        uint8_t a[6];
        ASSERT_EQ(enet_scan(a, r.text), 0);
        EXPECT_EQ(0, memcmp(a, r.want, 6)) << r.text;
    }
    char buf[18];
    EXPECT_STREQ(enet_format(buf, rows[0].want), "02:00:5e:10:00:01");
}

TEST(AddressText, ReadingAndPrinting) {
    struct row { const char* text; ip_addr want; bool valid; };
    const row rows[] = {
        {"192.0.2.1", 0xc0000201, true},
        {"44", 0x2c000000, true},           // missing parts are 0
        {"44.131", 0x2c830000, true},
        {"[10.0.0.1]", 0x0a000001, false},  // non-digits before a part are skipped
        {"300.1.1.1", 0, false},            // no wrapping into another address
        {"host.example", 0, false},
        {"", 0, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(inet_aton(r.text), r.want) << r.text;
        EXPECT_EQ(inet_valid(r.text), r.valid) << r.text;
    }
    EXPECT_EQ(inet_aton(nullptr), 0u);
    EXPECT_STREQ(inet_ntoa(0xc0000201), "192.0.2.1");
    EXPECT_EQ(hex_to_long("ffffff00"), int32_t(0xffffff00));
    EXPECT_EQ(hex_to_long("0xffffff00"), int32_t(0xffffff00));
    EXPECT_EQ(hex_to_long("ff.00"), 0xff);

    sockaddr_in sa{};
    sa.family = AF_INET;
    sa.addr = 0xc0000201;
    sa.port = 25;
    EXPECT_STREQ(sockaddr_text(reinterpret_cast<sockaddr*>(&sa)), "192.0.2.1:smtp");
    sa.port = 4000;
    EXPECT_STREQ(sockaddr_text(reinterpret_cast<sockaddr*>(&sa)), "192.0.2.1:4000");
}
