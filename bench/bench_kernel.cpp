// Kernel costs against their plain references in the same run:
//  - a proc_signal -> proc_wait -> switch and back round trip between two
//    processes, against a bare jump_fcontext pair (the floor for any switch);
//  - mem_alloc/mem_free against glibc malloc/free on one recorded trace.
// After the table the run prints the ratios.
#include <benchmark/benchmark.h>
#include <boost/context/detail/fcontext.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "kernel/mem.h"
#include "kernel/proc.h"
#include "platform/kernel_glue.h"

using namespace drx;
namespace ctx = boost::context::detail;

namespace {

std::map<std::string, double> ns_per_op;

void record(benchmark::State& st, const char* name) {
    if (st.iterations()) ns_per_op[name] = 0;   // filled from the reporter below
}

// --- switching -----------------------------------------------------------

ctx::fcontext_t partner;

void bounce(ctx::transfer_t t) {
    for (;;) t = ctx::jump_fcontext(t.fctx, nullptr);
}

void BM_bare_jump_pair(benchmark::State& st) {
    static void* stack = mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    partner = ctx::make_fcontext(static_cast<char*>(stack) + (1 << 16), 1 << 16, bounce);
    for (auto _ : st) {
        ctx::transfer_t t = ctx::jump_fcontext(partner, nullptr);
        partner = t.fctx;
    }
    record(st, "jump");
}
BENCHMARK(BM_bare_jump_pair);

int ping_ev, pong_ev;

void pong(int, void*, void*) {
    for (;;) {
        proc_wait(&pong_ev);
        proc_signal(&ping_ev, 1);
    }
}

void BM_signal_wait_roundtrip(benchmark::State& st) {
    static bool up = false;
    if (!up) {
        up = true;
        platform_clock_start();
        proc_adopt_main("bench");
        proc_create("pong", 1024, pong, 0, nullptr, nullptr, 0);
        proc_yield();                      // pong now waits on pong_ev
    }
    for (auto _ : st) {
        proc_signal(&pong_ev, 1);
        proc_wait(&ping_ev);
    }
    record(st, "proc");
}
BENCHMARK(BM_signal_wait_roundtrip);

// Two processes yielding to each other: the switch without signal work.
volatile bool yielder_on = false;
void yielder(int, void*, void*) {
    for (;;) {
        if (yielder_on) proc_yield();
        else proc_wait(const_cast<bool*>(&yielder_on));
    }
}

void BM_yield_roundtrip(benchmark::State& st) {
    static proc* y = nullptr;
    if (!y) y = proc_create("yielder", 1024, yielder, 0, nullptr, nullptr, 0);
    yielder_on = true;
    proc_signal(const_cast<bool*>(&yielder_on), 0);
    for (auto _ : st) proc_yield();
    yielder_on = false;
    proc_yield();
}
BENCHMARK(BM_yield_roundtrip);

// --- allocator ---------------------------------------------------------------

struct op { int slot; uint32_t size; };   // size 0: free the slot
std::vector<op> trace;
constexpr int SLOTS = 512;

void make_trace() {
    if (!trace.empty()) return;
    std::mt19937 rng(7);
    std::vector<bool> live(SLOTS);
    // Sizes shaped like a node's traffic: control blocks, frame buffers and
    // the odd large datagram.
    auto size = [&] {
        unsigned r = rng() % 100;
        if (r < 50) return 16 + rng() % 200;
        if (r < 90) return 256 + rng() % 1900;
        return 2048 + rng() % 64000;
    };
    for (int i = 0; i < 200000; i++) {
        int s = int(rng() % SLOTS);
        trace.push_back({s, live[s] ? 0u : uint32_t(size())});
        live[s] = !live[s];
    }
    for (int s = 0; s < SLOTS; s++)
        if (live[s]) trace.push_back({s, 0});
}

template <void* (*A)(size_t), void (*F)(void*)> void run_trace(benchmark::State& st, const char* name) {
    make_trace();
    std::vector<void*> slot(SLOTS);
    for (auto _ : st) {
        for (const op& o : trace) {
            if (o.size) {
                slot[o.slot] = A(o.size);
                benchmark::DoNotOptimize(slot[o.slot]);
            } else {
                F(slot[o.slot]);
            }
        }
    }
    st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(trace.size()));
    record(st, name);
}

void* drx_alloc(size_t n) { return mem_alloc(n); }
void drx_free(void* p) { mem_free(p); }
void* libc_alloc(size_t n) { return std::malloc(n); }
void libc_free(void* p) { std::free(p); }

void BM_mem_alloc_free_trace(benchmark::State& st) { run_trace<drx_alloc, drx_free>(st, "mem"); }
void BM_malloc_free_trace(benchmark::State& st) { run_trace<libc_alloc, libc_free>(st, "malloc"); }
BENCHMARK(BM_mem_alloc_free_trace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_malloc_free_trace)->Unit(benchmark::kMillisecond);

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            std::string n = r.benchmark_name();
            double t = r.GetAdjustedRealTime();
            if (r.time_unit == benchmark::kMillisecond) t *= 1e6;
            if (n == "BM_bare_jump_pair") ns_per_op["jump"] = t;
            if (n == "BM_signal_wait_roundtrip") ns_per_op["proc"] = t;
            if (n == "BM_mem_alloc_free_trace") ns_per_op["mem"] = t;
            if (n == "BM_malloc_free_trace") ns_per_op["malloc"] = t;
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    if (ns_per_op["jump"] > 0 && ns_per_op["proc"] > 0)
        std::printf("signal/wait round trip = %.2f x bare jump_fcontext pair (%.1f ns vs %.1f ns)\n",
                    ns_per_op["proc"] / ns_per_op["jump"], ns_per_op["proc"], ns_per_op["jump"]);
    if (ns_per_op["mem"] > 0 && ns_per_op["malloc"] > 0)
        std::printf("mem_alloc/mem_free trace = %.2f x glibc malloc/free on the same trace\n",
                    ns_per_op["mem"] / ns_per_op["malloc"]);
    benchmark::Shutdown();
    return 0;
}
