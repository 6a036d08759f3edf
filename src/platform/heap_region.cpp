// The heap's region: reserved once without backing, then committed and
// released in parts as the heap grows and gives its top back.
#include <sys/mman.h>

#include "platform/kernel_glue.h"

namespace drx {

void* region_reserve(size_t* bytes) {
    size_t len = *bytes;
    while (len >= (size_t(1) << 20)) {
        void* m = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m != MAP_FAILED) {
            *bytes = len;
            return m;
        }
        len /= 2;
    }
    return nullptr;
}

int region_commit(void* base, size_t from, size_t to) {
    if (to <= from) return 0;
    return mprotect(static_cast<char*>(base) + from, to - from, PROT_READ | PROT_WRITE) == 0 ? 0 : -1;
}

void region_release(void* base, size_t from, size_t to) {
    if (to <= from) return;
    char* p = static_cast<char*>(base) + from;
    madvise(p, to - from, MADV_DONTNEED);
    mprotect(p, to - from, PROT_NONE);
}

} // namespace drx
