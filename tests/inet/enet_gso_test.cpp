// Super-frames from an offloading TAP cut into ordinary segments, and
// partial checksums completed: every segment must be one our IP and TCP
// accept as if it had come off a wire.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "drivers/enet_gso.h"
#include "kernel/pktbuf.h"

using namespace drx;
using bytes = std::vector<uint8_t>;

namespace {

// A plain word-by-word ones-complement sum, independent of the driver's.
uint16_t ref_sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

uint32_t pseudo(const uint8_t* ip, uint8_t proto, unsigned len) {
    return ref_sum(ip + 12, 8) + proto + len;
}

constexpr uint8_t FIN = 0x01, PSH = 0x08, ACK = 0x10, CWR = 0x80;

// Ethernet + IPv4 (with a 4-byte option) + TCP with 12 bytes of options.
bytes super_frame(unsigned payload, uint8_t flags, uint32_t seq = 0xfffff000) {
    bytes f(14 + 24 + 32 + payload);
    uint8_t* e = f.data();
    memset(e, 0x02, 6);
    memset(e + 6, 0x04, 6);
    put16(e + 12, 0x0800);
    uint8_t* ip = e + 14;
    ip[0] = 0x46;
    put16(ip + 2, uint16_t(24 + 32 + payload));   // what a TSO frame of < 64 KB says
    put16(ip + 4, 0xfffe);                          // the identification wraps
    ip[8] = 64;
    ip[9] = 6;
    put32(ip + 12, 0xc0000201);
    put32(ip + 16, 0xc0000202);
    ip[20] = 1; ip[21] = 1; ip[22] = 1; ip[23] = 0;   // NOP options
    uint8_t* tcp = ip + 24;
    put16(tcp, 40000);
    put16(tcp + 2, 9);
    put32(tcp + 4, seq);                            // sequence numbers wrap too
    put32(tcp + 8, 77);
    tcp[12] = 8 << 4;
    tcp[13] = flags;
    put16(tcp + 14, 65535);
    put16(tcp + 16, 0x1234);                        // the kernel's partial sum: ignored
    for (unsigned i = 0; i < 12; i++) tcp[20 + i] = 1;
    for (unsigned i = 0; i < payload; i++) f[70 + i] = uint8_t(i * 7 + 3);
    return f;
}

struct sink_state {
    std::vector<bytes> segs;
    unsigned room = 1000;   // buffers the pool still has
};

bool collect(void* arg, const uint8_t* h, unsigned hl, const uint8_t* d, unsigned dl) {
    auto* s = static_cast<sink_state*>(arg);
    if (s->room == 0) return false;
    s->room--;
    bytes b(h, h + hl);
    b.insert(b.end(), d, d + dl);
    s->segs.push_back(b);
    return true;
}

} // namespace

TEST(EnetOffload, SuperFrameBecomesValidSegmentsWithTheSameBytes) {
    struct row {
        unsigned payload, mss, max_frame;
        uint8_t flags;
        bool ecn;
        unsigned want_segs, want_len;   // segment count, payload of every full segment
    };
    const row rows[] = {
        {3500, 1000, 1514, ACK | PSH | FIN | CWR, true, 4, 1000},   // ragged last segment
        {3000, 1000, 1514, ACK | CWR, false, 3, 1000},              // exact multiple; CWR kept without ecn
        {4000, 1448, 1200, ACK, false, 4, 1200 - 70},               // frames limit the cut
        {500, 1448, 1514, ACK | PSH, false, 1, 500},                // shorter than one segment
        {0, 1448, 1514, ACK | FIN, false, 1, 0},                    // a bare FIN stays one segment
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "payload " << r.payload << " mss " << r.mss);
        bytes f = super_frame(r.payload, r.flags);
        sink_state s;
        ASSERT_EQ(enet_tso_split(f.data(), unsigned(f.size()), r.mss, r.max_frame, r.ecn, collect, &s),
                  int(r.want_segs));
        ASSERT_EQ(s.segs.size(), r.want_segs);
        bytes joined;
        for (size_t i = 0; i < s.segs.size(); i++) {
            const bytes& g = s.segs[i];
            const uint8_t* ip = g.data() + 14;
            const uint8_t* tcp = ip + 24;
            unsigned dl = unsigned(g.size()) - 70;
            bool last = i + 1 == s.segs.size();
            EXPECT_LE(g.size(), r.max_frame);
            if (!last) {
                EXPECT_EQ(dl, r.want_len);
            }
            EXPECT_EQ(memcmp(g.data(), f.data(), 14), 0);                 // Ethernet header as it was
            EXPECT_EQ(get16(ip + 2), 24 + 32 + dl);
            EXPECT_EQ(get16(ip + 4), uint16_t(0xfffe + i));
            EXPECT_EQ(ref_sum(ip, 24), 0xffff) << "IP checksum of segment " << i;
            EXPECT_EQ(ref_sum(tcp, 32 + dl, pseudo(ip, 6, 32 + dl)), 0xffff) << "TCP checksum of segment " << i;
            EXPECT_EQ(get32(tcp + 4), uint32_t(0xfffff000u + joined.size()));
            EXPECT_EQ(get32(tcp + 8), 77u);
            uint8_t want = r.flags;
            if (!last) want &= uint8_t(~(FIN | PSH));
            if (r.ecn && i > 0) want &= uint8_t(~CWR);
            EXPECT_EQ(tcp[13], want) << "flags of segment " << i;
            EXPECT_EQ(memcmp(tcp + 20, f.data() + 14 + 24 + 20, 12), 0);   // options copied
            joined.insert(joined.end(), g.begin() + 70, g.end());
        }
        EXPECT_EQ(joined, bytes(f.begin() + 70, f.end()));
        // Left partial, each segment holds the pseudo-header sum where its
        // checksum goes, and completing it gives the segment of the full cut.
        sink_state p;
        ASSERT_EQ(enet_tso_split(f.data(), unsigned(f.size()), r.mss, r.max_frame, r.ecn, collect, &p, true),
                  int(r.want_segs));
        ASSERT_EQ(p.segs.size(), s.segs.size());
        for (size_t i = 0; i < p.segs.size(); i++) {
            bytes g = p.segs[i];
            unsigned dl = unsigned(g.size()) - 70;
            EXPECT_EQ(get16(g.data() + 14 + 24 + 16), ref_sum(nullptr, 0, pseudo(g.data() + 14, 6, 32 + dl))) << i;
            ASSERT_TRUE(enet_csum_complete(g.data(), unsigned(g.size()), 14 + 24, 16));
            EXPECT_EQ(g, s.segs[i]) << "segment " << i;
        }
    }
}

TEST(EnetOffload, SplitStopsWhenBuffersRunOutAndRefusesWhatIsNotTcpOverIpv4) {
    bytes f = super_frame(5000, ACK);
    sink_state s;
    s.room = 2;
    EXPECT_EQ(enet_tso_split(f.data(), unsigned(f.size()), 1000, 1514, false, collect, &s), 2);
    EXPECT_EQ(get32(s.segs[1].data() + 14 + 24 + 4), 0xfffff000u + 1000);

    struct bad { const char* what; size_t at; uint8_t value; size_t cut; };
    const bad bads[] = {
        {"not IPv4 in the Ethernet type", 12, 0x86, 0},
        {"IP version 6", 14, 0x66, 0},
        {"UDP", 14 + 9, 17, 0},
        {"IP header length below 20", 14, 0x44, 0},
        {"TCP header runs past the frame", 14 + 24 + 12, 0xf0, 14 + 24 + 40},
        {"frame shorter than the headers", 0, 0, 14 + 24 + 10},
    };
    for (const bad& b : bads) {
        bytes g = super_frame(100, ACK);
        if (b.at) g[b.at] = b.value;
        if (b.cut) g.resize(b.cut);
        sink_state t;
        EXPECT_EQ(enet_tso_split(g.data(), unsigned(g.size()), 1000, 1514, false, collect, &t), -1) << b.what;
        EXPECT_TRUE(t.segs.empty()) << b.what;
    }
    sink_state t;
    EXPECT_EQ(enet_tso_split(f.data(), unsigned(f.size()), 0, 1514, false, collect, &t), -1) << "mss 0";

    // Bytes after the IP datagram (padding) are not payload.
    bytes p = super_frame(1500, ACK);
    p.insert(p.end(), 20, 0xee);
    sink_state u;
    ASSERT_EQ(enet_tso_split(p.data(), unsigned(p.size()), 1000, 1514, false, collect, &u), 2);
    EXPECT_EQ(u.segs[1].size(), 70u + 500);
}

TEST(EnetOffload, PartialChecksumIsCompletedOverTheRestOfTheFrame) {
    // A UDP datagram of odd length whose checksum field holds the
    // pseudo-header sum, as the kernel leaves it.
    for (unsigned dlen : {0u, 1u, 7u, 1001u}) {
        bytes f(14 + 20 + 8 + dlen, 0);
        uint8_t* ip = f.data() + 14;
        ip[0] = 0x45;
        ip[9] = 17;
        put32(ip + 12, 0x0a000001);
        put32(ip + 16, 0x0a000002);
        uint8_t* udp = ip + 20;
        put16(udp + 4, uint16_t(8 + dlen));
        for (unsigned i = 0; i < dlen; i++) udp[8 + i] = uint8_t(0xf0 + i);
        put16(udp + 6, ref_sum(nullptr, 0, pseudo(ip, 17, 8 + dlen)));
        ASSERT_TRUE(enet_csum_complete(f.data(), unsigned(f.size()), 34, 6));
        EXPECT_EQ(ref_sum(udp, 8 + dlen, pseudo(ip, 17, 8 + dlen)), 0xffff) << dlen << " bytes of data";
    }
    bytes f(60, 0);
    EXPECT_FALSE(enet_csum_complete(f.data(), 60, 60, 0));    // starts at the end
    EXPECT_FALSE(enet_csum_complete(f.data(), 60, 50, 9));    // field would run past it
    EXPECT_TRUE(enet_csum_complete(f.data(), 60, 50, 8));
}

TEST(EnetOffload, OwnSegmentsJoinBackIntoTheSuperFrameTheyCameFrom) {
    // Cut a super-frame, join the pieces again: the headers must describe
    // the whole and carry the pseudo-header sum the kernel finishes.
    bytes f = super_frame(3500, ACK | PSH);
    sink_state s;
    ASSERT_EQ(enet_tso_split(f.data(), unsigned(f.size()), 1000, 1514, false, collect, &s), 4);
    // Later segments acknowledge more and show another window, as when
    // data came in between; the joined headers take the latest.
    put32(s.segs[3].data() + 14 + 24 + 8, 99);
    put16(s.segs[3].data() + 14 + 24 + 14, 4096);
    enet_tso_start st;
    bytes j = s.segs[0];
    ASSERT_TRUE(enet_tso_can_start(j.data(), unsigned(j.size()), &st));
    EXPECT_EQ(st.hlen, 70u);
    EXPECT_EQ(st.payload, 1000u);
    bool psh = false;
    for (size_t i = 1; i < s.segs.size(); i++) {
        const bytes& g = s.segs[i];
        ASSERT_TRUE(enet_tso_continues(j.data(), st, unsigned(j.size()) - 70, g.data(), unsigned(g.size())))
            << "segment " << i;
        j.insert(j.end(), g.begin() + 70, g.end());
        memcpy(j.data() + 14 + 24 + 8, g.data() + 14 + 24 + 8, 4);
        memcpy(j.data() + 14 + 24 + 14, g.data() + 14 + 24 + 14, 2);
        psh |= (g[14 + 24 + 13] & PSH) != 0;
    }
    enet_tso_finish(j.data(), st, unsigned(j.size()), psh);
    ASSERT_EQ(j.size(), f.size());
    EXPECT_EQ(bytes(j.begin() + 70, j.end()), bytes(f.begin() + 70, f.end()));
    const uint8_t* ip = j.data() + 14;
    EXPECT_EQ(get16(ip + 2), 24 + 32 + 3500);
    EXPECT_EQ(ref_sum(ip, 24), 0xffff);
    EXPECT_EQ(get16(ip + 24 + 16), ref_sum(nullptr, 0, pseudo(ip, 6, 32 + 3500)));
    EXPECT_EQ(ip[24 + 13], ACK | PSH);
    EXPECT_EQ(get32(ip + 24 + 8), 99u);
    EXPECT_EQ(get16(ip + 24 + 14), 4096);

    // What must not be joined: the next segment changed in a way the
    // kernel's cut would not reproduce, or the first cannot start a run.
    struct change { const char* what; size_t at; uint8_t value; };
    const change nexts[] = {
        {"a gap in the sequence", 14 + 24 + 7, 0x99},
        {"another port", 14 + 24 + 1, 0x55},
        {"another destination address", 14 + 19, 0x77},
        {"acknowledgement going back", 14 + 24 + 8, 0x0f},
        {"a FIN", 14 + 24 + 13, ACK | FIN},
        {"other TCP options", 14 + 24 + 25, 8},
        {"another TTL", 14 + 8, 9},
    };
    for (const change& c : nexts) {
        bytes a = s.segs[0], b = s.segs[1];
        put32(a.data() + 14 + 24 + 8, 0x10000000);   // so that a smaller one goes back
        put32(b.data() + 14 + 24 + 8, 0x10000000);
        b[c.at] = c.value;
        ASSERT_TRUE(enet_tso_can_start(a.data(), unsigned(a.size()), &st));
        EXPECT_FALSE(enet_tso_continues(a.data(), st, 1000, b.data(), unsigned(b.size()))) << c.what;
    }
    bytes big = s.segs[1];
    big.insert(big.end(), 10, 0);   // longer than the first: not a follower
    put16(big.data() + 16, uint16_t(big.size() - 14));
    ASSERT_TRUE(enet_tso_can_start(s.segs[0].data(), unsigned(s.segs[0].size()), &st));
    EXPECT_FALSE(enet_tso_continues(s.segs[0].data(), st, 1000, big.data(), unsigned(big.size())));

    const change firsts[] = {
        {"a SYN", 14 + 24 + 13, ACK | 0x02},
        {"no ACK", 14 + 24 + 13, PSH},
        {"an IP fragment", 14 + 6, 0x20},
        {"UDP", 14 + 9, 17},
    };
    for (const change& c : firsts) {
        bytes a = s.segs[0];
        a[c.at] = c.value;
        EXPECT_FALSE(enet_tso_can_start(a.data(), unsigned(a.size()), &st)) << c.what;
    }
    bytes bare(s.segs[0].begin(), s.segs[0].begin() + 70);   // no payload
    put16(bare.data() + 16, 56);
    EXPECT_FALSE(enet_tso_can_start(bare.data(), 70, &st));
}

TEST(EnetOffload, OnlyAnAcknowledgementOfMoreSupersedesAnEarlierBareOne) {
    auto bare = [](uint32_t ack, uint8_t flags = ACK, uint16_t port = 9, unsigned data = 0) {
        bytes f = super_frame(data, flags);
        put16(f.data() + 14 + 2, uint16_t(24 + 32 + data));
        put32(f.data() + 14 + 24 + 8, ack);
        put16(f.data() + 14 + 24 + 2, port);
        return f;
    };
    bytes a = bare(1000);
    struct row { const char* what; bytes later; bool superseded; };
    const row rows[] = {
        {"acknowledges more", bare(2000), true},
        {"half the sequence space ahead: behind", bare(1000 + 0x80000000u), false},
        {"a duplicate: a loss signal, kept", bare(1000), false},
        {"acknowledges less", bare(999), false},
        {"another connection", bare(2000, ACK, 10), false},
        {"a segment with data", bare(2000, ACK, 9, 10), false},
        {"a FIN", bare(2000, ACK | FIN), false},
    };
    for (const row& r : rows)
        EXPECT_EQ(enet_ack_superseded(a.data(), unsigned(a.size()), unsigned(a.size()), r.later.data(),
                                      unsigned(r.later.size()), unsigned(r.later.size())),
                  r.superseded)
            << r.what;
    // The earlier one must itself be bare: data or a FIN always goes out.
    for (const bytes& early : {bare(1000, ACK, 9, 10), bare(1000, ACK | FIN), bare(1000, ACK | PSH)}) {
        bytes later = bare(5000);
        EXPECT_FALSE(enet_ack_superseded(early.data(), unsigned(early.size()), unsigned(early.size()),
                                         later.data(), unsigned(later.size()), unsigned(later.size())));
    }
    // Across the wrap of the sequence space, more is still more.
    bytes hi = bare(0xfffffff0u), lo = bare(0x10);
    EXPECT_TRUE(enet_ack_superseded(hi.data(), unsigned(hi.size()), unsigned(hi.size()), lo.data(),
                                    unsigned(lo.size()), unsigned(lo.size())));
}

TEST(EnetOffload, WideSumEqualsTheWordByWordSumAtAnyLengthAndAlignment) {
    // The bulk of the sum runs on wide loads in host order; lengths around
    // the wide step, odd tails, unaligned starts and all-ones data (a carry
    // out of every word) must give the plain sum.
    bytes buf(65536 + 8);
    uint32_t x = 12345;
    for (auto& c : buf) c = uint8_t((x = x * 1103515245 + 12345) >> 16);
    bytes ones(buf.size(), 0xff);
    for (const bytes* data : {&buf, &ones})
        for (unsigned start = 0; start < 8; start++)
            for (unsigned n : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 1460u, 1461u, 65535u})
                for (uint32_t init : {0u, 0x1fffeu}) {
                    const uint8_t* p = data->data() + start;
                    EXPECT_EQ(enet_fold(enet_sum(p, n, init)), ref_sum(p, n, init))
                        << n << " bytes at +" << start << (data == &ones ? ", all ones" : "") << ", init " << init;
                }
}

TEST(EnetOffload, OnlyACompletedTcpChecksumOfAWholeDatagramVouchesForTheSegment) {
    // A plain TCP/IPv4 frame of 14 + 20 + 20 + 10 bytes.
    auto frame = [](uint8_t proto = 6, uint16_t frag = 0x4000, unsigned pad = 0) {
        bytes f(14 + 20 + 20 + 10 + pad, 0);
        put16(f.data() + 12, 0x0800);
        uint8_t* ip = f.data() + 14;
        ip[0] = 0x45;
        put16(ip + 2, 50);
        put16(ip + 6, frag);
        ip[9] = proto;
        ip[34] = 5 << 4;
        return f;
    };
    struct row { const char* what; bytes f; unsigned start, offset; bool ok; };
    const row rows[] = {
        {"TCP checksum, DF", frame(), 34, 16, true},
        {"TCP checksum, no DF", frame(6, 0), 34, 16, true},
        {"another field", frame(), 34, 6, false},
        {"sum started inside the IP header", frame(), 14, 16, false},
        {"UDP", frame(17), 34, 16, false},
        {"first fragment", frame(6, 0x2000), 34, 16, false},
        {"later fragment", frame(6, 0x0003), 34, 16, false},
        {"padding summed with the segment", frame(6, 0x4000, 6), 34, 16, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(enet_csum_covers_tcp4(r.f.data(), unsigned(r.f.size()), r.start, r.offset), r.ok) << r.what;
    bytes f = frame();
    EXPECT_FALSE(enet_csum_covers_tcp4(f.data(), 14 + 39, 34, 16)) << "shorter than the headers";
    f[14] = 0x65;
    EXPECT_FALSE(enet_csum_covers_tcp4(f.data(), unsigned(f.size()), 34, 16)) << "not IPv4";
}
