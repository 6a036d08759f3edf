// Kept directory names; see dir_names.h.
#include "mail/dir_names.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace drx {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string to_lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = lower(c);
    return r;
}

// A change made this long after the modification time we saw moves the time
// on, whatever the file system's time resolution (two seconds on the
// coarsest) and however far the file system's clock lags the system's.
constexpr time_t QUIET_SECS = 3;
// Directories kept at most; the spool has one per level of area names.
constexpr size_t MAX_DIRS = 256;

struct dir_state {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec read_at{};
    int wd = -1;            // the watch that keeps `names` current, -1 none
    bool valid = false;     // `names` holds what was read (and watched since)
    // Lower-case name -> the entries of that name in their own case.
    std::unordered_map<std::string, std::vector<std::string>> names;
};

struct cache {
    std::mutex mu;
    std::unordered_map<std::string, dir_state> dirs;
    std::unordered_map<int, std::string> by_wd;
    int fd = -2;            // the change queue: -2 not opened yet, -1 none
    bool watch = true;
    // Events are read here rather than on the stack: look-ups also run on
    // the small stacks of drx's processes.
    alignas(inotify_event) char events[8192];
};

cache& the_cache() {
    static cache* c = new cache;   // never destroyed: threads may look up at exit
    return *c;
}

// A child made by fork shares the parent's change queue; reading it would
// take the parent's events, so the child starts afresh with a queue of its
// own.
void after_fork_in_child() {
    cache& c = the_cache();
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -2;
    c.dirs.clear();
    c.by_wd.clear();
}

void open_queue(cache& c) {
    static bool registered = false;
    if (!registered) {
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
        registered = true;
    }
    c.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (c.fd < 0) c.fd = -1;
}

void forget_watch(cache& c, dir_state& d) {
    if (d.wd >= 0) {
        c.by_wd.erase(d.wd);
        ::inotify_rm_watch(c.fd, d.wd);
    }
    d.wd = -1;
    d.valid = false;
}

void add_name(dir_state& d, const std::string& name) {
    auto& v = d.names[to_lower(name)];
    if (std::find(v.begin(), v.end(), name) == v.end()) v.push_back(name);
}

void remove_name(dir_state& d, const std::string& name) {
    auto it = d.names.find(to_lower(name));
    if (it == d.names.end()) return;
    auto& v = it->second;
    v.erase(std::remove(v.begin(), v.end(), name), v.end());
    if (v.empty()) d.names.erase(it);
}

// Applies every change queued so far to the kept names.  The system queues
// a change before the call that made it returns, so whatever another
// program did before this point is seen here.
void drain(cache& c) {
    char* buf = c.events;
    constexpr size_t size = sizeof c.events;
    for (;;) {
        ssize_t n = ::read(c.fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            // The queue cannot be read: nothing kept can be trusted.
            for (auto& [path, d] : c.dirs) d.valid = false;
            return;
        }
        if (n <= 0) return;   // nothing more
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                // Changes were lost: nothing kept can be trusted.
                for (auto& [path, d] : c.dirs) d.valid = false;
                continue;
            }
            auto w = c.by_wd.find(ev->wd);
            if (w == c.by_wd.end()) continue;
            auto it = c.dirs.find(w->second);
            if (it == c.dirs.end()) continue;
            dir_state& d = it->second;
            if (ev->mask & IN_IGNORED) {
                c.by_wd.erase(w);
                d.wd = -1;
                d.valid = false;
            } else if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                forget_watch(c, d);
            } else if (ev->len > 0) {
                std::string name(ev->name);
                if (ev->mask & (IN_CREATE | IN_MOVED_TO)) add_name(d, name);
                else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) remove_name(d, name);
            }
        }
        // A read that left room for another event emptied the queue.
        if (static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= size) return;
    }
}

// Changes made on another host to a network file system are not reported
// to this one: such directories keep to the modification-time rule.
bool local_fs(const std::string& path) {
    struct statfs fs;
    if (::statfs(path.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:       // NFS
    case 0x517B:       // SMB
    case 0xFF534D42:   // CIFS
    case 0xFE534D42:   // SMB2
    case 0x65735546:   // FUSE
    case 0x00C36400:   // Ceph
    case 0x5346414F:   // AFS
    case 0x73757245:   // Coda
    case 0x01021997:   // 9P
        return false;
    default:
        return true;
    }
}

// Reads the directory into `d`, watched first when the system can, so that
// no change between the read and the watch is missed.
void read_dir(cache& c, const std::string& path, dir_state& d) {
    forget_watch(c, d);
    d.names.clear();
    struct stat st0;
    if (::stat(path.c_str(), &st0) != 0 || !S_ISDIR(st0.st_mode)) return;
    if (c.fd >= 0 && local_fs(path)) {
        int wd = ::inotify_add_watch(c.fd, path.c_str(),
                                     IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR);
        // The same directory under a second path already has this watch:
        // its changes go to the first path's names, so this one is unwatched.
        if (wd >= 0 && c.by_wd.emplace(wd, path).second) d.wd = wd;
    }
    clock_gettime(CLOCK_REALTIME, &d.read_at);
    DIR* dp = ::opendir(path.c_str());
    if (!dp) {
        forget_watch(c, d);
        return;
    }
    struct stat st;
    bool same = ::fstat(dirfd(dp), &st) == 0 && st.st_dev == st0.st_dev && st.st_ino == st0.st_ino;
    errno = 0;
    while (dirent* e = ::readdir(dp)) {
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        add_name(d, std::string(n));
    }
    bool complete = errno == 0;
    ::closedir(dp);
    if (!same || !complete) {
        // Replaced under us, or not read to the end: nothing to keep.
        forget_watch(c, d);
        d.names.clear();
        return;
    }
    d.dev = st.st_dev;
    d.ino = st.st_ino;
    d.mtime = st.st_mtim;
    d.valid = true;
}

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool unchanged_and_quiet(const dir_state& d, const struct stat& st) {
    return d.valid && st.st_dev == d.dev && st.st_ino == d.ino && st.st_mtim.tv_sec == d.mtime.tv_sec &&
           st.st_mtim.tv_nsec == d.mtime.tv_nsec && d.mtime.tv_sec + QUIET_SECS < d.read_at.tv_sec;
}

std::string pick(const dir_state& d, const std::string& low, std::string_view name) {
    auto it = d.names.find(low);
    if (it == d.names.end() || it->second.empty()) return low;
    const auto& v = it->second;
    if (std::find(v.begin(), v.end(), low) != v.end()) return low;
    if (std::find(v.begin(), v.end(), name) != v.end()) return std::string(name);
    return v.front();
}

} // namespace

namespace {

std::string resolve_locked(cache& c, const std::string& dir, std::string_view name) {
    std::string low = to_lower(name);
    auto it = c.dirs.find(dir);
    if (it == c.dirs.end()) {
        if (c.dirs.size() >= MAX_DIRS) {
            for (auto& [path, d] : c.dirs) forget_watch(c, d);
            c.dirs.clear();
        }
        it = c.dirs.emplace(dir, dir_state{}).first;
    }
    dir_state& d = it->second;
    if (c.fd >= 0) {
        if (!(d.valid && d.wd >= 0)) read_dir(c, dir, d);
        if (d.valid && d.wd >= 0) return pick(d, low, name);
    }
    // Unwatched: the names as typed and in lower case are asked of the
    // system every time; the kept names stand in only for the scan.
    if (exists(dir + "/" + low)) return low;
    if (name != low && exists(dir + "/" + std::string(name))) return std::string(name);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return low;
    if (!unchanged_and_quiet(d, st)) read_dir(c, dir, d);
    return pick(d, low, name);
}

// The changes queued so far applied, under the lock.
cache& current() {
    cache& c = the_cache();
    if (c.fd == -2 && c.watch) open_queue(c);
    if (c.fd >= 0) drain(c);
    return c;
}

} // namespace

std::string dir_resolve_ci(const std::string& dir, std::string_view name) {
    std::lock_guard<std::mutex> g(the_cache().mu);
    return resolve_locked(current(), dir, name);
}

std::vector<std::string> dir_resolve_ci(const std::string& dir, std::initializer_list<std::string_view> names) {
    std::lock_guard<std::mutex> g(the_cache().mu);
    cache& c = current();
    std::vector<std::string> out;
    out.reserve(names.size());
    for (std::string_view n : names) out.push_back(resolve_locked(c, dir, n));
    return out;
}

void dir_names_reset(bool watch) {
    cache& c = the_cache();
    std::lock_guard<std::mutex> g(c.mu);
    for (auto& [path, d] : c.dirs) forget_watch(c, d);
    c.dirs.clear();
    c.by_wd.clear();
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -2;
    c.watch = watch;
}

} // namespace drx
