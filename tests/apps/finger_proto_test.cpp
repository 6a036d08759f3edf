// Finger queries as a server reads them, the names it may look up, client
// arguments and the reply bytes a client shows.
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "apps/finger_proto.h"

using namespace drx;

TEST(FingerQuery, TopicsUsersAndTheList) {
    struct row {
        const char* line;
        finger_query::kind_t kind;
        const char* name;
        const char* topic;   // command of the topic, when one
    };
    const row rows[] = {
        {"\r\n", finger_query::LIST, "", nullptr},
        {"", finger_query::LIST, "", nullptr},
        {"/W\r\n", finger_query::LIST, "", nullptr},
        {"alice\r\n", finger_query::USER, "alice", nullptr},
        {"alice  \n", finger_query::USER, "alice", nullptr},
        {"/W alice\r\n", finger_query::USER, "alice", nullptr},
        {"/Walice\r\n", finger_query::USER, "/Walice", nullptr},
        {"ASYSTAT\r\n", finger_query::TOPIC, "ASYSTAT", "asystat"},
        {"asystat extra\r\n", finger_query::USER, "asystat extra", nullptr},
        {"TcpView", finger_query::TOPIC, "TcpView", "tcp view"},
        {"aheard", finger_query::TOPIC, "aheard", "ax25 heard"},
        {"users", finger_query::TOPIC, "users", "mbox status"},
        {"../autoexec\r\n", finger_query::USER, "../autoexec", nullptr},
    };
    for (const row& r : rows) {
        finger_query q = finger_parse_query(r.line);
        EXPECT_EQ(q.kind, r.kind) << r.line;
        EXPECT_STREQ(q.name, r.name) << r.line;
        if (r.topic) {
            ASSERT_GE(q.topic, 0) << r.line;
            EXPECT_STREQ(finger_topics[q.topic].command, r.topic);
        }
    }
    // A long line is cut at the query's length, never past the buffer.
    std::string longq(300, 'x');
    EXPECT_EQ(strlen(finger_parse_query(longq.c_str()).name), size_t(FINGER_QUERY_MAX));
}

TEST(FingerQuery, NamesThatCouldLeaveTheDirectoryAreRefused) {
    const char* bad[] = {"../autoexec", "..", "a/b", "/etc/passwd", "x\\..\\y", "c:autoexec", "a\tb", "a\x1b[2J", ""};
    for (const char* n : bad) EXPECT_FALSE(finger_name_ok(n)) << n;
    const char* good[] = {"alice", "n0call", "bob.txt", "o'brien", "~x"};
    for (const char* n : good) EXPECT_TRUE(finger_name_ok(n)) << n;
}

TEST(FingerClient, TargetsAndReplyBytes) {
    char u[64], h[64];
    EXPECT_FALSE(finger_split_target("alice", u, sizeof u, h, sizeof h));
    EXPECT_STREQ(u, "alice");
    EXPECT_TRUE(finger_split_target("alice@host.example", u, sizeof u, h, sizeof h));
    EXPECT_STREQ(u, "alice");
    EXPECT_STREQ(h, "host.example");
    EXPECT_TRUE(finger_split_target("alice@relay@host", u, sizeof u, h, sizeof h));
    EXPECT_STREQ(u, "alice@relay");
    EXPECT_STREQ(h, "host");
    EXPECT_TRUE(finger_split_target("@host", u, sizeof u, h, sizeof h));
    EXPECT_STREQ(u, "");

    // Terminal controls from a server never reach the screen; text does.
    for (int c : {0x1b, 0x07, 0x00, 0x9b, 0x7f, 0x08}) EXPECT_FALSE(finger_reply_byte_ok(c)) << c;
    for (int c : {int('a'), int(' '), int('\t'), int('\n'), int('\r'), 0xb0, int('~')}) EXPECT_TRUE(finger_reply_byte_ok(c)) << c;
    EXPECT_TRUE(finger_db_line_matches("bob Bob Builder\n", "bob"));
    EXPECT_FALSE(finger_db_line_matches("bob Bob Builder\n", "alice"));
}
