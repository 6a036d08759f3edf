// Weak stand-ins for the kernel, interface and IP calls TCP uses, so the TCP
// tests link before those subsystems are merged.  Real definitions replace
// every one of them at link time.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "drivers/iface.h"
#include "inet/tcp.h"
#include "inet/tcp_ipdeps.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "sockets/socket.h"
#include "console/cmd.h"

#define WEAK __attribute__((weak))

namespace drx {

WEAK uint32_t clock_ticks = 0;
WEAK void timer_set(timer* t, uint32_t ms) { t->duration = ms == 0 ? 0 : (ms + 54) / 55 + 1; }
WEAK void timer_start(timer* t) {
    if (t->duration == 0) return;
    t->expires = clock_ticks + t->duration;
    t->timer_state = TIMER_RUN;
}
WEAK void timer_stop(timer* t) { t->timer_state = TIMER_STOP; }
WEAK uint32_t timer_remaining(const timer* t) {
    if (t->timer_state != TIMER_RUN) return 0;
    int32_t d = int32_t(t->expires - clock_ticks);
    return d > 0 ? uint32_t(d) * MS_PER_TICK : 0;
}
WEAK uint32_t ms_clock() { return clock_ticks * MS_PER_TICK; }
WEAK int proc_wait(const void*) { return 0; }

WEAK void* mem_alloc(size_t n) { return n ? malloc(n) : nullptr; }
WEAK void* mem_calloc(size_t c, size_t s) { return c && s ? calloc(c, s) : nullptr; }
WEAK void mem_free(void* p) { free(p); }
WEAK uint32_t mem_available() { return 1u << 24; }
WEAK void* mem_alloc_wait(size_t n) { return malloc(n ? n : 1); }

static pktbuf* seg_new(unsigned cap, unsigned headroom) {
    auto* b = static_cast<pktbuf*>(calloc(1, sizeof(pktbuf) + cap + headroom));
    new (b) pktbuf();
    b->capacity = uint16_t(cap + headroom);
    b->data = b->area() + headroom;
    return b;
}
WEAK pktbuf* pktbuf_alloc(unsigned cap) { return seg_new(cap, 0); }
WEAK pktbuf* pktbuf_alloc_wait(unsigned cap) { return seg_new(cap, 0); }
WEAK pktbuf* pktbuf_free(pktbuf* s) {
    if (!s) return nullptr;
    pktbuf* n = s->next;
    free(s);
    return n;
}
WEAK pktbuf* pkt_free(pktbuf* bp) {
    if (!bp) return nullptr;
    pktbuf* q = bp->qnext;
    while (bp) bp = pktbuf_free(bp);
    return q;
}
WEAK uint16_t pkt_length(const pktbuf* bp) {
    unsigned n = 0;
    for (; bp; bp = bp->next) n += bp->length;
    return uint16_t(n);
}
WEAK pktbuf* pkt_push(pktbuf* bp, unsigned n) {
    pktbuf* h = seg_new(n, 64);
    h->length = uint16_t(n);
    h->next = bp;
    return h;
}
WEAK unsigned pkt_pull(pktbuf** bpp, void* buf, unsigned n) {
    unsigned done = 0;
    auto* out = static_cast<uint8_t*>(buf);
    while (*bpp && done < n) {
        pktbuf* b = *bpp;
        unsigned k = b->length < n - done ? b->length : n - done;
        if (out) memcpy(out + done, b->data, k);
        b->data += k;
        b->length = uint16_t(b->length - k);
        done += k;
        if (b->length == 0) *bpp = pktbuf_free(b);
    }
    return done;
}
WEAK void pkt_trim(pktbuf** bpp, unsigned n) {
    pktbuf** pp = bpp;
    while (*pp) {
        if (n == 0) {
            pkt_free(*pp);
            *pp = nullptr;
            return;
        }
        if ((*pp)->length > n) (*pp)->length = uint16_t(n);
        n -= (*pp)->length;
        pp = &(*pp)->next;
    }
}
WEAK void pkt_append(pktbuf** bpp, pktbuf* b2) {
    while (*bpp) bpp = &(*bpp)->next;
    *bpp = b2;
}
WEAK unsigned pkt_peek(const pktbuf* bp, unsigned off, void* buf, unsigned n) {
    unsigned done = 0;
    auto* out = static_cast<uint8_t*>(buf);
    for (; bp && done < n; bp = bp->next) {
        if (off >= bp->length) { off -= bp->length; continue; }
        unsigned k = bp->length - off < n - done ? bp->length - off : n - done;
        memcpy(out + done, bp->data + off, k);
        done += k;
        off = 0;
    }
    return done;
}
WEAK pktbuf* pkt_from_bytes(const void* p, unsigned n) {
    pktbuf* b = seg_new(n, 64);
    memcpy(b->data, p, n);
    b->length = uint16_t(n);
    return b;
}
WEAK unsigned pkt_dup(pktbuf** result, pktbuf* bp, unsigned off, unsigned n) {
    unsigned have = pkt_length(bp);
    if (off >= have) { *result = nullptr; return 0; }
    if (n > have - off) n = have - off;
    std::string tmp(n, '\0');
    pkt_peek(bp, off, tmp.data(), n);
    *result = n ? pkt_from_bytes(tmp.data(), n) : nullptr;
    return n;
}
WEAK pktbuf* pkt_copy(const pktbuf* bp, unsigned n) {
    std::string tmp(n, '\0');
    unsigned got = pkt_peek(bp, 0, tmp.data(), n);
    return pkt_from_bytes(tmp.data(), got);
}
WEAK unsigned pkt_to_bytes(pktbuf* bp, void* buf, unsigned n) {
    unsigned got = pkt_peek(bp, 0, buf, n);
    pkt_free(bp);
    return got;
}
WEAK void pkt_make_contiguous(pktbuf** bpp) {
    if (!*bpp || !(*bpp)->next) return;
    unsigned n = pkt_length(*bpp);
    std::string tmp(n, '\0');
    pkt_peek(*bpp, 0, tmp.data(), n);
    pktbuf* q = (*bpp)->qnext;
    pkt_free(*bpp);
    *bpp = pkt_from_bytes(tmp.data(), n);
    (*bpp)->qnext = q;
}

std::string fake_console;
WEAK int out_printf(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fake_console += buf;
    return n;
}

WEAK iface loopback_iface;
WEAK iface* iface_find_by_addr(ip_addr) { return nullptr; }
// The link the tests route 10/8 over.
iface fake_link;

} // namespace drx

// Enough of the command interpreter for the TCP command tests.
namespace drx {
WEAK int subcmd_dispatch(const cmd_entry* table, int argc, char** argv, void* p) {
    if (argc < 2) {
        out_printf("valid subcommands:");
        for (const cmd_entry* e = table; e->name; e++) out_printf(" %s", e->name);
        out_printf("\n");
        return -1;
    }
    size_t n = strlen(argv[1]);
    for (const cmd_entry* e = table; e->name; e++) {
        if (strncmp(e->name, argv[1], n) != 0) continue;
        if (argc - 1 < e->min_args) {
            if (e->usage) out_printf("Usage: %s\n", e->usage);
            return -1;
        }
        return e->handler(argc - 1, argv + 1, p);
    }
    out_printf("valid subcommands:\n");
    return -1;
}
WEAK int set_long(int32_t* v, const char* label, int argc, char** argv) {
    if (argc < 2) { out_printf("%s: %ld\n", label, (long)*v); return 1; }
    *v = int32_t(strtol(argv[1], nullptr, 10));
    return 0;
}
WEAK int set_uint(uint16_t* v, const char* label, int argc, char** argv) {
    if (argc < 2) { out_printf("%s: %u\n", label, unsigned(*v)); return 1; }
    *v = uint16_t(strtoul(argv[1], nullptr, 10));
    return 0;
}
WEAK int set_int(int16_t* v, const char* label, int argc, char** argv) {
    if (argc < 2) { out_printf("%s: %i\n", label, int(*v)); return 1; }
    *v = int16_t(strtol(argv[1], nullptr, 10));
    return 0;
}
WEAK int set_bool(int16_t* v, const char* label, int argc, char** argv) {
    if (argc < 2) { out_printf("%s: %s\n", label, *v ? "on" : "off"); return 1; }
    *v = (argv[1][0] == 'o' && argv[1][1] == 'n') || argv[1][0] == 'y' || argv[1][0] == '1';
    return 0;
}
WEAK int out_puts(const char* s) { fake_console += s; return 0; }
WEAK void* mem_calloc_wait(size_t c, size_t s) { return calloc(c ? c : 1, s ? s : 1); }
} // namespace drx

// Link-only stand-ins for the socket layer and processes.
namespace drx {
WEAK int sock_errno = 0;
WEAK uint16_t next_ephemeral_port = 1024;
WEAK char* mem_strdup(const char* s) { return s ? strdup(s) : nullptr; }
WEAK proc* proc_create(const char*, unsigned, proc_fn, int, void*, void*, int) { return nullptr; }
WEAK int sock_close(int) { return -1; }
WEAK usock* sock_lookup(int) { return nullptr; }
WEAK usock* sock_new_record(int) { return nullptr; }
WEAK void sock_register_type(int, const sock_ops*) {}
WEAK int sock_wait(usock*) { return E_ABORT; }
WEAK void sock_wake(usock*) {}
WEAK void sock_wake_all(usock*) {}
} // namespace drx
namespace drx {
WEAK int connect(int, const sockaddr*, int) { return -1; }
WEAK int shutdown(int, int) { return -1; }
WEAK int sock_flush(int) { return -1; }
WEAK int sock_gets(int, char*, int) { return -1; }
WEAK int sock_printf(int, const char*, ...) { return -1; }
WEAK int sock_recv_pkt(int, pktbuf**, int, sockaddr*, int*) { return -1; }
WEAK int sock_send_pkt(int, pktbuf* bp, int, const sockaddr*, int) { pkt_free(bp); return -1; }
WEAK int sock_set_mode(int, int) { return -1; }
WEAK int socket(int, int, int) { return -1; }
} // namespace drx

// Link-only stand-ins for what the IP layer's commands and drivers use.
#include "console/session.h"
#include "platform/platform.h"
namespace drx {
WEAK session* command_session = nullptr;
WEAK session* current_session = nullptr;
WEAK proc* current_proc = nullptr;
WEAK int32_t mem_threshold = 0;
WEAK void fd_unwatch(int) {}
WEAK int fd_watch(int, unsigned, ready_handler, void*) { return -1; }
WEAK const char* format_duration(int32_t) { return "0:00:00:00"; }
WEAK iface* iface_find(const char*) { return nullptr; }
WEAK int iface_flag_cmd(int, const char*, uint16_t, uint16_t, const char*) { return -1; }
WEAK iface* iface_list = nullptr;
WEAK int iface_set_encap(iface*, const char*) { return -1; }
extern const int iface_type_count;
extern const iface_type iface_type_table[];
WEAK extern const int iface_type_count = 0;
WEAK extern const iface_type iface_type_table[1] = {};
WEAK int net_input_enqueue_irq(iface*, uint16_t, pktbuf* bp) { pkt_free(bp); return -1; }
WEAK void proc_kill(proc*) {}
WEAK int proc_sleep(uint32_t) { return -1; }
WEAK void queue_free(pktbuf** q) { while (*q) *q = pkt_free(*q); }
WEAK pktbuf* queue_get(pktbuf** q) {
    pktbuf* b = *q;
    if (b) { *q = b->qnext; b->qnext = nullptr; }
    return b;
}
WEAK unsigned queue_length(const pktbuf* q) { unsigned n = 0; for (; q; q = q->qnext) n++; return n; }
WEAK void queue_put(pktbuf** q, pktbuf* bp) { while (*q) q = &(*q)->qnext; *q = bp; }
WEAK int recvfrom(int, void*, int, int, sockaddr*, int*) { return -1; }
WEAK uint32_t sec_clock() { return clock_ticks * MS_PER_TICK / 1000; }
WEAK session* session_create(const char*, int, int) { return nullptr; }
WEAK void session_flush() {}
WEAK void session_free(session*) {}
WEAK void session_switch(session*, session*) {}
WEAK int wait_key(const char*, int) { return -1; }
} // namespace drx
namespace drx {
WEAK int server_start(uint16_t, const char*, void (*)(int, void*, void*), unsigned) { return -1; }
WEAK int server_start_connection(uint16_t, int) { return -1; }
WEAK bool sock_closing(const usock*) { return false; }
} // namespace drx
