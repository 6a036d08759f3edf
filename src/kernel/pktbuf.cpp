// Packet buffers, queues and the interrupt buffer pool.  Readiness handlers
// (our interrupts) run with the interrupt flag off and must not touch the
// heap: they allocate from the pool and their frees go to a deferred list.
#include "kernel/pktbuf.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kernel/mem.h"
#include "kernel/output.h"
#include "kernel/proc.h"

namespace drx {

uint32_t ibuf_fail = 0;

namespace {

pktbuf* ibuf_pool = nullptr;
unsigned ibuf_pool_n = 0;
int ibuf_min_free = -1;       // -1: unset until the first refill after a reset
pktbuf* ibuf_deferred = nullptr;
// What the attached drivers need at least: a frame of the largest MTU in
// one segment, and enough segments for the longest burst one read can hand
// over.  The operator's settings apply above these.
unsigned ibuf_floor_size = 0;
unsigned ibuf_floor_count = 0;
// The pool holds only segments of this size unless pool_mixed: then (after
// a change of size) the next refill sorts them out.
unsigned pool_swept_size = 0;
bool pool_mixed = false;

unsigned pool_size() { return std::max<unsigned>(ibuf_size, ibuf_floor_size); }
int pool_count() { return std::max<int>(ibuf_count, int(ibuf_floor_count)); }

pktbuf* init_segment(void* m, unsigned capacity) {
    pktbuf* bp = new (m) pktbuf();
    bp->capacity = uint16_t(capacity);
    bp->data = bp->area();
    return bp;
}

void note_low_water() {
    if (ibuf_min_free >= 0 && int(ibuf_pool_n) < ibuf_min_free) ibuf_min_free = int(ibuf_pool_n);
}

// Whether the pool may take more segments from the heap.
bool pool_may_grow() {
    return int(ibuf_pool_n) < pool_count() && mem_available() >= uint32_t(mem_threshold < 0 ? 0 : mem_threshold);
}

void pool_push(pktbuf* bp) {
    bp->pooled = 1;
    bp->data = bp->area();
    bp->length = 0;
    bp->qnext = nullptr;
    bp->ref_count = 1;
    bp->shared_with = nullptr;
    bp->flags = 0;
    if (bp->capacity != pool_swept_size) pool_mixed = true;
    bp->next = ibuf_pool;
    ibuf_pool = bp;
    ibuf_pool_n++;
}

} // namespace

pktbuf* pktbuf_alloc(unsigned capacity) {
    if (capacity > 0xffff) return nullptr;
    if (!interrupts_enabled()) {
        pktbuf* bp = ibuf_pool;
        if (!bp || capacity > bp->capacity) {
            ibuf_fail++;
            return nullptr;
        }
        ibuf_pool = bp->next;
        ibuf_pool_n--;
        bp->next = nullptr;
        bp->flags = 0;
        note_low_water();
        return bp;
    }
    void* m = mem_alloc(sizeof(pktbuf) + capacity);
    if (!m) return nullptr;
    note_low_water();
    return init_segment(m, capacity);
}

pktbuf* pktbuf_alloc_wait(unsigned capacity) {
    if (capacity > 0xffff) capacity = 0xffff;
    return init_segment(mem_alloc_wait(sizeof(pktbuf) + capacity), capacity);
}

pktbuf* pktbuf_free(pktbuf* seg) {
    if (!seg) return nullptr;
    pktbuf* next = seg->next;
    if (seg->shared_with) {
        pktbuf* owner = seg->shared_with;
        seg->shared_with = nullptr;
        pktbuf_free(owner);
    }
    if (--seg->ref_count >= 1) return next;
    if (interrupts_enabled()) {
        // A segment lent out by the pool waits for the next refill, which
        // puts it back when the pool is short: a bulk transfer frees every
        // received frame here, and a trip through the heap and back would
        // cost more than the frame's whole journey through the stack.
        if (seg->pooled && seg->capacity == pool_size()) {
            int s = interrupts_off();
            seg->next = ibuf_deferred;
            ibuf_deferred = seg;
            interrupts_restore(s);
            return next;
        }
        seg->~pktbuf();
        mem_free(seg);
        return next;
    }
    seg->ref_count = 1;
    if (seg->capacity == pool_size() && int(ibuf_pool_n) < pool_count()) {
        pool_push(seg);
    } else {
        seg->next = ibuf_deferred;
        ibuf_deferred = seg;
    }
    return next;
}

pktbuf* pkt_free(pktbuf* bp) {
    if (!bp) return nullptr;
    pktbuf* q = bp->qnext;
    bp->qnext = nullptr;
    while (bp) bp = pktbuf_free(bp);
    return q;
}

void queue_free(pktbuf** q) {
    if (!q) return;
    while (*q) pkt_free(queue_get(q));
}

uint16_t pkt_length(const pktbuf* bp) {
    unsigned n = 0;
    for (; bp; bp = bp->next) n += bp->length;
    return uint16_t(n);
}

unsigned queue_length(const pktbuf* q) {
    unsigned n = 0;
    for (; q; q = q->qnext) n++;
    return n;
}

pktbuf* pkt_push(pktbuf* bp, unsigned n) {
    if (bp && bp->ref_count == 1 && !bp->shared_with && unsigned(bp->data - bp->area()) >= n) {
        bp->data -= n;
        bp->length = uint16_t(bp->length + n);
        return bp;
    }
    // The new segment keeps room in front for the headers of the layers
    // below, so that a datagram's way down needs one allocation, not one
    // per header.
    unsigned room = n + PKT_HEAD_ROOM <= 0xffff ? PKT_HEAD_ROOM : 0;
    pktbuf* nb = pktbuf_alloc_wait(n + room);
    nb->data = nb->area() + room;
    nb->length = uint16_t(n);
    nb->next = bp;
    if (bp) {
        nb->qnext = bp->qnext;
        bp->qnext = nullptr;
        nb->flags = bp->flags;
    }
    return nb;
}

unsigned pkt_pull(pktbuf** bpp, void* buf, unsigned n) {
    if (!bpp) return 0;
    uint8_t* out = static_cast<uint8_t*>(buf);
    unsigned count = 0;
    while (n > 0 && *bpp) {
        pktbuf* bp = *bpp;
        unsigned k = std::min<unsigned>(n, bp->length);
        if (out) {
            if (k == 1) *out = *bp->data;
            else if (k) std::memcpy(out, bp->data, k);
            out += k;
        }
        bp->data += k;
        bp->length = uint16_t(bp->length - k);
        n -= k;
        count += k;
        if (bp->length == 0) {
            if (!bp->next && bp->qnext) {
                *bpp = bp->qnext;
                bp->qnext = nullptr;
            } else {
                *bpp = bp->next;
                if (bp->next) {
                    bp->next->qnext = bp->qnext;
                    bp->next->flags = bp->flags;   // the packet's, kept with its first segment
                }
                bp->qnext = nullptr;
            }
            pktbuf_free(bp);
        }
    }
    return count;
}

int pkt_pull8(pktbuf** bpp) {
    uint8_t c;
    return pkt_pull(bpp, &c, 1) == 1 ? c : -1;
}

int32_t pkt_pull16(pktbuf** bpp) {
    uint8_t b[2];
    return pkt_pull(bpp, b, 2) == 2 ? int32_t(get16(b)) : -1;
}

uint32_t pkt_pull32(pktbuf** bpp) {
    uint8_t b[4];
    return pkt_pull(bpp, b, 4) == 4 ? get32(b) : 0;
}

void pkt_trim(pktbuf** bpp, unsigned n) {
    if (!bpp || !*bpp) return;
    if (n == 0) {
        pkt_free(*bpp);
        *bpp = nullptr;
        return;
    }
    unsigned total = 0;
    for (pktbuf* bp = *bpp; bp; bp = bp->next) {
        if (total + bp->length >= n) {
            if (total + bp->length == n && !bp->next) return;   // exactly n already
            bp->length = uint16_t(n - total);
            pktbuf* rest = bp->next;
            bp->next = nullptr;
            while (rest) rest = pktbuf_free(rest);
            return;
        }
        total += bp->length;
    }
}

void pkt_append(pktbuf** bpp, pktbuf* bp2) {
    if (!bpp || !bp2) return;
    int s = interrupts_off();
    if (!*bpp) {
        *bpp = bp2;
    } else {
        pktbuf* bp = *bpp;
        while (bp->next) bp = bp->next;
        bp->next = bp2;
    }
    interrupts_restore(s);
    proc_signal(bpp, 1);
}

unsigned pkt_dup(pktbuf** result, pktbuf* bp, unsigned offset, unsigned n) {
    if (!result) return 0;
    *result = nullptr;
    if (n == 0 || !bp) return 0;
    pktbuf* seg = pktbuf_alloc(0);
    if (!seg) return 0;
    while (bp && offset >= bp->length) {
        offset -= bp->length;
        bp = bp->next;
    }
    if (!bp) {
        pktbuf_free(seg);
        return 0;
    }
    *result = seg;
    unsigned covered = 0;
    for (;;) {
        pktbuf* owner = bp->shared_with ? bp->shared_with : bp;
        seg->shared_with = owner;
        owner->ref_count++;
        seg->data = bp->data + offset;
        seg->length = uint16_t(std::min<unsigned>(n, bp->length - offset));
        offset = 0;
        n -= seg->length;
        covered += seg->length;
        if (n == 0 || !bp->next) break;
        bp = bp->next;
        pktbuf* more = pktbuf_alloc(0);
        if (!more) break;
        seg->next = more;
        seg = more;
    }
    return covered;
}

namespace {

// The bytes [offset, offset + n) of a chain, a segment's run at a time:
// copy(segment bytes, bytes done so far, run length).  The count reached.
template <class Seg, class Copy>
unsigned pkt_runs(Seg* bp, unsigned offset, unsigned n, Copy copy) {
    unsigned count = 0;
    for (; bp && n; bp = bp->next) {
        if (offset >= bp->length) {
            offset -= bp->length;
            continue;
        }
        unsigned k = std::min<unsigned>(n, bp->length - offset);
        copy(bp->data + offset, count, k);
        offset = 0;
        count += k;
        n -= k;
    }
    return count;
}

} // namespace

unsigned pkt_peek(const pktbuf* bp, unsigned offset, void* buf, unsigned n) {
    uint8_t* out = static_cast<uint8_t*>(buf);
    return pkt_runs(bp, offset, n, [&](const uint8_t* seg, unsigned done, unsigned k) { std::memcpy(out + done, seg, k); });
}

unsigned pkt_poke(pktbuf* bp, unsigned offset, const void* buf, unsigned n) {
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    return pkt_runs(bp, offset, n, [&](uint8_t* seg, unsigned done, unsigned k) { std::memcpy(seg, in + done, k); });
}

pktbuf* pkt_copy(const pktbuf* bp, unsigned n) {
    if (!bp || n == 0) return nullptr;
    pktbuf* nb = pktbuf_alloc(n);
    if (!nb) return nullptr;
    nb->length = uint16_t(pkt_peek(bp, 0, nb->data, n));
    return nb;
}

pktbuf* pkt_from_bytes(const void* bytes, unsigned n) {
    pktbuf* bp = pktbuf_alloc_wait(n);
    if (n > bp->capacity) n = bp->capacity;
    if (n) std::memcpy(bp->data, bytes, n);
    bp->length = uint16_t(n);
    return bp;
}

unsigned pkt_to_bytes(pktbuf* bp, void* buf, unsigned n) {
    if (!buf) return 0;
    unsigned count = pkt_peek(bp, 0, buf, n);
    pkt_free(bp);
    return count;
}

void pkt_make_contiguous(pktbuf** bpp) {
    if (!bpp || !*bpp) return;
    pktbuf* bp = *bpp;
    if (bp->ref_count > 1 || bp->shared_with) return;
    if (!bp->next && bp->length == bp->capacity) return;
    pktbuf* nb = pkt_copy(bp, pkt_length(bp));
    if (!nb) return;
    nb->flags = bp->flags;   // the same packet, in one piece
    nb->qnext = bp->qnext;
    bp->qnext = nullptr;
    pkt_free(bp);
    *bpp = nb;
}

int pkt_write_file(FILE* f, const pktbuf* bp) {
    for (; bp; bp = bp->next)
        if (bp->length && fwrite(bp->data, 1, bp->length, f) != bp->length) return -1;
    return 0;
}

void queue_put(pktbuf** q, pktbuf* bp) {
    if (!q || !bp) return;
    int s = interrupts_off();
    if (!*q) {
        *q = bp;
    } else {
        pktbuf* p = *q;
        while (p->qnext) p = p->qnext;
        p->qnext = bp;
    }
    interrupts_restore(s);
    proc_signal(q, 1);
}

pktbuf* queue_get(pktbuf** q) {
    if (!q) return nullptr;
    int s = interrupts_off();
    pktbuf* bp = *q;
    if (bp) {
        *q = bp->qnext;
        bp->qnext = nullptr;
    }
    interrupts_restore(s);
    return bp;
}

void ibuf_set_floor(unsigned size, unsigned count) {
    ibuf_floor_size = std::min(size, 0xffffu - unsigned(sizeof(pktbuf)));
    ibuf_floor_count = std::min(count, 0x7fffu);
}

bool ibuf_refill_wanted() {
    if (ibuf_deferred || int(ibuf_pool_n) > pool_count()) return true;
    if (ibuf_pool && (pool_mixed || pool_swept_size != pool_size())) return true;
    return pool_may_grow();
}

void ibuf_refill() {
    int s = interrupts_off();
    pktbuf* d = ibuf_deferred;
    ibuf_deferred = nullptr;
    // Pooled segments of an old size (after "memory ibufsize") or beyond the
    // wanted count (after "memory nibufs") go back to the heap.
    pktbuf* keep = nullptr;
    unsigned kept = 0;
    // Only a change of size or count calls for a walk of the whole pool.
    if (!pool_mixed && pool_swept_size == pool_size() && int(ibuf_pool_n) <= pool_count()) {
        keep = ibuf_pool;
        kept = ibuf_pool_n;
        ibuf_pool = nullptr;
    }
    pool_swept_size = pool_size();
    pool_mixed = false;
    while (ibuf_pool) {
        pktbuf* bp = ibuf_pool;
        ibuf_pool = bp->next;
        if (bp->capacity == pool_size() && int(kept) < pool_count()) {
            bp->next = keep;
            keep = bp;
            kept++;
        } else {
            bp->next = d;
            d = bp;
        }
    }
    ibuf_pool = keep;
    ibuf_pool_n = kept;
    interrupts_restore(s);
    while (d) {
        pktbuf* nx = d->next;
        d->next = nullptr;
        if (d->capacity == pool_size() && pool_may_grow()) {
            s = interrupts_off();
            pool_push(d);
            interrupts_restore(s);
        } else {
            d->~pktbuf();
            mem_free(d);
        }
        d = nx;
    }
    while (pool_may_grow()) {
        void* m = mem_alloc(sizeof(pktbuf) + pool_size());
        if (!m) break;
        pktbuf* bp = init_segment(m, pool_size());
        s = interrupts_off();
        pool_push(bp);
        interrupts_restore(s);
    }
    if (ibuf_min_free < 0) ibuf_min_free = int(ibuf_pool_n);
}

void ibuf_stats_reset() {
    ibuf_fail = 0;
    ibuf_min_free = -1;
}

unsigned ibuf_pool_count() { return ibuf_pool_n; }

void ibuf_status_line() {
    out_printf("Intqlen %u Ibufsize %u Iminfree %u Ibuffail %lu\n", ibuf_pool_n, pool_size(),
               unsigned(ibuf_min_free < 0 ? int(ibuf_pool_n) : ibuf_min_free), (unsigned long)ibuf_fail);
}

} // namespace drx
