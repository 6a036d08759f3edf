#include "domain/domain_rr.h"

#include <cstring>
#include <strings.h>
#include "domain/domain.h"
#include "kernel/mem.h"

namespace drx {

const char* const rr_type_names[T_LAST + 1] = {
    "", "A", "NS", "MD", "MF", "CNAME", "SOA", "MB", "MG", "MR", "NULL", "WKS", "PTR",
    "HINFO", "MINFO", "MX", "TXT",
};

const char* rr_type_name(uint16_t type) { return type <= T_LAST ? rr_type_names[type] : nullptr; }

bool rr_type_one_text(uint16_t type) {
    switch (type) {
    case T_NS: case T_CNAME: case T_MB: case T_MG: case T_MR: case T_PTR: case T_TXT: return true;
    default: return false;
    }
}

static size_t len0(const char* s) { return s ? strlen(s) : 0; }

void rr_set_rdlength(domain_rr* r) {
    const rr_data& d = r->data;
    size_t n = 0;
    switch (r->type) {
    case T_A: n = 4; break;
    case T_SOA: n = d.name && d.name2 ? len0(d.name) + len0(d.name2) + 20 : 0; break;
    case T_HINFO: n = d.name && d.name2 ? len0(d.name) + len0(d.name2) : 0; break;
    case T_MX: n = d.name ? 2 + len0(d.name) : 0; break;
    default: n = rr_type_one_text(r->type) && d.name ? len0(d.name) : 0; break;
    }
    r->rdlength = uint16_t(n > 0xffff ? 0xffff : n);
}

domain_rr* rr_create(uint8_t source, const char* name, uint16_t rclass, uint16_t type, int32_t ttl,
                     const rr_data* data) {
    domain_rr* r = mem_new<domain_rr>();
    if (!r) return nullptr;
    r->source = source;
    r->name = mem_strdup(name);
    r->rclass = rclass;
    r->type = type;
    r->ttl = ttl;
    if (data) {
        r->data = *data;
        r->data.name = mem_strdup(data->name);
        r->data.name2 = mem_strdup(data->name2);
        rr_set_rdlength(r);
    }
    return r;
}

domain_rr* rr_copy(const domain_rr* s) {
    domain_rr* r = mem_new<domain_rr>();
    if (!r) return nullptr;
    *r = *s;
    r->prev = r->next = nullptr;
    r->comment = mem_strdup(s->comment);
    r->name = mem_strdup(s->name);
    r->origin = mem_strdup(s->origin);
    r->data.name = mem_strdup(s->data.name);
    r->data.name2 = mem_strdup(s->data.name2);
    return r;
}

domain_rr* rr_copy_list(const domain_rr* list) {
    domain_rr* head = nullptr;
    for (const domain_rr* s = list; s; s = s->next)
        if (domain_rr* r = rr_copy(s)) rr_append(&head, r);
    return head;
}

void rr_free(domain_rr* r) {
    if (!r) return;
    mem_free(r->comment);
    mem_free(r->name);
    mem_free(r->origin);
    mem_free(r->data.name);
    mem_free(r->data.name2);
    mem_delete(r);
}

void rr_free_list(domain_rr* list) {
    while (list) {
        domain_rr* n = list->next;
        rr_free(list);
        list = n;
    }
}

void rr_append(domain_rr** head, domain_rr* r) {
    if (!r) return;
    if (!*head) {
        *head = r;
        r->prev = nullptr;
        return;
    }
    domain_rr* t = *head;
    while (t->next) t = t->next;
    t->next = r;
    r->prev = t;
}

domain_rr* rr_unlink(domain_rr** head, domain_rr* r) {
    if (r->prev) r->prev->next = r->next;
    else *head = r->next;
    if (r->next) r->next->prev = r->prev;
    r->prev = r->next = nullptr;
    return r;
}

int rr_count(const domain_rr* list) {
    int n = 0;
    for (; list; list = list->next) n++;
    return n;
}

static bool same_text(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

bool rr_match(const domain_rr* q, const domain_rr* r) {
    if (q->rclass != r->rclass) return false;
    bool local = q->source == RR_LOCAL_QUESTION;
    if (q->type != r->type && !(local && (r->type == T_CNAME || r->type == T_PTR))) return false;
    if (q->source != RR_INVERSE_QUESTION) {
        if (!q->name || !r->name) return false;
        if (strcasecmp(q->name, r->name) != 0) {
            // "host.suffix." asked, "host" recorded: the file may hold
            // names relative to the default domain.
            if (!domain_suffix) return false;
            size_t rn = strlen(r->name);
            if (strlen(q->name) != rn + 1 + domain_suffix_len || q->name[rn] != '.' ||
                strncasecmp(q->name, r->name, rn) != 0)
                return false;
            if (r->rdlength == 0) return true;
        }
    }
    if (local) return true;
    if (q->rdlength == 0) return false;
    if (q->source != RR_INVERSE_QUESTION && r->ttl == 0) return true;
    const rr_data &a = q->data, &b = r->data;
    switch (r->type) {
    case T_A: return a.addr == b.addr;
    case T_NS: case T_CNAME: case T_MB: case T_MG: case T_MR: case T_PTR: case T_TXT:
        return same_text(a.name, b.name);
    case T_SOA: return a.serial == b.serial;
    case T_HINFO: return a.name && b.name && a.name2 && b.name2 && strcmp(a.name, b.name) == 0 &&
                         strcmp(a.name2, b.name2) == 0;
    case T_MX: return same_text(a.name, b.name);
    default: return false;
    }
}

bool rr_match_any(const domain_rr* questions, const domain_rr* r) {
    for (const domain_rr* q = questions; q; q = q->next)
        if (rr_match(q, r)) return true;
    return false;
}

} // namespace drx
