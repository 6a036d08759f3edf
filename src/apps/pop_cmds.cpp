// "popmail" and its subcommands.
#include "apps/pop.h"
#include "console/cmd.h"
#include "sockets/socket.h"

namespace drx {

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
