// The console when standard input is not a terminal: scripts, services and
// tests.  The display process copies the shown session's output to standard
// output as it arrives; the keyboard process reads the bytes of standard
// input from the keyboard ring, turns xterm function-key sequences into
// session switches and hands complete lines to the shown session.
#include <cstdio>
#include <cstring>

#include "console/session.h"
#include "console/startup.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "platform/platform.h"
#include "sockets/sock_internal.h"
#include "sockets/socket.h"

namespace drx {

namespace {

// Key codes besides bytes, as the keyboard delivers them.
enum : int {
    K_NONE = -1, K_F10 = -2, K_F1 = -3, K_F9 = -11,   // Fn = -(n + 2) for F1..F9
    K_UP = 256, K_DOWN = 257, K_PENDING = -100,
};

// Output: a carriage return right before a line feed is dropped, so the
// lines on standard output end the Unix way; any other CR is kept.
bool held_cr = false;
// Output of another session starts on a line of its own, not after the
// prompt the command session left at the end of its last line.
const session* last_shown = nullptr;
bool at_line_start = true;

// What one packet of output becomes, collected so that it goes to the
// console (standard output and an attached operator) in one piece.
struct out_buffer {
    char data[1024];
    size_t n = 0;
    void put(char c) {
        if (n == sizeof data) flush();
        data[n++] = c;
    }
    void flush() {
        if (n) console_output(data, n);
        n = 0;
    }
};

void write_out(out_buffer& out, const uint8_t* p, size_t n, FILE* rec, bool rec_drop_cr) {
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        if (held_cr) {
            held_cr = false;
            if (c != '\n') out.put('\r');
        }
        if (c == '\r') {
            held_cr = true;
        } else {
            out.put(char(c));
            at_line_start = c == '\n';
        }
        if (rec && !(rec_drop_cr && c == '\r')) {
            fputc(c, rec);
            if (c == '\n' || c == '\r') fflush(rec);
        }
    }
}

void show_packet(session* s, pktbuf* bp) {
    usock* us = sock_lookup(s->output_socket);
    bool text = us && us->mode == 1;
    out_buffer out;
    if (s != last_shown && !at_line_start) {
        out.put('\n');
        at_line_start = true;
    }
    last_shown = s;
    for (pktbuf* seg = bp; seg; seg = seg->next) write_out(out, seg->data, seg->length, s->record_file, text);
    out.flush();
}

int display_idle;   // the display waits here for a switch when nothing is shown

} // namespace

void plain_display_proc(int, void*, void*) {
    for (;;) {
        session* s = current_session;
        if (!s || s->output_socket < 0) {
            proc_wait(&display_idle);
            continue;
        }
        pktbuf* bp = nullptr;
        int n = sock_recv_pkt(s->output_socket, &bp, 0, nullptr, nullptr);
        if (n > 0) {
            show_packet(s, bp);
            pkt_free(bp);
            continue;
        }
        pkt_free(bp);
        // The shown session changed while we waited (its process freed it,
        // which also closed the pipe we were reading, so the switch's alert
        // may already be spent): look again at once.
        if (current_session != s) continue;
        // Alerted because the shown session changed (1): look again.  Any
        // other failure (the session's pipe is gone) waits for the next
        // switch instead of spinning.
        if (sock_errno != 1 || n == 0) proc_wait(&display_idle);
        else proc_yield();
    }
}

namespace {
void show_queued(session* s) {
    for (int guard = 0; guard < 1000 && sock_queued(s->output_socket, 0) > 0; guard++) {
        pktbuf* bp = nullptr;
        if (sock_recv_pkt(s->output_socket, &bp, 0, nullptr, nullptr) <= 0) break;
        show_packet(s, bp);
        pkt_free(bp);
    }
}
} // namespace

void plain_console_drain() {
    session* s = current_session;
    if (!s || s->output_socket < 0) return;
    // What is queued first, so the last buffered output finds room; the
    // display will not run again to take it.
    show_queued(s);
    int writer = sock_local_peer(s->output_socket);
    if (writer >= 0) {
        sock_set_blocking(writer, 1);
        sock_flush(writer);
    }
    show_queued(s);
    if (held_cr) console_output("\r", 1);
    held_cr = false;
    fflush(stdout);
}

namespace {

// xterm function-key sequences: ESC O P..S for F1-F4, ESC [ n ~ for F5-F10.
struct key_decoder {
    enum { NORMAL, ESC, SS3, CSI, ZERO } state = NORMAL;
    int number = 0;

    int feed(int b) {
        switch (state) {
        case NORMAL:
            if (b == 27) { state = ESC; return K_PENDING; }
            if (b == 0) { state = ZERO; return K_PENDING; }   // PC form: 0, scan code
            return b;
        case ESC:
            if (b == 'O') { state = SS3; return K_PENDING; }
            if (b == '[') { state = CSI; number = 0; return K_PENDING; }
            state = NORMAL;
            return b;   // a lone ESC is dropped with its sequence
        case SS3:
            state = NORMAL;
            if (b >= 'P' && b <= 'S') return K_F1 - (b - 'P');
            return K_NONE;
        case CSI:
            if (b >= '0' && b <= '9') {
                if (number < 1000) number = number * 10 + (b - '0');
                return K_PENDING;
            }
            state = NORMAL;
            if (b == 'A') return K_UP;
            if (b == 'B') return K_DOWN;
            if (b != '~') return K_NONE;
            switch (number) {
            case 15: return K_F1 - 4;
            case 17: return K_F1 - 5;
            case 18: return K_F1 - 6;
            case 19: return K_F1 - 7;
            case 20: return K_F9;
            case 21: return K_F10;
            default: return K_NONE;
            }
        case ZERO:
            state = NORMAL;
            if (b == 3) return 0;
            if (b >= 59 && b <= 67) return K_F1 - (b - 59);
            if (b == 68) return K_F10;
            if (b == 72) return K_UP;
            if (b == 80) return K_DOWN;
            return K_NONE;
        }
        return K_NONE;
    }
};

void show(session* to) {
    session* from = current_session;
    if (from == to) return;
    current_session = to;
    session_switch(from, to);
}

// Echo goes into the session's own screen stream, behind what its process
// has written, so a transcript shows each line after the prompt it answers.
void echo(session* s, const char* text, size_t n) {
    int out = sock_local_peer(s->output_socket);
    if (out < 0 || n == 0) return;
    pktbuf* bp = pkt_from_bytes(text, unsigned(n));
    if (bp) sock_send_pkt(out, bp, 0, nullptr, 0);
}

// Session keys: F10 to the command session, F9 to and from the trace
// session, F1..F8 to the sessions counted without the command session.
bool session_key(int k) {
    if (k == K_F10) {
        if (current_session != command_session) {
            previous_session = current_session;
            show(command_session);
            if (command_session) command_session->flow_mode = 1;
        }
        return true;
    }
    if (k == K_F9) {
        if (!trace_session) return true;
        if (current_session == trace_session) {
            session* back = previous_session;
            previous_session = trace_session;
            if (back && back->type != SESS_FREE) show(back);
            else show(command_session);
        } else {
            previous_session = current_session;
            show(trace_session);
            trace_session->flow_mode = 0;
        }
        return true;
    }
    if (k <= K_F1 && k > K_F9) {
        int want = K_F1 - k + 1;   // F1 is the first counted slot
        int count = 0;
        for (session& s : sessions) {
            if (s.type == SESS_COMMAND) continue;
            if (++count == want) {
                if (s.type != SESS_FREE && &s != current_session) {
                    previous_session = current_session;
                    show(&s);
                }
                break;
            }
        }
        return true;
    }
    return false;
}

void deliver(session* s, pktbuf* bp) {
    if (s->input_socket < 0 || sock_send_pkt(s->input_socket, bp, 0, nullptr, 0) < 0) return;
    // Let the session's process take the line before the next one is read,
    // so that a question it asks gets the line that follows.
    proc_yield();
}

// The line being typed, per session.
void edit_key(session* s, int k) {
    if (!s->edit_line) {
        s->edit_line = pktbuf_alloc_wait(256);
        s->edit_line->length = 0;
    }
    pktbuf* line = s->edit_line;
    if (k == 8 || k == 127) {
        if (line->length > 0) line->length--;
        return;
    }
    if (k == '\r' || k == '\n') {
        s->edit_line = nullptr;
        if (s->line_mode == 0) {
            // A question that wants one key takes the first character of
            // the line (Enter for an empty one).
            uint8_t c = line->length ? line->data[0] : uint8_t('\n');
            line->data[0] = c;
            line->length = 1;
            if (s->echo && c != '\n') echo(s, reinterpret_cast<char*>(&c), 1);
        } else {
            line->data[line->length++] = s->eol_newline ? '\n' : uint8_t(k);
            if (s->echo) echo(s, reinterpret_cast<char*>(line->data), line->length - 1u);
        }
        if (s->echo) echo(s, "\n", 1);
        deliver(s, line);
        return;
    }
    if (k < 0 || k > 255) return;
    // A line holds 255 characters; more are refused.
    if (line->length >= 255) return;
    line->data[line->length++] = uint8_t(k);
}

} // namespace

// Typed-ahead lines of a script are handed over one at a time: before the
// next line is read, the shown session's process gets a moment to take the
// last one, so that a question it asks meanwhile gets the line that follows
// and the echo stays in order.  A process that reads nothing does not hold
// the keyboard for long: F10 must still get through.
bool session_input_awaited(const session* s) {
    usock* reader = sock_lookup(sock_local_peer(s->input_socket));
    if (!reader) return true;   // nobody can: do not hold the keyboard
    bool found = false;
    struct look { usock* r; bool* found; } l{reader, &found};
    proc_for_each(
        [](proc* p, void* a) {
            auto* l = static_cast<look*>(a);
            if (p->event == l->r) *l->found = true;
            return !*l->found;
        },
        &l);
    return found;
}

// Returns false when the process left its input unread for the whole wait.
static bool pace(session* s) {
    if (!s || s->input_socket < 0) return true;
    for (int i = 0; i < 40; i++) {
        if (sock_queued(s->input_socket, 1) <= 0 && session_input_awaited(s)) return true;
        proc_sleep(50);
    }
    return sock_queued(s->input_socket, 1) <= 0 && session_input_awaited(s);
}

void plain_keyboard_proc(int, void*, void*) {
    key_decoder dec;
    bool after_cr = false;
    // A session whose process does not read its keyboard (ping) is waited
    // for once, not again before every later key until it reads: otherwise
    // each byte of an F10 sequence would cost the whole wait.
    session* unread = nullptr;
    for (;;) {
        session* shown = current_session;
        if (shown && dec.state == key_decoder::NORMAL &&
            (!shown->edit_line || shown->edit_line->length == 0)) {
            if (shown != unread || sock_queued(shown->input_socket, 1) <= 0)
                unread = pace(shown) ? nullptr : shown;
        }
        int b = kbd_ring_read();
        if (b < 0) {
            // A shell owns the keyboard.
            proc_sleep(100);
            continue;
        }
        int k = dec.feed(b & 0xff);
        if (k == K_PENDING) continue;
        // A CR LF pair from a script is one Enter.
        if (k == '\n' && after_cr) {
            after_cr = false;
            continue;
        }
        after_cr = (k == '\r');

        if (session_key(k)) {
            status_lines_refresh();
            continue;
        }
        session* s = current_session;
        if (!s) continue;
        s->lines_left = int16_t(session_screen_rows() - 1);
        proc_signal(&s->lines_left, 1);
        if (k < 0 || k >= 256) continue;   // no history in the plain console
        if (s->more_pending) continue;
        edit_key(s, k);
    }
}


} // namespace drx
