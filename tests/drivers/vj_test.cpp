// TCP/IP header compression: the packet types and change masks a stream of
// segments produces, exact reconstruction on the far side, and recovery
// from bad or lost frames.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>
#include "drivers/vj.h"
#include "support/tshark.h"

using namespace drx;

namespace {

struct seg {
    uint32_t seq, ack;
    uint16_t win = 4096, id = 0, urp = 0;
    uint8_t flags = 0x10;      // ACK
    unsigned data = 0;
    uint32_t src = 0xC0000201, dst = 0xC0000202;
    uint16_t sport = 1024, dport = 23;
};

uint16_t csum(const uint8_t* p, unsigned n, uint32_t sum = 0) {
    for (unsigned i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// A real datagram: IPv4 header with a valid checksum, TCP header, data.
std::vector<uint8_t> datagram(const seg& s) {
    std::vector<uint8_t> d(40 + s.data);
    uint8_t* ip = d.data();
    ip[0] = 0x45;
    ip[2] = uint8_t(d.size() >> 8); ip[3] = uint8_t(d.size());
    ip[4] = uint8_t(s.id >> 8); ip[5] = uint8_t(s.id);
    ip[6] = 0x40;              // DF
    ip[8] = 64; ip[9] = 6;
    for (int i = 0; i < 4; i++) {
        ip[12 + i] = uint8_t(s.src >> (24 - 8 * i));
        ip[16 + i] = uint8_t(s.dst >> (24 - 8 * i));
    }
    uint16_t c = csum(ip, 20);
    ip[10] = uint8_t(c >> 8); ip[11] = uint8_t(c);
    uint8_t* th = ip + 20;
    th[0] = uint8_t(s.sport >> 8); th[1] = uint8_t(s.sport);
    th[2] = uint8_t(s.dport >> 8); th[3] = uint8_t(s.dport);
    for (int i = 0; i < 4; i++) {
        th[4 + i] = uint8_t(s.seq >> (24 - 8 * i));
        th[8 + i] = uint8_t(s.ack >> (24 - 8 * i));
    }
    th[12] = 0x50;
    th[13] = s.flags;
    th[14] = uint8_t(s.win >> 8); th[15] = uint8_t(s.win);
    th[16] = uint8_t(s.seq * 7); th[17] = uint8_t(s.id);   // any checksum: it travels as is
    th[18] = uint8_t(s.urp >> 8); th[19] = uint8_t(s.urp);
    for (unsigned i = 0; i < s.data; i++) d[40 + i] = uint8_t('a' + i % 26);
    return d;
}

struct line {
    vj_state tx, rx;
    line() { vj_init(&tx, 16, 16); vj_init(&rx, 16, 16); }
    // What goes on the wire for one datagram, and what the receiver makes of it.
    std::vector<uint8_t> send(std::vector<uint8_t> d, int* type) {
        unsigned off = 0, n = 0;
        *type = vj_compress_bytes(&tx, d.data(), unsigned(d.size()), &off, &n, true);
        std::vector<uint8_t> wire(d.begin() + off, d.begin() + off + n);
        wire[0] |= uint8_t(*type);
        return wire;
    }
    std::vector<uint8_t> receive(std::vector<uint8_t> wire) {
        std::vector<uint8_t> out(wire.size() + VJ_MAX_HDR);
        int n;
        if (wire[0] & 0x80) {
            n = vj_uncompress_bytes(&rx, wire.data(), unsigned(wire.size()), out.data(), unsigned(out.size()));
        } else if (wire[0] >= 0x70 && wire[0] <= 0x7f) {
            wire[0] &= 0x4f;
            n = vj_remember_bytes(&rx, wire.data(), unsigned(wire.size()));
            out = wire;
        } else {
            n = int(wire.size());
            out = wire;
        }
        if (n <= 0) return {};
        out.resize(size_t(n));
        return out;
    }
};

} // namespace

TEST(Vj, FirstSegmentUncompressedThenSpecialDataCase) {
    line l;
    seg s{1000, 5000};
    s.id = 1;
    s.data = 100;
    int type;
    auto w1 = l.send(datagram(s), &type);
    EXPECT_EQ(type, VJ_TYPE_UNCOMPRESSED);
    EXPECT_EQ(w1[0], 0x75);                     // 0x45 with the type bits
    EXPECT_EQ(w1[9], 0);                        // slot number in the protocol field
    s.seq += 100;
    s.id = 2;
    auto w2 = l.send(datagram(s), &type);
    EXPECT_EQ(type, VJ_TYPE_COMPRESSED);
    // Only the sequence moved, by the previous segment's data: mask 0x0F,
    // no connection byte (same slot as last), the checksum, no deltas.
    ASSERT_EQ(w2.size(), 3u + 100u);
    EXPECT_EQ(w2[0], 0x80 | VJ_SPECIAL_D);
}

TEST(Vj, StreamOfChangesReconstructsExactly) {
    line l;
    seg s{0x10000000, 0x20000000};
    s.id = 100;
    struct step { const char* what; void (*change)(seg&); uint8_t expect_type; } steps[] = {
        {"first", [](seg& x) { x.data = 10; }, VJ_TYPE_UNCOMPRESSED},
        {"data", [](seg& x) { x.seq += 10; x.id++; x.data = 20; }, VJ_TYPE_COMPRESSED},
        {"ack and window", [](seg& x) { x.seq += 20; x.ack += 300; x.win = 1000; x.id++; }, VJ_TYPE_COMPRESSED},
        {"echo", [](seg& x) { x.seq += 20; x.ack += 20; x.id++; x.data = 20; }, VJ_TYPE_COMPRESSED},
        {"id jump and push", [](seg& x) { x.seq += 20; x.id += 40; x.flags = 0x18; }, VJ_TYPE_COMPRESSED},
        {"urgent", [](seg& x) { x.seq += 20; x.id++; x.flags = 0x30; x.urp = 5; }, VJ_TYPE_COMPRESSED},
        // The urgent pointer changed without URG: only a full header says that.
        {"urgent off", [](seg& x) { x.seq += 20; x.id++; x.flags = 0x10; x.urp = 0; }, VJ_TYPE_UNCOMPRESSED},
        {"big window change", [](seg& x) { x.seq += 20; x.id++; x.win = 60000; }, VJ_TYPE_COMPRESSED},
        {"huge seq jump", [](seg& x) { x.seq += 100000; x.id++; }, VJ_TYPE_UNCOMPRESSED},
        {"fin", [](seg& x) { x.seq += 20; x.id++; x.flags = 0x11; }, VJ_TYPE_IP},
    };
    for (auto& st : steps) {
        SCOPED_TRACE(st.what);
        st.change(s);
        auto d = datagram(s);
        int type;
        auto wire = l.send(d, &type);
        EXPECT_EQ(type, st.expect_type);
        auto back = l.receive(wire);
        EXPECT_EQ(back, d);
    }
    EXPECT_EQ(l.rx.recv_bad, 0u);
}

TEST(Vj, SixteenConnectionsAndSlotReuse) {
    line l;
    std::vector<seg> conns;
    for (int i = 0; i < 20; i++) {
        seg s{uint32_t(i) * 1000, 1};
        s.sport = uint16_t(2000 + i);
        s.id = uint16_t(i * 10);
        s.data = 5;
        conns.push_back(s);
    }
    std::mt19937 rng(5);
    for (int round = 0; round < 400; round++) {
        seg& s = conns[rng() % conns.size()];
        auto d = datagram(s);
        int type;
        auto wire = l.send(d, &type);
        ASSERT_EQ(l.receive(wire), d) << "round " << round;
        s.seq += s.data;
        s.id++;
    }
    EXPECT_GT(l.tx.misses, 4u);          // 20 connections do not fit 16 slots
    EXPECT_GT(l.tx.sent_compressed, 100u);
}

TEST(Vj, BadSlotTossesUntilNextUncompressed) {
    line l;
    seg s{1, 1};
    s.id = 1;
    s.data = 8;
    int type;
    auto first = l.send(datagram(s), &type);
    ASSERT_EQ(l.receive(first), datagram(s));
    // An uncompressed frame naming slot 16 is bad and starts tossing.
    auto bad = first;
    bad[9] = 16;
    EXPECT_TRUE(l.receive(bad).empty());
    EXPECT_EQ(l.rx.recv_bad, 1u);
    s.seq += 8;
    s.id++;
    auto comp = l.send(datagram(s), &type);
    ASSERT_EQ(type, VJ_TYPE_COMPRESSED);
    EXPECT_TRUE(l.receive(comp).empty());
    EXPECT_EQ(l.rx.recv_tossed, 1u);
    // A lost frame: the sender's next uncompressed packet resynchronises.
    s.seq += 100000;
    s.id++;
    auto resync = l.send(datagram(s), &type);
    ASSERT_EQ(type, VJ_TYPE_UNCOMPRESSED);
    EXPECT_EQ(l.receive(resync), datagram(s));
    s.seq += 8;
    s.id++;
    EXPECT_EQ(l.receive(l.send(datagram(s), &type)), datagram(s));
}

TEST(Vj, GarbageAndTruncatedHeadersAreDroppedAndCounted) {
    line l;
    seg s{1, 1};
    s.data = 4;
    int type;
    l.receive(l.send(datagram(s), &type));
    std::mt19937 rng(11);
    for (int i = 0; i < 2000; i++) {
        std::vector<uint8_t> junk(1 + rng() % 60);
        for (auto& b : junk) b = uint8_t(rng());
        junk[0] |= 0x80;
        std::vector<uint8_t> out(junk.size() + VJ_MAX_HDR);
        int n = vj_uncompress_bytes(&l.rx, junk.data(), unsigned(junk.size()), out.data(), unsigned(out.size()));
        EXPECT_LE(n, int(out.size()));
        std::vector<uint8_t> u = junk;
        u[0] = uint8_t(0x45);
        vj_remember_bytes(&l.rx, u.data(), unsigned(u.size()));
    }
    // A compressed header cut short is bad, not read past its end.
    std::vector<uint8_t> cut{0x80 | VJ_NEW_C | VJ_NEW_S, 0};
    std::vector<uint8_t> out(200);
    EXPECT_LT(vj_uncompress_bytes(&l.rx, cut.data(), unsigned(cut.size()), out.data(), 200), 0);
}

// tshark's VJ dissector rebuilds compressed headers from the uncompressed
// one before them; the sequence and acknowledgement numbers it finds must
// be the ones our compressor encoded.  Every segment here also moves the
// acknowledgement, so the deltas travel explicitly: tshark (4.0) applies
// the implied sequence delta of the 0x0F special case as the IP payload
// length, TCP header included, where RFC 1144 (and our decoder, tested
// above) take the data length.
TEST(Vj, TsharkReconstructsTheSameHeaders) {
    if (!test::have_tshark()) GTEST_SKIP() << "tshark not installed";
    line l;
    seg s{0x1000, 0x2000};
    s.id = 1;
    s.data = 10;
    std::vector<std::pair<int, std::vector<uint8_t>>> frames;
    std::vector<seg> sent;
    for (int i = 0; i < 6; i++) {
        int type;
        auto wire = l.send(datagram(s), &type);
        frames.push_back({type, wire});
        sent.push_back(s);
        s.seq += s.data;
        s.ack += 3;
        s.id++;
        if (i == 2) s.ack += 300;
        if (i == 4) s.win = 2000;
    }
    // Link type PPP with direction: the dissector keeps state per direction.
    std::vector<std::vector<uint8_t>> pcap;
    for (auto& [type, wire] : frames) {
        std::vector<uint8_t> ppp{0x01, 0xff, 0x03, 0x00, 0x21};   // 1: sent by us
        std::vector<uint8_t> body = wire;
        if (type == VJ_TYPE_COMPRESSED) {
            ppp[4] = 0x2d;
            body[0] &= 0x7f;
        } else if (type == VJ_TYPE_UNCOMPRESSED) {
            ppp[4] = 0x2f;
            body[0] &= 0x4f;
        }
        ppp.insert(ppp.end(), body.begin(), body.end());
        pcap.push_back(ppp);
    }
    auto rows = test::tshark_fields(pcap, 204, "-e tcp.seq_raw -e tcp.ack_raw -e tcp.window_size_value");
    ASSERT_EQ(rows.size(), frames.size());
    for (size_t i = 0; i < rows.size(); i++) {
        char want[64];
        snprintf(want, sizeof want, "%u\t%u\t%u", sent[i].seq, sent[i].ack, sent[i].win);
        EXPECT_EQ(rows[i].substr(0, strlen(want)), want) << "frame " << i << " type " << frames[i].first;
    }
}
