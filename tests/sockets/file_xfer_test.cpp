// Files over sockets: counts, progress marks, line ends, and the sums used
// by resumed FTP transfers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include "kernel/proc.h"
#include "sockets/file_xfer.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

FILE* file_with(const std::string& content) {
    FILE* f = tmpfile();
    fwrite(content.data(), 1, content.size(), f);
    rewind(f);
    return f;
}

// A process that reads a socket to its end (a local stream holds only
// 2048 bytes, so a sender needs a reader running beside it).
struct reader {
    int s;
    std::string data;
    bool done = false;
    static void run(int, void* self, void*) {
        auto* r = static_cast<reader*>(self);
        pktbuf* bp = nullptr;
        int n;
        while ((n = sock_recv_pkt(r->s, &bp, 0, nullptr, nullptr)) > 0) {
            char buf[8192];
            unsigned got = pkt_to_bytes(bp, buf, sizeof buf);
            r->data.append(buf, got);
            bp = nullptr;
        }
        r->done = true;
    }
    explicit reader(int sock) : s(sock) { proc_create("reader", 1024, run, 0, this, nullptr, 0); }
    std::string wait() {
        test::run_until([&] { return done; }, 5000);
        return data;
    }
};

std::string drain(int s) {
    std::string out;
    pktbuf* bp = nullptr;
    while (sock_queued(s, 0) > 0 && sock_recv_pkt(s, &bp, 0, nullptr, nullptr) > 0) {
        char buf[8192];
        unsigned n = pkt_to_bytes(bp, buf, sizeof buf);
        out.append(buf, n);
        bp = nullptr;
    }
    return out;
}

// Captures what the current process prints (progress output).
struct captured_output {
    int pair[2];
    int saved;
    captured_output() {
        sock_pair(SOCK_STREAM, pair);
        saved = current_proc->output;
        current_proc->output = pair[0];
    }
    std::string text() {
        sock_flush(pair[0]);
        return drain(pair[1]);
    }
    ~captured_output() {
        current_proc->output = saved;
        sock_close(pair[0]);
        sock_close(pair[1]);
    }
};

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
        reader r(sv[1]);
        {
            captured_output cap;
            EXPECT_EQ(sock_send_file(f, sv[0], XFER_BINARY, row.hash, nullptr), 2500);
            EXPECT_EQ(cap.text(), row.progress);
        }
        sock_close(sv[0]);
        EXPECT_EQ(r.wait(), data);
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
    EXPECT_EQ(drain(sv[1]), "");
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
