// LZW compression and decompression of a corpus (LZW_CORPUS, a file), at the
// width given by LZW_BITS (default 16), in fast mode.  bench/lzw_vs_compress.sh
// runs this beside compress(1) on the same corpus and reports the ratios.
// LZW_DUMP=file writes the code stream there once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "kernel/pktbuf.h"
#include "sockets/lzw_codec.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

std::vector<uint8_t> corpus() {
    static std::vector<uint8_t> data;
    if (!data.empty()) return data;
    const char* path = getenv("LZW_CORPUS");
    if (path) {
        if (FILE* f = fopen(path, "rb")) {
            uint8_t buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
            fclose(f);
        }
    }
    if (data.empty()) {
        std::string line = "CQ CQ de DRX node: packet radio and TCP/IP, 1200 bd, 73\n";
        for (int i = 0; data.size() < (1u << 22); i++) {
            std::string l = std::to_string(i * 7919 % 100000) + " " + line;
            data.insert(data.end(), l.begin(), l.end());
        }
    }
    return data;
}

int width() { return getenv("LZW_BITS") ? atoi(getenv("LZW_BITS")) : 16; }

std::vector<uint8_t> compress_all(const std::vector<uint8_t>& in, int bits) {
    lzw_state st;
    lzw_compressor_setup(&st, bits, 1);
    std::vector<uint8_t> out(in.size() * 2 + 64);
    lzw_sink sink{out.data(), 0};
    lzw_write_header(&st, &sink);
    lzw_encode_chars(&st, in.data(), unsigned(in.size()), &sink, unsigned(out.size() - 1));
    lzw_end_string(&st, &sink);
    out.resize(sink.len + 1);
    lzw_release(&st);
    return out;
}

void BM_Compress(benchmark::State& state) {
    test::kernel_up();
    auto in = corpus();
    if (const char* dump = getenv("LZW_DUMP")) {
        // The code stream itself, to compare builds byte for byte.
        auto out = compress_all(in, width());
        if (FILE* f = fopen(dump, "wb")) {
            fwrite(out.data(), 1, out.size(), f);
            fclose(f);
        }
    }
    size_t outsize = 0;
    for (auto _ : state) {
        auto out = compress_all(in, width());
        outsize = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
    state.counters["input_bytes"] = double(in.size());
    state.counters["output_bytes"] = double(outsize);
}
BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond);

void BM_Decompress(benchmark::State& state) {
    test::kernel_up();
    auto in = corpus();
    auto packed = compress_all(in, width());
    for (auto _ : state) {
        lzw_state st;
        lzw_decompressor_setup(&st);
        st.header = 3;
        st.maxbits = int16_t(width());
        pktbuf* chain = nullptr;
        for (size_t i = 2; i < packed.size(); i += 4096) {
            size_t n = std::min<size_t>(4096, packed.size() - i);
            pkt_append(&chain, pkt_from_bytes(packed.data() + i, unsigned(n)));
        }
        size_t total = 0;
        // Read the output as the socket reader does: decode a block, then
        // take its characters one at a time.
        for (;;) {
            lzw_decode_some(&st, &chain, 2048);
            if (st.out_rd == st.out_wr) break;
            while (lzw_take_char(&st) >= 0) total++;
        }
        benchmark::DoNotOptimize(total);
        lzw_release(&st);
        while (chain) chain = pkt_free(chain);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
}
BENCHMARK(BM_Decompress)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
