// Local file commands of the console.  Every name is taken inside drx's
// root directory; see files.h for how names are resolved.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include "console/commands.h"
#include "access/files.h"
#include "console/general.h"
#include "kernel/proc.h"
#include "sockets/socket.h"

namespace drx {

namespace fs = std::filesystem;

namespace {

__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
    char buf[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out_puts(buf);
}

constexpr unsigned HOST_LEN = PATH_MAX_LEN * 4;

file_cwd& cwd() {
    if (!console_cwd.current_dir) cwd_init(&console_cwd);
    return console_cwd;
}

} // namespace

int cmd_cd(int argc, char** argv, void*) {
    file_cwd& r = cwd();
    if (argc > 1 && !cwd_change(argv[1], &r)) {
        say("Invalid Drive/Directory - %s\n", argv[1]);
        return 1;
    }
    say("Local Directory - %s\n", r.current_dir);
    return 0;
}

int cmd_pwd(int, char**, void*) {
    say("Local Directory - %s\n", cwd().current_dir);
    return 0;
}

int cmd_dir(int argc, char** argv, void*) {
    char pattern[PATH_MAX_LEN];
    const char* typed = argc > 1 ? argv[1] : "*.*";
    size_t n = strlen(typed);
    bool dir_only = n && (typed[n - 1] == '/' || typed[n - 1] == '\\' || typed[n - 1] == ':');
    int k = snprintf(pattern, sizeof pattern, "%s%s", typed, dir_only ? "*.*" : "");
    // The wildcard part is matched by the listing; only the directory part
    // is resolved (and confined) as a path.
    const char* full = (k >= 0 && size_t(k) < sizeof pattern) ? path_in_cwd(cwd().current_dir, pattern) : nullptr;
    if (!full) {
        say("Path too long - %s\n", typed);
        return 1;
    }
    char dirpart[PATH_MAX_LEN];
    snprintf(dirpart, sizeof dirpart, "%s", full);
    const char* last = strrchr(dirpart, '/');
    const char* wild = (last && strpbrk(last, "*?")) ? last + 1 : nullptr;
    char namepart[PATH_MAX_LEN] = "";
    if (wild) {
        snprintf(namepart, sizeof namepart, "%s", wild);
        dirpart[wild - dirpart] = 0;
    }
    char host[HOST_LEN];
    int r = path_to_host(dirpart, host, sizeof host);
    if (r == 0 && namepart[0] && strlen(host) + strlen(namepart) + 2 > sizeof host) r = HOST_PATH_TOO_LONG;
    if (r != 0) {
        say("%s - %s\n", r == HOST_PATH_TOO_LONG ? "Path too long" : "Invalid path", typed);
        return 1;
    }
    if (namepart[0]) {
        strcat(host, "/");
        strcat(host, namepart);
    }
    return dir_start(host);
}

int cmd_copy(int, char** argv, void*) {
    char from[HOST_LEN], to[HOST_LEN];
    if (user_path(argv[1], from, sizeof from) != 0 || user_path(argv[2], to, sizeof to) != 0) return 1;
    FILE* in = open_file_safe(from, "rb");
    if (!in) {
        say("Can't open %s: %s\n", argv[1], strerror(errno ? errno : ENOENT));
        return 1;
    }
    std::error_code ec;
    if (fs::exists(to, ec) && fs::equivalent(from, to, ec)) {
        say("Can't open %s: %s\n", argv[2], "source and destination are the same file");
        fclose(in);
        return 1;
    }
    FILE* out = open_file_safe(to, "wb");
    if (!out) {
        say("Can't open %s: %s\n", argv[2], strerror(errno ? errno : EINVAL));
        fclose(in);
        return 1;
    }
    char buf[256];
    size_t n;
    int r = 0;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        if (fwrite(buf, 1, n, out) != n) {
            say("Can't write %s: %s\n", argv[2], strerror(errno));
            r = 1;
            break;
        }
        proc_yield();   // long copies must not stop the network
    }
    fclose(in);
    if (fclose(out) != 0 && !r) {
        say("Can't write %s: %s\n", argv[2], strerror(errno));
        r = 1;
    }
    return r;
}

int cmd_delete(int argc, char** argv, void*) {
    for (int i = 1; i < argc; i++) {
        char host[HOST_LEN];
        if (user_path(argv[i], host, sizeof host) != 0) continue;
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(host, ec))) {
            say("Can't delete %s: %s\n", argv[i], strerror(EISDIR));
        } else if (!fs::remove(host, ec)) {
            say("Can't delete %s: %s\n", argv[i], ec ? ec.message().c_str() : strerror(ENOENT));
        }
    }
    return 0;
}

int cmd_rename(int, char** argv, void*) {
    char from[HOST_LEN], to[HOST_LEN];
    if (user_path(argv[1], from, sizeof from) != 0 || user_path(argv[2], to, sizeof to) != 0) return 0;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from, ec))) {
        say("Can't rename: %s\n", strerror(ENOENT));
    } else if (fs::exists(fs::symlink_status(to, ec))) {
        // DOS never replaces a file by renaming onto it.
        say("Can't rename: %s\n", strerror(EEXIST));
    } else {
        fs::rename(from, to, ec);
        if (ec) say("Can't rename: %s\n", ec.message().c_str());
    }
    return 0;
}

int cmd_mkdir(int, char** argv, void*) {
    char host[HOST_LEN];
    if (user_path(argv[1], host, sizeof host) != 0) return 0;
    std::error_code ec;
    if (!fs::create_directory(host, ec))
        say("Can't make %s: %s\n", argv[1], ec ? ec.message().c_str() : strerror(EEXIST));
    return 0;
}

int cmd_rmdir(int, char** argv, void*) {
    char host[HOST_LEN];
    if (user_path(argv[1], host, sizeof host) != 0) return 0;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(host, ec))) {
        say("Can't remove %s: %s\n", argv[1], strerror(ENOTDIR));
    } else if (!fs::remove(host, ec)) {
        say("Can't remove %s: %s\n", argv[1], ec ? ec.message().c_str() : strerror(ENOENT));
    }
    return 0;
}

} // namespace drx
