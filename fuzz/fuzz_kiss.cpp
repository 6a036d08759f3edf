// Differential fuzz of the KISS/SLIP codec: the eight-bytes-at-a-time
// decoder against a plain byte-by-byte reading of the framing rules, under
// input chunking and output windows chosen by the fuzzer; every frame must
// then survive a re-encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "drivers/kiss.h"

using namespace drx;
using bytes = std::vector<uint8_t>;

namespace {

struct result {
    std::vector<bytes> frames;
    int oversize = 0;
    bool operator==(const result& o) const { return frames == o.frames && oversize == o.oversize; }
};

result reference(const uint8_t* in, size_t n, uint32_t max) {
    result r;
    bytes cur;
    bool esc = false, skip = false;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = in[i];
        if (b == FEND) {
            if (!skip && !cur.empty()) r.frames.push_back(cur);
            cur.clear();
            esc = skip = false;
            continue;
        }
        if (skip) continue;
        if (b == FESC) { esc = true; continue; }
        if (max && cur.size() >= max) { r.oversize++; skip = true; esc = false; cur.clear(); continue; }
        if (esc) { esc = false; b = b == TFEND ? FEND : b == TFESC ? FESC : b; }
        cur.push_back(b);
    }
    return r;
}

result chunked(const uint8_t* in, size_t n, uint32_t max, size_t chunk, size_t room) {
    result r;
    kiss_decoder d;
    d.max_frame = max;
    bytes cur, out(room);
    for (size_t pos = 0; pos < n;) {
        size_t len = std::min(chunk, n - pos);
        size_t used = 0;
        while (used < len) {
            kiss_step s = kiss_decode(d, in + pos + used, len - used, out.data(), room);
            if (s.consumed > len - used || s.produced > room) abort();
            cur.insert(cur.end(), out.begin(), out.begin() + s.produced);
            used += s.consumed;
            if (s.event == kiss_event::frame) { r.frames.push_back(cur); cur.clear(); }
            else if (s.event == kiss_event::oversize) { r.oversize++; cur.clear(); }
            else if (s.consumed == 0 && s.produced == 0) abort();   // no progress
        }
        pos += len;
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    size_t chunk = 1 + data[0] % 64;
    size_t room = 1 + data[1] % 128;
    uint32_t max = data[2] % 4 == 0 ? 0 : 1 + data[2] * 4;
    data += 3;
    size -= 3;
    result want = reference(data, size, max);
    if (!(chunked(data, size, max, chunk, room) == want)) abort();
    if (!(chunked(data, size, max, size ? size : 1, 4096) == want)) abort();
    for (const bytes& f : want.frames) {
        bytes wire(kiss_frame_max(f.size()));
        wire.resize(kiss_encode(f.data(), f.size(), wire.data()));
        result back = reference(wire.data(), wire.size(), 0);
        if (back.frames.size() != 1 || back.frames[0] != f) abort();
    }
    return 0;
}
