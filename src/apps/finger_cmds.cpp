// Finger both ways, and the console commands.  The server answers from the
// finger directory, the finger database, the mailbox and a fixed set of
// status listings run through the console's command table; nothing else of
// the node is reachable through it.
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "access/files.h"
#include "access/paths.h"
#include "apps/finger.h"
#include "apps/finger_proto.h"
#include "console/cmd.h"
#include "console/general.h"
#include "console/session.h"
#include "console/startup.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/services.h"
#include "sockets/socket.h"

namespace drx {

namespace {

constexpr ip_addr LOOPBACK = 0x7f000001;

// Copy the reply to the screen until the server closes.  What is already
// there is shown before each wait, so a slow server's lines appear as they
// come.
void copy_reply(int s) {
    for (;;) {
        usock* u = sock_lookup(s);
        if (!u) return;
        if (!u->ibuf && sock_queued(s, 0) <= 0 && current_proc->output >= 0) sock_flush(current_proc->output);
        int c = sock_getc_eol(s);
        if (c < 0) break;
        if (finger_reply_byte_ok(c)) out_putc(c);
    }
    if (current_proc->output >= 0) sock_flush(current_proc->output);
}

// False when no socket could be made: no later query could do better.
bool finger_one(session* sp, const char* arg) {
    char user[128], host[128];
    ip_addr addr;
    if (finger_split_target(arg, user, sizeof user, host, sizeof host)) {
        out_printf("%s@%s -- ", user, host);
        out_printf("Resolving %s... ", host);
        session_flush();
        addr = resolve(host);
        if (addr == 0) {
            out_printf("Host %s unknown\n", host);
            return true;
        }
    } else {
        out_printf("%s@localhost -- ", user);
        addr = LOOPBACK;
    }
    sockaddr_in sa{};
    sa.family = AF_INET;
    sa.port = uint16_t(FINGER_PORT);
    sa.addr = addr;
    out_printf("trying %s", sockaddr_text(reinterpret_cast<sockaddr*>(&sa)));
    session_flush();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        out_printf("Can't create socket\n");
        return false;
    }
    sp->net_socket = s;
    sock_set_mode(s, 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), SOCKADDR_LEN) < 0) {
        const char* why = sock_error_text(s);
        out_printf(" -- Connect failed: %s\n", why ? why : "");
    } else {
        out_printf("\n");
        sock_printf(s, "%s\n", user);
        sock_flush(s);
        if (current_proc->output >= 0) sock_flush(current_proc->output);
        copy_reply(s);
    }
    sp->net_socket = -1;
    sock_close(s);
    return true;
}

} // namespace

int finger_client(int argc, char** argv) {
    if (!from_console()) return 0;
    session* sp = session_create(argv[1], SESS_FINGER, 0);
    if (!sp) {
        out_printf("Too many sessions\n");
        wait_key(nullptr, 0);
        return 1;
    }
    sp->line_mode = 0;
    sp->echo = 0;
    sp->flow_mode = 1;
    for (int i = 1; i < argc; i++)
        if (!finger_one(sp, argv[i])) break;
    wait_key(nullptr, 0);
    session_free(sp);
    return 0;
}

// ---- the server ----

int finger_start(uint16_t port) { return server_start(port, "FINGER Server", finger_handler, 1024); }
int finger_stop(uint16_t port) { return server_stop(port); }

namespace {

// The mailbox's part of an answer: nothing while the mailbox is not built.
void mailbox_user_info(const char* name) {
    if (services.mbox_user_info) services.mbox_user_info(name);
}
void mailbox_users_list() {
    if (services.mbox_users_list) services.mbox_users_list();
}

// Sends a text file line by line; false when it cannot be read.  Only a
// plain file is read: a FIFO would hold the server, a link could lead out
// of the directory.
bool send_file(int s, const char* path) {
    struct stat st {};
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    FILE* f = open_file_safe(path, "r");
    if (!f) return false;
    char line[256];
    while (fgets(line, sizeof line, f))
        if (sock_puts(s, line) < 0) break;
    fclose(f);
    return true;
}

bool send_db_line(int s, const char* name) {
    if (!paths.Fdbase) return false;
    struct stat st {};
    if (stat(paths.Fdbase, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    FILE* f = open_file_safe(paths.Fdbase, "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        if (finger_db_line_matches(line, name)) {
            size_t n = strlen(line);
            sock_puts(s, line);
            if (n == 0 || line[n - 1] != '\n') sock_puts(s, "\n");
            found = true;
        }
    }
    fclose(f);
    return found;
}

// The user's file: the directory and the name, which has no separator and
// no "..", so the result is always a file directly in the directory.  The
// prefix test is kept as a second guard, on a whole component ("/x/finger2"
// does not begin with the directory "/x/finger").
bool user_file(const char* dir, const char* name, char* out, size_t len) {
    size_t n = strlen(dir);
    while (n > 1 && dir[n - 1] == '/') n--;
    int k = snprintf(out, len, "%.*s/%s", int(n), dir, name);
    if (k < 0 || size_t(k) >= len) return false;
    return strncmp(out, dir, n) == 0 && out[n] == '/' && out[n + 1] != '\0' && !strchr(out + n + 1, '/');
}

void answer_user(int s, const char* name) {
    int out = current_proc->output;
    current_proc->output = s;
    mailbox_user_info(name);
    current_proc->output = out;

    const char* dir = paths.Fdir ? paths.Fdir : "";
    char path[PATH_MAX_LEN * 2];
    if (!finger_name_ok(name) || device_name(name) || !user_file(dir, name, path, sizeof path)) {
        sock_printf(s, "Invalid user name %s\n", name);
        return;
    }
    if (!send_file(s, path) && !send_db_line(s, name)) sock_printf(s, "No user info for %s\n", name);
}

void answer_list(int s) {
    const char* dir = paths.Fdir ? paths.Fdir : "";
    struct stat st {};
    FILE* list = nullptr;
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
        char pattern[PATH_MAX_LEN * 2];
        snprintf(pattern, sizeof pattern, "%s/*.*", dir);
        list = dir_list_temp(pattern, 0);
    }
    if (list) {
        sock_puts(s, "Known users on this system:\n");
        char line[256];
        while (fgets(line, sizeof line, list))
            if (sock_puts(s, line) < 0) break;
        fclose(list);
    } else {
        sock_puts(s, "No finger information available\n");
    }
    int out = current_proc->output;
    current_proc->output = s;
    mailbox_users_list();
    current_proc->output = out;
}

} // namespace

void finger_handler(int s, void*, void*) {
    sock_set_mode(s, 1);
    sock_set_owner(s, current_proc);
    log_event(s, "open Finger");
    char line[FINGER_QUERY_MAX + 1] = "";
    int n = sock_gets(s, line, sizeof line);
    if (n >= 0 || line[0]) {
        finger_query q = finger_parse_query(line);
        switch (q.kind) {
        case finger_query::TOPIC: {
            int out = current_proc->output;
            current_proc->output = s;
            finger_run_topic(q.topic);
            current_proc->output = out;
            break;
        }
        case finger_query::USER: answer_user(s, q.name); break;
        case finger_query::LIST: answer_list(s); break;
        }
        sock_flush(s);
    }
    log_event(s, "close Finger");
    sock_close(s);
}

// ---- console commands ----

int cmd_finger(int argc, char** argv, void*) { return finger_client(argc, argv); }

namespace {

int port_arg(int argc, char** argv) {
    if (argc < 2) return int(FINGER_PORT);
    int p = service_port(argv[1]);
    if (p <= 0) out_printf("Invalid port %s\n", argv[1]);
    return p;
}

} // namespace

int start_finger(int argc, char** argv, void*) {
    int port = port_arg(argc, argv);
    if (port <= 0) return 1;
    if (finger_start(uint16_t(port)) < 0) {
        out_printf("%s: can't listen on port %d\n", argv[0], port);
        return 1;
    }
    return 0;
}

int stop_finger(int argc, char** argv, void*) {
    int port = port_arg(argc, argv);
    if (port <= 0) return 1;
    if (finger_stop(uint16_t(port)) < 0) {
        out_printf("%s: no server on port %d\n", argv[0], port);
        return 1;
    }
    return 0;
}

void finger_run_topic(int topic) {
    if (topic < 0 || topic >= finger_topic_count) return;
    char line[64];
    snprintf(line, sizeof line, "%s", finger_topics[topic].command);
    cmd_parse(main_cmds, line, nullptr);
}

} // namespace drx
