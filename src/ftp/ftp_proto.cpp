#include "ftp/ftp_proto.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace drx {

const ftp_cmd_row ftp_server_cmds[] = {
    {"user", ftp_cmd::user}, {"acct", ftp_cmd::acct}, {"pass", ftp_cmd::pass},
    {"type", ftp_cmd::type}, {"list", ftp_cmd::list}, {"cwd", ftp_cmd::cwd},
    {"dele", ftp_cmd::dele}, {"name", ftp_cmd::name}, {"quit", ftp_cmd::quit},
    {"retr", ftp_cmd::retr}, {"stor", ftp_cmd::stor}, {"port", ftp_cmd::port},
    {"nlst", ftp_cmd::nlst}, {"pwd", ftp_cmd::pwd},   {"xpwd", ftp_cmd::xpwd},
    {"mkd ", ftp_cmd::mkd},  {"xmkd", ftp_cmd::xmkd}, {"xrmd", ftp_cmd::xrmd},
    {"rmd ", ftp_cmd::rmd},  {"stru", ftp_cmd::stru}, {"mode", ftp_cmd::mode},
    {"rsme", ftp_cmd::rsme}, {"rput", ftp_cmd::rput}, {"noop", ftp_cmd::noop},
    {"syst", ftp_cmd::syst}, {"xlzw", ftp_cmd::xlzw}, {nullptr, ftp_cmd::unknown},
};

ftp_cmd ftp_cmd_lookup(char* line, const char** arg) {
    *arg = "";
    if (line == nullptr) return ftp_cmd::unknown;
    for (char* p = line; *p && *p != ' '; p++) *p = char(tolower(uint8_t(*p)));
    for (const ftp_cmd_row* r = ftp_server_cmds; r->name; r++) {
        size_t n = strlen(r->name);
        if (strncmp(line, r->name, n) != 0) continue;
        const char* a = line + n;
        while (*a == ' ') a++;
        *arg = a;
        return r->cmd;
    }
    return ftp_cmd::unknown;
}

namespace {

// A decimal number of at most `max`, its end in *end; -1 when there is none.
long small_number(const char* p, const char** end, long max) {
    while (*p == ' ') p++;
    if (!isdigit(uint8_t(*p))) return -1;
    long v = 0;
    while (isdigit(uint8_t(*p))) {
        v = v * 10 + (*p++ - '0');
        if (v > max) return -1;
    }
    *end = p;
    return v;
}

} // namespace

int ftp_parse_port(const char* arg, uint32_t* addr, uint16_t* port) {
    if (arg == nullptr) return -1;
    long v[6];
    const char* p = arg;
    for (int i = 0; i < 6; i++) {
        const char* end = p;
        v[i] = small_number(p, &end, 255);
        if (v[i] < 0) return -1;
        p = end;
        if (i < 5) {
            if (*p != ',') return -1;
            p++;
        }
    }
    *addr = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | uint32_t(v[3]);
    *port = uint16_t(v[4] * 256 + v[5]);
    return 0;
}

int ftp_parse_type(const char* arg) {
    if (arg == nullptr) return -1;
    switch (*arg) {
    case 'A': case 'a': return 0;
    case 'B': case 'b': case 'I': case 'i': return 1;
    case 'L': case 'l': {
        const char* p = arg + 1;
        while (*p && *p != ' ') p++;
        while (*p == ' ') p++;
        return *p == '8' ? 2 : -2;
    }
    default: return -1;
    }
}

int ftp_parse_resume(const char* line, int32_t* offset, uint32_t* sum, int* has_sum) {
    *has_sum = 0;
    *offset = 0;
    *sum = 0;
    if (line == nullptr) return -1;
    const char* p = line;
    while (*p == ' ') p++;
    if (!isdigit(uint8_t(*p))) return -1;
    char* end;
    unsigned long long off = strtoull(p, &end, 10);
    if (off > 0x7fffffffULL) return -1;
    *offset = int32_t(off);
    p = end;
    if (*p == ' ') {
        while (*p == ' ') p++;
        if (isdigit(uint8_t(*p))) {
            unsigned long long s = strtoull(p, &end, 10);
            if (s > 0xffffffffULL) return -1;
            *sum = uint32_t(s);
            *has_sum = 1;
        }
    }
    return 0;
}

int ftp_parse_xlzw(const char* arg, int* bits, int* mode) {
    if (arg == nullptr) return -1;
    const char* end = arg;
    long b = small_number(arg, &end, 99);
    if (b < 0) return -1;
    long m = small_number(end, &end, 99);
    if (m < 0) return -1;
    *bits = int(b);
    *mode = int(m);
    return (b >= 9 && b <= 16 && (m == 0 || m == 1)) ? 0 : -1;
}

int ftp_reply_code(const char* line, int* continuation) {
    *continuation = 0;
    if (line == nullptr) return 0;
    int code = 0;
    int digits = 0;
    const char* p = line;
    while (isdigit(uint8_t(*p)) && digits < 9) {
        code = code * 10 + (*p++ - '0');
        digits++;
    }
    if (strlen(line) >= 4 && line[3] == '-') *continuation = 1;
    return code;
}

} // namespace drx
