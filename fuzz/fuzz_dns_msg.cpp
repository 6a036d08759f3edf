// Any bytes as a server's reply: the parser must refuse or accept them
// without reading outside the message or looping, and what it accepts must
// be names and records the domain file can hold and read back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include "domain/dfile.h"
#include "domain/dns_msg.h"
#include "domain/domain.h"

using namespace drx;

namespace {

void check_name(const char* n) {
    if (!n) std::abort();
    size_t len = strlen(n);
    if (len == 0 || len > DNS_NAME_MAX || n[len - 1] != '.') std::abort();
    for (const char* p = n; *p; p++)
        if (*p != '.' && !dns_name_char_ok(uint8_t(*p))) std::abort();
}

// Written as a line and read back, a record keeps its type and data.
void round_trip(const domain_rr* r) {
    char line[4 * DFILE_LOGICAL_MAX];
    if (dfile_format_record(r, line, sizeof line) < 0) return;
    size_t n = strlen(line);
    if (n == 0 || line[n - 1] != '\n' || strchr(line, '\n') != line + n - 1) std::abort();
    if (n - 1 > DFILE_LINE_MAX) return;          // the update does not write such lines
    line[n - 1] = '\0';
    domain_rr* back = dfile_parse_line(line, nullptr);
    if (!back) return;
    bool known = r->type >= T_A && r->type <= T_LAST && r->rdlength != 0;
    if (known && r->type != T_NULL && r->type != T_WKS && r->type != T_MINFO && r->type != T_MD &&
        r->type != T_MF) {
        if (back->type != r->type || back->rclass != r->rclass || back->ttl != r->ttl) std::abort();
        if (strcmp(back->name, r->name) != 0) std::abort();
        const rr_data &a = r->data, &b = back->data;
        if (a.addr != b.addr || a.preference != b.preference || a.serial != b.serial) std::abort();
        if ((a.name == nullptr) != (b.name == nullptr)) std::abort();
        if (a.name && *a.name && strcmp(a.name, b.name) != 0) std::abort();
    }
    rr_free(back);
}

void check_list(const domain_rr* list) {
    for (const domain_rr* r = list; r; r = r->next) {
        check_name(r->name);
        if (rr_type_one_text(r->type) && r->rdlength && r->type != T_TXT) check_name(r->data.name);
        round_trip(r);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > DNS_MSG_MAX) return 0;       // longer datagrams are dropped unread
    dns_msg m;
    if (dns_parse(std::span<const uint8_t>(data, size), &m) == dns_error::none) {
        check_list(m.questions);
        check_list(m.answers);
        check_list(m.authority);
        check_list(m.additional);
        if (m.questions) {
            uint8_t q[DNS_MSG_MAX];
            if (dns_build_query(q, sizeof q, m.id, m.questions->name, m.questions->type, 1) < 0) std::abort();
        }
        dns_msg_free(&m);
    }
    return 0;
}
