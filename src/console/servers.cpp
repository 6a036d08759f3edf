// "start" and "stop": the server tables.  The functions behind the rows
// belong to the servers themselves.
#include "apps/finger.h"
#include "apps/telnet.h"
#include "apps/remote.h"
#include "console/cmd.h"
#include "console/commands.h"
#include "ftp/ftp.h"
#include "console/session.h"
#include "kernel/proc.h"
#include "mail/smtp.h"
#include "mailbox/mailbox.h"

namespace drx {

const cmd_entry start_cmds[] = {
    {"ax25", start_ax25, 160, 0, nullptr},
    {"finger", start_finger, 0, 0, nullptr},
    {"ftp", ftp_start_cmd, 0, 0, nullptr},
    {"smtp", start_smtp, 0, 0, nullptr},
    {"telnet", mbox_start_cmd, 0, 0, nullptr},
    {"ttylink", start_ttylink, 0, 0, nullptr},
    {"remote", start_remote, 768, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

const cmd_entry stop_cmds[] = {
    {"ax25", stop_ax25, 0, 0, nullptr},
    {"finger", stop_finger, 0, 0, nullptr},
    {"ftp", ftp_stop_cmd, 0, 0, nullptr},
    {"smtp", stop_smtp, 0, 0, nullptr},
    {"telnet", mbox_stop_cmd, 0, 0, nullptr},
    {"ttylink", stop_ttylink, 0, 0, nullptr},
    {"remote", stop_remote, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int cmd_start(int argc, char** argv, void* p) {
    // A server started from a file or a deferred command reports to the
    // console, and so do the processes it starts.
    proc* me = current_proc;
    int in = me->input, out = me->output;
    int cin = session_process_input(command_session);
    int cout = session_process_output(command_session);
    if (cin >= 0) me->input = cin;
    if (cout >= 0) me->output = cout;
    int r = subcmd_dispatch(start_cmds, argc, argv, p);
    me->input = in;
    me->output = out;
    return r;
}

int cmd_stop(int argc, char** argv, void* p) { return subcmd_dispatch(stop_cmds, argc, argv, p); }

} // namespace drx
