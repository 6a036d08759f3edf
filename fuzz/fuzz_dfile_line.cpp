// Any text as a domain file: every record read must format as exactly one
// line, and reading never runs away on continuation lines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "domain/dfile.h"
#include "domain/domain.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) return 0;
    domain_rr* prev = nullptr;
    size_t records = 0;
    while (domain_rr* r = dfile_read_record(f, prev)) {
        char line[4 * DFILE_LOGICAL_MAX];
        int n = dfile_format_record(r, line, sizeof line);
        if (n > 0 && (line[n - 1] != '\n' || memchr(line, '\n', size_t(n) - 1))) std::abort();
        rr_free(prev);
        prev = r;
        // Each record takes at least two bytes of the file.
        if (++records > size) std::abort();
    }
    rr_free(prev);
    fclose(f);
    return 0;
}
