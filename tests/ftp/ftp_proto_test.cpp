// The texts of FTP: server command words, PORT, TYPE, the resume line and
// reply codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ftp/ftp_proto.h"

using namespace drx;

namespace {

TEST(FtpCommands, MatchedByTheTableNamesLength) {
    const struct { const char* line; ftp_cmd cmd; const char* arg; } rows[] = {
        {"USER alice", ftp_cmd::user, "alice"},
        {"retr   Big.Bin", ftp_cmd::retr, "Big.Bin"},      // the argument keeps its case
        {"MKD new", ftp_cmd::mkd, "new"},
        {"MKD", ftp_cmd::unknown, ""},                     // "mkd " needs its blank
        {"XMKD new", ftp_cmd::xmkd, "new"},
        {"RMD old", ftp_cmd::rmd, "old"},
        {"PWD", ftp_cmd::pwd, ""},
        {"Xpwd", ftp_cmd::xpwd, ""},
        {"RETRIEVE x", ftp_cmd::retr, "ieve x"},           // compared over "retr" only
        {"EPRT |1|1.2.3.4|5|", ftp_cmd::unknown, ""},
        {"", ftp_cmd::unknown, ""},
        {"rsme file", ftp_cmd::rsme, "file"},
        {"RPUT file", ftp_cmd::rput, "file"},
        {"xlzw 12 1", ftp_cmd::xlzw, "12 1"},
    };
    for (const auto& r : rows) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", r.line);
        const char* arg = nullptr;
        EXPECT_EQ(ftp_cmd_lookup(buf, &arg), r.cmd) << r.line;
        EXPECT_STREQ(arg, r.arg) << r.line;
    }
}

TEST(FtpPort, SixNumbers) {
    uint32_t a = 0;
    uint16_t p = 0;
    ASSERT_EQ(ftp_parse_port("192,0,2,1,4,1", &a, &p), 0);
    EXPECT_EQ(a, 0xC0000201u);
    EXPECT_EQ(p, 1025);
    for (const char* bad : {"192,0,2,1,4", "192,0,2,1;4,1", "256,0,2,1,4,1", "1,2,3,4,5,999", "", "a,b,c,d,e,f",
                            "1,2,3,4,5,6000000000000"})
        EXPECT_EQ(ftp_parse_port(bad, &a, &p), -1) << bad;
}

TEST(FtpType, FirstCharacterDecides) {
    const struct { const char* arg; int type; } rows[] = {
        {"A", 0}, {"a N", 0}, {"I", 1}, {"b", 1}, {"L 8", 2}, {"l 8", 2}, {"L 7", -2}, {"L", -2}, {"E", -1}, {"", -1},
    };
    for (const auto& r : rows) EXPECT_EQ(ftp_parse_type(r.arg), r.type) << r.arg;
}

TEST(FtpResume, OffsetAndOptionalSum) {
    int32_t off;
    uint32_t sum;
    int has;
    ASSERT_EQ(ftp_parse_resume("1000 294\n", &off, &sum, &has), 0);
    EXPECT_EQ(off, 1000);
    EXPECT_EQ(sum, 294u);
    EXPECT_EQ(has, 1);
    ASSERT_EQ(ftp_parse_resume("42", &off, &sum, &has), 0);
    EXPECT_EQ(off, 42);
    EXPECT_EQ(has, 0);
    for (const char* bad : {"", "-5 1", "x", "99999999999 1", "1 99999999999"})
        EXPECT_EQ(ftp_parse_resume(bad, &off, &sum, &has), -1) << bad;
}

TEST(FtpXlzw, BitsAndMode) {
    int b, m;
    EXPECT_EQ(ftp_parse_xlzw("16 0", &b, &m), 0);
    EXPECT_EQ(ftp_parse_xlzw("9 1", &b, &m), 0);
    EXPECT_EQ(ftp_parse_xlzw("8 0", &b, &m), -1);
    EXPECT_EQ(ftp_parse_xlzw("17 0", &b, &m), -1);
    EXPECT_EQ(ftp_parse_xlzw("12 2", &b, &m), -1);
    EXPECT_EQ(ftp_parse_xlzw("12", &b, &m), -1);
}

TEST(FtpReplies, CodeAndContinuation) {
    int cont;
    EXPECT_EQ(ftp_reply_code("220- hello", &cont), 220);
    EXPECT_EQ(cont, 1);
    EXPECT_EQ(ftp_reply_code("220 Ready", &cont), 220);
    EXPECT_EQ(cont, 0);
    EXPECT_EQ(ftp_reply_code("   text inside a reply", &cont), 0);
    EXPECT_EQ(ftp_reply_code("99999999999999 x", &cont), 999999999);   // bounded, no overflow
    EXPECT_EQ(ftp_reply_code("", &cont), 0);
}

} // namespace
