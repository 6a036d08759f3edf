// The console command "mbox": the mailbox's settings, the interfaces it
// may be reached on, and what its users are doing.
#include <cstring>
#include <string>
#include <strings.h>
#include "console/cmd.h"
#include "console/general.h"
#include "drivers/iface.h"
#include "kernel/output.h"
#include "mailbox/mailbox.h"
#include "sockets/socket.h"

namespace drx {

namespace {

int flag_setting(bool* var, const char* label, int argc, char** argv) {
    int16_t v = *var ? 1 : 0;
    int r = set_bool(&v, label, argc, argv);
    *var = v != 0;
    return r;
}

int iface_flag(int argc, char** argv, uint32_t bit) {
    return iface_flag_cmd(argc, argc > 1 ? argv[1] : nullptr, uint16_t(bit >> 16), uint16_t(bit & 0xffff),
                          argc > 2 ? argv[2] : nullptr);
}

int do_attend(int argc, char** argv, void*) { return set_bool(&attended_flag, "Mailbox Attended flag", argc, argv); }
int do_newmail(int argc, char** argv, void*) {
    return flag_setting(&mbox_cfg.newmail, "show new area mail", argc, argv);
}
int do_nobid(int argc, char** argv, void*) {
    return flag_setting(&mbox_cfg.nobid, "Accept Buls without BID", argc, argv);
}
int do_nrid(int argc, char** argv, void*) { return flag_setting(&mbox_cfg.nrid, "Netrom id prompt", argc, argv); }
int do_register(int argc, char** argv, void*) { return flag_setting(&mbox_cfg.reg, "registration", argc, argv); }
int do_secure(int argc, char** argv, void*) {
    return flag_setting(&mbox_cfg.secure, "Mailbox gateway secure flag", argc, argv);
}
int do_sendquery(int argc, char** argv, void*) {
    return flag_setting(&mbox_cfg.sendquery, "query after send", argc, argv);
}
int do_showalias(int argc, char** argv, void*) {
    return flag_setting(&mbox_cfg.showalias, "Show aliases in prompts", argc, argv);
}

int do_tdisc(int argc, char** argv, void*) {
    int32_t v = int32_t(mbox_cfg.tdisc);
    int r = set_long(&v, "Mbox redundancy timer (sec)", argc, argv);
    if (v >= 0) mbox_cfg.tdisc = v;
    return r;
}

int do_password(int argc, char** argv, void*) {
    // A sysop session of the mailbox runs console commands too; the
    // password that guards it is changed at the console only.
    if (!from_console()) {
        out_puts("Permission denied.\n");
        return 0;
    }
    if (argc < 2) {
        out_puts("Usage: mbox password \"<sysop password>\"\n");
        return 0;
    }
    if (strlen(argv[1]) > 30) {
        out_puts("Too long\n");
        return 0;
    }
    mbox_cfg.sysop_password = argv[1];
    return 0;
}

int do_tmsg(int argc, char** argv, void*) {
    if (argc < 2) {
        if (!mbox_cfg.tmsg.empty()) out_puts(mbox_cfg.tmsg.c_str());
        return 0;
    }
    if (argc > 2) {
        out_puts("Usage: mbox tmsgs \"<your message>\"\n");
        return 0;
    }
    mbox_cfg.tmsg = argv[1][0] ? std::string(argv[1]) + "\n" : std::string();
    return 0;
}

int do_status(int, char**, void*) {
    mbox_users_list(true);
    return 0;
}

int do_past(int argc, char** argv, void*) {
    mbox_past_list(argc > 1 ? atoi(argv[1]) : 0);
    return 0;
}

int do_mailstats(int, char**, void*) {
    mbox_stats();
    return 0;
}

int do_reset(int argc, char** argv, void*) {
    if (argc < 2) {
        for (mbox_state* m = mbox_sessions; m; m = m->next)
            if (m->name[0]) out_printf("%s\n", m->name);
        return 0;
    }
    for (int i = 1; i < argc; i++)
        for (mbox_state* m = mbox_sessions; m; m = m->next)
            if (strcasecmp(m->name, argv[i]) == 0) {
                // Ending the connection ends the session the usual way.
                shutdown(m->sock, 2);
                out_printf("mbox user %s reset\n", m->name);
                break;
            }
    return 0;
}

int do_hideport(int argc, char** argv, void*) { return iface_flag(argc, argv, IF_MBOX_HIDE); }
int do_mport(int argc, char** argv, void*) { return iface_flag(argc, argv, IF_MBOX_MPORT); }
int do_noax25(int argc, char** argv, void*) { return iface_flag(argc, argv, IF_MBOX_NOAX25); }
int do_bbsonly(int argc, char** argv, void*) { return iface_flag(argc, argv, IF_MBOX_BBSONLY); }
int do_usersonly(int argc, char** argv, void*) { return iface_flag(argc, argv, IF_MBOX_USERSONLY); }
int do_sysoponly(int argc, char** argv, void*) { return iface_flag(argc, argv, IF_MBOX_SECURE); }

// The console's own and a remote sysop's: both may change the list.
int do_alias(int argc, char** argv, void*) { return mbox_alias_command(argc, argv, true); }

const cmd_entry mbox_console_cmds[] = {
    {"alias", do_alias, 0, 0, nullptr},
    {"attend", do_attend, 0, 0, nullptr},
    {"bbsonly", do_bbsonly, 0, 0, nullptr},
    {"hideport", do_hideport, 0, 0, nullptr},
    {"mailstats", do_mailstats, 0, 0, nullptr},
    {"mport", do_mport, 0, 0, nullptr},
    {"newmail", do_newmail, 0, 0, nullptr},
    {"noax25", do_noax25, 0, 0, nullptr},
    {"nobid", do_nobid, 0, 0, nullptr},
    {"nrid", do_nrid, 0, 0, nullptr},
    {"password", do_password, 0, 0, nullptr},
    {"past", do_past, 0, 0, nullptr},
    {"register", do_register, 0, 0, nullptr},
    {"reset", do_reset, 0, 0, nullptr},
    {"secure", do_secure, 0, 0, nullptr},
    {"sendquery", do_sendquery, 0, 0, nullptr},
    {"showalias", do_showalias, 0, 0, nullptr},
    {"status", do_status, 0, 0, nullptr},
    {"sysoponly", do_sysoponly, 0, 0, nullptr},
    {"tdisc", do_tdisc, 0, 0, nullptr},
    {"tmsg", do_tmsg, 0, 0, nullptr},
    {"usersonly", do_usersonly, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int mbox_console_cmd(int argc, char** argv, void* p) {
    if (argc < 2) return do_status(argc, argv, p);
    return subcmd_dispatch(mbox_console_cmds, argc, argv, p);
}

} // namespace drx
