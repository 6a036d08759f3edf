// The cache, the lookups built on it, and the names and addresses the rest
// of the node asks for.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include "domain/domain.h"
#include "inet/ip.h"
#include "kernel/mem.h"
#include "kernel/proc.h"

namespace drx {

domain_settings dom;
char* domain_suffix = nullptr;
unsigned domain_suffix_len = 0;
domain_host dom_host;

domain_rr* rr_cache = nullptr;
uint32_t last_aging = 0;

bool dom_startup_done() { return !dom_host.startup_done || *dom_host.startup_done; }
bool dom_shutting_down() { return dom_host.shutting_down && *dom_host.shutting_down; }

// ---- the cache ----

static uint32_t calendar_now() { return uint32_t(time(nullptr)); }

domain_rr* cache_search(const domain_rr* questions) {
    uint32_t now = calendar_now();
    // The first pass has nothing to age by (not the whole calendar).
    int32_t elapsed = last_aging ? int32_t(now - last_aging) : 0;
    if (elapsed < 0) elapsed = 0;            // the clock was set back: nothing grows
    last_aging = now;
    for (domain_rr* r = rr_cache; r; r = r->next) {
        if (r->ttl <= 0) continue;           // expired, or never ages
        r->ttl = elapsed >= r->ttl ? 0 : r->ttl - elapsed;
    }
    domain_rr* result = nullptr;
    int kept = 0;
    for (domain_rr* r = rr_cache; r;) {
        domain_rr* next = r->next;
        if (questions && rr_match_any(questions, r)) {
            rr_append(&result, rr_unlink(&rr_cache, r));
        } else if (++kept > dom.cache_size) {
            rr_free(rr_unlink(&rr_cache, r));
        }
        r = next;
    }
    return result;
}

void cache_insert(domain_rr* list) {
    if (!list) return;
    domain_rr* tail = list;
    while (tail->next) tail = tail->next;
    tail->next = rr_cache;
    if (rr_cache) rr_cache->prev = tail;
    list->prev = nullptr;
    rr_cache = list;
}

void cache_store(domain_rr* list) {
    if (!list) return;
    for (domain_rr* r = rr_cache; r;) {
        domain_rr* next = r->next;
        if (rr_match_any(list, r)) rr_free(rr_unlink(&rr_cache, r));
        r = next;
    }
    cache_insert(list);
}

void cache_clear() {
    rr_free_list(rr_cache);
    rr_cache = nullptr;
}

int cache_count() { return rr_count(rr_cache); }

// ---- lookups ----

static bool has_expired(const domain_rr* list) {
    for (; list; list = list->next)
        if (list->ttl == 0) return true;
    return false;
}

domain_rr* resolve_records(domain_rr* questions) {
    domain_rr* r = cache_search(questions);
    if (!r) r = dfile_search(questions);
    if (r && !has_expired(r)) {
        cache_insert(rr_copy_list(r));
        return r;
    }
    // Expired records go back and stay usable if no server answers.
    cache_insert(r);
    dns_query(questions);
    r = cache_search(questions);
    cache_insert(rr_copy_list(r));
    return r;
}

static bool numeric_name(const char* s) {
    if (!*s) return false;
    for (; *s; s++)
        if (!(isdigit(uint8_t(*s)) || *s == '.' || *s == '[' || *s == ']')) return false;
    return true;
}

static ip_addr numeric_value(const char* s) {
    // inet_aton skips what is not a digit in front of a part: "[44.1.2.3]".
    return inet_aton(s);
}

char* domain_qualify(const char* name) {
    if (!name) return nullptr;
    if (numeric_name(name)) return mem_strdup(inet_ntoa_numeric(numeric_value(name)));
    size_t n = strlen(name);
    bool complete = false;
    if (const char* dot = strrchr(name, '.')) {
        const char* last = dot + 1;
        size_t k = strlen(last);
        complete = k <= 4;
        for (const char* p = last; *p; p++)
            if (isdigit(uint8_t(*p))) complete = false;
    }
    size_t cap = n + (domain_suffix ? domain_suffix_len + 1 : 0) + 2;
    char* q = static_cast<char*>(mem_alloc(cap));
    if (!q) return nullptr;
    memcpy(q, name, n + 1);
    if (domain_suffix && !complete) {
        q[n++] = '.';
        memcpy(q + n, domain_suffix, domain_suffix_len + 1);
        n += domain_suffix_len;
    }
    if (n == 0 || q[n - 1] != '.') {
        q[n++] = '.';
        q[n] = '\0';
    }
    return q;
}

domain_rr* resolve_type(const char* name, uint16_t type, bool follow) {
    char* qn = domain_qualify(name);
    if (!qn) return nullptr;
    domain_rr* q = rr_create(RR_LOCAL_QUESTION, qn, C_IN, type, TTL_NONE, nullptr);
    mem_free(qn);
    if (!q) return nullptr;
    domain_rr* r = nullptr;
    // An alias chain is followed for at most 10 steps, so a loop of
    // CNAME records ends.
    for (int attempt = 0; attempt < (follow ? 10 : 1); attempt++) {
        rr_free_list(r);
        r = resolve_records(q);
        if (!follow || !r || r->type == type) goto done;
        if (!r->data.name) goto done;       // an alias without a target
        mem_free(q->name);
        q->name = mem_strdup(r->data.name);
    }
    rr_free_list(r);
    r = nullptr;
done:
    rr_free(q);
    return r;
}

ip_addr domain_resolve(const char* name) {
    if (!name) return 0;
    if (numeric_name(name)) return numeric_value(name);
    domain_rr* r = resolve_type(name, T_A, true);
    ip_addr result = r && r->rdlength ? r->data.addr : 0;
    if (r && r->next) {
        int32_t best = 65535;
        for (domain_rr* p = r; p; p = p->next) {
            if (!p->rdlength || p->type != T_A) continue;
            route_entry* rt = route_find(p->data.addr);
            if (!rt) continue;
            if (int32_t(rt->metric) <= best) {
                best = int32_t(rt->metric);
                result = p->data.addr;
            }
        }
    }
    rr_free_list(r);
    return result;
}

// What the cache and the domain file know, without asking a server.
static domain_rr* known_records(domain_rr* questions) {
    domain_rr* r = cache_search(questions);
    if (!r) r = dfile_search(questions);
    cache_insert(rr_copy_list(r));
    return r;
}

static char* name_of(ip_addr a, int strip, bool may_ask) {
    if (!dom.subnet && ((a & 0xff) == 0 || (a & 0xff) == 0xff)) return nullptr;
    char ptr[40];
    snprintf(ptr, sizeof ptr, "%u.%u.%u.%u.IN-ADDR.ARPA.", unsigned(a & 0xff), unsigned(a >> 8 & 0xff),
             unsigned(a >> 16 & 0xff), unsigned(a >> 24));
    domain_rr* q = rr_create(RR_LOCAL_QUESTION, ptr, C_IN, T_PTR, TTL_NONE, nullptr);
    rr_data d;
    d.addr = a;
    domain_rr* inv = rr_create(RR_INVERSE_QUESTION, nullptr, C_IN, T_A, TTL_NONE, &d);
    if (!q || !inv) {
        rr_free(q);
        rr_free(inv);
        return nullptr;
    }
    rr_append(&q, inv);
    domain_rr* r = may_ask ? resolve_records(q) : known_records(q);
    rr_free_list(q);
    char* name = nullptr;
    for (domain_rr* p = r; p && !name; p = p->next) {
        if (!p->rdlength) continue;
        if (p->type == T_A) name = mem_strdup(p->name);
        else if (p->type == T_PTR) name = mem_strdup(p->data.name);
    }
    rr_free_list(r);
    if (!name) return nullptr;
    if (strip) {
        char* cut = domain_suffix ? strstr(name, domain_suffix) : nullptr;
        if (domain_suffix) {
            if (cut) *cut = '\0';
        } else if (char* dot = strchr(name, '.')) {
            dot[1] = '\0';
        }
    }
    size_t n = strlen(name);
    if (n && name[n - 1] == '.') name[n - 1] = '\0';
    return name;
}

char* domain_resolve_name(ip_addr a, int strip) { return name_of(a, strip, true); }

// "domain translate": the traces and listings that show addresses run on
// the receive path or inside a command and cannot wait for a server.  So a
// name comes from the cache and the domain file only; an address they do not
// know is looked up by one background process at a time, and its name shows
// from then on.  Addresses that found no name are not tried again for a
// minute, or a trace of a busy link would keep re-reading the domain file.
namespace {
struct name_miss {
    ip_addr addr;
    uint32_t when;
};
name_miss misses[16];
unsigned miss_next;
ip_addr lookup_addr;        // the one being looked up in the background, 0 none
bool in_addr_name;          // a trace inside the lookup itself shows numbers

bool missed_lately(ip_addr a, uint32_t now) {
    for (const name_miss& m : misses)
        if (m.addr == a && now - m.when < 60) return true;
    return false;
}

void background_lookup(int, void*, void*) {
    ip_addr a = lookup_addr;
    char* name = name_of(a, 1, true);   // what the server says is cached
    if (!name) {
        misses[miss_next++ % 16] = {a, calendar_now()};
    }
    mem_free(name);
    lookup_addr = 0;
}
} // namespace

const char* domain_addr_name(ip_addr a) {
    if (!dom.translate || in_addr_name || a == 0) return nullptr;
    uint32_t now = calendar_now();
    if (missed_lately(a, now)) return nullptr;
    static char buf[64];
    in_addr_name = true;
    char* name = name_of(a, !dom.verbose, false);
    in_addr_name = false;
    if (name) {
        snprintf(buf, sizeof buf, "%s", name);
        mem_free(name);
        return buf;
    }
    if (!lookup_addr && server_list && dom_startup_done() && !dom_shutting_down()) {
        lookup_addr = a;
        if (!proc_create("domain translate", 1024, background_lookup, 0, nullptr, nullptr, 0)) lookup_addr = 0;
    } else if (!server_list) {
        misses[miss_next++ % 16] = {a, now};
    }
    return nullptr;
}

void domain_translate_reset() {
    for (name_miss& m : misses) m = {0, 0};
    miss_next = 0;
}

ip_addr domain_resolve_mail_hosts(const char* name) {
    if (!name) return 0;
    char* cur = nullptr;
    if (numeric_name(name)) {
        cur = domain_resolve_name(numeric_value(name), 0);
        if (!cur) return 0;
    } else {
        cur = mem_strdup(name);
        if (!cur) return 0;
    }
    ip_addr result = 0;
    for (;;) {
        uint32_t best = 65535;
        domain_rr* r = resolve_type(cur, T_MX, true);
        for (domain_rr* p = r; p; p = p->next) {
            if (!p->rdlength || p->type != T_MX || p->data.preference > best) continue;
            ip_addr a = domain_resolve(p->data.name);
            if (a) {
                result = a;
                best = p->data.preference;
            }
        }
        rr_free_list(r);
        if (result) break;
        // The first label becomes "*": a.b.c. -> *.b.c. -> *.c. -> *.
        const char* base = cur[0] == '*' && cur[1] == '.' ? cur + 2 : cur;
        const char* dot = strchr(base, '.');
        if (!dot) break;
        size_t rest = strlen(dot);
        char* next = static_cast<char*>(mem_alloc(rest + 2));
        if (!next) break;
        next[0] = '*';
        memcpy(next + 1, dot, rest + 1);
        mem_free(cur);
        cur = next;
    }
    mem_free(cur);
    return result;
}

domain_rr* domain_resolve_mailbox(const char* name) {
    if (!name) return nullptr;
    domain_rr* q = nullptr;
    for (uint16_t t : {T_MB, T_MG, T_MR}) rr_append(&q, rr_create(RR_LOCAL_QUESTION, name, C_IN, t, TTL_NONE, nullptr));
    domain_rr* r = cache_search(q);
    if (!r) r = dfile_search(q);
    rr_free_list(q);
    if (domain_suffix) {
        for (domain_rr* p = r; p; p = p->next) {
            size_t n = p->name ? strlen(p->name) : 0;
            if (!p->name || (n && p->name[n - 1] == '.')) continue;
            char* full = static_cast<char*>(mem_alloc(n + domain_suffix_len + 2));
            if (!full) continue;
            snprintf(full, n + domain_suffix_len + 2, "%s.%s", p->name, domain_suffix);
            mem_free(p->name);
            p->name = full;
        }
    }
    cache_insert(rr_copy_list(r));
    return r;
}

} // namespace drx

namespace drx {

void domain_reset() {
    domain_translate_reset();
    cache_clear();
    dns_server_clear();
    dom = domain_settings{};
    mem_free(domain_suffix);
    domain_suffix = nullptr;
    domain_suffix_len = 0;
    last_aging = 0;
    update_at = 0;
}

} // namespace drx
