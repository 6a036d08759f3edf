// Frames from an Ethernet interface: the header, then the demultiplexing
// into IP and ARP (and the drop of everything else).  Any bytes must be
// taken or dropped without a fault or a leak.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "drivers/enet_hdr.h"
#include "drivers/iface.h"
#include "inet/ip.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"

using namespace drx;

namespace {
int sink(pktbuf* bp, iface*, ip_addr, int, int, int, int) { pkt_free(bp); return 0; }
int sink_out(iface*, const uint8_t*, const uint8_t*, uint16_t, pktbuf* bp) { pkt_free(bp); return 0; }

iface ec;
char ec_name[] = "ec0";
uint8_t ec_hw[6] = {2, 0, 0, 0, 0, 1};

void setup() {
    ip_init();
    ec.name = ec_name;
    ec.addr = 0xc0000201;
    ec.broadcast = 0xc00002ff;
    ec.mtu = 1500;
    ec.send = sink;
    ec.output = sink_out;
    ec.hwaddr = ec_hw;
    ec.flags = IF_ARP_EAVES;
    ec.next = iface_list;
    iface_list = &ec;
    route_add(0xc0000200, 24, 0, &ec, 0, 0, 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size > ETHER_MAX + 100) return 0;
    ether_header h;
    if (ether_parse({data, size}, &h) == 0) {
        uint8_t out[ETHERLEN];
        if (ether_emit(h, out) != ETHERLEN) __builtin_trap();
        if (memcmp(out, data, ETHERLEN) != 0) __builtin_trap();
    }
    eth_recv(&ec, size ? pkt_from_bytes(data, unsigned(size)) : nullptr);
    // What IP and ARP queued for the network process is taken and dropped.
    while (pktbuf* bp = queue_get(&net_input_queue)) pkt_free(bp);
    return 0;
}
