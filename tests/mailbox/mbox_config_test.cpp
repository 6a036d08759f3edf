// Aliases (the file that keeps them, whole-line matching, one replacement
// only), the areas a user is told have new bulletins, and what "ML name"
// shows of a user's record.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utime.h>
#include "access/paths.h"
#include "mailbox/mailbox.h"
#include "support/kernel_env.h"

namespace drx {
namespace {

namespace fs = std::filesystem;

TEST(AliasLine, ReadAsFarAsUsable) {
    struct row {
        std::string line;
        bool ok;
        const char *name, *text;
    };
    const row rows[] = {
        {"LL list 1 5", true, "LL", "list 1 5"},
        {"x  list", true, "x", " list"},             // the text is everything after the first space
        {"R5 read 5 ", true, "R5", "read 5 "},
        {"JUSTANAME", false, "", ""},
        {"N ", false, "", ""},                       // an alias of nothing
        {" list", false, "", ""},                    // no name
        {std::string(20, 'a') + " l", true, "aaaaaaaaaaaaaaaaaaaa", "l"},
        {std::string(21, 'a') + " l", false, "", ""},
        {"T " + std::string(127, 't'), true, "T", nullptr},
        {"T " + std::string(128, 't'), false, "", ""},   // would not fit an input line
        {"B by\x01e", false, "", ""},
        {"\x7f" "x list", false, "", ""},
        {"#C list", false, "", ""},                  // would read back as a comment
    };
    for (const row& r : rows) {
        std::string name, text;
        ASSERT_EQ(mbox_alias_parse(r.line, &name, &text), r.ok) << r.line;
        if (!r.ok) continue;
        EXPECT_EQ(name, r.name);
        if (r.text) {
            EXPECT_EQ(text, r.text);
        }
    }
}

class ConfigFiles : public ::testing::Test {
protected:
    fs::path dir;
    std::string users, bak, spool, areas;
    path_settings saved{};
    void SetUp() override {
        test::kernel_up();
        dir = fs::temp_directory_path() / ("drx-mboxcfg-" + std::to_string(getpid()));
        fs::create_directories(dir / "mail");
        users = (dir / "users.dat").string();
        bak = (dir / "users.bak").string();
        spool = (dir / "mail").string();
        areas = (dir / "areas").string();
        saved = paths;
        paths.UDefaults = users.data();
        paths.UDefbak = bak.data();
        paths.Mailspool = spool.data();
        paths.Arealist = areas.data();
        mbox_aliases_forget();
    }
    void TearDown() override {
        paths = saved;
        mbox_aliases_forget();
        fs::remove_all(dir);
    }
    static std::string contents(const std::string& f) {
        std::ifstream in(f);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // An area's time-stamp file with the given modification time.
    void stamp(const std::string& rel, long when) {
        fs::path p = dir / "mail" / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p).close();
        utimbuf t{time_t(when), time_t(when)};
        ASSERT_EQ(utime(p.c_str(), &t), 0);
    }
    static std::string run(std::vector<std::string> words, bool may_set) {
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        return test::capture([&] { mbox_alias_command(int(argv.size()), argv.data(), may_set); });
    }
};

TEST_F(ConfigFiles, AliasFileKeepsGoodLinesAndSurvivesARestart) {
    std::ofstream(mbox_alias_file()) << "# the operator's\n"
                                     << "ll list 1 5\n"
                                     << "garbage\n"
                                     << "\x01\x02\x03 x\n"
                                     << std::string(300, 'q') << " far too long a name\n"
                                     << "\n"
                                     << "LL list 2\r\n"   // a later line wins, the CR of a DOS editor dropped
                                     << "SY send sysop";   // no line end at the end of the file
    const auto& list = mbox_aliases();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "LL");
    EXPECT_EQ(list[0].text, "list 2");
    EXPECT_EQ(list[1].name, "SY");

    EXPECT_EQ(mbox_alias_set("rr", "read 1"), ALIAS_OK);
    EXPECT_EQ(mbox_alias_set("sy", ""), ALIAS_OK);   // an empty text removes
    EXPECT_EQ(contents(mbox_alias_file()), "LL list 2\nRR read 1\n");
    mbox_aliases_forget();                           // what a restart sees
    ASSERT_EQ(mbox_aliases().size(), 2u);
    EXPECT_STREQ(mbox_alias_lookup("rr"), "read 1");

    // Refused changes leave the list and the file as they were.
    EXPECT_EQ(mbox_alias_set(std::string(21, 'n'), "list"), ALIAS_TOO_LONG);
    EXPECT_EQ(mbox_alias_set("n", std::string(128, 'x')), ALIAS_TOO_LONG);
    EXPECT_EQ(mbox_alias_set("#n", "list"), ALIAS_BAD);
    EXPECT_EQ(mbox_alias_set("n", "li\nst"), ALIAS_BAD);
    EXPECT_EQ(mbox_aliases().size(), 2u);
    EXPECT_EQ(contents(mbox_alias_file()), "LL list 2\nRR read 1\n");
}

TEST_F(ConfigFiles, WholeLinesOnlyAndReplacedOnce) {
    ASSERT_EQ(mbox_alias_set("a", "b"), ALIAS_OK);
    ASSERT_EQ(mbox_alias_set("b", "a"), ALIAS_OK);   // a loop
    ASSERT_EQ(mbox_alias_set("big", std::string(127, 'z')), ALIAS_OK);
    struct row {
        const char *typed, *runs;
    };
    const row rows[] = {{"a", "b"}, {"B", "a"}, {"a ", "a "}, {"aa", "aa"}, {"x a", "x a"}, {"", ""}};
    for (const row& r : rows) {
        char line[128];
        snprintf(line, sizeof line, "%s", r.typed);
        mbox_alias_expand(line, sizeof line);
        EXPECT_STREQ(line, r.runs) << r.typed;
    }
    char line[128] = "BIG";
    ASSERT_TRUE(mbox_alias_expand(line, sizeof line));
    EXPECT_EQ(std::string(line), std::string(127, 'z'));
}

TEST_F(ConfigFiles, AliasCommandTexts) {
    EXPECT_EQ(run({"alias", "ll", "list", "1", "5"}, true), "");
    EXPECT_EQ(run({"alias", "ll"}, false), "list 1 5\n");
    EXPECT_EQ(run({"alias", "zz"}, false), "not set!\n");
    EXPECT_EQ(run({"alias", "zz", "bye"}, false), "Permission denied.\n");
    EXPECT_EQ(run({"alias", "zz", std::string(128, 'x')}, true), "Alias too long!\n");
    EXPECT_EQ(run({"alias", std::string(21, 'n'), "list"}, true), "Alias too long!\n");
    EXPECT_EQ(run({"alias", "rk", "read 1"}, true), "");
    EXPECT_EQ(run({"alias"}, false), "LL: list 1 5\nRK: read 1\n");
    EXPECT_EQ(run({"alias", "ll", ""}, true), "");
    EXPECT_EQ(run({"alias"}, false), "RK: read 1\n");
}

TEST_F(ConfigFiles, NewBulletinsSinceTheLastLogout) {
    const long logout = 1'900'000'000;
    std::ofstream(areas) << "public General\n"
                         << "news\n"
                         << "#old retired\n"
                         << "ham.dx DX spots\n"
                         << "empty never had mail\n"
                         << "../escape\n"
                         << "   indented is no area\n";
    stamp("public.inf", logout + 60);
    stamp("news.inf", logout - 60);
    stamp("old.inf", logout + 60);
    stamp("ham/dx.inf", logout + 1);
    stamp("../escape.inf", logout + 60);   // outside the spool: never looked at
    stamp("indented.inf", logout + 60);
    mbox_state m;
    m.last_logout = logout;
    EXPECT_EQ(test::capture([&] { new_bulletins(&m, true); }), "New mail in: public  ham.dx  \n");

    m.last_logout = logout + 60;   // nothing later than this
    EXPECT_EQ(test::capture([&] { new_bulletins(&m, true); }), "");
    EXPECT_EQ(test::capture([&] { new_bulletins(&m, false); }), "No new bulletins since last login\n");

    // A first login (never logged out) sees every stamped area, five a line.
    std::ofstream(areas) << "a1\na2\na3\na4\na5\na6\n";
    for (int i = 1; i <= 6; ++i) stamp("a" + std::to_string(i) + ".inf", logout);
    m.last_logout = 0;
    EXPECT_EQ(test::capture([&] { new_bulletins(&m, true); }), "New mail in: a1  a2  a3  a4  a5  \na6  \n");
    fs::remove(areas);
    EXPECT_EQ(test::capture([&] { new_bulletins(&m, false); }), "No new bulletins since last login\n");
}

TEST_F(ConfigFiles, UserRecordShown) {
    EXPECT_EQ(test::capture([] { mbox_user_show("fred"); }), "Can't find user data\n");
    std::ofstream(users) << "../x 5 M20 C T\n"
                         << "fred 0 M22 R A X N -nFred -hN0BBS -efred@x.org CA\n"
                         << "bob 0 M20   A     CN\n";
    std::string fred = test::capture([] { mbox_user_show("FRED"); });
    EXPECT_EQ(fred.substr(0, 30), "fred last connected via AX.25 ") << fred;
    EXPECT_NE(fred.find(" 1970\nFred can be reached at:\nAX.25 BBS: N0BBS\nAmprnet:  fred@x.org\n"),
              std::string::npos)
        << fred;
    std::string bob = test::capture([] { mbox_user_show("bob"); });
    EXPECT_NE(bob.find("bob last connected via NETROM on "), std::string::npos) << bob;
    EXPECT_EQ(bob.find("reached"), std::string::npos) << bob;
    // Names no login could have are never matched, even against a line
    // edited in by hand.
    for (const char* name : {"nobody", "../x", "/etc/passwd", "fr*", "fred fred"})
        EXPECT_EQ(test::capture([&] { mbox_user_show(name); }), std::string(name) + " never connected\n") << name;
}

} // namespace
} // namespace drx
