// Reading and writing single records of the domain file.
#include "domain/dfile.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include "domain/domain.h"
#include "kernel/mem.h"
#include "sockets/socket.h"

namespace drx {

namespace {

// One physical line, at most DFILE_LINE_MAX characters: the rest of a
// longer line is dropped rather than read as a line of its own.  The
// length counts the line end; -1 at the end of the file.
int read_physical(FILE* f, char* buf) {
    int n = 0, c;
    bool any = false;
    while ((c = fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') {
            buf[n] = '\0';
            return n + 1;
        }
        if (n < int(DFILE_LINE_MAX)) buf[n++] = char(c);
    }
    buf[n] = '\0';
    return any ? n : -1;
}

// A physical line that counts: not a comment, not (nearly) empty; cut at
// its first ";".  False at the end of the file.
bool next_line(FILE* f, char* buf) {
    for (;;) {
        int n = read_physical(f, buf);
        if (n < 0) return false;
        if (buf[0] == '#' || buf[0] == ';' || n < 2) continue;
        size_t len = strlen(buf);
        if (len && buf[len - 1] == '\r') buf[len - 1] = '\0';
        if (char* semi = strchr(buf, ';')) *semi = '\0';
        return true;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char* next_token(char** p) {
    while (**p && is_blank(**p)) (*p)++;
    if (!**p) return nullptr;
    char* t = *p;
    while (**p && !is_blank(**p)) (*p)++;
    if (**p) *(*p)++ = '\0';
    return t;
}

bool number_token(const char* t, uint32_t* v) {
    if (!t || !isdigit(uint8_t(*t))) return false;
    char* end;
    unsigned long x = strtoul(t, &end, 10);
    *v = uint32_t(x);
    return *end == '\0';
}

char* complete_name(const char* tok, const domain_rr* r) {
    const char* base = tok;
    if (strcmp(tok, "@") == 0)
        base = r->origin ? r->origin : domain_suffix ? domain_suffix : DFILE_DEFAULT_DOMAIN;
    size_t n = strlen(base);
    if (n && base[n - 1] == '.') return mem_strdup(base);
    bool with_origin = r->origin && domain_suffix;
    size_t cap = n + 2 + (with_origin ? strlen(r->origin) + 1 : 0);
    char* s = static_cast<char*>(mem_alloc(cap));
    if (!s) return nullptr;
    if (with_origin) snprintf(s, cap, "%s.%s", base, r->origin);
    else snprintf(s, cap, "%s.", base);
    return s;
}

} // namespace

domain_rr* dfile_parse_line(char* line, const domain_rr* prev) {
    domain_rr* r = mem_new<domain_rr>();
    if (!r) return nullptr;
    r->source = RR_FILE;
    r->ttl = TTL_NONE;
    char* p = line;
    size_t first = strcspn(line, " \t\r\n");
    if (first == 7 && strncasecmp(line, "$origin", 7) == 0) {
        p = line + first;
        char* o = next_token(&p);
        r->origin = mem_strdup(o);
        size_t cap = 10 + (o ? strlen(o) : 0);
        r->comment = static_cast<char*>(mem_alloc(cap));
        if (r->comment) snprintf(r->comment, cap, "$origin%s%s", o ? " " : "", o ? o : "");
        return r;
    }
    if (prev) r->origin = mem_strdup(prev->origin);
    if (is_blank(line[0])) {
        r->name = prev ? mem_strdup(prev->name) : nullptr;
    } else {
        char* t = next_token(&p);
        if (t) r->name = complete_name(t, r);
    }
    char* t = next_token(&p);
    if (t && (isdigit(uint8_t(*t)) || *t == '-')) {
        r->ttl = int32_t(strtol(t, nullptr, 10));
        if (r->ttl == TTL_NONE) r->ttl = 0;
        t = next_token(&p);
    }
    if (!t) return r;                       // class 0, type 0
    size_t tl = strlen(t);
    if (t[0] == '<' && tl > 2 && t[tl - 1] == '>') {
        r->rclass = uint16_t(atoi(t + 1));
        t = next_token(&p);
    } else if (strcasecmp(t, "IN") == 0) {
        r->rclass = C_IN;
        t = next_token(&p);
    } else {
        r->rclass = C_IN;
    }
    if (!t) return r;
    tl = strlen(t);
    if (t[0] == '{' && tl > 2 && t[tl - 1] == '}') {
        r->type = uint16_t(atoi(t + 1));
    } else {
        for (uint16_t i = 1; i <= T_LAST; i++)
            if (strcasecmp(t, rr_type_names[i]) == 0) r->type = i;
    }
    if (r->type == T_NONE) return r;
    char* d1 = next_token(&p);
    if (!d1) return r;
    rr_data& d = r->data;
    switch (r->type) {
    case T_A:
        if (!inet_valid(d1)) return r;
        d.addr = inet_aton(d1);
        break;
    case T_NS: case T_CNAME: case T_MB: case T_MG: case T_MR: case T_PTR: case T_TXT:
        d.name = mem_strdup(d1);
        break;
    case T_SOA: {
        char* d2 = next_token(&p);
        uint32_t v[5];
        for (uint32_t& x : v)
            if (!number_token(next_token(&p), &x)) return r;
        if (!d2) return r;
        d.name = mem_strdup(d1);
        d.name2 = mem_strdup(d2);
        d.serial = v[0], d.refresh = v[1], d.retry = v[2], d.expire = v[3], d.minimum = v[4];
        break;
    }
    case T_HINFO: {
        char* d2 = next_token(&p);
        if (!d2) return r;
        d.name = mem_strdup(d1);
        d.name2 = mem_strdup(d2);
        break;
    }
    case T_MX: {
        uint32_t pref;
        char* ex = next_token(&p);
        if (!number_token(d1, &pref) || !ex) return r;
        d.preference = uint16_t(pref);
        d.name = mem_strdup(ex);
        break;
    }
    default:
        return r;
    }
    rr_set_rdlength(r);
    return r;
}

domain_rr* dfile_read_record(FILE* f, const domain_rr* prev) {
    char phys[DFILE_LINE_MAX + 1];
    if (!next_line(f, phys)) return nullptr;
    char logical[DFILE_LOGICAL_MAX + 1];
    snprintf(logical, sizeof logical, "%s", phys);
    if (char* open = strchr(logical, '(')) {
        *open = ' ';
        if (char* close = strchr(open, ')')) {
            *close = ' ';
        } else {
            for (;;) {
                if (!next_line(f, phys)) return nullptr;    // unfinished record
                size_t n = strlen(logical);
                snprintf(logical + n, sizeof logical - n, " %s", phys);
                if (char* c = strchr(logical + n, ')')) {
                    *c = ' ';
                    break;
                }
            }
        }
    }
    return dfile_parse_line(logical, prev);
}

int dfile_format_record(const domain_rr* r, char* buf, unsigned len) {
    int n;
    if (!r->name && r->comment) {
        n = snprintf(buf, len, "%s\n", r->comment);
    } else {
        n = snprintf(buf, len, "%s", r->name ? r->name : "");
        auto add = [&](const char* fmt, auto... a) {
            if (n >= 0 && unsigned(n) < len) n += snprintf(buf + n, len - unsigned(n), fmt, a...);
            else n = int(len);
        };
        if (r->ttl != TTL_NONE) add("\t%ld", long(r->ttl));
        if (r->rclass == C_IN) add("\tIN");
        else add("\t<%u>", unsigned(r->rclass));
        if (r->type > T_LAST) add("\t{%u}", unsigned(r->type));
        else add("\t%s", rr_type_names[r->type]);
        const rr_data& d = r->data;
        bool data = r->rdlength != 0;
        if (data && r->type == T_A) add("\t%s\n", inet_ntoa_numeric(d.addr));
        else if (data && rr_type_one_text(r->type) && d.name) add("\t%s\n", d.name);
        else if (data && r->type == T_SOA && d.name && d.name2)
            add("\t%s\t%s\t%lu\t%lu\t%lu\t%lu\t%lu\n", d.name, d.name2, (unsigned long)d.serial,
                (unsigned long)d.refresh, (unsigned long)d.retry, (unsigned long)d.expire,
                (unsigned long)d.minimum);
        else if (data && r->type == T_HINFO && d.name && d.name2) add("\t%s\t%s\n", d.name, d.name2);
        else if (data && r->type == T_MX && d.name) add("\t%u\t%s\n", unsigned(d.preference), d.name);
        else add("\n");
    }
    if (n < 0 || unsigned(n) >= len) return -1;
    return n;
}

void dfile_write_record(int sock, const domain_rr* r) {
    if (sock < 0) return;
    char line[2 * DFILE_LOGICAL_MAX];
    if (dfile_format_record(r, line, sizeof line) > 0) sock_puts(sock, line);
}

} // namespace drx
