#include "domain/dns_msg.h"

#include <cstring>
#include "kernel/mem.h"

namespace drx {

namespace {

uint16_t get16(std::span<const uint8_t> m, unsigned off) {
    return uint16_t(m[off] << 8 | m[off + 1]);
}
uint32_t get32(std::span<const uint8_t> m, unsigned off) {
    return uint32_t(m[off]) << 24 | uint32_t(m[off + 1]) << 16 | uint32_t(m[off + 2]) << 8 | m[off + 3];
}

// Replaces bytes that would split or end a line of the domain file, for the
// free texts (HINFO, TXT) that are kept rather than refused.
void tame_text(char* s) {
    for (; *s; s++)
        if (!dns_name_char_ok(uint8_t(*s)) && *s != '.') *s = '_';
}

// One character-string (a length byte, then the text) at off, within end.
int get_string(std::span<const uint8_t> m, unsigned off, unsigned end, char** out) {
    if (off >= end) return -1;
    unsigned n = m[off];
    if (off + 1 + n > end) return -1;
    char* s = static_cast<char*>(mem_alloc(n + 1));
    if (!s) return -1;
    memcpy(s, m.data() + off + 1, n);
    s[n] = '\0';
    tame_text(s);
    *out = s;
    return int(off + 1 + n);
}

// A name inside the record's data, which must also end inside it.
int get_name(std::span<const uint8_t> m, unsigned off, unsigned end, char** out, dns_error* err) {
    char text[DNS_NAME_MAX + 2];
    int next = dns_decode_name(m, off, text, sizeof text, err);
    if (next < 0) return -1;
    if (unsigned(next) > end) {
        *err = dns_error::bad_rdata;
        return -1;
    }
    *out = mem_strdup(text);
    if (!*out) {
        *err = dns_error::no_memory;
        return -1;
    }
    return next;
}

dns_error parse_rdata(std::span<const uint8_t> m, unsigned off, unsigned len, domain_rr* r) {
    unsigned end = off + len;
    dns_error err = dns_error::bad_rdata;
    int p;
    switch (r->type) {
    case T_A:
        if (len != 4) return dns_error::bad_rdata;
        r->data.addr = get32(m, off);
        break;
    case T_NS: case T_CNAME: case T_MB: case T_MG: case T_MR: case T_PTR:
        if (get_name(m, off, end, &r->data.name, &err) < 0) return err;
        break;
    case T_SOA:
        if ((p = get_name(m, off, end, &r->data.name, &err)) < 0) return err;
        if ((p = get_name(m, unsigned(p), end, &r->data.name2, &err)) < 0) return err;
        if (unsigned(p) + 20 > end) return dns_error::bad_rdata;
        r->data.serial = get32(m, unsigned(p));
        r->data.refresh = get32(m, unsigned(p) + 4);
        r->data.retry = get32(m, unsigned(p) + 8);
        r->data.expire = get32(m, unsigned(p) + 12);
        r->data.minimum = get32(m, unsigned(p) + 16);
        break;
    case T_HINFO:
        if ((p = get_string(m, off, end, &r->data.name)) < 0) return dns_error::bad_rdata;
        if (get_string(m, unsigned(p), end, &r->data.name2) < 0) return dns_error::bad_rdata;
        // An empty part has no form in the domain file's line: no data.
        if (!*r->data.name || !*r->data.name2) {
            mem_free(r->data.name);
            mem_free(r->data.name2);
            r->data.name = r->data.name2 = nullptr;
        }
        break;
    case T_MX:
        if (len < 3) return dns_error::bad_rdata;
        r->data.preference = get16(m, off);
        if (get_name(m, off + 2, end, &r->data.name, &err) < 0) return err;
        break;
    case T_TXT: {
        // The character-strings one after the other, kept as one text.
        char* s = static_cast<char*>(mem_alloc(len + 1));
        if (!s) return dns_error::no_memory;
        unsigned n = 0;
        for (unsigned q = off; q < end;) {
            unsigned k = m[q++];
            if (q + k > end) {
                mem_free(s);
                return dns_error::bad_rdata;
            }
            memcpy(s + n, m.data() + q, k);
            n += k;
            q += k;
        }
        s[n] = '\0';
        tame_text(s);
        r->data.name = s;
        break;
    }
    default:
        // Kept without data; only its having some is remembered.
        r->rdlength = uint16_t(len);
        return dns_error::none;
    }
    rr_set_rdlength(r);
    return dns_error::none;
}

// One section's records; *off advances past them.
dns_error parse_section(std::span<const uint8_t> m, unsigned* off, unsigned count, uint8_t source,
                        domain_rr** list) {
    for (unsigned i = 0; i < count; i++) {
        char name[DNS_NAME_MAX + 2];
        dns_error err = dns_error::none;
        int p = dns_decode_name(m, *off, name, sizeof name, &err);
        if (p < 0) return err;
        unsigned q = unsigned(p);
        bool question = source == RR_QUESTION;
        if (q + (question ? 4u : 10u) > m.size()) return dns_error::truncated;
        domain_rr* r = rr_create(source, name, get16(m, q + 2), get16(m, q), 0, nullptr);
        if (!r) return dns_error::no_memory;
        rr_append(list, r);
        if (question) {
            r->ttl = TTL_NONE;
            *off = q + 4;
            continue;
        }
        uint32_t ttl = get32(m, q + 4);
        // RFC 2181 §8: a TTL with the top bit set is taken as 0; it must
        // also never reach the value that means "never ages".
        r->ttl = ttl > 0x7fffffffu ? 0 : int32_t(ttl);
        unsigned rdlen = get16(m, q + 8);
        q += 10;
        if (q + rdlen > m.size()) return dns_error::truncated;
        if ((err = parse_rdata(m, q, rdlen, r)) != dns_error::none) return err;
        *off = q + rdlen;
    }
    return dns_error::none;
}

} // namespace

bool dns_name_char_ok(uint8_t c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    return !strchr(".;()\"\\#$@", c);
}

const char* dns_error_text(dns_error e) {
    switch (e) {
    case dns_error::none: return "ok";
    case dns_error::short_header: return "shorter than a header";
    case dns_error::truncated: return "ends before its counts";
    case dns_error::bad_label: return "bad label";
    case dns_error::name_too_long: return "name too long";
    case dns_error::pointer_loop: return "compression pointer not backwards";
    case dns_error::bad_char: return "character not allowed in a name";
    case dns_error::bad_rdata: return "bad record data";
    case dns_error::no_memory: return "out of memory";
    }
    return "?";
}

int dns_decode_name(std::span<const uint8_t> m, unsigned off, char* text, unsigned len, dns_error* err) {
    unsigned out = 0, wire = 1, pos = off;
    int end = -1;                  // past the name where it was met, once a pointer is followed
    // A pointer must point before the start of the labels it ends (what it
    // names was written earlier), so each jump lands further towards the
    // start of the message and the walk cannot loop.
    unsigned limit = off;
    for (;;) {
        if (pos >= m.size()) { *err = dns_error::truncated; return -1; }
        unsigned n = m[pos];
        if ((n & 0xc0) == 0xc0) {
            if (pos + 1 >= m.size()) { *err = dns_error::truncated; return -1; }
            unsigned target = (n & 0x3f) << 8 | m[pos + 1];
            if (target >= limit) { *err = dns_error::pointer_loop; return -1; }
            if (end < 0) end = int(pos + 2);
            pos = limit = target;
            continue;
        }
        if (n & 0xc0) { *err = dns_error::bad_label; return -1; }
        if (n == 0) break;
        if (pos + 1 + n > m.size()) { *err = dns_error::truncated; return -1; }
        wire += n + 1;
        if (wire > DNS_NAME_MAX || out + n + 2 > len) { *err = dns_error::name_too_long; return -1; }
        for (unsigned i = 0; i < n; i++) {
            uint8_t c = m[pos + 1 + i];
            if (!dns_name_char_ok(c)) { *err = dns_error::bad_char; return -1; }
            text[out++] = char(c);
        }
        text[out++] = '.';
        pos += 1 + n;
    }
    if (out == 0) text[out++] = '.';
    text[out] = '\0';
    return end >= 0 ? end : int(pos + 1);
}

dns_error dns_parse(std::span<const uint8_t> m, dns_msg* out) {
    *out = dns_msg{};
    if (m.size() < DNS_HDR_LEN) return dns_error::short_header;
    out->id = get16(m, 0);
    uint16_t flags = get16(m, 2);
    out->qr = flags >> 15 & 1;
    out->opcode = flags >> 11 & 0xf;
    out->aa = (flags & 0x0400) != 0;
    out->tc = (flags & 0x0200) != 0;
    out->rd = (flags & 0x0100) != 0;
    out->ra = (flags & 0x0080) != 0;
    out->rcode = flags & 0xf;
    out->qdcount = get16(m, 4);
    out->ancount = get16(m, 6);
    out->nscount = get16(m, 8);
    out->arcount = get16(m, 10);
    unsigned off = DNS_HDR_LEN;
    dns_error e = parse_section(m, &off, out->qdcount, RR_QUESTION, &out->questions);
    if (e == dns_error::none) e = parse_section(m, &off, out->ancount, RR_ANSWER, &out->answers);
    if (e == dns_error::none) e = parse_section(m, &off, out->nscount, RR_AUTHORITY, &out->authority);
    if (e == dns_error::none) e = parse_section(m, &off, out->arcount, RR_ADDITIONAL, &out->additional);
    if (e != dns_error::none) dns_msg_free(out);
    return e;
}

void dns_msg_free(dns_msg* m) {
    rr_free_list(m->questions);
    rr_free_list(m->answers);
    rr_free_list(m->authority);
    rr_free_list(m->additional);
    m->questions = m->answers = m->authority = m->additional = nullptr;
}

int dns_build_query(uint8_t* buf, unsigned len, uint16_t id, const char* name, uint16_t type,
                    uint16_t rclass) {
    if (!name || len < DNS_HDR_LEN + 5) return -1;
    memset(buf, 0, DNS_HDR_LEN);
    buf[0] = uint8_t(id >> 8);
    buf[1] = uint8_t(id);
    buf[2] = 0x01;                 // standard query, recursion desired
    buf[5] = 1;                    // one question
    unsigned p = DNS_HDR_LEN, wire = 1;
    const char* s = name;
    if (s[0] == '.' && s[1] == '\0') s++;
    while (*s) {
        const char* dot = strchr(s, '.');
        unsigned n = dot ? unsigned(dot - s) : unsigned(strlen(s));
        if (n == 0 || n > DNS_LABEL_MAX) return -1;
        wire += n + 1;
        if (wire > DNS_NAME_MAX || p + 1 + n + 5 > len) return -1;
        buf[p++] = uint8_t(n);
        memcpy(buf + p, s, n);
        p += n;
        s += n;
        if (*s == '.') s++;
    }
    buf[p++] = 0;
    buf[p++] = uint8_t(type >> 8);
    buf[p++] = uint8_t(type);
    buf[p++] = uint8_t(rclass >> 8);
    buf[p++] = uint8_t(rclass);
    return int(p);
}

} // namespace drx
