// Files over sockets: counts, progress marks, line ends, and the sums used
// by resumed FTP transfers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include "kernel/proc.h"
#include "sockets/file_xfer.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"
#include "support/sock_capture.h"

using namespace drx;
using drx::test::file_with;

namespace {

class FileXfer : public ::testing::Test {
protected:
    void SetUp() override { test::kernel_up(); }
};

} // namespace

TEST_F(FileXfer, SumsAndSizes) {
    FILE* f = file_with("abc");
    EXPECT_EQ(file_sum(f, 3), 294u);
    EXPECT_EQ(file_sum(f, 100), 294u);   // shorter than n: the whole file
    EXPECT_EQ(file_sum(f, 0), 0u);
    EXPECT_EQ(file_size(f), 3);
    fclose(f);
    std::string text(600, 'x');
    text[550] = char(0xE9);              // beyond the first 512 bytes
    f = file_with(text);
    EXPECT_EQ(file_is_binary(f), 0);
    EXPECT_EQ(ftell(f), 0);
    fclose(f);
    f = file_with(std::string("ab\x80", 3));
    EXPECT_EQ(file_is_binary(f), 1);
    fclose(f);
}

TEST_F(FileXfer, BinarySendWithHashMarksAndCount) {
    struct { int hash; std::string progress; } rows[] = {
        {HASH_MARKS, "##\n"},
        {HASH_COUNT, "Bytes sent : 2500\rBytes sent : 2500\r\n"},
        {HASH_NONE, ""},
    };
    for (auto& row : rows) {
        int sv[2];
        ASSERT_EQ(sock_pair(SOCK_STREAM, sv), 0);
        std::string data(2500, '\0');
        for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7);
        FILE* f = file_with(data);
        test::stream_reader r(sv[1]);
        {
            test::output_capture cap;
            EXPECT_EQ(sock_send_file(f, sv[0], XFER_BINARY, row.hash, nullptr), 2500);
            EXPECT_EQ(cap.text(), row.progress);
        }
        sock_close(sv[0]);
        EXPECT_EQ(r.wait(5000), data);
        fclose(f);
        sock_close(sv[1]);
    }
}

TEST_F(FileXfer, EmptyFilesAndAsciiLineEnds) {
    int sv[2];
    ASSERT_EQ(sock_pair(SOCK_STREAM, sv), 0);
    FILE* f = file_with("");
    EXPECT_EQ(sock_send_file(f, sv[0], XFER_BINARY, 0, nullptr), 0);
    EXPECT_EQ(sock_send_file(f, sv[0], XFER_ASCII, 0, nullptr), 0);
    EXPECT_EQ(test::drain(sv[1]), "");
    fclose(f);
    // ASCII: a line feed leaves as the socket's end-of-line sequence and
    // comes back as a line feed.
    sock_set_eol(sv[0], "\r\n");
    sock_set_eol(sv[1], "\r\n");
    f = file_with("one\ntwo\n");
    EXPECT_EQ(sock_send_file(f, sv[0], XFER_ASCII, 0, nullptr), 8);
    fclose(f);
    sock_close(sv[0]);          // the reader sees the end of the stream
    FILE* out = tmpfile();
    EXPECT_EQ(sock_recv_file(out, sv[1], XFER_ASCII, 0), 8);
    rewind(out);
    char buf[32] = {};
    fread(buf, 1, sizeof buf - 1, out);
    EXPECT_STREQ(buf, "one\ntwo\n");
    fclose(out);
    sock_close(sv[1]);
}
