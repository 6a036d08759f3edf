// Process stacks and context switches: mmap'ed stacks with a guard page and
// Boost.Context's fcontext, which switches without a system call.
#include <boost/context/detail/fcontext.hpp>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "kernel/proc.h"
#include "platform/kernel_glue.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define DRX_ASAN 1
#endif

#ifdef DRX_ASAN
#include <sanitizer/common_interface_defs.h>
#define NO_ASAN __attribute__((no_sanitize("address")))
#else
#define NO_ASAN
#endif

namespace ctx = boost::context::detail;

namespace drx {

namespace {

size_t page_size() {
    static size_t ps = size_t(sysconf(_SC_PAGESIZE));
    return ps;
}

constexpr size_t GUARD_BYTES = 64 * 1024;

// The adopted start-up code keeps the thread's own stack; these are its
// bounds for the sanitizer and the part of it that was painted.
void* main_stack_lo = nullptr;
size_t main_stack_len = 0;

NO_ASAN void paint(void* lo, size_t bytes) {
    volatile uint32_t* w = static_cast<uint32_t*>(lo);
    for (size_t i = 0; i < bytes / 4; i++) w[i] = uint32_t(STACK_FILL) << 16 | STACK_FILL;
}

[[maybe_unused]] void stack_extent(const proc* p, void** lo, size_t* len) {
    if (p->stack_map) {
        *lo = p->stack;
        *len = stack_bytes(p);
    } else {
        *lo = main_stack_lo;
        *len = main_stack_len;
    }
}

void finish_switch(ctx::transfer_t t, void* fake_stack) {
#ifdef DRX_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#else
    (void)fake_stack;
#endif
    *static_cast<void**>(t.data) = t.fctx;   // the suspended process's context slot
}

void entry(ctx::transfer_t t) {
    finish_switch(t, nullptr);
    proc_start_current();
}

} // namespace

int stack_map_for(proc* p, unsigned stack_words) {
    size_t ps = page_size();
    size_t bytes = size_t(stack_words) * STACK_SCALE;
    if (bytes < STACK_MIN_BYTES) bytes = STACK_MIN_BYTES;
    bytes = (bytes + ps - 1) / ps * ps;
    size_t len = bytes + GUARD_BYTES;
    void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return -1;
    // The guard below faults on overflow instead of running into other
    // memory; it is larger than one page so that a frame with a big local
    // buffer cannot step over it.  It costs address space only.
    if (mprotect(m, GUARD_BYTES, PROT_NONE) != 0) {
        munmap(m, len);
        return -1;
    }
    p->stack_map = m;
    p->stack_map_len = uint32_t(len);
    p->stack = static_cast<char*>(m) + GUARD_BYTES;
    p->stack_words = uint16_t(stack_words > 0xffff ? 0xffff : stack_words);
    // Not painted: a page of the mapping the process never reached is never
    // made resident, so a stack costs memory only as deep as it was used.
    // Its use is measured from the resident pages instead.
    return 0;
}

void stack_unmap(proc* p) {
    if (p->stack_map) munmap(p->stack_map, p->stack_map_len);
    p->stack_map = nullptr;
    p->stack_map_len = 0;
    p->stack = nullptr;
}

size_t stack_bytes(const proc* p) {
    if (p->stack_map) return p->stack_map_len - GUARD_BYTES;
    return size_t(p->stack_words) * STACK_SCALE;
}

NO_ASAN size_t stack_painted_bytes(const proc* p) {
    if (!p->stack_map) {
        const volatile uint16_t* w = static_cast<const uint16_t*>(p->stack);
        size_t n = stack_bytes(p) / 2, i = 0;
        while (i < n && w[i] == STACK_FILL) i++;
        return i * 2;
    }
    // A mapped stack grows down from its top: the pages below the lowest
    // resident one were never touched, and in that page the words still
    // zero from the bottom up were not reached either.
    size_t ps = page_size();
    size_t bytes = stack_bytes(p);
    size_t pages = bytes / ps;
    unsigned char vec[256];
    size_t lowest = pages;
    for (size_t first = 0; first < pages && lowest == pages; first += sizeof vec) {
        size_t n = pages - first < sizeof vec ? pages - first : sizeof vec;
        if (mincore(static_cast<char*>(p->stack) + first * ps, n * ps, vec) != 0) return 0;
        for (size_t i = 0; i < n; i++)
            if (vec[i] & 1) {
                lowest = first + i;
                break;
            }
    }
    if (lowest == pages) return bytes;
    const volatile uint64_t* w = reinterpret_cast<const uint64_t*>(static_cast<char*>(p->stack) + lowest * ps);
    size_t i = 0;
    while (i < ps / 8 && w[i] == 0) i++;
    return lowest * ps + i * 8;
}

void ctx_prepare(proc* p) {
    char* top = static_cast<char*>(p->stack) + stack_bytes(p);
    p->context = ctx::make_fcontext(top, stack_bytes(p), entry);
}

void ctx_switch(proc* from, proc* to) {
    void* fake = nullptr;
#ifdef DRX_ASAN
    void* lo;
    size_t len;
    stack_extent(to, &lo, &len);
    __sanitizer_start_switch_fiber(&fake, lo, len);
#endif
    ctx::transfer_t t = ctx::jump_fcontext(to->context, &from->context);
    finish_switch(t, fake);
}

NO_ASAN void ctx_adopt_main(proc* p) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* lo;
        size_t len;
        pthread_attr_getstack(&attr, &lo, &len);
        main_stack_lo = lo;
        main_stack_len = len;
        pthread_attr_destroy(&attr);
    }
    // Paint a window below the current position: the classic start-up stack,
    // scaled like every other stack, so "ps" shows how much of it is used.
    char here;
    uintptr_t sp = reinterpret_cast<uintptr_t>(&here) & ~uintptr_t(15);
    size_t window = STACK_MIN_BYTES;
    uintptr_t lo = sp - 4096 - window;
    if (main_stack_lo && lo < reinterpret_cast<uintptr_t>(main_stack_lo) + page_size())
        lo = reinterpret_cast<uintptr_t>(main_stack_lo) + page_size();
    p->stack = reinterpret_cast<void*>(lo);
    p->stack_words = uint16_t((sp - lo) / STACK_SCALE);
    paint(p->stack, (sp - 4096 - lo) & ~size_t(3));
}

} // namespace drx
