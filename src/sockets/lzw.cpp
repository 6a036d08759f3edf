// LZW on socket streams: the glue between the code stream and a socket's
// output buffer and input chain.
#include "sockets/lzw.h"

#include <cctype>
#include <cstring>
#include "inet/tcp.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "sockets/lzw_codec.h"
#include "sockets/socket.h"

namespace drx {

int16_t lzw_default_bits = 9;
int16_t lzw_default_mode = 0;
int16_t lzw_trace = 0;

void lzw_socket_totals(int s, int32_t* sent, int32_t* rcvd) {
    *sent = 0;
    *rcvd = 0;
    usock* sp = sock_lookup(s);
    if (!sp || sp->type != TYPE_TCP || !sp->cb) return;
    const auto* t = static_cast<const tcb*>(sp->cb);
    if (!tcp_valid(t)) return;
    uint32_t out = 0, in = 0;
    tcp_totals(t, &out, &in);
    *sent = int32_t(out);
    *rcvd = int32_t(in);
}

namespace {

constexpr unsigned OBUF_SIZE = 512;   // as the stream layer allocates it

pktbuf* obuf_of(usock* sp) {
    if (!sp->obuf) sp->obuf = pktbuf_alloc_wait(OBUF_SIZE);
    return sp->obuf;
}

struct yield_ctx {
    int s;
    lzw_state* st;
    lzw_sink* out;
    pktbuf* bp;
};

// The search gives the processor away; meanwhile the socket may be closed,
// or its buffer sent by another writer, so the sink is looked up again.
bool yield_and_check(void* arg) {
    auto* c = static_cast<yield_ctx*>(arg);
    c->bp->length = uint16_t(c->out->len);
    proc_yield();
    usock* sp = sock_lookup(c->s);
    if (!sp || sp->lzw_out != c->st) return false;
    c->bp = obuf_of(sp);
    c->out->buf = c->bp->data;
    c->out->len = c->bp->length;
    return true;
}

// The sink writes at the end of the buffer's valid data.
lzw_sink sink_of(pktbuf* bp) { return lzw_sink{bp->data, bp->length}; }

} // namespace

long lzw_count(const lzw_state* st) { return st ? st->count : 0; }

void lzw_init(int s, int bits, int mode) {
    usock* sp = sock_lookup(s);
    if (!sp) return;
    lzw_free(s);
    sp->lzw_out = mem_new_wait<lzw_state>();
    lzw_compressor_setup(sp->lzw_out, bits, mode);
    sp->lzw_in = mem_new_wait<lzw_state>();
    lzw_decompressor_setup(sp->lzw_in);
}

void lzw_encode(int s, int c) {
    usock* sp = sock_lookup(s);
    if (!sp || !sp->lzw_out) return;
    lzw_state* st = sp->lzw_out;
    pktbuf* bp = obuf_of(sp);
    lzw_sink out = sink_of(bp);
    if (st->header == -1) lzw_write_header(st, &out);
    yield_ctx ctx{s, st, &out, bp};
    if (lzw_encode_char(st, c, &out, yield_and_check, &ctx)) ctx.bp->length = uint16_t(out.len);
}

void lzw_flush(int s) {
    usock* sp = sock_lookup(s);
    if (!sp || !sp->lzw_out) return;
    pktbuf* bp = obuf_of(sp);
    lzw_sink out = sink_of(bp);
    lzw_end_string(sp->lzw_out, &out);
    bp->length = uint16_t(out.len);
}

int lzw_decode(int s) {
    usock* sp = sock_lookup(s);
    if (!sp || !sp->lzw_in) return -1;
    lzw_state* st = sp->lzw_in;
    if (st->header == -1) {
        int b = pkt_pull8(&sp->ibuf);
        if (b < 0) return -1;
        st->header = int16_t(b);
    }
    if (st->maxbits == -1) {
        int b = pkt_pull8(&sp->ibuf);
        if (b < 0) return -1;
        st->maxbits = int16_t(b);
        if (sp->lzw_out && sp->lzw_out->maxbits > b) {
            pktbuf* bp = obuf_of(sp);
            lzw_sink out = sink_of(bp);
            lzw_lower_maxbits(sp->lzw_out, b, &out);
            bp->length = uint16_t(out.len);
        }
    }
    for (;;) {
        int c = lzw_take_char(st);
        if (c >= 0) return c;
        // A block at a time: the reader then takes its characters from the
        // state's buffer without coming back here.
        if (lzw_decode_some(st, &sp->ibuf, LZW_TAKE_BLOCK) < 0) {
            out_printf("LZW protocol error, process %s\n", current_proc ? current_proc->name : "");
            continue;
        }
        if (st->out_rd == st->out_wr) return -1;
    }
}

void lzw_free(int s) {
    usock* sp = sock_lookup(s);
    if (!sp || (!sp->lzw_out && !sp->lzw_in)) return;
    int32_t sent = 0, rcvd = 0;
    if (lzw_trace) {
        lzw_socket_totals(s, &sent, &rcvd);
        out_printf("Compression ratios: compressed/uncompressed:\n");
    }
    if (lzw_state* st = sp->lzw_out) {
        if (lzw_trace && st->count != 0)
            out_printf("Output: %ld/%ld = %ld%%\n", long(sent), long(st->count),
                       long((int64_t(st->count) - sent) * 100 / st->count));
        lzw_release(st);
        mem_delete(st);
        sp->lzw_out = nullptr;
    }
    if (lzw_state* st = sp->lzw_in) {
        if (lzw_trace && st->count != 0)
            out_printf("Input:  %ld/%ld = %ld%%\n", long(rcvd), long(st->count),
                       long((int64_t(st->count) - rcvd) * 100 / st->count));
        lzw_release(st);
        mem_delete(st);
        sp->lzw_in = nullptr;
    }
}

} // namespace drx
