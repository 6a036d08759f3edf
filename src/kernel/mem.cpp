// The system heap.  One region is reserved at start; the heap takes the next
// part of it when a request finds no free block and gives the top block back
// as soon as it is free, so the rest stays available to shells and others.
//
// Blocks are addressed by 32-bit offsets from the region's base so that the
// header stays 8 bytes (next, units) as on the original machine; blocks begin
// 8 bytes past a 16-byte boundary, which puts the data 16-aligned as C++
// records need.
#include "kernel/mem.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/stktrace.h"
#include "kernel/output.h"
#include "kernel/proc.h"
#include "kernel/pktbuf.h"
#include "platform/kernel_glue.h"
#include "platform/platform.h"

// In the sanitizer build the heap tells AddressSanitizer what it hands out:
// free blocks, block headers and the slack after each request are poisoned,
// so an overrun or a use after free inside this heap is reported like one
// of the C library's.  The allocator's own functions read and write the
// poisoned headers and are therefore not instrumented.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRX_HEAP_POISON 1
#endif
#endif
#if !defined(DRX_HEAP_POISON) && defined(__SANITIZE_ADDRESS__)
#define DRX_HEAP_POISON 1
#endif

#ifdef DRX_HEAP_POISON
#include <sanitizer/asan_interface.h>
#define HEAP_INTERNAL __attribute__((no_sanitize("address")))
#else
#define HEAP_INTERNAL
#endif

namespace drx {

int32_t mem_threshold = 16384;
uint16_t min_alloc = 0;
uint16_t min_heap_shell = 16384;
int16_t mem_debug = 0;
int16_t ibuf_count = 5;
uint16_t ibuf_size = 2048;

namespace {

struct block {
    uint32_t next;    // allocated: its own offset, plus PREV_FREE; free: see fblock
    uint32_t units;   // 8-byte units, header included
};
static_assert(sizeof(block) == 8);

// A free block, at least 16 bytes.  Its size is repeated in its last word
// (a boundary tag), and the block after it has PREV_FREE in its link, so a
// freed block finds both neighbours it merges with without a search.  Free
// blocks never touch each other (they are merged).
struct fblock {
    uint32_t next;    // next free block of the same leaf; 0 when none
    uint32_t units;
    uint32_t prev;    // previous free block of the same leaf; 0 when first
};
constexpr uint32_t PREV_FREE = 1;     // blocks begin 8 mod 16: bit 0 of an offset is free

constexpr uint32_t UNIT = 8;
constexpr uint32_t FIRST = 24;        // first block offset (8 mod 16); 0 stands for "none"
constexpr size_t COMMIT_STEP = 64 * 1024;
constexpr size_t RELEASE_SLACK = 512 * 1024;

// First fit without walking the list: the region is cut into leaves of
// 1 KB, each with the (short, unordered) list of the free blocks that
// begin in it, and a tree of fan-out 16 over the leaves keeps the largest
// free block of every range.  The lowest leaf holding a block of n units is
// found by one descent, and the lowest fitting block of that leaf is the
// block the address-ordered list would have chosen.
constexpr uint32_t LEAF_SHIFT = 10;
constexpr int FAN_SHIFT = 4;          // 16 ranges per node: one cache line of sizes
constexpr uint32_t FAN = 1u << FAN_SHIFT;
constexpr int MAX_LEVELS = 8;

uint8_t* base = nullptr;
size_t region_len = 0;
uint32_t top = FIRST;                 // end of the heap taken so far
size_t committed = 0;                 // bytes of the region backed by memory
mem_stats_t st{};
uint16_t mem_waiters = 0;
int levels = 0;                       // level 0: the leaves; the top level has one node
uint32_t* level[MAX_LEVELS];          // largest free block by range, each level padded to FAN
uint32_t* leaf_head = nullptr;        // first free block of each leaf
uint32_t top_free = 0;                // the free block that ends at the top, if any

block* B(uint32_t off) { return reinterpret_cast<block*>(base + off); }
fblock* F(uint32_t off) { return reinterpret_cast<fblock*>(base + off); }
uint32_t* footer(uint32_t off, uint32_t units) {
    return reinterpret_cast<uint32_t*>(base + off + units * UNIT - 4);
}

#ifdef DRX_HEAP_POISON
void poison(uint32_t off, size_t bytes) { ASAN_POISON_MEMORY_REGION(base + off, bytes); }
void unpoison(void* p, size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(p, bytes); }
#else
void poison(uint32_t, size_t) {}
void unpoison(void*, size_t) {}
#endif

size_t heap_env_size() {
    const char* e = std::getenv("DRXHEAP");
    if (!e || !*e) return size_t(64) << 20;
    char* end;
    unsigned long long v = std::strtoull(e, &end, 10);
    switch (*end) {
    case 'k': case 'K': v <<= 10; break;
    case 'm': case 'M': v <<= 20; break;
    case 'g': case 'G': v <<= 30; break;
    default: break;
    }
    if (v < (1u << 20)) v = 1u << 20;
    if (v > 0xF0000000ull) v = 0xF0000000ull;
    return size_t(v);
}

HEAP_INTERNAL bool heap_init() {
    if (base) return true;
    size_t len = heap_env_size();
    void* r = region_reserve(&len);
    if (!r) return false;
    base = static_cast<uint8_t*>(r);
    region_len = len;
    if (region_commit(base, 0, COMMIT_STEP) != 0) return false;
    committed = COMMIT_STEP;
    // The index is reserved for the whole region; only the pages of the
    // part below the top are ever touched.
    size_t count[MAX_LEVELS], words = 0;
    size_t n = (len >> LEAF_SHIFT) + 1;
    levels = 0;
    for (;;) {
        count[levels] = (n + FAN - 1) / FAN * FAN;
        words += count[levels];
        levels++;
        if (n == 1 || levels == MAX_LEVELS) break;
        n = (n + FAN - 1) / FAN;
    }
    size_t leaf_words = (len >> LEAF_SHIFT) + 1;
    size_t idx_len = (words + leaf_words) * sizeof(uint32_t), want = idx_len;
    if (want < (size_t(1) << 20)) want = size_t(1) << 20;
    void* idx = region_reserve(&want);
    if (!idx || want < idx_len || region_commit(idx, 0, idx_len) != 0) {
        base = nullptr;
        return false;
    }
    uint32_t* w = static_cast<uint32_t*>(idx);
    for (int lv = 0; lv < levels; lv++) {
        level[lv] = w;
        w += count[lv];
    }
    leaf_head = w;
    top = FIRST;
    top_free = 0;
    poison(0, region_len);   // nothing is handed out yet
    return true;
}

bool commit_to(size_t end) {
    if (end <= committed) return true;
    size_t want = (end + COMMIT_STEP - 1) / COMMIT_STEP * COMMIT_STEP;
    if (want > region_len) want = region_len;
    if (region_commit(base, committed, want) != 0) return false;
    committed = want;
    return true;
}

// Pages far above the top are returned to the system; a little slack is
// kept so a heap breathing around one boundary does not make a call each time.
void release_above_top() {
    size_t keep = (size_t(top) + COMMIT_STEP - 1) / COMMIT_STEP * COMMIT_STEP;
    if (committed > keep + RELEASE_SLACK) {
        region_release(base, keep, committed);
        committed = keep;
    }
}

// The pages above the new top go back to the system from mem_trim_top,
// which "gcollect" calls every second: a heap that breathes around its top
// many times a second would otherwise fault the same pages in again each time.
void give_back(uint32_t off) {
    top = off;
    st.heap_size = top - FIRST;
    st.reallocs++;
}

// --- the index -------------------------------------------------------------

HEAP_INTERNAL inline bool allocated(uint32_t off) { return (B(off)->next & ~PREV_FREE) == off; }

// A leaf's largest block grew to u: raise the ranges above it that were lower.
inline void seg_raise(uint32_t k, uint32_t u) {
    for (int lv = 0; lv < levels && level[lv][k] < u; lv++, k >>= FAN_SHIFT) level[lv][k] = u;
}

inline uint32_t max_of_node(const uint32_t* v) {
#if defined(__SSE2__)
    // Sizes stay below 2^31: a signed maximum, four lanes at a time.
    const __m128i* q = reinterpret_cast<const __m128i*>(v);
    auto vmax = [](__m128i a, __m128i b) {
        __m128i gt = _mm_cmpgt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
    };
    __m128i m = vmax(vmax(_mm_load_si128(q), _mm_load_si128(q + 1)), vmax(_mm_load_si128(q + 2), _mm_load_si128(q + 3)));
    m = vmax(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = vmax(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    return uint32_t(_mm_cvtsi128_si32(m));
#else
    uint32_t m = 0;
    for (uint32_t c = 0; c < FAN; c++) m = v[c] > m ? v[c] : m;
    return m;
#endif
}

// A leaf's largest block changed to m.  A range above it changes only when
// it held the old value, and then only if no other part of it holds it too.
inline void seg_set(uint32_t k, uint32_t m) {
    uint32_t old = level[0][k];
    if (m >= old) {
        seg_raise(k, m);
        return;
    }
    level[0][k] = m;
    for (int lv = 1; lv < levels; lv++) {
        uint32_t up = k >> FAN_SHIFT;
        if (level[lv][up] != old) break;
        uint32_t v = max_of_node(level[lv - 1] + (k & ~(FAN - 1)));
        if (v == old) break;
        level[lv][up] = v;
        k = up;
    }
}

// The first of the FAN ranges of a node whose largest block has need units.
inline uint32_t first_fit_child(const uint32_t* v, uint32_t need) {
#if defined(__SSE2__)
    // Sizes stay below 2^31, so the signed comparison is exact.
    __m128i lim = _mm_set1_epi32(int(need - 1));
    const __m128i* q = reinterpret_cast<const __m128i*>(v);
    __m128i a = _mm_cmpgt_epi32(_mm_load_si128(q), lim), b = _mm_cmpgt_epi32(_mm_load_si128(q + 1), lim);
    __m128i c = _mm_cmpgt_epi32(_mm_load_si128(q + 2), lim), d = _mm_cmpgt_epi32(_mm_load_si128(q + 3), lim);
    unsigned mask = unsigned(_mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d))));
    return uint32_t(__builtin_ctz(mask));
#else
    uint32_t c = 0;
    while (v[c] < need) c++;
    return c;
#endif
}

HEAP_INTERNAL void leaf_recompute(uint32_t k) {
    uint32_t m = 0;
    for (uint32_t b = leaf_head[k]; b; b = F(b)->next)
        if (F(b)->units > m) m = F(b)->units;
    seg_set(k, m);
}

// Make a free block of u units at off known to the index.
HEAP_INTERNAL void link_free(uint32_t off, uint32_t u) {
    uint32_t k = off >> LEAF_SHIFT;
    fblock* f = F(off);
    f->next = leaf_head[k];
    f->prev = 0;
    f->units = u;
    if (f->next) F(f->next)->prev = off;
    leaf_head[k] = off;
    *footer(off, u) = u;
    seg_raise(k, u);
}

// Take a free block out of the index.
HEAP_INTERNAL void unlink_free(uint32_t off) {
    uint32_t k = off >> LEAF_SHIFT;
    fblock* f = F(off);
    if (f->prev) F(f->prev)->next = f->next; else leaf_head[k] = f->next;
    if (f->next) F(f->next)->prev = f->prev;
    if (level[0][k] == f->units) leaf_recompute(k);
}

// A free block at off grew to u units in place.
HEAP_INTERNAL void grow_free(uint32_t off, uint32_t u) {
    F(off)->units = u;
    *footer(off, u) = u;
    seg_raise(off >> LEAF_SHIFT, u);
}

// Put a block on the free list and merge it with the free neighbours it
// touches: the block after it is free when its link does not name itself,
// the block before it is free when this block's PREV_FREE is set, and then
// that block's size is in the word just below.
HEAP_INTERNAL void free_list_insert(uint32_t off) {
    uint32_t u = B(off)->units;
    bool prev_free = B(off)->next & PREV_FREE;
    st.avail_units += u;
    uint32_t end = off + u * UNIT;
    if (end < top) {
        if (!allocated(end)) {
            uint32_t su = F(end)->units;
            unlink_free(end);
            B(end)->next = 0;
            if (top_free == end) top_free = 0;
            u += su;
        } else {
            B(end)->next |= PREV_FREE;
        }
    }
    uint32_t start = off;
    if (prev_free) {
        uint32_t pu = *reinterpret_cast<uint32_t*>(base + off - 4);
        start = off - pu * UNIT;
        B(off)->next = 0;    // no longer a block: a second free of it is refused
        grow_free(start, pu + u);
        u += pu;
    } else {
        link_free(off, u);
    }
    if (start + u * UNIT == top) top_free = start;
}

void log_morecore_failure(size_t bytes) {
    if (mem_debug == 1) {
        log_event(-1, "morecore: Failure requesting %lu (coreleft %lu)", (unsigned long)bytes,
                  (unsigned long)(region_len - top));
        mem_status_log();
        mem_debug = 2;
    }
}

HEAP_INTERNAL bool grow(uint32_t units) {
    st.morecores++;
    size_t bytes = size_t(units) * UNIT;
    if (bytes > region_len - top || !commit_to(top + bytes)) {
        log_morecore_failure(bytes);
        return false;
    }
    if (mem_debug == 2) mem_debug = 1;
    uint32_t off = top;
    top += uint32_t(bytes);
    st.heap_size = top - FIRST;
    B(off)->units = units;
    B(off)->next = top_free ? PREV_FREE : 0;
    free_list_insert(off);
    poison(off, bytes);
    return true;
}

unsigned high_bit(size_t n) {
    unsigned i = unsigned(63 - __builtin_clzll(n));
    return i > 15 ? 15 : i;
}

void print_status() {
    unsigned long heap = st.heap_size, avail = st.avail_units * UNIT;
    out_printf("heap size %lu, avail %lu (%lu%%), morecores %lu, coreleft %lu\n", heap, avail,
       heap ? (unsigned long)((unsigned long long)avail * 100 / heap) : 0ul,
       (unsigned long)st.morecores, (unsigned long)(region_len - top));
    out_printf("allocs %lu, frees %lu (diff %lu), reallocs %lu, alloc fails %lu\ninvalid frees %lu, overused %lu\n",
       (unsigned long)st.allocs, (unsigned long)st.frees, (unsigned long)(st.allocs - st.frees),
       (unsigned long)st.reallocs, (unsigned long)st.fails, (unsigned long)st.invalid, 0ul);
    out_printf("threshold %lu\n", (unsigned long)mem_threshold);
    out_printf("garbage collections yellow %lu, red %lu\n", (unsigned long)st.yellow, (unsigned long)st.red);
    out_printf("interrupts-off calls to malloc %lu, free %lu\n", (unsigned long)st.intoff_alloc,
       (unsigned long)st.intoff_free);
}

} // namespace

const mem_stats_t& mem_stats() { return st; }

HEAP_INTERNAL void* mem_alloc(size_t n) {
    if (!sched::int_flag) st.intoff_alloc++;
    if (n == 0) return nullptr;
    const size_t asked = n;
    if (!base && !heap_init()) return nullptr;
    st.sizes[high_bit(n)]++;
    if (min_alloc && n < min_alloc) n = min_alloc;
    if (n > region_len) {
        st.fails++;
        return nullptr;
    }
    uint32_t units = uint32_t(((n + 7) / 8 + 2) & ~size_t(1));
    // First fit from the lowest address; when no block is large enough the
    // heap grows by the request and the search runs again (the new block
    // may merge with a free block that ends at the old top).
    while (level[levels - 1][0] < units) {
        if (!grow(units)) {
            st.fails++;
            return nullptr;
        }
    }
    // Descend from the lowest level whose first node covers the heap.
    uint32_t last = (top - 1) >> LEAF_SHIFT;
    int lv = 0;
    while (last >> (lv * FAN_SHIFT) != 0) lv++;
    uint32_t k = 0;
    for (; lv > 0; lv--) k = (k << FAN_SHIFT) + first_fit_child(level[lv - 1] + (k << FAN_SHIFT), units);
    // One pass over the leaf finds the block and the leaf's new largest.
    uint32_t best = 0, have = 0, max_other = 0;
    for (uint32_t b = leaf_head[k]; b; b = F(b)->next) {
        uint32_t u = F(b)->units;
        if (u >= units && (!best || b < best)) {
            if (have > max_other) max_other = have;
            best = b;
            have = u;
        } else if (u > max_other) {
            max_other = u;
        }
    }
    uint32_t got;
    if (have > units + 1) {
        // The free block keeps its lower part; the allocation is its upper end.
        uint32_t rest = have - units;
        F(best)->units = rest;
        *footer(best, rest) = rest;
        seg_set(k, rest > max_other ? rest : max_other);
        got = best + rest * UNIT;
        B(got)->units = units;
        B(got)->next = got | PREV_FREE;
    } else {
        fblock* f = F(best);
        if (f->prev) F(f->prev)->next = f->next; else leaf_head[k] = f->next;
        if (f->next) F(f->next)->prev = f->prev;
        seg_set(k, max_other);
        got = best;
        B(got)->next = got;
    }
    if (top_free == best) top_free = 0;
    uint32_t end = got + B(got)->units * UNIT;
    if (end < top) B(end)->next &= ~PREV_FREE;
    st.allocs++;
    st.avail_units -= B(got)->units;
    // Only the bytes asked for are usable; header and slack stay poisoned.
    poison(got, B(got)->units * UNIT);
    unpoison(base + got + sizeof(block), asked);
    return base + got + sizeof(block);
}

void* mem_calloc(size_t count, size_t size) {
    if (size && count > size_t(-1) / size) return nullptr;
    void* p = mem_alloc(count * size);
    if (p) std::memset(p, 0, count * size);
    return p;
}

void* mem_alloc_wait(size_t n) {
    for (;;) {
        void* p = mem_alloc(n);
        if (p || n == 0) return p;
        mem_waiters++;
        proc_wait(&mem_waiters);
        mem_waiters--;
    }
}

void* mem_calloc_wait(size_t count, size_t size) {
    if (size && count > size_t(-1) / size) return nullptr;   // could never be served
    void* p = mem_alloc_wait(count * size);
    if (p) std::memset(p, 0, count * size);
    return p;
}

HEAP_INTERNAL static bool valid_block(const void* p, uint32_t* off) {
    if (!base) return false;
    uintptr_t a = reinterpret_cast<uintptr_t>(p), b0 = reinterpret_cast<uintptr_t>(base);
    if (a < b0 + FIRST + sizeof(block) || a >= b0 + top || (a - b0) % 16 != 0) return false;
    uint32_t h = uint32_t(a - b0 - sizeof(block));
    if ((B(h)->next & ~PREV_FREE) != h || B(h)->units < 2 || h + uint64_t(B(h)->units) * UNIT > top) return false;
    *off = h;
    return true;
}

HEAP_INTERNAL void mem_free(void* p) {
    if (!sched::int_flag) st.intoff_free++;
    if (!p) return;
    uint32_t off;
    if (!valid_block(p, &off)) {
        uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
        uint32_t a = uint32_t(reinterpret_cast<uintptr_t>(p));
        const char* who = current_proc && current_proc->name ? current_proc->name : "";
        out_printf("free: WARNING! %s (%04x:%04x) pc = %04x:%04x proc %s%c", "invalid pointer",
                   unsigned(a >> 16), unsigned(a & 0xffff), unsigned(caller >> 16 & 0xffff),
                   unsigned(caller & 0xffff), who, '\n');
        if (current_proc && current_proc->output >= 0) out_flush();
        stack_trace_write();
        st.invalid++;
        log_event(-1, "free: WARNING! %s (%04x:%04x) pc = %04x:%04x proc %s%c", "invalid pointer",
                  unsigned(a >> 16), unsigned(a & 0xffff), unsigned(caller >> 16 & 0xffff),
                  unsigned(caller & 0xffff), who, ' ');
        if (mem_debug) mem_status_log();
        return;
    }
    st.frees++;
    poison(off, B(off)->units * UNIT);
    if (shells_running == 0 && off + B(off)->units * UNIT >= top) {
        // A free block below it now ends the heap.
        top_free = B(off)->next & PREV_FREE ? off - *reinterpret_cast<uint32_t*>(base + off - 4) * UNIT : 0;
        give_back(off);
    } else {
        free_list_insert(off);
    }
    if (mem_waiters) proc_signal(&mem_waiters, 0);
}

uint32_t mem_available() {
    if (!base) heap_init();
    uint64_t v = uint64_t(st.avail_units) * UNIT + (region_len - top);
    return v > 0xffffffffu ? 0xffffffffu : uint32_t(v);
}

char* mem_strdup(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s) + 1;
    char* d = static_cast<char*>(mem_alloc(n));
    if (d) std::memcpy(d, s, n);
    return d;
}

static int log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static int log_line(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // One event per line; the log adds its own line ends.
    for (char* line = buf; *line;) {
        char* nl = std::strchr(line, '\n');
        if (nl) *nl = '\0';
        if (*line) log_event(-1, "%s", line);
        if (!nl) break;
        line = nl + 1;
    }
    return 0;
}

void mem_status_log() {
    if (!mem_debug) return;
    log_event(-1, "Memory status:");
    unsigned long heap = st.heap_size, avail = st.avail_units * UNIT;
    log_line("heap size %lu, avail %lu (%lu%%), morecores %lu, coreleft %lu", heap, avail,
             heap ? (unsigned long)((unsigned long long)avail * 100 / heap) : 0ul,
             (unsigned long)st.morecores, (unsigned long)(region_len - top));
    log_line("allocs %lu, frees %lu (diff %lu), reallocs %lu, alloc fails %lu\ninvalid frees %lu, overused %lu",
             (unsigned long)st.allocs, (unsigned long)st.frees, (unsigned long)(st.allocs - st.frees),
             (unsigned long)st.reallocs, (unsigned long)st.fails, (unsigned long)st.invalid, 0ul);
    log_line("garbage collections yellow %lu, red %lu", (unsigned long)st.yellow, (unsigned long)st.red);
    log_line("threshold %lu", (unsigned long)mem_threshold);
    log_line("interrupts-off calls to malloc %lu, free %lu\n", (unsigned long)st.intoff_alloc,
             (unsigned long)st.intoff_free);
    if (min_alloc) log_line("MinAlloc %u", unsigned(min_alloc));
}

void mem_status_print() {
    print_status();
    ibuf_status_line();
}

// Walk the free list for "memory freelist" and the tests: fn(offset, bytes).
// A leaf at a time is copied and sorted first, so a callback that waits (its
// output may block) while others allocate and free cannot lose the walk.
HEAP_INTERNAL void mem_free_blocks(bool (*fn)(uintptr_t addr, uint32_t bytes, void* arg), void* arg) {
    if (!base) return;
    for (uint32_t k = 0; k <= (top - 1) >> LEAF_SHIFT; k++) {
        struct { uint32_t off, units; } v[(1u << LEAF_SHIFT) / 16];
        unsigned n = 0;
        for (uint32_t b = leaf_head[k]; b && n < sizeof v / sizeof v[0]; b = F(b)->next) v[n++] = {b, F(b)->units};
        for (unsigned x = 1; x < n; x++)
            for (unsigned y = x; y > 0 && v[y - 1].off > v[y].off; y--) std::swap(v[y - 1], v[y]);
        for (unsigned x = 0; x < n; x++)
            if (!fn(reinterpret_cast<uintptr_t>(base + v[x].off), v[x].units * UNIT, arg)) return;
    }
}

// Walk the blocks in use (an allocated block's link names itself).
HEAP_INTERNAL void mem_used_blocks(bool (*fn)(uintptr_t addr, uint32_t bytes, void* arg), void* arg) {
    if (!base) return;
    for (uint32_t cur = FIRST; cur < top; cur += B(cur)->units * UNIT) {
        if (B(cur)->units == 0) return;   // damaged: stop rather than loop
        if (allocated(cur) &&
            !fn(reinterpret_cast<uintptr_t>(base + cur + sizeof(block)), B(cur)->units * UNIT - uint32_t(sizeof(block)), arg))
            return;
    }
}

// Give back the highest free block when it ends at the top of the heap.
HEAP_INTERNAL void mem_trim_top() {
    if (!base || shells_running) return;
    if (top_free) {
        uint32_t last = top_free;
        st.avail_units -= F(last)->units;
        unlink_free(last);
        B(last)->next = 0;
        top_free = 0;         // the block below a free block is in use
        give_back(last);
    }
    release_above_top();
}

uintptr_t mem_heap_end() { return base ? reinterpret_cast<uintptr_t>(base + top) : 0; }

bool (*mem_half_second)() = nullptr;

namespace {
constexpr int MAX_PRESSURE_CALLS = 16;
void (*pressure_calls[MAX_PRESSURE_CALLS])(int red);
int pressure_count = 0;
} // namespace

void mem_on_pressure(void (*fn)(int red)) {
    if (pressure_count < MAX_PRESSURE_CALLS) pressure_calls[pressure_count++] = fn;
}

void gcollect_proc(int, void*, void*) {
    for (;;) {
        if (mem_half_second && mem_half_second()) {
            proc_sleep(500);
            mem_half_second();
            proc_sleep(500);
        } else {
            proc_sleep(1000);
        }
        uint32_t avail = mem_available();
        if (mem_threshold > 0 && avail < uint32_t(mem_threshold)) {
            int red = avail < uint32_t(mem_threshold) / 2;
            if (red) st.red++; else st.yellow++;
            for (int i = 0; i < pressure_count; i++) pressure_calls[i](red);
        }
        mem_trim_top();
    }
}

} // namespace drx
