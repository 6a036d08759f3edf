// The status lines as text and attributes.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "console/session.h"
#include "console/status.h"

using namespace drx;

namespace {

std::string text(const std::vector<uint16_t>& cells) {
    std::string s;
    for (uint16_t c : cells) s += char(c & 0xFF);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

TEST(StatusLines, FirstLine) {
    status_line1_info in;
    in.hour = 9;
    in.minute = 5;
    in.heap_free = 23456;
    in.dos_free = 42;
    in.bbs = 2;
    in.ftp = 0;
    in.smtp = 1;
    in.nsessions = 2;
    in.sessions[0] = {1, false};
    in.sessions[1] = {3, true};
    std::vector<uint16_t> cells(80);
    status_format_line1(cells.data(), 80, 0x5F, in);
    EXPECT_EQ(text(cells), "09:05 23456/000042 BBS=2 FTP=0 SMTP=1  Ses: 1 3");
    size_t three = text(cells).rfind('3');
    EXPECT_EQ(cells[three] >> 8, 0x5F | ATTR_BLINK);      // unread output blinks
    EXPECT_EQ(cells[three - 2] >> 8, 0x5F);
    EXPECT_EQ(cells[79], uint16_t(' ' | 0x5F << 8));      // cleared to the end
    std::vector<uint16_t> narrow(20);
    status_format_line1(narrow.data(), 20, 0x5F, in);     // cut at the width
    EXPECT_EQ(text(narrow), "09:05 23456/000042 B");
}

TEST(StatusLines, SecondLineMarks) {
    const struct { int state; bool bbs; char mark; } rows[] = {
        {2, false, '#'}, {3, false, '#'}, {8, false, '#'}, {7, false, '!'}, {9, false, '='},
        {17, false, '='}, {11, false, '^'}, {1, false, ' '}, {14, false, '@'}, {15, false, '@'},
        {4, false, '?'}, {7, true, '*'},
    };
    for (const auto& r : rows) {
        status_user u{"x", r.state, r.bbs};
        EXPECT_EQ(status_user_mark(u), r.mark) << r.state;
    }
    status_user users[] = {{"G4ABC", 2, false}, {"DL1XYZ", 11, false}, {"W1AW", 1, true}};
    std::vector<uint16_t> cells(80);
    status_format_line2(cells.data(), 80, 0x5F, users, 3);
    EXPECT_EQ(text(cells), "BBS: #G4ABC ^ DL1XYZ *W1AW");
    std::vector<uint16_t> narrow(16);
    status_format_line2(narrow.data(), 16, 0x5F, users, 3);   // only whole users
    EXPECT_EQ(text(narrow), "BBS: #G4ABC");
}

TEST(StatusLines, ThirdLine) {
    std::vector<uint16_t> cells(80);
    status_line3_info cmd;
    cmd.number = 0;
    cmd.type = SESS_COMMAND;
    status_format_line3(cells.data(), 80, 0x1F, cmd);
    EXPECT_EQ(text(cells), "0 Command:");

    status_line3_info more;
    more.number = 2;
    more.type = SESS_MORE;
    more.name = "/spool/a-very-long-file-name.txt";
    status_format_line3(cells.data(), 80, 0x1F, more);
    EXPECT_EQ(text(cells), "2 More: /spool/a-very-long-f");

    status_line3_info tel;
    tel.number = 1;
    tel.type = SESS_TELNET;
    tel.has_socket = true;
    tel.peer = "44.1.2.3:23";
    tel.send_queue = 12;
    tel.state = "Established";
    tel.timer_kind = 1;
    tel.timer_left = 850;
    tel.timer_full = 3000;
    status_format_line3(cells.data(), 80, 0x1F, tel);
    EXPECT_EQ(text(cells), "1 Telnet: 44.1.2.3:23        TxQ 0012 St: Established  T: 00850/03000 ms");
    tel.state = nullptr;
    tel.timer_kind = 0;
    status_format_line3(cells.data(), 80, 0x1F, tel);
    EXPECT_EQ(text(cells), "1 Telnet: 44.1.2.3:23        TxQ 0012  LIMBO !");
}

} // namespace
