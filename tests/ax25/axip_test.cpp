// AX.25 over UDP/IP: the datagram codec and what the receive side does with
// a datagram (CRC, strangers, learning of NAT'd peers, the table's bound).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ax25/ax25_addr.h"
#include "ax25/axip.h"
#include "ax25/axip_codec.h"
#include "drivers/iface.h"
#include "kernel/pktbuf.h"
#include "support/kernel_env.h"

using namespace drx;
using bytes = std::vector<uint8_t>;

namespace {

bytes frame(const char* dest, const char* src, uint8_t control = AX_UI, const char* info = "") {
    ax25_header h;
    ax25_parse_call(&h.dest, dest);
    ax25_parse_call(&h.source, src);
    h.cmdrsp = AX_COMMAND;
    bytes out(AX25_MAX_HEADER + 2 + strlen(info) + 2);
    int n = ax25_header_encode(h, {out.data(), out.size()});
    out[size_t(n)] = control;
    out[size_t(n) + 1] = PID_NO_L3;
    memcpy(out.data() + n + 2, info, strlen(info));
    out.resize(size_t(n) + 2 + strlen(info));
    return out;
}

bytes sealed(bytes f) {
    f.resize(f.size() + 2);
    axip_seal(f.data(), unsigned(f.size() - 2));
    return f;
}

TEST(AxipCodec, CrcIsTheHdlcFrameCheck) {
    // The CRC-16/X.25 check value, the FCS of HDLC and AX.25 on the air.
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(axip_crc(text), 0x906E);
    bytes f = sealed(frame("N0B", "N0A"));
    // Sent low byte first: the CRC over frame and CRC is the magic residue.
    uint16_t fcs = uint16_t(f[f.size() - 2] | f[f.size() - 1] << 8);
    EXPECT_EQ(fcs, axip_crc({f.data(), f.size() - 2}));
}

TEST(AxipCodec, VerdictsForDamagedDatagrams) {
    bytes good = sealed(frame("N0B-3", "N0A", AX_UI, "hello"));
    bytes flipped = good;
    flipped[16] ^= 0x01;
    bytes no_end = good;   // no address ever carries the extension bit
    for (int i = 0; i < 14; i++) no_end[size_t(i)] &= 0xfe;
    no_end.resize(no_end.size() - 2);
    no_end = sealed(no_end);
    struct row { const char* what; bytes d; axip_verdict want; };
    const row rows[] = {
        {"good", good, axip_verdict::ok},
        {"empty", {}, axip_verdict::too_short},
        {"CRC only", {0x12, 0x34}, axip_verdict::too_short},
        {"one bit flipped", flipped, axip_verdict::bad_crc},
        {"cut short", bytes(good.begin(), good.end() - 3), axip_verdict::bad_crc},
        {"address field never ends", no_end, axip_verdict::bad_header},
    };
    for (const row& r : rows) EXPECT_EQ(axip_decode({r.d.data(), r.d.size()}).verdict, r.want) << r.what;
    axip_decoded d = axip_decode({good.data(), good.size()});
    EXPECT_EQ(d.frame_len, good.size() - 2);
    char c[12];
    EXPECT_STREQ(ax25_format_call(c, d.hdr.dest), "N0B-3");
}

TEST(AxipCodec, NextHopIsTheFirstUnrepeatedDigipeater) {
    ax25_header h;
    ax25_parse_call(&h.dest, "N0B");
    ax25_parse_call(&h.digis[0], "DIGI1");
    ax25_parse_call(&h.digis[1], "DIGI2");
    h.ndigis = 2;
    char c[12];
    h.nextdigi = 0;
    EXPECT_STREQ(ax25_format_call(c, axip_next_hop(h)), "DIGI1");
    h.nextdigi = 1;
    EXPECT_STREQ(ax25_format_call(c, axip_next_hop(h)), "DIGI2");
    h.nextdigi = 2;
    EXPECT_STREQ(ax25_format_call(c, axip_next_hop(h)), "N0B");
}

class AxipInput : public ::testing::Test {
protected:
    iface ifp;
    axip_slot s;
    void SetUp() override {
        test::kernel_up();
        queue_free(&net_input_queue);
        ifp.name = const_cast<char*>("ax9");
        s.ifp = &ifp;
    }
    void TearDown() override {
        queue_free(&net_input_queue);
        for (axip_entry& e : s.entries) timer_stop(&e.keepalive);
    }
    void feed(const bytes& d, uint32_t host, uint16_t port) {
        axip_input(&s, d.data(), unsigned(d.size()), host, port);
    }
    unsigned queued() { return queue_length(net_input_queue); }
};

TEST_F(AxipInput, StrangersRefusedUnlessAccepted) {
    bytes d = sealed(frame("N0ME", "N0X"));
    feed(d, 0xc0000209, 4000);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(s.unknown_senders, 1u);
    s.refuse_strangers = false;
    feed(d, 0xc0000209, 4000);
    EXPECT_EQ(queued(), 1u);
    // Accepted strangers are remembered, so they can be answered.
    ASSERT_TRUE(s.entries[0].used);
    EXPECT_TRUE(s.entries[0].learned);
    EXPECT_EQ(s.entries[0].host, 0xc0000209u);
    EXPECT_EQ(s.entries[0].port, 4000);
}

TEST_F(AxipInput, KnownSenderAcceptedAndBadCrcCounted) {
    ASSERT_EQ(axip_add(&s, "N0PEER", 0xc0000202, 10093, false, 0), 0);
    bytes d = sealed(frame("N0ME", "N0PEER", AX_UI, "x"));
    feed(d, 0xc0000202, 10093);
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(s.entries[0].frames_in, 1u);
    // The queued frame is the frame without its CRC.
    EXPECT_EQ(pkt_length(net_input_queue), NET_INPUT_HEADER + d.size() - 2);
    d[d.size() - 1] ^= 0xff;
    feed(d, 0xc0000202, 10093);
    EXPECT_EQ(s.crc_errors, 1u);
    EXPECT_EQ(queued(), 1u);
    // The same address from another port is someone else.
    feed(sealed(frame("N0ME", "N0PEER")), 0xc0000202, 10094);
    EXPECT_EQ(s.unknown_senders, 1u);
}

TEST_F(AxipInput, DynamicRowFollowsItsStationThroughNat) {
    ASSERT_EQ(axip_add(&s, "N0NAT-2", 0, 0, true, 0), 0);
    feed(sealed(frame("N0ME", "N0NAT-2")), 0xcb007101, 40001);
    EXPECT_EQ(s.entries[0].host, 0xcb007101u);
    EXPECT_EQ(s.entries[0].port, 40001);
    // The NAT gave it a new port: answers follow.
    feed(sealed(frame("N0ME", "N0NAT-2")), 0xcb007101, 40777);
    EXPECT_EQ(s.entries[0].port, 40777);
    EXPECT_EQ(queued(), 2u);
    EXPECT_EQ(s.unknown_senders, 0u);
    // Another SSID of the same call is not the same station.
    feed(sealed(frame("N0ME", "N0NAT-3")), 0xcb007102, 40001);
    EXPECT_EQ(s.unknown_senders, 1u);
}

TEST_F(AxipInput, LearnedRowsAreBoundedOldestGivesWay) {
    s.refuse_strangers = false;
    ASSERT_EQ(axip_add(&s, "N0KEEP", 0xc0000202, 10093, false, 0), 0);
    char call[12];
    for (int i = 0; i < AXIP_ENTRIES + 10; i++) {
        snprintf(call, sizeof call, "N%dX", i);
        feed(sealed(frame("N0ME", call)), 0xc6120000u + uint32_t(i), 5000);
        queue_free(&net_input_queue);
    }
    int used = 0;
    bool keep = false, first = false, last = false;
    for (const axip_entry& e : s.entries) {
        if (!e.used) continue;
        used++;
        ax25_format_call(call, e.call);
        keep |= strcmp(call, "N0KEEP") == 0;
        first |= strcmp(call, "N0X") == 0;
        last |= e.host == 0xc6120000u + AXIP_ENTRIES + 9;
    }
    EXPECT_EQ(used, AXIP_ENTRIES);
    EXPECT_TRUE(keep) << "an operator's row was evicted";
    EXPECT_FALSE(first) << "the oldest learned row stayed";
    EXPECT_TRUE(last);
}

} // namespace
