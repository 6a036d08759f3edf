// The AX.25-over-UDP/IP receive side under arbitrary datagrams: the decoder,
// the stranger policy, learning into the fixed table and queueing for the
// network process.  Each input is a list of datagrams, each led by a byte
// whose low 7 bits give its sender (so dynamic rows and evictions are hit)
// and whose top bit turns the stranger policy over; the next byte is its
// length.  Every few datagrams the CRC is made right, so the inputs reach
// past the check into the address field.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ax25/axip.h"
#include "ax25/axip_codec.h"
#include "drivers/iface.h"
#include "kernel/pktbuf.h"
#include "support/kernel_env.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test::kernel_up();
    static iface ifp;
    ifp.name = const_cast<char*>("fz0");
    static axip_slot s;
    s = axip_slot{};
    s.ifp = &ifp;
    axip_add(&s, "N0DYN", 0, 0, true, 0);
    axip_add(&s, "N0FIX-1", 0xc0000202, 10093, false, 0);
    size_t i = 0;
    unsigned count = 0;
    while (i + 2 <= size) {
        uint8_t who = data[i++];
        size_t n = data[i++];
        if (n > size - i) n = size - i;
        std::vector<uint8_t> d(data + i, data + i + n);
        i += n;
        if (who & 0x80) s.refuse_strangers = !s.refuse_strangers;
        if (++count % 3 == 0 && d.size() >= 2) axip_seal(d.data(), unsigned(d.size() - 2));
        axip_input(&s, d.data(), unsigned(d.size()), 0xc0000200u + (who & 0x7f), uint16_t(10000 + (who & 7)));
        if (queue_length(net_input_queue) > 64) queue_free(&net_input_queue);
    }
    queue_free(&net_input_queue);
    return 0;
}
