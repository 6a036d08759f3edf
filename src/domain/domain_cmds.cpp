// The "domain" console command and its subcommands, and the resolver's
// start-up: what it takes from the console (paths, start-up state, the log)
// and the entry points through which the node reaches it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "console/cmd.h"
#include "console/commands.h"
#include "console/general.h"
#include "console/session.h"
#include "console/startup.h"
#include "domain/domain.h"
#include "kernel/mem.h"
#include "kernel/services.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "sockets/socket.h"

namespace drx {

namespace {

int dom_addserver(int argc, char** argv, void*) {
    ip_addr a = domain_resolve(argv[1]);
    if (a == 0) {
        out_printf("Resolver %s unknown\n", argv[1]);
        return 1;
    }
    long secs = argc > 2 ? strtol(argv[2], nullptr, 10) : 0;
    uint32_t timeout = secs > 0 ? uint32_t(secs) * 1000 : 0;
    if (!dns_server_add(a, timeout)) {
        out_printf("Out of memory\n");
        return 1;
    }
    return 0;
}

int dom_dropserver(int, char** argv, void*) {
    if (dns_server_drop(domain_resolve(argv[1])) != 0) {
        out_printf("Not found\n");
        return 1;
    }
    return 0;
}

int dom_list(int, char**, void*) {
    out_printf("Server address          srtt    mdev    timeout  queries responses timeouts\n");
    for (dns_server* sp = server_list; sp; sp = sp->next) {
        if (out_printf("%-20s%8lu%8lu%10lu%10lu%10lu%10lu\n", inet_ntoa(sp->address),
                       (unsigned long)sp->srtt, (unsigned long)sp->mdev, (unsigned long)sp->timeout,
                       (unsigned long)sp->queries, (unsigned long)sp->responses,
                       (unsigned long)sp->timeouts) < 0)
            break;
    }
    return 0;
}

int dom_look(int, char** argv, void*) {
    if (!paths.Dfile) return 1;
    return more_print(paths.Dfile, argv[1]);
}

int dom_maxwait(int argc, char** argv, void*) {
    return set_long(&dom.maxwait, "Server response timeout limit (sec)", argc, argv);
}
int dom_retry(int argc, char** argv, void*) { return set_int(&dom.retry, "server retries", argc, argv); }
int dom_subnet(int argc, char** argv, void*) {
    return set_bool(&dom.subnet, "Translate subnet and broadcast addresses", argc, argv);
}
int dom_trace(int argc, char** argv, void*) { return set_bool(&dom.trace, "server trace", argc, argv); }
int dom_translate(int argc, char** argv, void*) {
    domain_translate_reset();   // turning it on again retries the addresses that had no name
    return set_bool(&dom.translate, "Tranlslate IP address to host names", argc, argv);
}
int dom_update(int argc, char** argv, void*) { return set_bool(&dom.update, "update domain file", argc, argv); }
int dom_verbose(int argc, char** argv, void*) {
    return set_bool(&dom.verbose, "Verbose translation of host names", argc, argv);
}

int dom_suffix(int argc, char** argv, void*) {
    if (argc < 2) {
        if (domain_suffix) out_printf("%s\n", domain_suffix);
        else out_printf("No domain suffix defined.\n");
        return 0;
    }
    if (strcmp(argv[1], "none") == 0) {
        mem_free(domain_suffix);
        domain_suffix = nullptr;
        domain_suffix_len = 0;
        return 0;
    }
    size_t n = strlen(argv[1]);
    if (n == 0 || argv[1][n - 1] != '.') {
        out_printf(" %s is not a valid suffix.\n", argv[1]);
        return 1;
    }
    char* s = mem_strdup(argv[1]);
    if (!s) return 1;
    mem_free(domain_suffix);
    domain_suffix = s;
    domain_suffix_len = unsigned(n);
    return 0;
}

// ---- "domain cache" ----

int cache_clean_cmd(int argc, char** argv, void*) {
    return set_bool(&dom.cache_clean, "discard expired records", argc, argv);
}

int cache_dump_cmd(int, char**, void*) {
    cache_clear();
    return 0;
}

int cache_list_cmd(int, char**, void*) {
    rr_free_list(cache_search(nullptr));
    int s = current_proc ? current_proc->output : -1;
    for (domain_rr* r = rr_cache; r; r = r->next) dfile_write_record(s, r);
    return 0;
}

int cache_size_cmd(int argc, char** argv, void*) {
    int16_t v = dom.cache_size;
    int r = set_int(&v, "memory cache size", argc, argv);
    if (v > 0) {
        bool smaller = v < dom.cache_size;
        dom.cache_size = v;
        if (smaller) rr_free_list(cache_search(nullptr));
    }
    return r;
}

int cache_wait_cmd(int argc, char** argv, void*) {
    return set_int(&dom.cache_wait, "time before file update (seconds)", argc, argv);
}

constexpr cmd_entry cache_cmds[] = {
    {"clean", cache_clean_cmd, 0, 0, nullptr},
    {"dump", cache_dump_cmd, 0, 0, nullptr},
    {"list", cache_list_cmd, 0, 0, nullptr},
    {"size", cache_size_cmd, 0, 0, nullptr},
    {"wait", cache_wait_cmd, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int dom_cache(int argc, char** argv, void* p) { return subcmd_dispatch(cache_cmds, argc, argv, p); }

constexpr cmd_entry domain_cmds[] = {
    {"addserver", dom_addserver, 0, 2, "add <hostid>"},
    {"cache", dom_cache, 0, 0, nullptr},
    {"dropserver", dom_dropserver, 0, 2, "drop <hostid>"},
    {"list", dom_list, 0, 0, nullptr},
    {"look", dom_look, 512, 2, "look <search text>"},
    {"maxwait", dom_maxwait, 0, 0, nullptr},
    {"retry", dom_retry, 0, 0, nullptr},
    {"subnet", dom_subnet, 0, 0, nullptr},
    {"suffix", dom_suffix, 0, 0, nullptr},
    {"trace", dom_trace, 0, 0, nullptr},
    {"translate", dom_translate, 0, 0, nullptr},
    {"update", dom_update, 0, 0, nullptr},
    {"verbose", dom_verbose, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// ---- test-only lookups ----
//
// "domain test ..." exists only when the environment variable
// DRX_TEST_DOMAIN is set: the node has no operator command that shows a
// lookup's result, and the integration tests and the benchmark need one.
//
//   domain test a|ptr|mx|mb <name>      one lookup in a process of its own
//   domain test bench <count> <format> [processes]
//                                       count lookups by that many processes
//                                       at once (default one per name), names
//                                       from the format with the index
//                                       (h%d.x.test)

struct bench_state {
    int count = 0, next = 0, done = 0, resolved = 0, workers = 0;
    char format[128] = "";
    uint32_t t0 = 0;
};
bench_state bench;

void test_lookup_proc(int, void* p1, void*) {
    char** v = static_cast<char**>(p1);
    const char* kind = v[0];
    const char* name = v[1];
    if (strcmp(kind, "a") == 0) {
        ip_addr a = domain_resolve(name);
        out_printf("lookup %s a %s\n", name, a ? inet_ntoa(a) : "unknown");
    } else if (strcmp(kind, "ptr") == 0) {
        char* n = domain_resolve_name(inet_aton(name), 0);
        out_printf("lookup %s ptr %s\n", name, n ? n : "unknown");
        mem_free(n);
    } else if (strcmp(kind, "mx") == 0) {
        ip_addr a = domain_resolve_mail_hosts(name);
        out_printf("lookup %s mx %s\n", name, a ? inet_ntoa(a) : "unknown");
    } else if (strcmp(kind, "mb") == 0) {
        domain_rr* r = domain_resolve_mailbox(name);
        out_printf("lookup %s mb %d\n", name, rr_count(r));
        for (domain_rr* p = r; p; p = p->next) dfile_write_record(current_proc->output, p);
        rr_free_list(r);
    }
}

// Each worker takes the next name until none is left.
void bench_proc(int, void*, void*) {
    while (bench.next < bench.count) {
        char name[256];
        snprintf(name, sizeof name, bench.format, bench.next++);
        if (domain_resolve(name)) bench.resolved++;
        bench.done++;
    }
    if (--bench.workers == 0) {
        uint32_t ms = ms_clock() - bench.t0;
        out_printf("bench %d lookups %d resolved %lu ms\n", bench.done, bench.resolved, (unsigned long)ms);
    }
}

int dom_test(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "bench") == 0) {
        // The format must take the index and nothing else.
        const char* pct = strchr(argv[3], '%');
        if (!pct || strncmp(pct, "%d", 2) != 0 || strchr(pct + 2, '%') || strlen(argv[3]) >= sizeof bench.format) {
            out_printf("bench: the name format needs one %%d\n");
            return 1;
        }
        bench = bench_state{};
        bench.count = atoi(argv[2]);
        snprintf(bench.format, sizeof bench.format, "%s", argv[3]);
        int workers = argc > 4 ? atoi(argv[4]) : bench.count;
        if (workers < 1) workers = 1;
        if (workers > bench.count) workers = bench.count;
        bench.t0 = ms_clock();
        for (int i = 0; i < workers; i++)
            if (proc_create("dns bench", 512, bench_proc, 0, nullptr, nullptr, 0)) bench.workers++;
        return 0;
    }
    if (argc < 3) {
        out_printf("domain test a|ptr|mx|mb <name> | bench <count> <format> [processes]\n");
        return 1;
    }
    char** v = args_copy(2, argv + 1);
    if (!v || !proc_create("dns lookup", 1024, test_lookup_proc, 2, v, nullptr, 1)) return 1;
    return 0;
}

int command_session_output() {
    return command_session ? session_process_output(command_session) : -1;
}

void log_line(const char* text) { log_event(-1, "%s", text); }

} // namespace

int cmd_domain(int argc, char** argv, void* p) {
    if (argc >= 2 && strcmp(argv[1], "test") == 0 && getenv("DRX_TEST_DOMAIN"))
        return dom_test(argc - 1, argv + 1);
    return subcmd_dispatch(domain_cmds, argc, argv, p);
}

void domain_init() {
    dom_host.dfile = paths.Dfile;
    dom_host.startup_done = &startup_done;
    dom_host.shutting_down = &shutting_down;
    dom_host.log = log_line;
    dom_host.trace_socket = command_session_output;
    services.resolve = domain_resolve;
    services.resolve_name = domain_resolve_name;
    services.resolve_mail_hosts = domain_resolve_mail_hosts;
    services.resolve_mailbox = domain_resolve_mailbox;
    services.addr_name = domain_addr_name;
}

} // namespace drx
