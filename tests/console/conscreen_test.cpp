// The console's screen image: windows, newline and tab handling, scrolling,
// the split input window, and save/restore across a switch.
#include <gtest/gtest.h>

#include <string>
#include "console/conscreen.h"
#include "console/session.h"
#include "console/startup.h"

using namespace drx;

namespace {

std::string row_text(int r) {
    std::string s;
    for (int c = 0; c < conscreen_cols(); c++) s += char(conscreen_cell(r, c) & 0xFF);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

class Screen : public ::testing::Test {
protected:
    session a, b;
    screen_save sa, sb;
    session* saved_current = nullptr;
    void SetUp() override {
        opts.status_lines = 3;
        opts.attr_text = 0x07;
        opts.attr_input = 0x2F;
        conscreen_start_offscreen(10, 20);
        a = session{};
        b = session{};
        a.type = SESS_COMMAND;
        b.type = SESS_REPEAT;
        a.number = 0;
        b.number = 1;
        a.save = &sa;
        b.save = &sb;
        saved_current = current_session;
        current_session = &a;
        conscreen_prepare(&a);
    }
    void TearDown() override {
        current_session = saved_current;
        conscreen_stop();
    }
    void put(session* sp, const std::string& s, int w = WIN_OUTPUT) { conscreen_write(sp, w, s.data(), s.size()); }
};

TEST_F(Screen, TextGoesBelowTheStatusLines) {
    put(&a, "zavo> ps\r\nline\tx\n");
    EXPECT_EQ(row_text(3), "zavo> ps");
    EXPECT_EQ(row_text(4), "line    x");        // tab to the next column of 8
    EXPECT_EQ(row_text(2), "");                 // status rows untouched
    put(&a, "abc\bX\rY");
    EXPECT_EQ(row_text(5), "YbX");
}

TEST_F(Screen, ScrollsWithinTheWindowAndWrapsLongLines) {
    for (int i = 0; i < 9; i++) put(&a, "r" + std::to_string(i) + "\n");
    EXPECT_EQ(row_text(3), "r3");               // rows 3..9 hold the last lines
    EXPECT_EQ(row_text(8), "r8");
    EXPECT_EQ(row_text(9), "");
    put(&a, std::string(25, 'w'));
    EXPECT_EQ(row_text(8), std::string(20, 'w'));
    EXPECT_EQ(row_text(9), std::string(5, 'w'));
    put(&a, std::string(1, '\f') + "H");        // form feed: top of the window
    EXPECT_EQ(row_text(3).substr(0, 1), "H");
}

TEST_F(Screen, SplitSessionHasAnInputWindow) {
    current_session = &b;
    b.split = 1;
    conscreen_prepare(&b);
    EXPECT_EQ(row_text(8), "_");                // underscore cursor on the input line
    EXPECT_EQ(conscreen_cell(9, 5) >> 8, 0x2F); // input window in its own colour
    put(&b, "out1\nout2\n");
    put(&b, "typed", WIN_INPUT);
    EXPECT_EQ(row_text(3), "out1");
    EXPECT_EQ(row_text(8).substr(0, 5), "typed");
    for (int i = 0; i < 10; i++) put(&b, "more\n");   // output scrolls above the input window
    EXPECT_EQ(row_text(8).substr(0, 5), "typed");
    EXPECT_EQ(row_text(7), "");
}

TEST_F(Screen, SwitchingAwayAndBackRestoresTheScreen) {
    for (int mode : {SCREEN_MEMORY, SCREEN_FILE}) {
        sa.mode = uint16_t(mode);
        current_session = &a;
        conscreen_clear_window(&a, WIN_OUTPUT);
        put(&a, "keep me\nand me");
        conscreen_save(&a);
        current_session = &b;
        conscreen_prepare(&b);
        put(&b, "other");
        EXPECT_EQ(row_text(3), "other");
        current_session = &a;
        ASSERT_EQ(conscreen_restore(&a), 0) << mode;
        EXPECT_EQ(row_text(3), "keep me") << mode;
        EXPECT_EQ(row_text(4), "and me") << mode;
        EXPECT_EQ(sa.image, nullptr);           // the copy is discarded once restored
        EXPECT_EQ(sa.tmpfile, nullptr);
        EXPECT_NE(conscreen_restore(&a), 0);    // nothing saved any more
    }
}

// The trace's monitor form colours its lines with ANSI sequences: they are
// colours on the screen, never text.
TEST_F(Screen, AnsiColourSequencesAreColoursNotText) {
    put(&a, "\033[31m(tnc0) \033[1;33mIP:\033[0;37m ok\n");
    EXPECT_EQ(row_text(3), "(tnc0) IP: ok");
    EXPECT_EQ(conscreen_cell(3, 0) >> 8, 0x04);     // red
    EXPECT_EQ(conscreen_cell(3, 7) >> 8, 0x0E);     // bright yellow
    EXPECT_EQ(conscreen_cell(3, 11) >> 8, 0x07);    // back to normal
    put(&a, "\033[2J\033Mx\n");                    // other sequences are dropped
    EXPECT_EQ(row_text(4), "x");
}

std::string view_text(int r) {
    std::string s;
    for (int c = 0; c < conscreen_cols(); c++) s += char(conscreen_view_cell(r, c) & 0xFF);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Window rows 3..9: scrolled back, rows 3..8 show older lines and row 9
// says how far back the view is.
TEST_F(Screen, ScrollbackPagesOverLinesThatWentOffTheTop) {
    for (int i = 0; i < 20; i++) put(&a, "r" + std::to_string(i) + "\n");
    EXPECT_EQ(row_text(3), "r14");                     // r0..r13 went off the top
    EXPECT_EQ(conscreen_scroll_page(1), 5);            // a page keeps one line in view
    EXPECT_EQ(view_text(3), "r9");
    EXPECT_EQ(view_text(8), "r14");
    EXPECT_EQ(view_text(9).substr(0, 12), "-- Back 5 li");
    EXPECT_EQ(row_text(3), "r14");                     // the image itself is untouched

    // New output goes on below without moving what the operator reads.
    put(&a, "new1\nnew2\n");
    EXPECT_EQ(view_text(3), "r9");
    EXPECT_EQ(view_text(9).substr(0, 9), "-- Back 7");
    EXPECT_EQ(row_text(8), "new2");

    for (int i = 0; i < 10; i++) conscreen_scroll_page(1);   // stops at the oldest line
    EXPECT_EQ(conscreen_scrolled_back(), 16);
    EXPECT_EQ(view_text(3), "r0");
    while (conscreen_scroll_page(-1) > 0) {}
    for (int r = 3; r <= 9; r++) EXPECT_EQ(view_text(r), row_text(r)) << r;

    conscreen_scroll_page(1);
    conscreen_scroll_end();
    EXPECT_EQ(view_text(9), row_text(9));
    conscreen_scroll_page(1);
    conscreen_save(&a);                                // leaving a session ends its scrollback
    EXPECT_EQ(conscreen_scrolled_back(), 0);
}

TEST_F(Screen, ScrollbackIsPerSessionAndOnlyOfTheOutputWindow) {
    for (int i = 0; i < 12; i++) put(&a, "a" + std::to_string(i) + "\n");
    conscreen_save(&a);
    current_session = &b;
    b.split = 1;
    conscreen_prepare(&b);
    EXPECT_EQ(conscreen_scroll_page(1), 0);            // b has no past yet
    for (int i = 0; i < 12; i++) put(&b, "typed\n", WIN_INPUT);
    EXPECT_EQ(conscreen_scroll_page(1), 0);            // the input window keeps none
    for (int i = 0; i < 8; i++) put(&b, "b" + std::to_string(i) + "\n");
    EXPECT_EQ(conscreen_scroll_page(1), 3);            // output window rows 3..7
    EXPECT_EQ(view_text(3), "b1");
    EXPECT_EQ(view_text(8).substr(0, 5), "typed");     // the input window stays as it is

    current_session = &a;
    ASSERT_EQ(conscreen_restore(&a), 0);
    EXPECT_EQ(conscreen_scroll_page(1), 5);
    EXPECT_EQ(view_text(3), "a1");
    conscreen_forget_backlog(&a);                      // the session ended
    EXPECT_EQ(conscreen_scrolled_back(), 0);
    EXPECT_EQ(conscreen_scroll_page(1), 0);
}

TEST_F(Screen, OtherSessionsDoNotDraw) {
    put(&b, "hidden");
    EXPECT_EQ(row_text(3), "");
}

TEST_F(Screen, ControlBytesAndLongInputAreHarmless) {
    std::string junk;
    for (int c = 0; c < 256; c++) junk += char(c);
    for (int i = 0; i < 40; i++) put(&a, junk);
    put(&a, std::string(10000, 'z'));
    EXPECT_EQ(row_text(9).size() <= 20, true);
}

} // namespace
