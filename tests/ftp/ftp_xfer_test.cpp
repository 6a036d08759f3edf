// The data connection's ASCII sender works in blocks; what it puts on the
// wire must be exactly what the stream layer's character-by-character form
// puts there, line ends at block edges included.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include "ftp/ftp_xfer.h"
#include "kernel/proc.h"
#include "sockets/file_xfer.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"
#include "support/sock_capture.h"

using namespace drx;
using drx::test::file_with;

namespace {

// What one sender puts on a fresh connection, and the count it returns.
template <class Send>
std::pair<std::string, int32_t> wire_of(const std::string& content, const char* eol, Send send) {
    int sv[2];
    EXPECT_EQ(sock_pair(SOCK_STREAM, sv), 0);
    sock_set_eol(sv[0], eol);
    FILE* f = file_with(content);
    test::stream_reader r(sv[1]);
    int32_t n = send(f, sv[0]);
    sock_close(sv[0]);
    std::string got = r.wait(10000);
    fclose(f);
    sock_close(sv[1]);
    return {got, n};
}

class FtpXfer : public ::testing::Test {
protected:
    void SetUp() override { test::kernel_up(); }
};

} // namespace

TEST_F(FtpXfer, AsciiBlocksMatchTheStreamForm) {
    std::mt19937 rng(7);
    std::string mixed;
    for (int i = 0; i < 70000; i++) {
        unsigned r = rng() % 40;
        mixed += r == 0 ? '\n' : r == 1 ? '\r' : r == 2 ? '\0' : char('a' + r);
    }
    struct { const char* what; std::string content; const char* eol; } rows[] = {
        {"empty", "", "\r\n"},
        {"no line end at the end", "one\ntwo", "\r\n"},
        {"line ends already CRLF, and a lone CR", "a\r\nb\rc\n", "\r\n"},
        {"only line feeds, more than a block", std::string(50000, '\n'), "\r\n"},
        {"mixed, many blocks", mixed, "\r\n"},
        {"a carriage return as the line end", mixed, "\r"},
    };
    for (auto& row : rows) {
        auto blocks = wire_of(row.content, row.eol,
                              [](FILE* f, int s) { return ftp_xfer_send(f, s, XFER_ASCII, 0, 0); });
        auto stream = wire_of(row.content, row.eol,
                              [](FILE* f, int s) { return sock_send_file(f, s, XFER_ASCII, 0, nullptr); });
        EXPECT_EQ(blocks.second, int32_t(row.content.size())) << row.what;
        EXPECT_EQ(blocks.second, stream.second) << row.what;
        EXPECT_EQ(blocks.first.size(), stream.first.size()) << row.what;
        EXPECT_TRUE(blocks.first == stream.first) << row.what;
    }
}
