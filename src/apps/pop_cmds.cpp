// "popmail" and its subcommands.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include "apps/pop.h"
#include "console/cmd.h"
#include "console/general.h"
#include "console/session.h"
#include "inet/ip_addr.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "sockets/socket.h"

namespace drx {

const char* pop_local_name() { return host_name ? host_name : inet_ntoa_numeric(ip_host_addr); }

// ---- Commands ------------------------------------------------------------------

static char* ask_password() {
    proc* me = current_proc;
    if (!me || me->input < 0) return nullptr;
    // Not shown while typed.
    int16_t echo = command_session ? command_session->echo : 1;
    if (command_session) command_session->echo = 0;
    out_printf("Enter POP password: ");
    session_flush();
    char line[20];
    int n = sock_gets(me->input, line, sizeof line);
    if (command_session) command_session->echo = echo;
    out_printf("\n");
    if (n < 0) return nullptr;
    line[strcspn(line, "\r\n")] = '\0';
    char* p = mem_strdup(line);
    memset(line, 0, sizeof line);
    return p;
}

int pop_addserver(int argc, char** argv) {
    ip_addr addr = resolve(argv[1]);
    if (addr == 0) {
        out_printf("Unknown host %s\n", argv[1]);
        return 1;
    }
    pop_server* sp = mem_new<pop_server>();
    if (!sp) return -1;
    sp->host = mem_strdup(argv[1]);
    sp->next = pop_servers;
    pop_servers = sp;
    sp->poll_timer.handler = pop_tick;
    sp->poll_timer.arg = sp;
    auto fail = [&]() {
        pop_unlink_server(sp);
        pop_free_server(sp);
        return -1;
    };
    int i = 2;
    if (i < argc && isdigit(uint8_t(argv[i][0])) && !strchr(argv[i], '-')) {
        timer_set(&sp->poll_timer, uint32_t(strtoul(argv[i], nullptr, 10)) * 1000);
        i++;
    }
    if (i < argc && isdigit(uint8_t(argv[i][0]))) {
        if (!pop_parse_window(argv[i], &sp->window_start, &sp->window_end)) {
            sp->window_start = sp->window_end = -1;
        }
        i++;
    }
    if (i >= argc) {
        out_printf("%s protocol\n", "popmail: Missing");
        return fail();
    }
    for (int k = 0; k < pop_protocol_count; k++)
        if (strcasecmp(pop_protocols[k].name, argv[i]) == 0) sp->protocol = &pop_protocols[k];
    if (!sp->protocol) {
        out_printf("unrecognized protocol '%s'\n", argv[i]);
        return fail();
    }
    if (++i >= argc) {
        out_printf("%s mailbox\n", "popmail: Missing");
        return fail();
    }
    sp->mailbox = mem_strdup(argv[i]);
    if (++i >= argc) {
        out_printf("%s username\n", "popmail: Missing");
        return fail();
    }
    sp->user = mem_strdup(argv[i]);
    sp->password = ++i < argc ? mem_strdup(argv[i]) : ask_password();
    if (!sp->host || !sp->mailbox || !sp->user || !sp->password) return fail();
    timer_start(&sp->poll_timer);
    return 0;
}

static pop_server* find_server(const char* name) {
    size_t n = strlen(name);
    for (pop_server* sp = pop_servers; sp; sp = sp->next)
        if (strncasecmp(sp->host, name, n) == 0) return sp;
    return nullptr;
}

int pop_dropserver(int, char** argv) {
    pop_server* sp = find_server(argv[1]);
    if (!sp) {
        out_printf("No such server enabled.\n");
        return -1;
    }
    timer_stop(&sp->poll_timer);
    pop_unlink_server(sp);
    if (sp->polling) sp->dropped = true;   // the poll frees it when it ends
    else pop_free_server(sp);
    return 0;
}

int pop_kick(int, char** argv) {
    pop_server* sp = find_server(argv[1]);
    if (!sp) {
        out_printf("No such server enabled.\n");
        return -1;
    }
    if (pop_low_memory(sp)) {
        out_printf("insufficient memory\n");
        return 1;
    }
    if (sp->polling) return 0;
    timer_stop(&sp->poll_timer);
    pop_start_poll(sp);
    return 0;
}

int pop_list() {
    for (pop_server* sp = pop_servers; sp; sp = sp->next) {
        char window[24] = "";
        if (sp->window_start >= 0)
            snprintf(window, sizeof window, " %02d:%02d-%02d:%02d", sp->window_start / 100, sp->window_start % 100,
                     sp->window_end / 100, sp->window_end % 100);
        out_printf("%-32s (%lu/%lu%s) %s %s\n", sp->host, (unsigned long)(timer_remaining(&sp->poll_timer) / 1000),
                   (unsigned long)(timer_duration_ms(&sp->poll_timer) / 1000), window, sp->protocol->name, sp->user);
    }
    return 0;
}

namespace {

int pop_add_cmd(int argc, char** argv, void*) { return pop_addserver(argc, argv); }
int pop_drop_cmd(int argc, char** argv, void*) { return pop_dropserver(argc, argv); }
int pop_kick_cmd(int argc, char** argv, void*) { return pop_kick(argc, argv); }
int pop_list_cmd(int, char**, void*) { return pop_list(); }
int pop_lzw_cmd(int argc, char** argv, void*) { return set_bool(&pop_set.lzw, "pop lzw", argc, argv); }
int pop_quiet_cmd(int argc, char** argv, void*) { return set_bool(&pop_set.quiet, "mail quiet", argc, argv); }
int pop_trace_cmd(int argc, char** argv, void*) { return set_uint(&pop_set.trace, "mail tracing", argc, argv); }

constexpr cmd_entry popmail_cmds[] = {
    {"addserver", pop_add_cmd, 0, 2,
     "popmail addserver <mailserver> [<seconds>] [hh:mm-hh:mm] pop3 <mailbox> <username> <password>"},
    {"dropserver", pop_drop_cmd, 0, 2, "popmail dropserver <mailserver>"},
    {"kick", pop_kick_cmd, 0, 2, "popmail kick <mailserver>"},
    {"list", pop_list_cmd, 0, 0, nullptr},
    {"lzw", pop_lzw_cmd, 0, 0, nullptr},
    {"quiet", pop_quiet_cmd, 0, 0, nullptr},
    {"trace", pop_trace_cmd, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int cmd_popmail(int argc, char** argv, void* p) { return subcmd_dispatch(popmail_cmds, argc, argv, p); }

} // namespace drx
