// LAPB between two simulated stations: connection set-up and clearing,
// ordered delivery through loss, the failures operators meet with other
// stacks (busy receivers, REJ storms, peers that never acknowledge), the
// timer arithmetic, and frames a careless or hostile peer might send.
#include <gtest/gtest.h>

#include "ax25/link_harness.h"

using namespace drx;
using harness::link_pair;
using harness::pattern;

namespace {

bool connected(const axb* b) { return axb_valid(b) && b->state == lapb_state::connected; }

void set_both(link_pair& lp, uint16_t maxframe, uint16_t paclen) {
    for (auto& d : lp.s) {
        d.params.maxframe = maxframe;
        d.params.paclen = paclen;
        d.params.irtt = 1000;
    }
}

} // namespace

TEST(Lapb, ConnectTransferBothWaysAndDisconnect) {
    uint32_t before = mem_available();
    {
        link_pair lp;
        set_both(lp, 4, 128);
        axb* a = lp.connect(0);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->state, lapb_state::conn_pending);
        ASSERT_TRUE(lp.run_until([&] { return connected(a) && connected(lp.s[1].link); }, 5000));
        EXPECT_EQ(lp.s[1].link->who, WHO_IFACE);
        std::string ab = pattern(20000), ba = pattern(20000).substr(7) + "tail";
        lp.send(0, ab);
        lp.send(1, ba);
        ASSERT_TRUE(lp.run_until([&] { return lp.s[1].received.size() >= ab.size() &&
                                               lp.s[0].received.size() >= ba.size(); }, 120000));
        EXPECT_EQ(lp.s[1].received, ab);
        EXPECT_EQ(lp.s[0].received, ba);
        // Without loss nothing is sent twice.
        EXPECT_EQ(lp.s[0].sent.i_frames, int((ab.size() + 127) / 128));
        EXPECT_EQ(lp.s[0].sent.rej + lp.s[1].sent.rej, 0);
        ax25_close(a);
        ASSERT_TRUE(lp.run_until([&] { return a->state == lapb_state::disconnected; }, 5000));
        EXPECT_EQ(a->reason, LAPB_NORMAL);
        EXPECT_FALSE(axb_valid(lp.s[1].link) && lp.s[1].link->state != lapb_state::disconnected);
        EXPECT_EQ(lp.s[0].states.back(), int(lapb_state::disconnected));
    }
    // Every packet and block went back to the heap.
    EXPECT_EQ(mem_available(), before);
}

TEST(Lapb, LossyChannelDeliversInOrderWithBoundedResends) {
    link_pair lp(42);
    set_both(lp, 7, 256);
    lp.loss = 0.10;
    lp.dup = 0.03;
    lp.jitter_ms = 120;
    lp.swap = 0.05;       // now and then a frame overtakes its neighbour
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 60000));
    std::string data = pattern(100 * 1024);
    lp.send(0, data);
    ASSERT_TRUE(lp.run_until([&] { return lp.s[1].received.size() >= data.size(); }, 3600 * 1000));
    EXPECT_EQ(lp.s[1].received, data);
    EXPECT_TRUE(axb_valid(a) && (a->state == lapb_state::connected || a->state == lapb_state::recovery));
    int needed = int((data.size() + 255) / 256);
    EXPECT_GT(lp.s[1].sent.rej, 0);   // the loss did force REJ recovery
    // Go-back-N must resend the rest of the window after a lost or
    // overtaken frame; anything beyond that plus slack is a storm.
    int forced = a->maxframe * lp.s[0].sent.lost_i + a->maxframe * int(lp.s[0].sent.swapped);
    EXPECT_LE(lp.s[0].sent.i_frames, 2 * needed + forced)
        << "I frames " << lp.s[0].sent.i_frames << " for " << needed << ", lost " << lp.s[0].sent.lost_i;
}

// Duplicated frames (a digipeater heard twice, a retransmission that
// crossed its acknowledgement) must not make the sender go back again and
// again: each REJ provoked by old copies would provoke the next.
TEST(Lapb, DuplicatesDoNotStartARejStorm) {
    struct row { double dup; uint32_t delay; };
    for (const row& r : {row{0.05, 60}, row{0.20, 60}, row{0.05, 600}, row{0.20, 600}}) {
        link_pair lp(3);
        set_both(lp, 7, 256);
        lp.dup = r.dup;
        lp.delay_ms = r.delay;
        lp.jitter_ms = r.delay / 3;
        axb* a = lp.connect(0);
        ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 60000));
        std::string data = pattern(100 * 1024);
        lp.send(0, data);
        ASSERT_TRUE(lp.run_until([&] { return lp.s[1].received.size() >= data.size(); }, 3600 * 1000));
        EXPECT_EQ(lp.s[1].received, data);
        int needed = int((data.size() + 255) / 256);
        EXPECT_LE(lp.s[0].sent.i_frames, 2 * needed + int(a->maxframe) * lp.s[0].sent.lost_i)
            << "dup " << r.dup << " delay " << r.delay;
        if (r.delay == 60) {
            EXPECT_EQ(lp.s[0].sent.i_frames, needed) << "dup " << r.dup;
        }
    }
}

TEST(Lapb, LinkSurvivesA30SecondOutage) {
    link_pair lp(7);
    set_both(lp, 4, 128);
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 5000));
    std::string data = pattern(8000);
    lp.send(0, data);
    lp.run_for(1500);
    lp.outage = true;
    lp.run_for(30000);
    lp.outage = false;
    ASSERT_TRUE(lp.run_until([&] { return lp.s[1].received.size() >= data.size(); }, 600000));
    EXPECT_EQ(lp.s[1].received, data);
    EXPECT_TRUE(axb_valid(a));
}

TEST(Lapb, BusyReceiverResumesAtOnceWhenReady) {
    link_pair lp;
    set_both(lp, 4, 128);
    lp.s[1].params.window = 1024;
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 5000));
    lp.s[1].reading = false;   // the receiving user stops reading
    std::string data = pattern(6000);
    lp.send(0, data);
    ASSERT_TRUE(lp.run_until([&] { return a->remote_busy != 0; }, 20000));
    EXPECT_GT(lp.s[1].sent.rnr, 0);
    lp.run_for(20000);   // busy for 20 s: the link stays up, still polled
    EXPECT_TRUE(axb_valid(a));
    EXPECT_NE(a->state, lapb_state::disconnected);
    int before = lp.s[0].sent.i_frames;
    uint32_t t0 = harness::now_ms;
    lp.read_now(1);
    ASSERT_TRUE(lp.run_until([&] { return lp.s[0].sent.i_frames > before; }, 20000));
    // The RR that opened the window restarts the flow within one round trip.
    EXPECT_LE(harness::now_ms - t0, 2 * lp.delay_ms + 20);
    ASSERT_TRUE(lp.run_until([&] { return lp.s[1].received.size() >= data.size(); }, 120000));
    EXPECT_EQ(lp.s[1].received, data);
}

TEST(Lapb, PeerThatNeverAcknowledgesIsGivenUpAfterN2) {
    link_pair lp;
    set_both(lp, 2, 128);
    lp.s[0].params.retry = 5;
    lp.s[0].params.maxwait = 4000;
    // B answers every poll with RR F but never acknowledges anything.
    lp.s[1].fake_peer = [&](const std::vector<uint8_t>& f) {
        ax25_header h;
        int n = 0;
        if (ax25_header_decode(f, &h, &n) < 0) return;
        uint8_t c = f[size_t(n)];
        if (ax25_frame_type(c) == AX_SABM) lp.inject(0, lp.frame(1, AX_RESPONSE, AX_UA | AX_PF));
        else if ((c & AX_PF) && h.cmdrsp == AX_COMMAND) lp.inject(0, lp.frame(1, AX_RESPONSE, AX_RR | AX_PF));
    };
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 5000));
    lp.send(0, pattern(1000));
    ASSERT_TRUE(lp.run_until([&] { return a->state == lapb_state::disconnected; }, 600000));
    EXPECT_EQ(a->reason, LAPB_TIMEOUT);
    EXPECT_EQ(a->retries, 6);
    EXPECT_GE(lp.s[0].sent.dm, 1);
}

TEST(Lapb, ConnectTimesOutAndDmRefuses) {
    link_pair lp;
    set_both(lp, 1, 128);
    lp.s[0].params.retry = 3;
    lp.outage = true;
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return a->state == lapb_state::disconnected; }, 600000));
    EXPECT_EQ(a->reason, LAPB_TIMEOUT);
    EXPECT_EQ(lp.s[0].sent.sabm, 4);
    // A station that answers DM refuses the connection.
    lp.outage = false;
    lp.s[1].fake_peer = [&](const std::vector<uint8_t>&) { lp.inject(0, lp.frame(1, AX_RESPONSE, AX_DM | AX_PF)); };
    a = ax25_open(&lp.s[0].ifp, &lp.s[0].call, &lp.s[1].call, AX_ACTIVE, 0, nullptr, nullptr, nullptr, 1);
    ASSERT_NE(a, nullptr);   // the Disconnected block is reused
    ASSERT_TRUE(lp.run_until([&] { return a->state == lapb_state::disconnected; }, 5000));
    EXPECT_EQ(a->reason, LAPB_DM);
}

TEST(Lapb, OpenRefusedWhileConnected) {
    link_pair lp;
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 15000));
    EXPECT_EQ(ax25_open(&lp.s[0].ifp, &lp.s[0].call, &lp.s[1].call, AX_ACTIVE, 0, nullptr, nullptr, nullptr, 1),
              nullptr);
}

TEST(Lapb, MaxframeOneKeepsOneOutstanding) {
    link_pair lp;
    set_both(lp, 1, 64);
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 5000));
    lp.send(0, pattern(64 * 3));
    EXPECT_EQ(a->unack, 1);
    EXPECT_EQ(lp.s[0].sent.i_frames, 1);
    ASSERT_TRUE(lp.run_until([&] { return lp.s[0].sent.i_frames == 2; }, 5000));
    EXPECT_EQ(a->unack, 1);
}

TEST(Lapb, RoundTripEstimateAndT1) {
    link_pair lp;
    lp.s[0].params.irtt = 5000;
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 15000));
    EXPECT_EQ(a->srtt, 5000u);
    lp.outage = true;   // acknowledgements are made by hand below
    lp.send(0, "x");
    ASSERT_EQ(a->unack, 1);
    a->rtt_time -= 1000;   // as if sent 1000 ms ago
    lp.inject(0, lp.frame(1, AX_RESPONSE, uint8_t(AX_RR | 1 << 5)));
    EXPECT_EQ(a->unack, 0);
    EXPECT_EQ(a->srtt, 4500u);
    EXPECT_EQ(a->mdev, 1000u);
    EXPECT_EQ(a->t1_ms, 8500u);
    // The acknowledgement of a retransmitted frame says nothing about the
    // round trip: the estimate stays.
    lp.send(0, "y");
    lapb_t1_expired(a);
    a->rtt_time -= 100;
    lp.inject(0, lp.frame(1, AX_RESPONSE, uint8_t(AX_RR | AX_PF | 2 << 5)));
    EXPECT_EQ(a->unack, 0);
    EXPECT_EQ(a->srtt, 4500u);
    EXPECT_EQ(a->mdev, 1000u);
    // Nor does that of a frame sent again for a REJ: the answer may be to
    // either copy, and a recovery taken for a round trip swells T1.
    ASSERT_EQ(a->state, lapb_state::connected);
    lp.send(0, "z");
    ASSERT_EQ(a->unack, 1);
    a->rtt_time -= 3000;
    const uint32_t t1 = a->t1_ms;
    int sent = lp.s[0].sent.i_frames;
    lp.inject(0, lp.frame(1, AX_RESPONSE, uint8_t(AX_REJ | 2 << 5)));
    EXPECT_EQ(lp.s[0].sent.i_frames, sent + 1);
    lp.inject(0, lp.frame(1, AX_RESPONSE, uint8_t(AX_RR | 3 << 5)));
    EXPECT_EQ(a->unack, 0);
    EXPECT_EQ(a->srtt, 4500u);
    EXPECT_EQ(a->t1_ms, t1);
    // The next frame sent once is measured again.
    lp.send(0, "w");
    a->rtt_time -= 500;
    lp.inject(0, lp.frame(1, AX_RESPONSE, uint8_t(AX_RR | 4 << 5)));
    EXPECT_LT(a->srtt, 4500u);
}

TEST(Lapb, MaxwaitBoundsTheEstimatedT1Too) {
    link_pair lp;
    lp.s[0].params.irtt = 5000;
    lp.s[0].params.maxwait = 6000;
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 15000));
    lp.outage = true;
    lp.send(0, "x");
    a->rtt_time -= 1000;   // srtt 4500 + 4 x mdev 1000 would be 8500
    lp.inject(0, lp.frame(1, AX_RESPONSE, uint8_t(AX_RR | 1 << 5)));
    EXPECT_EQ(a->srtt, 4500u);
    EXPECT_EQ(a->t1_ms, 6000u);
}

TEST(Lapb, BackoffEndsWhenNewFramesAreAcknowledged) {
    link_pair lp;
    lp.s[0].params.irtt = 1000;
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 15000));
    lp.outage = true;
    lp.send(0, "x");
    lapb_t1_expired(a);
    lapb_t1_expired(a);
    ASSERT_EQ(a->t1_ms, 8000u);   // 2 x irtt, doubled twice
    // The poll's answer acknowledges the frame: no round trip is measured
    // (it was sent again), yet the channel works, so T1 is back at twice
    // the round trip, as the link started.
    lp.inject(0, lp.frame(1, AX_RESPONSE, uint8_t(AX_RR | AX_PF | 1 << 5)));
    EXPECT_EQ(a->unack, 0);
    EXPECT_EQ(a->srtt, 1000u);
    EXPECT_EQ(a->t1_ms, 2000u);
}

TEST(Lapb, BackoffTable) {
    struct row { int timertype; int32_t maxwait; std::vector<uint32_t> t1; };
    const row rows[] = {
        {TIMER_EXPONENTIAL, 0, {8000, 16000, 32000, 64000, 64000, 64000}},
        {TIMER_EXPONENTIAL, 60000, {8000, 16000, 32000, 60000, 60000}},
        {TIMER_LINEAR, 0, {6000, 8000, 10000, 12000, 12000}},
        {TIMER_ORIGINAL, 0, {4000, 4000, 4000}},
    };
    for (const row& r : rows) {
        link_pair lp;
        lp.s[0].params.timertype = uint16_t(r.timertype);
        lp.s[0].params.maxwait = r.maxwait;
        lp.s[0].params.retry = 0;   // retry for ever
        lp.outage = true;
        axb* a = lp.connect(0);
        a->t1_ms = 4000;
        a->srtt = 2000;
        for (uint32_t want : r.t1) {
            lapb_t1_expired(a);
            EXPECT_EQ(a->t1_ms, want) << "timertype " << r.timertype << " retry " << a->retries;
        }
    }
}

TEST(Lapb, RetryLimitSendsDmOnEleventhExpiry) {
    link_pair lp;
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 15000));
    lp.outage = true;
    for (int i = 0; i < 10; i++) lapb_t1_expired(a);
    EXPECT_EQ(a->state, lapb_state::recovery);
    int dm = lp.s[0].sent.dm;
    lapb_t1_expired(a);
    EXPECT_EQ(a->state, lapb_state::disconnected);
    EXPECT_EQ(a->reason, LAPB_TIMEOUT);
    EXPECT_EQ(lp.s[0].sent.dm, dm + 1);
}

TEST(Lapb, OutOfSequenceGetsOneRej) {
    link_pair lp;
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 15000));
    axb* b = lp.s[1].link;
    // I frames N(S)=1 and 2 while B expects 0: one REJ only, then one RR for the poll.
    lp.inject(1, lp.frame(0, AX_COMMAND, uint8_t(1 << 1), "late", true));
    lp.inject(1, lp.frame(0, AX_COMMAND, uint8_t(2 << 1), "later", true));
    EXPECT_EQ(lp.s[1].sent.rej, 1);
    EXPECT_EQ(b->rej_sent, 1);
    lp.inject(1, lp.frame(0, AX_COMMAND, uint8_t(3 << 1 | AX_PF), "polled", true));
    EXPECT_EQ(lp.s[1].sent.rej, 1);
    EXPECT_EQ(lp.s[1].sent.rr, 1);
    // The expected frame clears the condition.
    lp.inject(1, lp.frame(0, AX_COMMAND, uint8_t(0 << 1), "first", true));
    EXPECT_EQ(b->rej_sent, 0);
    EXPECT_EQ(b->vr, 1);
    EXPECT_EQ(lp.s[1].received, "first");
}

TEST(Lapb, IncomingConnectionsByAddressAndMemory) {
    link_pair lp;
    ax25_parse_call(&ax25_alias, "NODE");
    struct row { const char* dest; int who; bool answered; };
    const row rows[] = {{"NODE-5", WHO_ALIAS, true}, {"N0BBB-1", WHO_IFACE, true}, {"N0ZZZ", 0, false}};
    for (const row& r : rows) {
        ax25_header h;
        ax25_parse_call(&h.dest, r.dest);
        h.source = lp.s[0].call;
        h.cmdrsp = AX_COMMAND;
        std::vector<uint8_t> f(14);
        ax25_header_encode(h, f);
        f.push_back(AX_SABM | AX_PF);
        int ua = lp.s[1].sent.ua;
        lp.s[1].link = nullptr;
        lp.inject(1, f);
        EXPECT_EQ(lp.s[1].sent.ua, ua + (r.answered ? 1 : 0)) << r.dest;
        if (r.answered) {
            ASSERT_NE(lp.s[1].link, nullptr);
            EXPECT_EQ(lp.s[1].link->who & 0x7f, r.who);
            EXPECT_EQ(lp.s[1].link->state, lapb_state::connected);
            EXPECT_EQ(lp.s[1].link->t1_ms, 2 * uint32_t(lp.s[1].params.irtt));
        }
    }
    ax25_alias = ax25_addr{};
    // Short of memory: DM, and no block is left behind.
    while (axb_list) axb_delete(axb_list);
    int32_t threshold = mem_threshold;
    mem_threshold = INT32_MAX;
    lp.inject(1, lp.frame(0, AX_COMMAND, AX_SABM | AX_PF));
    mem_threshold = threshold;
    EXPECT_EQ(lp.s[1].sent.dm, 1);
    EXPECT_EQ(axb_list, nullptr);
}

TEST(Lapb, SegmentationAndReassembly) {
    link_pair lp;
    // A 600-byte datagram (601 with its identifier) at paclen 256.
    std::string payload = std::string(1, char(PID_NO_L3)) + pattern(600);
    pktbuf* segs = ax25_segment(pkt_from_bytes(payload.data(), unsigned(payload.size())), 256);
    ASSERT_NE(segs, nullptr);
    std::vector<int> counts;
    std::vector<unsigned> lens;
    for (pktbuf* p = segs; p; p = p->qnext) {
        uint8_t hdr[2];
        pkt_peek(p, 0, hdr, 2);
        EXPECT_EQ(hdr[0], PID_SEGMENT);
        counts.push_back(hdr[1]);
        lens.push_back(pkt_length(p) - 2);
    }
    EXPECT_EQ(counts, (std::vector<int>{0x82, 0x01, 0x00}));
    EXPECT_EQ(lens, (std::vector<unsigned>{254, 254, 93}));
    // The segments go over a link and come out whole.
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 15000));
    ax25_send(a, segs, -1);
    ASSERT_TRUE(lp.run_until([&] { return lp.s[1].received.size() >= 600; }, 60000));
    EXPECT_EQ(lp.s[1].received, payload.substr(1));
    // Short payloads pass unchanged.
    pktbuf* one = pkt_from_bytes(payload.data(), 257);
    EXPECT_EQ(ax25_segment(one, 256), one);
    pkt_free(one);
}

TEST(Lapb, BadFramesOnALink) {
    link_pair lp;
    set_both(lp, 4, 128);
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 15000));
    lp.send(0, pattern(256));   // two frames in flight
    EXPECT_EQ(a->unack, 2);
    // An acknowledgement of frames never sent must not free queued data.
    lp.inject(0, lp.frame(1, AX_RESPONSE, uint8_t(AX_RR | 6 << 5)));
    EXPECT_EQ(a->unack, 2);
    EXPECT_EQ(queue_length(a->send_queue), 2u);
    // Unknown control fields and empty frames are ignored.
    for (uint8_t c : {uint8_t(0x0d), uint8_t(0xff), uint8_t(0x27), uint8_t(0xe3)})
        lp.inject(0, lp.frame(1, AX_COMMAND, c));
    std::vector<uint8_t> bare = lp.frame(1, AX_COMMAND, 0);
    bare.pop_back();
    lp.inject(0, bare);
    EXPECT_EQ(a->state, lapb_state::connected);
    ASSERT_TRUE(lp.run_until([&] { return lp.s[1].received.size() == 256; }, 15000));
    EXPECT_EQ(lp.s[1].received, pattern(256));
    // A frame for a link that does not exist: DM if polled, nothing kept.
    link_pair::count(lp.s[0].sent, {});
    int dm = lp.s[1].sent.dm;
    ax25_header h;
    ax25_parse_call(&h.source, "N0XYZ");
    h.dest = lp.s[1].call;
    h.cmdrsp = AX_COMMAND;
    std::vector<uint8_t> f(14);
    ax25_header_encode(h, f);
    f.push_back(uint8_t(AX_RR | AX_PF));
    lp.inject(1, f);
    EXPECT_EQ(lp.s[1].sent.dm, dm + 1);
    ax25_addr xyz;
    ax25_parse_call(&xyz, "N0XYZ");
    EXPECT_EQ(axb_find(&lp.s[1].call, &xyz, &lp.s[1].ifp), nullptr);
}

TEST(Lapb, ReceiveWindowAndRrWhenItOpens) {
    link_pair lp;
    set_both(lp, 4, 100);
    lp.s[1].params.window = 300;
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 15000));
    lp.s[1].reading = false;
    lp.send(0, pattern(400));
    ASSERT_TRUE(lp.run_until([&] { return a->remote_busy != 0; }, 15000));
    axb* b = lp.s[1].link;
    EXPECT_GE(axb_recv_bytes(b), 300u);
    int rr = lp.s[1].sent.rr;
    pktbuf* all = ax25_recv(b, 0);
    EXPECT_EQ(pkt_length(all), 300);
    pkt_free(all);
    EXPECT_EQ(lp.s[1].sent.rr, rr + 1);
    lp.read_now(1);
    ASSERT_TRUE(lp.run_until([&] { return lp.s[1].received.size() >= 100; }, 15000));
    EXPECT_EQ(lp.s[1].received, pattern(400).substr(300));
}

// The frames of one window are acknowledged by one RR, so the sender's
// next window can go out in one transmission; a frame that comes alone is
// still acknowledged, a little later.
TEST(Lapb, WindowAcknowledgedOnce) {
    link_pair lp;
    set_both(lp, 4, 128);
    lp.jitter_ms = 0;
    axb* a = lp.connect(0);
    ASSERT_TRUE(lp.run_until([&] { return connected(a); }, 15000));
    std::string data = pattern(128 * 40);
    lp.send(0, data);
    ASSERT_TRUE(lp.run_until([&] { return lp.s[1].received.size() >= data.size(); }, 60000));
    EXPECT_EQ(lp.s[1].received, data);
    int windows = 40 / 4;
    EXPECT_LE(lp.s[1].sent.rr, windows + 2) << "RRs for " << windows << " windows";
    // A lone frame after the burst.
    int rr = lp.s[1].sent.rr;
    lp.send(0, "lone");
    ASSERT_TRUE(lp.run_until([&] { return a->unack == 0; }, 5000));
    EXPECT_EQ(lp.s[1].sent.rr, rr + 1);
}
