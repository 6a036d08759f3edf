#include "console/keys.h"

#include <cctype>
#include "console/editor.h"
#include "console/session.h"
#include "platform/platform.h"
#include "platform/screen.h"

namespace drx {

namespace {

constexpr int SCAN_F1 = 59, SCAN_F10 = 68, SCAN_UP = 72, SCAN_DOWN = 80, SCAN_NUL = 3, SCAN_PGUP = 73,
              SCAN_PGDN = 81;

int next(key_decoder& d) {
    if (d.pushed_back >= 0) {
        int c = d.pushed_back;
        d.pushed_back = -1;
        return c;
    }
    return d.next_byte(d.arg);
}

// xterm's sequences for the keys a script may send: F1-F4 ESC O P..S,
// F5-F12 ESC [ n ~, cursor keys ESC [ A / ESC O A.  Returns a scan code,
// 0 for a sequence without meaning, or -1 when this was no sequence.
int escape_scan(key_decoder& d) {
    int c = next(d);
    if (c == 'O') {
        int k = next(d);
        if (k >= 'P' && k <= 'S') return SCAN_F1 + (k - 'P');
        if (k == 'A') return SCAN_UP;
        if (k == 'B') return SCAN_DOWN;
        return 0;
    }
    if (c == '[') {
        int n = 0, digits = 0, k;
        while ((k = next(d)) >= 0 && isdigit(k) && digits < 4) {
            n = n * 10 + (k - '0');
            digits++;
        }
        // Modifiers (";5") are read and ignored.
        while (k == ';' || (k >= 0 && isdigit(k))) k = next(d);
        if (k == 'A') return SCAN_UP;
        if (k == 'B') return SCAN_DOWN;
        if (k != '~') return 0;
        switch (n) {
        case 15: return 63;
        case 17: return 64;
        case 18: return 65;
        case 19: return 66;
        case 20: return 67;
        case 21: return 68;
        case 23: return 133;
        case 24: return 134;
        default: return 0;
        }
    }
    d.pushed_back = c;
    return -1;
}

int from_definition(key_decoder& d) {
    int c = uint8_t(*d.pending++);
    if (!*d.pending) d.pending = nullptr;
    return c == '~' ? KEY_F10 : c;
}

int from_scan(key_decoder& d, int scan) {
    if (const char* def = d.definition ? d.definition(scan) : nullptr) {
        if (*def) {
            d.pending = def;
            return from_definition(d);
        }
    }
    if (scan >= SCAN_F1 && scan <= SCAN_F10 - 1) return -(scan - SCAN_F1) - 3;   // F1..F9
    if (scan == SCAN_F10) return KEY_F10;
    if (scan == SCAN_UP && d.command_shown) return KEY_UP;
    if (scan == SCAN_DOWN && d.command_shown) return KEY_DOWN;
    if (scan == SCAN_NUL) return 0;
    if (scan == SCAN_SHIFT_PGUP || (scan == SCAN_PGUP && !d.escapes)) return KEY_SCROLL_BACK;
    if (scan == SCAN_SHIFT_PGDN || (scan == SCAN_PGDN && !d.escapes)) return KEY_SCROLL_FORWARD;
    return KEY_NONE;
}

} // namespace

int key_decode(key_decoder& d) {
    if (d.pending) return from_definition(d);
    int c = next(d);
    if (c < 0) return KEY_NONE;
    if (c == 0) {
        int scan = next(d);
        return scan < 0 ? KEY_NONE : from_scan(d, scan);
    }
    if (c == 27 && d.escapes) {
        int scan = escape_scan(d);
        if (scan < 0) return 27;
        return scan == 0 ? KEY_NONE : from_scan(d, scan);
    }
    return c;
}

namespace {

int ring_byte(void*) { return kbd_ring_read(); }
key_decoder console_keys{ring_byte, nullptr, false, false, fkey_definition};

} // namespace

int kbd_read() {
    if (shells_running && multitask_shell) return KEY_NONE;
    console_keys.escapes = plain_mode != 0;
    console_keys.command_shown = current_session && current_session == command_session;
    return key_decode(console_keys);
}

} // namespace drx
