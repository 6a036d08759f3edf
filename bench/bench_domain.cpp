// A lookup answered by the memory cache: the whole resolve path (qualify,
// age and search the cache, copy the answer back in) with a full cache of
// 20 other records, and the reply parser on a compressed MX reply beside it.
#include <benchmark/benchmark.h>

#include <span>
#include <string>

#include "domain/dns_msg.h"
#include "domain/domain.h"

using namespace drx;

namespace {

void fill_cache() {
    domain_reset();
    static int started = 1;
    dom_host = domain_host{};
    dom_host.startup_done = &started;
    for (int i = 0; i < 20; i++) {
        rr_data d;
        d.addr = 0x0a000000u + unsigned(i);
        cache_store(rr_create(RR_ANSWER, ("other" + std::to_string(i) + ".x.test.").c_str(), C_IN, T_A, 3600, &d));
    }
    rr_data d;
    d.addr = 0x0a0000ffu;
    cache_store(rr_create(RR_ANSWER, "host.x.test.", C_IN, T_A, 3600, &d));
}

void BM_CachedLookup(benchmark::State& st) {
    fill_cache();
    for (auto _ : st) {
        ip_addr a = domain_resolve("host.x.test.");
        if (a != 0x0a0000ffu) st.SkipWithError("not found in the cache");
        benchmark::DoNotOptimize(a);
    }
    domain_reset();
}
BENCHMARK(BM_CachedLookup);

void BM_ParseMxReply(benchmark::State& st) {
    static const uint8_t reply[] = {
        0x12, 0x34, 0x85, 0x80, 0, 1, 0, 1, 0, 0, 0, 1,
        4, 'm', 'a', 'i', 'l', 1, 'x', 4, 't', 'e', 's', 't', 0, 0, 15, 0, 1,
        0xc0, 0x0c, 0, 15, 0, 1, 0, 0, 1, 0x2c, 0, 7, 0, 10, 2, 'm', 'x', 0xc0, 0x11,
        0xc0, 0x2b, 0, 1, 0, 1, 0, 0, 0, 0x3c, 0, 4, 192, 0, 2, 25,
    };
    for (auto _ : st) {
        dns_msg m;
        if (dns_parse(std::span<const uint8_t>(reply, sizeof reply), &m) != dns_error::none)
            st.SkipWithError("parse failed");
        dns_msg_free(&m);
    }
}
BENCHMARK(BM_ParseMxReply);

} // namespace

BENCHMARK_MAIN();
