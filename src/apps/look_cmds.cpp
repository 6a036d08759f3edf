// "look": the socket layer copies a watched socket's traffic to its looker's
// output; this session is that looker, and its keyboard talks to the user.
#include "apps/look.h"
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "console/session.h"
#include "kernel/proc.h"
#include "kernel/services.h"
#include "sockets/socket.h"

namespace drx {

static bool from_command_session() {
    if (!current_proc || !command_session || current_proc->input < 0) return false;
    return current_proc->input == command_session->input_socket ||
           current_proc->input == session_process_input(command_session);
}

namespace {

// The mailbox user named by the argument (case ignored) or whose socket is
// its number: the user's socket, or -1.  The mailbox answers through the
// service hooks; without it there are no users.
int mailbox_user_socket(const char* arg) {
    if (services.mbox_user_socket) {
        int s = services.mbox_user_socket(arg);
        if (s >= 0) return s;
    }
    if (!services.mbox_user_sockets || !isdigit(uint8_t(arg[0]))) return -1;
    int socks[64];
    int n = services.mbox_user_sockets(socks, 64, 0);
    for (int i = 0; i < n; i++)
        if (socks[i] == atoi(arg)) return socks[i];
    return -1;
}

struct chat_state {
    int user_socket;
    uint32_t serial;
    proc* user_process;
    session* sp;
    proc* looker;
};

// Everything the user types goes to the session while the user's own
// process is held, until the connection ends.
void chat_server(int, void* p1, void*) {
    auto* cs = static_cast<chat_state*>(p1);
    if (cs->user_process) proc_suspend(cs->user_process);
    for (;;) {
        if (!sock_lookup_same(cs->user_socket, cs->serial)) break;
        int c = sock_getc(cs->user_socket);
        if (c < 0) break;
        sock_putc(current_proc->output, c);
        if (c == '\n') sock_flush(current_proc->output);
    }
    sock_flush(current_proc->output);
    cs->sp->aux_proc1 = nullptr;
    proc_alert(cs->looker, 8);
    if (cs->user_process) proc_resume(cs->user_process);
}

void to_user(int s, uint32_t serial, const char* fmt, const char* text) {
    if (!sock_lookup_same(s, serial)) return;
    sock_printf(s, fmt, text);
    sock_flush(s);
}

} // namespace

int look_session(int, char** argv) {
    if (!from_command_session()) return 0;
    const char* arg = argv[1];
    int us = mailbox_user_socket(arg);
    bool is_user = us >= 0;
    int s = is_user ? us : atoi(arg);
    char name[48];
    if (is_user) snprintf(name, sizeof name, "%s", arg);
    else snprintf(name, sizeof name, "socket %d", s);

    usock* watched = sock_lookup(s);
    if (!watched) {
        out_printf("User socket error!\n");
        return 1;
    }
    if (watched->look_proc) {
        out_printf("Already looking at %s\n", arg);
        return 0;
    }
    if (s == current_proc->input || s == current_proc->output) {
        out_printf("Can not look at myself!\n");
        return 1;
    }
    uint32_t serial = watched->serial;
    session* sp = session_create(name, SESS_LOOK, 1);
    if (!sp) {
        out_printf("Too many sessions\n");
        return 1;
    }
    sp->owner_proc = current_proc;
    watched = sock_lookup_same(s, serial);
    if (watched) watched->look_proc = current_proc;
    out_printf("%s session %d looking at %s\n", session_type_name(SESS_LOOK), int(sp->number), arg);
    session_flush();

    // The process that serves the user owns the connection's socket.
    chat_state cs{s, serial, is_user && watched ? watched->owner : nullptr, sp, current_proc};
    proc* chat = nullptr;
    auto look_again = [&](bool on) {
        if (usock* w = sock_lookup_same(s, serial)) w->look_proc = on ? current_proc : nullptr;
    };
    auto end_chat = [&]() {
        if (sp->aux_proc1) {
            proc_kill(sp->aux_proc1);
            sp->aux_proc1 = nullptr;
            if (cs.user_process) proc_resume(cs.user_process);
        }
        chat = nullptr;
        to_user(s, serial, "%s", "*** BACK in mailbox\n");
    };
    char line[128];
    for (;;) {
        int n = sock_gets(current_proc->input, line, sizeof line);
        if (n < 0) {
            // The chat ended from the user's side: look on.
            if (chat && !sp->aux_proc1 && sock_lookup_same(s, serial)) {
                chat = nullptr;
                look_again(true);
                continue;
            }
            break;
        }
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '/') {
            int c = tolower(uint8_t(line[1]));
            if (c == '?' || c == 'h') {
                out_printf("<Cmds>: /c-chat /m-msg /q-quit\n");
            } else if (c == 'c') {
                if (is_user && !chat) {
                    to_user(s, serial, "%s", "*** SYSOP Initiated CHAT.\n");
                    look_again(false);
                    chat = proc_create("CHAT Server", 1024, chat_server, 0, &cs, nullptr, 0);
                    sp->aux_proc1 = chat;
                }
            } else if (c == 'm') {
                const char* text = line + 2;
                if (*text == ' ') text++;
                if (is_user) to_user(s, serial, "<sysop>: %s\n", text);
            } else if (c == 'q' || c == 'b') {
                if (chat) {
                    end_chat();
                    look_again(true);
                } else {
                    break;
                }
            }
        } else if (chat) {
            to_user(s, serial, "<sysop>: %s\n", line);
        }
        if (sock_lookup_same(s, serial)) sock_flush(s);
        session_flush();
    }
    const char* why = nullptr;
    if (sock_lookup_same(s, serial)) why = sock_error_text(s);
    out_printf("%s session %u closed: %s\n", session_type_name(SESS_LOOK), unsigned(sp->number),
               why && *why ? why : "EOF");
    look_again(false);
    if (chat) {
        end_chat();
        if (sock_lookup_same(s, serial)) sock_flush(s);
    }
    wait_key(nullptr, 0);
    session_free(sp);
    return 0;
}

int cmd_look(int argc, char** argv, void*) { return look_session(argc, argv); }

} // namespace drx
