// The domain resolver: host names to addresses and back, mail exchangers
// and mailboxes, from three sources in this order: the memory cache, the
// domain file, and DNS servers over UDP.  Everything a server answers is
// cached; the "domain update" process later merges it into the file.
#pragma once
#include <cstdint>
#include "domain/domain_rr.h"
#include "inet/ip_addr.h"

namespace drx {

struct proc;

// Settings of the "domain" command.
struct domain_settings {
    int16_t cache_size = 20;     // records beyond the matches a cache search keeps
    int16_t cache_wait = 300;    // seconds from the last stored reply to the file update
    int16_t cache_clean = 0;     // the update drops expired records
    int16_t retry = 2;           // extra passes over the servers; <= 0 forever
    int32_t maxwait = 60;        // cap of a server's timeout, seconds
    int16_t update = 1;          // start the update process after replies
    int16_t subnet = 1;          // off: x.y.z.0 and x.y.z.255 get no name
    int16_t translate = 0;       // addresses shown as names
    int16_t verbose = 0;         // names shown keep their domain
    int16_t trace = 0;           // print queries and replies
};
extern domain_settings dom;
extern char* domain_suffix;      // ends with "."; null when unset
extern unsigned domain_suffix_len;

// What the resolver needs of the node around it, given by domain_init; the
// unit tests fill it themselves.
struct domain_host {
    const char* dfile = nullptr;            // host path of the domain file
    const int* startup_done = nullptr;      // servers are asked only once set
    const int* shutting_down = nullptr;
    void (*log)(const char* text) = nullptr;
    int (*trace_socket)() = nullptr;        // where the server trace goes (-1 none)
};
extern domain_host dom_host;
bool dom_startup_done();
bool dom_shutting_down();

// Lookups.  The rest of the node reaches the first four through the entry
// points resolve, resolve_name, resolve_mail_hosts and resolve_mailbox,
// which domain_init points here.
ip_addr domain_resolve(const char* name);                 // 0 when unknown
char* domain_resolve_name(ip_addr addr, int strip);       // heap text or null; caller frees (mem_free)
// inet_ntoa's name under "domain translate": never waits (see resolver.cpp).
const char* domain_addr_name(ip_addr addr);
void domain_translate_reset();                            // forget the addresses that had no name
ip_addr domain_resolve_mail_hosts(const char* name);      // preferred reachable exchanger, 0 none
domain_rr* domain_resolve_mailbox(const char* name);      // MB, MG, MR from cache and file only
char* domain_qualify(const char* name);            // heap text ending in "."
domain_rr* resolve_records(domain_rr* questions);  // caller frees the result
domain_rr* resolve_type(const char* name, uint16_t type, bool follow);

// The cache.
extern domain_rr* rr_cache;
extern uint32_t last_aging;
domain_rr* cache_search(const domain_rr* questions);
void cache_store(domain_rr* list);
void cache_insert(domain_rr* list);       // the whole list at the head, in its order
void cache_clear();
int cache_count();

// Servers.
struct dns_server {
    dns_server* prev = nullptr;
    dns_server* next = nullptr;
    ip_addr address = 0;
    uint32_t timeout = 0, srtt = 0, mdev = 0;       // milliseconds
    uint32_t queries = 0, responses = 0, timeouts = 0;
    uint32_t serial = 0;          // finds the record again after a wait
};
extern dns_server* server_list;
dns_server* dns_server_add(ip_addr addr, uint32_t timeout_ms);
int dns_server_drop(ip_addr addr);                 // 0, or -1 when none has it
void dns_server_clear();

// Ask the servers about the first question; what comes back is cached.
// Returns 0 after a reply, -1 when none came (or no server, or not yet
// started), 18 when the operator aborted.
int dns_query(const domain_rr* questions);

// The domain file.
extern int16_t dfile_readers;
extern int16_t dfile_writer;
extern uint32_t update_at;
extern proc* update_proc;
domain_rr* dfile_search(const domain_rr* questions);
void dfile_update(int, void*, void*);              // the "domain update" process
void dfile_schedule_update();                      // after a stored reply
// Learned records (those with a TTL) the update keeps in the file at most;
// the newest come first in the file, so the oldest are the ones dropped.
constexpr int DFILE_MAX_LEARNED = 4096;

// Output of one record in the file's line format.
int dfile_format_record(const domain_rr* r, char* buf, unsigned len);   // length, -1 too long
void dfile_write_record(int sock, const domain_rr* r);

void domain_init();                                // console start-up: fills the services
int cmd_domain(int argc, char** argv, void* p);    // the "domain" command
void domain_reset();                               // tests: empty cache, servers, settings

} // namespace drx
