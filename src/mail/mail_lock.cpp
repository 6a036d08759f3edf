// Lock files; see mail_lock.h.
#include "mail/mail_lock.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "mail/area_index.h"

namespace drx {

namespace fs = std::filesystem;

std::string lock_path(std::string_view dir, std::string_view name) {
    std::string p(dir);
    if (!name.empty()) {
        p += '/';
        for (char c : name) p.push_back((c == '.' || c == '\\') ? '/' : c);
    }
    return p + ".lck";
}

int lock_take_file(const std::string& path) {
    // "x": exclusive create (O_CREAT|O_EXCL), so exactly one taker wins.
    FILE* f = std::fopen(path.c_str(), "wx");
    if (!f) return -1;
    std::fclose(f);
    return 0;
}

void lock_release_file(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

int lock_take(std::string_view dir, std::string_view name) { return lock_take_file(lock_path(dir, name)); }
void lock_release(std::string_view dir, std::string_view name) { lock_release_file(lock_path(dir, name)); }

int area_lock(const spool_config& cfg, std::string_view area) {
    return lock_take_file(area_locate(cfg, area).lck);
}

void area_unlock(const spool_config& cfg, std::string_view area) {
    lock_release_file(area_locate(cfg, area).lck);
}

int locks_clear(const spool_config& cfg, void (*damaged)(void* ctx, const std::string& area), void* ctx) {
    std::vector<fs::path> found;
    std::error_code ec;
    // Areas may be hierarchical, so their locks lie in subdirectories too.
    fs::recursive_directory_iterator it(cfg.mailspool, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2)) continue;
        std::string ext = it->path().extension().string();
        if (ext.size() == 4 && (ext[1] | 0x20) == 'l' && (ext[2] | 0x20) == 'c' && (ext[3] | 0x20) == 'k')
            found.push_back(it->path());
    }
    int removed = 0;
    for (const fs::path& p : found) {
        std::error_code e2;
        if (!fs::remove(p, e2)) continue;
        ++removed;
        if (damaged) {
            std::string rel = p.lexically_relative(cfg.mailspool).generic_string();
            damaged(ctx, rel.substr(0, rel.size() - 4));
        }
    }
    return removed;
}

int locks_clear_rebuild(const spool_config& cfg, const build_options& o) {
    auto repair = [](void* ctx, const std::string& area) {
        auto& args = *static_cast<std::pair<const spool_config*, const build_options*>*>(ctx);
        std::error_code ec;
        if (!fs::exists(area_locate(*args.first, area).txt, ec)) return;   // a job or directory lock
        if (area_lock(*args.first, area) != 0) return;
        index_build(*args.first, area, *args.second);
        area_unlock(*args.first, area);
    };
    std::pair<const spool_config*, const build_options*> args{&cfg, &o};
    return locks_clear(cfg, repair, &args);
}

} // namespace drx
