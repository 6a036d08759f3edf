// The line editor and history ring: tables of typed keys and the line and
// echo they must give.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "console/editor.h"

using namespace drx;

namespace {

struct typed {
    std::string line;   // what the buffer holds at the end
    std::string echo;
    int done = 0;       // 1 when Enter completed it
};

void sink_write(void* arg, const char* s, size_t n) {
    static_cast<std::string*>(arg)->append(s, n);
}
void sink_clear(void* arg) { static_cast<std::string*>(arg)->append("<clr>"); }

typed type_keys(const std::vector<int>& keys, edit_flags f = {}) {
    uint8_t data[EDIT_CAPACITY];
    edit_buffer b{data, 0};
    typed t;
    echo_sink out{sink_write, sink_clear, &t.echo};
    for (int k : keys) {
        EXPECT_EQ(t.done, 0) << "key after the line was complete";
        t.done = line_edit_key(b, k, f, out);
    }
    t.line.assign(reinterpret_cast<char*>(data), b.len);
    return t;
}

std::vector<int> keys_of(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Editor : public ::testing::Test {
protected:
    void SetUp() override {
        history_clear();
        history_max = 10;
        last_line_len = 0;
    }
    void TearDown() override { history_clear(); }
};

struct edit_case {
    const char* what;
    std::vector<int> keys;
    const char* line;
    const char* echo;
    int done;
};

TEST_F(Editor, EditingKeysTable) {
    const edit_case cases[] = {
        {"plain text and Enter", keys_of("ps\r"), "ps\n", "ps\r\n", 1},
        {"line feed ends a line too", keys_of("x\n"), "x\n", "x\r\n", 1},
        {"backspace drops one", keys_of("abc\b"), "ab", "abc\b \b", 0},
        {"delete acts as backspace", {'a', 127}, "", "a\b \b", 0},
        {"backspace on empty line does nothing", {8, 8, 'z'}, "z", "z", 0},
        {"ctrl-w eats the word and the blank before it", keys_of("ab cd") + std::vector<int>{23},
         "ab", "ab cd\b \b\b \b\b \b", 0},
        {"ctrl-w eats trailing blanks first", keys_of("ab cd  ") + std::vector<int>{23}, "ab", nullptr, 0},
        {"ctrl-w on a single word empties", keys_of("word") + std::vector<int>{23}, "", nullptr, 0},
        {"ctrl-u erases everything", keys_of("abc") + std::vector<int>{21}, "",
         "abc\b \b\b \b\b \b", 0},
        {"ctrl-r retypes", keys_of("ab") + std::vector<int>{18}, "ab", "ab^R\r\nab", 0},
        {"ctrl-z is stored but not echoed", {'a', 26}, "a\x1a", "a", 0},
        {"escape and control bytes are stored as typed", {27, '[', 'A', 1}, "\x1b[A\x01", "\x1b[A\x01", 0},
        {"keys without meaning are ignored", {KEY_NONE, KEY_F10, 300, 'q'}, "q", "q", 0},
        {"up without history in another session is ignored", {KEY_UP, 'a'}, "a", "a", 0},
    };
    for (const auto& c : cases) {
        typed t = type_keys(c.keys);
        EXPECT_EQ(t.line, c.line) << c.what;
        if (c.echo) {
            EXPECT_EQ(t.echo, c.echo) << c.what;
        }
        EXPECT_EQ(t.done, c.done) << c.what;
    }
}

TEST_F(Editor, EnterKeepsTheKeyWhenNewlineIsOff) {
    edit_flags f;
    f.eol_newline = false;
    EXPECT_EQ(type_keys(keys_of("a\r"), f).line, "a\r");
}

TEST_F(Editor, NoEchoStillEdits) {
    edit_flags f;
    f.echo = false;
    typed t = type_keys(keys_of("abc\b\r"), f);
    EXPECT_EQ(t.line, "ab\n");
    EXPECT_EQ(t.echo, "");
}

TEST_F(Editor, CtrlBCompletesFromTheLastLine) {
    type_keys(keys_of("ping host\r"));
    typed t = type_keys(keys_of("pi") + std::vector<int>{2});
    EXPECT_EQ(t.line, "ping host");
    EXPECT_EQ(t.echo, "pi\b \b\b \bping host");
    // Already as long as the last line: nothing is added.
    t = type_keys(keys_of("something longer") + std::vector<int>{2});
    EXPECT_EQ(t.line, "something longer");
}

TEST_F(Editor, FullLineRingsTheBellAndEnterStillWorks) {
    std::vector<int> keys(EDIT_MAX_CHARS - 1, 'x');
    typed t = type_keys(keys + std::vector<int>{'y', 'z', 'w', '\r'});
    ASSERT_EQ(t.done, 1);
    EXPECT_EQ(t.line.size(), size_t(EDIT_CAPACITY));
    EXPECT_EQ(t.line[EDIT_MAX_CHARS - 1], 'y');   // the 255th is stored...
    EXPECT_EQ(t.line.back(), '\n');
    // ...with a bell and no echo, and the two refused keys ring again.
    EXPECT_EQ(t.echo.substr(EDIT_MAX_CHARS - 1), "\a\a\a\r\n");
}

TEST_F(Editor, TenThousandCharactersDoNotOverflow) {
    std::vector<int> keys(10000, 'k');
    typed t = type_keys(keys + std::vector<int>{'\r'});
    EXPECT_EQ(t.done, 1);
    EXPECT_EQ(t.line.size(), size_t(EDIT_CAPACITY));
}

TEST_F(Editor, SplitWindowEchoKeepsTheUnderscoreCursor) {
    edit_flags f;
    f.split = true;
    typed t = type_keys(keys_of("hi\b"), f);
    EXPECT_EQ(t.echo, "h_\bi_\b \b\b_\b");
    t = type_keys(keys_of("ok\r"), f);
    EXPECT_EQ(t.line, "ok\n");
    EXPECT_EQ(t.echo, "o_\bk_\b<clr>_\b");
    t = type_keys(keys_of("a") + std::vector<int>{18}, f);
    EXPECT_EQ(t.echo, "a_\b<clr>a_\b");
}

std::vector<std::string> history_listing() {
    std::vector<std::string> v;
    history_entry* h = history_cursor;
    for (int i = 0; h && i < history_count; i++, h = h->older) v.push_back(h->text);
    return v;
}

TEST_F(Editor, HistoryKeepsTheNewestMax) {
    history_max = 3;
    for (const char* l : {"a\n", "b\n", "c\n", "d\n"}) history_add(l, 2);
    EXPECT_EQ(history_listing(), (std::vector<std::string>{"d", "c", "b"}));
}

TEST_F(Editor, HistoryAddSkipsBlankLinesAndTrimsTheLine) {
    const struct { const char* in; const char* kept; } rows[] = {
        {"   \n", nullptr}, {"\n", nullptr}, {"", nullptr},
        {"  ps\n", "ps"}, {"tcp stat\r\n", "tcp stat"}, {"one\ntwo", "one"},
    };
    for (const auto& r : rows) {
        history_clear();
        history_add(r.in, strlen(r.in));
        if (r.kept) {
            ASSERT_EQ(history_count, 1) << r.in;
            EXPECT_STREQ(history_cursor->text, r.kept);
        } else {
            EXPECT_EQ(history_count, 0) << r.in;
        }
    }
    history_clear();
    history_max = 0;
    history_add("ps\n", 3);
    EXPECT_EQ(history_count, 0);
}

TEST_F(Editor, UpAndDownRecall) {
    edit_flags f;
    f.history = true;
    for (const char* l : {"one\n", "two\n", "three\n"}) history_add(l, strlen(l));
    EXPECT_EQ(type_keys({KEY_UP}, f).line, "three");
    EXPECT_EQ(type_keys({KEY_UP}, f).line, "two");
    EXPECT_EQ(type_keys({KEY_UP}, f).line, "one");
    EXPECT_EQ(type_keys({KEY_UP}, f).line, "three");   // round the ring
    // Typed text is replaced, and its echo erased first.
    history_clear();
    history_add("ps\n", 3);
    typed t = type_keys({'x', 'y', KEY_UP, '\r'}, f);
    EXPECT_EQ(t.line, "ps\n");
    EXPECT_EQ(t.echo, "xy\b \b\b \bps\r\n");
    EXPECT_EQ(type_keys({KEY_DOWN}, f).line, "ps");
}

TEST_F(Editor, UpThenEnterReexecutesAndIsAddedAgain) {
    edit_flags f;
    f.history = true;
    history_add("ps\n", 3);
    history_add("tcp\n", 4);
    typed t = type_keys({KEY_UP, '\r'}, f);
    ASSERT_EQ(t.line, "tcp\n");
    history_add(t.line.data(), t.line.size());
    EXPECT_EQ(history_count, 3);
}

} // namespace
