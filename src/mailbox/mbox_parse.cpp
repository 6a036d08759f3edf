#include "mailbox/mbox_parse.h"
#include <cctype>
#include <cstring>
#include <strings.h>

namespace drx {

namespace {

enum { T_DATA = 0, T_IAC, T_WILL, T_WONT, T_DO, T_DONT, T_SB, T_SB_IAC };

void answer(std::string& reply, uint8_t verb, uint8_t opt) {
    reply.push_back(char(TN_IAC));
    reply.push_back(char(verb));
    reply.push_back(char(opt));
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

int telnet_filter::feed(uint8_t c, std::string& reply) {
    switch (state) {
    case T_DATA:
        if (c == TN_IAC) {
            state = T_IAC;
            return -1;
        }
        return c;
    case T_IAC:
        state = T_DATA;
        switch (c) {
        case TN_IAC: return 255;
        case TN_WILL: state = T_WILL; break;
        case TN_WONT: state = T_WONT; break;
        case TN_DO: state = T_DO; break;
        case TN_DONT: state = T_DONT; break;
        case TN_SB: state = T_SB; break;
        default: break;   // any other command byte is dropped
        }
        return -1;
    case T_WILL:
        state = T_DATA;
        if (c == TN_LINEMODE) {
            answer(reply, TN_DO, TN_LINEMODE);
            static const char mode[] = {char(255), char(250), char(34), 1, 1, char(255), char(240)};
            reply.append(mode, sizeof mode);
        } else {
            answer(reply, TN_DONT, c);
        }
        return -1;
    case T_WONT:
        state = T_DATA;
        answer(reply, TN_DONT, c);
        return -1;
    case T_DO:
        state = T_DATA;
        if (c < 8 && (offered & (1u << c))) return -1;
        answer(reply, TN_WONT, c);
        return -1;
    case T_DONT:
        state = T_DATA;
        if (c < 8 && (withdrawn & (1u << c))) {
            withdrawn &= uint8_t(~(1u << c));
            return -1;
        }
        answer(reply, TN_WONT, c);
        return -1;
    case T_SB:
        if (c == TN_IAC) state = T_SB_IAC;
        return -1;
    case T_SB_IAC:
        state = (c == TN_SE) ? T_DATA : T_SB;
        return -1;
    default:
        state = T_DATA;
        return -1;
    }
}

char* mbox_take_option(char* line, char* option) {
    for (char* p = line; *p; ++p) *p = char(std::tolower(uint8_t(*p)));
    while (*line == ' ' || *line == '\t') ++line;
    *option = ' ';
    size_t n = std::strlen(line);
    if (n >= 2 && std::strchr("aklrsvdu[mx", line[0]) &&
        (line[0] == '[' || line[2] == '\0' || line[2] == ' ' || line[2] == '\t' || line[2] == '\r' ||
         line[2] == '\n')) {
        *option = char(std::toupper(uint8_t(line[1])));
        line[1] = ' ';
    }
    return line;
}

bool all_digits(const char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    if (!std::isdigit(uint8_t(*s))) return false;
    while (std::isdigit(uint8_t(*s))) ++s;
    while (blank(*s)) ++s;
    return *s == '\0';
}

int send_parse(std::string_view a, send_args& out) {
    out = send_args{};
    size_t i = 0, n = a.size();
    auto skip = [&] {
        while (i < n && blank(a[i])) ++i;
    };
    auto take = [&](const char* stops) {
        size_t b = i;
        while (i < n && !blank(a[i]) && !std::strchr(stops, a[i])) ++i;
        return std::string(a.substr(b, i - b));
    };
    skip();
    out.to = take("@<$");
    if (out.to.empty()) return -1;
    int stage = 1;   // 1 after the name, 2 after the host, 3 after the sender, 4 after the BID
    std::string host;
    for (;;) {
        skip();
        if (i >= n) break;
        char mk = a[i];
        int want = mk == '@' ? 2 : mk == '<' ? 3 : mk == '$' ? 4 : 0;
        if (want == 0 || want <= stage) return -1;
        ++i;
        skip();
        std::string v = take(mk == '@' ? "@<$" : mk == '<' ? "$<" : "");
        if (v.empty()) return -1;
        if (mk == '@') host = v;
        else if (mk == '<') out.from = v;
        else out.bid = v;
        stage = want;
    }
    if (!host.empty()) out.to += "@" + host;
    return 0;
}

int sysid_flags(char option, std::string_view text) {
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    if (text.empty() || text.back() != ']') return -1;
    int f = MF_BBS;
    if (option == 'R' && text.substr(0, 2) == "li") f |= MF_RLI;
    if (option == 'F') f |= MF_FBB;
    size_t dash = text.rfind('-');
    std::string_view feat = dash == std::string_view::npos ? std::string_view{} : text.substr(dash + 1);
    auto has = [&](char c) { return feat.find(c) != std::string_view::npos; };
    if (has('h') && has('$')) f |= MF_HIER_BID;
    if (has('m')) f |= MF_MID;
    return f;
}

bool dos_name_char(char c) {
    return std::isalnum(uint8_t(c)) || (c != '\0' && std::strchr("!#$%&'()-@^_`{}~", c));
}

bool login_name_ok(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!dos_name_char(c)) return false;
    return true;
}

bool area_name_safe(std::string_view dotted) {
    if (dotted.empty() || dotted.size() > 63) return false;
    size_t level = 0;
    for (char c : dotted) {
        if (c == '.') {
            if (level == 0) return false;   // empty level: "..", a leading or trailing dot
            level = 0;
            continue;
        }
        if (!dos_name_char(c)) return false;
        ++level;
    }
    return level > 0;
}

bool has_digit(std::string_view s) {
    for (char c : s)
        if (std::isdigit(uint8_t(c))) return true;
    return false;
}

std::string cc_wrap(const std::vector<std::string>& list, size_t start) {
    std::string out;
    size_t col = start;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            if (col + 2 + list[i].size() > 77) {
                out += ",\n    ";
                col = 4;
            } else {
                out += ", ";
                col += 2;
            }
        }
        out += list[i];
        col += list[i].size();
    }
    return out;
}

bool r_line_name(std::string_view line, std::string& name) {
    if (line.substr(0, 2) != "R:") return false;
    size_t at = line.find('@');
    if (at == std::string_view::npos) return false;
    size_t b = at + 1;
    if (b < line.size() && line[b] == ':') ++b;
    size_t e = b;
    while (e < line.size() && line[e] != '.' && line[e] != ' ' && line[e] != '\t' && line[e] != '\r' &&
           line[e] != '\n')
        ++e;
    name = std::string(line.substr(b, e - b));
    return true;
}

bool bid_names_host(std::string_view bid, std::string_view host) {
    size_t u = bid.rfind('_');
    if (u == std::string_view::npos) return false;
    std::string_view t = bid.substr(u + 1);
    if (t.empty() || t.size() > host.size()) return false;
    return strncasecmp(std::string(t).c_str(), std::string(host).c_str(), t.size()) == 0;
}

bool secret_same(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at whatever differs.
    size_t n = a.size() > b.size() ? a.size() : b.size();
    unsigned diff = unsigned(a.size() ^ b.size());
    for (size_t i = 0; i < n; ++i) {
        uint8_t x = i < a.size() ? uint8_t(a[i]) : 0;
        uint8_t y = i < b.size() ? uint8_t(b[i]) : 0;
        diff |= unsigned(x ^ y);
    }
    return diff == 0;
}

} // namespace drx
