// Command lines from any client: the matcher must always pick one verb, give
// an argument that lies inside the line with no leading space, and find an
// angle address only between a '<' and a later '>'.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/smtp.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    std::string_view arg;
    smtp_verb v = smtp_command(line, arg);
    if (v < SMTP_HELO || v > SMTP_UNKNOWN) std::abort();
    if (v == SMTP_UNKNOWN && !arg.empty()) std::abort();
    if (!arg.empty()) {
        if (arg.data() < line.data() || arg.data() + arg.size() != line.data() + line.size()) std::abort();
        if (arg.front() == ' ') std::abort();
    }
    std::string addr;
    if (smtp_angle_addr(line, addr)) {
        size_t lt = line.find('<');
        if (lt == std::string::npos || line.find('>', lt) == std::string::npos) std::abort();
        if (addr.size() >= line.size() || addr.find('>') != std::string::npos) std::abort();
    }
    return 0;
}
