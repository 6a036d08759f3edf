// A command line from an FTP client: the command word look-up, the PORT,
// TYPE, XLZW and resume texts, and the argument as a name that the path
// groups must confine.  Whatever the line, an allowed name is below the
// root and inside a group that grants the operation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "access/paths.h"
#include "access/path_groups.h"
#include "ftp/ftp_proto.h"
#include "kernel/proc.h"
#include "scratch_dir.h"

using namespace drx;

namespace {

std::string root_text;

void setup() {
    proc_adopt_main("fuzz");
    // A fresh directory per run, removed at exit: runs go in parallel and
    // leave the temporary directory as they found it.
    std::filesystem::path root = fuzz_support::scratch_dir();
    std::filesystem::create_directories(root / "pub" / "in");
    std::filesystem::create_directories(root / "private");
    root_text = std::filesystem::weakly_canonical(root).string();
    root_dir = root_text.data();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size > 600) return 0;
    std::string line(reinterpret_cast<const char*>(data), size);
    line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
    std::string copy = line;
    const char* arg = nullptr;
    ftp_cmd c = ftp_cmd_lookup(copy.data(), &arg);
    if (arg == nullptr) __builtin_trap();
    if (c != ftp_cmd::unknown && (arg < copy.data() || arg > copy.data() + copy.size())) __builtin_trap();

    uint32_t addr;
    uint16_t port;
    ftp_parse_port(arg, &addr, &port);
    int t = ftp_parse_type(arg);
    if (t < -2 || t > 2) __builtin_trap();
    int32_t off;
    uint32_t sum;
    int has;
    if (ftp_parse_resume(arg, &off, &sum, &has) == 0 && off < 0) __builtin_trap();
    int bits, mode;
    if (ftp_parse_xlzw(arg, &bits, &mode) == 0 && (bits < 9 || bits > 16 || (mode != 0 && mode != 1))) __builtin_trap();

    const char* paths = "/pub/in 2 /pub 1";
    for (perm_op op : {perm_op::read, perm_op::store, perm_op::write}) {
        char full[1024], host[1024];
        if (path_confine(paths, "/pub", arg, op, full, sizeof full, host, sizeof host) != 0) continue;
        if (op == perm_op::write) __builtin_trap();   // no group grants it
        std::string h = host;
        if (h.compare(0, root_text.size() + 1, root_text + "/") != 0) __builtin_trap();
        if (strncmp(full, "/pub", 4) != 0) __builtin_trap();
    }
    // The argument as an account's path text must not crash either.
    path_group_rights(arg, "/pub/x");
    return 0;
}
