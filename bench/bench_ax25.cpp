// Header decode and encode of 10 000 frames, against copying the same
// frames with memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ax25/ax25_addr.h"

using namespace drx;

namespace {

constexpr int NFRAMES = 10000;

struct frames {
    std::vector<std::vector<uint8_t>> f;
    frames() {
        const char* digis[] = {"RELAY", "WIDE1-1", "WIDE2-2"};
        for (int i = 0; i < NFRAMES; i++) {
            ax25_header h;
            ax25_parse_call(&h.dest, i % 2 ? "N0CALL-7" : "QST");
            ax25_parse_call(&h.source, "K1ABC-3");
            h.ndigis = uint16_t(i % 4);
            for (int d = 0; d < h.ndigis; d++) ax25_parse_call(&h.digis[d], digis[d]);
            h.nextdigi = uint16_t(h.ndigis / 2);
            h.cmdrsp = AX_COMMAND;
            std::vector<uint8_t> v(size_t(ax25_header_size(h)));
            ax25_header_encode(h, v);
            v.push_back(uint8_t(i << 1));
            v.push_back(PID_NO_L3);
            v.resize(v.size() + 128, 'x');   // a typical I field
            f.push_back(std::move(v));
        }
    }
};
const frames& table() {
    static frames t;
    return t;
}

void BM_DecodeEncode(benchmark::State& st) {
    const frames& t = table();
    uint8_t out[AX25_MAX_HEADER];
    for (auto _ : st) {
        for (const auto& f : t.f) {
            ax25_header h;
            int consumed = 0;
            ax25_header_decode(f, &h, &consumed);
            int n = ax25_header_encode(h, out);
            benchmark::DoNotOptimize(n);
            benchmark::DoNotOptimize(out);
        }
    }
    st.SetItemsProcessed(st.iterations() * NFRAMES);
}
BENCHMARK(BM_DecodeEncode);

void BM_MemcpyFrames(benchmark::State& st) {
    const frames& t = table();
    uint8_t out[512];
    for (auto _ : st) {
        for (const auto& f : t.f) {
            std::memcpy(out, f.data(), f.size());
            benchmark::DoNotOptimize(out);
        }
    }
    st.SetItemsProcessed(st.iterations() * NFRAMES);
}
BENCHMARK(BM_MemcpyFrames);

} // namespace

BENCHMARK_MAIN();
