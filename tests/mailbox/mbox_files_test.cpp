// The mailbox's file commands: the same confinement as the FTP server
// (the shared attack table), and uuencoded downloads that the standard
// uudecode turns back into the same bytes.
#include <gtest/gtest.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include "access/paths.h"
#include "mailbox/mailbox.h"
#include "support/path_attacks.h"

namespace drx {
namespace {

namespace fs = std::filesystem;

class MboxConfine : public ::testing::Test {
protected:
    fs::path base;
    std::string root_text;
    void SetUp() override {
        base = fs::temp_directory_path() / ("drx-mboxfiles-" + std::to_string(getpid()));
        test::make_attack_tree(base);
        root_text = (base / "root").string();
        root_dir = root_text.data();
    }
    void TearDown() override {
        root_dir = nullptr;
        fs::remove_all(base);
    }
};

TEST_F(MboxConfine, AttackPathsTable) {
    mbox_state m;
    m.home = test::ATTACK_PATHS;
    m.home_set = true;
    for (const test::attack_row& r : test::attack_rows()) {
        perm_op op = r.op == test::attack_op::read ? perm_op::read
                     : r.op == test::attack_op::store ? perm_op::store
                                                      : perm_op::write;
        // The account's first directory is /pub/drop, not the table's
        // /pub: relative names are given as typed after "/pub/".
        std::string name = r.name;
        if (!name.empty() && name[0] != '/' && name[0] != '\\') name = "/pub/" + name;
        char full[1024], host[1024];
        int got = mbox_file_path(&m, name.c_str(), op, full, sizeof full, host, sizeof host);
        EXPECT_EQ(got == 0, r.allowed) << r.why << ": " << r.name;
        if (got == 0) {
            std::string h(host);
            EXPECT_EQ(h.compare(0, root_text.size() + 1, root_text + "/"), 0) << h;
        }
    }
}

TEST_F(MboxConfine, NoAccountMeansNoFiles) {
    mbox_state m;   // an AX.25 caller admitted without an account
    char full[1024], host[1024];
    for (const char* name : {"", "readme.txt", "/pub/readme.txt"})
        EXPECT_EQ(mbox_file_path(&m, name, perm_op::read, full, sizeof full, host, sizeof host), -1) << name;
}

TEST_F(MboxConfine, BaseIsTheFirstDirectory) {
    mbox_state m;
    m.home = "/pub 1";
    m.home_set = true;
    char full[1024], host[1024];
    ASSERT_EQ(mbox_file_path(&m, "", perm_op::read, full, sizeof full, host, sizeof host), 0);
    EXPECT_STREQ(full, "/pub");
    ASSERT_EQ(mbox_file_path(&m, "readme.txt", perm_op::read, full, sizeof full, host, sizeof host), 0);
    EXPECT_STREQ(full, "/pub/readme.txt");
    EXPECT_EQ(std::string(host), root_text + "/pub/readme.txt");
    // ".." from the base lists the parent only when a group allows it.
    EXPECT_EQ(mbox_file_path(&m, "..", perm_op::read, full, sizeof full, host, sizeof host), -1);
    m.home = "/pub;/ 1";
    EXPECT_EQ(mbox_file_path(&m, "..", perm_op::read, full, sizeof full, host, sizeof host), 0);
    EXPECT_STREQ(full, "/");
    // Characters of the refused set fail before anything is touched.
    for (const char* name : {"a;b", "a=b", "a,b", "a[b]", "a|b", "a<b", "a>b", "a\"b"})
        EXPECT_EQ(mbox_file_path(&m, name, perm_op::read, full, sizeof full, host, sizeof host), -1) << name;
}

void collect(const char* text, void* arg) { *static_cast<std::string*>(arg) += text; }

std::string encode(const std::string& data, const char* name) {
    FILE* f = tmpfile();
    fwrite(data.data(), 1, data.size(), f);
    rewind(f);
    std::string out;
    EXPECT_EQ(mbox_uuencode(f, name, collect, &out), data.size());
    fclose(f);
    return out;
}

TEST(MboxUuencode, LineLayout) {
    EXPECT_EQ(encode("", "/pub/e"), "begin 755 /pub/e\n \nend\nsize 0\n");
    std::string out = encode(std::string(46, 'x'), "/pub/f");
    std::istringstream in(out);
    std::string l1, l2, l3;
    std::getline(in, l1);
    std::getline(in, l2);
    std::getline(in, l3);
    EXPECT_EQ(l1, "begin 755 /pub/f");
    EXPECT_EQ(l2.size(), 61u);
    EXPECT_EQ(l2[0], 'M');
    EXPECT_EQ(l3.size(), 5u);
    EXPECT_EQ(l3[0], '!');
    EXPECT_NE(out.find("\n \nend\nsize 46\n"), std::string::npos);
    // A zero six-bit group is a space, never a backquote.
    EXPECT_EQ(encode(std::string(3, '\0'), "z").find('`'), std::string::npos);
}

TEST(MboxUuencode, StandardUudecodeGivesTheSameBytes) {
    if (system("command -v uudecode >/dev/null 2>&1") != 0) GTEST_SKIP() << "uudecode (sharutils) missing";
    std::mt19937 rng(7);
    fs::path dir = fs::temp_directory_path() / ("drx-uu-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Sizes on and around the 45-byte line and the 3-byte group.
    for (size_t size : {size_t(1), size_t(2), size_t(3), size_t(44), size_t(45), size_t(46), size_t(90),
                        size_t(100003)}) {
        std::string data(size, '\0');
        for (char& c : data) c = char(rng());
        std::ofstream(dir / "in.uue") << encode(data, "/pub/bin/file.bin");
        std::string cmd = "uudecode -o " + (dir / "out").string() + " " + (dir / "in.uue").string();
        ASSERT_EQ(system(cmd.c_str()), 0) << size;
        std::ifstream back(dir / "out", std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(got == data) << "size " << size << " came back as " << got.size() << " bytes";
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace drx
