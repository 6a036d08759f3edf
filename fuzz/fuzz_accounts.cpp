// The account file as found on disk, and any name and password asked for:
// an answer (admitted with a path and permissions, or not), never a fault,
// and the path text always fits its buffer.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "access/accounts.h"
#include "scratch_dir.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = fuzz_support::scratch_dir() + "/ftpusers";
    std::string in(reinterpret_cast<const char*>(data), size);
    // First line: "name password"; the rest: the account file.
    size_t nl = in.find('\n');
    std::string ask = in.substr(0, nl == std::string::npos ? in.size() : nl);
    std::string accounts = nl == std::string::npos ? "" : in.substr(nl + 1);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << accounts;
    size_t sp = ask.find(' ');
    std::string name = ask.substr(0, sp);
    std::string pass = sp == std::string::npos ? "" : ask.substr(sp + 1);
    name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
    pass.erase(std::remove(pass.begin(), pass.end(), '\0'), pass.end());
    char path[128];
    memset(path, 0x55, sizeof path);
    for (int anon_in : {0, 1}) {
        int anonymous = anon_in;
        user_check_in(file.c_str(), name.c_str(), pass.c_str(), path, sizeof path, &anonymous, "anonymous");
        if (!memchr(path, 0, sizeof path) && path[0] != 0x55) __builtin_trap();
    }
    perm_from_path_text(accounts.substr(0, 200).c_str());
    return 0;
}
