// "hop" and its subcommands.
#include <cstdlib>
#include "apps/hop.h"
#include "console/cmd.h"
#include "console/commands.h"
#include "sockets/socket.h"

namespace drx {

namespace {

// A value typed for a setting is checked before set_uint stores it, so that
// a bad one leaves the setting as it was.
int set_checked(uint16_t* var, const char* label, int argc, char** argv, long lo, long hi, const char* msg,
                int arg) {
    if (argc > 1) {
        long v = strtol(argv[1], nullptr, 0);
        if (v < lo || v > hi) {
            out_printf(msg, arg);
            return 1;
        }
    }
    return set_uint(var, label, argc, argv);
}

int hop_check_cmd(int argc, char** argv, void*) { return hop_check(argc, argv); }
int hop_maxttl(int argc, char** argv, void*) {
    return set_checked(&hop_set.maxttl, "Max attempts to reach host", argc, argv, 1, 255, "Must be  0 < x <= 255\n", 0);
}
int hop_maxwait(int argc, char** argv, void*) {
    return set_checked(&hop_set.maxwait, "# secs to wait for reply to query", argc, argv, 1, 65535,
                       "Must be >= 0\n", 0);
}
int hop_queries(int argc, char** argv, void*) {
    return set_checked(&hop_set.queries, "# queries each attempt", argc, argv, 1, 5, "Must be  0 < x <= %d\n", 5);
}
int hop_trace(int argc, char** argv, void*) { return set_bool(&hop_set.trace, "HOPCHECK tracing", argc, argv); }

constexpr cmd_entry hop_cmds[] = {
    {"check", hop_check_cmd, 2048, 2, "check <host>"},
    {"maxttl", hop_maxttl, 0, 0, nullptr},
    {"maxwait", hop_maxwait, 0, 0, nullptr},
    {"queries", hop_queries, 0, 0, nullptr},
    {"trace", hop_trace, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int cmd_hop(int argc, char** argv, void* p) { return subcmd_dispatch(hop_cmds, argc, argv, p); }

} // namespace drx
