// The console line editor and the command history ring.
//
// The editor works on a plain byte buffer and reports what to echo through a
// small sink, so the keyboard process can feed it a session's edit packet and
// the tests can feed it a table of keys.
#pragma once
#include <cstddef>
#include <cstdint>

namespace drx {

// Key codes as the keyboard process delivers them.
enum : int {
    KEY_UP = 256, KEY_DOWN = 257,
    KEY_F10 = -2, KEY_F1 = -3, KEY_F9 = -11,    // Fn = -(n + 2) for F1..F9
    KEY_NONE = -1,                               // an extended key without meaning
    // Scrollback of the shown screen (Shift-PgUp/PgDn, and PgUp/PgDn when
    // "fkey" gives them no text); never reach a session.
    KEY_SCROLL_BACK = -20, KEY_SCROLL_FORWARD = -21,
};
constexpr int EDIT_CAPACITY = 256;   // a line holds 255 characters and its end
constexpr int EDIT_MAX_CHARS = EDIT_CAPACITY - 1;

// Where the editor's echo goes: the console stream or a screen window.
struct echo_sink {
    void (*write)(void* arg, const char* s, size_t n) = nullptr;
    // Split sessions: clear the two-line input window (Ctrl-R, Enter).
    void (*clear_input)(void* arg) = nullptr;
    void* arg = nullptr;
};

struct edit_buffer {
    uint8_t* data;       // EDIT_CAPACITY bytes
    uint16_t len;
};

struct edit_flags {
    bool echo = true;
    bool eol_newline = true;
    bool split = false;      // echo into a split session's input window
    bool history = false;    // the command session: Up and Down recall lines
};

// Feed one key in line mode.  Returns 1 when Enter completed the line (the
// buffer then holds it with its end-of-line byte, and it is the new last
// line), else 0.
int line_edit_key(edit_buffer& b, int key, const edit_flags& f, const echo_sink& out);

// The most recently completed line of any session (Ctrl-B completes from it).
extern uint8_t last_line[EDIT_CAPACITY];
extern uint16_t last_line_len;

// History ring of command lines, newest at the cursor.
struct history_entry {
    history_entry* newer;
    history_entry* older;
    char* text;
};
extern history_entry* history_cursor;
extern int history_count;
extern int16_t history_max;          // "history N"; 0 turns recording off

void history_add(const char* line, size_t len);
void history_clear();                 // forget every entry (tests, exit)

} // namespace drx
