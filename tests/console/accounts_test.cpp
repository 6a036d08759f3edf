// Account file look-ups and permission decoding, including malformed lines,
// and the operator account from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include "access/accounts.h"

using namespace drx;

namespace {

class Accounts : public ::testing::Test {
protected:
    std::string file;
    char path[64];

    void SetUp() override {
        for (const char* v : {"DRXSYSOP", "DRXPASSWD", "DRXPATH", "DRXPRIVS"}) unsetenv(v);
        file = (std::filesystem::temp_directory_path() /
                ("drx-ftpusers-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
    }
    void TearDown() override { std::filesystem::remove(file); }
    void write(const std::string& text) { std::ofstream(file) << text; }
    user_perm check(const char* name, const char* pw, int anon_in = 0, const char* def = nullptr,
                    int* anon_out = nullptr) {
        int anon = anon_in;
        path[0] = 0;
        user_perm r = user_check_in(file.c_str(), name, pw, path, sizeof path, &anon, def);
        if (anon_out) *anon_out = anon;
        return r;
    }
};

TEST(AccountPieces, PermissionNumbers) {
    const struct { const char* path_text; int64_t perm; } rows[] = {
        {"/ 7", 7},
        {"/public;/spool 0x407f", 0x407F},
        {"/a 0X1F /b 3", 0x1F},           // the first group decides
        {"/a\t\t12", 12},
        {"/a", -1},                       // no number
        {"/a ", -1},
        {"/a x7", -1},
        {"/a 0x", -1},
        {"/a 12abc", -1},
        {"/a 99999999999", -1},           // does not fit 32 bits
        {"/a 0x100000000", -1},
        {"/a 4294967295", 4294967295},
    };
    for (const auto& r : rows) EXPECT_EQ(perm_from_path_text(r.path_text), r.perm) << r.path_text;
}

TEST(AccountPieces, SecretComparison) {
    EXPECT_TRUE(secret_equal("abc", "abc"));
    EXPECT_FALSE(secret_equal("abc", "abd"));
    EXPECT_FALSE(secret_equal("abc", "ab"));
    EXPECT_FALSE(secret_equal("ab", "abc"));
    EXPECT_FALSE(secret_equal("", "x"));
    EXPECT_TRUE(secret_equal("", ""));
}

TEST_F(Accounts, FileLookups) {
    write("# accounts\n"
          "   # indented comment\n"
          "lonelyword\n"
          "\n"
          "G4ABC  secret  /spool/g4abc;/public  0x47\n"
          "anon * /public 1\n"
          "dotty pw c:\\ham.radio 3\n"
          "nonum pw /x\n"
          "nopath pw\n"
          "long pw /" + std::string(100, 'p') + " 1\n"
          "univperm * / 0\n"
          "tcpdef * /tcp 8\n");
    int anon = -1;
    EXPECT_EQ(check("g4abc", "secret"), 0x47);             // name ignores case
    EXPECT_STREQ(path, "/spool/g4abc;/public  0x47");
    EXPECT_EQ(check("G4ABC", "SECRET"), -1);               // password is exact
    EXPECT_EQ(check("G4ABC", nullptr), -1);                // no password never matches
    EXPECT_EQ(check("G4ABC", nullptr, 1), 0x47);           // AX.25 callers are not asked
    EXPECT_EQ(check("anon", "whatever", 0, nullptr, &anon), 1);
    EXPECT_EQ(anon, 1);
    EXPECT_EQ(check("dotty", "pw"), 3);
    EXPECT_STREQ(path, "c:/ham/radio 3");                 // dots and backslashes become /
    EXPECT_EQ(check("nonum", "pw"), -1);
    EXPECT_EQ(check("nopath", "pw"), -1);
    EXPECT_EQ(check("long", "pw"), -1);                    // path text longer than the buffer
    EXPECT_EQ(check("stranger", "x", 0, "tcpdef"), 8);     // the default user wins...
    EXPECT_STREQ(path, "/tcp 8");
    EXPECT_EQ(check("stranger", "x"), 0);                  // ...over univperm
    EXPECT_EQ(check("lonelyword", "x"), 0);                // not an account: univperm
}

TEST_F(Accounts, NoFileNoOperator) {
    EXPECT_EQ(check("anyone", "pw"), -1);
    write("only pw / 1\n");
    EXPECT_EQ(check("someone", "pw"), -1);                 // neither default nor univperm
}

TEST_F(Accounts, MalformedFileDoesNotCrash) {
    std::string junk = "\x01\x02 \t\t\n\xff\xfe bad\n \t \n#\nx \n";
    junk += std::string(20000, 'A') + " pw / 1\n";
    junk += "ok pw / 5";                                    // last line without newline
    write(junk);
    EXPECT_EQ(check("x", "pw"), -1);
    EXPECT_EQ(check("ok", "pw"), 5);
}

TEST_F(Accounts, OperatorFromEnvironment) {
    write("sysop filepw /all 0x10\n");
    setenv("DRXSYSOP", "sysop", 1);
    setenv("DRXPASSWD", "envpw", 1);
    int anon = 1;
    EXPECT_EQ(check("sysop", "envpw", 1, nullptr, &anon), OPERATOR_DEFAULT_PERMS);
    EXPECT_EQ(anon, 0);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(check("SYSOP", "envpw"), -1);                // the operator name is exact
    EXPECT_EQ(check("sysop", "filepw"), 0x10);             // wrong env password: the file decides
    setenv("DRXPATH", "/x;/y 0x7f", 1);
    setenv("DRXPRIVS", "0x7f", 1);
    EXPECT_EQ(check("sysop", "envpw"), 0x7f);
    EXPECT_STREQ(path, "/x;/y 0x7f");
    setenv("DRXPRIVS", "lots", 1);                          // a typo grants nothing
    EXPECT_EQ(check("sysop", "envpw"), -1);
    setenv("DRXPRIVS", "64", 1);
    setenv("DRXPASSWD", "", 1);                             // empty: no operator login
    EXPECT_EQ(check("sysop", ""), -1);
}

} // namespace
