// The session table: slots, creation with the pair of local sockets that
// serve as keyboard and screen of the session's process, release, look-up by
// number.  How a switch is drawn belongs to the console in use; the plain
// console (no terminal) only tells the display process to look again.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/conscreen.h"
#include "console/session.h"
#include "console/startup.h"
#include "drivers/trace.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "platform/platform.h"
#include "sockets/sock_internal.h"
#include "sockets/socket.h"

namespace drx {

session sessions[NSESSIONS];
session* current_session = nullptr;
session* command_session = nullptr;
session* previous_session = nullptr;
session* trace_session = nullptr;

// Traces of interfaces without a trace file go to the console: to the
// screen of the command session, or of the trace session with "strace on",
// while that session is shown and no shell has the terminal.
namespace {

bool trace_showing() {
    if (shells_running > 0 || !command_session) return false;
    session* designated = (trace_to_session && trace_session) ? trace_session : command_session;
    return current_session == designated;
}

void trace_write(const char* text) {
    // The command interpreter's end of the screen pipe: the session's own
    // output_socket is the display's end, and what is written there goes
    // to nobody.
    int s = session_process_output(command_session);
    if (s < 0) return;
    // Tracing runs in the network process, which must never wait on a
    // slow console: what the display has not taken yet simply queues.
    int was = sock_set_blocking(s, 1);
    sock_puts(s, text);
    sock_flush(s);
    sock_set_blocking(s, was);
}

// Installed at load, so that traces reach the console from the start.
[[maybe_unused]] const bool trace_console_installed = [] {
    trace_console = {trace_showing, trace_write};
    kio.tick_flush = session_flush;
    kio.tick_flush_wanted = session_flush_wanted;
    return true;
}();

} // namespace

bool session_flush_wanted() {
    if (!current_session) return false;
    int writer = sock_local_peer(current_session->output_socket);
    return writer >= 0 && sock_flush_pending(writer);
}

void session_flush() {
    // The shown session's screen socket is read by the display; what is
    // waiting to be shown sits in the output buffer of its other end.
    if (!current_session) return;
    int writer = sock_local_peer(current_session->output_socket);
    if (writer >= 0) sock_flush(writer);
}

int wait_key(const char* prompt, int discard) {
    if (!current_proc) return -1;
    int in = current_proc->input;
    if (discard && sock_queued(in, 0) > 0) sock_recv_pkt(in, nullptr, 0, nullptr, nullptr);
    if (!prompt && plain_mode) {
        // A script has no one to press Enter: go on as if it were pressed.
        return '\n';
    }
    const char* text = prompt ? prompt : "Hit enter to continue";
    out_printf("%s", text);
    if (current_proc->output >= 0) sock_flush(current_proc->output);
    session_flush();
    int c = sock_getc_eol(in);
    if (plain_mode && c >= 0 && c != '\n') {
        // The answer is the first character of a line; the rest of a line
        // that was already typed ahead goes with it.
        if (usock* sp = sock_lookup(in)) {
            while (sp->ibuf) {
                int d = pkt_pull8(&sp->ibuf);
                if (sp->ibuf && pkt_length(sp->ibuf) == 0) {
                    pkt_free(sp->ibuf);
                    sp->ibuf = nullptr;
                }
                if (d < 0 || d == '\n') break;
            }
        }
    }
    if (!plain_mode) {
        size_t n = strlen(text);
        for (size_t i = 0; i < n; i++) out_putc('\b');
        for (size_t i = 0; i < n; i++) out_putc(' ');
        for (size_t i = 0; i < n; i++) out_putc('\b');
    } else if (!current_session || !current_session->echo) {
        out_putc('\n');   // the keyboard's echo did not end the line
    }
    if (current_proc->output >= 0) sock_flush(current_proc->output);
    session_flush();
    return c;
}

proc* display_process = nullptr;

const char* session_type_name(int type) {
    switch (type) {
    case SESS_TELNET: return "Telnet";
    case SESS_FTP: return "FTP";
    case SESS_AX25: return "AX25";
    case SESS_FINGER: return "Finger";
    case SESS_PING: return "Ping";
    case SESS_COMMAND: return "Command";
    case SESS_MORE: return "More";
    case SESS_HOP: return "Hopcheck";
    case SESS_TIP: return "Tip";
    case SESS_REPEAT: return "Repeat";
    case SESS_LOOK: return "Look";
    case SESS_TRACE: return "Trace";
    default: return "";
    }
}


namespace {

void set_stream(int s, int mode) {
    sock_set_eol(s, "\r\n");
    sock_set_mode(s, mode);
}

} // namespace

session* session_create(const char* name, int type, int split) {
    uint32_t need = uint32_t(mem_threshold > 0 ? mem_threshold / 2 : 0) + uint32_t(opts.rows * opts.cols * 2);
    if (mem_available() < need) return nullptr;

    session* sp = nullptr;
    if (type == SESS_TRACE) {
        if (sessions[NSESSIONS - 1].type == SESS_FREE) sp = &sessions[NSESSIONS - 1];
    } else {
        for (session& s : sessions)
            if (s.type == SESS_FREE) {
                sp = &s;
                break;
            }
    }
    if (!sp) return nullptr;

    *sp = session{};
    sp->number = uint16_t(sp - sessions);
    if (name) {
        sp->name = mem_strdup(name);
        if (!sp->name) return nullptr;
    }
    sp->owner_proc = current_proc;
    sp->net_socket = -1;
    sp->save = mem_new<screen_save>();
    if (!sp->save) {
        mem_free(sp->name);
        *sp = session{};
        return nullptr;
    }

    if (type != SESS_TRACE) {
        // Two pipes: the keyboard writes to one end of the first and the
        // process reads the other; the process writes to one end of the
        // second and the display reads the other.
        int kb[2], scr[2];
        if (sock_pair(SOCK_STREAM, kb) < 0) {
            mem_delete(sp->save);
            mem_free(sp->name);
            *sp = session{};
            return nullptr;
        }
        if (sock_pair(SOCK_STREAM, scr) < 0) {
            sock_close(kb[0]);
            sock_close(kb[1]);
            mem_delete(sp->save);
            mem_free(sp->name);
            *sp = session{};
            return nullptr;
        }
        for (int s : kb) set_stream(s, 0);
        for (int s : scr) set_stream(s, 1);
        sp->input_socket = kb[0];
        sp->output_socket = scr[1];
        if (current_proc) {
            if (current_proc->input >= 0) sock_close(current_proc->input);
            if (current_proc->output >= 0) sock_close(current_proc->output);
            current_proc->input = kb[1];
            current_proc->output = scr[0];
        }
        if (type == SESS_COMMAND && trace_session) {
            trace_session->input_socket = sp->input_socket;
            trace_session->output_socket = sp->output_socket;
        }
    } else {
        sp->input_socket = -1;
        sp->output_socket = -1;
    }
    sp->type = uint16_t(type);
    sp->echo = 1;
    sp->line_mode = 1;
    sp->eol_newline = 1;
    sp->flow_mode = 0;
    sp->lines_left = int16_t(session_screen_rows() - 1);
    sp->more_pending = 0;
    sp->split = int16_t(split ? 1 : 0);
    if (type == SESS_TRACE) trace_session = sp;

    session* from = current_session;
    current_session = sp;
    session_switch(from, sp);
    status_lines_refresh();
    return sp;
}

void session_free(session* sp) {
    if (!sp || sp->type == SESS_FREE) return;
    proc_yield();
    if (current_proc && current_proc->output >= 0) sock_flush(current_proc->output);
    if (sp->aux_proc1 && sp->aux_proc1 != current_proc) proc_kill(sp->aux_proc1);
    if (sp->aux_proc2 && sp->aux_proc2 != current_proc) proc_kill(sp->aux_proc2);
    sp->aux_proc1 = sp->aux_proc2 = nullptr;
    pkt_free(sp->edit_line);
    sp->edit_line = nullptr;
    if (sp->net_socket >= 0) sock_close(sp->net_socket);
    sp->net_socket = -1;
    if (sp->record_file) fclose(sp->record_file);
    if (sp->upload_file) fclose(sp->upload_file);
    sp->record_file = sp->upload_file = nullptr;
    mem_free(sp->record_name);
    mem_free(sp->upload_name);
    mem_free(sp->name);
    sp->record_name = sp->upload_name = sp->name = nullptr;

    // The process's ends of the pipes go with the session's ends.
    int proc_in = sock_local_peer(sp->input_socket);
    int proc_out = sock_local_peer(sp->output_socket);
    if (sp->input_socket >= 0) sock_close(sp->input_socket);
    if (sp->output_socket >= 0) sock_close(sp->output_socket);
    proc* owner = sp->owner_proc;
    if (owner) {
        if (proc_in >= 0 && owner->input == proc_in) {
            sock_close(proc_in);
            owner->input = -1;
        }
        if (proc_out >= 0 && owner->output == proc_out) {
            sock_close(proc_out);
            owner->output = -1;
        }
    }
    sp->input_socket = sp->output_socket = -1;

    conscreen_forget_backlog(sp);
    if (sp->save) {
        mem_free(sp->save->image);
        if (sp->save->tmpfile) fclose(sp->save->tmpfile);
        mem_delete(sp->save);
        sp->save = nullptr;
    }
    bool was_current = (current_session == sp);
    sp->type = SESS_FREE;
    sp->owner_proc = nullptr;
    if (previous_session == sp) previous_session = nullptr;
    if (was_current) {
        current_session = command_session;
        session_switch(nullptr, command_session);
        status_lines_refresh();
        if (display_process && display_process != current_proc) proc_alert(display_process, 1);
    }
}

session* session_find(const char* number_text) {
    if (!number_text) return previous_session;
    if (*number_text < '0' || *number_text > '9') return nullptr;
    char* end;
    long n = strtol(number_text, &end, 10);
    if (*end != '\0' || n < 0 || n >= NSESSIONS) return nullptr;
    session* sp = &sessions[n];
    return sp->type != SESS_FREE ? sp : nullptr;
}

// The other end of a session's keyboard pipe: what its process reads.
int session_process_input(const session* sp) { return sp ? sock_local_peer(sp->input_socket) : -1; }
int session_process_output(const session* sp) { return sp ? sock_local_peer(sp->output_socket) : -1; }

} // namespace drx
