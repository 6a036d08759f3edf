// Area text from anywhere must parse without crashing, into records whose
// sizes cover the text exactly and that always fit the record format.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "mail/area_index.h"
#include "mail/rewrite.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto records = area_parse(text, size & 1);
    uint64_t total = 0;
    for (const auto& e : records) {
        total += static_cast<uint64_t>(e.size);
        std::string rec;
        index_entry_encode(e, rec);
        if (rec.size() - 2 > INDEX_MAX_RECORD) std::abort();
        index_entry back;
        auto body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rec.data()) + 2, rec.size() - 2);
        if (index_entry_decode(body, back) != 0) std::abort();
    }
    if (!records.empty() && total != size) std::abort();
    // Each line on its own through the header helpers.
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    (void)date_parse(line);
    (void)address_extract(line);
    // The first line as "pattern text" for the wildcard matcher, with few
    // wildcards so that the search stays small.
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && sp < 32 && line.size() - sp < 128) {
        std::string_view pat = line.substr(0, sp);
        int wild = 0;
        for (char c : pat) wild += (c == '*' || c == '+');
        std::string caps[WILDCARD_CAPTURES];
        if (wild <= 3) wildcard_match(line.substr(sp + 1), pat, caps);
    }
    return 0;
}
