// KISS framing throughput against memcpy of the same bytes in the same run.
// The wire image is a stream of 256-byte frames of random bytes (about 1 in
// 128 bytes needs an escape), the shape of AX.25 traffic with binary data.
// After the usual table the run prints each codec's speed as a fraction of
// memcpy's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "drivers/kiss.h"

using namespace drx;

namespace {

constexpr size_t FRAME = 256, FRAMES = 256;

struct corpus {
    std::vector<uint8_t> plain, wire, out;
    corpus() : plain(FRAME * FRAMES), out(kiss_frame_max(FRAME) * FRAMES) {
        std::mt19937 rng(1);
        for (auto& b : plain) b = uint8_t(rng());
        wire.resize(out.size());
        size_t w = 0;
        for (size_t f = 0; f < FRAMES; f++) w += kiss_encode(&plain[f * FRAME], FRAME, &wire[w]);
        wire.resize(w);
    }
};
corpus& data() { static corpus c; return c; }

void BM_memcpy(benchmark::State& st) {
    corpus& c = data();
    for (auto _ : st) {
        std::memcpy(c.out.data(), c.plain.data(), c.plain.size());
        benchmark::DoNotOptimize(c.out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations() * c.plain.size()));
}

void BM_kiss_encode(benchmark::State& st) {
    corpus& c = data();
    for (auto _ : st) {
        size_t w = 0;
        for (size_t f = 0; f < FRAMES; f++) w += kiss_encode(&c.plain[f * FRAME], FRAME, &c.out[w]);
        benchmark::DoNotOptimize(w);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations() * c.plain.size()));
}

// Decoding into output windows of st.range(0) bytes: 100 as the receive
// process fills its packet buffers, 2048 to show the codec alone.
void BM_kiss_decode(benchmark::State& st) {
    corpus& c = data();
    size_t frames = 0;
    const size_t win = size_t(st.range(0));
    for (auto _ : st) {
        kiss_decoder d;
        d.max_frame = 2048;
        size_t i = 0, o = 0;
        while (i < c.wire.size()) {
            size_t room = win - o % win;
            kiss_step s = kiss_decode(d, &c.wire[i], c.wire.size() - i, &c.out[o], room);
            i += s.consumed;
            o += s.produced;
            if (s.event == kiss_event::frame) {
                frames++;
                o += win - o % win;   // next frame starts a new buffer
                if (o + win > c.out.size()) o = 0;
            }
        }
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(frames);
    st.SetBytesProcessed(int64_t(st.iterations() * c.plain.size()));
}

BENCHMARK(BM_memcpy);
BENCHMARK(BM_kiss_encode);
BENCHMARK(BM_kiss_decode)->Arg(100)->Arg(2048);

struct ratio_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    double base = rep.rate["BM_memcpy"];
    if (base > 0) {
        for (const char* name : {"BM_kiss_encode", "BM_kiss_decode/100", "BM_kiss_decode/2048"}) {
            if (rep.rate.count(name))
                std::printf("%s: %.1f MB/s, %.3f of memcpy (%.1f MB/s)\n", name, rep.rate[name] / 1e6,
                            rep.rate[name] / base, base / 1e6);
        }
    }
    benchmark::Shutdown();
    return 0;
}
