// Whatever is typed at the console: key bytes through the key decoder and
// the line editor (history recall included), finished lines into the
// history ring, and the same bytes as a name for the path resolver, which
// must never answer with a path outside the root, and as an "at" time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <algorithm>
#include <string>

#include "console/at.h"
#include "console/editor.h"
#include "access/files.h"
#include "console/keys.h"
#include "console/startup.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "scratch_dir.h"

using namespace drx;

namespace {

struct feed {
    const uint8_t* p;
    size_t n, pos;
};
int next_byte(void* arg) {
    auto* f = static_cast<feed*>(arg);
    return f->pos < f->n ? f->p[f->pos++] : -1;
}
const char* no_definition(int) { return nullptr; }
void discard(void*, const char*, size_t) {}

std::string root_text;

void setup() {
    proc_adopt_main("fuzz");
    std::filesystem::path root = fuzz_support::scratch_dir();
    std::filesystem::create_directories(root / "spool");
    root_text = root.string();
    root_dir = root_text.data();
    history_max = 5;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    static uint32_t baseline = 0;

    feed f{data, size, 0};
    key_decoder d{next_byte, &f, (size & 1) != 0, true, no_definition};
    uint8_t buf[EDIT_CAPACITY];
    edit_buffer b{buf, 0};
    edit_flags fl;
    fl.history = true;
    fl.split = (size & 2) != 0;
    echo_sink out{discard, nullptr, nullptr};
    while (f.pos < f.n || d.pending || d.pushed_back >= 0) {
        int k = key_decode(d);
        if (line_edit_key(b, k, fl, out)) {
            if (b.len > EDIT_CAPACITY) __builtin_trap();
            history_add(reinterpret_cast<char*>(buf), b.len);
            b.len = 0;
        }
        if (b.len > EDIT_MAX_CHARS) __builtin_trap();
    }

    std::string name(reinterpret_cast<const char*>(data), size);
    name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
    char host[4096];
    if (host_path("C:/spool", name.c_str(), host, sizeof host) == 0) {
        std::string h = host;
        if (h != root_text && h.compare(0, root_text.size() + 1, root_text + "/") != 0) __builtin_trap();
    }
    time_t target;
    at_parse_time(name.c_str(), 1798000000, &target);

    history_clear();
    uint32_t now = mem_available();
    if (baseline == 0) baseline = now;
    if (now + 4096 < baseline) __builtin_trap();   // heap leak
    return 0;
}
