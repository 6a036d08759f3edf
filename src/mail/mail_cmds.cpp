// The mail store inside drx: start-up upkeep of the indexes and locks, and
// the console commands "index" and "rewrite".
#include "console/commands.h"
#include "console/general.h"
#include "console/startup.h"
#include "kernel/hooks.h"
#include "kernel/proc.h"
#include "kernel/services.h"
#include "mail/mail_lock.h"
#include "mail/mail_store.h"
#include "mail/rewrite.h"
#include "sockets/socket.h"

namespace drx {

namespace {

// A build reads the whole area; yielding after each line keeps the node
// answering meanwhile.  The area lock keeps other writers out.
void yield_line(void*) { proc_yield(); }

} // namespace

spool_config mail_spool() {
    return spool_config{paths.Mailspool ? paths.Mailspool : "", paths.Arealist ? paths.Arealist : ""};
}

build_options mail_build_options() {
    build_options o;
    o.yield = yield_line;
    return o;
}

namespace {

void update_indexes(int rebuild_all) {
    int failed = index_rebuild_all(mail_spool(), "", rebuild_all != 0, mail_build_options());
    if (failed > 0) log_event(-1, "index rebuild failed for %d area%s", failed, failed == 1 ? "" : "s");
}

} // namespace

void mail_init() {
    // The mailbox will own the indexes' upkeep; until it is built the store
    // keeps them up to date itself.
    if (!services.mbox_update_indexes) services.mbox_update_indexes = update_indexes;
}

void mail_remove_stale_locks() {
    // A lock left over from before the start belongs to a writer that died
    // holding it; its area's index is rebuilt as the lock goes.
    int n = locks_clear_rebuild(mail_spool(), mail_build_options());
    if (n > 0) log_event(-1, "removed %d stale mail lock%s", n, n == 1 ? "" : "s");
}

int cmd_index(int argc, char** argv, void*) {
    spool_config cfg = mail_spool();
    build_options o = mail_build_options();
    int rc = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "*") {
            if (index_rebuild_all(cfg, "", true, o) != 0) rc = 1;
            return rc;
        }
        std::string area = area_normalise(argv[i]);
        if (area.empty() || area_lock(cfg, area) != 0) {
            out_printf("Can not lock '%s/%s.txt'!\n", cfg.mailspool.c_str(), area.c_str());
            rc = 1;
            continue;
        }
        if (index_build(cfg, area, o) != 0) {
            out_printf("Error writing index file for %s\n", area.c_str());
            rc = 1;
        }
        area_unlock(cfg, area);
    }
    return rc;
}

int cmd_rewrite(int, char** argv, void*) {
    auto to = rewrite_address(paths.Rewritefile ? paths.Rewritefile : "", argv[1], host_name ? host_name : "");
    out_printf("to: %s\n", to ? to->c_str() : argv[1]);
    return 0;
}

} // namespace drx
