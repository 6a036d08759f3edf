// Weak stand-ins for the kernel services the AX.25 code uses, so its unit
// tests, fuzzer and benchmark run on their own: a malloc heap with a live
// count (for leak checks), packet buffers, timers on a simulated clock that
// the test advances, and an output capture.  The real kernel's definitions
// replace these when they are linked in.  One file per binary defines
// FAKE_KERNEL_DEFINE before including it.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "drivers/iface.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "sockets/socket.h"
#include "console/cmd.h"
#include "console/session.h"

#define FK_WEAK __attribute__((weak))

namespace fake {
inline long live_segments = 0;
inline long live_blocks = 0;
inline uint32_t now_ms = 0;
inline uint32_t mem_avail = 1u << 24;
inline std::string output;
} // namespace fake

#ifdef FAKE_KERNEL_DEFINE
namespace drx {

FK_WEAK iface* iface_list = nullptr;
FK_WEAK int32_t mem_threshold = 16384;
FK_WEAK uint32_t clock_ticks = 0;
FK_WEAK proc* current_proc = nullptr;

FK_WEAK void* mem_alloc(size_t n) {
    if (n == 0) return nullptr;
    fake::live_blocks++;
    return std::malloc(n);
}
FK_WEAK void* mem_calloc(size_t c, size_t s) {
    if (c * s == 0) return nullptr;
    fake::live_blocks++;
    return std::calloc(c, s);
}
FK_WEAK void mem_free(void* p) {
    if (p) fake::live_blocks--;
    std::free(p);
}
FK_WEAK uint32_t mem_available() { return fake::mem_avail; }
FK_WEAK char* mem_strdup(const char* s) {
    if (!s) return nullptr;
    char* p = static_cast<char*>(mem_alloc(std::strlen(s) + 1));
    std::strcpy(p, s);
    return p;
}

// Packets: every segment keeps 64 bytes of head room for pushed headers.
constexpr unsigned FK_HEADROOM = 80;
FK_WEAK pktbuf* pktbuf_alloc(unsigned capacity) {
    void* m = std::malloc(sizeof(pktbuf) + capacity + FK_HEADROOM);
    pktbuf* b = new (m) pktbuf();
    b->capacity = uint16_t(capacity + FK_HEADROOM);
    b->data = b->area() + FK_HEADROOM;
    b->length = 0;
    fake::live_segments++;
    return b;
}
FK_WEAK pktbuf* pktbuf_alloc_wait(unsigned c) { return pktbuf_alloc(c); }
FK_WEAK pktbuf* pktbuf_free(pktbuf* seg) {
    if (!seg) return nullptr;
    pktbuf* n = seg->next;
    fake::live_segments--;
    std::free(seg);
    return n;
}
FK_WEAK pktbuf* pkt_free(pktbuf* bp) {
    if (!bp) return nullptr;
    pktbuf* q = bp->qnext;
    while (bp) bp = pktbuf_free(bp);
    return q;
}
FK_WEAK void queue_free(pktbuf** q) {
    while (*q) *q = pkt_free(*q);
}
FK_WEAK uint16_t pkt_length(const pktbuf* bp) {
    unsigned n = 0;
    for (; bp; bp = bp->next) n += bp->length;
    return uint16_t(n);
}
FK_WEAK unsigned queue_length(const pktbuf* q) {
    unsigned n = 0;
    for (; q; q = q->qnext) n++;
    return n;
}
FK_WEAK pktbuf* pkt_push(pktbuf* bp, unsigned n) {
    if (bp && unsigned(bp->data - bp->area()) >= n) {
        bp->data -= n;
        bp->length = uint16_t(bp->length + n);
        return bp;
    }
    pktbuf* nb = pktbuf_alloc(n);
    nb->data = nb->area() + nb->capacity - n;
    nb->length = uint16_t(n);
    nb->next = bp;
    if (bp) {
        nb->qnext = bp->qnext;
        bp->qnext = nullptr;
    }
    return nb;
}
FK_WEAK unsigned pkt_pull(pktbuf** bpp, void* buf, unsigned n) {
    unsigned done = 0;
    uint8_t* out = static_cast<uint8_t*>(buf);
    while (*bpp && done < n) {
        pktbuf* b = *bpp;
        unsigned k = b->length < n - done ? b->length : n - done;
        if (out) std::memcpy(out + done, b->data, k);
        b->data += k;
        b->length = uint16_t(b->length - k);
        done += k;
        if (b->length == 0) {
            pktbuf* q = b->qnext;
            *bpp = pktbuf_free(b);
            if (*bpp) (*bpp)->qnext = q;
        }
    }
    return done;
}
FK_WEAK int pkt_pull8(pktbuf** bpp) {
    uint8_t c;
    return pkt_pull(bpp, &c, 1) == 1 ? c : -1;
}
FK_WEAK void pkt_append(pktbuf** bpp, pktbuf* bp2) {
    if (!bp2) return;
    if (!*bpp) {
        *bpp = bp2;
        return;
    }
    pktbuf* b = *bpp;
    while (b->next) b = b->next;
    b->next = bp2;
}
FK_WEAK unsigned pkt_peek(const pktbuf* bp, unsigned offset, void* buf, unsigned n) {
    unsigned done = 0;
    uint8_t* out = static_cast<uint8_t*>(buf);
    for (; bp && done < n; bp = bp->next) {
        if (offset >= bp->length) {
            offset -= bp->length;
            continue;
        }
        unsigned k = bp->length - offset < n - done ? bp->length - offset : n - done;
        std::memcpy(out + done, bp->data + offset, k);
        done += k;
        offset = 0;
    }
    return done;
}
FK_WEAK pktbuf* pkt_copy(const pktbuf* bp, unsigned n) {
    unsigned len = pkt_length(bp);
    if (n > len) n = len;
    pktbuf* c = pktbuf_alloc(n);
    c->length = uint16_t(pkt_peek(bp, 0, c->data, n));
    return c;
}
FK_WEAK pktbuf* pkt_from_bytes(const void* bytes, unsigned n) {
    pktbuf* c = pktbuf_alloc(n);
    std::memcpy(c->data, bytes, n);
    c->length = uint16_t(n);
    return c;
}
FK_WEAK unsigned pkt_to_bytes(pktbuf* bp, void* buf, unsigned n) {
    return pkt_peek(bp, 0, buf, n);
}
FK_WEAK void pkt_make_contiguous(pktbuf** bpp) {
    if (!*bpp || !(*bpp)->next) return;
    pktbuf* c = pkt_copy(*bpp, pkt_length(*bpp));
    c->qnext = (*bpp)->qnext;
    (*bpp)->qnext = nullptr;
    pkt_free(*bpp);
    *bpp = c;
}
FK_WEAK void queue_put(pktbuf** q, pktbuf* bp) {
    bp->qnext = nullptr;
    while (*q) q = &(*q)->qnext;
    *q = bp;
}
FK_WEAK pktbuf* queue_get(pktbuf** q) {
    pktbuf* b = *q;
    if (b) {
        *q = b->qnext;
        b->qnext = nullptr;
    }
    return b;
}

// Timers on the simulated clock: the test harness finds due timers itself.
FK_WEAK void timer_set(timer* t, uint32_t ms) { t->duration = ms == 0 ? 0 : (ms + 54) / 55 + 1; }
FK_WEAK void timer_start(timer* t) {
    if (t->duration == 0) {
        t->timer_state = TIMER_STOP;
        return;
    }
    t->expires = fake::now_ms / MS_PER_TICK + t->duration;
    t->timer_state = TIMER_RUN;
}
FK_WEAK void timer_stop(timer* t) { t->timer_state = TIMER_STOP; }
FK_WEAK uint32_t timer_remaining(const timer* t) {
    if (t->timer_state != TIMER_RUN) return 0;
    uint32_t now = fake::now_ms / MS_PER_TICK;
    return t->expires > now ? (t->expires - now) * MS_PER_TICK : 0;
}
FK_WEAK uint32_t ms_clock() { return fake::now_ms; }
FK_WEAK uint32_t sec_clock() { return fake::now_ms / 1000; }
FK_WEAK const char* format_duration(int32_t s) {
    static char buf[32];
    std::snprintf(buf, sizeof buf, "%u:%02u:%02u:%02u", unsigned(s / 86400), unsigned(s / 3600 % 24),
                  unsigned(s / 60 % 60), unsigned(s % 60));
    return buf;
}

FK_WEAK proc* proc_create(const char*, unsigned, proc_fn, int, void*, void*, int) { return nullptr; }
FK_WEAK int proc_wait(const void*) { return -1; }
FK_WEAK int proc_signal(const void*, int) { return 0; }
FK_WEAK int proc_sleep(uint32_t) { return -1; }

FK_WEAK int out_printf(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fake::output += buf;
    return n;
}


// The interpreter's dispatch and setters, as the console defines them.
FK_WEAK int subcmd_dispatch(const cmd_entry* table, int argc, char** argv, void* p) {
    if (argc < 2) {
        if (argc == 1) out_printf("\"%s\" - takes at least one argument\n", argv[0]);
        return -1;
    }
    for (const cmd_entry* e = table; e->name; e++) {
        if (strncasecmp(e->name, argv[1], std::strlen(argv[1])) != 0) continue;
        if (argc - 1 < e->min_args) {
            if (e->usage) out_printf("Usage: %s\n", e->usage);
            return -1;
        }
        return e->handler(argc - 1, argv + 1, p);
    }
    out_printf("valid subcommands:\n");
    return -1;
}
FK_WEAK int set_long(int32_t* var, const char* label, int argc, char** argv) {
    if (argc < 2) { out_printf("%s: %ld\n", label, long(*var)); return 1; }
    *var = int32_t(std::strtol(argv[1], nullptr, 10));
    return 0;
}
FK_WEAK int set_uint(uint16_t* var, const char* label, int argc, char** argv) {
    if (argc < 2) { out_printf("%s: %u\n", label, unsigned(*var)); return 1; }
    *var = uint16_t(std::strtoul(argv[1], nullptr, 10));
    return 0;
}
FK_WEAK int set_int(int16_t* var, const char* label, int argc, char** argv) {
    if (argc < 2) { out_printf("%s: %i\n", label, int(*var)); return 1; }
    *var = int16_t(std::strtol(argv[1], nullptr, 10));
    return 0;
}
FK_WEAK iface* iface_find(const char* name) {
    for (iface* i = iface_list; i; i = i->next)
        if (i->name && std::strcmp(i->name, name) == 0) return i;
    return nullptr;
}
FK_WEAK int iface_flag_cmd(int mode, const char* ifname, uint16_t hi, uint16_t lo, const char* keyword) {
    uint32_t bits = uint32_t(hi) << 16 | lo;
    if (mode == 1) {
        for (iface* i = iface_list; i; i = i->next)
            if (i->flags & bits) out_printf("%s\n", i->name);
        return 0;
    }
    iface* i = iface_find(ifname);
    if (!i) { out_printf("Interface \"%s\" unknown\n", ifname); return 1; }
    if (mode == 2) { out_printf(i->flags & bits ? "On\n" : "Off\n"); return 0; }
    if (!strcasecmp(keyword, "on")) i->flags |= bits;
    else if (!strcasecmp(keyword, "off")) i->flags &= ~bits;
    return 0;
}

// Sessions and stream output: nothing is shown, output is captured.
FK_WEAK session sessions[NSESSIONS];
FK_WEAK session* command_session = nullptr;
FK_WEAK session* session_create(const char*, int, int) { return nullptr; }
FK_WEAK void session_free(session*) {}
FK_WEAK int sock_printf(int, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fake::output += buf;
    return n;
}
FK_WEAK int sock_putc(int, int c) { fake::output += char(c); return c; }
FK_WEAK int sock_flush(int) { return 0; }
FK_WEAK int sock_gets(int, char*, int) { return -1; }
FK_WEAK int wait_key(const char*, int) { return '\n'; }
FK_WEAK void proc_kill(proc*) {}
FK_WEAK void proc_alert(proc*, int) {}

} // namespace drx
#endif

namespace fake {
// Run a timer when it is due on the simulated clock.
inline bool fire_if_due(drx::timer* t) {
    if (t->timer_state != drx::TIMER_RUN || t->expires > now_ms / drx::MS_PER_TICK) return false;
    t->timer_state = drx::TIMER_EXPIRE;
    t->handler(t->arg);
    return true;
}
} // namespace fake
