#include "access/accounts.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "access/files.h"
#include "access/paths.h"

namespace drx {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
const char* skip_blanks(const char* p) {
    while (blank(*p)) p++;
    return p;
}
const char* skip_word(const char* p) {
    while (*p && !blank(*p)) p++;
    return p;
}

bool name_equal_nocase(const char* word, size_t wlen, const char* name) {
    size_t n = strlen(name);
    if (n != wlen) return false;
    for (size_t i = 0; i < n; i++)
        if (tolower(uint8_t(word[i])) != tolower(uint8_t(name[i]))) return false;
    return true;
}

// Account lines hold passwords: wipe copies before the memory is reused.
void wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

struct owned_text {
    char* s = nullptr;
    size_t cap = 0;
    ~owned_text() { clear(); }
    void clear() {
        if (s) { wipe(s, cap); free(s); }
        s = nullptr;
        cap = 0;
    }
    void take(const char* text) {
        clear();
        cap = strlen(text) + 1;
        s = static_cast<char*>(malloc(cap));
        if (s) memcpy(s, text, cap);
    }
};

// Turn an account's text (password, then path text) into the answer.
user_perm decide(const char* account_text, const char* password, char* path_buf, size_t path_len,
                 int* anonymous) {
    const char* pw = skip_blanks(account_text);
    const char* pw_end = skip_word(pw);
    if (pw_end == pw) return -1;
    const char* path_text = skip_blanks(pw_end);
    size_t path_text_len = strlen(path_text);
    if (!path_buf || path_text_len + 1 > path_len) return -1;

    size_t pwlen = size_t(pw_end - pw);
    if (pwlen == 1 && pw[0] == '*') *anonymous = 1;
    if (!*anonymous) {
        if (!password) return -1;
        char stored[256];
        if (pwlen >= sizeof stored) return -1;
        memcpy(stored, pw, pwlen);
        stored[pwlen] = 0;
        bool ok = secret_equal(stored, password);
        wipe(stored, sizeof stored);
        if (!ok) return -1;
    }
    int64_t perm = perm_from_path_text(path_text);
    if (perm < 0) return -1;
    for (size_t i = 0; i <= path_text_len; i++) {
        char c = path_text[i];
        path_buf[i] = (c == '\\' || c == '.') ? '/' : c;
    }
    return user_perm(uint32_t(perm));
}

user_perm operator_check(const char* name, const char* password, char* path_buf, size_t path_len,
                         int* anonymous, bool* matched) {
    *matched = false;
    const char* sysop = getenv("DRXSYSOP");
    const char* secret = getenv("DRXPASSWD");
    // No password set means no operator login: an empty one would admit
    // anybody who knows the name.
    if (!sysop || !secret || !*secret || !name || !password) return -1;
    if (strcmp(sysop, name) != 0 || !secret_equal(secret, password)) return -1;
    int64_t perm = OPERATOR_DEFAULT_PERMS;
    if (const char* privs = getenv("DRXPRIVS")) {
        const char* end = nullptr;
        perm = perm_number(skip_blanks(privs), &end);
        if (perm < 0 || *skip_blanks(end)) return -1;   // a typo is not a grant
    }
    *matched = true;
    *anonymous = 0;
    if (path_buf && path_len) {
        const char* p = getenv("DRXPATH");
        if (p) {
            snprintf(path_buf, path_len, "%s", p);
        } else {
            path_buf[0] = 0;
        }
    }
    return user_perm(uint32_t(perm));
}

} // namespace

bool secret_equal(const char* a, const char* b) {
    // Time depends only on the length of b (what the caller typed), never
    // on where or whether the stored secret differs.
    size_t alen = strlen(a), blen = strlen(b);
    unsigned diff = unsigned(alen != blen);
    for (size_t i = 0; i < blen; i++) {
        uint8_t ac = i < alen ? uint8_t(a[i]) : 0;
        diff |= unsigned(ac ^ uint8_t(b[i]));
    }
    return diff == 0;
}

int64_t perm_number(const char* text, const char** end) {
    const char* p = text;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    uint64_t v = 0;
    const char* digits = p;
    for (;; p++) {
        int d;
        if (*p >= '0' && *p <= '9') d = *p - '0';
        else if (base == 16 && isxdigit(uint8_t(*p))) d = tolower(uint8_t(*p)) - 'a' + 10;
        else break;
        v = v * uint64_t(base) + uint64_t(d);
        if (v > 0xFFFFFFFFull) return -1;
    }
    if (end) *end = p;
    if (p == digits) return -1;
    return int64_t(v);
}

int64_t perm_from_path_text(const char* path_text) {
    const char* p = skip_word(path_text);
    if (!*p) return -1;
    p = skip_blanks(p);
    const char* end = nullptr;
    int64_t v = perm_number(p, &end);
    if (v < 0 || (*end && !blank(*end))) return -1;
    return v;
}

user_perm user_check_in(const char* file, const char* name, const char* password, char* path_buf,
                        size_t path_len, int* anonymous, const char* default_user) {
    int anon_local = 0;
    if (!anonymous) anonymous = &anon_local;
    bool matched = false;
    user_perm r = operator_check(name, password, path_buf, path_len, anonymous, &matched);
    if (matched) return r;

    FILE* f = file ? open_file_safe(file, "r") : nullptr;
    if (!f) {
        *anonymous = 0;
        return -1;
    }
    owned_text found, def_text, univ_text;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while (!found.s && (n = getline(&line, &cap, f)) >= 0) {
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        const char* p = skip_blanks(line);
        if (*p == '#' || !*p) continue;
        const char* wend = skip_word(p);
        if (!*wend) continue;   // no white space: not an account line
        const char* text = skip_blanks(wend);
        size_t wlen = size_t(wend - p);
        if (name && name_equal_nocase(p, wlen, name)) found.take(text);
        else if (default_user && name_equal_nocase(p, wlen, default_user)) {
            if (!def_text.s) def_text.take(text);
        } else if (name_equal_nocase(p, wlen, "univperm")) {
            if (!univ_text.s) univ_text.take(text);
        }
    }
    if (line) { wipe(line, cap); free(line); }
    fclose(f);

    const char* text = found.s ? found.s : def_text.s ? def_text.s : univ_text.s;
    if (!text) return -1;
    return decide(text, password, path_buf, path_len, anonymous);
}

user_perm user_check(const char* name, const char* password, char* path_buf, size_t path_len,
                     int* anonymous, const char* default_user) {
    return user_check_in(paths.Userfile, name, password, path_buf, path_len, anonymous,
                         default_user);
}

} // namespace drx
