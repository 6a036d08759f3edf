// The internet layer's per-datagram cost without a device: an ICMP echo
// request through IP input to the reply IP originates, a UDP datagram to a
// bound port, a 20000-byte datagram reassembled from 14 fragments, and the
// forwarding path with fragmentation to a 576-byte MTU.  The header parse
// of the same datagram runs beside them as the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "drivers/iface.h"
#include "inet/icmp_hdr.h"
#include "inet/ip.h"
#include "inet/udp.h"
#include "kernel/hooks.h"
#include "kernel/pktbuf.h"

using namespace drx;

namespace {

int drop_send(pktbuf* bp, iface*, ip_addr, int, int, int, int) {
    pkt_free(bp);
    return 0;
}

iface bench_a, bench_b;
char name_a[] = "ba", name_b[] = "bb";

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    ip_init();
    bench_a.name = name_a;
    bench_a.addr = 0xc0000201;
    bench_a.mtu = 1500;
    bench_a.send = drop_send;
    bench_b.name = name_b;
    bench_b.addr = 0xc6336401;
    bench_b.mtu = 576;
    bench_b.send = drop_send;
    bench_b.next = iface_list;
    bench_a.next = &bench_b;
    iface_list = &bench_a;
    route_add(0xc0000200, 24, 0, &bench_a, 0, 0, 0);
    route_add(0xc6336400, 24, 0, &bench_b, 0, 0, 0);
}

std::vector<uint8_t> datagram(ip_addr dst, uint8_t proto, const std::vector<uint8_t>& payload,
                              uint16_t offset = 0, bool mf = false, uint16_t id = 1) {
    ip_header h;
    h.source = 0xc0000202;
    h.dest = dst;
    h.protocol = proto;
    h.ttl = 64;
    h.id = id;
    h.offset = offset;
    h.mf = mf;
    h.length = uint16_t(20 + payload.size());
    std::vector<uint8_t> b(20 + payload.size());
    ip_hdr_emit(h, b, false);
    std::copy(payload.begin(), payload.end(), b.begin() + 20);
    return b;
}

std::vector<uint8_t> echo_payload(size_t n) {
    std::vector<uint8_t> b(8 + n, 0x55);
    icmp_header h;
    h.type = ICMP_ECHO;
    h.id = 1;
    icmp_hdr_emit(h, b);
    put16(&b[2], cksum_bytes(b));
    return b;
}

void drain() {
    while (pktbuf* bp = queue_get(&net_input_queue)) pkt_free(bp);
}

void BM_HeaderParse(benchmark::State& st) {
    auto d = datagram(0xc0000201, 1, echo_payload(56));
    ip_header h;
    for (auto _ : st) {
        benchmark::DoNotOptimize(ip_hdr_parse(d, &h));
        benchmark::DoNotOptimize(cksum_bytes(std::span<const uint8_t>(d.data(), 20)));
    }
}
BENCHMARK(BM_HeaderParse);

void BM_EchoRequestToReply(benchmark::State& st) {
    setup();
    auto d = datagram(0xc0000201, 1, echo_payload(size_t(st.range(0))));
    for (auto _ : st) {
        ip_route_datagram(&bench_a, pkt_from_bytes(d.data(), unsigned(d.size())), 0);
        drain();
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_EchoRequestToReply)->Arg(56)->Arg(1400);

void BM_UdpToBoundPort(benchmark::State& st) {
    setup();
    ip_sockaddr local{0, 7};
    ucb* up = udp_open(&local, nullptr);
    std::vector<uint8_t> u(8 + 512, 0x33);
    udp_header uh{1000, 7, uint16_t(u.size()), 0};
    udp_hdr_emit(uh, u);
    auto d = datagram(0xc0000201, 17, u);
    for (auto _ : st) {
        ip_route_datagram(&bench_a, pkt_from_bytes(d.data(), unsigned(d.size())), 0);
        udp_recv(up, nullptr, nullptr);
    }
    udp_delete(up);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_UdpToBoundPort);

void BM_Reassemble20000(benchmark::State& st) {
    setup();
    std::vector<std::vector<uint8_t>> frags;
    std::vector<uint8_t> data(20008, 0x55);
    for (size_t off = 0; off < data.size(); off += 1480) {
        size_t n = std::min<size_t>(1480, data.size() - off);
        std::vector<uint8_t> piece(data.begin() + long(off), data.begin() + long(off + n));
        frags.push_back(datagram(0xc0000201, 250, piece, uint16_t(off), off + n < data.size(), 7));
    }
    for (auto _ : st) {
        for (auto& f : frags) ip_route_datagram(&bench_a, pkt_from_bytes(f.data(), unsigned(f.size())), 0);
        drain();
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Reassemble20000);

void BM_ForwardFragmentTo576(benchmark::State& st) {
    setup();
    auto d = datagram(0xc6336409, 17, std::vector<uint8_t>(1480, 0x11));
    for (auto _ : st) {
        ip_route_datagram(&bench_a, pkt_from_bytes(d.data(), unsigned(d.size())), 0);
        drain();
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ForwardFragmentTo576);

} // namespace

BENCHMARK_MAIN();
