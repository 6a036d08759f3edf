// The client's host login file: which user and password a host gets.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "ftp/ftp_client.h"

using namespace drx;

namespace {

TEST(HostFile, ExactHostUserAndOptionalPassword) {
    std::string name = "/tmp/drx-netrc-" + std::to_string(getpid());
    std::ofstream(name) << "# comment line naming host.example user pw\n"
                           "host.example carol secret\n"
                           "Host.Example other wrong\n"
                           "nopass\tdave\n"
                           "anon * \n"
                           "long " + std::string(100, 'x') + "\n"
                           "after-long eve pw5\n";
    const struct { const char* host; int found; const char* user; int has_pass; const char* pass; } rows[] = {
        {"host.example", 0, "carol", 1, "secret"},
        {"Host.Example", 0, "other", 1, "wrong"},   // compared with case
        {"HOST.EXAMPLE", -1, "", 0, ""},
        {"nopass", 0, "dave", 0, ""},
        {"anon", 0, "*", 1, "anonymous"},
        {"after-long", 0, "eve", 1, "pw5"},        // the tail of a long line is no line
        {"missing", -1, "", 0, ""},
    };
    for (const auto& r : rows) {
        char user[80] = "", pass[80] = "";
        int has = 0;
        EXPECT_EQ(ftp_hostfile_lookup(name.c_str(), r.host, user, sizeof user, pass, sizeof pass, &has), r.found)
            << r.host;
        if (r.found != 0) continue;
        EXPECT_STREQ(user, r.user) << r.host;
        EXPECT_EQ(has, r.has_pass) << r.host;
        if (r.has_pass) {
            EXPECT_STREQ(pass, r.pass) << r.host;
        }
    }
    char user[8], pass[8];
    int has;
    EXPECT_EQ(ftp_hostfile_lookup("/nonexistent/net.rc", "host.example", user, sizeof user, pass, sizeof pass, &has), -1);
    std::remove(name.c_str());
}

} // namespace
