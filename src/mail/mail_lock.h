// Lock files that serialise every writer of an area or a queue job: drx's
// processes, and `areatab`.  A lock is held while its file exists; taking it
// is one exclusive create, atomic against every other program on the host.
#pragma once
#include <string>
#include <string_view>

namespace drx {

struct spool_config;
struct build_options;

// "dir/name.lck" with the name's '.' and '\' turned into '/'; "dir.lck" for
// a directory alone (empty name).
std::string lock_path(std::string_view dir, std::string_view name);

int lock_take(std::string_view dir, std::string_view name);     // 0 taken, -1 busy
void lock_release(std::string_view dir, std::string_view name);
int lock_take_file(const std::string& path);                     // 0 taken, -1 busy
void lock_release_file(const std::string& path);
// The lock file exists and a running program holds it (see lock_take_file).
bool lock_is_live(const std::string& path);

// The area lock (name resolved like the area's other files).
int area_lock(const spool_config& cfg, std::string_view area);
void area_unlock(const spool_config& cfg, std::string_view area);

// Start-up: deletes every stale "*.lck" below the mail spool; a lock a
// running program holds (areatab) is left alone.  A stale lock means its
// writer died while holding it, so the index of that area may not match its
// text: each such area is handed to `damaged` (may be null).  Returns the
// number of locks removed.
int locks_clear(const spool_config& cfg, void (*damaged)(void* ctx, const std::string& area),
                void* ctx);
// locks_clear that rebuilds the index of every area whose lock was stale.
int locks_clear_rebuild(const spool_config& cfg, const build_options& o);

} // namespace drx
