// Small helpers shared by the mail store's tests: scratch spools and files.
#pragma once
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "mail/area_index.h"

namespace mailtest {

namespace fs = std::filesystem;

inline void use_utc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

inline std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_all(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

// A scratch root with an empty spool/mail below it, removed afterwards.
struct scratch_root {
    fs::path root;
    drx::spool_config cfg;
    scratch_root() {
        std::random_device rd;
        root = fs::temp_directory_path() / ("drx-mail-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root / "spool/mail");
        cfg = {(root / "spool/mail").string(), (root / "spool/areas").string()};
    }
    ~scratch_root() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path mail(const std::string& rel) const { return root / "spool/mail" / rel; }
    // A copy of the hand-written fixture tree.
    void copy_fixture() {
        fs::copy(fs::path(DRX_SOURCE_DIR) / "tests/fixtures/spool/spool", root / "spool",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
};

} // namespace mailtest
