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
    uint32_t next;    // offset of the next free block; its own offset when allocated
    uint32_t units;   // 8-byte units, header included
};
static_assert(sizeof(block) == 8);

constexpr uint32_t UNIT = 8;
constexpr uint32_t SENTINEL = 8;      // heap_base: the list's fixed start, never handed out
constexpr uint32_t FIRST = 24;        // first block offset (8 mod 16)
constexpr size_t COMMIT_STEP = 64 * 1024;
constexpr size_t RELEASE_SLACK = 512 * 1024;

uint8_t* base = nullptr;
size_t region_len = 0;
uint32_t top = FIRST;                 // end of the heap taken so far
size_t committed = 0;                 // bytes of the region backed by memory
mem_stats_t st{};
uint16_t mem_waiters = 0;
// Never below the largest free block: a request above it skips the walk,
// which could not have found a fit, so first fit is unchanged.
uint32_t max_free_bound = 0;
// A block known to be on the free list (or the sentinel): inserting above it
// starts the address-ordered walk there.  Frees of packets and records tend
// to come in address order, so the walk is mostly short.
uint32_t insert_hint = SENTINEL;

block* B(uint32_t off) { return reinterpret_cast<block*>(base + off); }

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
    B(SENTINEL)->next = SENTINEL;
    B(SENTINEL)->units = 1;
    top = FIRST;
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

void give_back(uint32_t off) {
    top = off;
    st.heap_size = top - FIRST;
    st.reallocs++;
    release_above_top();
}

// Put a block on the free list in address order and merge it with the free
// neighbours it touches.
HEAP_INTERNAL void free_list_insert(uint32_t off) {
    uint32_t prev = insert_hint != SENTINEL && insert_hint < off ? insert_hint : SENTINEL;
    while (B(prev)->next != SENTINEL && B(prev)->next < off) prev = B(prev)->next;
    block* b = B(off);
    st.avail_units += b->units;
    b->next = B(prev)->next;
    B(prev)->next = off;
    if (b->next != SENTINEL && off + b->units * UNIT == b->next) {
        b->units += B(b->next)->units;
        b->next = B(b->next)->next;
    }
    uint32_t merged = b->units;
    insert_hint = off;    // also stands for a following block it absorbed
    if (prev != SENTINEL && prev + B(prev)->units * UNIT == off) {
        B(prev)->units += b->units;
        B(prev)->next = b->next;
        merged = B(prev)->units;
        insert_hint = prev;
    }
    if (merged > max_free_bound) max_free_bound = merged;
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
    free_list_insert(off);
    poison(off, bytes);
    return true;
}

unsigned high_bit(size_t n) {
    unsigned i = 0;
    while (n >>= 1) i++;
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
    if (!interrupts_enabled()) st.intoff_alloc++;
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
    for (;;) {
        uint32_t prev = SENTINEL, seen = 0;
        uint32_t first = units <= max_free_bound ? B(SENTINEL)->next : SENTINEL;
        for (uint32_t cur = first; cur != SENTINEL; prev = cur, cur = B(cur)->next) {
            block* b = B(cur);
            if (b->units < units) {
                if (b->units > seen) seen = b->units;
                continue;
            }
            uint32_t got = cur;
            if (b->units > units + 1) {
                b->units -= units;
                got = cur + b->units * UNIT;
                B(got)->units = units;
            } else {
                B(prev)->next = b->next;
                if (insert_hint == cur) insert_hint = prev;
            }
            B(got)->next = got;
            st.allocs++;
            st.avail_units -= B(got)->units;
            // Only the bytes asked for are usable; header and slack stay poisoned.
            poison(got, B(got)->units * UNIT);
            unpoison(base + got + sizeof(block), asked);
            return base + got + sizeof(block);
        }
        if (first != SENTINEL) max_free_bound = seen;   // the walk saw every block
        if (!grow(units)) {
            st.fails++;
            return nullptr;
        }
    }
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
    if (B(h)->next != h || B(h)->units < 2 || h + uint64_t(B(h)->units) * UNIT > top) return false;
    *off = h;
    return true;
}

HEAP_INTERNAL void mem_free(void* p) {
    if (!interrupts_enabled()) st.intoff_free++;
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
HEAP_INTERNAL void mem_free_blocks(bool (*fn)(uintptr_t addr, uint32_t bytes, void* arg), void* arg) {
    if (!base) return;
    for (uint32_t cur = B(SENTINEL)->next; cur != SENTINEL; cur = B(cur)->next)
        if (!fn(reinterpret_cast<uintptr_t>(base + cur), B(cur)->units * UNIT, arg)) return;
}

// Walk the blocks in use (an allocated block's link names itself).
HEAP_INTERNAL void mem_used_blocks(bool (*fn)(uintptr_t addr, uint32_t bytes, void* arg), void* arg) {
    if (!base) return;
    for (uint32_t cur = FIRST; cur < top; cur += B(cur)->units * UNIT) {
        if (B(cur)->units == 0) return;   // damaged: stop rather than loop
        if (B(cur)->next == cur &&
            !fn(reinterpret_cast<uintptr_t>(base + cur + sizeof(block)), B(cur)->units * UNIT - uint32_t(sizeof(block)), arg))
            return;
    }
}

// Give back the highest free block when it ends at the top of the heap.
HEAP_INTERNAL void mem_trim_top() {
    if (!base || shells_running) return;
    uint32_t prev = SENTINEL, cur = B(SENTINEL)->next;
    if (cur == SENTINEL) return;
    while (B(cur)->next != SENTINEL) {
        prev = cur;
        cur = B(cur)->next;
    }
    if (cur + B(cur)->units * UNIT < top) return;
    st.avail_units -= B(cur)->units;
    B(prev)->next = SENTINEL;
    if (insert_hint == cur) insert_hint = prev;
    give_back(cur);
}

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
