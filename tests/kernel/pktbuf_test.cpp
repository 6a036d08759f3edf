// Packet buffer chains, sharing, queues and the interrupt pool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

// A packet of segments holding the given texts, each with 8 bytes head room.
pktbuf* make(std::vector<std::string> segs) {
    pktbuf* head = nullptr;
    pktbuf** tail = &head;
    for (auto& s : segs) {
        pktbuf* bp = pktbuf_alloc(unsigned(s.size() + 8));
        bp->data += 8;
        std::memcpy(bp->data, s.data(), s.size());
        bp->length = uint16_t(s.size());
        *tail = bp;
        tail = &bp->next;
    }
    return head;
}

std::string text(const pktbuf* bp) {
    std::string s;
    for (; bp; bp = bp->next) s.append(reinterpret_cast<const char*>(bp->data), bp->length);
    return s;
}

unsigned segments(const pktbuf* bp) {
    unsigned n = 0;
    for (; bp; bp = bp->next) n++;
    return n;
}

class Pkt : public ::testing::Test {
protected:
    void SetUp() override {
        test::kernel_up();
        allocs = mem_stats().allocs - mem_stats().frees;
    }
    void TearDown() override {
        test::run_for(5);   // ended test processes are reaped
        ibuf_refill();      // deferred frees land
        // No test leaks heap blocks (the pool's own buffers aside).
        EXPECT_LE(mem_stats().allocs - mem_stats().frees, allocs + unsigned(ibuf_count));
    }
    uint32_t allocs = 0;
};

TEST_F(Pkt, PullTable) {
    struct row {
        std::vector<std::string> segs;
        unsigned n;
        unsigned got;
        std::string pulled, rest;
        unsigned rest_segs;
    } rows[] = {
        {{"abcd", "efgh"}, 6, 6, "abcdef", "gh", 1},   // across a segment; first released
        {{"abcd", "efgh"}, 4, 4, "abcd", "efgh", 1},
        {{"abcd"}, 10, 4, "abcd", "", 0},              // short packet: all there was
        {{"", "xy"}, 1, 1, "x", "y", 1},               // empty segment skipped
        {{"abc"}, 0, 0, "", "abc", 1},
    };
    for (auto& r : rows) {
        pktbuf* bp = make(r.segs);
        char buf[16] = {};
        EXPECT_EQ(pkt_pull(&bp, buf, r.n), r.got);
        EXPECT_EQ(std::string(buf, r.got), r.pulled);
        EXPECT_EQ(text(bp), r.rest);
        EXPECT_EQ(segments(bp), r.rest_segs);
        pkt_free(bp);
    }
    EXPECT_EQ(pkt_pull(nullptr, nullptr, 3), 0u);
}

TEST_F(Pkt, PullIntegersAndShortPackets) {
    pktbuf* bp = make({"\x12", "\x34\x56\x78\x9a\xbc\xde\xf0\x01"});
    EXPECT_EQ(pkt_pull8(&bp), 0x12);
    EXPECT_EQ(pkt_pull16(&bp), 0x3456);
    EXPECT_EQ(pkt_pull32(&bp), 0x789abcdeu);
    EXPECT_EQ(pkt_pull16(&bp), 0xf001);
    EXPECT_EQ(bp, nullptr);
    EXPECT_EQ(pkt_pull8(&bp), -1);

    bp = make({"\x01"});
    EXPECT_EQ(pkt_pull16(&bp), -1);
    EXPECT_EQ(bp, nullptr);            // the short packet is consumed
    bp = make({"\x01\x02", "\x03"});
    EXPECT_EQ(pkt_pull32(&bp), 0u);
    EXPECT_EQ(bp, nullptr);
    bp = make({"\xff\xff"});
    EXPECT_EQ(pkt_pull16(&bp), 0xffff); // not confused with the -1 of a short packet
}

TEST_F(Pkt, TrimTable) {
    struct row { std::vector<std::string> segs; unsigned n; std::string rest; unsigned rest_segs; } rows[] = {
        {{"abcd", "efgh"}, 5, "abcde", 2},
        {{"abcd", "efgh"}, 4, "abcd", 1},
        {{"abcd", "efgh"}, 8, "abcdefgh", 2},
        {{"abcd", "efgh"}, 20, "abcdefgh", 2},   // longer than the packet: unchanged
        {{"abcd"}, 0, "", 0},                    // 0 releases it
    };
    for (auto& r : rows) {
        pktbuf* bp = make(r.segs);
        pkt_trim(&bp, r.n);
        EXPECT_EQ(text(bp), r.rest) << r.n;
        EXPECT_EQ(segments(bp), r.rest_segs) << r.n;
        EXPECT_EQ(pkt_length(bp), r.rest.size());
        pkt_free(bp);
    }
}

TEST_F(Pkt, PushUsesHeadRoomUnlessShared) {
    pktbuf* bp = make({"data"});
    pktbuf* same = pkt_push(bp, 4);
    EXPECT_EQ(same, bp);
    std::memcpy(same->data, "hdr:", 4);
    EXPECT_EQ(text(same), "hdr:data");
    pktbuf* grown = pkt_push(same, 20);           // no room left for 20
    EXPECT_NE(grown, same);
    EXPECT_EQ(segments(grown), 2u);
    EXPECT_EQ(pkt_length(grown), 28);

    pktbuf* dup = nullptr;
    EXPECT_EQ(pkt_dup(&dup, grown, 20, 8), 8u);
    EXPECT_EQ(text(dup), "hdr:data");
    // The original's segment is shared now: a push must not write into it.
    pktbuf* orig_second = grown->next;
    pkt_pull(&grown, nullptr, 20);
    ASSERT_EQ(grown, orig_second);
    pktbuf* front = pkt_push(grown, 2);
    EXPECT_NE(front, orig_second);
    pkt_free(front);
    EXPECT_EQ(text(dup), "hdr:data");             // still valid after the original went
    pktbuf* front2 = pkt_push(dup, 1);            // a dup segment never takes a push in place
    EXPECT_NE(front2, dup);
    pkt_free(front2);
    pktbuf* fresh = pkt_push(nullptr, 3);
    EXPECT_EQ(fresh->length, 3);
    pkt_free(fresh);
}

TEST_F(Pkt, DupSharesAndOutlivesTheOriginal) {
    pktbuf* bp = make({"0123", "4567", "89"});
    struct row { unsigned off, n, got; std::string text; } rows[] = {
        {0, 10, 10, "0123456789"}, {2, 4, 4, "2345"}, {4, 4, 4, "4567"}, {9, 5, 1, "9"},
        {10, 1, 0, ""}, {0, 0, 0, ""},
    };
    for (auto& r : rows) {
        pktbuf* d = reinterpret_cast<pktbuf*>(1);
        EXPECT_EQ(pkt_dup(&d, bp, r.off, r.n), r.got) << r.off;
        EXPECT_EQ(text(d), r.text);
        if (r.got == 0) {
            EXPECT_EQ(d, nullptr);
        }
        pkt_free(d);
    }
    pktbuf* d = nullptr;
    pkt_dup(&d, bp, 1, 8);
    EXPECT_EQ(bp->ref_count, 2);
    pktbuf* dd = nullptr;
    pkt_dup(&dd, d, 0, 8);                        // a dup of a dup refers to the owner
    EXPECT_EQ(dd->shared_with, bp);
    EXPECT_EQ(bp->ref_count, 3);
    pkt_free(bp);
    EXPECT_EQ(text(d), "12345678");
    pkt_free(d);
    EXPECT_EQ(text(dd), "12345678");
    pkt_free(dd);
    EXPECT_EQ(pkt_dup(nullptr, nullptr, 0, 1), 0u);
}

TEST_F(Pkt, CopyContiguousAppendAndBytes) {
    pktbuf* bp = make({"ab", "cd", "ef"});
    pktbuf* c = pkt_copy(bp, 4);
    EXPECT_EQ(text(c), "abcd");
    EXPECT_EQ(segments(c), 1u);
    pkt_free(c);
    EXPECT_EQ(pkt_copy(nullptr, 4), nullptr);
    EXPECT_EQ(pkt_copy(bp, 0), nullptr);
    pkt_make_contiguous(&bp);
    EXPECT_EQ(segments(bp), 1u);
    EXPECT_EQ(text(bp), "abcdef");
    pkt_append(&bp, make({"gh"}));
    EXPECT_EQ(text(bp), "abcdefgh");
    char out[16];
    uint8_t peek[3];
    EXPECT_EQ(pkt_peek(bp, 5, peek, 3), 3u);
    EXPECT_EQ(std::memcmp(peek, "fgh", 3), 0);
    EXPECT_EQ(pkt_to_bytes(bp, out, 5), 5u);      // releases the packet
    EXPECT_EQ(std::string(out, 5), "abcde");
    pktbuf* fb = pkt_from_bytes("xyz", 3);
    EXPECT_EQ(text(fb), "xyz");
    pkt_free(fb);
}

TEST_F(Pkt, QueuesAreFifoAndWakeOneWaiter) {
    static pktbuf* q = nullptr;
    static int woken = 0;
    woken = 0;
    auto consumer = [](int, void*, void*) {
        while (!q) proc_wait(&q);
        woken++;
        pkt_free(queue_get(&q));
    };
    proc_create("c1", 256, consumer, 0, nullptr, nullptr, 0);
    proc_create("c2", 256, consumer, 0, nullptr, nullptr, 0);
    test::run_ready();
    queue_put(&q, make({"1"}));
    test::run_ready();
    EXPECT_EQ(woken, 1);
    queue_put(&q, make({"2"}));
    test::run_ready();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(q, nullptr);

    queue_put(&q, make({"a"}));
    queue_put(&q, make({"b"}));
    queue_put(&q, make({"c"}));
    EXPECT_EQ(queue_length(q), 3u);
    pktbuf* first = queue_get(&q);
    EXPECT_EQ(text(first), "a");
    EXPECT_EQ(first->qnext, nullptr);
    pkt_free(first);
    queue_free(&q);
    EXPECT_EQ(q, nullptr);
}

TEST_F(Pkt, PoolServesInterruptTimeAndDefersFrees) {
    ibuf_stats_reset();
    ibuf_refill();
    ASSERT_EQ(ibuf_pool_count(), unsigned(ibuf_count));
    int s = interrupts_off();
    std::vector<pktbuf*> taken;
    for (int i = 0; i < ibuf_count; i++) {
        pktbuf* bp = pktbuf_alloc(100);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(bp->capacity, ibuf_size);
        taken.push_back(bp);
    }
    uint32_t fails = ibuf_fail;
    EXPECT_EQ(pktbuf_alloc(10), nullptr);               // empty pool
    EXPECT_EQ(ibuf_fail, fails + 1);
    EXPECT_EQ(pktbuf_alloc(ibuf_size + 1u), nullptr);   // too big for a pool buffer
    EXPECT_EQ(ibuf_fail, fails + 2);
    uint32_t frees = mem_stats().frees;
    for (auto* bp : taken) pktbuf_free(bp);             // back to the pool
    EXPECT_EQ(ibuf_pool_count(), unsigned(ibuf_count));
    interrupts_restore(s);
    pktbuf* odd = pktbuf_alloc(77);                     // a heap buffer of another size
    s = interrupts_off();
    pktbuf_free(odd);                                   // at interrupt time: deferred
    interrupts_restore(s);
    EXPECT_EQ(mem_stats().frees, frees);                // the heap was not touched
    ibuf_refill();
    EXPECT_EQ(mem_stats().frees, frees + 1);
    // Refill stops below the memory threshold.
    s = interrupts_off();
    for (int i = 0; i < ibuf_count; i++) taken[i] = pktbuf_alloc(1);
    interrupts_restore(s);
    for (auto* bp : taken) pktbuf_free(bp);             // process level: back to the heap
    int32_t saved = mem_threshold;
    mem_threshold = 0x7fffffff;
    ibuf_refill();
    EXPECT_EQ(ibuf_pool_count(), 0u);
    mem_threshold = saved;
    ibuf_refill();
    EXPECT_EQ(ibuf_pool_count(), unsigned(ibuf_count));
}

} // namespace
