// IP input with ICMP, UDP and reassembly behind it, and ARP input: any bytes
// from an interface must be dropped or answered without a fault or a leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "drivers/iface.h"
#include "inet/arp.h"
#include "inet/ip.h"
#include "inet/udp.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"

using namespace drx;

namespace {
int sink(pktbuf* bp, iface*, ip_addr, int, int, int, int) { pkt_free(bp); return 0; }
int sink_out(iface*, const uint8_t*, const uint8_t*, uint16_t, pktbuf* bp) { pkt_free(bp); return 0; }

iface fa, fb;
char fa_name[] = "fa", fb_name[] = "fb";
uint8_t fa_hw[6] = {2, 0, 0, 0, 0, 1};
ucb* echo_ucb;

void setup() {
    ip_init();
    fa.name = fa_name;
    fa.addr = 0xc0000201;
    fa.broadcast = 0xc00002ff;
    fa.mtu = 1500;
    fa.send = sink;
    fa.output = sink_out;
    fa.hwaddr = fa_hw;
    fa.flags = IF_IP_HPORT | IF_ARP_EAVES;
    fb.name = fb_name;
    fb.addr = 0xc6336401;
    fb.mtu = 296;        // forwarding to it fragments
    fb.send = sink;
    fb.next = iface_list;
    fa.next = &fb;
    iface_list = &fa;
    route_add(0xc0000200, 24, 0, &fa, 0, 0, 0);
    route_add(0, 0, 0xc6336402, &fb, 0, 0, 0);
    ip_sockaddr any{0, 7};
    echo_ucb = udp_open(&any, nullptr);
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1) return 0;
    uint8_t mode = data[0];
    pktbuf* bp = pkt_from_bytes(data + 1, unsigned(size - 1));
    if (!bp) return 0;
    if (mode & 0x80) arp_input(&fa, bp);
    else ip_route_datagram(&fa, bp, mode & 1);
    // What IP originated (answers, errors) is routed out like the network
    // process would, then everything queued is released.
    for (int round = 0; round < 4 && net_input_queue; round++) {
        pktbuf* q = net_input_queue;
        net_input_queue = nullptr;
        while (pktbuf* p = queue_get(&q)) {
            uint8_t h[NET_INPUT_HEADER];
            pkt_pull(&p, h, NET_INPUT_HEADER);
            ip_route_datagram(nullptr, p, 0);
        }
    }
    while (udp_recv(echo_ucb, nullptr, nullptr) >= 0) {}
    if (mode & 0x40) return 0;   // keep reassemblies and ARP entries for the next input
    // As if the timers ran out: then nothing of this input may stay behind.
    ip_reclaim(1);
    arp_reset_table();
    static uint32_t baseline = 0;
    uint32_t now = mem_available();
    if (baseline == 0) baseline = now;
    if (now + 16384 < baseline) __builtin_trap();   // heap leak (beyond the hosts-heard list)
    return 0;
}
