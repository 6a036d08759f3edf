// Commands on console sessions: going to one, listing them, closing,
// resetting and kicking their connections, recording and uploading.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "console/cmd.h"
#include "console/commands.h"
#include "access/files.h"
#include "console/general.h"
#include "console/session.h"
#include "ftp/ftp.h"
#include "console/startup.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "sockets/socket.h"

namespace drx {

namespace {

__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
    char buf[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out_puts(buf);
}

bool ordinary(const session* sp) {
    return sp && sp->type != SESS_FREE && sp->type != SESS_COMMAND && sp->type != SESS_TRACE;
}

int queued(int s, int dir) {
    if (s < 0) return 0;
    int n = sock_queued(s, dir);
    return n < 0 ? 0 : n;
}

void go_to(session* sp) {
    session* from = current_session;
    current_session = sp;
    session_switch(from, sp);
    status_lines_refresh();
    proc_signal(sp, 0);
}

void list_sessions() {
    if (out_printf(" #  S#  Sw Type     Rcv-Q Snd-Q State        Remote socket\n") < 0) return;
    for (session& s : sessions) {
        if (!ordinary(&s)) continue;
        const char* state = s.net_socket >= 0 ? sock_state_text(s.net_socket) : nullptr;
        char line[300];
        int k = snprintf(line, sizeof line, "%c%-3u%-4d%c  %-8s%6d%6d %-13s", &s == previous_session ? '*' : ' ',
                         unsigned(s.number), s.net_socket,
                         (s.save && s.save->mode == SCREEN_FILE) ? 'F' : 'M', session_type_name(s.type),
                         queued(s.output_socket, 0) + queued(s.net_socket, 0), queued(s.net_socket, 1),
                         state ? state : "Limbo!");
        if (s.name) k += snprintf(line + k, sizeof line - size_t(k), "%.100s ", s.name);
        sockaddr peer;
        int len = int(sizeof peer);
        if (s.net_socket >= 0 && getpeername(s.net_socket, &peer, &len) == 0 && len > 0)
            k += snprintf(line + k, sizeof line - size_t(k), "(%.60s)", sock_peer_text(&peer));
        snprintf(line + k, sizeof line - size_t(k), "\n");
        if (out_puts(line) < 0) return;
        if (int d = ftp_session_data_socket(&s); d >= 0) {
            const char* ds = sock_state_text(d);
            k = snprintf(line, sizeof line, "    %-4d   %-8s%6d%6d %-13s%.100s", d, session_type_name(s.type),
                         queued(d, 0), queued(d, 1), ds ? ds : "Limbo!", s.name ? s.name : "");
            len = int(sizeof peer);
            if (getpeername(d, &peer, &len) == 0 && len > 0)
                k += snprintf(line + k, sizeof line - size_t(k), " (%.60s)", sock_peer_text(&peer));
            snprintf(line + k, sizeof line - size_t(k), "\n");
            if (out_puts(line) < 0) return;
        }
        if (s.record_name) say("    Record: %s\n", s.record_name);
        if (s.upload_name) say("    Upload: %s\n", s.upload_name);
    }
}

session* target(int argc, char** argv, void* p) {
    session* sp = argc > 1 ? session_find(argv[1]) : static_cast<session*>(p);
    return (sp && sp->type != SESS_FREE) ? sp : nullptr;
}

void upload_proc(int, void* p1, void*) {
    session* sp = static_cast<session*>(p1);
    char line[514];
    while (sp->upload_file && fgets(line, sizeof line, sp->upload_file)) {
        if (sock_puts(sp->net_socket, line) < 0) break;
    }
    if (sp->net_socket >= 0) sock_flush(sp->net_socket);
    if (sp->upload_file) fclose(sp->upload_file);
    sp->upload_file = nullptr;
    mem_free(sp->upload_name);
    sp->upload_name = nullptr;
    sp->aux_proc2 = nullptr;
}

} // namespace

int cmd_empty(int, char**, void* p) {
    session* sp = static_cast<session*>(p);
    if (ordinary(sp)) go_to(sp);
    return 0;
}

int cmd_session(int argc, char** argv, void*) {
    if (argc < 2) {
        list_sessions();
        return 0;
    }
    if (strcmp(argv[1], "swap") == 0) {
        if (argc < 3) {
            out_printf(opts.swap_mode == SCREEN_FILE ? "Tmp files\n" : "Memory\n");
        } else {
            opts.swap_mode = (argv[2][0] == 'f' || argv[2][0] == 'F') ? SCREEN_FILE : SCREEN_MEMORY;
        }
        return 0;
    }
    session* sp = session_find(argv[1]);
    if (!sp) {
        say("Session %s not active\n", argv[1]);
        return 1;
    }
    if (argc > 2) {
        if (argv[2][0] != 'f') {
            out_printf("usage:session # [flow [on/off]]\n");
            return 1;
        }
        set_bool(&sp->flow_mode, "Set flowmode on/off", argc - 2, argv + 2);
        return 0;
    }
    if (ordinary(sp)) go_to(sp);
    return 0;
}

static int close_session(int argc, char** argv, void* p) {
    session* sp = target(argc, argv, p);
    if (!sp) {
        out_printf("Invalid session\n");
        return -1;
    }
    if (sp->net_socket >= 0) shutdown(sp->net_socket, 1);
    if ((sp->type == SESS_MORE || sp->type == SESS_LOOK) && sp->owner_proc) proc_alert(sp->owner_proc, ALERT_ABORT);
    return 0;
}

int cmd_close(int argc, char** argv, void* p) { return close_session(argc, argv, p); }
int cmd_disconnect(int argc, char** argv, void* p) { return close_session(argc, argv, p); }

int cmd_reset(int argc, char** argv, void* p) {
    session* sp = target(argc, argv, p);
    if (!sp) {
        out_printf("Invalid session\n");
        return -1;
    }
    // The command and trace sessions belong to drx itself.
    if (sp->owner_proc && ordinary(sp)) proc_alert(sp->owner_proc, ALERT_ABORT);
    if (sp->net_socket >= 0) shutdown(sp->net_socket, 2);
    if (int d = ftp_session_data_socket(sp); d >= 0) shutdown(d, 2);
    return 0;
}

int cmd_kick(int argc, char** argv, void* p) {
    session* sp = target(argc, argv, p);
    if (!sp) {
        out_printf("Invalid session\n");
        return -1;
    }
    if (sp->net_socket >= 0) sock_kick(sp->net_socket);
    if (int d = ftp_session_data_socket(sp); d >= 0) sock_kick(d);
    return 0;
}

int cmd_record(int argc, char** argv, void* p) {
    session* sp = static_cast<session*>(p);
    if (!sp || sp->type == SESS_FREE) {
        out_printf("No current session\n");
        return 1;
    }
    if (argc > 1) {
        if (sp->record_file) fclose(sp->record_file);
        sp->record_file = nullptr;
        mem_free(sp->record_name);
        sp->record_name = nullptr;
        if (strcmp(argv[1], "off") != 0) {
            char host[PATH_MAX_LEN * 4];
            if (user_path(argv[1], host, sizeof host) != 0) return 1;
            usock* out = sock_lookup(sp->output_socket);
            errno = 0;
            FILE* f = open_file_safe(host, (out && out->mode == 1) ? "at+" : "ab+");
            if (!f) {
                say("Can't open %s: %s\n", argv[1], strerror(errno ? errno : EINVAL));
                return 1;
            }
            sp->record_file = f;
            sp->record_name = mem_strdup(argv[1]);
        }
    }
    if (sp->record_name) say("Recording into %s\n", sp->record_name);
    else out_printf("Recording off\n");
    return 0;
}

int cmd_upload(int argc, char** argv, void* p) {
    session* sp = static_cast<session*>(p);
    if (!sp || sp->type == SESS_FREE) {
        out_printf("No current session\n");
        return 1;
    }
    if (argc < 2) {
        if (sp->upload_name) say("Uploading %s\n", sp->upload_name);
        else out_printf("Uploading off\n");
        return 0;
    }
    if (strcmp(argv[1], "stop") == 0) {
        if (sp->aux_proc2) proc_kill(sp->aux_proc2);
        sp->aux_proc2 = nullptr;
        if (sp->upload_file) fclose(sp->upload_file);
        sp->upload_file = nullptr;
        mem_free(sp->upload_name);
        sp->upload_name = nullptr;
        return 0;
    }
    if (sp->upload_file) {
        say("Uploading %s\n", sp->upload_name ? sp->upload_name : "");
        return 1;
    }
    char host[PATH_MAX_LEN * 4];
    if (user_path(argv[1], host, sizeof host) != 0) return 1;
    errno = 0;
    FILE* f = open_file_safe(host, "r");
    if (!f) {
        say("Can't read %s: %s\n", argv[1], strerror(errno ? errno : EINVAL));
        return 1;
    }
    sp->upload_file = f;
    sp->upload_name = mem_strdup(argv[1]);
    sp->aux_proc2 = proc_create("upload", 1024, upload_proc, 0, sp, nullptr, 0);
    if (!sp->aux_proc2) {
        fclose(f);
        sp->upload_file = nullptr;
        mem_free(sp->upload_name);
        sp->upload_name = nullptr;
        out_printf("Out of memory\n");
        return 1;
    }
    return 0;
}

} // namespace drx
