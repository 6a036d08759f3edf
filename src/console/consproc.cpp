// The console's two long-lived processes on a terminal: "keyboard" reads
// keys, switches sessions and feeds the line editor; "display" copies the
// shown session's output onto the screen, pausing with "--More--".
#include "console/consproc.h"

#include <cstdio>
#include <cstring>
#include "console/cmd.h"
#include "console/commands.h"
#include "console/conscreen.h"
#include "console/editor.h"
#include "console/keys.h"
#include "console/session.h"
#include "console/startup.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/screen.h"
#include "sockets/socket.h"

namespace drx {

// The plain console (standard input not a terminal) has its own processes.
void plain_display_proc(int, void*, void*);
void plain_keyboard_proc(int, void*, void*);

namespace {

// Where the keyboard's lines go and where the display reads: the ends of
// the session's local sockets that face the console.
int keyboard_end(const session* sp) { return sp->input_socket; }
int display_end(const session* sp) { return sp->output_socket; }

int page_lines() {
    int n = conscreen_on() ? conscreen_rows() - conscreen_status_count() - 1 : 24;
    return n < 1 ? 1 : n;
}

// Keys waiting from the terminal, in the PC's byte form.
uint8_t key_bytes[64];
int key_pos = 0, key_len = 0;

int terminal_key_source() {
    if (key_pos >= key_len) {
        key_pos = 0;
        key_len = screen_read_keys(key_bytes, int(sizeof key_bytes));
        if (key_len <= 0) return -1;
    }
    return key_bytes[key_pos++];
}

void suspend_hook(int suspend) {
    if (suspend) conscreen_suspend();
    else conscreen_resume();
}

void echo_write(void* arg, const char* s, size_t n) {
    session* sp = static_cast<session*>(arg);
    conscreen_write(sp, sp->split ? WIN_INPUT : WIN_OUTPUT, s, n);
}
void echo_clear_input(void* arg) { conscreen_clear_window(static_cast<session*>(arg), WIN_INPUT); }

void show(session* from, session* to) {
    if (!to || to == from) return;
    current_session = to;
    session_switch(from, to);
}

// F1..F8: count the slots that are not command sessions, free ones too.
session* slot_for_fkey(int n) {
    int counted = 0;
    for (session& s : sessions) {
        if (s.type == SESS_COMMAND) continue;
        if (++counted == n) return s.type != SESS_FREE ? &s : nullptr;
    }
    return nullptr;
}

bool session_keys(int k) {
    session* shown = current_session;
    if (k == KEY_F10) {
        if (!command_session || shown == command_session) return false;
        previous_session = shown;
        show(shown, command_session);
        command_session->flow_mode = 1;
        return true;
    }
    if (k == KEY_F9) {
        if (!trace_session) return false;
        if (shown == trace_session) {
            session* back = (previous_session && previous_session->type != SESS_FREE) ? previous_session
                                                                                      : command_session;
            show(shown, back);
            previous_session = trace_session;
        } else {
            previous_session = shown;
            show(shown, trace_session);
            trace_session->flow_mode = 0;
        }
        return true;
    }
    if (k <= KEY_F1 && k > KEY_F9) {
        session* sel = slot_for_fkey(-k - 2);
        if (!sel || sel == shown) return false;
        previous_session = shown;
        show(shown, sel);
        return true;
    }
    return false;
}

} // namespace

pktbuf* line_edit(session* sp, int key) {
    if (!sp->line_mode) {
        uint8_t b = uint8_t(key);
        if (sp->echo) echo_write(sp, reinterpret_cast<const char*>(&b), 1);
        return pkt_from_bytes(&b, 1);
    }
    if (!sp->edit_line) {
        sp->edit_line = pktbuf_alloc_wait(EDIT_CAPACITY);
        sp->edit_line->data = sp->edit_line->area();
        sp->edit_line->length = 0;
    }
    pktbuf* bp = sp->edit_line;
    edit_buffer b{bp->data, bp->length};
    edit_flags f;
    f.echo = sp->echo && conscreen_on();
    f.eol_newline = sp->eol_newline;
    f.split = sp->split;
    f.history = sp == command_session;
    echo_sink out{echo_write, echo_clear_input, sp};
    int done = line_edit_key(b, key, f, out);
    bp->length = b.len;
    if (!done) return nullptr;
    sp->edit_line = nullptr;
    if (sp->split && sp->echo) {
        // Both sides of a conversation stay readable in the output window.
        conscreen_write(sp, WIN_OUTPUT, reinterpret_cast<const char*>(bp->data), bp->length);
        if (bp->length && bp->data[bp->length - 1] != '\n') conscreen_write(sp, WIN_OUTPUT, "\n", 1);
    }
    return bp;
}

namespace {

// Lines typed ahead wait in the keyboard ring until the session has taken
// the last one, run it and shown its answer and next prompt: otherwise the
// echo of the next line lands before that prompt, or is wiped by a "cls".
// Bounded, so that a process that never reads does not hold F10 back.
void pace_typed_ahead(session* sp) {
    for (int i = 0; i < 100 && sp == current_session; i++) {
        usock* out = sock_lookup(display_end(sp));
        bool shown_all = !out || sp->more_pending || (!out->ibuf && sock_queued(display_end(sp), 0) <= 0);
        if (sock_queued(keyboard_end(sp), 1) <= 0 && session_input_awaited(sp) && shown_all) return;
        proc_sleep(20);
    }
}

} // namespace

void console_keyboard_proc(int, void*, void*) {
    session* line_sent_to = nullptr;
    for (;;) {
        if (line_sent_to) {
            pace_typed_ahead(line_sent_to);
            line_sent_to = nullptr;
        }
        int k = kbd_read();
        conscreen_check_resize();
        // Paging the scrollback neither releases "--More--" nor reaches
        // the session; any other key first brings the live screen back.
        if (k == KEY_SCROLL_BACK || k == KEY_SCROLL_FORWARD) {
            if (conscreen_scroll_page(k == KEY_SCROLL_BACK ? 1 : -1) == 0 && k == KEY_SCROLL_BACK) screen_beep();
            conscreen_flush();
            continue;
        }
        if (conscreen_scrolled_back()) {
            conscreen_scroll_end();
            conscreen_flush();
        }
        if (session_keys(k)) status_lines_refresh();
        session* sp = current_session;
        if (!sp) continue;
        // Any key releases a "--More--" pause; the key that does so is
        // not passed on.
        sp->lines_left = int16_t(page_lines());
        proc_signal(&sp->lines_left, 1);
        if (k < 0) {
            if (shells_running && multitask_shell) proc_sleep(200);   // the shell has the keyboard
            continue;
        }
        if (sp->more_pending) continue;
        pktbuf* bp = line_edit(sp, k);
        if (bp && keyboard_end(sp) >= 0) {
            sock_send_pkt(keyboard_end(sp), bp, 0, nullptr, 0);
            if (sp->line_mode) line_sent_to = sp;
        } else if (bp) {
            pkt_free(bp);
        }
        conscreen_flush();
    }
}

void console_display_proc(int, void*, void*) {
    // The sessions made before the terminal was taken are drawn now.
    if (session* s = current_session) {
        if (s->save && s->save->mode == SCREEN_UNSHOWN)
            s->save->mode = uint16_t(opts.swap_mode == SCREEN_FILE ? SCREEN_FILE : SCREEN_MEMORY);
        conscreen_prepare(s);
    }
    conscreen_status_draw();
    conscreen_flush();
    platform_fault_test_hook_screen();
    for (;;) {
        session* s = current_session;
        if (!s || display_end(s) < 0 || !sock_lookup(display_end(s))) {
            conscreen_flush();
            proc_wait(&display_process);   // until a switch alerts us
            continue;
        }
        if (s->more_pending) {
            conscreen_flush();
            proc_wait(&s->lines_left);
            if (current_session != s || s->lines_left < 1) continue;
            conscreen_write(s, WIN_OUTPUT, "\r        \r", 10);
        }
        s->more_pending = 0;
        int sock = display_end(s);
        usock* u = sock_lookup(sock);
        if (u && !u->ibuf) conscreen_flush();   // about to wait: show what we have
        int c = sock_getc(sock);
        if (c < 0) {
            proc_yield();
            continue;
        }
        char ch = char(c);
        if (conscreen_on()) {
            conscreen_write(s, WIN_OUTPUT, &ch, 1);
        } else {
            fputc(c, stdout);
            if (c == '\n' || !(u && u->ibuf)) fflush(stdout);
        }
        if (s->record_file) {
            bool text = u && u->mode == 1;
            if (!(c == '\r' && text)) fputc(c, s->record_file);
            if (c == '\r' || c == '\n') fflush(s->record_file);
        }
        if (s->flow_mode && c == '\n' && conscreen_on() && --s->lines_left <= 0) {
            conscreen_write(s, WIN_OUTPUT, "--More--", 8);
            s->more_pending = 1;
        }
    }
}

void console_screen_switch(session* from, session* to) {
    if (!conscreen_on() || !to || from == to) return;
    if (from && from->type != SESS_FREE) conscreen_save(from);
    if (to->save && to->save->mode != SCREEN_UNSHOWN) {
        if (conscreen_restore(to) != 0) conscreen_clear_window(to, WIN_OUTPUT);
    } else {
        if (to->save) to->save->mode = uint16_t(opts.swap_mode == SCREEN_FILE ? SCREEN_FILE : SCREEN_MEMORY);
        conscreen_prepare(to);
    }
    conscreen_status_draw();
    conscreen_flush();
}

int console_screen_init() {
    if (conscreen_on()) return 0;
    if (plain_mode || conscreen_start() != 0) return -1;
    kbd_source = terminal_key_source;
    console_suspend_hook = suspend_hook;
    on_shutdown(conscreen_stop);
    return 0;
}

void display_proc(int i, void* a, void* b) {
    if (console_screen_init() == 0) console_display_proc(i, a, b);
    else plain_display_proc(i, a, b);
}

void keyboard_proc(int i, void* a, void* b) {
    if (console_screen_init() == 0) console_keyboard_proc(i, a, b);
    else plain_keyboard_proc(i, a, b);
}

void session_switch(session* from, session* to) {
    // The terminal is taken at the first switch, when start-up creates the
    // first session: curses' set-up wants the large start-up stack, not a
    // process stack.
    console_screen_init();
    if (from == to) return;
    console_screen_switch(from, to);
    if (display_process && display_process != current_proc) proc_alert(display_process, 1);
}

int session_screen_rows() {
    int rows = conscreen_on() ? conscreen_rows() - conscreen_status_count() : opts.rows - opts.status_lines;
    return rows > 1 ? rows : 1;
}

void status_lines_refresh() {
    if (!conscreen_on()) return;
    conscreen_status_draw();
    conscreen_flush();
}

int cmd_cls(int, char**, void*) {
    session* sp = current_session;
    if (sp && conscreen_on()) {
        conscreen_clear_window(sp, WIN_OUTPUT);
        conscreen_flush();
    }
    return 0;
}

} // namespace drx
