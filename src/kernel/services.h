// Upcalls from the lower layers to the services above them.  A lower layer
// may not include a service's headers, and the service may not be built at
// all, so each such call goes through this one record of function pointers.
// The owner fills its block from its own <subsystem>_init(), which console
// start-up calls before anything runs.  A null field means "not built": the
// caller does the harmless thing (no session, nobody counted, no name) and,
// where an operator would see it, says so.
//
// Only plain types and forward declarations here: the kernel sits below
// every other folder and includes none of them.
#pragma once
#include <cstdint>

namespace drx {

struct mbox_state;    // a mailbox user's session state (mailbox)
struct domain_rr;     // a resource record (domain)

// A mailbox user as the console's second status line shows it.
struct status_user {
    char name[16];
    int state;          // the mailbox session's state
    bool bbs_mode;      // session flag 0x0001
};

// An IPv4 address in host order, as inet's ip_addr.
using host_addr = uint32_t;

struct service_hooks {
    // --- mailbox ---
    // The mailbox session over an accepted connection's socket; it closes the
    // socket.  mode is the AX.25 link's who code, 0 for other connections.
    void (*mbox_session)(int s, int mode);
    int (*mbox_user_count)();                          // users logged in now
    int (*mbox_status_users)(status_user* out, int max); // fills out; returns the count
    int (*mbox_user_socket)(const char* name);         // socket of the user, -1 if none
    int (*mbox_user_sockets)(int* out, int max, int skip_bbs);  // users' sockets; the count
    int (*mbox_more_lines)(mbox_state* m);             // paging length, 0 = no paging
    int (*mbox_more_prompt)(mbox_state* m);            // 0 stop, 1 one more line, 2 a page
    void (*mbox_update_indexes)(int rebuild_all);      // bring mail area indexes up to date
    // For the finger server, printed on the caller's standard output: what
    // the mailbox knows of one user, and the list of users logged in now.
    void (*mbox_user_info)(const char* name);
    void (*mbox_users_list)();

    // --- mail transport ---
    void (*mail_forward_kick)();                       // start forwarding now
    int (*smtp_session_count)();                       // SMTP sessions, status line

    // --- ftp ---
    int (*ftp_session_count)();                        // FTP sessions, status line

    // --- resolver ---
    host_addr (*resolve)(const char* name);            // 0 when unknown
    char* (*resolve_name)(host_addr addr, int strip);  // nullptr when unknown; caller mem_frees
    // The preferred reachable mail exchanger of a domain, 0 when none.
    host_addr (*resolve_mail_hosts)(const char* name);
    // The MB, MG and MR records of a name, from the cache and the domain
    // file only; the caller frees the list with rr_free_list (domain).
    domain_rr* (*resolve_mailbox)(const char* name);
    // The name inet_ntoa shows for an address when the operator turned on
    // "domain translate"; nullptr shows the number.  Called from traces and
    // listings, so it never waits: it answers from what is already known
    // and looks the rest up in the background.  The text lives until the
    // next call.
    const char* (*addr_name)(host_addr addr);
};

extern service_hooks services;

} // namespace drx
