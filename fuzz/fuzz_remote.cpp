// The remote control server's reading of a datagram: whatever arrives, a
// reset or exit passes only with exactly the password after the command byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/remote.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A password taken from the head of the input, so that matches happen.
    size_t k = size ? data[0] % 8 : 0;
    std::string pw(reinterpret_cast<const char*>(data), k < size ? k : size);
    remote_request r = remote_decode(std::span<const uint8_t>(data, size), pw, 0x7f000001);
    if (r.key_ok) {
        if (pw.empty() || size != pw.size() + 1 || memcmp(data + 1, pw.data(), pw.size()) != 0) abort();
    }
    if (r.command != 0 && r.command != data[0]) abort();
    return 0;
}
