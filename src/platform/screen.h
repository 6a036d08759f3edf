// The console screen as the rest of drx sees it: cells of character and
// attribute, windows, a cursor, and keys as PC scan codes.  Only the
// platform layer knows that ncurses draws it.
#pragma once
#include <cstdint>

namespace drx {

// Start drawing on the terminal (rows/cols 0: the terminal's size); 0 or -1
// when standard input/output are not a terminal.
int screen_open(int rows, int cols);
void screen_close();                    // the terminal as it was
bool screen_active();
int screen_rows();
int screen_cols();

// Put cells (character | attribute << 8) at a row (0-based) and column.
void screen_put_cells(int row, int col, const uint16_t* cells, int n);
void screen_move_cursor(int row, int col);
void screen_cursor_visible(int on);
void screen_refresh();                  // show what was drawn
void screen_beep();

// Shift-PgUp and Shift-PgDn: a PC reports them as plain PgUp/PgDn, but the
// console pages its scrollback with them, so they get codes of their own
// that no PC key uses.
constexpr uint8_t SCAN_SHIFT_PGUP = 0xF5, SCAN_SHIFT_PGDN = 0xF6;

// Poll for keys without waiting: each key is stored as the bytes a PC
// keyboard driver reports (an extended key is 0 followed by its scan code).
// Returns the number of bytes stored.  A terminal resize is reported through
// screen_resized().
int screen_read_keys(uint8_t* out, int max);
bool screen_resized();                  // true once after each resize

// The shell escape: hand the terminal back in its normal mode, and take it
// again afterwards.
void screen_suspend();
void screen_resume();

} // namespace drx
