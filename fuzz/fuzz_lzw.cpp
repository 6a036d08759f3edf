// The decompressor on arbitrary bytes, split at an arbitrary point: it must
// report errors and never read or write out of bounds.  The bulk decoder
// (a block of codes at a time, characters taken in runs) must give exactly
// what the one-code-at-a-time decoder gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include "kernel/pktbuf.h"
#include "sockets/lzw_codec.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

std::string decode(const uint8_t* p, size_t n, size_t first, bool bulk, int* errors) {
    lzw_state st;
    lzw_decompressor_setup(&st);
    st.header = 3;
    st.maxbits = 16;
    pktbuf* in = nullptr;
    std::string out;
    uint8_t run[300];
    for (int part = 0; part < 2; part++) {
        size_t len = part == 0 ? first : n - first;
        if (len) pkt_append(&in, pkt_from_bytes(part == 0 ? p : p + first, unsigned(len)));
        for (int guard = 0; guard < 100000; guard++) {
            if (bulk) {
                if (lzw_decode_some(&st, &in, 2048) < 0) {
                    (*errors)++;
                    continue;
                }
                if (st.out_rd == st.out_wr) break;
                while (unsigned k = lzw_take(&st, run, sizeof run)) out.append(reinterpret_cast<char*>(run), k);
            } else {
                int code = lzw_getcode(&st, &in);
                if (code < 0) break;
                if (lzw_decode_code(&st, code) < 0) (*errors)++;
                int c;
                while ((c = lzw_take_char(&st)) >= 0) out.push_back(char(c));
            }
        }
    }
    lzw_release(&st);
    while (in) in = pkt_free(in);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool up = (test::kernel_up(), true);
    (void)up;
    if (size < 1) return 0;
    size_t split = data[0] % (size + 1);
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    size_t first = split < n ? split : n;
    int e1 = 0, e2 = 0;
    std::string one = decode(p, n, first, false, &e1);
    std::string bulk = decode(p, n, first, true, &e2);
    if (one != bulk || e1 != e2) abort();
    return 0;
}
