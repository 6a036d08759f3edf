// Resource records: the one record shape used for questions, answers, cache
// entries and lines of the domain file, with the type table, the helpers
// that make, copy and free them, and the rule by which a question matches.
#pragma once
#include <cstdint>
#include "inet/ip_addr.h"

namespace drx {

enum : uint16_t {
    T_NONE = 0, T_A = 1, T_NS = 2, T_MD = 3, T_MF = 4, T_CNAME = 5, T_SOA = 6, T_MB = 7,
    T_MG = 8, T_MR = 9, T_NULL = 10, T_WKS = 11, T_PTR = 12, T_HINFO = 13, T_MINFO = 14,
    T_MX = 15, T_TXT = 16
};
constexpr uint16_t T_LAST = T_TXT;
constexpr uint16_t C_IN = 1;

// Where a record came from.
enum : uint8_t {
    RR_FILE = 1, RR_QUESTION = 4, RR_ANSWER = 5, RR_AUTHORITY = 6, RR_ADDITIONAL = 7,
    RR_LOCAL_QUESTION = 8, RR_INVERSE_QUESTION = 9
};

constexpr int32_t TTL_NONE = INT32_MIN;   // never ages; written without a TTL

extern const char* const rr_type_names[T_LAST + 1];

struct rr_data {
    ip_addr addr = 0;                // A
    char* name = nullptr;            // the one text; SOA mname; HINFO cpu; MX exchange
    char* name2 = nullptr;           // SOA rname; HINFO os
    uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;   // SOA
    uint16_t preference = 0;         // MX
};

struct domain_rr {
    domain_rr* prev = nullptr;
    domain_rr* next = nullptr;
    uint8_t source = 0;
    char* comment = nullptr;         // directive text of a domain file line
    char* name = nullptr;            // owner name
    char* origin = nullptr;          // "$origin" in force where it was read
    int32_t ttl = 0;
    uint16_t rclass = 0;
    uint16_t type = T_NONE;
    uint16_t rdlength = 0;           // 0: no data
    rr_data data;
};

// Does the type carry one text as its data?
bool rr_type_one_text(uint16_t type);

// A new record on the heap; texts are copied.  data may be null (no data);
// rdlength is then derived from the data as the record's type gives it.
domain_rr* rr_create(uint8_t source, const char* name, uint16_t rclass, uint16_t type,
                     int32_t ttl, const rr_data* data);
domain_rr* rr_copy(const domain_rr* r);            // deep copy of one record
domain_rr* rr_copy_list(const domain_rr* list);    // deep copy of a list
void rr_free(domain_rr* r);                        // one record, unlinked by the caller
void rr_free_list(domain_rr* list);
void rr_set_rdlength(domain_rr* r);                // from the data present
void rr_append(domain_rr** head, domain_rr* r);    // r (may be a list) at the tail
domain_rr* rr_unlink(domain_rr** head, domain_rr* r);
int rr_count(const domain_rr* list);

// Does the record r answer the question q?  Does any question of the list?
bool rr_match(const domain_rr* q, const domain_rr* r);
bool rr_match_any(const domain_rr* questions, const domain_rr* r);

// The type name, "" for 0; null above the table.
const char* rr_type_name(uint16_t type);

} // namespace drx
