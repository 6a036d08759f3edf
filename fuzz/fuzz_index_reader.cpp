// Index files from anywhere (an old spool, a damaged disk) must never crash
// a reader: records are decoded strictly within their length, and whatever
// decodes must encode back to a record that decodes the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "mail/area_index.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    index_header h;
    if (index_header_decode(in, h) != 0) return 0;
    size_t at = INDEX_HEADER_SIZE;
    for (int i = 0; i < h.count && at + 2 <= size; ++i) {
        size_t len = data[at] | (data[at + 1] << 8);
        if (at + 2 + len > size) break;
        index_entry e;
        if (index_entry_decode(in.subspan(at + 2, len), e) == 0) {
            std::string rec;
            index_entry_encode(e, rec);
            index_entry back;
            auto body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rec.data()) + 2, rec.size() - 2);
            if (index_entry_decode(body, back) != 0 || back.cc != e.cc || back.forwarded_to != e.forwarded_to ||
                back.msgid != e.msgid || back.size != e.size)
                std::abort();
        }
        at += 2 + len;
    }
    // The same bytes through the file reader.
    if (FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb")) {
        if (index_read_header(f, h) == 0) {
            index_entry e;
            for (int i = 0; i < h.count && index_read_entry(f, e) == 0; ++i) {}
        }
        std::fclose(f);
    }
    return 0;
}
