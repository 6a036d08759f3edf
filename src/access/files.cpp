#include "access/files.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>
#include "access/paths.h"
#include "kernel/mem.h"

namespace drx {

namespace fs = std::filesystem;

file_cwd console_cwd;

namespace {

constexpr const char* dos_devices[] = {
    "NUL", "CON", "CON:", "AUX", "AUX:", "PRN", "PRN:", "LPT1", "LPT1:", "LPT2", "LPT2:",
    "LPT3", "LPT3:", "COM1", "COM1:", "COM2", "COM2:", "COM3", "COM3:", "COM4", "COM4:",
    "MOUSE$", "CLOCK$",
};

void convert_separators(char* s) {
    for (; *s; s++)
        if (*s == '\\') *s = '/';
}

bool has_drive(const char* s) { return isalpha(uint8_t(s[0])) && s[1] == ':'; }

// A name that does not fit is never cut: the shorter name would be another
// file, which the caller would then overwrite or delete.
bool bounded_append(char* path, const char* add, size_t n) {
    size_t len = strlen(path);
    if (len + n >= PATH_MAX_LEN) return false;
    memcpy(path + len, add, n);
    path[len + n] = 0;
    return true;
}

// Copy a name given by a caller into a PATH_MAX_LEN buffer, separators
// converted; false when it does not fit.
bool take_name(char* n, const char* name) {
    size_t len = strlen(name);
    if (len >= PATH_MAX_LEN) return false;
    memcpy(n, name, len + 1);
    convert_separators(n);
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = char(tolower(uint8_t(c)));
    return s;
}

bool same_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower(uint8_t(a[i])) != tolower(uint8_t(b[i]))) return false;
    return true;
}

const fs::path& host_root() {
    static std::string cached_for;
    static fs::path canon;
    const char* r = (root_dir && *root_dir) ? root_dir : "/";
    if (cached_for != r || canon.empty()) {
        std::error_code ec;
        cached_for = r;
        canon = fs::weakly_canonical(fs::absolute(r, ec), ec);
        if (ec || canon.empty()) canon = r;
    }
    return canon;
}

bool inside(const fs::path& root, const fs::path& p) {
    std::string rs = root.string(), ps = p.string();
    if (rs == "/") return !ps.empty() && ps[0] == '/';
    if (ps == rs) return true;
    if (!rs.empty() && rs.back() == '/') rs.pop_back();
    return ps.size() > rs.size() && ps.compare(0, rs.size(), rs) == 0 && ps[rs.size()] == '/';
}

} // namespace

bool device_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    size_t n = strcspn(base, ".");
    if (n == 0) return true;   // no name at all: nothing to open
    // Only the whole device name is a device ("con", "con.txt"); a name that
    // is merely its beginning ("co.txt", "a.txt") is an ordinary file.
    for (const char* dev : dos_devices) {
        size_t i = 0;
        while (i < n && dev[i] && tolower(uint8_t(base[i])) == tolower(uint8_t(dev[i]))) i++;
        if (i == n && dev[i] == 0) return true;
    }
    return false;
}

FILE* open_file_safe(const char* name, const char* mode) {
    if (!name || !mode || device_name(name)) return nullptr;
    // Names are built from settings and from what users type; a ".."
    // component is never needed to reach drx's own files and is refused so
    // that no caller can be talked out of its directory.
    for (const char* p = name; *p;) {
        size_t n = strcspn(p, "/\\");
        if (n == 2 && p[0] == '.' && p[1] == '.') return nullptr;
        p += n;
        if (*p) p++;
    }
    char m[8];
    size_t j = 0;
    for (const char* p = mode; *p && j < sizeof m - 1; p++)
        if (*p != 't') m[j++] = *p;   // text mode is the only mode on Linux
    m[j] = 0;
    return fopen(name, m);
}

bool path_append(char* path, const char* name) {
    bool reset = false;
    char drive[3] = {0, 0, 0};
    if (has_drive(name)) {
        drive[0] = name[0];
        drive[1] = ':';
        name += 2;
        reset = true;
    }
    if (*name == '/') {
        while (*name == '/') name++;
        reset = true;
    }
    if (reset) {
        if (drive[0]) {
            memcpy(path, drive, 3);
        } else if (has_drive(path)) {
            path[2] = 0;
        } else {
            path[0] = 0;
        }
    }
    char* tail = has_drive(path) ? path + 2 : path;
    while (*name) {
        while (*name == '/') name++;
        if (!*name) break;
        size_t n = strcspn(name, "/");
        if (n == 2 && name[0] == '.' && name[1] == '.') {
            char* slash = strrchr(tail, '/');
            if (slash) *slash = 0;
            else *tail = 0;
        } else if (!(n == 1 && name[0] == '.')) {
            size_t before = strlen(path);
            if (!bounded_append(path, "/", 1) || !bounded_append(path, name, n)) {
                path[before] = 0;
                return false;
            }
        }
        name += n;
    }
    return true;
}

char* path_join(const char* dir, const char* name) {
    if (!dir || !name) return nullptr;
    char n[PATH_MAX_LEN];
    if (!take_name(n, name)) return nullptr;
    const char* np = n;
    while (*np == ' ' || *np == '\t') np++;
    while (*dir == ' ' || *dir == '\t') dir++;
    if (!*np) return mem_strdup(dir);
    char buf[PATH_MAX_LEN] = "";
    if (*np != '/' && !path_append(buf, dir)) return nullptr;
    if (!path_append(buf, np)) return nullptr;
    if (!*buf) strcpy(buf, "/");
    else if (has_drive(buf) && !buf[2]) strcpy(buf + 2, "/");
    return mem_strdup(buf);
}

const char* path_in_cwd(const char* current_dir, const char* name) {
    static char buf[PATH_MAX_LEN];
    char n[PATH_MAX_LEN];
    if (!take_name(n, name ? name : "")) return nullptr;
    if (n[0] == '/' || strchr(n, ':')) {
        memcpy(buf, n, sizeof buf);
        return buf;
    }
    if (!take_name(buf, current_dir ? current_dir : "")) return nullptr;
    size_t len = strlen(buf);
    if (len && buf[len - 1] == '/') buf[len - 1] = 0;
    if (!path_append(buf, n)) return nullptr;
    if (!*buf) strcpy(buf, "/");
    else if (has_drive(buf) && !buf[2]) strcpy(buf + 2, "/");
    return buf;
}

char* first_word(const char* text) {
    if (!text) return nullptr;
    size_t n = strcspn(text, "; \t");
    char* s = static_cast<char*>(mem_alloc(n + 1));
    if (!s) return nullptr;
    memcpy(s, text, n);
    s[n] = 0;
    return s;
}

int path_to_host(const char* name, char* out, size_t outlen) {
    if (!name || !out || outlen == 0) return -1;
    std::string n(name);
    for (char& c : n)
        if (c == '\\') c = '/';
    if (n.size() >= 2 && isalpha(uint8_t(n[0])) && n[1] == ':') n.erase(0, 2);

    // Resolve "." and ".." as text first, never above the root.
    std::vector<std::string> parts;
    for (size_t i = 0; i < n.size();) {
        size_t j = n.find('/', i);
        if (j == std::string::npos) j = n.size();
        std::string comp = n.substr(i, j - i);
        i = j + 1;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(comp);
    }

    const fs::path& root = host_root();
    fs::path p = root;
    std::error_code ec;
    bool exists_so_far = true;
    for (const std::string& comp : parts) {
        fs::path next = p / comp;
        if (exists_so_far && !fs::exists(fs::symlink_status(next, ec))) {
            // DOS names are case-insensitive: find the entry however it is spelled.
            bool found = false;
            for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
                std::string entry = it->path().filename().string();
                if (same_nocase(entry, comp)) {
                    next = p / entry;
                    found = true;
                    break;
                }
            }
            if (!found) {
                exists_so_far = false;
                next = p / lower(comp);
            }
        } else if (!exists_so_far) {
            next = p / lower(comp);
        }
        p = next;
    }

    // The text stays inside; a symbolic link on the way may still point out.
    fs::path probe = p;
    auto st = fs::symlink_status(probe, ec);
    if (fs::exists(st)) {
        fs::path c = fs::canonical(probe, ec);
        if (ec || !inside(root, c)) return -1;
    } else {
        if (fs::is_symlink(st)) return -1;   // a dangling link: where it leads is unknown
        while (probe != root && !fs::exists(fs::symlink_status(probe, ec))) {
            if (fs::is_symlink(fs::symlink_status(probe, ec))) return -1;
            probe = probe.parent_path();
        }
        fs::path c = fs::canonical(probe, ec);
        if (ec || !inside(root, c)) return -1;
    }
    std::string s = p.string();
    if (s.size() + 1 > outlen) return HOST_PATH_TOO_LONG;
    memcpy(out, s.c_str(), s.size() + 1);
    return 0;
}

int host_path(const char* dir, const char* name, char* out, size_t outlen) {
    if (out && outlen) *out = 0;
    const char* full = path_in_cwd(dir, name);
    if (!full) return HOST_PATH_TOO_LONG;
    int r = path_to_host(full, out, outlen);
    if (r != 0 && out && outlen) *out = 0;
    return r;
}

bool path_concat(char* out, size_t len, const char* dir, const char* name) {
    int n = snprintf(out, len, "%s/%s", dir, name);
    if (n < 0 || size_t(n) >= len) {
        if (len) *out = 0;
        return false;
    }
    return true;
}

void cwd_init(file_cwd* r) {
    cwd_free(r);
    r->drive = 3;
    r->drive_dirs[2] = mem_strdup("C:/");
    r->current_dir = r->drive_dirs[2];
}

void cwd_free(file_cwd* r) {
    for (char*& d : r->drive_dirs) {
        mem_free(d);
        d = nullptr;
    }
    r->current_dir = nullptr;
}

int cwd_change(const char* name, file_cwd* r) {
    if (!name) return 0;
    if (!r->current_dir) cwd_init(r);
    char n[PATH_MAX_LEN];
    if (!take_name(n, name)) return 0;
    const char* part = n;
    int drive = r->drive;
    if (has_drive(n)) {
        drive = toupper(uint8_t(n[0])) - 'A' + 1;
        part = n + 2;
    }
    // The root directory is drx's only drive.
    if (drive != 3) return 0;
    char path[PATH_MAX_LEN] = "";
    if (*part == '/') {
        if (!path_append(path, part + 1)) return 0;
    } else {
        const char* d = r->drive_dirs[drive - 1];
        d = d ? d + 2 : "/";
        while (*d == '/') d++;
        if (!take_name(path, d) || !path_append(path, part)) return 0;
    }
    char candidate[PATH_MAX_LEN + 4];
    snprintf(candidate, sizeof candidate, "C:%s%s", path[0] == '/' ? "" : "/", path);

    char host[PATH_MAX_LEN * 4];
    std::error_code ec;
    if (path_to_host(candidate, host, sizeof host) != 0 || !fs::is_directory(host, ec)) return 0;
    char* copy = mem_strdup(candidate);
    if (!copy) return 0;
    mem_free(r->drive_dirs[drive - 1]);
    r->drive_dirs[drive - 1] = copy;
    r->drive = drive;
    r->current_dir = copy;
    return 1;
}

bool filename_char_ok(int c) {
    if (c >= 128 || c < 0) return false;
    if (isalnum(c)) return true;
    return strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != 0;
}

namespace {

bool glob(const char* p, const char* s) {
    for (; *p; p++, s++) {
        if (*p == '*') {
            while (p[1] == '*') p++;
            for (const char* t = s;; t++) {
                if (glob(p + 1, t)) return true;
                if (!*t) return false;
            }
        }
        if (!*s) return false;
        if (*p != '?' && tolower(uint8_t(*p)) != tolower(uint8_t(*s))) return false;
    }
    return *s == 0;
}

} // namespace

bool wild_match(const char* pattern, const char* name) {
    if (strcmp(pattern, "*.*") == 0) return true;
    if (glob(pattern, name)) return true;
    // "readme.*" also names "readme", which has no extension at all.
    size_t n = strlen(pattern);
    if (n >= 2 && strcmp(pattern + n - 2, ".*") == 0 && !strchr(name, '.')) {
        std::string stem(pattern, n - 2);
        return glob(stem.c_str(), name);
    }
    return false;
}

const char* comma_number(unsigned long long v) {
    static char out[40];
    char digits[32];
    int n = snprintf(digits, sizeof digits, "%llu", v);
    int j = 0;
    for (int i = 0; i < n; i++) {
        if (i > 0 && (n - i) % 3 == 0) out[j++] = ',';
        out[j++] = digits[i];
    }
    out[j] = 0;
    return out;
}

namespace {

struct dir_entry_info {
    std::string name;
    bool is_dir;
    unsigned long long size;
    time_t mtime;
};

bool has_wild(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// Split a host pattern into the directory to read and the name pattern.
void split_pattern(const char* pattern, std::string& dir, std::string& pat) {
    std::string p = pattern ? pattern : "";
    for (char& c : p)
        if (c == '\\') c = '/';
    if (p.empty() || p == "/") p = host_root().string() + "/*.*";
    std::error_code ec;
    if (!has_wild(p) && p.size() <= 59 + host_root().string().size() && fs::is_directory(p, ec))
        p += "/*.*";
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        pat = p;
    } else {
        dir = slash == 0 ? "/" : p.substr(0, slash);
        pat = p.substr(slash + 1);
    }
    if (pat.empty()) pat = "*.*";
}

std::vector<dir_entry_info> read_matching(const std::string& dir, const std::string& pat) {
    std::vector<dir_entry_info> v;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = lower(it->path().filename().string());
        if (name.empty() || name[0] == '.') continue;
        if (!wild_match(pat.c_str(), name.c_str())) continue;
        std::error_code e2;
        dir_entry_info d;
        d.name = name;
        d.is_dir = it->is_directory(e2);
        d.size = d.is_dir ? 0 : it->file_size(e2);
        if (e2) d.size = 0;
        auto ft = it->last_write_time(e2);
        d.mtime = e2 ? 0
                     : std::chrono::system_clock::to_time_t(
                           std::chrono::file_clock::to_sys(ft));
        v.push_back(d);
    }
    auto stem = [](const std::string& s) { return s.substr(0, s.find('.')); };
    std::stable_sort(v.begin(), v.end(), [&](const dir_entry_info& a, const dir_entry_info& b) {
        return stem(a.name) < stem(b.name);
    });
    return v;
}

} // namespace

void dir_list(const char* pattern, int full, FILE* f) {
    std::string dir, pat;
    split_pattern(pattern, dir, pat);
    std::vector<dir_entry_info> v = read_matching(dir, pat);
    int n = 0;
    for (const dir_entry_info& d : v) {
        std::string shown = d.name + (d.is_dir ? "/" : "");
        if (!full) {
            fprintf(f, "%s\n", shown.c_str());
            continue;
        }
        n++;
        fprintf(f, "%-13s", shown.c_str());
        if (d.is_dir) fprintf(f, "           ");
        else fprintf(f, "%10s ", comma_number(d.size));
        struct tm tmv {};
        time_t t = d.mtime;
        if (const struct tm* lt = localtime(&t)) tmv = *lt;
        // Two-digit years, so that 2026 is shown as 26 and not 126.
        fprintf(f, "%2d:%02d %2d/%02d/%02d%s", tmv.tm_hour, tmv.tm_min, tmv.tm_mon + 1, tmv.tm_mday,
                tmv.tm_year % 100, (n % 2) ? "   " : "\n");
    }
    if (!full) return;
    if (n % 2) fputc('\n', f);
    std::error_code ec;
    fs::space_info si = fs::space(dir, ec);
    unsigned long long avail = ec ? 0 : si.available, total = ec ? 0 : si.capacity;
    char count[16];
    if (n) snprintf(count, sizeof count, "%d", n);
    else strcpy(count, "No");
    std::string free_text = comma_number(avail);
    fprintf(f, "%s file%s. %s bytes free. Disk size %s bytes.\n", count, n == 1 ? "" : "s",
            free_text.c_str(), comma_number(total));
}

FILE* dir_list_temp(const char* pattern, int full) {
    FILE* f = tmpfile();
    if (!f) return nullptr;
    dir_list(pattern, full, f);
    rewind(f);
    return f;
}

int dir_next_name(const char* pattern, int first, char* name_buf, size_t len) {
    static std::vector<std::string> names;
    static size_t pos = 0;
    if (first) {
        std::string dir, pat;
        split_pattern(pattern, dir, pat);
        names.clear();
        for (const dir_entry_info& d : read_matching(dir, pat))
            if (!d.is_dir) names.push_back(d.name);
        pos = 0;
    }
    if (pos >= names.size()) return -1;
    snprintf(name_buf, len, "%s", names[pos++].c_str());
    return 0;
}

} // namespace drx
