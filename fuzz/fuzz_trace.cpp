// Every trace decoder on arbitrary bytes: the first byte picks the type
// code and the flags, the rest is the frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include "drivers/iface.h"
#include "drivers/trace.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const int types[] = {CL_NONE, CL_ETHERNET, CL_SERIAL_LINE, CL_AX25, CL_KISS};
    static const uint16_t flags[] = {0, IF_TRACE_ASCII, IF_TRACE_HEX, IF_TRACE_MONITOR};
    static iface ifp;
    static uint8_t hw[7] = {'N' << 1, '0' << 1, 'C' << 1, 'A' << 1, 'L' << 1, 'L' << 1, 0x60};
    ifp.name = const_cast<char*>("fz0");
    ifp.hwaddr = hw;
    ifp.xdev = 0xffff;
    int type = types[data[0] % 5];
    uint16_t f = flags[(data[0] >> 3) % 4];
    std::string s = trace_decode(&ifp, type, std::span<const uint8_t>(data + 1, size - 1), f);
    return s.size() > 1 << 24;   // never true; keeps the result alive
}
