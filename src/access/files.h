// Local files: names typed by users turned into full paths, the current
// directory of the console, opening files without touching devices, and
// directory listings.
//
// A name the operator types is a path inside drx's root directory (-d): "/"
// is that root.  path_append/path_join/path_in_cwd work on such names as
// text; path_to_host maps one onto the host file system and refuses anything
// that would leave the root (".." past it, a symbolic link pointing out).
#pragma once
#include <cstddef>
#include <cstdio>

namespace drx {

constexpr int PATH_MAX_LEN = 256;

struct file_cwd {
    int drive = 3;                       // 1 = A; drx has one drive, C:
    char* drive_dirs[26] = {};           // "C:/spool" form, or none
    char* current_dir = nullptr;         // one of drive_dirs
};
using cwd_record = file_cwd;

// Console's current directory (the command session's record).
extern file_cwd console_cwd;

FILE* open_file_safe(const char* name, const char* mode);
bool device_name(const char* path);   // the name before the dot is a whole DOS device name

void cwd_init(file_cwd* r);
void cwd_free(file_cwd* r);
int cwd_change(const char* name, file_cwd* r);     // 1 done, 0 refused

// A name that would not fit in PATH_MAX_LEN is refused, never cut (the cut
// name is another file): path_in_cwd and path_join then return none,
// path_append false.
const char* path_in_cwd(const char* current_dir, const char* name);   // static buffer
char* path_join(const char* dir, const char* name);                    // mem_alloc'ed
bool path_append(char* path, const char* name);                        // PATH_MAX_LEN buffer
char* first_word(const char* text);                                    // mem_alloc'ed

// Map a name of the root's tree (a drive prefix is allowed and ignored) to a
// host path below the root.  Components are matched without regard to case;
// a component that does not exist is taken in lower case, as drx names the
// files it creates.  Returns 0, or -1 when the name would leave the root.
int path_to_host(const char* name, char* out, size_t outlen);

// What path_to_host and host_path return when they refuse a name.
constexpr int HOST_PATH_OUTSIDE = -1;    // would leave the root
constexpr int HOST_PATH_TOO_LONG = -2;   // does not fit: refused, never cut

// The host path of a name typed by a user, taken relative to the directory
// `dir` (a current directory such as "C:/spool") unless it is absolute.
// The one way every service turns a user's name into a file: 0, or one of
// the two refusals above (`out` is then empty).
int host_path(const char* dir, const char* name, char* out, size_t outlen);

// "dir/name" into out; false (out empty) when it does not fit.
bool path_concat(char* out, size_t len, const char* dir, const char* name);

// Wildcards: DOS style, case-insensitive; "*.*" matches every name.
bool wild_match(const char* pattern, const char* name);
bool filename_char_ok(int c);

void dir_list(const char* pattern, int full, FILE* f);   // host pattern
FILE* dir_list_temp(const char* pattern, int full);
int dir_next_name(const char* pattern, int first, char* name_buf, size_t len);
const char* comma_number(unsigned long long v);          // "1,234,567", static buffer

} // namespace drx
