// The decompressor on arbitrary bytes, split at an arbitrary point: it must
// report errors and never read or write out of bounds.
#include <cstddef>
#include <cstdint>
#include "kernel/pktbuf.h"
#include "sockets/lzw_codec.h"
#include "support/kernel_env.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool up = (test::kernel_up(), true);
    (void)up;
    if (size < 1) return 0;
    lzw_state st;
    lzw_decompressor_setup(&st);
    st.header = 3;
    st.maxbits = 16;
    size_t split = data[0] % (size + 1);
    pktbuf* in = nullptr;
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    size_t first = split < n ? split : n;
    for (int part = 0; part < 2; part++) {
        size_t len = part == 0 ? first : n - first;
        if (len) pkt_append(&in, pkt_from_bytes(part == 0 ? p : p + first, unsigned(len)));
        for (int guard = 0; guard < 100000; guard++) {
            int code = lzw_getcode(&st, &in);
            if (code < 0) break;
            lzw_decode_code(&st, code);
            while (lzw_take_char(&st) >= 0) {}
        }
    }
    lzw_release(&st);
    while (in) in = pkt_free(in);
    return 0;
}
