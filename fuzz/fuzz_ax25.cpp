// The AX.25 receive path under arbitrary input: header decoding, routing,
// digipeating and LAPB on an established link.  Each input is a sequence of
// records, each led by a byte n:
//   0          let 3 s of link time pass so the timers run too;
//   0x80 | k   a raw frame of k bytes (any address field at all);
//   k < 0x80   k bytes of control field and data behind a valid header
//              between the two stations, the first of them choosing the
//              direction and the command/response marking.
#include <cstddef>
#include <cstdint>

#include "ax25/link_harness.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    harness::link_pair lp;
    lp.s[0].params.maxframe = 4;
    lp.s[1].params.maxframe = 4;
    lp.s[1].params.window = 512;
    ax25_parse_call(&ax25_alias, "NODE");
    axb* a = lp.connect(0);
    lp.run_until([&] { return a->state == lapb_state::connected; }, 15000, 50);
    lp.send(0, std::string(300, 'q'));
    size_t i = 0;
    while (i < size) {
        size_t n = data[i++];
        if (n == 0) {
            lp.run_until([] { return false; }, 3000, 50);
            continue;
        }
        bool raw = n & 0x80;
        n &= 0x7f;
        if (n > size - i) n = size - i;
        if (raw) {
            std::vector<uint8_t> f(data + i, data + i + n);
            lp.inject(i % 2, f);
        } else if (n > 1) {
            int sel = data[i];
            std::string body(reinterpret_cast<const char*>(data + i + 2), n - 2);
            std::vector<uint8_t> f = lp.frame(sel & 1, (sel >> 1) % 3, data[i + 1], body);
            lp.inject(1 - (sel & 1), f);
        }
        i += n;
    }
    lp.run_until([] { return false; }, 1000, 50);
    ax25_alias = ax25_addr{};
    return 0;
}
