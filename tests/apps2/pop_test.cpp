// The POP3 client's reading of replies and message lines, and its windows.
#include <gtest/gtest.h>
#include <string>
#include "apps/pop.h"

using namespace drx;

namespace {

TEST(PopReplies, StatAndXlzw) {
    int count = -1, bits = 0, mode = 0;
    long size = -1;
    EXPECT_TRUE(pop_parse_stat("+OK 3 1821", &count, &size));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(size, 1821);
    EXPECT_TRUE(pop_parse_stat("+OK 0 0", &count, &size));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(pop_parse_stat("-ERR no", &count, &size));
    EXPECT_FALSE(pop_parse_stat("+OK", &count, &size));
    EXPECT_FALSE(pop_parse_stat("+OK -4 0", &count, &size));
    EXPECT_TRUE(pop_parse_xlzw("+OK lzw 12 1", &bits, &mode));
    EXPECT_EQ(bits, 12);
    EXPECT_EQ(mode, 1);
    EXPECT_FALSE(pop_parse_xlzw("+OK lzw 12", &bits, &mode));
    EXPECT_FALSE(pop_parse_xlzw("-ERR Unknown command: XLZW", &bits, &mode));
}

TEST(PopMessage, DotsFromLinesAndLongLines) {
    struct row {
        const char* piece;
        bool line_start;
        int end;
        const char* stored;
    };
    const row rows[] = {
        {".\n", true, 1, ""},
        {"..x\n", true, 0, ".x\n"},
        {"..\n", true, 0, ".\n"},
        {".hidden\n", true, 0, ".hidden\n"},
        {"From me\n", true, 0, ">From me\n"},
        {"From\n", true, 0, "From\n"},
        {"plain\n", true, 0, "plain\n"},
        // The rest of a line longer than the buffer is stored as it came.
        {".\n", false, 0, ".\n"},
        {"..x\n", false, 0, "..x\n"},
        {"From y\n", false, 0, "From y\n"},
    };
    for (const row& r : rows) {
        std::string out = "junk";
        EXPECT_EQ(pop_message_piece(r.piece, r.line_start, out), r.end) << r.piece;
        if (!r.end) {
            EXPECT_EQ(out, r.stored) << r.piece;
        }
    }
}

TEST(PopWindow, DaytimeAndAcrossMidnight) {
    int16_t s = 0, e = 0;
    ASSERT_TRUE(pop_parse_window("22:00-06:00", &s, &e));
    EXPECT_EQ(s, 2200);
    EXPECT_EQ(e, 600);
    struct row {
        int t;
        bool open;
    };
    for (row r : {row{2200, true}, row{2359, true}, row{0, true}, row{559, true}, row{600, false},
                  row{1200, false}, row{2159, false}})
        EXPECT_EQ(pop_window_open(s, e, r.t), r.open) << r.t;
    for (row r : {row{859, false}, row{900, true}, row{1659, true}, row{1700, false}})
        EXPECT_EQ(pop_window_open(900, 1700, r.t), r.open) << r.t;
    EXPECT_TRUE(pop_window_open(-1, -1, 1234));
    EXPECT_FALSE(pop_parse_window("25:00-06:00", &s, &e));
    EXPECT_FALSE(pop_parse_window("22-06", &s, &e));
}

} // namespace
