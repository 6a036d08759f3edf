// Byte-stuffed framing on packet buffers and the receive process of a
// serial line.  The stuffing itself is the codec of kiss.cpp.
#include "drivers/framing.h"
#include "drivers/trace.h"

#include <algorithm>

#include "drivers/iface.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "kernel/output.h"

namespace drx {

framer_slot framer_slots[FRAMER_SLOTS];

int framer_take(iface* owner, uint16_t kind, unsigned max_frame) {
    for (int i = 0; i < FRAMER_SLOTS; i++) {
        framer_slot& fs = framer_slots[i];
        if (fs.owner) continue;
        fs = framer_slot{};
        fs.owner = owner;
        fs.kind = kind;
        fs.decoder.max_frame = max_frame;
        return i;
    }
    return -1;
}

void framer_release(int slot) {
    if (slot < 0 || slot >= FRAMER_SLOTS) return;
    framer_slot& fs = framer_slots[slot];
    pkt_free(fs.rx_frame);
    if (fs.compress_state) vj_free(fs.compress_state);
    fs = framer_slot{};
}

pktbuf* framer_encode(pktbuf* bp) {
    unsigned len = pkt_length(bp);
    unsigned need = unsigned(kiss_frame_max(len)) + 1;
    pktbuf* out = need <= 0xffff ? pktbuf_alloc(need) : nullptr;
    if (!out) {
        pkt_free(bp);
        return nullptr;
    }
    uint8_t* o = out->data;
    *o++ = FEND;
    for (pktbuf* seg = bp; seg; seg = seg->next) o += kiss_stuff(seg->data, seg->length, o);
    *o++ = FEND;
    out->length = uint16_t(o - out->data);
    pkt_free(bp);
    return out;
}

namespace {

// A new receive buffer for the frame under way; the first one keeps room in
// front for the network input header so queuing it needs no extra buffer.
bool grow_frame(framer_slot* fs) {
    bool first = fs->rx_frame == nullptr;
    unsigned head = first ? NET_INPUT_HEADER : 0;
    pktbuf* seg = pktbuf_alloc(FRAMER_SEGMENT + head);
    if (!seg) return false;
    seg->data += head;
    seg->length = 0;
    if (first)
        fs->rx_frame = seg;
    else
        fs->rx_tail->next = seg;
    fs->rx_tail = seg;
    return true;
}

void drop_frame(framer_slot* fs) {
    pkt_free(fs->rx_frame);
    fs->rx_frame = fs->rx_tail = nullptr;
}

void deliver(framer_slot* fs, pktbuf* bp) {
    if (fs->framer_flags & FRAMER_VJ) {
        int first = bp->length ? bp->data[0] : 0;
        int r = 1;
        if (first & 0x80) {
            r = vj_uncompress(fs->compress_state, &bp);
        } else if (first >= 0x70 && first <= 0x7f) {
            bp->data[0] &= 0x4f;
            r = vj_remember(fs->compress_state, &bp);
        }
        if (r <= 0) {
            pkt_free(bp);
            return;
        }
    }
    fs->rx_frames++;
    if (net_input_enqueue(fs->owner, fs->kind, bp) != 0) pkt_free(bp);
}

// One decoding step into the frame under way; returns the finished frame
// (taken off the slot) when the step ended one.
pktbuf* decode_step(framer_slot* fs, const uint8_t*& in, unsigned& n) {
    uint8_t* out = nullptr;
    size_t room = 0;
    if (fs->rx_tail && fs->rx_tail->length < FRAMER_SEGMENT) {
        out = fs->rx_tail->data + fs->rx_tail->length;
        room = FRAMER_SEGMENT - fs->rx_tail->length;
    }
    kiss_step s = kiss_decode(fs->decoder, in, n, out, room);
    if (s.produced) fs->rx_tail->length = uint16_t(fs->rx_tail->length + s.produced);
    in += s.consumed;
    n -= unsigned(s.consumed);
    switch (s.event) {
    case kiss_event::frame: {
        pktbuf* f = fs->rx_frame;
        fs->rx_frame = fs->rx_tail = nullptr;
        return f;
    }
    case kiss_event::oversize:
        fs->rx_oversize++;
        drop_frame(fs);
        break;
    case kiss_event::more:
        if (s.consumed == 0 && s.produced == 0 && n > 0 && !grow_frame(fs)) {
            // No memory: the frame cannot be whole, skip to its end.
            fs->rx_nobuf++;
            drop_frame(fs);
            fs->decoder.discarding = true;
        }
        break;
    }
    return nullptr;
}

} // namespace

pktbuf* framer_decode_byte(framer_slot* fs, uint8_t byte) {
    const uint8_t* in = &byte;
    unsigned n = 1;
    pktbuf* f = nullptr;
    while (n > 0 && !f) f = decode_step(fs, in, n);
    return f;
}

void framer_input(framer_slot* fs, const uint8_t* in, unsigned n) {
    while (n > 0) {
        if (pktbuf* f = decode_step(fs, in, n)) deliver(fs, f);
        if (!fs->owner) return;   // detached while the frame was being queued
    }
}

void framer_line_break(framer_slot* fs) {
    if (fs->rx_frame) fs->rx_breaks++;
    drop_frame(fs);
    uint32_t max = fs->decoder.max_frame;
    fs->decoder = kiss_decoder{};
    fs->decoder.max_frame = max;
}

int framer_raw_send(iface* ifp, pktbuf* bp) {
    if (!ifp || ifp->xdev >= FRAMER_SLOTS) {
        pkt_free(bp);
        return -1;
    }
    framer_slot& fs = framer_slots[ifp->xdev];
    trace_frame(ifp, TRACE_OUT, fs.kind, bp);
    ifp->raw_sent++;
    ifp->last_sent = int32_t(sec_clock());
    pktbuf* wire = framer_encode(bp);
    if (!wire) return -1;
    if (ifp->trace & IF_TRACE_RAW) trace_raw(ifp, TRACE_OUT, wire);
    if (!fs.byte_sink) {
        pkt_free(wire);
        return -1;
    }
    return fs.byte_sink(ifp->dev, wire);
}

void framer_rx_proc(int slot, void*, void*) {
    framer_slot* fs = &framer_slots[slot];
    uint8_t buf[256];
    for (;;) {
        iface* owner = fs->owner;
        if (!owner || !fs->block_source) break;
        int r = fs->block_source(owner->dev, buf, sizeof buf);
        if (r < 0) break;
        if (r == 0) {
            framer_line_break(fs);
            continue;
        }
        if (owner->trace & IF_TRACE_RAW) {
            pktbuf* raw = pkt_from_bytes(buf, unsigned(r));
            trace_raw(owner, TRACE_IN, raw);
            pkt_free(raw);
        }
        framer_input(fs, buf, unsigned(r));
    }
    drop_frame(fs);
}

void framer_show(iface* ifp) {
    if (!ifp || ifp->xdev >= FRAMER_SLOTS) return;
    framer_slot& fs = framer_slots[ifp->xdev];
    if (fs.owner != ifp) return;
    bool vj = fs.framer_flags & FRAMER_VJ;
    if (out_printf("  IN:\t%lu pkts\n", (unsigned long)ifp->raw_recv) < 0) return;
    if (vj) vj_show(fs.compress_state, 0);
    if (out_printf("  OUT:\t%lu pkts\n", (unsigned long)ifp->raw_sent) < 0) return;
    if (vj) vj_show(fs.compress_state, 1);
    if (out_printf("  FRAMING: %lu frames, %lu too long, %lu no buffer, %lu cut by line break\n",
                   (unsigned long)fs.rx_frames, (unsigned long)fs.rx_oversize, (unsigned long)fs.rx_nobuf,
                   (unsigned long)fs.rx_breaks) < 0)
        return;
    if (fs.kind == CL_KISS)
        out_printf("  KISS: %lu data, %lu not data, %lu for no port\n", (unsigned long)fs.kiss_data,
                   (unsigned long)fs.kiss_commands, (unsigned long)fs.kiss_noport);
}

} // namespace drx
