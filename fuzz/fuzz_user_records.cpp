// A records file edited by hand: every line is read as far as it goes,
// a login and a logout over it never fault, and the rewritten file still
// holds the user's own line.  The same bytes as the alias file beside it:
// what is read back are only usable aliases, and a list written after a
// change reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
    std::ofstream(mbox_alias_file(), std::ios::binary | std::ios::trunc) << in;
    mbox_aliases_forget();
    for (const mbox_alias& a : mbox_aliases()) {
        if (!mbox_alias_name_ok(a.name) || a.text.empty() || a.text.size() > MBOX_ALIAS_TEXT_MAX) __builtin_trap();
        char line[128];
        snprintf(line, sizeof line, "%s", a.name.c_str());
        if (!mbox_alias_expand(line, sizeof line)) __builtin_trap();
    }
    if (mbox_alias_set("fz", "list") == ALIAS_OK) {
        std::vector<mbox_alias> before = mbox_aliases();
        mbox_aliases_forget();
        const std::vector<mbox_alias>& after = mbox_aliases();
        if (after.size() != before.size()) __builtin_trap();
        for (size_t i = 0; i < after.size(); ++i)
            if (after[i].name != before[i].name || after[i].text != before[i].text) __builtin_trap();
    }
    while (mbox_past) {
        past_user* n = mbox_past->next;
        mem_delete(mbox_past);
        mbox_past = n;
    }
    return 0;
}
