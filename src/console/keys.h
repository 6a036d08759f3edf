// Keys as the console sees them: ordinary bytes, Up/Down, F1-F10 as
// session keys, function-key definitions expanded.
#pragma once

namespace drx {

// Wait for the next key (see editor.h for the codes).  -1 at once while a
// multitasking shell owns the keyboard.
int kbd_read();

// The decoder on its own, for tests: feed ring bytes with a source function.
struct key_decoder {
    int (*next_byte)(void* arg);       // waits; -1 when there is none
    void* arg;
    bool escapes;                      // xterm escape sequences (plain mode)
    bool command_shown;                // Up and Down have a meaning
    const char* (*definition)(int scancode);
    // State kept between calls.
    const char* pending = nullptr;     // rest of a function-key definition
    int pushed_back = -1;
};
int key_decode(key_decoder& d);

} // namespace drx
