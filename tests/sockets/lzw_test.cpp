// The LZW code stream: known answers derived by hand, round trips over a
// table of inputs, and a decoder that survives corrupt input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "kernel/pktbuf.h"
#include "sockets/lzw.h"
#include "sockets/lzw_codec.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

// A compressor writing into one growing byte string; every flush hands the
// completed bytes over, like a socket's output buffer being sent.
struct compressor {
    lzw_state st;
    std::vector<uint8_t> buf = std::vector<uint8_t>(64);
    unsigned len = 0;
    std::vector<uint8_t> sent;

    compressor(int bits, int mode) { lzw_compressor_setup(&st, bits, mode); }
    ~compressor() { lzw_release(&st); }
    lzw_sink sink() { return lzw_sink{buf.data(), len}; }
    void room() {
        if (buf.size() < len + 16) buf.resize(buf.size() * 2 + 16);
    }
    void put(int c) {
        room();
        lzw_sink out = sink();
        if (st.header == -1) lzw_write_header(&st, &out);
        ASSERT_TRUE(lzw_encode_char(&st, c, &out, nullptr, nullptr));
        len = out.len;
    }
    void flush() {
        room();
        lzw_sink out = sink();
        lzw_end_string(&st, &out);
        len = out.len;
        sent.insert(sent.end(), buf.begin(), buf.begin() + len);
        // The next buffer starts empty; a deferred end code leads it.
        std::fill(buf.begin(), buf.end(), 0xEE);
        len = 0;
    }
};

// The same stream through the run encoder, fed in pieces of `piece` bytes
// into a buffer of `cap` bytes whose complete bytes are handed over when
// it runs short.
std::vector<uint8_t> compress_runs(const std::string& in, int bits, int mode, size_t piece, unsigned cap,
                                   void (*tweak)(lzw_state*) = nullptr) {
    lzw_state st;
    lzw_compressor_setup(&st, bits, mode);
    std::vector<uint8_t> buf(cap + 16), sent;
    lzw_sink sink{buf.data(), 0};
    lzw_write_header(&st, &sink);
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    size_t i = 0;
    if (tweak) {
        // Two characters make the table and its first string.
        for (; i < 2 && i < in.size(); i++) lzw_encode_char(&st, p[i], &sink, nullptr, nullptr);
        tweak(&st);
    }
    while (i < in.size()) {
        unsigned n = unsigned(std::min(piece, in.size() - i));
        unsigned done = lzw_encode_chars(&st, p + i, n, &sink, cap);
        i += done;
        if (cap - sink.len < 10 || done < n) {
            sent.insert(sent.end(), buf.begin(), buf.begin() + sink.len);
            buf[0] = buf[sink.len];
            sink.len = 0;
        }
    }
    lzw_end_string(&st, &sink);
    sent.insert(sent.end(), buf.begin(), buf.begin() + sink.len);
    lzw_release(&st);
    return sent;
}

// Decode a byte stream fed in pieces of `chunk` bytes, a code at a time or
// (bulk) a block at a time as the socket reader does.
struct decoder {
    lzw_state st;
    pktbuf* in = nullptr;
    int errors = 0;
    bool bulk = false;
    explicit decoder(bool bulk_ = false) : bulk(bulk_) {
        lzw_decompressor_setup(&st);
        st.header = 3;     // headers are read by the socket glue
        st.maxbits = 16;
    }
    ~decoder() {
        lzw_release(&st);
        while (in) in = pkt_free(in);
    }
    void feed(const uint8_t* p, size_t n, std::string* out) {
        if (n) pkt_append(&in, pkt_from_bytes(p, unsigned(n)));
        if (bulk) {
            int c;
            for (;;) {
                if (lzw_decode_some(&st, &in, LZW_TAKE_BLOCK) < 0) {
                    errors++;
                    continue;
                }
                if (st.out_rd == st.out_wr) break;
                while ((c = lzw_take_char(&st)) >= 0) out->push_back(char(c));
            }
            return;
        }
        for (;;) {
            int code = lzw_getcode(&st, &in);
            if (code < 0) break;
            if (lzw_decode_code(&st, code) < 0) errors++;
        }
        int c;
        while ((c = lzw_take_char(&st)) >= 0) out->push_back(char(c));
    }
};

std::string decode_all(const std::vector<uint8_t>& bytes, size_t skip, size_t chunk, int* errors = nullptr,
                       bool bulk = false) {
    decoder d(bulk);
    std::string out;
    for (size_t i = skip; i < bytes.size(); i += chunk)
        d.feed(bytes.data() + i, std::min(chunk, bytes.size() - i), &out);
    if (errors) *errors = d.errors;
    return out;
}

// An independent packer: codes of the given widths, least significant bit
// first, in one continuous stream.
std::vector<uint8_t> pack(const std::vector<std::pair<int, int>>& codes) {
    std::vector<uint8_t> out;
    uint64_t acc = 0;
    int nbits = 0;
    for (auto [code, width] : codes) {
        acc |= uint64_t(code) << nbits;
        nbits += width;
        while (nbits >= 8) {
            out.push_back(uint8_t(acc & 0xff));
            acc >>= 8;
            nbits -= 8;
        }
    }
    if (nbits > 0) out.push_back(uint8_t(acc & 0xff));
    return out;
}

class Lzw : public ::testing::Test {
protected:
    void SetUp() override { test::kernel_up(); }
};

} // namespace

TEST_F(Lzw, HeaderThenCodesOfThreeLettersAndFlush) {
    compressor c(9, 0);
    for (int i = 0; i < 3; i++) c.put('a');
    c.flush();
    // 3, maxbits; then 97, 258 and the part of 257 that ends the byte:
    // 97 = 0x61 | (258 & 0x7f) << 1 = 0x04 | 258 >> 7 = 2, (257 & 0x3f) << 2 = 4.
    std::vector<uint8_t> want{3, 9, 0x61, 0x04, 0x06};
    EXPECT_EQ(c.sent, want);
    // The rest of the end code (257 >> 6 = 4, three bits) leads the next
    // buffer, followed by 98 ('b') at bit 3 and the next end code at bit 4.
    c.put('b');
    c.flush();
    std::vector<uint8_t> want2{3, 9, 0x61, 0x04, 0x06, 0x14, 0x13};
    EXPECT_EQ(c.sent, want2);
    EXPECT_EQ(decode_all(c.sent, 2, 1), "aaab");
}

TEST_F(Lzw, StreamEqualsContinuousPackingOfCodes) {
    // "abababab" at 9 bits: a b 258(ab) 260(aba) b, then the end code.
    compressor c(9, 1);
    for (char ch : std::string("abababab")) c.put(ch);
    c.flush();
    std::vector<uint8_t> codes = pack({{'a', 9}, {'b', 9}, {258, 9}, {260, 9}, {'b', 9}, {257, 9}});
    std::vector<uint8_t> got(c.sent.begin() + 2, c.sent.end());
    ASSERT_GE(codes.size(), got.size());
    // The final partial byte of the end code is not yet sent.
    codes.resize(got.size());
    EXPECT_EQ(got, codes);
}

TEST_F(Lzw, FullNineBitTableSendsTenBitReset) {
    // Distinct pairs fill the 9-bit table (codes 258..510) quickly.
    compressor c(9, 1);
    std::string in;
    std::mt19937 rng(7);
    for (int i = 0; i < 4000; i++) in.push_back(char('A' + rng() % 40));
    for (char ch : in) c.put(ch);
    c.flush();
    EXPECT_EQ(decode_all(c.sent, 2, 3), in);
    EXPECT_LE(c.st.bits, 10);
}

TEST_F(Lzw, RoundTripsOverInputsWidthsAndModes) {
    std::mt19937 rng(12345);
    std::string random_1m(1 << 20, '\0');
    for (auto& ch : random_1m) ch = char(rng());
    std::string text;
    while (text.size() < (1 << 20)) text += "The quick brown fox jumps over the lazy dog. 73 de DRX\r\n";
    std::string all256;
    for (int i = 0; i < 256; i++) all256.push_back(char(i));
    std::string same(200000, 'a');   // long strings: KwKwK codes all the way
    // A phrase, then a run long enough to push the phrase's strings out of
    // the decoder's history, then the phrase again: its codes are rebuilt
    // from their chains.
    std::string phrase;
    for (int i = 0; i < 2000; i++) phrase.push_back(char("abcd"[rng() % 4]));
    std::string away = phrase + std::string(300000, 'z') + phrase + text.substr(0, 5000) + phrase;
    struct { const char* name; const std::string* data; } inputs[] = {
        {"one byte", nullptr}, {"all byte values", &all256}, {"random 1 MB", &random_1m},
        {"text 1 MB", &text}, {"one letter repeated", &same}, {"strings older than the history", &away},
    };
    std::string one = "x";
    inputs[0].data = &one;
    for (auto& in : inputs) {
        for (int bits : {9, 12, 16}) {
            for (int mode : {0, 1}) {
                if (mode == 0 && in.data->size() > 300000 && bits > 9) continue;   // compact is slow by design
                SCOPED_TRACE(std::string(in.name) + " bits " + std::to_string(bits) + " mode " + std::to_string(mode));
                compressor c(bits, mode);
                for (char ch : *in.data) c.put(uint8_t(ch));
                c.flush();
                // Runs of characters at a time give the same stream (the
                // compact table has no run encoder of its own).
                if (mode == 1) {
                    EXPECT_TRUE(compress_runs(*in.data, bits, mode, 777, 300) == c.sent);
                }
                EXPECT_EQ(c.sent[0], 3);
                EXPECT_EQ(c.sent[1], bits);
                for (bool bulk : {false, true}) {
                    int errors = 0;
                    EXPECT_TRUE(decode_all(c.sent, 2, bulk ? 4096 : 1000, &errors, bulk) == *in.data) << bulk;
                    EXPECT_EQ(errors, 0);
                }
            }
        }
    }
}

TEST_F(Lzw, DecoderOffsetsWrapAndOldEntriesArePushedBack) {
    // The decoder counts output characters in 32 bits: start it just short
    // of the wrap and due for pushing old entries back, and the strings
    // copied across the wrap must still come out right.
    std::mt19937 rng(21);
    std::string in;
    while (in.size() < 400000) {
        std::string word;
        for (int i = 0, n = 2 + int(rng() % 9); i < n; i++) word.push_back(char('a' + rng() % 6));
        in += word + (rng() % 5 ? " " : "\n");
    }
    compressor c(16, 1);
    for (char ch : in) c.put(uint8_t(ch));
    c.flush();
    for (bool bulk : {false, true}) {
        decoder d(bulk);
        d.st.out_base = 0xFFFFFFFFu - 150000;
        d.st.swept = d.st.out_base - (1u << 30) + 1;
        std::string out;
        for (size_t i = 2; i < c.sent.size(); i += 1500) d.feed(&c.sent[i], std::min<size_t>(1500, c.sent.size() - i), &out);
        EXPECT_TRUE(out == in) << bulk;
        EXPECT_EQ(d.errors, 0);
        EXPECT_LT(d.st.out_base, 0x80000000u);     // it did wrap
        EXPECT_NE(d.st.swept, 0xFFFFFFFFu - 150000 - (1u << 30) + 1);
    }
}

TEST_F(Lzw, CompactAndFastProduceTheSameStream) {
    std::string text;
    std::mt19937 rng(3);
    for (int i = 0; i < 60000; i++) text.push_back(char("abcdefgh \n"[rng() % 10]));
    compressor a(12, 0), b(12, 1);
    for (char ch : text) {
        a.put(uint8_t(ch));
        b.put(uint8_t(ch));
    }
    a.flush();
    b.flush();
    EXPECT_EQ(a.sent, b.sent);
}

TEST_F(Lzw, RunEncoderGivesTheCompactStreamOnVariedInput) {
    // On text from a vocabulary (many strings share their first
    // characters, so the fast table's probes collide), binary-looking
    // records and byte runs, through several resets, the run encoder must
    // send the compact table's stream whatever the pieces it is given, down
    // to one character, and whatever room its buffer has.
    std::mt19937 rng(22);
    const char* words[] = {"the", "then", "there", "these", "node", "nodes", "packet", "packets", "radio",
                           "route", "router", "routes", "73", "de", "DRX", "CQ", "\r\n", "  ", ",", "."};
    std::string text;
    while (text.size() < 700000) {
        switch (rng() % 8) {
        case 0:   // a record with binary fields
            for (int i = 0; i < 40; i++) text.push_back(char(rng() % 4 == 0 ? rng() : i));
            break;
        case 1:
            text.append(rng() % 300, char(rng()));
            break;
        default:
            for (int i = 0; i < 30; i++) text += std::string(words[rng() % 20]) + " ";
        }
    }
    for (int bits : {9, 12, 16}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        // The compact table scans all its codes per character: a shorter
        // input for the wider tables.
        const std::string in = bits == 9 ? text : text.substr(0, bits == 12 ? 150000 : 40000);
        compressor a(bits, 0), b(bits, 1);
        for (char ch : in) a.put(uint8_t(ch));
        a.flush();
        for (char ch : text) b.put(uint8_t(ch));
        b.flush();
        EXPECT_TRUE(compress_runs(in, bits, 1, 1 << 20, 1 << 16) == a.sent);
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(4093), size_t(1) << 20})
            EXPECT_TRUE(compress_runs(text, bits, 1, piece, 1000) == b.sent) << piece;
    }
}

TEST_F(Lzw, FastTableStaysExactWhenProbesRunLong) {
    // With the distance a string may sit from its home cut to one slot,
    // most strings spill to the side list; the stream must still be the
    // compact table's, one character or a run at a time.
    std::string text;
    std::mt19937 rng(11);
    for (int i = 0; i < 15000; i++) text.push_back(char("abcdefgh \n\0\xff"[rng() % 12]));
    compressor a(13, 0);
    for (char ch : text) a.put(uint8_t(ch));
    a.flush();
    auto cut = [](lzw_state* st) { static_cast<lzw_ftable*>(st->table)->maxwant = 1u << 8 | 0xFF; };
    compressor b(13, 1);
    b.put(uint8_t(text[0]));
    b.put(uint8_t(text[1]));
    ASSERT_NE(b.st.table, nullptr);
    cut(&b.st);
    for (size_t i = 2; i < text.size(); i++) b.put(uint8_t(text[i]));
    EXPECT_GT(static_cast<lzw_ftable*>(b.st.table)->spill_len, 100u);
    b.flush();
    EXPECT_EQ(a.sent, b.sent);
    EXPECT_TRUE(compress_runs(text, 13, 1, 5000, 4000, cut) == a.sent);
}

TEST_F(Lzw, FlushAfterEveryByteAndEmptyFlushes) {
    std::string in = "flush after every byte: aaaaaaaabbbbbbbbbb";
    compressor c(9, 0);
    c.flush();                        // an empty flush is just an end code
    for (char ch : in) {
        c.put(uint8_t(ch));
        c.flush();
    }
    c.flush();
    // The empty flush sent nothing (its end code waits); the header comes
    // with the first character.
    ASSERT_GE(c.sent.size(), 2u);
    EXPECT_EQ(c.sent[0], 3);
    EXPECT_EQ(c.sent[1], 9);
    // Decode byte by byte to exercise partial codes across every boundary.
    decoder d;
    std::string out;
    for (size_t i = 2; i < c.sent.size(); i++) d.feed(&c.sent[i], 1, &out);
    EXPECT_EQ(out, in);
    EXPECT_EQ(d.errors, 0);
}

TEST_F(Lzw, PeerHeaderLowersWidthWithReset) {
    // Our compressor runs at up to 16 bits and is already past 9 bits when
    // the peer announces 9: it sends its current string and a reset, and
    // from then on keeps within 9 bits.
    compressor c(16, 1);
    std::string first;
    std::mt19937 rng(9);
    for (int i = 0; i < 3000; i++) first.push_back(char('a' + rng() % 26));
    for (char ch : first) c.put(uint8_t(ch));
    ASSERT_GT(c.st.bits, 9);
    c.room();
    lzw_sink out = c.sink();
    lzw_lower_maxbits(&c.st, 9, &out);
    c.len = out.len;
    EXPECT_EQ(c.st.maxbits, 9);
    EXPECT_EQ(c.st.bits, 9);
    std::string second;
    for (int i = 0; i < 3000; i++) second.push_back(char('a' + rng() % 26));
    for (char ch : second) {
        c.put(uint8_t(ch));
        EXPECT_LE(c.st.bits, 10);
    }
    c.flush();
    EXPECT_EQ(decode_all(c.sent, 2, 7), first + second);
}

TEST_F(Lzw, CorruptOrTruncatedInputIsReportedNotFatal) {
    std::mt19937 rng(77);
    for (int round = 0; round < 200; round++) {
        std::vector<uint8_t> junk(rng() % 3000);
        for (auto& b : junk) b = uint8_t(rng());
        int errors = 0;
        std::string out = decode_all(junk, 0, 1 + rng() % 64, &errors);
        EXPECT_LE(out.size(), junk.size() * 70000);
    }
    // A truncated stream decodes a prefix of the input and keeps the partial code.
    compressor c(12, 1);
    std::string in(5000, 'q');
    for (int i = 0; i < 5000; i++) c.put(uint8_t("qwerty"[i % 6]));
    c.flush();
    std::vector<uint8_t> half(c.sent.begin(), c.sent.begin() + long(c.sent.size() / 2));
    std::string out = decode_all(half, 2, 5);
    std::string full = decode_all(c.sent, 2, 5);
    EXPECT_EQ(full.compare(0, out.size(), out), 0);
    EXPECT_LT(out.size(), full.size());
}

TEST_F(Lzw, AnnouncedWidthOutsideTheRangeStillDecodes) {
    // The peer's header byte is taken as sent; the decoder's buffers must
    // not depend on it being sane.
    compressor c(16, 1);
    std::string in;
    for (int i = 0; i < 30000; i++) in.push_back(char("abcabd \n"[i * 7 % 8]));
    for (char ch : in) c.put(uint8_t(ch));
    c.flush();
    for (int announced : {0, 8, 17, 200, 255}) {
        decoder d(true);
        d.st.maxbits = int16_t(announced);
        std::string out;
        d.feed(c.sent.data() + 2, c.sent.size() - 2, &out);
        EXPECT_TRUE(out == in) << announced;
    }
}

TEST_F(Lzw, CodeBeyondTheTableIsAProtocolError) {
    // 300 is beyond next_code (258) at the start of a string.
    std::vector<uint8_t> s = pack({{'a', 9}, {300, 9}, {'b', 9}, {257, 9}});
    int errors = 0;
    std::string out = decode_all(s, 0, 100, &errors);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(out, "ab");
}

TEST_F(Lzw, SocketLinesKeepEveryCharacterInAsciiMode) {
    // Lines read from an LZW socket, a run of decoded characters at a time:
    // a bare CR ends a line without losing the character after it, a line
    // longer than the buffer comes in pieces.
    int sv[2];
    ASSERT_EQ(sock_pair(SOCK_STREAM, sv), 0);
    lzw_init(sv[0], 16, 1);
    lzw_init(sv[1], 16, 1);
    sock_set_mode(sv[0], 0);
    sock_set_mode(sv[1], 1);
    sock_set_eol(sv[1], "\r\n");
    const std::string longline(300, 'x');
    const std::string sent = "one\rtwo\r\nthree\n" + longline + "\r\nend\r\n";
    ASSERT_GE(sock_puts(sv[0], sent.c_str()), 0);
    ASSERT_GE(sock_flush(sv[0]), 0);
    std::vector<std::string> got;
    char buf[128];
    const std::vector<std::string> want = {"one\n", "two\n", "three\n", longline.substr(0, 127),
                                           longline.substr(127, 127), longline.substr(254) + "\n", "end\n"};
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_GT(sock_gets(sv[1], buf, sizeof buf), 0);
        got.push_back(buf);
    }
    EXPECT_EQ(got, want);
    sock_close(sv[0]);
    sock_close(sv[1]);
}

TEST_F(Lzw, SocketStreamsCompressBothWaysTransparently) {
    // Two ends of a local stream, each with LZW on: lines written with the
    // stream calls come out unchanged at the other end.
    int sv[2];
    ASSERT_EQ(sock_pair(SOCK_STREAM, sv), 0);
    lzw_init(sv[0], 12, 0);
    lzw_init(sv[1], 9, 1);   // the peer's smaller limit wins for our sending side
    const char* lines[] = {"Hello from the node\n", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n", "73 de DRX\n"};
    for (const char* l : lines) ASSERT_GE(sock_puts(sv[0], l), 0);
    ASSERT_GE(sock_flush(sv[0]), 0);
    char buf[128];
    for (const char* l : lines) {
        ASSERT_GT(sock_gets(sv[1], buf, sizeof buf), 0);
        EXPECT_STREQ(buf, l);
    }
    // Reply: the header from sv[1] announces 9 bits to sv[0].
    ASSERT_GE(sock_puts(sv[1], "reply line\n"), 0);
    ASSERT_GE(sock_flush(sv[1]), 0);
    ASSERT_GT(sock_gets(sv[0], buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "reply line\n");
    EXPECT_EQ(sock_lookup(sv[0])->lzw_out->maxbits, 9);
    EXPECT_GT(lzw_count(sock_lookup(sv[0])->lzw_out), 0);
    sock_close(sv[0]);
    sock_close(sv[1]);
}
