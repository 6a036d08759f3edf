// The AX.25 address codec: text forms, the header field bit by bit, and the
// malformed fields a receiver must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ax25/ax25_addr.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"

using namespace drx;

namespace {

std::vector<uint8_t> addr_bytes(const char* call, uint8_t extra = 0) {
    ax25_addr a;
    EXPECT_EQ(ax25_parse_call(&a, call), 0) << call;
    std::vector<uint8_t> v(a.b, a.b + 7);
    v[6] |= extra;
    return v;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

} // namespace

TEST(Ax25Call, ParseAndFormatTable) {
    struct row { const char* text; int result; const char* formatted; };
    const row rows[] = {
        {"n0call-7", 0, "N0CALL-7"}, {"N0CALL-7", 0, "N0CALL-7"}, {"N0CALL-0", 0, "N0CALL"},
        {"N0CALL", 0, "N0CALL"},     {"K1A-15", 0, "K1A-15"},     {"K1A-", 0, "K1A"},
        {"ID", 0, "ID"},             {"N0CALLX", -1, nullptr},     {"N0CALL-16", -1, nullptr},
        {"", -1, nullptr},           {"N0CALL-99999999999", -1, nullptr},
    };
    for (const row& r : rows) {
        ax25_addr a;
        ASSERT_EQ(ax25_parse_call(&a, r.text), r.result) << r.text;
        if (r.result == 0) {
            char buf[16];
            EXPECT_STREQ(ax25_format_call(buf, a), r.formatted) << r.text;
            EXPECT_EQ(a.b[6] & 0x60, 0x60);
        }
    }
    EXPECT_EQ(ax25_parse_call(static_cast<ax25_addr*>(nullptr), "X"), -1);
    // On-air form of the address example of AX.25 2.0.
    ax25_addr a;
    ax25_parse_call(&a, "N0CALL-7");
    const uint8_t want[7] = {'N' << 1, '0' << 1, 'C' << 1, 'A' << 1, 'L' << 1, 'L' << 1, 0x60 | 7 << 1};
    EXPECT_EQ(std::memcmp(a.b, want, 7), 0);
}

TEST(Ax25Call, EqualityIgnoresFlagBits) {
    ax25_addr a, b, c;
    ax25_parse_call(&a, "K1ABC-3");
    ax25_parse_call(&b, "K1ABC-3");
    ax25_parse_call(&c, "K1ABC-4");
    b.b[6] |= AX_CR | AX_E;
    b.b[6] &= ~AX_RESERVED;
    EXPECT_TRUE(ax25_addr_equal(a, b));
    EXPECT_FALSE(ax25_addr_equal(a, c));
    EXPECT_TRUE(ax25_call_equal(a.b, c.b));
    EXPECT_EQ(ax25_multicast_index(ax25_multicast_table[MC_ID]), MC_ID);
    ax25_parse_call(&a, "QST");
    EXPECT_EQ(ax25_multicast_index(a), MC_QST);
    ax25_parse_call(&a, "QST-1");
    EXPECT_EQ(ax25_multicast_index(a), -1);
}

TEST(Ax25Control, FrameTypes) {
    struct row { uint8_t control; int type; const char* name; };
    const row rows[] = {
        {0x00, AX_I, "I"},     {0xfe, AX_I, "I"},      {0x01, AX_RR, "RR"},   {0xf1, AX_RR, "RR"},
        {0x05, AX_RNR, "RNR"}, {0x39, AX_REJ, "REJ"},  {0x13, AX_UI, "UI"},   {0x1f, AX_DM, "DM"},
        {0x3f, AX_SABM, "SABM"}, {0x53, AX_DISC, "DISC"}, {0x73, AX_UA, "UA"}, {0x97, AX_FRMR, "FRMR"},
        {0x0d, 0x0d, "?"},     {0xff, 0xef, "?"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(ax25_frame_type(r.control), r.type) << int(r.control);
        EXPECT_STREQ(ax25_frame_name(r.control), r.name) << int(r.control);
    }
    EXPECT_EQ(ax25_ns(0x2a), 5);
    EXPECT_EQ(ax25_nr(0x2a), 1);
}

TEST(Ax25Header, DecodeCommandResponseMarking) {
    struct row { uint8_t dcr, scr; int cmdrsp; };
    const row rows[] = {{0x80, 0, AX_COMMAND}, {0, 0x80, AX_RESPONSE}, {0x80, 0x80, AX_CR_UNKNOWN}, {0, 0, AX_CR_UNKNOWN}};
    for (const row& r : rows) {
        auto f = cat({addr_bytes("N0CALL", r.dcr), addr_bytes("K1ABC", uint8_t(r.scr | AX_E))});
        ax25_header h;
        ASSERT_EQ(ax25_header_decode(f, &h), 2);
        EXPECT_EQ(h.cmdrsp, r.cmdrsp);
        EXPECT_EQ(h.ndigis, 0);
    }
}

TEST(Ax25Header, DecodeDigipeaterPath) {
    // dest, source, WIDE1-1 (repeated), RELAY (not yet, last)
    auto f = cat({addr_bytes("N0CALL-7", AX_CR), addr_bytes("K1ABC"), addr_bytes("WIDE1-1", AX_REPEATED),
                  addr_bytes("RELAY", AX_E), {0x03, 0xf0}});
    ax25_header h;
    int consumed = 0;
    ASSERT_EQ(ax25_header_decode(f, &h, &consumed), 4);
    EXPECT_EQ(consumed, 28);
    EXPECT_EQ(h.ndigis, 2);
    EXPECT_EQ(h.nextdigi, 1);
    char buf[16];
    EXPECT_STREQ(ax25_format_call(buf, h.digis[0]), "WIDE1-1");
    EXPECT_STREQ(ax25_format_call(buf, h.digis[1]), "RELAY");
    // Seven digipeaters is the most a header may carry.
    std::vector<uint8_t> seven = cat({addr_bytes("A"), addr_bytes("B")});
    for (int i = 0; i < 7; i++) {
        auto d = addr_bytes("D", i == 6 ? AX_E : 0);
        seven.insert(seven.end(), d.begin(), d.end());
    }
    EXPECT_EQ(ax25_header_decode(seven, &h), 9);
    EXPECT_EQ(h.ndigis, 7);
}

TEST(Ax25Header, MalformedFieldsAreRefused) {
    ax25_header h;
    std::vector<uint8_t> eight = cat({addr_bytes("A"), addr_bytes("B")});
    for (int i = 0; i < 8; i++) {
        auto d = addr_bytes("D", i == 7 ? AX_E : 0);
        eight.insert(eight.end(), d.begin(), d.end());
    }
    std::vector<uint8_t> no_end = cat({addr_bytes("A"), addr_bytes("B"), addr_bytes("C")});
    std::vector<uint8_t> truncated = cat({addr_bytes("A"), addr_bytes("B"), {0x40, 0x40, 0x40}});
    std::vector<uint8_t> short_src = cat({addr_bytes("A"), {0x40, 0x40}});
    std::vector<uint8_t> empty;
    for (auto* f : {&eight, &no_end, &truncated, &short_src, &empty})
        EXPECT_EQ(ax25_header_decode(*f, &h), -1) << f->size();
}

TEST(Ax25Header, EncodeResponseThroughTwoDigis) {
    ax25_header h;
    ax25_parse_call(&h.dest, "N0CALL");
    ax25_parse_call(&h.source, "K1ABC-1");
    ax25_parse_call(&h.digis[0], "WIDE1-1");
    ax25_parse_call(&h.digis[1], "RELAY");
    h.ndigis = 2;
    h.nextdigi = 1;
    h.cmdrsp = AX_RESPONSE;
    uint8_t out[AX25_MAX_HEADER];
    ASSERT_EQ(ax25_header_encode(h, out), 28);
    EXPECT_EQ(out[6] & AX_CR, 0);           // destination C clear
    EXPECT_EQ(out[13] & AX_CR, AX_CR);      // source C set: response
    EXPECT_EQ(out[13] & AX_E, 0);           // more addresses follow
    EXPECT_EQ(out[20] & AX_REPEATED, AX_REPEATED);
    EXPECT_EQ(out[20] & AX_E, 0);
    EXPECT_EQ(out[27] & AX_REPEATED, 0);
    EXPECT_EQ(out[27] & AX_E, AX_E);
    // Decoding gives back what was encoded.
    ax25_header back;
    ASSERT_EQ(ax25_header_decode(std::span<const uint8_t>(out, 28), &back), 4);
    EXPECT_EQ(back.cmdrsp, AX_RESPONSE);
    EXPECT_EQ(back.nextdigi, 1);
    EXPECT_TRUE(ax25_addr_equal(back.digis[1], h.digis[1]));
    // Eight digipeaters or too small a buffer: refused.
    h.ndigis = 8;
    EXPECT_EQ(ax25_header_encode(h, out), -1);
    h.ndigis = 2;
    EXPECT_EQ(ax25_header_encode(h, std::span<uint8_t>(out, 27)), -1);
}

TEST(Ax25Header, PacketFormRoundTrip) {
    ax25_header h;
    ax25_parse_call(&h.dest, "ID");
    ax25_parse_call(&h.source, "K1ABC");
    h.cmdrsp = AX_COMMAND;
    uint32_t before = mem_available();
    pktbuf* bp = pkt_from_bytes("\x03\xf0hi", 4);
    bp = ax25_header_put(&h, bp);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(pkt_length(bp), 18);
    ax25_header back;
    EXPECT_EQ(ax25_header_get(&back, &bp), 2);
    EXPECT_EQ(pkt_length(bp), 4);
    EXPECT_EQ(back.cmdrsp, AX_COMMAND);
    pkt_free(bp);
    h.ndigis = 8;
    EXPECT_EQ(ax25_header_put(&h, pkt_from_bytes("x", 1)), nullptr);
    EXPECT_EQ(mem_available(), before);
}
