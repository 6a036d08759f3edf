// The command line and the -f configuration file it may name: any words,
// any file.  Options must be taken or refused with their messages, the path
// settings must stay terminated strings, and nothing may fault.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "access/paths.h"
#include "console/startup.h"
#include "kernel/proc.h"
#include "scratch_dir.h"
#include "sockets/socket.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string cfg = fuzz_support::scratch_dir() + "/paths.cfg";
    // The settings start from their defaults, as at start-up.
    static bool ready = [] {
        proc_adopt_main("fuzz");
        for (int i = 0; i < PATH_SETTING_COUNT; i++)
            paths.*(path_setting_keys[i].field) = const_cast<char*>(path_setting_keys[i].default_value);
        root_dir = strdup("/");
        return true;
    }();
    (void)ready;
    if (size > 8192) return 0;
    std::string in(reinterpret_cast<const char*>(data), size);
    // Up to the first blank line: the words of the command line, one per
    // line ("@" stands for the configuration file); the rest is that file.
    size_t end = in.find("\n\n");
    std::string words = in.substr(0, end);
    std::ofstream(cfg, std::ios::binary | std::ios::trunc) << (end == std::string::npos ? "" : in.substr(end + 2));
    std::vector<std::string> argv_s{"drx"};
    for (size_t i = 0; i <= words.size() && argv_s.size() < 24;) {
        size_t j = words.find('\n', i);
        if (j == std::string::npos) j = words.size();
        std::string w = words.substr(i, j - i);
        w.erase(std::remove(w.begin(), w.end(), '\0'), w.end());
        // -d into the scratch directory only: a root anywhere else would
        // make the settings point at the host's own files.
        // -M and -S open listening sockets: not for a fuzz run.
        if (!w.empty() && w[0] == '-' && w.find_first_of("MS") != std::string::npos) w = "-n";
        if (w == "@") w = cfg;
        if (w.size() > 2 && w[0] == '-' && w[1] == 'd') w = "-d" + fuzz_support::scratch_dir();
        argv_s.push_back(w);
        i = j + 1;
    }
    std::vector<char*> argv;
    for (std::string& w : argv_s) argv.push_back(w.data());
    argv.push_back(nullptr);
    parse_options(int(argv_s.size()), argv.data());
    for (int i = 0; i < PATH_SETTING_COUNT; i++) {
        const char* v = paths.*(path_setting_keys[i].field);
        if (v && strlen(v) > 1u << 20) __builtin_trap();
    }
    return 0;
}
