// Key decoding: PC extended codes, xterm sequences of scripts, function-key
// definitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "console/editor.h"
#include "console/keys.h"

using namespace drx;

namespace {

struct byte_feed {
    std::string bytes;
    size_t pos = 0;
};
int feed_next(void* arg) {
    auto* f = static_cast<byte_feed*>(arg);
    return f->pos < f->bytes.size() ? uint8_t(f->bytes[f->pos++]) : -1;
}
bool defined_pgdn = false;
const char* defs(int scan) {
    if (scan == 60) return "ps\r";      // F2 defined
    if (scan == 133) return "a~";       // F11: a, then F10
    if (scan == 81 && defined_pgdn) return "dn";
    return nullptr;
}

std::vector<int> decode(const std::string& bytes, bool escapes, bool command = true) {
    byte_feed f{bytes};
    key_decoder d{feed_next, &f, escapes, command, defs};
    std::vector<int> keys;
    while (f.pos < f.bytes.size() || d.pending || d.pushed_back >= 0) keys.push_back(key_decode(d));
    return keys;
}

TEST(Keys, ExtendedCodes) {
    using std::string;
    EXPECT_EQ(decode(string("a\0;", 3), false), (std::vector<int>{'a', KEY_F1}));
    EXPECT_EQ(decode(string("\0D\0C", 4), false), (std::vector<int>{KEY_F10, KEY_F9}));
    EXPECT_EQ(decode(string("\0H\0P", 4), false), (std::vector<int>{KEY_UP, KEY_DOWN}));
    EXPECT_EQ(decode(string("\0H\0P", 4), false, false), (std::vector<int>{KEY_NONE, KEY_NONE}));
    EXPECT_EQ(decode(string("\0\3", 2), false), (std::vector<int>{0}));         // NUL itself
    EXPECT_EQ(decode(string("\0<", 2), false), (std::vector<int>{'p', 's', '\r'}));   // defined F2
    EXPECT_EQ(decode(string("\0\x85", 2), false), (std::vector<int>{'a', KEY_F10}));
    EXPECT_EQ(decode(string("\0G", 2), false), (std::vector<int>{KEY_NONE}));   // Home: no meaning
    // Page keys scroll back, unless "fkey" gave PgUp/PgDn a text.
    EXPECT_EQ(decode(string("\0\xF5\0\xF6\0I\0Q", 8), false),
              (std::vector<int>{KEY_SCROLL_BACK, KEY_SCROLL_FORWARD, KEY_SCROLL_BACK, KEY_SCROLL_FORWARD}));
    EXPECT_EQ(decode(string("\0I", 2), false, false), (std::vector<int>{KEY_SCROLL_BACK}));
    defined_pgdn = true;
    EXPECT_EQ(decode(string("\0Q\0\xF6", 4), false), (std::vector<int>{'d', 'n', KEY_SCROLL_FORWARD}));
    defined_pgdn = false;
}

TEST(Keys, ScriptEscapeSequences) {
    const struct { const char* in; std::vector<int> keys; } rows[] = {
        {"\x1bOP", {KEY_F1}},
        {"\x1bOS", {-6}},                         // F4
        {"\x1b[15~", {-7}},                       // F5
        {"\x1b[20~", {KEY_F9}},
        {"\x1b[21~x", {KEY_F10, 'x'}},
        {"\x1b[A\x1b[B", {KEY_UP, KEY_DOWN}},
        {"\x1b[1;5A", {KEY_UP}},                  // with a modifier
        {"\x1b[99~", {KEY_NONE}},
        {"\x1bx", {27, 'x'}},                     // no sequence: ESC and the key
        {"\x1b[123456789~z", {KEY_NONE, 'z'}},    // over-long number: no runaway
    };
    for (const auto& r : rows) EXPECT_EQ(decode(r.in, true), r.keys) << r.in + 1;
    EXPECT_EQ(decode("\x1bOP", false), (std::vector<int>{27, 'O', 'P'}));   // screen mode: bytes
}

} // namespace
