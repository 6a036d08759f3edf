// Reply lines from any server: a code is three digits or -1, and only a
// '-' in the fourth place continues the reply.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mail/smtp.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    bool last = false;
    int code = smtp_reply_code(line, &last);
    if (code != -1 && (code < 0 || code > 999)) std::abort();
    if (code >= 0 && last == (size >= 4 && line[3] == '-')) std::abort();
    if (code < 0 && !last) std::abort();
    return 0;
}
