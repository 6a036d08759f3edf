// Going to a session and listing them: the empty command and "session".
#include <cstring>

#include "console/cmd.h"
#include "console/commands.h"
#include "console/session.h"
#include "console/startup.h"
#include "kernel/proc.h"
#include "sockets/socket.h"

namespace drx {

namespace {

void go_to(session* sp) {
    session* from = current_session;
    current_session = sp;
    session_switch(from, sp);
    status_lines_refresh();
    proc_signal(sp, 0);
}

bool user_session(const session* sp) {
    return sp && sp->type != SESS_FREE && sp->type != SESS_COMMAND && sp->type != SESS_TRACE;
}

int list_sessions() {
    if (out_printf(" #  S#  Sw Type     Rcv-Q Snd-Q State        Remote socket\n") < 0) return 0;
    for (session& s : sessions) {
        if (!user_session(&s)) continue;
        int rcv = 0, snd = 0;
        const char* state = nullptr;
        if (s.output_socket >= 0) {
            int q = sock_queued(s.output_socket, 0);
            if (q > 0) rcv += q;
        }
        if (s.net_socket >= 0) {
            int q = sock_queued(s.net_socket, 0);
            if (q > 0) rcv += q;
            q = sock_queued(s.net_socket, 1);
            if (q > 0) snd = q;
            state = sock_state_text(s.net_socket);
        }
        bool file = s.save && s.save->mode == SCREEN_FILE;
        int r = out_printf("%c%-3u%-4d%c  %-8s%6d%6d %-13s", &s == previous_session ? '*' : ' ', unsigned(s.number),
                           s.net_socket, file ? 'F' : 'M', session_type_name(s.type), rcv, snd,
                           state ? state : "Limbo!");
        if (r >= 0 && s.name) r = out_printf("%s ", s.name);
        if (r >= 0 && s.net_socket >= 0) {
            sockaddr peer;
            int len = SOCKADDR_LEN;
            if (getpeername(s.net_socket, &peer, &len) == 0 && len > 0) r = out_printf("(%s)", sock_peer_text(&peer));
        }
        if (r >= 0) r = out_printf("\n");
        if (r >= 0 && s.record_name) r = out_printf("    Record: %s\n", s.record_name);
        if (r >= 0 && s.upload_name) r = out_printf("    Upload: %s\n", s.upload_name);
        if (r < 0) break;
    }
    return 0;
}

} // namespace

int cmd_empty(int, char**, void* p) {
    session* sp = static_cast<session*>(p);
    if (user_session(sp)) go_to(sp);
    return 0;
}

int cmd_session(int argc, char** argv, void*) {
    if (argc < 2) return list_sessions();
    if (strcmp(argv[1], "swap") == 0) {
        if (argc < 3) {
            out_printf(opts.swap_mode == SCREEN_FILE ? "Tmp files\n" : "Memory\n");
            return 0;
        }
        opts.swap_mode = (argv[2][0] == 'f' || argv[2][0] == 'F') ? SCREEN_FILE : SCREEN_MEMORY;
        return 0;
    }
    session* sp = session_find(argv[1]);
    if (!sp) {
        out_printf("Session %s not active\n", argv[1]);
        return 1;
    }
    if (argc > 2) {
        if (argv[2][0] != 'f') {
            out_printf("usage:session # [flow [on/off]]\n");
            return 1;
        }
        return set_bool(&sp->flow_mode, "Set flowmode on/off", argc - 2, argv + 2);
    }
    if (user_session(sp)) go_to(sp);
    return 0;
}

} // namespace drx
