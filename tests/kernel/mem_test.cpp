// The heap against a reference model, and its statistics and edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "kernel/mem.h"
#include "kernel/proc.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

// The header is the heap's own (poisoned in the sanitizer build).
__attribute__((no_sanitize("address"))) uint32_t block_units(const void* p) {
    return reinterpret_cast<const uint32_t*>(p)[-1];
}
uint32_t units_for(size_t n) { return uint32_t(((n + 7) / 8 + 2) & ~size_t(1)); }

struct free_block { uintptr_t addr; uint32_t bytes; };
std::vector<free_block> free_blocks() {
    std::vector<free_block> v;
    mem_free_blocks([](uintptr_t a, uint32_t b, void* arg) {
        static_cast<std::vector<free_block>*>(arg)->push_back({a, b});
        return true;
    }, &v);
    return v;
}

class Mem : public ::testing::Test {
protected:
    void SetUp() override { test::kernel_up(); }
};

TEST_F(Mem, RandomTraceMatchesReferenceModel) {
    std::mt19937 rng(12345);
    struct live { size_t n; uint8_t fill; };
    std::map<uint8_t*, live> model;
    const mem_stats_t s0 = mem_stats();
    uint32_t used0 = s0.heap_size - s0.avail_units * 8;

    auto check = [&] {
        // Live blocks never overlap each other.
        uint8_t* prev_end = nullptr;
        uint64_t live_bytes = 0;
        for (auto& [p, l] : model) {
            uint8_t* start = p - 8;
            ASSERT_TRUE(prev_end == nullptr || start >= prev_end);
            uint32_t u = block_units(p);
            ASSERT_TRUE(u == units_for(l.n) || u == units_for(l.n) + 1) << l.n << " " << u;
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            prev_end = start + u * 8;
            live_bytes += u * 8;
        }
        // Free blocks are sorted, never touch (they were merged), never
        // overlap a live block, and add up to the free statistic.
        auto fb = free_blocks();
        uint64_t free_bytes = 0;
        for (size_t i = 0; i < fb.size(); i++) {
            free_bytes += fb[i].bytes;
            if (i) {
                ASSERT_LT(fb[i - 1].addr + fb[i - 1].bytes, fb[i].addr);
            }
            auto it = model.upper_bound(reinterpret_cast<uint8_t*>(fb[i].addr));
            if (it != model.end()) {
                ASSERT_LE(fb[i].addr + fb[i].bytes, uintptr_t(it->first - 8));
            }
        }
        const mem_stats_t& s = mem_stats();
        ASSERT_EQ(free_bytes, uint64_t(s.avail_units) * 8);
        ASSERT_EQ(uint64_t(s.heap_size) - free_bytes, used0 + live_bytes);
        ASSERT_EQ(s.allocs - s0.allocs - (s.frees - s0.frees), model.size());
    };

    for (int step = 0; step < 20000; step++) {
        bool do_alloc = model.empty() || (rng() % 100) < 55;
        if (do_alloc && model.size() < 2000) {
            size_t n = (rng() % 8 == 0) ? 1 + rng() % 70000 : 1 + rng() % 300;
            uint8_t* p = static_cast<uint8_t*>(mem_alloc(n));
            ASSERT_NE(p, nullptr);
            uint8_t fill = uint8_t(rng());
            std::memset(p, fill, n);
            model[p] = {n, fill};
        } else {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            for (size_t i = 0; i < it->second.n; i++) ASSERT_EQ(it->first[i], it->second.fill);
            mem_free(it->first);
            model.erase(it);
        }
        if (step % 700 == 0) mem_trim_top();   // as "gcollect" does between requests
        if (step % 500 == 0) check();
    }
    check();
    for (auto& [p, l] : model) mem_free(p);
    model.clear();
    check();
    EXPECT_EQ(mem_stats().invalid, s0.invalid);
}

// The plain allocator the heap must agree with block for block: one list of
// free blocks in address order, walked from the lowest address, the block
// cut from the upper end of the first that fits, merging on free, the top
// block given back, and the heap grown by exactly the request.
struct first_fit_model {
    std::map<uintptr_t, uint32_t> free_units;   // address -> units
    uintptr_t top = 0;

    uintptr_t alloc(uint32_t units) {
        for (;;) {
            for (auto it = free_units.begin(); it != free_units.end(); ++it) {
                if (it->second < units) continue;
                if (it->second > units + 1) {
                    it->second -= units;
                    return it->first + uintptr_t(it->second) * 8;
                }
                uintptr_t a = it->first;
                free_units.erase(it);
                return a;
            }
            release(top, units);   // grow: the new block joins the free list
            top += uintptr_t(units) * 8;
        }
    }
    void release(uintptr_t a, uint32_t units) {
        auto next = free_units.lower_bound(a);
        if (next != free_units.end() && a + uintptr_t(units) * 8 == next->first) {
            units += next->second;
            next = free_units.erase(next);
        }
        if (next != free_units.begin()) {
            auto prev = std::prev(next);
            if (prev->first + uintptr_t(prev->second) * 8 == a) {
                prev->second += units;
                return;
            }
        }
        free_units[a] = units;
    }
    void free(uintptr_t a, uint32_t units) {
        if (a + uintptr_t(units) * 8 >= top) top = a;
        else release(a, units);
    }
    void trim_top() {
        if (free_units.empty()) return;
        auto last = std::prev(free_units.end());
        if (last->first + uintptr_t(last->second) * 8 < top) return;
        top = last->first;
        free_units.erase(last);
    }
};

TEST_F(Mem, FirstFitChoosesTheSameBlocksAsAnAddressOrderedList) {
    first_fit_model m;
    for (auto& b : free_blocks()) m.free_units[b.addr] = b.bytes / 8;
    m.top = mem_heap_end();
    std::mt19937 rng(2024);
    std::vector<std::pair<uint8_t*, uint32_t>> live;   // data pointer, units
    auto same_free_list = [&] {
        auto fb = free_blocks();
        ASSERT_EQ(fb.size(), m.free_units.size());
        size_t i = 0;
        for (auto& [a, u] : m.free_units) {
            ASSERT_EQ(fb[i].addr, a) << i;
            ASSERT_EQ(fb[i].bytes, u * 8) << i;
            i++;
        }
        ASSERT_EQ(mem_heap_end(), m.top);
    };
    for (int step = 0; step < 30000; step++) {
        unsigned r = rng() % 100;
        if (live.empty() || r < 52) {
            // Mostly small records, some frames, now and then a block large
            // enough to grow the heap; exact sizes of freed blocks come back
            // often, so whole-block takes are as common as splits.
            size_t n = r < 20 ? 1 + rng() % 64 : r < 45 ? 100 + rng() % 1500 : r < 50 ? 4000 + rng() % 60000
                                                                              : 16 * (1 + rng() % 8) - 8;
            uint8_t* p = static_cast<uint8_t*>(mem_alloc(n));
            ASSERT_NE(p, nullptr);
            uint32_t u = units_for(n);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) - 8, m.alloc(u)) << "step " << step << " n " << n;
            ASSERT_EQ(block_units(p), u);
            live.push_back({p, u});
        } else {
            size_t i = rng() % live.size();
            mem_free(live[i].first);
            m.free(reinterpret_cast<uintptr_t>(live[i].first) - 8, live[i].second);
            live[i] = live.back();
            live.pop_back();
        }
        if (step % 997 == 0) {
            mem_trim_top();
            m.trim_top();
        }
        if (step % 1000 == 0) same_free_list();
    }
    for (auto& [p, u] : live) {
        mem_free(p);
        m.free(reinterpret_cast<uintptr_t>(p) - 8, u);
    }
    same_free_list();
}

TEST_F(Mem, BlockSizesAndHistogram) {
    struct { size_t n; uint32_t bytes; } rows[] = {{1, 16}, {8, 16}, {9, 32}, {24, 32}, {25, 48}, {40, 48}};
    for (auto r : rows) {
        void* p = mem_alloc(r.n);
        ASSERT_NE(p, nullptr);
        uint32_t u = block_units(p);
        EXPECT_TRUE(u * 8 == r.bytes || u * 8 == r.bytes + 8) << r.n;
        mem_free(p);
    }
    uint32_t h0 = mem_stats().sizes[0], a0 = mem_stats().allocs;
    EXPECT_EQ(mem_alloc(0), nullptr);
    EXPECT_EQ(mem_stats().sizes[0], h0);
    EXPECT_EQ(mem_stats().allocs, a0);
    uint32_t h5 = mem_stats().sizes[5];
    mem_free(mem_alloc(32));
    mem_free(mem_alloc(63));
    EXPECT_EQ(mem_stats().sizes[5], h5 + 2);
}

TEST_F(Mem, MinAllocEnlargesSmallRequests) {
    min_alloc = 64;
    void* p = mem_alloc(1);
    min_alloc = 0;
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(block_units(p) == 10 || block_units(p) == 11);
    mem_free(p);
}

TEST_F(Mem, InvalidAndDoubleFreesAreCountedAndHarmless) {
    uint32_t inv = mem_stats().invalid, frees = mem_stats().frees;
    char* a = static_cast<char*>(mem_alloc(100));
    char* b = static_cast<char*>(mem_alloc(100));   // keeps a off the top
    mem_free(a);
    mem_free(a);
    int local;
    mem_free(&local);
    mem_free(b + 16);
    mem_free(reinterpret_cast<char*>(b) + 1);
    EXPECT_EQ(mem_stats().invalid, inv + 4);
    EXPECT_EQ(mem_stats().frees, frees + 1);
    mem_free(nullptr);
    EXPECT_EQ(mem_stats().invalid, inv + 4);
    // The list is intact: the freed block is reused.
    char* c = static_cast<char*>(mem_alloc(100));
    EXPECT_NE(c, nullptr);
    mem_free(c);
    mem_free(b);
    EXPECT_EQ(mem_stats().invalid, inv + 4);
}

TEST_F(Mem, LargeRequestsGrowTheHeapAndTheTopIsGivenBack) {
    // Free blocks left at the top by earlier tests go back first, as the
    // "gcollect" process would do over time.
    for (uint32_t h = 0; h != mem_stats().heap_size;) {
        h = mem_stats().heap_size;
        mem_trim_top();
    }
    uint32_t heap0 = mem_stats().heap_size, rel0 = mem_stats().reallocs;
    uint32_t avail0 = mem_available();
    // Far beyond the old 32 KB limit: a node needs 64 KB datagrams and more.
    uint32_t largest = 0;
    for (auto& b : free_blocks()) largest = std::max(largest, b.bytes);
    size_t n = largest + (1 << 20);
    void* big = mem_alloc(n);
    ASSERT_NE(big, nullptr);
    EXPECT_GE(mem_stats().heap_size, heap0 + n);
    std::memset(big, 0xAB, n);
    mem_free(big);
    EXPECT_EQ(mem_stats().reallocs, rel0 + 1);
    EXPECT_EQ(mem_stats().heap_size, heap0);
    EXPECT_EQ(mem_available(), avail0);
}

TEST_F(Mem, CallocZeroesAndStrdupCopies) {
    uint8_t* p = static_cast<uint8_t*>(mem_alloc(256));
    std::memset(p, 0xFF, 256);
    mem_free(p);
    uint8_t* z = static_cast<uint8_t*>(mem_calloc(16, 16));
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(std::all_of(z, z + 256, [](uint8_t b) { return b == 0; }));
    mem_free(z);
    char* s = mem_strdup("hello");
    EXPECT_STREQ(s, "hello");
    mem_free(s);
    EXPECT_EQ(mem_strdup(nullptr), nullptr);
    EXPECT_EQ(mem_calloc(size_t(1) << 40, size_t(1) << 40), nullptr);
}

TEST_F(Mem, AllocWaitWaitsForAFree) {
    // Exhaust the heap, then a waiting allocation is served by the next free.
    static void* got;
    static int go;
    got = nullptr;
    proc_create("waiter", 256, [](int, void*, void*) {
        proc_wait(&go);
        got = mem_alloc_wait(64);
    }, 0, nullptr, nullptr, 0);
    test::run_ready();
    std::vector<void*> hog;
    for (size_t sz : {size_t(1) << 20, size_t(4096), size_t(16)})
        for (void* p; (p = mem_alloc(sz)) != nullptr;) hog.push_back(p);
    ASSERT_FALSE(hog.empty());
    EXPECT_EQ(mem_alloc(64), nullptr);
    proc_signal(&go, 0);
    test::run_ready();
    EXPECT_EQ(got, nullptr);
    mem_free(hog.front());
    hog.erase(hog.begin());
    EXPECT_TRUE(test::run_until([] { return got != nullptr; }, 200));
    mem_free(got);
    for (void* p : hog) mem_free(p);
}

TEST_F(Mem, GarbageCollectionIsYellowThenRed) {
    int32_t saved = mem_threshold;
    uint32_t y0 = mem_stats().yellow, r0 = mem_stats().red;
    proc* gc = proc_create("gcollect", 256, gcollect_proc, 0, nullptr, nullptr, 0);
    mem_threshold = int32_t(mem_available() / 2 * 3);     // between half and full: yellow
    EXPECT_TRUE(test::run_until([&] { return mem_stats().yellow > y0; }, 1500));
    EXPECT_EQ(mem_stats().red, r0);
    mem_threshold = int32_t(std::min<uint64_t>(uint64_t(mem_available()) * 3, 0x7fffffff));
    EXPECT_TRUE(test::run_until([&] { return mem_stats().red > r0; }, 1500));
    mem_threshold = saved;
    proc_kill(gc);
}

} // namespace

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEM_TEST_ASAN 1
#endif
#endif

#ifdef MEM_TEST_ASAN
// The sanitizer sees inside the heap: one byte past a request, a byte of
// a block header, and a read after the free are each reported.
TEST(MemDeathTest, SanitizerSeesOverrunsAndUseAfterFree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::kernel_up();
    auto past_end = [] {
        volatile char* p = static_cast<char*>(mem_alloc(20));
        p[20] = 1;
    };
    auto into_next_header = [] {
        volatile char* p = static_cast<char*>(mem_alloc(8));   // no slack: the next header follows
        mem_alloc(8);
        p[8] = 1;
    };
    auto after_free = [] {
        volatile char* p = static_cast<char*>(mem_alloc(64));
        mem_free(const_cast<char*>(p));
        (void)p[3];
    };
    EXPECT_DEATH(past_end(), "use-after-poison");
    EXPECT_DEATH(into_next_header(), "use-after-poison");
    EXPECT_DEATH(after_free(), "use-after-poison");
    // What was asked for is all usable.
    char* q = static_cast<char*>(mem_alloc(20));
    memset(q, 7, 20);
    mem_free(q);
}
#endif

TEST(MemDeathTest, DrxheapSetsTheRegionSize) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh image: the heap is reserved at the first allocation.
    EXPECT_EXIT(
        {
            setenv("DRXHEAP", "2M", 1);
            void* a = drx::mem_alloc(1 << 20);
            void* b = drx::mem_alloc(1 << 20);      // 2 MiB with headers does not fit
            uint32_t left = drx::mem_available();
            _exit(a && !b && left < (1u << 20) ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

} // namespace
