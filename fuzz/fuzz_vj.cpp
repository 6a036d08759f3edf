// Header decompression on arbitrary frames: each input is split into frames
// at 0xC0 bytes and fed to one line's receive state, as a SLIP line would.
#include <cstddef>
#include <cstdint>
#include <vector>
#include "drivers/vj.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vj_state st;
    vj_init(&st, 16, 16);
    std::vector<uint8_t> frame, out;
    for (size_t i = 0; i <= size; i++) {
        if (i < size && data[i] != 0xC0) {
            frame.push_back(data[i]);
            continue;
        }
        if (frame.empty()) continue;
        out.assign(frame.size() + VJ_MAX_HDR, 0);
        if (frame[0] & 0x80) {
            vj_uncompress_bytes(&st, frame.data(), unsigned(frame.size()), out.data(), unsigned(out.size()));
        } else if (frame[0] >= 0x70) {
            frame[0] &= 0x4f;
            vj_remember_bytes(&st, frame.data(), unsigned(frame.size()));
        } else {
            unsigned off, n;
            vj_compress_bytes(&st, frame.data(), unsigned(frame.size()), &off, &n, true);
        }
        frame.clear();
    }
    return 0;
}
