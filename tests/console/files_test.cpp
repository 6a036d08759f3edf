// Path handling of the local file commands: names resolved as text, mapped
// into the root directory without ever leaving it, device names refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include "access/files.h"
#include "console/startup.h"
#include "kernel/mem.h"

using namespace drx;
namespace fs = std::filesystem;

namespace {

TEST(Paths, PathInCwd) {
    const struct { const char* cwd; const char* name; const char* full; } rows[] = {
        {"C:/net/spool", "../logs/x", "C:/net/logs/x"},
        {"C:/net/spool", "a:readme", "a:readme"},           // a drive: unchanged
        {"C:/net/spool", "/tmp", "/tmp"},                   // absolute: unchanged
        {"C:/net/spool", "..\\..\\..\\x", "C:/x"},          // DOS separators, clamped
        {"C:/net/spool/", "./a/./b", "C:/net/spool/a/b"},
        {"C:/", "..", "C:/"},
        {"C:/a", "b//c", "C:/a/b/c"},
    };
    for (const auto& r : rows) EXPECT_STREQ(path_in_cwd(r.cwd, r.name), r.full) << r.name;
}

TEST(Paths, PathJoin) {
    const struct { const char* dir; const char* name; const char* full; } rows[] = {
        {"/spool", "mail", "/spool/mail"},
        {"/spool", "  ", "/spool"},
        {"/spool", "/etc", "/etc"},
        {"/spool", "..", "/"},
        {"C:/spool", "d:x", "d:/x"},
        {"/a/b", "..\\c", "/a/c"},
    };
    for (const auto& r : rows) {
        char* s = path_join(r.dir, r.name);
        EXPECT_STREQ(s, r.full) << r.dir << " + " << r.name;
        mem_free(s);
    }
    EXPECT_EQ(path_join(nullptr, "x"), nullptr);
}

TEST(Paths, DeviceNamesAreRefused) {
    for (const char* n : {"nul.txt", "com1", "prn.log", "/x/y/CON", "a\\b\\aux.dat", ".hidden",
                          "Clock$", "/spool/", "con:", "lpt1:.x"})
        EXPECT_TRUE(device_name(n)) << n;
    // Only a whole device name is a device: its beginnings are files.
    for (const char* n : {"console.txt", "/spool/mail/all.txt", "readme", "com5", "nulls", "c", "co",
                          "a.txt", "co.txt", "lp.txt", "p.cfg", "/spool/com.dat", "mouse", "clock"})
        EXPECT_FALSE(device_name(n)) << n;
    EXPECT_EQ(open_file_safe("nul.txt", "r"), nullptr);
    EXPECT_EQ(open_file_safe("/tmp/../etc/passwd", "r"), nullptr);
}

TEST(Paths, WildcardsAndCommas) {
    EXPECT_TRUE(wild_match("*.*", "readme"));
    EXPECT_TRUE(wild_match("*.TXT", "all.txt"));
    EXPECT_TRUE(wild_match("read?e.*", "readme"));
    EXPECT_FALSE(wild_match("*.txt", "all.ind"));
    EXPECT_STREQ(comma_number(1234567), "1,234,567");
    EXPECT_STREQ(comma_number(999), "999");
    EXPECT_STREQ(comma_number(1000), "1,000");
    EXPECT_TRUE(filename_char_ok('~'));
    EXPECT_FALSE(filename_char_ok('*'));
    EXPECT_FALSE(filename_char_ok(200));
}

// A root with a spool and links that point out of it.
class RootTree : public ::testing::Test {
protected:
    fs::path base, root, outside;
    std::string root_text;

    void SetUp() override {
        base = fs::temp_directory_path() / ("drx-files-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        root = base / "root";
        outside = base / "outside";
        fs::create_directories(root / "spool" / "Mail");
        fs::create_directories(outside);
        std::ofstream(outside / "secret") << "x";
        std::ofstream(root / "spool" / "Mail" / "All.TXT") << "hello";
        fs::create_symlink(outside, root / "spool" / "out");
        fs::create_symlink(outside / "secret", root / "leak");
        fs::create_symlink(outside / "nothing-yet", root / "dangling");
        fs::create_symlink(root / "spool", root / "inner");
        root_text = root.string();
        root_dir = root_text.data();
        cwd_init(&cwd);
    }
    void TearDown() override {
        cwd_free(&cwd);
        root_dir = nullptr;
        fs::remove_all(base);
    }
    std::string host(const char* name) {
        char buf[1024];
        if (path_to_host(name, buf, sizeof buf) != 0) return "REFUSED";
        return fs::path(buf).lexically_relative(root).string();
    }
    file_cwd cwd;
};

TEST_F(RootTree, AttackPathsStayInside) {
    const struct { const char* name; const char* expect; } rows[] = {
        {"/..", "."},
        {"/../../../etc/passwd", "etc/passwd"},
        {"C:/spool/../../..", "."},
        {"\\..\\..\\etc", "etc"},
        {"/spool/./../spool/mail/../../..", "."},
        {"/spool/out", "REFUSED"},           // link to a directory outside
        {"/spool/out/secret", "REFUSED"},
        {"/spool/OUT/new", "REFUSED"},       // found case-insensitively, still outside
        {"/leak", "REFUSED"},
        {"/dangling", "REFUSED"},
        {"/inner/mail", "inner/Mail"},       // a link that stays inside is fine
    };
    for (const auto& r : rows) EXPECT_EQ(host(r.name), r.expect) << r.name;
}

TEST_F(RootTree, TypedNamesFoldCase) {
    EXPECT_EQ(host("/SPOOL/mail/all.txt"), "spool/Mail/All.TXT");
    EXPECT_EQ(host("/spool/MAIL/New.Txt"), "spool/Mail/new.txt");   // created in lower case
    EXPECT_EQ(host("/NoSuch/Deeper"), "nosuch/deeper");
}

// A name one byte too long must be refused, not cut to a name that fits:
// the cut name is another file, which copy would overwrite.
TEST_F(RootTree, NamesThatDoNotFitAreRefusedNotCut) {
    const std::string fits(PATH_MAX_LEN - 1 - 3, 'k');   // "C:/" + name fills the buffer
    const std::string over = fits + "k";
    char out[4 * PATH_MAX_LEN];
    ASSERT_EQ(host_path("C:/", fits.c_str(), out, sizeof out), 0);
    EXPECT_EQ(fs::path(out).filename().string(), fits);

    const struct { const char* dir; std::string name; } refused[] = {
        {"C:/", over},                                   // relative, one byte over
        {"C:/", "/" + std::string(PATH_MAX_LEN - 1, 'k')},  // absolute, one byte over
        {"C:/spool", std::string(300, 'd')},
        {"C:/", std::string(PATH_MAX_LEN + 10, 'x')},    // longer than any buffer
        {"C:/", "a/../" + std::string(PATH_MAX_LEN, 'y')},
    };
    for (const auto& r : refused) {
        out[0] = 'z';
        EXPECT_EQ(host_path(r.dir, r.name.c_str(), out, sizeof out), HOST_PATH_TOO_LONG) << r.name.size();
        EXPECT_STREQ(out, "");
        EXPECT_EQ(path_in_cwd(r.dir, r.name.c_str()), nullptr) << r.name.size();
    }
    EXPECT_EQ(path_join("/spool", over.c_str()), nullptr);
    char p[PATH_MAX_LEN] = "/spool";
    EXPECT_FALSE(path_append(p, over.c_str()));
    EXPECT_STREQ(p, "/spool");                            // left as it was
    EXPECT_EQ(cwd_change(over.c_str(), &cwd), 0);
    // The host buffer too small: refused the same way.
    EXPECT_EQ(host_path("C:/", "spool", out, 4), HOST_PATH_TOO_LONG);
    char cat[16];
    EXPECT_TRUE(path_concat(cat, sizeof cat, "/logs", "26Dec26"));
    EXPECT_FALSE(path_concat(cat, sizeof cat, "/logs/longer", "26Dec26"));
    EXPECT_STREQ(cat, "");
}

TEST_F(RootTree, ChangeDirectory) {
    EXPECT_STREQ(cwd.current_dir, "C:/");
    EXPECT_EQ(cwd_change("spool", &cwd), 1);
    EXPECT_STREQ(cwd.current_dir, "C:/spool");
    EXPECT_EQ(cwd_change("mail", &cwd), 1);
    EXPECT_STREQ(cwd.current_dir, "C:/spool/mail");
    EXPECT_EQ(cwd_change("nonexistent", &cwd), 0);
    EXPECT_STREQ(cwd.current_dir, "C:/spool/mail");
    EXPECT_EQ(cwd_change("..\\..\\..\\..", &cwd), 1);
    EXPECT_STREQ(cwd.current_dir, "C:/");
    EXPECT_EQ(cwd_change("/spool/out", &cwd), 0);     // leads outside
    EXPECT_EQ(cwd_change("d:", &cwd), 0);             // only one drive
    EXPECT_EQ(cwd_change("c:/spool", &cwd), 1);
    EXPECT_STREQ(cwd.current_dir, "C:/spool");
}

TEST_F(RootTree, FullListing) {
    fs::create_directory(root / "list");
    std::ofstream(root / "list" / "b.txt") << std::string(1234567, 'x');
    std::ofstream(root / "list" / "a.txt") << "12";
    fs::create_directory(root / "list" / "sub");
    FILE* f = dir_list_temp((root / "list").c_str(), 1);
    ASSERT_NE(f, nullptr);
    char line[256];
    std::vector<std::string> lines;
    while (fgets(line, sizeof line, f)) lines.push_back(line);
    fclose(f);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(0, 13), "a.txt        ");
    EXPECT_EQ(lines[0].substr(13, 11), "         2 ");
    EXPECT_NE(lines[0].find("b.txt         1,234,567 "), std::string::npos);
    EXPECT_EQ(lines[1].substr(0, 24), "sub/                    ");
    EXPECT_EQ(lines[1].back(), '\n');
    EXPECT_EQ(lines[2].substr(0, 9), "3 files. ");
    // A two-digit year whatever the century.
    time_t now = time(nullptr);
    char yy[8];
    snprintf(yy, sizeof yy, "/%02d   ", localtime(&now)->tm_year % 100);
    EXPECT_NE(lines[0].find(yy), std::string::npos) << lines[0];

    f = dir_list_temp((root / "list" / "*.txt").c_str(), 0);
    lines.clear();
    while (fgets(line, sizeof line, f)) lines.push_back(line);
    fclose(f);
    EXPECT_EQ(lines, (std::vector<std::string>{"a.txt\n", "b.txt\n"}));
}

} // namespace
