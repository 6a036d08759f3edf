// The header compression state of a SLIP line on packet buffers, for the
// framer (framing.cpp) and the SLIP send operation (framing_slip.cpp).
#include <cstring>
#include "drivers/framing.h"
#include "drivers/iface.h"
#include "drivers/vj.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/output.h"

namespace drx {

namespace {

// Headers are rewritten in a flat copy of the datagram; the line's MTU
// keeps these small.
pktbuf* flatten(pktbuf* bp, unsigned extra) {
    unsigned len = pkt_length(bp);
    pktbuf* flat = pktbuf_alloc_wait(len + extra);
    flat->length = uint16_t(pkt_to_bytes(bp, flat->data, len));
    return flat;
}

} // namespace

void* vj_create(int rx_slots, int tx_slots) {
    auto* st = mem_new<vj_state>();
    if (st) vj_init(st, rx_slots, tx_slots);
    return st;
}

void vj_free(void* state) { mem_delete(static_cast<vj_state*>(state)); }

int vj_compress(void* state, pktbuf** bpp, int compress_cid) {
    auto* st = static_cast<vj_state*>(state);
    pktbuf* flat = flatten(*bpp, 0);
    unsigned offset = 0, newlen = 0;
    int type = vj_compress_bytes(st, flat->data, flat->length, &offset, &newlen, compress_cid != 0);
    flat->data += offset;
    flat->length = uint16_t(newlen);
    *bpp = flat;
    return type;
}

int vj_uncompress(void* state, pktbuf** bpp) {
    auto* st = static_cast<vj_state*>(state);
    unsigned len = pkt_length(*bpp);
    pktbuf* in = flatten(*bpp, 0);
    *bpp = nullptr;
    pktbuf* out = pktbuf_alloc_wait(len + VJ_MAX_HDR);
    int n = vj_uncompress_bytes(st, in->data, in->length, out->data, len + VJ_MAX_HDR);
    pktbuf_free(in);
    if (n <= 0) {
        pktbuf_free(out);
        return n;
    }
    out->length = uint16_t(n);
    *bpp = out;
    return n;
}

int vj_remember(void* state, pktbuf** bpp) {
    auto* st = static_cast<vj_state*>(state);
    pkt_make_contiguous(bpp);
    pktbuf* bp = *bpp;
    if (!bp) return -1;
    if (bp->next) {                 // could not be made one segment
        bp = flatten(bp, 0);
        *bpp = bp;
    }
    return vj_remember_bytes(st, bp->data, bp->length);
}

void vj_show(const void* state, int direction) {
    auto* st = static_cast<const vj_state*>(state);
    if (!st) return;
    if (direction == 0) {
        out_printf("\t%10ld Cmp, %10ld Uncmp, %10ld Bad,  %10ld Tossed\n", long(st->recv_compressed),
                   long(st->recv_uncompressed), long(st->recv_bad), long(st->recv_tossed));
    } else {
        out_printf("\t%10ld Cmp, %10ld Uncmp, %10ld AsIs, %10ld NotTCP\n", long(st->sent_compressed),
                   long(st->sent_uncompressed), long(st->sent_as_is), long(st->sent_not_tcp));
        out_printf("\t%10ld Searches, %10ld Misses\n", long(st->searches), long(st->misses));
    }
}

} // namespace drx
