// Lock files; see mail_lock.h.
#include "mail/mail_lock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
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

namespace {

// While a program holds a lock it also keeps the file open with an advisory
// lock on it, so that the start-up clearing can tell the lock of a running
// program (areatab, another writer) from one whose writer died: the system
// drops the advisory lock of a program that ends, however it ends.
std::mutex held_mutex;   // areatab takes locks from several threads
std::map<std::string, int>& held_fds() {
    static std::map<std::string, int> m;
    return m;
}

// Whether path still leads to the file open on fd (and not to a new one
// made under the same name since, or to nothing).
bool names_this_file(const std::string& path, int fd) {
    struct stat open_file {}, named {};
    return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && open_file.st_ino == named.st_ino &&
           open_file.st_dev == named.st_dev;
}

} // namespace

int lock_take_file(const std::string& path) {
    // Exclusive create, so exactly one taker wins.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // Between the create and the advisory lock, a program clearing stale
    // locks may find the file unlocked and remove it.  It removes only while
    // it holds the advisory lock itself, so waiting for ours (at most the
    // moment it holds it) and then checking that the name still leads to
    // our file tells whether we really own the lock.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (!names_this_file(path, fd)) {
        ::close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> g(held_mutex);
    int& slot = held_fds()[path];
    if (slot > 0) ::close(slot);   // a file of ours someone else removed
    slot = fd;
    return 0;
}

void lock_release_file(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
    std::lock_guard<std::mutex> g(held_mutex);
    auto it = held_fds().find(path);
    if (it != held_fds().end()) {
        ::close(it->second);
        held_fds().erase(it);
    }
}

bool lock_is_live(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool live = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return live;
}

// Removes a lock file whose program has gone.  The file is unlinked while we
// hold its advisory lock, so a taker that has just created it cannot be
// between its create and its check (see lock_take_file).
static bool remove_if_stale(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Only the file we locked, not a new one made under the same name.
        if (names_this_file(path, fd)) removed = ::unlink(path.c_str()) == 0;
    }
    ::close(fd);
    return removed;
}

int lock_take(std::string_view dir, std::string_view name) { return lock_take_file(lock_path(dir, name)); }
void lock_release(std::string_view dir, std::string_view name) { lock_release_file(lock_path(dir, name)); }

int area_lock(const spool_config& cfg, std::string_view area) {
    return lock_take_file(area_lock_file(cfg, area));
}

void area_unlock(const spool_config& cfg, std::string_view area) {
    lock_release_file(area_lock_file(cfg, area));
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
        if (!remove_if_stale(p.string())) continue;   // its program is running, or it went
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
