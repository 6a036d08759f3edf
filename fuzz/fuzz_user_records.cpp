// A records file edited by hand: every line is read as far as it goes,
// a login and a logout over it never fault, and the rewritten file still
// holds the user's own line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "access/paths.h"
#include "kernel/mem.h"
#include "mailbox/mailbox.h"
#include "scratch_dir.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string file = fuzz_support::scratch_dir() + "/users.dat";
    static std::string bak = fuzz_support::scratch_dir() + "/users.bak";
    paths.UDefaults = file.data();
    paths.UDefbak = bak.data();
    std::string in(reinterpret_cast<const char*>(data), size);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << in;

    std::istringstream lines(in);
    std::string line;
    while (std::getline(lines, line)) {
        user_record r;
        user_record_parse(line.c_str(), &r);
    }
    mbox_state m;
    snprintf(m.name, sizeof m.name, "%s", "fred");
    m.family = MB_TCP;
    user_load(&m);
    user_save(&m);
    std::ifstream back(file, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    if (all.find("fred ") == std::string::npos) __builtin_trap();
    while (mbox_past) {
        past_user* n = mbox_past->next;
        mem_delete(mbox_past);
        mbox_past = n;
    }
    return 0;
}
