// Confinement of FTP users by the path groups of their account.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "access/paths.h"
#include "access/path_groups.h"
#include "support/path_attacks.h"

using namespace drx;
namespace fs = std::filesystem;

namespace {

TEST(PathGroups, FirstCoveringGroupDecides) {
    const struct { const char* paths; const char* path; int rights; } rows[] = {
        {"/a;/b 3", "/a/x", 3},
        {"/a;/b 3", "/b", 3},
        {"/a;/b 3", "/ab/x", -1},            // only starts like the prefix
        {"/a;/b 3", "/c/x", -1},
        {"/pub/in 2 /pub 1", "/pub/in/x", 2},
        {"/pub 1 /pub/in 2", "/pub/in/x", 1},  // order matters
        {"/ 0x7", "/anything/at/all", 7},
        {"/pub/ 5", "/pubber", -1},
        {"/pub/ 5", "/pub/x", 5},
        {"/PUB 1", "/pub/x", 1},             // DOS names ignore case
        {"/a 3", "/a/x;y", -1},
        {"/a 3", "/a/x+y", -1},
        {"/a 3", "/a/[x]", -1},
        {"/a 3x", "/a/x", -1},               // a malformed number grants nothing
        {"/a 0x1f", "/a/x", 7},              // only the file rights count
    };
    for (const auto& r : rows) EXPECT_EQ(path_group_rights(r.paths, r.path), r.rights) << r.paths << " : " << r.path;
}

TEST(PathGroups, StoreNeedsWriteOnlyForExistingTargets) {
    EXPECT_TRUE(ftp_permcheck("/a;/b 3", perm_op::store, "/a/new", false));
    EXPECT_FALSE(ftp_permcheck("/a;/b 3", perm_op::store, "/a/old", true));
    EXPECT_TRUE(ftp_permcheck("/a;/b 3", perm_op::read, "/b/old", true));
    EXPECT_FALSE(ftp_permcheck("/a;/b 3", perm_op::write, "/b/new", false));
    EXPECT_TRUE(ftp_permcheck("/a 4", perm_op::store, "/a/old", true));
    EXPECT_FALSE(ftp_permcheck("/a 4", perm_op::read, "/a/old", true));
}

class Confine : public ::testing::Test {
protected:
    fs::path base;
    std::string root_text;
    void SetUp() override {
        base = fs::temp_directory_path() / ("drx-ftpperm-" + std::to_string(getpid()));
        test::make_attack_tree(base);
        root_text = (base / "root").string();
        root_dir = root_text.data();
    }
    void TearDown() override {
        root_dir = nullptr;
        fs::remove_all(base);
    }
};

TEST_F(Confine, AttackPathsTable) {
    for (const test::attack_row& r : test::attack_rows()) {
        perm_op op = r.op == test::attack_op::read ? perm_op::read
                     : r.op == test::attack_op::store ? perm_op::store
                                                      : perm_op::write;
        char full[1024], host[1024];
        int got = path_confine(test::ATTACK_PATHS, test::ATTACK_CWD, r.name.c_str(), op, full, sizeof full, host,
                               sizeof host);
        EXPECT_EQ(got == 0, r.allowed) << r.why << ": " << r.name;
        if (got == 0) {
            // Whatever is allowed is opened below the root, never beside it.
            std::string h(host);
            EXPECT_EQ(h.compare(0, root_text.size() + 1, root_text + "/"), 0) << h;
        }
    }
}

TEST_F(Confine, AllowedNamesComeBackFull) {
    char full[1024], host[1024];
    ASSERT_EQ(path_confine(test::ATTACK_PATHS, test::ATTACK_CWD, "up/../up/new.txt", perm_op::store, full, sizeof full,
                           host, sizeof host),
              0);
    EXPECT_STREQ(full, "/pub/up/new.txt");
    EXPECT_EQ(std::string(host), root_text + "/pub/up/new.txt");
}

} // namespace
