// The mailbox's command-line handling: the option letter of the command
// word, the table order that decides abbreviations, the "send" arguments,
// the identifier line of another BBS, the telnet filter, area names that
// must stay below the spool, and the Cc wrapping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <strings.h>

#include "console/cmd.h"
#include "mailbox/mailbox.h"

using namespace drx;

namespace {

struct opt_case {
    const char* line;
    const char* rest;
    char option;
};

TEST(MboxLine, OptionLetterFromTheCommandWord) {
    const opt_case cases[] = {
        {"lm", "l ", 'M'},            {"LM", "l ", 'M'},
        {"sp fred", "s  fred", 'P'},  {"  kA", "k ", 'A'},
        {"lmx", "lmx", ' '},          {"list", "list", ' '},
        {"s fred", "s fred", ' '},    {"[fbb-7-abfhm$]", "[ bb-7-abfhm$]", 'F'},
        {"12", "12", ' '},            {"b", "b", ' '},
        {"qx", "qx", ' '},            {"x", "x", ' '},
    };
    for (const auto& c : cases) {
        char buf[128];
        snprintf(buf, sizeof buf, "%s", c.line);
        char opt = 0;
        char* rest = mbox_take_option(buf, &opt);
        EXPECT_STREQ(rest, c.rest) << c.line;
        EXPECT_EQ(opt, c.option) << c.line;
    }
    EXPECT_TRUE(all_digits("12"));
    EXPECT_TRUE(all_digits(" 7 "));
    EXPECT_FALSE(all_digits(""));
    EXPECT_FALSE(all_digits("1a"));
}

// The interpreter matches a typed word as a prefix of the names from the
// top, so the table's order is what users type.
const char* first_match(const char* word) {
    for (const cmd_entry* r = mbox_cmds; r->name; ++r)
        if (strncasecmp(r->name, word, strlen(word)) == 0 && r->name[0]) return r->name;
    return nullptr;
}

TEST(MboxTable, AbbreviationsFollowTableOrder) {
    const char* const pairs[][2] = {
        {"a", "area"},   {"al", "alias"},   {"b", "bye"},     {"c", "connect"}, {"d", "download"},
        {"e", "escape"}, {"f", "finger"},   {"h", "help"},    {"i", "info"},    {"ih", "iheard"},
        {"ip", "iproute"}, {"j", "jheard"}, {"k", "kill"},    {"l", "list"},    {"m", "mboxuser"},
        {"o", "operator"}, {"p", "ports"},  {"pi", "ping"},   {"r", "read"},    {"s", "send"},
        {"re", "read"},  {"reg", "register"}, {"t", "telnet"}, {"u", "upload"}, {"v", "verbose"},
        {"w", "what"},   {"x", "xpert"},    {"z", "zap"},     {"[", "["},       {"@", "@"},
        {"***", "***"},  {";", ";"},        {"?", "?"},
    };
    for (const auto& p : pairs) EXPECT_STREQ(first_match(p[0]), p[1]) << p[0];
    EXPECT_EQ(first_match("q"), nullptr);
    // The end row's text is what an unknown word prints.
    const cmd_entry* r = mbox_cmds;
    while (r->name) ++r;
    EXPECT_STREQ(r->usage, "Huh?");
}

struct send_case {
    const char* args;
    int result;
    const char* to;
    const char* from;
    const char* bid;
};

TEST(MboxSend, ArgumentsInTheirOrder) {
    const send_case cases[] = {
        {"fred", 0, "fred", "", ""},
        {"fred @ host.net", 0, "fred@host.net", "", ""},
        {"fred@host.net", 0, "fred@host.net", "", ""},
        {"all @ww < n0bbs $BID_1", 0, "all@ww", "n0bbs", "BID_1"},
        {"all<n0bbs@there.net$X1", 0, "all", "n0bbs@there.net", "X1"},
        {"all $ B2", 0, "all", "", "B2"},
        {"", -1, "", "", ""},
        {"fred joe", -1, "", "", ""},
        {"fred @", -1, "", "", ""},
        {"fred $b1 @host", -1, "", "", ""},
        {"fred < a < b", -1, "", "", ""},
        {"fred $b1 extra", -1, "", "", ""},
        {"@host", -1, "", "", ""},
    };
    for (const auto& c : cases) {
        send_args a;
        ASSERT_EQ(send_parse(c.args, a), c.result) << c.args;
        if (c.result != 0) continue;
        EXPECT_EQ(a.to, c.to) << c.args;
        EXPECT_EQ(a.from, c.from) << c.args;
        EXPECT_EQ(a.bid, c.bid) << c.args;
    }
}

TEST(MboxSend, BidNamingThisHost) {
    EXPECT_TRUE(bid_names_host("1234_DRX", "drxtest"));
    EXPECT_TRUE(bid_names_host("1234_drxtest", "drxtest"));
    EXPECT_FALSE(bid_names_host("1234_drxtest2", "drxtest"));
    EXPECT_FALSE(bid_names_host("1234_", "drxtest"));
    EXPECT_FALSE(bid_names_host("1234", "drxtest"));
    EXPECT_FALSE(bid_names_host("1234_OTHER", "drxtest"));
}

TEST(MboxSid, FlagsFromTheIdentifier) {
    // The text as the command sees it: after "[" and the option letter.
    EXPECT_EQ(sysid_flags('F', "bb-7.00-abfhm$]"), MF_BBS | MF_FBB | MF_HIER_BID | MF_MID);
    EXPECT_EQ(sysid_flags('R', "li-1.0-h$]"), MF_BBS | MF_RLI | MF_HIER_BID);
    EXPECT_EQ(sysid_flags('Z', "avo-0.1-ihm$]"), MF_BBS | MF_HIER_BID | MF_MID);
    EXPECT_EQ(sysid_flags('X', "x-1-h]"), MF_BBS);    // h without $
    EXPECT_EQ(sysid_flags('F', "bb-7.00-abfhm$"), -1); // no closing bracket
}

// Feeds bytes, returns (data, replies).
std::pair<std::string, std::string> filter(telnet_filter& t, const std::string& in) {
    std::string data, reply;
    for (unsigned char c : in) {
        int d = t.feed(c, reply);
        if (d >= 0) data.push_back(char(d));
    }
    return {data, reply};
}

TEST(MboxTelnet, CommandsAnsweredAndRemoved) {
    telnet_filter t;
    const std::string IAC = "\xff";
    auto [data, reply] = filter(t, "a" + IAC + "\xfb\x22" + "b" + IAC + "\xfd\x18" + IAC + "\xff" + "c" + IAC +
                                       "\xfa\x18\x01" + IAC + IAC + "zz" + IAC + "\xf0" + "d" + IAC + "\xf1" + "e" +
                                       IAC + "\xfb\x05" + IAC + "\xfc\x05");
    EXPECT_EQ(data, "ab\xff" "cde");
    EXPECT_EQ(reply, IAC + "\xfd\x22" + std::string("\xff\xfa\x22\x01\x01\xff\xf0", 7) + IAC + "\xfc\x18" + IAC +
                         "\xfe\x05" + IAC + "\xfe\x05");
}

TEST(MboxTelnet, OwnOffersAreConfirmedNotRefused) {
    // While the password is typed the server offered echo: the client's
    // DO ECHO must not be answered with WONT, or its echo comes back on.
    telnet_filter t;
    t.offer(TN_ECHO);
    auto r1 = filter(t, std::string("\xff\xfd\x01", 3));
    EXPECT_EQ(r1.second, "");
    t.withdraw(TN_ECHO);
    auto r2 = filter(t, std::string("\xff\xfe\x01", 3));
    EXPECT_EQ(r2.second, "");
    auto r3 = filter(t, std::string("\xff\xfd\x01", 3));   // a later DO is refused again
    EXPECT_EQ(r3.second, std::string("\xff\xfc\x01", 3));
}

TEST(MboxTelnet, LongSubnegotiationHoldsNothing) {
    telnet_filter t;
    std::string in = "\xff\xfa\x18" + std::string(100000, 'x') + "\xff\xf0ok";
    auto [data, reply] = filter(t, in);
    EXPECT_EQ(data, "ok");
    EXPECT_EQ(reply, "");
}

TEST(MboxNames, AreasStayBelowTheSpool) {
    for (const char* ok : {"public", "sys.ops", "ww.all", "n0call", "a-b_c"}) EXPECT_TRUE(area_name_safe(ok)) << ok;
    for (const char* bad : {"", "..", "...etc", ".hidden", "trailing.", "a..b", "a b", "a*", "x:y", "a\\b",
                            "a/b"})
        EXPECT_FALSE(area_name_safe(bad)) << bad;
    EXPECT_TRUE(login_name_ok("n0call"));
    EXPECT_FALSE(login_name_ok("a.b"));
    EXPECT_FALSE(login_name_ok("a/b"));
    EXPECT_FALSE(login_name_ok(""));
}

TEST(MboxFormat, CcWrapsBeforeColumn77) {
    std::vector<std::string> cc;
    for (int i = 0; i < 8; ++i) cc.push_back("someone.with.long.name" + std::to_string(i) + "@far.example");
    std::string text = "Cc: " + cc_wrap(cc, 4);
    size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        EXPECT_LE(end - start, 77u) << text.substr(start, end - start);
        if (lines > 0) {
            EXPECT_EQ(text.substr(start, 4), "    ");
        }
        ++lines;
        start = end + 1;
    }
    EXPECT_GT(lines, 2);
    for (const auto& c : cc) EXPECT_NE(text.find(c), std::string::npos);
    EXPECT_EQ(cc_wrap({"a", "b"}, 4), "a, b");
}

TEST(MboxFormat, PathLines) {
    std::string name;
    EXPECT_TRUE(r_line_name("R:261225/0100Z @:N0CALL.#NCA.CA.USA.NOAM #123", name));
    EXPECT_EQ(name, "N0CALL");
    EXPECT_TRUE(r_line_name("R:261225/0100Z 1@K1ABC.MA", name));
    EXPECT_EQ(name, "K1ABC");
    EXPECT_FALSE(r_line_name("R:no at sign", name));
    EXPECT_FALSE(r_line_name("Re: @ something", name));
}

TEST(MboxSecret, SameOnlyWhenEqual) {
    EXPECT_TRUE(secret_same("abcde", "abcde"));
    EXPECT_FALSE(secret_same("abcde", "abcdf"));
    EXPECT_FALSE(secret_same("abcd", "abcde"));
    EXPECT_FALSE(secret_same("", "a"));
}

} // namespace
