// The console's keyboard and display processes and the screen switch, for
// the terminal; start-up creates them.
#pragma once

namespace drx {

struct session;
struct pktbuf;
struct proc;

int console_screen_init();                          // -1: plain mode
void console_keyboard_proc(int, void*, void*);
void console_display_proc(int, void*, void*);
void console_screen_switch(session* from, session* to);
pktbuf* line_edit(session* sp, int key);

} // namespace drx
