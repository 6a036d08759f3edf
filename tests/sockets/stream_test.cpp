// Stream I/O on local stream sockets: what leaves as packets (batching,
// flush character, end-of-line conversion), long formatted output, and the
// reading side (lines, end-of-line translation, sizes, the end of stream).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "sockets/sock_internal.h"
#include "console/session.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"
#include "support/sock_capture.h"

using namespace drx;

namespace {

class Stream : public ::testing::Test {
protected:
    void SetUp() override {
        test::kernel_up();
        ASSERT_EQ(sock_pair(SOCK_STREAM, sv), 0);
        w = sv[0];
        r = sv[1];
        static_cast<local_pipe*>(sock_lookup(r)->cb)->limit = 1u << 20;
    }
    void TearDown() override {
        sock_close_now(w);
        sock_close_now(r);
    }
    // The packets that reached the reader, each as its bytes.
    std::vector<std::string> packets() {
        std::vector<std::string> out;
        local_pipe* lp = static_cast<local_pipe*>(sock_lookup(r)->cb);
        while (pktbuf* bp = queue_get(&lp->queue)) {
            std::string t(pkt_length(bp), '\0');
            pkt_pull(&bp, t.data(), unsigned(t.size()));
            pkt_free(bp);
            out.push_back(t);
        }
        return out;
    }
    void feed(const std::string& t) {
        sock_send_pkt(w, pkt_from_bytes(t.data(), unsigned(t.size())), 0, nullptr, 0);
    }
    int sv[2], w, r;
};

using P = std::vector<std::string>;

TEST_F(Stream, AsciiLinesBecomeOnePacketWithTheEolSequence) {
    sock_set_eol(w, "\r\n");
    sock_set_mode(w, 1);
    EXPECT_EQ(sock_puts(w, "a\nb\n"), 0);
    EXPECT_EQ(packets(), P{"a\r\nb\r\n"});
    EXPECT_EQ(sock_putc(w, 'x'), 'x');
    EXPECT_EQ(sock_putc(w, '\n'), '\n');
    EXPECT_EQ(packets(), P{"x\r\n"});
    // A lone CR as the sequence (AX.25) still flushes at the line feed.
    sock_set_eol(w, "\r");
    sock_putc(w, 'y');
    sock_putc(w, '\n');
    EXPECT_EQ(packets(), P{"y\r"});
    // Without a sequence an ASCII socket keeps its line feeds.
    sock_set_eol(w, nullptr);
    sock_puts(w, "z\n");
    EXPECT_EQ(packets(), P{"z\n"});
}

TEST_F(Stream, BinaryWritesGoOutIn512BytePackets) {
    sock_set_eol(w, "\r\n");   // not used in binary mode
    std::string text(600, 'q');
    EXPECT_EQ(sock_puts(w, text.c_str()), 0);
    P got = packets();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 512u);
    EXPECT_EQ(sock_flush(w), 88);
    EXPECT_EQ(packets(), P{std::string(88, 'q')});
    EXPECT_EQ(sock_flush(w), 0);   // nothing buffered
    // Character by character the buffer goes when fewer than 10 bytes are free.
    for (int i = 0; i < 600; i++) sock_putc(w, 'c');
    got = packets();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 503u);
    // Line feeds in binary mode are bytes like the others, and flush.
    sock_flush(w);
    packets();
    sock_puts(w, "l1\nl2");
    EXPECT_EQ(packets(), P{"l1\nl2"});
}

TEST_F(Stream, AsciiLongLineLeavesRoomForTheSequence) {
    sock_set_eol(w, "\r\n");
    sock_set_mode(w, 1);
    std::string text(600, 'a');
    text += "\n";
    sock_puts(w, text.c_str());
    P got = packets();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(510, 'a'));
    EXPECT_EQ(got[1], std::string(90, 'a') + "\r\n");
}

TEST_F(Stream, FlushCharacterNoneWaitsForExplicitFlush) {
    EXPECT_EQ(sock_set_flush(w, -1), 10);
    sock_puts(w, "one\n");
    sock_putc(w, '\n');
    EXPECT_TRUE(packets().empty());
    sock_flush(w);
    EXPECT_EQ(packets(), P{"one\n\n"});
    EXPECT_EQ(sock_set_flush(w, '.'), -1);
    sock_puts(w, "end.");
    EXPECT_EQ(packets(), P{"end."});
}

TEST_F(Stream, FormattedOutputOfAnyLength) {
    // 255 characters is the classic limit; longer results are written whole
    // rather than restarting the system.
    for (int len : {0, 1, 255, 256, 1000}) {
        std::string s(size_t(len), 'f');
        EXPECT_EQ(sock_printf(w, "%s", s.c_str()), len) << len;
        sock_flush(w);
        std::string all;
        for (auto& p : packets()) all += p;
        EXPECT_EQ(all, s) << len;
    }
    EXPECT_EQ(sock_printf(w, "no percent"), 10);
    EXPECT_EQ(sock_printf(w, "%d-%s\n", 42, "x"), 5);
    EXPECT_EQ(packets(), P{"no percent42-x\n"});
    EXPECT_EQ(sock_printf(9999, "%d", 1), -1);
    EXPECT_EQ(sock_errno, E_BADSOCK);
    EXPECT_EQ(sock_putc(9999, 'a'), -1);
    EXPECT_EQ(sock_errno, E_BADSOCK);
}

TEST_F(Stream, ReadingCharactersAndLines) {
    feed("ab\ncdefgh\n");
    char buf[16];
    EXPECT_EQ(sock_gets(r, buf, 1), 0);      // room for the terminator only
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(sock_gets(r, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "ab\n");
    EXPECT_EQ(sock_gets(r, buf, 5), 4);      // at most size - 1
    EXPECT_STREQ(buf, "cdef");
    EXPECT_EQ(sock_getc(r), 'g');
    EXPECT_EQ(sock_gets(r, nullptr, 10), 2);   // no buffer: counted and dropped
    feed("tail");
    sock_close(w);
    w = -1;
    EXPECT_EQ(sock_gets(r, buf, sizeof buf), -1);   // the stream ended mid-line
    EXPECT_STREQ(buf, "tail");
    EXPECT_EQ(sock_getc(r), -1);
    EXPECT_EQ(sock_getc(9999), -1);
}

TEST_F(Stream, EndOfLineTranslationOnInput) {
    sock_set_eol(r, "\r\n");
    sock_set_mode(r, 1);
    using namespace std::string_literals;
    struct { std::string in; std::vector<int> out; } cases[] = {
        {"a\r\nb"s, {'a', '\n', 'b'}},
        {"\r\0z"s, {'\n', 'z'}},      // telnet's bare CR
        {"\rx"s, {'\n', 'x'}},         // a lone CR keeps what follows
        {"\n"s, {'\n'}},
    };
    for (auto& c : cases) {
        feed(c.in);
        std::vector<int> got;
        for (size_t i = 0; i < c.out.size(); i++) got.push_back(sock_getc_eol(r));
        EXPECT_EQ(got, c.out) << c.in;
        EXPECT_EQ(sock_queued(r, 0), 0) << c.in;
    }
    // The lone CR's follower arriving in a later packet is kept too.
    feed("\r");
    feed("k");
    EXPECT_EQ(sock_getc_eol(r), '\n');
    EXPECT_EQ(sock_getc_eol(r), 'k');
    // Binary mode passes CR through.
    sock_set_mode(r, 0);
    feed("\r\n");
    EXPECT_EQ(sock_getc_eol(r), '\r');
    EXPECT_EQ(sock_getc_eol(r), '\n');
}

TEST_F(Stream, SettersReturnPreviousValues) {
    EXPECT_EQ(sock_set_mode(w, 1), 0);
    EXPECT_EQ(sock_set_mode(w, 7), 1);     // only 0 and 1 are stored
    EXPECT_EQ(sock_set_mode(w, 0), 1);
    sock_puts(w, "pending");
    EXPECT_EQ(sock_set_mode(w, 1), 0);     // flushed first
    EXPECT_EQ(packets(), P{"pending"});
    EXPECT_EQ(sock_set_blocking(w, 1), 0);
    EXPECT_EQ(sock_set_blocking(w, 0), 1);
    EXPECT_EQ(sock_set_eol(w, "abcdef"), 0);
    EXPECT_STREQ(sock_lookup(w)->eol, "abc");
    EXPECT_EQ(sock_set_mode(9999, 1), -1);
    EXPECT_EQ(sock_set_eol(9999, ""), -1);
}

TEST_F(Stream, WaitKeyPromptsReadsAndErases) {
    test::output_capture cap;
    test::input_feed in;
    in.feed("stale");
    in.feed("y\n");
    // With discard, input already waiting goes first (one packet).
    EXPECT_EQ(wait_key("Go? ", 1), 'y');
    EXPECT_EQ(cap.text(), "Go? \b\b\b\b    \b\b\b\b");
}

TEST_F(Stream, WatcherSeesWrittenAndReadText) {
    test::output_capture cap;
    sock_lookup(w)->look_proc = current_proc;
    sock_puts(w, "seen\n");
    sock_putc(w, '!');
    sock_flush(w);
    sock_lookup(w)->look_proc = nullptr;
    EXPECT_EQ(cap.text(), "seen\n!");
    sock_lookup(r)->look_proc = current_proc;
    EXPECT_EQ(sock_getc_eol(r), 's');
    sock_lookup(r)->look_proc = nullptr;
    EXPECT_EQ(cap.text(), "s");
}

} // namespace
