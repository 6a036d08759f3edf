// Wildcards and rewrite rules, as tables of cases.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mail/mail_format_helpers.h"
#include "mail/rewrite.h"

using namespace drx;
using namespace mailtest;

namespace {

TEST(Wildcard, PatternsMatchAsTheRulesSay) {
    struct { const char* text; const char* pattern; bool want; } cases[] = {
        {"joe@host", "*@*", true},
        {"joe@host", "joe@host", true},
        {"JOE@Host", "joe@host", true},          // ignoring case
        {"joe@host/extra", "joe@host", true},    // the text may go on with '/'
        {"joe@hostx", "joe@host", false},
        {"joe", "joe@host", false},
        {"joe@host", "+@host", true},
        {"joe.b@host", "+@host", false},         // '+' never crosses a dot
        {"joe@a.b", "+@*", true},
        {"a.b", "+", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"b1", "[a-c]1", true},
        {"d1", "[a-c]1", false},
        {"B1", "[a-c]1", true},
        {"d1", "[^a-c]1", true},
        {"d1", "[!a-c]1", true},
        {"a1", "[!a-c]1", false},
        {"x1", "[xyz]1", true},
        {"a", "[a", false},                      // unterminated set
        {"a*b", "a\\*b", true},                  // quoted '*'
        {"axb", "a\\*b", false},
        {"", "*", true},
        {"", "", true},
        {"x", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.text, c.pattern), c.want) << c.text << " ~ " << c.pattern;
}

TEST(Wildcard, CapturesTakeTheShortestRuns) {
    std::string caps[WILDCARD_CAPTURES];
    ASSERT_TRUE(wildcard_match("a@b@c", "*@*", caps));
    EXPECT_EQ(caps[0], "a");
    EXPECT_EQ(caps[1], "b@c");
    ASSERT_TRUE(wildcard_match("x.y.z", "*.+", caps));
    EXPECT_EQ(caps[0], "x.y");   // the first run grows until "+" can finish without a dot
    EXPECT_EQ(caps[1], "z");
    std::string many[WILDCARD_CAPTURES];
    EXPECT_TRUE(wildcard_match("abcdefghijkl", "?*?*?*?*?*?*?*?*?*?*?*", many));   // 11 runs, 10 slots
}

// Several stars against a long address that almost matches: tried split by
// split this takes exponential time, and the address comes from outside.
TEST(Wildcard, ManyStarsAgainstALongNearMissAreQuick) {
    std::string text(200, 'a');
    std::string pattern;
    for (int i = 0; i < 30; i++) pattern += "a*";
    pattern += "b";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wildcard_match(text, pattern, nullptr));
    std::string caps[WILDCARD_CAPTURES];
    EXPECT_TRUE(wildcard_match(text + "b", pattern, caps));
    EXPECT_EQ(caps[0], "");   // still the shortest runs first
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(RewriteExpand, Substitutions) {
    std::string caps[WILDCARD_CAPTURES] = {"one", "two"};
    struct { const char* repl; const char* want; } cases[] = {
        {"$1@$h", "one@node"},
        {"$2.$H", "two.node"},
        {"$$1", "$1"},
        {"a$0b", "ab"},             // $0 names no capture: nothing
        {"a$xb", "ab"},
        {"$1 trailing words", "one"},
        {"$9", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_expand(c.repl, caps, "node"), c.want) << c.repl;
    std::string big[WILDCARD_CAPTURES] = {std::string(200, 'a')};
    EXPECT_FALSE(rewrite_expand("$1$1", big, "node").has_value());   // over 255: no rewrite
}

class Rewrite : public ::testing::Test {
protected:
    scratch_root s;
    std::string file = (s.root / "rewrite").string();
    std::optional<std::string> rw(const char* addr) { return rewrite_address(file, addr, "node.example"); }
};

TEST_F(Rewrite, FirstMatchingLineWins) {
    write_all(file,
              "# comment lines are skipped\n"
              "nowhitespace\n"
              "+@node.example $1\n"
              "*@*.ampr.org $1%$2@gateway.example\n"
              "*@* $1\n");
    EXPECT_EQ(rw("joe@node.example"), "joe");
    EXPECT_EQ(rw("joe.b@node.example"), "joe.b");        // '+' fails, '*@*' takes it
    EXPECT_EQ(rw("ann@dl0abc.ampr.org"), "ann%dl0abc@gateway.example");
    EXPECT_EQ(rw("plain"), std::nullopt);
}

TEST_F(Rewrite, AnRRuleIsRewrittenAgainFromTheTop) {
    write_all(file,
              "*@old.example $1@new.example r\n"
              "*@new.example $1@$h\n"
              "loop $1 R\n"
              "loop2 loop2 r\n");
    EXPECT_EQ(rw("joe@old.example"), "joe@node.example");
    EXPECT_EQ(rw("loop2"), "loop2");   // a rule rewriting to itself ends
}

TEST_F(Rewrite, NoFileNoRewrite) {
    EXPECT_EQ(rewrite_address((s.root / "missing").string(), "a@b", "h"), std::nullopt);
}

} // namespace
