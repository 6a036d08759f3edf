// The PC character set on the host's terminal: what drx prints uses the
// PC's upper half (box corners, the arrow between addresses in monitor
// traces); a terminal shows it in its own encoding.  Only what goes to the
// console is translated, never bytes in files, the spool or on the network.
#pragma once
#include <cstddef>
#include <cstdint>

namespace drx {

uint16_t pc_char_unicode(uint8_t c);      // its Unicode form (c itself below 128)
char pc_char_ascii(uint8_t c);            // the nearest ASCII character
bool host_locale_utf8();                  // the terminal's encoding is UTF-8

// The console stream to standard output: PC characters in the terminal's
// encoding, colour escapes kept only when it is a terminal.  The state of
// an escape sequence cut between two calls is kept.
struct console_text_filter {
    bool utf8 = false;
    bool keep_escapes = true;
    int esc_state = 0;
    // Writes the text for p[0..n) into out (room for 3 * n bytes); returns
    // its length.
    size_t run(const uint8_t* p, size_t n, char* out);
};

} // namespace drx
