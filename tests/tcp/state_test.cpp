// The TCP state machine against itself over a simulated wire.
#include <gtest/gtest.h>
#include "tcp_harness.h"

namespace drx {
namespace {
using namespace test;

constexpr ip_addr A = 0x0a000001, B = 0x0a000002;

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 r(seed);
    for (auto& c : s) c = char(r());
    return s;
}

struct Pair : ::testing::Test {
    sim s{1};
    app server, client;
    tcb* conn_server() {
        for (tcb* t = tcbs; t; t = t->next)
            if (t != server.t && t->conn.local.port == 7 && t->state != TCP_LISTEN) return t;
        return nullptr;
    }
    app* server_app() {
        tcb* t = conn_server();
        return t ? s.apps[size_t(t->user)] : nullptr;
    }
    void open() {
        ASSERT_NE(s.listen(&server, 0, 7), nullptr);
        ASSERT_NE(s.connect(&client, A, 1024, B, 7), nullptr);
        ASSERT_TRUE(s.run_until([&] { return client.t->state == TCP_ESTABLISHED && server_app(); }, 2000));
    }
    ~Pair() override { s.drop_owned(); }
};

TEST_F(Pair, HandshakeCarriesMssAndClonesTheListener) {
    tcp_defaults.mss = 1460;
    s.run(1);
    open();
    ASSERT_TRUE(s.run_until([&] { return conn_server()->state == TCP_ESTABLISHED; }, 1000));
    ASSERT_GE(s.sent.size(), 3u);
    tcp_header syn = parse(s.sent[0]), synack = parse(s.sent[1]), ack = parse(s.sent[2]);
    EXPECT_EQ(syn.flags, TCP_SYN);
    EXPECT_EQ(syn.mss, 1460);
    EXPECT_EQ(synack.flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(synack.ack, syn.seq + 1);
    EXPECT_NE(synack.mss, 0);
    EXPECT_EQ(ack.flags, TCP_ACK);
    EXPECT_EQ(server.t->state, TCP_LISTEN);          // the listener stays
    EXPECT_EQ(conn_server()->state, TCP_ESTABLISHED);
    EXPECT_EQ(conn_server()->conn.local.address, B);
    EXPECT_EQ(tcp_mib[tcpActiveOpens].value, 1u);
    EXPECT_EQ(tcp_mib[tcpPassiveOpens].value, 1u);
    EXPECT_EQ(tcp_mib[tcpCurrEstab].value, 2u);
}

TEST_F(Pair, DataBothWaysThenOrderlyCloseThroughTimeWait) {
    open();
    tcb* st = conn_server();
    ASSERT_EQ(tcp_send(client.t, bytes("ping\n")), 5);
    ASSERT_TRUE(s.run_until([&] { return server_app()->got == "ping\n"; }, 1000));
    ASSERT_EQ(tcp_send(st, bytes("pong\n")), 5);
    ASSERT_TRUE(s.run_until([&] { return client.got == "pong\n"; }, 1000));

    ASSERT_EQ(tcp_close(client.t), 0);
    ASSERT_TRUE(s.run_until([&] { return st->state == TCP_CLOSE_WAIT && client.t->state == TCP_FINWAIT2; }, 1000));
    EXPECT_TRUE(server_app()->eof);
    ASSERT_EQ(tcp_close(st), 0);
    ASSERT_TRUE(s.run_until([&] { return server_app()->closed && client.t->state == TCP_TIME_WAIT; }, 1000));
    uint32_t sent, rcvd;
    tcp_totals(client.t, &sent, &rcvd);
    EXPECT_EQ(sent, 5u);
    EXPECT_EQ(rcvd, 5u);
    EXPECT_EQ(server_app()->states.back(), TCP_CLOSED);
    EXPECT_EQ(server_app()->t->close_reason, TCP_REASON_NORMAL);
    // Time wait ends 30 s after the last segment.
    s.run(29000);
    EXPECT_EQ(client.t->state, TCP_TIME_WAIT);
    ASSERT_TRUE(s.run_until([&] { return client.closed; }, 2000));
    EXPECT_EQ(client.t->close_reason, TCP_REASON_NORMAL);
}

TEST_F(Pair, OrphanInFinWait2GivesUpAfterTenMinutesOfSilence) {
    open();
    tcb* st = conn_server();
    tcp_close(client.t);
    ASSERT_TRUE(s.run_until([&] { return client.t->state == TCP_FINWAIT2; }, 1000));
    client.t->user = -1;                  // its socket was closed
    tcp_orphan_check(client.t);
    tcp_send(st, bytes("still talking"));  // the peer's half is open: the wait restarts
    s.run(300000);
    tcp_send(st, bytes("and again"));
    s.run(500000);
    EXPECT_EQ(client.t->state, TCP_FINWAIT2);
    s.run(200000);
    EXPECT_EQ(client.t->state, TCP_CLOSED);
}

TEST_F(Pair, SimultaneousCloseGoesThroughClosing) {
    open();
    tcb* st = conn_server();
    tcp_close(client.t);
    tcp_close(st);
    std::vector<int> seen;
    ASSERT_TRUE(s.run_until([&] { return client.t->state == TCP_TIME_WAIT && st->state == TCP_TIME_WAIT; }, 2000));
    auto& cs = client.states;
    EXPECT_NE(std::find(cs.begin(), cs.end(), TCP_CLOSING), cs.end());
}

TEST_F(Pair, CloseWithUnsentDataSendsItFirstWithFinOnTheLastSegment) {
    open();
    tcb* st = conn_server();
    std::string big = pattern(3000, 3);
    tcp_send(client.t, bytes(big));
    tcp_close(client.t);
    ASSERT_TRUE(s.run_until([&] { return st->state == TCP_CLOSE_WAIT; }, 3000));
    EXPECT_EQ(server_app()->got, big);
    // FIN rides on the last data segment, not on a segment of its own.
    const wire_pkt* fin = nullptr;
    for (auto& p : s.sent) if (p.src == A && (parse(p).flags & TCP_FIN)) { fin = &p; break; }
    ASSERT_NE(fin, nullptr);
    EXPECT_GT(data_len(*fin), 0u);
}

class Lossy : public ::testing::TestWithParam<unsigned> {};

TEST_P(Lossy, BulkBothWaysArrivesIntactThroughLossAndReordering) {
    sim s(GetParam());
    s.loss = 0.05;
    s.reorder = 0.2;
    tcp_defaults.window = 16384;
    tcp_defaults.mss = 1000;
    tcp_defaults.irtt = 200;
    app server, client;
    s.listen(&server, 0, 9);
    s.connect(&client, A, 2000, B, 9);
    ASSERT_TRUE(s.run_until([&] { return client.t->state == TCP_ESTABLISHED; }, 20000));
    tcb* st = nullptr;
    for (tcb* t = tcbs; t; t = t->next) if (t != server.t && t != client.t) st = t;
    ASSERT_NE(st, nullptr);
    app* sa = s.apps[size_t(st->user)];
    std::string up = pattern(200000, GetParam()), down = pattern(150000, GetParam() + 100);
    size_t upos = 0, dpos = 0;
    // Feed each side as send space allows, the way the socket layer does.
    auto feed = [&](tcb* t, const std::string& src, size_t& pos) {
        while (pos < src.size() && t->snd_count < t->window) {
            size_t n = std::min<size_t>(1200, src.size() - pos);
            tcp_send(t, bytes(src.substr(pos, n)));
            pos += n;
        }
    };
    ASSERT_TRUE(s.run_until([&] {
        feed(client.t, up, upos);
        feed(st, down, dpos);
        return sa->got.size() == up.size() && client.got.size() == down.size();
    }, 600000)) << s.dump() << sa->got.size() << " " << client.got.size();
    EXPECT_TRUE(sa->got == up);
    EXPECT_TRUE(client.got == down);
    EXPECT_GT(tcp_mib[tcpRetransSegs].value, 0u);
    tcp_close(client.t);
    tcp_close(st);
    ASSERT_TRUE(s.run_until([&] { return sa->closed && client.closed; }, 200000));
    s.drop_owned();
}
INSTANTIATE_TEST_SUITE_P(Seeds, Lossy, ::testing::Values(1u, 2u, 3u, 4u));

TEST_F(Pair, OutOfOrderSegmentIsQueuedAndAnsweredAtOnce) {
    open();
    tcb* st = conn_server();
    tcp_defaults.mss = 100;
    st->snd_wnd = client.t->snd_wnd = 2048;
    client.t->mss = 100;
    client.t->cwnd = 1000;
    client.t->last_ack_time = s.now;     // not idle: no slow-start restart
    // Lose the first of three segments.
    int n = 0;
    s.drop_if = [&](const wire_pkt& p) { return p.src == A && data_len(p) > 0 && n++ == 0; };
    tcp_send(client.t, bytes(pattern(300, 9)));
    s.run(8);
    EXPECT_NE(st->reseq_queue, nullptr);
    EXPECT_EQ(server_app()->got.size(), 0u);
    int dup = 0;
    for (auto& p : s.sent) if (p.src == B && parse(p).ack == st->rcv_nxt) dup++;
    EXPECT_GE(dup, 2);     // one immediate duplicate ACK per queued segment
    ASSERT_TRUE(s.run_until([&] { return server_app()->got.size() == 300; }, 15000)) << s.dump() << server_app()->got.size();
    EXPECT_EQ(server_app()->got, pattern(300, 9));
    EXPECT_EQ(st->reseq_queue, nullptr);
}

TEST_F(Pair, ThreeDuplicateAcksRetransmitExactlyOnce) {
    open();
    tcb* st = conn_server();
    client.t->mss = 100;
    client.t->cwnd = 1000;
    client.t->snd_wnd = 2048;
    client.t->last_ack_time = s.now;
    int n = 0;
    s.drop_if = [&](const wire_pkt& p) { return p.src == A && data_len(p) > 0 && n++ == 0; };
    tcp_send(client.t, bytes(pattern(600, 4)));
    uint32_t first = client.t->snd_una;
    s.run(30);
    int copies = 0;
    for (auto& p : s.sent) if (p.src == A && data_len(p) > 0 && parse(p).seq == first) copies++;
    EXPECT_EQ(copies, 2);      // the lost one and one fast retransmission
    EXPECT_EQ(server_app()->got.size(), 600u);
    (void)st;
}

TEST_F(Pair, AWindowGoesOutInRunsThatTheNetworkProcessResumes) {
    tcp_defaults.window = 65535;
    tcp_defaults.mss = 1000;
    open();
    tcb* c = client.t;
    c->cwnd = 65535;
    c->last_ack_time = s.now;
    ASSERT_EQ(c->mss, 1000);
    ASSERT_EQ(c->snd_wnd, 65535);
    auto data_sent = [&] {
        int n = 0;
        for (auto& p : s.sent) n += p.src == A && data_len(p) > 0;
        return n;
    };
    const int run = int(TCP_OUTPUT_RUN), before = data_sent();
    std::string msg = pattern(40000, 9) + pattern(1000, 3);
    tcp_send(c, bytes(msg.substr(0, 40000)));
    EXPECT_EQ(data_sent() - before, run) << "one run at a time";
    EXPECT_TRUE(c->output_deferred);
    tcp_send(c, bytes(msg.substr(40000)));
    EXPECT_EQ(data_sent() - before, run) << "a send during the run waits for it";
    tcp_output_deferred();                 // the network process has passed the run on
    EXPECT_EQ(data_sent() - before, 2 * run);
    tcp_output_deferred();
    EXPECT_EQ(data_sent() - before, 41) << "the rest, the later send with it";
    EXPECT_FALSE(c->output_deferred);
    ASSERT_TRUE(s.run_until([&] { return server_app()->got.size() == msg.size(); }, 2000));
    EXPECT_EQ(server_app()->got, msg);
}

TEST_F(Pair, InOrderInputIsAcknowledgedOnceTheBurstIsTaken) {
    open();
    tcb* st = conn_server();
    ASSERT_NE(st, nullptr);
    s.run(50);
    size_t acks = s.sent.size();
    // Two full segments while more input waits for the network process:
    // the acknowledgement the second calls for waits for the end of the
    // burst, and covers both.
    pktbuf* waiting = pkt_from_bytes("x", 1);
    net_input_queue = waiting;
    client.t->cwnd = 65535;
    client.t->last_ack_time = s.now;
    tcp_send(client.t, bytes(pattern(2u * client.t->mss, 5)));
    ASSERT_EQ(s.wire.size(), 2u);
    std::vector<wire_pkt> burst = s.wire;
    s.wire.clear();
    for (const wire_pkt& p : burst) sim::deliver(p);
    size_t sent_by_server = 0;
    for (size_t i = acks; i < s.sent.size(); i++) sent_by_server += s.sent[i].src == B;
    EXPECT_EQ(sent_by_server, 0u) << "acknowledged before the burst was over";
    EXPECT_TRUE(st->output_deferred);
    net_input_queue = nullptr;
    pkt_free(waiting);
    tcp_output_deferred();
    std::vector<tcp_header> from_server;
    for (size_t i = acks; i < s.sent.size(); i++)
        if (s.sent[i].src == B) from_server.push_back(parse(s.sent[i]));
    ASSERT_EQ(from_server.size(), 1u);
    EXPECT_EQ(from_server[0].ack, st->rcv_nxt) << "one acknowledgement covers both";
}

TEST_F(Pair, ZeroWindowIsProbedAndTransferResumes) {
    tcp_defaults.irtt = 200;
    open();
    tcb* st = conn_server();
    app* sa = server_app();
    sa->reading = false;
    std::string data = pattern(6000, 5);
    size_t pos = 0;
    for (int i = 0; i < 300 && st->rcv_wnd != 0; i++) {
        while (pos < data.size() && client.t->snd_count < client.t->window) {
            tcp_send(client.t, bytes(data.substr(pos, 500)));
            pos += 500;
        }
        s.run(100);
    }
    EXPECT_EQ(st->rcv_wnd, 0);
    size_t before = s.sent.size();
    s.run(10000);
    int probes = 0;
    for (size_t i = before; i < s.sent.size(); i++)
        if (s.sent[i].src == A && data_len(s.sent[i]) == 1) probes++;
    EXPECT_GT(probes, 0) << s.dump();
    s.run(1200000);
    EXPECT_EQ(client.t->state, TCP_ESTABLISHED);     // probing does not give up
    sa->reading = true;
    s.pump_read(sa);
    ASSERT_TRUE(s.run_until([&] {
        while (pos < data.size() && client.t->snd_count < client.t->window) {
            tcp_send(client.t, bytes(data.substr(pos, 500)));
            pos += 500;
        }
        return sa->got.size() == data.size();
    }, 60000));
    EXPECT_EQ(sa->got, data);
}

TEST_F(Pair, ResetFromEitherSideClosesWithReasonReset) {
    open();
    tcb* st = conn_server();
    app* sa = server_app();
    tcp_reset(client.t);
    ASSERT_TRUE(s.run_until([&] { return sa->closed; }, 1000));
    EXPECT_EQ(st->close_reason, TCP_REASON_RESET);
    EXPECT_EQ(client.t->close_reason, TCP_REASON_RESET);
    EXPECT_EQ(tcp_mib[tcpEstabResets].value, 2u);
}

// An FTP server's port 20 connects back to a client port the client's
// system may hand out again while the server still holds the last
// connection to it in time wait.  The new open must go through, with
// sequence numbers past everything the old connection sent, even when the
// old one sent faster than the clock that picks initial numbers moves.
TEST_F(Pair, ActiveOpenTakesOverItsOwnTimeWait) {
    tcp_defaults.window = 65535;
    s.delay = 1;
    open();
    tcb* st = conn_server();
    std::string chunk = pattern(30000, 5);
    for (int i = 0; i < 100; i++) tcp_send(client.t, bytes(chunk));
    ASSERT_TRUE(s.run_until([&] { return server_app()->got.size() == 3000000; }, 5000));
    tcp_close(client.t);                  // the opener closes first
    ASSERT_TRUE(s.run_until([&] { return st->state == TCP_CLOSE_WAIT; }, 1000));
    tcp_close(st);
    ASSERT_TRUE(s.run_until([&] { return client.t->state == TCP_TIME_WAIT && server_app()->closed; }, 1000));
    uint32_t old_end = client.t->snd_nxt;
    ASSERT_TRUE(seq_le(s.now << 12, old_end)) << "the clock alone would not have cleared the old numbers";
    tcp_delete(st);                       // as the socket layer does with a closed one

    app busy;                             // a live connection is never taken over
    app again;
    size_t first = s.sent.size();
    ASSERT_NE(s.connect(&again, A, 1024, B, 7), nullptr);
    ASSERT_GT(s.sent.size(), first);
    tcp_header syn = parse(s.sent[first]);
    EXPECT_EQ(syn.flags, TCP_SYN);
    EXPECT_TRUE(seq_gt(syn.seq, old_end + 65535u));
    ASSERT_TRUE(client.closed);           // the old record is gone
    ASSERT_TRUE(s.run_until([&] { return again.t->state == TCP_ESTABLISHED; }, 1000));
    tcp_send(again.t, bytes("second"));
    ASSERT_TRUE(s.run_until([&] {
        for (tcb* t = tcbs; t; t = t->next)
            if (t->conn.local.port == 7 && t->user >= 0 && s.apps[size_t(t->user)]->got == "second")
                return true;
        return false;
    }, 1000));
    EXPECT_EQ(s.connect(&busy, A, 1024, B, 7), nullptr);
    EXPECT_EQ(conn_error, CONN_EXISTS);
}

// The other way round: the server closed first and holds time wait; the
// caller's next connection from the same port comes up on its first SYN
// (not after a reset and a retry), and a SYN numbered inside the old
// connection does not take the record over.
TEST_F(Pair, NewSynPastTheOldNumbersOpensFromTimeWait) {
    tcp_defaults.irtt = 3000;
    open();
    tcb* st = conn_server();
    tcp_send(client.t, bytes("first"));
    ASSERT_TRUE(s.run_until([&] { return server_app()->got == "first"; }, 1000));
    tcp_close(st);                        // the server closes first
    ASSERT_TRUE(s.run_until([&] { return client.t->state == TCP_CLOSE_WAIT; }, 1000));
    tcp_close(client.t);
    ASSERT_TRUE(s.run_until([&] { return client.closed && st->state == TCP_TIME_WAIT; }, 1000));
    tcp_delete(client.t);                 // as the socket layer does with a closed one

    // A stale SYN from inside the old sequence space is answered as the
    // old connection and leaves the record in time wait.
    tcp_header stale;
    stale.source = 1024;
    stale.dest = 7;
    stale.seq = st->rcv_nxt - 10;
    stale.flags = TCP_SYN;
    stale.wnd = 100;
    pseudo_header ph{A, B, 6, 20};
    pktbuf* seg = tcp_header_put(stale, nullptr, &ph);
    wire_pkt p{A, B, 0, std::vector<uint8_t>(20), 0};
    pkt_peek(seg, 0, p.bytes.data(), 20);
    pkt_free(seg);
    size_t before = s.sent.size();
    sim::deliver(p);
    EXPECT_EQ(st->state, TCP_TIME_WAIT);
    ASSERT_EQ(s.sent.size(), before + 1);
    EXPECT_EQ(parse(s.sent.back()).flags, TCP_ACK);
    s.wire.clear();                       // nobody is there to answer it

    s.run(50);
    app again;
    size_t first = s.sent.size();
    ASSERT_NE(s.connect(&again, A, 1024, B, 7), nullptr);
    ASSERT_TRUE(s.run_until([&] { return again.t->state == TCP_ESTABLISHED; }, 500));
    int syns = 0;
    for (size_t i = first; i < s.sent.size(); i++)
        if (s.sent[i].src == A && (parse(s.sent[i]).flags & TCP_SYN)) syns++;
    EXPECT_EQ(syns, 1);
    tcp_send(again.t, bytes("second"));
    ASSERT_TRUE(s.run_until([&] {
        for (tcb* t = tcbs; t; t = t->next)
            if (t->conn.local.port == 7 && t->user >= 0 && s.apps[size_t(t->user)]->got == "second")
                return true;
        return false;
    }, 1000));
}

TEST(TcpReset, RepliesFollowTheSegmentTheyAnswer) {
    sim s;
    struct row { const char* what; uint8_t flags; uint32_t seq, ack; uint16_t len; bool reply; uint8_t rflags; uint32_t rseq, rack; };
    const row rows[] = {
        {"SYN to a closed port", TCP_SYN, 1000, 0, 0, true, TCP_RST | TCP_ACK, 0, 1001},
        {"data without ACK", TCP_PSH, 5000, 0, 10, true, TCP_RST | TCP_ACK, 0, 5000},
        {"segment with ACK", TCP_ACK, 5000, 777, 0, true, TCP_RST, 777, 0},
        {"a reset is never answered", TCP_RST | TCP_ACK, 5000, 777, 0, false, 0, 0, 0},
    };
    for (const row& r : rows) {
        s.sent.clear();
        tcp_header h;
        h.source = 3333;
        h.dest = 4444;
        h.seq = r.seq;
        h.ack = r.ack;
        h.flags = r.flags;
        h.wnd = 100;
        std::string payload(r.len, 'x');
        pseudo_header ph{A, B, 6, uint16_t(20 + r.len)};
        pktbuf* seg = tcp_header_put(h, bytes(payload), &ph);
        wire_pkt p{A, B, 0, std::vector<uint8_t>(20 + r.len), 0};
        pkt_peek(seg, 0, p.bytes.data(), unsigned(p.bytes.size()));
        pkt_free(seg);
        sim::deliver(p);
        ASSERT_EQ(s.sent.size(), r.reply ? 1u : 0u) << r.what;
        if (!r.reply) continue;
        tcp_header rh = parse(s.sent[0]);
        EXPECT_EQ(rh.flags, r.rflags) << r.what;
        EXPECT_EQ(rh.seq, r.rseq) << r.what;
        EXPECT_EQ(rh.ack, r.rack) << r.what;
        EXPECT_EQ(rh.source, 4444) << r.what;
        EXPECT_EQ(s.sent[0].dst, A) << r.what;
    }
}


TEST(TcpRetransmit, BackOffTablesAndRetryLimit) {
    struct row { const char* what; int16_t timertype, blimit; int32_t maxwait; std::vector<int32_t> mult; };
    const row rows[] = {
        {"exponential", 0, 31, 0, {1, 2, 4, 8, 16}},
        {"linear, limit 4", 1, 4, 0, {1, 2, 3, 4, 4, 4}},
    };
    for (const row& r : rows) {
        sim s;
        tcp_params p;
        p.timertype = r.timertype;
        p.blimit = r.blimit;
        tcb t;
        t.params = p;
        for (size_t i = 0; i < r.mult.size(); i++) {
            t.backoff = uint16_t(i);
            EXPECT_EQ(tcp_backoff(&t), r.mult[i]) << r.what << " backoff " << i;
        }
    }
}

TEST(TcpRetransmit, SynRetriedWithDoublingTimeoutThenReset) {
    sim s;
    s.loss = 1.0;
    tcp_defaults.irtt = 1000;
    tcp_defaults.retries = 3;
    app c;
    tcb* t = s.connect(&c, A, 1500, B, 80);
    ASSERT_NE(t, nullptr);
    std::vector<uint32_t> at;
    size_t seen = 0;
    for (int i = 0; i < 200000 && !c.closed; i++) {
        s.run(5);
        for (; seen < s.sent.size(); seen++)
            if (parse(s.sent[seen]).flags & TCP_SYN) at.push_back(s.now);
    }
    ASSERT_TRUE(c.closed);
    EXPECT_EQ(t->close_reason, TCP_REASON_RESET);
    ASSERT_EQ(at.size(), 4u);        // the SYN and three retries
    // Gaps of 1 s, 2 s, 4 s (to the tick); the reset comes after 8 s more.
    for (size_t i = 1; i < at.size(); i++) {
        int32_t gap = int32_t(at[i] - at[i - 1]);
        EXPECT_NEAR(gap, 1000 << (i - 1), 120) << "retry " << i;
    }
    EXPECT_TRUE(parse(s.sent.back()).flags & TCP_RST);
}

TEST(TcpRetransmit, MaxwaitCapsEveryTimeout) {
    sim s;
    s.loss = 1.0;
    tcp_defaults.irtt = 30000;
    tcp_defaults.maxwait = 2000;
    app c;
    s.connect(&c, A, 1501, B, 80);
    std::vector<uint32_t> at;
    size_t seen = 0;
    for (int i = 0; i < 3000 && at.size() < 4; i++) {
        s.run(5);
        for (; seen < s.sent.size(); seen++) at.push_back(s.now);
    }
    ASSERT_EQ(at.size(), 4u);
    for (size_t i = 1; i < at.size(); i++) EXPECT_NEAR(int32_t(at[i] - at[i - 1]), 2000, 120);
}

TEST(TcpOpen, BareSynUnlessSynDataIsOn) {
    for (int16_t syndata : {0, 1}) {
        sim s;
        tcp_defaults.syndata = syndata;
        app server, c;
        s.listen(&server, 0, 7);
        // A passive TCB with a known remote becomes active on the first send.
        ip_sockaddr l{A, 1600}, r{B, 7};
        c.t = tcp_open(&l, &r, TCP_PASSIVE, 0, sim::rcv_up, nullptr, sim::state_up, 0, s.add(&c));
        ASSERT_EQ(tcp_send(c.t, bytes("early data")), 10);
        ASSERT_FALSE(s.sent.empty());
        tcp_header syn = parse(s.sent[0]);
        EXPECT_TRUE(syn.flags & TCP_SYN);
        EXPECT_EQ(data_len(s.sent[0]), syndata ? 10u : 0u) << "syndata " << syndata;
        s.run(20000);
        tcb* st = nullptr;
        for (tcb* t = tcbs; t; t = t->next) if (t->conn.local.port == 7 && t != server.t) st = t;
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(s.apps[size_t(st->user)]->got, "early data");
        s.drop_owned();
    }
}

TEST(TcpListen, SynFloodKeepsHalfOpenConnectionsBounded) {
    sim s;
    app server;
    s.listen(&server, 0, 25);
    for (int i = 0; i < 5000; i++) {
        tcp_header h;
        h.source = uint16_t(10000 + i);
        h.dest = 25;
        h.seq = uint32_t(i) * 7919u;
        h.flags = TCP_SYN;
        h.wnd = 512;
        pseudo_header ph{A, B, 6, 20};
        pktbuf* seg = tcp_header_put(h, nullptr, &ph);
        wire_pkt p{A, B, 0, std::vector<uint8_t>(20), 0};
        pkt_peek(seg, 0, p.bytes.data(), 20);
        pkt_free(seg);
        sim::deliver(p);
    }
    int n = 0;
    for (tcb* t = tcbs; t; t = t->next) n++;
    EXPECT_LE(n, TCP_HALF_OPEN_MAX + 1);

    // A real caller still gets in.
    s.wire.clear();
    app c;
    s.connect(&c, A, 999, B, 25);
    ASSERT_TRUE(s.run_until([&] { return c.t->state == TCP_ESTABLISHED; }, 2000));
    s.drop_owned();
}

// SYNs from callers that never answer: each half-open connection sends its
// SYN+ACK and a few retries and is then forgotten, within two minutes (the
// retry limit of a connection would hold it for about an hour).  The
// listener and established connections keep their own limit.
TEST(TcpListen, HalfOpenConnectionsLiveForAFewSynAckRetries) {
    sim s;
    app server;
    s.listen(&server, 0, 25);
    ASSERT_EQ(tcp_synack_retries, TCP_SYNACK_RETRIES_DEFAULT);
    s.drop_if = [](const wire_pkt&) { return true; };   // the callers are not there
    for (int i = 0; i < 8; i++) {
        tcp_header h;
        h.source = uint16_t(20000 + i);
        h.dest = 25;
        h.seq = uint32_t(i) * 104729u;
        h.flags = TCP_SYN;
        h.wnd = 512;
        pseudo_header ph{A, B, 6, 20};
        pktbuf* seg = tcp_header_put(h, nullptr, &ph);
        wire_pkt p{A, B, 0, std::vector<uint8_t>(20), 0};
        pkt_peek(seg, 0, p.bytes.data(), 20);
        pkt_free(seg);
        sim::deliver(p);
    }
    auto half_open = [] {
        int n = 0;
        for (tcb* t = tcbs; t; t = t->next) n += t->state == TCP_SYN_RECEIVED;
        return n;
    };
    EXPECT_EQ(half_open(), 8);
    s.run(120000);
    EXPECT_EQ(half_open(), 0);
    size_t synacks = 0;
    for (const wire_pkt& p : s.sent)
        if (p.bytes.size() >= 14 && (p.bytes[13] & (TCP_SYN | TCP_ACK)) == (TCP_SYN | TCP_ACK)) synacks++;
    EXPECT_EQ(synacks, size_t(8 * (1 + TCP_SYNACK_RETRIES_DEFAULT)));
    EXPECT_EQ(server.t->state, TCP_LISTEN);
    s.drop_owned();
}

} // namespace
} // namespace drx
