#include "console/conscreen.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>
#include "ax25/lapb.h"
#include "console/session.h"
#include "kernel/services.h"
#include "inet/tcp.h"
#include "console/startup.h"
#include "console/status.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "access/paths.h"
#include "platform/platform.h"
#include "platform/procinfo.h"
#include "platform/screen.h"
#include "sockets/socket.h"

namespace drx {

// Read straight from the control blocks.
int sock_timer_info(int sock, long* left_ms, long* full_ms) {
    usock* s = sock_lookup(sock);
    if (!s || !s->cb) return 0;
    const timer* t = nullptr;
    int kind = 0;
    if (s->type == TYPE_TCP) {
        t = &static_cast<const tcb*>(s->cb)->tmr;
        kind = 1;
    } else if (s->type == TYPE_AX25I) {
        t = &static_cast<const axb*>(s->cb)->t1;
        kind = 2;
    }
    if (!t) return 0;
    *left_ms = long(timer_remaining(t));
    *full_ms = long(timer_duration_ms(t));
    return kind;
}

namespace {

bool on = false;
int rows = 25, cols = 80;
std::vector<uint16_t> image;          // the "video memory"
std::vector<bool> dirty;              // rows to send to the terminal
int saved_rows[NSESSIONS], saved_cols[NSESSIONS];   // geometry of each saved image

// Lines that scrolled off the top of a session's output window, oldest
// first, so the operator can page back over what went by too fast.  Each
// keeps the width it was written at; a resize does not rewrap them.
constexpr size_t BACKLOG_LINES = 500;
std::deque<std::vector<uint16_t>> backlog[NSESSIONS];
int view_back = 0;          // lines the shown session's window is scrolled back
bool cursor_hidden = false;

int slot_of(const session* sp) { return sp->number < NSESSIONS ? sp->number : 0; }

uint16_t cell(uint8_t c, uint8_t attr) { return uint16_t(c | attr << 8); }

int status_count() {
    int s = opts.status_lines;
    if (s < 0) s = 0;
    if (s > 3) s = 3;
    if (rows - s < 4) s = rows > 4 ? rows - 4 : 0;   // keep room for a window
    return s;
}

struct window {
    int top, bottom;   // screen rows, inclusive
    uint8_t attr;
};

window window_of(const session* sp, int which) {
    int s = status_count();
    if (sp && sp->split) {
        if (which == WIN_INPUT) return {rows - 2, rows - 1, opts.attr_input};
        return {s, rows - 3, opts.attr_text};
    }
    return {s, rows - 1, opts.attr_text};
}

void mark(int r) {
    if (r >= 0 && r < rows) dirty[size_t(r)] = true;
}

void clear_row(int r, int from_col, uint8_t attr) {
    for (int c = from_col; c < cols; c++) image[size_t(r * cols + c)] = cell(' ', attr);
    mark(r);
}

void clear_rows(int top, int bottom, uint8_t attr) {
    for (int r = top; r <= bottom; r++) clear_row(r, 0, attr);
}

void keep_line(const session* sp, const uint16_t* cells, int n) {
    std::deque<std::vector<uint16_t>>& q = backlog[slot_of(sp)];
    q.emplace_back(cells, cells + n);
    if (q.size() > BACKLOG_LINES) q.pop_front();
    // New output does not move a view that is scrolled back: it stays on
    // the lines it shows until the operator returns.
    if (view_back > 0 && sp == current_session) {
        view_back++;
        if (size_t(view_back) > q.size()) view_back = int(q.size());
    }
}

// keep_for: the session whose backlog gets the top row (its output window).
void scroll_up(const window& w, const session* keep_for) {
    if (keep_for) keep_line(keep_for, &image[size_t(w.top * cols)], cols);
    if (w.bottom > w.top)
        memmove(&image[size_t(w.top * cols)], &image[size_t((w.top + 1) * cols)],
                size_t((w.bottom - w.top) * cols) * sizeof(uint16_t));
    for (int r = w.top; r <= w.bottom; r++) mark(r);
    clear_row(w.bottom, 0, w.attr);
}

int* cursor_col(session* sp, int which) { return which == WIN_INPUT ? &sp->in_col : &sp->out_col; }
int* cursor_row(session* sp, int which) { return which == WIN_INPUT ? &sp->in_row : &sp->out_row; }

void allocate(int r, int c) {
    rows = r < 5 ? 5 : r;
    cols = c < 20 ? 20 : c;
    image.assign(size_t(rows * cols), cell(' ', opts.attr_text));
    dirty.assign(size_t(rows), true);
}

void clamp_cursor(session* sp, int which) {
    window w = window_of(sp, which);
    int* r = cursor_row(sp, which);
    int* c = cursor_col(sp, which);
    if (*r < w.top) *r = w.top;
    if (*r > w.bottom) *r = w.bottom;
    if (*c < 0) *c = 0;
    // A cursor just past the last column is a wrap that waits for the
    // next character, as on a PC screen; it is kept between writes.
    if (*c > cols) *c = cols;
}

} // namespace

void screen_row_set(int r, const uint16_t* cells);

bool conscreen_on() { return on; }
int conscreen_rows() { return rows; }
int conscreen_cols() { return cols; }
int conscreen_status_count() { return on ? status_count() : 0; }
const uint16_t* conscreen_image() { return image.data(); }
uint16_t conscreen_cell(int r, int c) {
    if (r < 0 || r >= rows || c < 0 || c >= cols) return 0;
    return image[size_t(r * cols + c)];
}

int conscreen_start() {
    if (on) return 0;
    if (screen_open(opts.rows, opts.cols) != 0) return -1;
    on = true;
    allocate(screen_rows(), screen_cols());
    opts.rows = rows;
    opts.cols = cols;
    return 0;
}

void conscreen_start_offscreen(int r, int c) {
    on = true;
    allocate(r, c);
}

void conscreen_stop() {
    if (!on) return;
    on = false;
    screen_close();
}

void conscreen_suspend() {
    if (on) screen_suspend();
}

void conscreen_resume() {
    if (!on) return;
    screen_resume();
    for (int r = 0; r < rows; r++) mark(r);
    conscreen_status_draw();
    conscreen_flush();
}

// ANSI colour sequences (the trace's monitor form, remote hosts) are read
// as colours instead of being drawn as text.  The display writes one
// character at a time, so the sequence state lives across calls.
namespace {
namespace ansi {
enum { TEXT, ESC, CSI } state = TEXT;
int param = 0, fg = -1;
bool bright = false;

// ANSI colour number to the PC's.
constexpr uint8_t pc_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void apply(int v) {
    if (v == 0) {
        fg = -1;
        bright = false;
    } else if (v == 1) {
        bright = true;
    } else if (v >= 30 && v <= 37) {
        fg = pc_colour[v - 30];
    }
}

// Consumes ch when it belongs to a sequence.
bool feed(uint8_t ch) {
    switch (state) {
    case TEXT:
        if (ch != 27) return false;
        state = ESC;
        return true;
    case ESC:
        if (ch == '[') {
            state = CSI;
            param = 0;
        } else {
            state = TEXT;
        }
        return true;
    case CSI:
        if (ch >= '0' && ch <= '9') {
            if (param < 1000) param = param * 10 + (ch - '0');
            return true;
        }
        if (ch == ';' || ch == 'm') {
            apply(param);
            param = 0;
        }
        if (ch != ';') state = TEXT;
        return true;
    }
    return false;
}

uint8_t attr(uint8_t normal) {
    uint8_t a = normal;
    if (fg >= 0) a = uint8_t((a & 0xf0) | fg);
    if (bright) a |= 0x08;
    return a;
}
} // namespace ansi
} // namespace

void conscreen_write(session* sp, int which, const char* s, size_t n) {
    if (!on || !sp || sp != current_session) return;
    window w = window_of(sp, which);
    clamp_cursor(sp, which);
    int& r = *cursor_row(sp, which);
    int& c = *cursor_col(sp, which);
    const session* keep = which == WIN_OUTPUT ? sp : nullptr;
    for (size_t i = 0; i < n; i++) {
        uint8_t ch = uint8_t(s[i]);
        if (ansi::feed(ch)) continue;
        switch (ch) {
        case '\n':
            c = 0;
            if (r == w.bottom) scroll_up(w, keep);
            else r++;
            clear_row(r, 0, w.attr);
            break;
        case '\r':
            c = 0;
            break;
        case '\t':
            if (c >= cols) {
                c = 0;
                if (r == w.bottom) scroll_up(w, keep);
                else r++;
            }
            do {
                image[size_t(r * cols + c)] = cell(' ', w.attr);
                c++;
            } while (c % 8 && c < cols);
            mark(r);
            break;
        case '\b':
            // Back over a wrap, so that rubbing out a long typed line
            // reaches the row before.
            if (c > 0) c--;
            else if (r > w.top) {
                r--;
                c = cols - 1;
            }
            break;
        case '\a':
            screen_beep();
            break;
        case '\f':
            r = w.top;
            c = 0;
            break;
        default:
            if (c >= cols) {
                c = 0;
                if (r == w.bottom) scroll_up(w, keep);
                else r++;
            }
            image[size_t(r * cols + c)] = cell(ch, ansi::attr(w.attr));
            mark(r);
            c++;
            break;
        }
    }
}

void conscreen_clear_window(session* sp, int which) {
    if (!on || !sp || sp != current_session) return;
    window w = window_of(sp, which);
    clear_rows(w.top, w.bottom, w.attr);
    *cursor_row(sp, which) = w.top;
    *cursor_col(sp, which) = 0;
}

void conscreen_prepare(session* sp) {
    if (!on || !sp) return;
    // A slot shown for the first time belongs to a new session: what an
    // earlier one in it left behind is not its past.
    backlog[slot_of(sp)].clear();
    view_back = 0;
    if (sp->split) {
        conscreen_clear_window(sp, WIN_INPUT);
        conscreen_write(sp, WIN_INPUT, "_\b", 2);
    }
    conscreen_clear_window(sp, WIN_OUTPUT);
}

void conscreen_save(session* sp) {
    if (!on || !sp || !sp->save) return;
    view_back = 0;   // a session comes back at its newest lines
    screen_save* sv = sp->save;
    size_t bytes = image.size() * sizeof(uint16_t);
    int slot = sp->number < NSESSIONS ? sp->number : 0;
    if (sv->mode == SCREEN_FILE) {
        if (!sv->tmpfile) sv->tmpfile = tmpfile();
        else rewind(sv->tmpfile);
        if (sv->tmpfile && fwrite(image.data(), 1, bytes, sv->tmpfile) != bytes) {
            fclose(sv->tmpfile);
            sv->tmpfile = nullptr;   // not restored: the window is cleared instead
        }
    } else {
        sv->mode = SCREEN_MEMORY;
        if (!sv->image) sv->image = static_cast<uint16_t*>(mem_alloc(bytes));
        if (sv->image) memcpy(sv->image, image.data(), bytes);
    }
    saved_rows[slot] = rows;
    saved_cols[slot] = cols;
}

int conscreen_restore(session* sp) {
    if (!on || !sp || !sp->save) return -1;
    view_back = 0;
    screen_save* sv = sp->save;
    int slot = sp->number < NSESSIONS ? sp->number : 0;
    int sr = saved_rows[slot], sc = saved_cols[slot];
    std::vector<uint16_t> old(size_t(sr > 0 ? sr * sc : 0));
    bool got = false;
    if (sv->mode == SCREEN_FILE && sv->tmpfile) {
        rewind(sv->tmpfile);
        got = fread(old.data(), sizeof(uint16_t), old.size(), sv->tmpfile) == old.size();
        fclose(sv->tmpfile);
        sv->tmpfile = nullptr;
    } else if (sv->image) {
        memcpy(old.data(), sv->image, old.size() * sizeof(uint16_t));
        mem_free(sv->image);
        sv->image = nullptr;
        got = true;
    }
    if (!got || old.empty()) return -1;
    // After a resize only the part that still fits comes back.
    window w = window_of(sp, WIN_OUTPUT);
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < cols; c++)
            image[size_t(r * cols + c)] = (r < sr && c < sc) ? old[size_t(r * sc + c)] : cell(' ', w.attr);
        mark(r);
    }
    return 0;
}

void conscreen_status_draw() {
    if (!on || (shells_running && multitask_shell)) return;
    int n = status_count();
    if (n == 0) return;
    std::vector<uint16_t> line(static_cast<size_t>(cols));

    status_line1_info l1;
    time_t now = time(nullptr);
    if (const struct tm* t = localtime(&now)) {
        l1.hour = t->tm_hour;
        l1.minute = t->tm_min;
    }
    l1.heap_free = mem_available();
    // No DOS memory here: the figure after the heap is the free disk space
    // of the node's root, in MB, which is what runs out on a busy node.
    long disk = platform_disk_free_mb(root_dir);
    l1.dos_free = disk < 0 ? 0 : (unsigned long)(disk > 999999 ? 999999 : disk);
    l1.bbs = services.mbox_user_count ? services.mbox_user_count() : 0;
    l1.ftp = services.ftp_session_count ? services.ftp_session_count() : 0;
    l1.smtp = services.smtp_session_count ? services.smtp_session_count() : 0;
    for (session& s : sessions) {
        if (s.type == SESS_FREE || s.type == SESS_COMMAND || s.type == SESS_TRACE || l1.nsessions >= 8) continue;
        int q = s.output_socket >= 0 ? sock_queued(s.output_socket, 0) : 0;
        l1.sessions[l1.nsessions++] = {s.number, q > 0 && &s != current_session};
    }
    status_format_line1(line.data(), cols, opts.attr_status12, l1);
    screen_row_set(0, line.data());

    if (n >= 2) {
        status_user users[32];
        int k = services.mbox_status_users ? services.mbox_status_users(users, 32) : 0;
        status_format_line2(line.data(), cols, opts.attr_status12, users, k);
        screen_row_set(1, line.data());
    }
    if (n >= 3) {
        status_line3_info l3;
        session* sp = current_session;
        char peer_text[64] = "";
        if (sp) {
            l3.number = sp->number;
            l3.type = sp->type;
            l3.name = sp->name;
            if (sp->net_socket >= 0) {
                l3.has_socket = true;
                sockaddr peer;
                int len = int(sizeof peer);
                if (getpeername(sp->net_socket, &peer, &len) == 0)
                    snprintf(peer_text, sizeof peer_text, "%s", sock_peer_text(&peer));
                l3.peer = peer_text;
                int q = sock_queued(sp->net_socket, 1);
                l3.send_queue = q < 0 ? 0 : q;
                l3.state = sock_state_text(sp->net_socket);
                l3.timer_kind = sock_timer_info(sp->net_socket, &l3.timer_left, &l3.timer_full);
            }
        }
        status_format_line3(line.data(), cols, opts.attr_status3, l3);
        screen_row_set(2, line.data());
    }
}

void screen_row_set(int r, const uint16_t* cells) {
    if (r < 0 || r >= rows) return;
    memcpy(&image[size_t(r * cols)], cells, size_t(cols) * sizeof(uint16_t));
    mark(r);
}

namespace {

uint8_t reversed(uint8_t a) { return uint8_t((a & 0x07) << 4 | (a >> 4 & 0x07)); }

// What the terminal shows on row r: the image, or, while the shown
// session is scrolled back, its backlog with a last row that says so.
void view_row(int r, uint16_t* out) {
    const uint16_t* live = &image[size_t(r * cols)];
    session* sp = current_session;
    window w = window_of(sp, WIN_OUTPUT);
    if (view_back <= 0 || !sp || r < w.top || r > w.bottom) {
        memcpy(out, live, size_t(cols) * sizeof(uint16_t));
        return;
    }
    int i = r - w.top, h = w.bottom - w.top + 1;
    if (i == h - 1) {
        char text[160];
        int n = snprintf(text, sizeof text, "-- Back %d lines: Shift-PgUp/Shift-PgDn page, any other key returns --",
                         view_back);
        uint8_t a = reversed(opts.attr_text);
        for (int c = 0; c < cols; c++) out[c] = cell(c < n ? uint8_t(text[c]) : ' ', a);
        return;
    }
    const std::deque<std::vector<uint16_t>>& q = backlog[slot_of(sp)];
    int held = int(q.size());
    int idx = held - view_back + i;
    if (idx >= held) {
        memcpy(out, &image[size_t((w.top + idx - held) * cols)], size_t(cols) * sizeof(uint16_t));
        return;
    }
    const std::vector<uint16_t>& line = q[size_t(idx)];
    for (int c = 0; c < cols; c++) out[c] = size_t(c) < line.size() ? line[size_t(c)] : cell(' ', opts.attr_text);
}

void mark_window() {
    window w = window_of(current_session, WIN_OUTPUT);
    for (int r = w.top; r <= w.bottom; r++) mark(r);
}

void set_view(int back) {
    if (back == view_back) return;
    view_back = back;
    mark_window();
}

} // namespace

int conscreen_scroll_page(int direction) {
    session* sp = current_session;
    if (!on || !sp) return 0;
    window w = window_of(sp, WIN_OUTPUT);
    // One line of the last page stays in view, and the bottom row is the
    // notice while scrolled back.
    int step = w.bottom - w.top - 1;
    if (step < 1) step = 1;
    int held = int(backlog[slot_of(sp)].size());
    int back = view_back + (direction > 0 ? step : -step);
    if (back > held) back = held;
    if (back < 0) back = 0;
    set_view(back);
    return view_back;
}

void conscreen_scroll_end() {
    if (on) set_view(0);
}

int conscreen_scrolled_back() { return view_back; }

void conscreen_forget_backlog(const session* sp) {
    if (!sp) return;
    backlog[slot_of(sp)].clear();
    if (sp == current_session) set_view(0);
}

uint16_t conscreen_view_cell(int r, int c) {
    if (r < 0 || r >= rows || c < 0 || c >= cols) return 0;
    std::vector<uint16_t> line(static_cast<size_t>(cols));
    view_row(r, line.data());
    return line[size_t(c)];
}

void conscreen_flush() {
    if (!on) return;
    if (view_back > 0) {
        // The view of the window does not follow the image row by row.
        window w = window_of(current_session, WIN_OUTPUT);
        bool any = false;
        for (int r = w.top; r <= w.bottom; r++) any = any || dirty[size_t(r)];
        if (any) mark_window();
    }
    std::vector<uint16_t> line(static_cast<size_t>(cols));
    for (int r = 0; r < rows; r++) {
        if (!dirty[size_t(r)]) continue;
        view_row(r, line.data());
        screen_put_cells(r, 0, line.data(), cols);
        dirty[size_t(r)] = false;
    }
    // No cursor over old text: it would look as if one could type there.
    bool hide = view_back > 0;
    if (hide != cursor_hidden) {
        screen_cursor_visible(hide ? 0 : 1);
        cursor_hidden = hide;
    }
    session* sp = current_session;
    if (sp) {
        int which = sp->split ? WIN_INPUT : WIN_OUTPUT;
        clamp_cursor(sp, which);
        int c = *cursor_col(sp, which);
        screen_move_cursor(*cursor_row(sp, which), c < cols ? c : cols - 1);
    }
    screen_refresh();
}

void conscreen_check_resize() {
    if (!on || !screen_resized()) return;
    int nr = screen_rows(), nc = screen_cols();
    std::vector<uint16_t> old = image;
    int or_ = rows, oc = cols;
    session* sp = current_session;
    view_back = 0;
    int s_old = status_count();
    allocate(nr, nc);
    int s_new = status_count();
    // Rows below the status lines move up when the screen got shorter, so
    // that the line with the cursor (the newest output) stays in view.
    int cur = sp ? sp->out_row : or_ - 1;
    int shift = cur - (rows - 1);
    if (sp && sp->split) shift = cur - (rows - 3);
    if (shift < 0) shift = 0;
    if (sp)
        for (int r = s_old; r < s_old + shift && r < or_; r++) keep_line(sp, &old[size_t(r * oc)], oc);
    for (int r = s_new; r < rows; r++) {
        int from = r - s_new + s_old + shift;
        if (from >= or_) break;
        for (int c = 0; c < cols && c < oc; c++) image[size_t(r * cols + c)] = old[size_t(from * oc + c)];
    }
    opts.rows = rows;
    opts.cols = cols;
    for (session& s : sessions) {
        if (s.type == SESS_FREE) continue;
        if (&s == sp) s.out_row -= shift;
        clamp_cursor(&s, WIN_OUTPUT);
        if (s.split) {
            // The input window is always the last two rows.
            s.in_row = rows - 2;
            clamp_cursor(&s, WIN_INPUT);
        }
    }
    if (sp && sp->split) {
        conscreen_clear_window(sp, WIN_INPUT);
        conscreen_write(sp, WIN_INPUT, "_\b", 2);
    }
    conscreen_status_draw();
    conscreen_flush();
}

} // namespace drx
