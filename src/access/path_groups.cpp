#include "access/path_groups.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "access/accounts.h"
#include "access/files.h"
#include "kernel/mem.h"

namespace drx {

namespace fs = std::filesystem;

namespace {

// Characters that DOS refuses in names and that would let a name pass for
// several; a path holding any of them is never used.
constexpr const char* BAD_CHARS = "\"[]|<>+=;,";

bool prefix_covers(const char* prefix, size_t plen, const char* path) {
    if (plen == 0) return false;
    if (strlen(path) < plen) return false;
    for (size_t i = 0; i < plen; i++)
        if (tolower(uint8_t(prefix[i])) != tolower(uint8_t(path[i]))) return false;
    char next = path[plen];
    return next == '\0' || next == '/' || prefix[plen - 1] == '/';
}

const char* skip_space(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

const char* word_end(const char* p) {
    while (*p && *p != ' ' && *p != '\t') p++;
    return p;
}

} // namespace

int path_group_rights(const char* paths, const char* path) {
    if (paths == nullptr || path == nullptr) return -1;
    for (const char* c = path; *c; c++)
        if (strchr(BAD_CHARS, *c) || uint8_t(*c) < 0x20) return -1;
    const char* p = skip_space(paths);
    while (*p) {
        const char* prefixes = p;
        const char* prefixes_end = word_end(p);
        p = skip_space(prefixes_end);
        const char* num = p;
        const char* num_end = word_end(p);
        p = skip_space(num_end);
        std::string n(num, size_t(num_end - num));
        const char* end = nullptr;
        int64_t rights = perm_number(n.c_str(), &end);
        if (rights < 0 || *end) return -1;   // a malformed account line grants nothing
        for (const char* q = prefixes; q < prefixes_end;) {
            const char* e = q;
            while (e < prefixes_end && *e != ';') e++;
            if (prefix_covers(q, size_t(e - q), path)) return int(rights & 7);
            q = e + 1;
        }
    }
    return -1;
}

bool ftp_permcheck(const char* paths, perm_op op, const char* path, bool exists) {
    int r = path_group_rights(paths, path);
    if (r < 0) return false;
    switch (op) {
    case perm_op::read: return (r & FTP_RIGHT_READ) != 0;
    case perm_op::store: return (r & FTP_RIGHT_WRITE) != 0 || (!exists && (r & FTP_RIGHT_CREATE) != 0);
    case perm_op::write: return (r & FTP_RIGHT_WRITE) != 0;
    }
    return false;
}

namespace {

constexpr size_t NAME_MAX_TEXT = 200;

// Where a host path really leads: the deepest part that exists, with its
// symbolic links followed, and the rest as typed.
bool real_name(const std::string& host, std::string* out) {
    std::error_code ec;
    fs::path p(host);
    fs::path rest;
    while (!p.empty() && p != p.root_path() && !fs::exists(fs::symlink_status(p, ec))) {
        rest = rest.empty() ? p.filename() : p.filename() / rest;
        p = p.parent_path();
    }
    fs::path c = fs::canonical(p.empty() ? fs::path("/") : p, ec);
    if (ec) return false;
    if (!rest.empty()) c /= rest;
    *out = c.string();
    return true;
}

// The tree's name of a host path below the root ("/" for the root itself).
bool tree_name(const std::string& host, std::string* out) {
    char root_host[1024];
    if (path_to_host("/", root_host, sizeof root_host) != 0) return false;
    std::string root;
    if (!real_name(root_host, &root)) return false;
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") {
        *out = host;
        return true;
    }
    if (host.compare(0, root.size(), root) != 0) return false;
    if (host.size() == root.size()) {
        out->assign(1, '/');
        return true;
    }
    if (host[root.size()] != '/') return false;
    *out = host.substr(root.size());
    return true;
}

} // namespace

int path_confine(const char* paths, const char* cwd, const char* name, perm_op op,
                 char* full, size_t full_len, char* host, size_t host_len) {
    if (full_len) full[0] = 0;
    if (host_len) host[0] = 0;
    if (paths == nullptr || cwd == nullptr || name == nullptr) return -1;
    size_t n = strlen(name);
    if (n > NAME_MAX_TEXT) return -1;
    for (size_t i = 0; i < n; i++)
        if (uint8_t(name[i]) < 0x20 || uint8_t(name[i]) == 0x7f) return -1;
    char* joined = path_join(cwd, name);
    if (joined == nullptr) return -1;
    std::string text(joined);
    mem_free(joined);
    // A drive prefix would name the tree again under another spelling.
    if (text.find(':') != std::string::npos) return -1;
    if (text.size() + 1 > full_len || text.size() > NAME_MAX_TEXT + PATH_MAX_LEN) return -1;
    if (text != "/" && device_name(text.c_str())) return -1;

    char h[1024];
    if (path_to_host(text.c_str(), h, sizeof h) != 0) return -1;
    std::error_code ec;
    bool exists = fs::exists(fs::symlink_status(h, ec));
    if (!ftp_permcheck(paths, op, text.c_str(), exists)) return -1;

    // A link inside an allowed directory may lead into one that is not.
    std::string real, real_tree;
    if (!real_name(h, &real) || !tree_name(real, &real_tree)) return -1;
    bool real_exists = fs::exists(real, ec);
    if (!ftp_permcheck(paths, op, real_tree.c_str(), real_exists || exists)) return -1;

    if (strlen(h) + 1 > host_len) return -1;
    snprintf(full, full_len, "%s", text.c_str());
    snprintf(host, host_len, "%s", h);
    return 0;
}

} // namespace drx
