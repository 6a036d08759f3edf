// A private scratch directory for fuzz targets that need files: a fresh name
// per run (runs go in parallel), removed when the run ends normally.
#pragma once
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace fuzz_support {

inline const std::string& scratch_dir() {
    // Kept in a plain string that outlives every static: the removal runs
    // at exit, after the statics are gone.
    static char* made = nullptr;
    static std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "drx-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        made = strdup(pattern.c_str());
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        return std::filesystem::weakly_canonical(pattern).string();
    }();
    return dir;
}

} // namespace fuzz_support
