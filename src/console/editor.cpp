#include "console/editor.h"

#include <cstring>
#include "kernel/mem.h"

namespace drx {

uint8_t last_line[EDIT_CAPACITY];
uint16_t last_line_len = 0;

history_entry* history_cursor = nullptr;
int history_count = 0;
int16_t history_max = 10;

namespace {

struct editor_ctx {
    edit_buffer& b;
    const edit_flags& f;
    const echo_sink& out;

    void put(const char* s, size_t n) const {
        if (out.write && n) out.write(out.arg, s, n);
    }
    void put(const char* s) const { put(s, strlen(s)); }
    void echo(const char* s) const { if (f.echo) put(s); }
    void echo_chars(const uint8_t* p, size_t n) const {
        if (f.echo) put(reinterpret_cast<const char*>(p), n);
    }
    // In a split session the input window keeps an underscore cursor after
    // the text, so erasing moves back over it as well.
    void echo_rubout() const { echo(f.split ? " \b\b_\b" : "\b \b"); }
    void echo_cursor() const { if (f.split) echo("_\b"); }

    void erase_displayed() const {
        for (uint16_t i = 0; i < b.len; i++) echo_rubout();
    }
    void show_line() const {
        echo_chars(b.data, b.len);
        echo_cursor();
    }
    void replace_line(const char* text) const {
        erase_displayed();
        size_t n = strlen(text);
        if (n > EDIT_MAX_CHARS) n = EDIT_MAX_CHARS;
        memcpy(b.data, text, n);
        b.len = uint16_t(n);
        show_line();
    }
};

using key_action = int (*)(const editor_ctx& e, int key);

int ed_complete_from_last(const editor_ctx& e, int) {
    e.erase_displayed();
    // The last line ends with its end-of-line byte, which is not copied.
    uint16_t end = last_line_len ? uint16_t(last_line_len - 1) : 0;
    if (end > EDIT_MAX_CHARS) end = EDIT_MAX_CHARS;
    while (e.b.len < end) {
        e.b.data[e.b.len] = last_line[e.b.len];
        e.b.len++;
    }
    e.show_line();
    return 0;
}

int ed_backspace(const editor_ctx& e, int) {
    if (e.b.len > 0) {
        e.b.len--;
        e.echo_rubout();
    }
    return 0;
}

int ed_enter(const editor_ctx& e, int key) {
    e.b.data[e.b.len++] = e.f.eol_newline ? 10 : uint8_t(key);
    if (e.f.split) {
        if (e.out.clear_input) e.out.clear_input(e.out.arg);
        e.echo_cursor();
    } else {
        e.echo("\r\n");
    }
    memcpy(last_line, e.b.data, e.b.len);
    last_line_len = e.b.len;
    return 1;
}

int ed_retype(const editor_ctx& e, int) {
    if (e.f.split) {
        if (e.out.clear_input) e.out.clear_input(e.out.arg);
    } else {
        e.echo("^R\r\n");
    }
    e.show_line();
    return 0;
}

int ed_kill_line(const editor_ctx& e, int) {
    e.erase_displayed();
    e.b.len = 0;
    return 0;
}

int ed_kill_word(const editor_ctx& e, int) {
    auto blank = [&](uint16_t i) { return e.b.data[i] == ' ' || e.b.data[i] == '\t'; };
    while (e.b.len > 0 && blank(e.b.len - 1)) ed_backspace(e, 0);
    while (e.b.len > 0 && !blank(e.b.len - 1)) ed_backspace(e, 0);
    if (e.b.len > 0) ed_backspace(e, 0);   // and the blank before the word
    return 0;
}

int ed_history_older(const editor_ctx& e, int) {
    if (!history_cursor) return 0;
    e.replace_line(history_cursor->text);
    history_cursor = history_cursor->older;
    return 0;
}

int ed_history_newer(const editor_ctx& e, int) {
    if (!history_cursor) return 0;
    history_cursor = history_cursor->newer;
    e.replace_line(history_cursor->text);
    return 0;
}

int ed_store(const editor_ctx& e, int key) {
    if (e.b.len >= EDIT_MAX_CHARS) {
        e.put("\a");
        return 0;
    }
    e.b.data[e.b.len++] = uint8_t(key);
    if (e.b.len == EDIT_MAX_CHARS) {
        // The bell warns even without echo: the line is full.
        e.put("\a");
        return 0;
    }
    if (key != 26) {
        char c = char(key);
        e.echo_chars(reinterpret_cast<const uint8_t*>(&c), 1);
        e.echo_cursor();
    }
    return 0;
}

// Ctrl-C is the break key, which the console ignores: it never becomes
// part of a line.
int ed_break(const editor_ctx&, int) { return 0; }

struct key_row {
    int key;
    key_action action;
};

// Editing keys; everything else is stored as typed.
constexpr key_row edit_keys[] = {
    {2,        ed_complete_from_last},   // Ctrl-B
    {3,        ed_break},                // Ctrl-C
    {8,        ed_backspace},
    {127,      ed_backspace},
    {13,       ed_enter},
    {10,       ed_enter},
    {18,       ed_retype},               // Ctrl-R
    {21,       ed_kill_line},            // Ctrl-U
    {23,       ed_kill_word},            // Ctrl-W
    {KEY_UP,   ed_history_older},
    {KEY_DOWN, ed_history_newer},
};

} // namespace

int line_edit_key(edit_buffer& b, int key, const edit_flags& f, const echo_sink& out) {
    editor_ctx e{b, f, out};
    for (const key_row& r : edit_keys) {
        if (r.key != key) continue;
        if ((key == KEY_UP || key == KEY_DOWN) && !f.history) return 0;
        return r.action(e, key);
    }
    if (key < 0 || key > 255) return 0;   // keys without meaning to the editor
    return ed_store(e, key);
}

void history_add(const char* line, size_t len) {
    if (history_max <= 0 || !line) return;
    const char* nl = static_cast<const char*>(memchr(line, '\n', len));
    if (nl) len = size_t(nl - line);
    while (len > 0 && (*line == ' ' || *line == '\t')) { line++; len--; }
    // A carriage return left by a console without newline translation is not
    // part of the command.
    while (len > 0 && line[len - 1] == '\r') len--;
    if (len == 0) return;

    char* text = static_cast<char*>(mem_alloc(len + 1));
    if (!text) return;
    memcpy(text, line, len);
    text[len] = 0;

    if (history_count < history_max) {
        auto* h = static_cast<history_entry*>(mem_alloc(sizeof(history_entry)));
        if (!h) { mem_free(text); return; }
        history_count++;
        h->text = text;
        if (!history_cursor) {
            h->newer = h->older = h;
        } else {
            h->older = history_cursor;
            h->newer = history_cursor->newer;
            history_cursor->newer->older = h;
            history_cursor->newer = h;
        }
        history_cursor = h;
    } else {
        history_cursor = history_cursor->newer;
        mem_free(history_cursor->text);
        history_cursor->text = text;
    }
}

void history_clear() {
    history_entry* h = history_cursor;
    for (int i = 0; h && i < history_count; i++) {
        history_entry* next = h->older;
        mem_free(h->text);
        mem_free(h);
        h = next;
    }
    history_cursor = nullptr;
    history_count = 0;
}

} // namespace drx
