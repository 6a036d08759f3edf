// The console screen on a terminal, drawn with ncurses.  Cells carry a PC
// text attribute (foreground, background, intensity, blink); keys come back
// as the bytes a PC keyboard driver reports.
#include "platform/screen.h"

#include <clocale>
#include <csignal>
#include <cstring>
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <unistd.h>
#include "platform/fault.h"
#include "platform/pc_charset.h"

namespace drx {

namespace {

bool active = false;
bool resized_flag = false;
SCREEN* scr = nullptr;
bool have_colour = false;
bool utf8 = false;   // the terminal shows the PC characters in their Unicode form

// PC colour numbers (blue is 1, red 4) in curses' order (red is 1, blue 4).
constexpr short pc_to_curses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                   COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

chtype attr_of(uint8_t a) {
    chtype r = 0;
    if (have_colour) r |= COLOR_PAIR(1 + (a & 0x07) + 8 * ((a >> 4) & 0x07));
    if (a & 0x08) r |= A_BOLD;
    if (a & 0x80) r |= A_BLINK;
    return r;
}

chtype glyph(uint8_t c) {
    // Control bytes get a visible, one-cell form (the letter of their
    // caret form, reversed) so nothing typed or received moves the terminal.
    if (c < 32) return chtype('@' + c) | A_REVERSE;
    if (c == 127) return chtype('?') | A_REVERSE;
    if (c >= 128) return chtype(uint8_t(pc_char_ascii(c)));
    return c;
}

void restore_for_fault() {
    if (active) endwin();
}

// PC scan codes of letters with Alt, by letter.
constexpr uint8_t alt_letter[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

struct key_map_row {
    int curses_key;
    uint8_t scan;
};

constexpr key_map_row extended_keys[] = {
    {KEY_UP, 72},    {KEY_DOWN, 80}, {KEY_LEFT, 75},  {KEY_RIGHT, 77}, {KEY_HOME, 71},
    {KEY_END, 79},   {KEY_PPAGE, 73}, {KEY_NPAGE, 81}, {KEY_IC, 82},    {KEY_DC, 83},
    {KEY_BTAB, 15},  {KEY_SLEFT, 115}, {KEY_SRIGHT, 116},
    {KEY_SPREVIOUS, SCAN_SHIFT_PGUP}, {KEY_SNEXT, SCAN_SHIFT_PGDN},
};

// Function keys as terminfo numbers them: F1-F12, then with Shift (13-24),
// Ctrl (25-36), Ctrl+Shift (37-48) and Alt (49-60).
int fkey_scan(int n) {
    if (n >= 1 && n <= 10) return 58 + n;
    if (n == 11) return 133;
    if (n == 12) return 134;
    if (n >= 13 && n <= 22) return 84 + (n - 13);
    if (n == 23) return 135;
    if (n == 24) return 136;
    if (n >= 25 && n <= 34) return 94 + (n - 25);
    if (n == 35) return 137;
    if (n == 36) return 138;
    if (n >= 49 && n <= 58) return 104 + (n - 49);
    if (n == 59) return 139;
    if (n == 60) return 140;
    return -1;
}

} // namespace

int screen_open(int rows, int cols) {
    if (active) return 0;
    if (!isatty(0) || !isatty(1)) return -1;
    setlocale(LC_CTYPE, "");
    utf8 = host_locale_utf8();
    scr = newterm(nullptr, stdout, stdin);
    if (!scr) return -1;
    set_term(scr);
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    meta(stdscr, TRUE);
    set_escdelay(25);
    // Terminals whose description lacks the shifted page keys (screen,
    // tmux) still send xterm's sequences for them.
    if (key_defined("\033[5;2~") == 0) define_key("\033[5;2~", KEY_SPREVIOUS);
    if (key_defined("\033[6;2~") == 0) define_key("\033[6;2~", KEY_SNEXT);
    idlok(stdscr, TRUE);
    scrollok(stdscr, FALSE);
    if (has_colors() && start_color() == OK && COLOR_PAIRS >= 65) {
        have_colour = true;
        for (int bg = 0; bg < 8; bg++)
            for (int fg = 0; fg < 8; fg++) init_pair(short(1 + fg + 8 * bg), pc_to_curses[fg], pc_to_curses[bg]);
    }
    (void)rows;
    (void)cols;
    active = true;
    platform_set_terminal_restore(restore_for_fault);
    return 0;
}

void screen_close() {
    if (!active) return;
    curs_set(1);
    endwin();
    active = false;
    if (scr) delscreen(scr);
    scr = nullptr;
}

bool screen_active() { return active; }
int screen_rows() { return active ? LINES : 25; }
int screen_cols() { return active ? COLS : 80; }

void screen_put_cells(int row, int col, const uint16_t* cells, int n) {
    if (!active || row < 0 || row >= LINES) return;
    for (int i = 0; i < n && col + i < COLS; i++) {
        uint8_t c = uint8_t(cells[i] & 0xFF), a = uint8_t(cells[i] >> 8);
        if (c >= 128 && utf8) {
            wchar_t w[2] = {wchar_t(pc_char_unicode(c)), 0};
            cchar_t cc;
            attr_t at = attr_of(a) & ~A_COLOR;
            if (setcchar(&cc, w, at, short(PAIR_NUMBER(attr_of(a))), nullptr) == OK) {
                mvadd_wch(row, col + i, &cc);
                continue;
            }
        }
        mvaddch(row, col + i, glyph(c) | attr_of(a));
    }
}

void screen_move_cursor(int row, int col) {
    if (active) move(row, col);
}

void screen_cursor_visible(int on) {
    if (active) curs_set(on ? 1 : 0);
}

void screen_refresh() {
    if (active) refresh();
}

void screen_beep() {
    if (active) beep();
}

int screen_read_keys(uint8_t* out, int max) {
    if (!active) return 0;
    int n = 0;
    while (n + 2 <= max) {
        int k = getch();
        if (k == ERR) break;
        if (k == KEY_RESIZE) {
            // An extended code without meaning wakes the keyboard process,
            // which then redraws for the new size.
            resized_flag = true;
            out[n++] = 0;
            out[n++] = 255;
            continue;
        }
        if (k == 27) {
            // Alt+key arrives as ESC and the key; a lone ESC is itself.
            int k2 = getch();
            if (k2 >= 'a' && k2 <= 'z') { out[n++] = 0; out[n++] = alt_letter[k2 - 'a']; continue; }
            if (k2 >= 'A' && k2 <= 'Z') { out[n++] = 0; out[n++] = alt_letter[k2 - 'A']; continue; }
            if (k2 >= '1' && k2 <= '9') { out[n++] = 0; out[n++] = uint8_t(120 + k2 - '1'); continue; }
            if (k2 == '0') { out[n++] = 0; out[n++] = 129; continue; }
            out[n++] = 27;
            if (k2 != ERR) ungetch(k2);
            continue;
        }
        if (k == KEY_BACKSPACE) { out[n++] = 8; continue; }
        if (k == KEY_ENTER) { out[n++] = 13; continue; }
        if (k >= KEY_F0 && k <= KEY_F0 + 63) {
            int sc = fkey_scan(k - KEY_F0);
            if (sc > 0) { out[n++] = 0; out[n++] = uint8_t(sc); }
            continue;
        }
        if (k < 256) {
            // A NUL byte is the extended code 3, as on a PC.
            if (k == 0) { out[n++] = 0; out[n++] = 3; continue; }
            out[n++] = uint8_t(k);
            continue;
        }
        for (const key_map_row& r : extended_keys) {
            if (r.curses_key == k) {
                out[n++] = 0;
                out[n++] = r.scan;
                break;
            }
        }
    }
    return n;
}

bool screen_resized() {
    bool r = resized_flag;
    resized_flag = false;
    return r;
}

void screen_suspend() {
    if (!active) return;
    def_prog_mode();
    endwin();
}

void screen_resume() {
    if (!active) return;
    reset_prog_mode();
    clearok(stdscr, TRUE);
    refresh();
}

} // namespace drx
