#include <gtest/gtest.h>
#include <vector>
#include "inet/ip_addr.h"
#include "inet/tcp_hdr.h"
#include "kernel/pktbuf.h"

namespace drx {
namespace {

// A SYN as Linux sends it, with the usual option set.
const std::vector<uint8_t> linux_syn = {
    0xc3, 0x50,             // source port 50000
    0x00, 0x17,             // destination port 23
    0x12, 0x34, 0x56, 0x78, // sequence
    0x00, 0x00, 0x00, 0x00, // acknowledgement
    0xa0,                   // header length 40
    0x02,                   // SYN
    0xfa, 0xf0,             // window 64240
    0x00, 0x00,             // checksum
    0x00, 0x00,             // urgent pointer
    0x02, 0x04, 0x05, 0xb4, // MSS 1460
    0x04, 0x02,             // SACK permitted
    0x08, 0x0a, 0, 0, 0, 1, 0, 0, 0, 0,   // timestamps
    0x01,                   // no-op
    0x03, 0x03, 0x07,       // window scale 7
};

TEST(TcpCodec, ParsesLinuxSynAndWritesItBackUnchanged) {
    tcp_header h;
    ASSERT_EQ(tcp_header_parse(linux_syn, &h), 40);
    EXPECT_EQ(h.source, 50000);
    EXPECT_EQ(h.dest, 23);
    EXPECT_EQ(h.seq, 0x12345678u);
    EXPECT_EQ(h.flags, TCP_SYN);
    EXPECT_EQ(h.wnd, 64240);
    EXPECT_EQ(h.mss, 1460);
    EXPECT_EQ(h.optlen, 20);
    std::vector<uint8_t> out(60);
    ASSERT_EQ(tcp_header_emit(h, out), 40);
    out.resize(40);
    EXPECT_EQ(out, linux_syn);
}

TEST(TcpCodec, MssAloneIsWrittenAsOneFourByteOption) {
    tcp_header h;
    h.source = 1024;
    h.dest = 7;
    h.flags = TCP_SYN | TCP_ACK;
    h.mss = 536;
    std::vector<uint8_t> out(60);
    ASSERT_EQ(tcp_header_emit(h, out), 24);
    EXPECT_EQ(out[12], 0x60);
    EXPECT_EQ(out[13], 0x12);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 20, out.begin() + 24),
              (std::vector<uint8_t>{0x02, 0x04, 0x02, 0x18}));
}

TEST(TcpCodec, RefusesShortAndInconsistentHeaders) {
    struct row { const char* what; std::vector<uint8_t> seg; int expect; };
    std::vector<uint8_t> base(linux_syn.begin(), linux_syn.begin() + 20);
    base[12] = 0x50;
    auto with = [&](unsigned at, uint8_t v) { auto s = base; s[at] = v; return s; };
    std::vector<uint8_t> opt_zero_len = linux_syn;    // option length 0 must not loop
    opt_zero_len[21] = 0;
    const row rows[] = {
        {"19 bytes", std::vector<uint8_t>(base.begin(), base.begin() + 19), -1},
        {"header length 16", with(12, 0x40), -1},
        {"header length 60, 20 present", with(12, 0xf0), -1},
        {"options cut short", std::vector<uint8_t>(linux_syn.begin(), linux_syn.begin() + 30), -1},
        {"plain 20 bytes", base, 20},
        {"zero option length", opt_zero_len, 40},
    };
    for (const row& r : rows) {
        tcp_header h;
        EXPECT_EQ(tcp_header_parse(r.seg, &h), r.expect) << r.what;
    }
}

TEST(TcpCodec, ChainFormCarriesAValidChecksum) {
    tcp_header h;
    h.source = 4000;
    h.dest = 9;
    h.seq = 77;
    h.ack = 99;
    h.flags = TCP_ACK | TCP_PSH;
    h.wnd = 2048;
    const char text[] = "hello, world";
    pktbuf* data = pkt_from_bytes(text, 12);
    pseudo_header ph{0x0a000001, 0x0a000002, 6, 32};
    pktbuf* seg = tcp_header_put(h, data, &ph);
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(pkt_length(seg), 32);
    EXPECT_EQ(inet_checksum(&ph, seg, 32), 0);
    tcp_header back;
    ASSERT_EQ(tcp_header_get(&back, &seg), 20);
    EXPECT_EQ(back.seq, 77u);
    EXPECT_EQ(back.ack, 99u);
    EXPECT_EQ(back.flags, TCP_ACK | TCP_PSH);
    EXPECT_EQ(pkt_length(seg), 12);
    pkt_free(seg);
}

} // namespace
} // namespace drx
