// The rewrite-rules file as an operator or a damaged disk may leave it, and
// any address: a rule must apply or not, a result stays within its bound,
// and "r" rules that feed each other end.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "mail/rewrite.h"
#include "scratch_dir.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = fuzz_support::scratch_dir() + "/rewrite";
    std::string in(reinterpret_cast<const char*>(data), size);
    // The first line is the address, the rest the file.
    size_t nl = in.find('\n');
    std::string addr = in.substr(0, nl == std::string::npos ? in.size() : nl);
    std::string rules = nl == std::string::npos ? "" : in.substr(nl + 1);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << rules;
    auto r = rewrite_address(file, addr, "node.example");
    if (r && r->size() > REWRITE_MAX) __builtin_trap();
    std::string caps[WILDCARD_CAPTURES];
    wildcard_match(addr, rules.substr(0, 300), caps);
    return 0;
}
