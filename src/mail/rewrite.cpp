// Wildcards and address rewriting; see rewrite.h.
#include "mail/rewrite.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace drx {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Matches one character against the set that starts after '['; `len` gets
// the pattern bytes used up to and including ']'.  False when unterminated.
bool set_match(char c, std::string_view p, size_t& len, bool& hit) {
    size_t i = 1;
    bool negate = i < p.size() && (p[i] == '^' || p[i] == '!');
    if (negate) ++i;
    bool in = false;
    bool first = true;
    for (; i < p.size(); ++i) {
        if (p[i] == ']' && !first) break;
        first = false;
        char lo = p[i], hi = p[i];
        if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
            hi = p[i + 2];
            i += 2;
        }
        for (char x : {c, lower(c), upper(c)})
            if (x >= lo && x <= hi) in = true;
    }
    if (i >= p.size()) return false;
    len = i + 1;
    hit = in != negate;
    return true;
}

// Failed (text offset, pattern offset) pairs of one wildcard_match call.
// Patterns with several stars would otherwise retry the same splits over
// and over: "a*a*a*a*a*b" against a long run of a's takes exponential time,
// and the text is an address any caller may send.
struct match_memo {
    size_t tlen, plen;
    std::vector<bool> failed;
    match_memo(size_t t, size_t p) : tlen(t + 1), plen(p + 1), failed(tlen * plen) {}
    bool known(size_t ti, size_t pi) const { return failed[ti * plen + pi]; }
    void mark(size_t ti, size_t pi) { failed[ti * plen + pi] = true; }
};

bool match(std::string_view text, std::string_view pat, size_t ti, size_t pi, std::string* caps, int slot,
           match_memo& memo) {
    std::string_view t = text.substr(ti), p = pat.substr(pi);
    while (!p.empty()) {
        char c = p[0];
        if (c == '*' || c == '+') {
            size_t t0 = text.size() - t.size(), p1 = pat.size() - p.size() + 1;
            if (memo.known(t0, p1 - 1)) return false;
            // Shortest run first: the first split where the rest matches wins.
            for (size_t i = 0; i <= t.size(); ++i) {
                if (c == '+' && i > 0 && t[i - 1] == '.') break;
                if (match(text, pat, t0 + i, p1, caps, slot + 1, memo)) {
                    if (caps && slot < WILDCARD_CAPTURES) caps[slot] = std::string(t.substr(0, i));
                    return true;
                }
            }
            memo.mark(t0, p1 - 1);
            return false;
        }
        if (t.empty()) return false;
        if (c == '?') {
            t.remove_prefix(1);
            p.remove_prefix(1);
        } else if (c == '[') {
            size_t len = 0;
            bool hit = false;
            if (!set_match(t[0], p, len, hit) || !hit) return false;
            t.remove_prefix(1);
            p.remove_prefix(len);
        } else {
            if (c == '\\' && p.size() > 1) {
                p.remove_prefix(1);
                c = p[0];
            }
            if (lower(t[0]) != lower(c)) return false;
            t.remove_prefix(1);
            p.remove_prefix(1);
        }
    }
    return t.empty() || t[0] == '/';
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct file_closer {
    void operator()(FILE* f) const { if (f) std::fclose(f); }
};

std::optional<std::string> rewrite_at(const std::string& file, std::string_view addr, std::string_view host,
                                      int depth) {
    std::unique_ptr<FILE, file_closer> f(std::fopen(file.c_str(), "r"));
    if (!f) return std::nullopt;
    char buf[REWRITE_MAX + 2];
    while (std::fgets(buf, sizeof buf, f.get())) {
        std::string_view line(buf);
        bool whole = !line.empty() && line.back() == '\n';
        // Lines are at most 255 characters; the rest of a longer one is dropped.
        char drain[256];
        while (!whole && std::fgets(drain, sizeof drain, f.get()))
            whole = std::strchr(drain, '\n') != nullptr;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        size_t ws = line.find_first_of(" \t");
        if (ws == std::string_view::npos) continue;
        std::string caps[WILDCARD_CAPTURES];
        if (!wildcard_match(addr, line.substr(0, ws), caps)) continue;
        std::string_view rest = line.substr(ws);
        while (!rest.empty() && blank(rest[0])) rest.remove_prefix(1);
        auto result = rewrite_expand(rest, caps, host);
        if (!result) return std::nullopt;   // too long: better unchanged than cut short
        size_t end = 0;
        while (end < rest.size() && !blank(rest[end])) ++end;
        std::string_view flags = rest.substr(end);
        // Each "r" pass starts again at the first line; the depth bound stops
        // a rule that rewrites to itself from looping forever.
        if (flags.find_first_of("rR") != std::string_view::npos && depth < REWRITE_MAX_DEPTH) {
            f.reset();
            if (auto again = rewrite_at(file, *result, host, depth + 1)) result = again;
        }
        return result;
    }
    return std::nullopt;
}

} // namespace

bool wildcard_match(std::string_view text, std::string_view pattern, std::string* captures) {
    match_memo memo(text.size(), pattern.size());
    return match(text, pattern, 0, 0, captures, 0, memo);
}

std::optional<std::string> rewrite_expand(std::string_view r, const std::string* caps, std::string_view host) {
    std::string out;
    for (size_t i = 0; i < r.size() && !blank(r[i]); ++i) {
        if (r[i] != '$') {
            out.push_back(r[i]);
        } else if (++i < r.size()) {
            char c = r[i];
            if (c >= '1' && c <= '9') { if (caps) out += caps[c - '1']; }
            else if (c == 'h' || c == 'H') out += host;
            else if (c == '$') out.push_back('$');
            else if (blank(c)) break;
            // "$0" and "$" before any other character insert nothing.
        }
        if (out.size() > REWRITE_MAX) return std::nullopt;
    }
    return out;
}

std::optional<std::string> rewrite_address(const std::string& file, std::string_view addr, std::string_view host) {
    return rewrite_at(file, addr, host, 0);
}

} // namespace drx
