// The serial framer on packet buffers under arbitrary line bytes and read
// sizes: every frame it queues must be what a plain reading of the framing
// rules gives, laid out in 100-byte buffers, and nothing may leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "drivers/framing.h"
#include "drivers/iface.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "support/kernel_env.h"

using namespace drx;
using bytes = std::vector<uint8_t>;

namespace {

std::vector<bytes> reference(const uint8_t* in, size_t n, uint32_t max, unsigned* oversize) {
    std::vector<bytes> frames;
    bytes cur;
    bool esc = false, skip = false;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = in[i];
        if (b == FEND) {
            if (!skip && !cur.empty()) frames.push_back(cur);
            cur.clear();
            esc = skip = false;
        } else if (skip) {
        } else if (b == FESC) {
            esc = true;
        } else if (cur.size() >= max) {
            ++*oversize;
            skip = true;
            esc = false;
            cur.clear();
        } else {
            if (esc) b = b == TFEND ? FEND : b == TFESC ? FESC : b;
            esc = false;
            cur.push_back(b);
        }
    }
    return frames;
}

iface* owner = nullptr;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    test::kernel_up();
    if (!owner) {
        owner = mem_new<iface>();
        owner->name = mem_strdup("fz0");
        owner->next = iface_list;
        iface_list = owner;
    }
    const uint32_t max = 64 + data[0] * 4;
    const unsigned chunk = 1 + data[1] % 97;
    data += 2;
    size -= 2;
    ibuf_refill();   // a full interrupt pool: the timer's refills allocate nothing below
    uint32_t live = mem_stats().allocs - mem_stats().frees;

    int slot = framer_take(owner, CL_KISS, max);
    if (slot < 0) abort();
    owner->xdev = uint16_t(slot);
    framer_slot* fs = &framer_slots[slot];
    for (size_t off = 0; off < size; off += chunk) {
        unsigned n = unsigned(size - off < chunk ? size - off : chunk);
        framer_input(fs, data + off, n);
    }
    unsigned oversize = 0;
    std::vector<bytes> want = reference(data, size, max, &oversize);
    if (fs->rx_oversize != oversize) abort();
    size_t i = 0;
    while (pktbuf* bp = queue_get(&net_input_queue)) {
        bytes got;
        bool first = true;
        for (pktbuf* s = bp; s; s = s->next) {
            unsigned limit = FRAMER_SEGMENT + (first ? NET_INPUT_HEADER : 0);
            if (s->length > limit || (s->next && s->length != limit)) abort();   // full buffers but the last
            got.insert(got.end(), s->data, s->data + s->length);
            first = false;
        }
        pkt_free(bp);
        if (got.size() < NET_INPUT_HEADER || i >= want.size()) abort();
        if (bytes(got.begin() + NET_INPUT_HEADER, got.end()) != want[i++]) abort();
    }
    if (i != want.size()) abort();
    framer_release(slot);
    ibuf_refill();
    if (mem_stats().allocs - mem_stats().frees != live) abort();
    return 0;
}
