// The user records file: lines read as far as they go (hand-edited ones
// too), a logout rewriting only the user's own line with a backup kept, and
// a new user's line added at the first login.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include "access/paths.h"
#include "mailbox/mailbox.h"

namespace drx {
namespace {

namespace fs = std::filesystem;

TEST(UserRecord, LinesAsFarAsReadable) {
    struct row {
        const char* line;
        bool ok;
        unsigned long last;
        uint16_t flags;
        int more;
        const char *full, *home, *email;
    };
    const uint16_t A = MF_AREA_PROMPT, N = MF_CALL_PROMPT, R = MF_REPLYTO, X = MF_EXPERT;
    const row rows[] = {
        {"fred 1700000000 M22 R A X N -nFred -hN0BBS.#NE -efred@x.org CT", true, 1700000000, uint16_t(A | N | R | X), 22,
         "Fred", "N0BBS.#NE", "fred@x.org"},
        {"bob 0 M20   A     C T", true, 0, A, 20, "", "", ""},
        // A name with a space keeps its first word; the rest reads as flags.
        {"ann 5 M20 -nAnn Xavier -h -e CT", true, 5, X, 20, "Ann", "", ""},
        // "C" ends the line: nothing after it counts.
        {"cy 7 C A X -nLate", true, 7, 0, -1, "", "", ""},
        {"", false, 0, 0, -1, "", "", ""},
        {"   \t ", false, 0, 0, -1, "", "", ""},
        {"dee garbage M -n", true, 0, 0, -1, "", "", ""},
        {"eve 99999999999999999999999 MX", true, 0, X, -1, "", "", ""},
        {"fay 3 M-5 M99999", true, 3, 0, 1000, "", "", ""},
        {"gus 1 -n", true, 1, 0, -1, "", "", ""},
    };
    for (const row& r : rows) {
        user_record u;
        ASSERT_EQ(user_record_parse(r.line, &u), r.ok) << r.line;
        if (!r.ok) continue;
        EXPECT_EQ(u.last_logout, r.last) << r.line;
        EXPECT_EQ(u.flags, r.flags) << r.line;
        EXPECT_EQ(u.more_lines, r.more) << r.line;
        EXPECT_EQ(u.full_name, r.full) << r.line;
        EXPECT_EQ(u.homebbs, r.home) << r.line;
        EXPECT_EQ(u.email, r.email) << r.line;
    }
}

class UserFile : public ::testing::Test {
protected:
    fs::path dir;
    std::string file, bak;
    char* saved_file = nullptr;
    char* saved_bak = nullptr;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("drx-users-" + std::to_string(getpid()));
        fs::create_directories(dir);
        file = (dir / "users.dat").string();
        bak = (dir / "users.bak").string();
        saved_file = paths.UDefaults;
        saved_bak = paths.UDefbak;
        paths.UDefaults = file.data();
        paths.UDefbak = bak.data();
    }
    void TearDown() override {
        paths.UDefaults = saved_file;
        paths.UDefbak = saved_bak;
        fs::remove_all(dir);
    }
    std::string contents(const std::string& f) {
        std::ifstream in(f);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void login(mbox_state* m, const char* name, uint16_t flags = 0) {
        snprintf(m->name, sizeof m->name, "%s", name);
        m->family = MB_TCP;
        m->flags = flags;
        user_load(m);
    }
};

TEST_F(UserFile, NewUserLineThenLogoutRewritesOnlyThatLine) {
    std::ofstream(file) << "garbage line with no end\n\nbob 0 M20   A     C T\n";
    mbox_state m;
    login(&m, "fred", MF_EXPERT);
    EXPECT_EQ(m.last_logout, 0u);
    EXPECT_TRUE(m.flags & MF_AREA_PROMPT);
    EXPECT_NE(contents(file).find("fred 0 M20 A X   CT\n"), std::string::npos) << contents(file);

    m.reg_name = "Fred";
    m.email = "fred@x.org";
    m.more_lines = 30;
    m.flags |= MF_REPLYTO;
    user_save(&m);
    std::string after = contents(file);
    EXPECT_NE(after.find("garbage line with no end\n\nbob 0 M20   A     C T\n"), std::string::npos) << after;
    EXPECT_EQ(after.find("fred 0 "), std::string::npos) << after;
    EXPECT_NE(after.find(" M30 R A X   -nFred -h -efred@x.org CT\n"), std::string::npos) << after;
    EXPECT_NE(contents(bak).find("fred 0 M20"), std::string::npos);

    // The next login (a restart reads the same file) finds what was saved.
    mbox_state again;
    login(&again, "FRED");
    EXPECT_EQ(again.reg_name, "Fred");
    EXPECT_EQ(again.email, "fred@x.org");
    EXPECT_EQ(again.more_lines, 30);
    EXPECT_TRUE(again.flags & MF_REPLYTO);
    EXPECT_TRUE(again.flags & MF_EXPERT);
    EXPECT_GT(again.last_logout, 1600000000u);
}

TEST_F(UserFile, RecordWithoutXTakesAwayExpert) {
    std::ofstream(file) << "joe 5 M20   A     C T\n";
    mbox_state m;
    login(&m, "joe", MF_EXPERT);
    EXPECT_FALSE(m.flags & MF_EXPERT);
    EXPECT_EQ(m.last_logout, 5u);
}

TEST_F(UserFile, MissingFileIsCreatedAndBulletinBoardsKeepNoRecord) {
    mbox_state m;
    login(&m, "n0bbs", MF_BBS);
    user_save(&m);
    EXPECT_FALSE(fs::exists(file));
    mbox_state u;
    login(&u, "new");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(contents(file), "new 0 M20 A     CT\n");
}

} // namespace
} // namespace drx
