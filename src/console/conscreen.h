// The console's text screen: one image of cells (character | attribute <<
// 8) as the video memory of a PC, the status lines at its top, the window
// of the session being shown, and the saved images of the others.
#pragma once
#include <cstddef>
#include <cstdint>

namespace drx {

struct session;

enum : int { WIN_OUTPUT = 0, WIN_INPUT = 1 };

// Screen mode is on when drx draws on a terminal (not plain mode).
bool conscreen_on();
int conscreen_start();      // open the terminal; 0, or -1 (then plain output)
void conscreen_start_offscreen(int rows, int cols);   // an image without a terminal (tests)
void conscreen_stop();      // the terminal as it was (exit, fault, shell)
void conscreen_suspend();   // shell escape: hand the terminal back...
void conscreen_resume();    // ...and take it again

int conscreen_rows();
int conscreen_cols();
int conscreen_status_count();

// Write into a window of a session that is shown: newline is CR LF and
// clears the new line, tab goes to the next multiple of 8, backspace and
// carriage return move the cursor, form feed homes it.  Text for a session
// not shown is ignored (its output waits in its socket).
void conscreen_write(session* sp, int window, const char* s, size_t n);
void conscreen_clear_window(session* sp, int window);
void conscreen_prepare(session* sp);          // first showing of a session
void conscreen_save(session* sp);             // before another is shown
int conscreen_restore(session* sp);           // 0 when an image was restored
void conscreen_status_draw();                 // the status lines, now
void conscreen_flush();                       // show what changed
void conscreen_check_resize();                // follow a terminal resize

// Scrollback of the shown session's output window over the lines that went
// off its top: direction > 0 pages back, < 0 forward; returns how many
// lines the view is back (0: the live screen).  Output goes on into the
// image meanwhile; the view stays on the lines it shows.
int conscreen_scroll_page(int direction);
void conscreen_scroll_end();                  // back to the live screen
int conscreen_scrolled_back();
void conscreen_forget_backlog(const session* sp);   // the session ended
uint16_t conscreen_view_cell(int row, int col);     // what the terminal shows

// The image itself, for tests and the screen switch.
const uint16_t* conscreen_image();
uint16_t conscreen_cell(int row, int col);

} // namespace drx
