// The list of public areas as found on disk, any area name asked about, and
// the lock files named after it: the answers must come without a fault, a
// lock path must stay below the spool, and a lock taken must be released.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "mail/area_index.h"
#include "mail/mail_lock.h"
#include "scratch_dir.h"

using namespace drx;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string root = fuzz_support::scratch_dir();
    static const spool_config cfg{root + "/mail", root + "/areas"};
    static bool ready = (fs::create_directories(cfg.mailspool), true);
    (void)ready;
    if (size > 16384) return 0;
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t nl = in.find('\n');
    std::string area = in.substr(0, nl == std::string::npos ? in.size() : nl);
    std::ofstream(cfg.arealist, std::ios::binary | std::ios::trunc)
        << (nl == std::string::npos ? "" : in.substr(nl + 1));
    area.erase(std::remove(area.begin(), area.end(), '\0'), area.end());

    area_is_public(cfg, area);
    std::string norm = area_normalise(area);
    area_names_equal(area, norm);

    // A lock for a plain name is taken and released in the spool; a name
    // that would climb out of it is only formed, never created.
    std::string lck = lock_path(cfg.mailspool, norm);
    bool plain = !norm.empty() && norm.size() < 64 &&
                 norm.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-.") == std::string::npos &&
                 norm.find("..") == std::string::npos && norm.front() != '.' && norm.back() != '.';
    if (plain && lock_path(cfg.mailspool, norm).find(cfg.mailspool + "/") != 0) __builtin_trap();
    if (plain && fs::path(lck).parent_path().string() == cfg.mailspool) {
        if (lock_take_file(lck) == 0) {
            if (!lock_is_live(lck)) __builtin_trap();
            lock_release_file(lck);
            if (fs::exists(lck)) __builtin_trap();
        }
    }
    area_list_all(cfg);
    return 0;
}
