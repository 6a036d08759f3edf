// The byte-stuffing codec shared by KISS and SLIP, checked as tables of
// wire bytes against the frames they must give, fed in every chunking.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "drivers/kiss.h"

using namespace drx;
using bytes = std::vector<uint8_t>;

namespace {

struct decoded {
    std::vector<bytes> frames;
    int oversize = 0;
};

// Feeds the stream in pieces of `chunk` bytes with an output window of
// `room` bytes, the way the receive process meets it: reads of any size,
// packet buffers of a fixed size.
decoded decode_all(const bytes& wire, size_t chunk, size_t room, uint32_t max_frame = 0) {
    decoded r;
    kiss_decoder d;
    d.max_frame = max_frame;
    bytes cur;
    std::vector<uint8_t> out(room);
    for (size_t pos = 0; pos < wire.size();) {
        size_t n = std::min(chunk, wire.size() - pos);
        size_t used = 0;
        while (used < n) {
            kiss_step s = kiss_decode(d, wire.data() + pos + used, n - used, out.data(), room);
            cur.insert(cur.end(), out.begin(), out.begin() + s.produced);
            used += s.consumed;
            if (s.event == kiss_event::frame) {
                r.frames.push_back(cur);
                cur.clear();
            } else if (s.event == kiss_event::oversize) {
                r.oversize++;
                cur.clear();
            } else if (s.consumed == 0 && s.produced == 0) {
                ADD_FAILURE() << "decoder made no progress";
                return r;
            }
        }
        pos += n;
    }
    return r;
}

bytes encode(const bytes& frame) {
    bytes out(kiss_frame_max(frame.size()));
    out.resize(kiss_encode(frame.data(), frame.size(), out.data()));
    return out;
}

} // namespace

TEST(KissEncode, EscapesWhereverTheSpecialBytesFall) {
    struct row { const char* what; bytes in, wire; };
    const row rows[] = {
        {"empty frame", {}, {0xC0, 0xC0}},
        {"plain", {0x00, 0x41}, {0xC0, 0x00, 0x41, 0xC0}},
        {"FEND then FESC", {0xC0, 0xDB}, {0xC0, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}},
        {"escape at start", {0xDB, 1, 2}, {0xC0, 0xDB, 0xDD, 1, 2, 0xC0}},
        {"escape at end", {1, 2, 0xC0}, {0xC0, 1, 2, 0xDB, 0xDC, 0xC0}},
        {"escape in the middle of a long run",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xC0, 11, 12, 13, 14, 15, 16, 17},
         {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xDB, 0xDC, 11, 12, 13, 14, 15, 16, 17, 0xC0}},
        {"TFEND/TFESC alone are data", {0xDC, 0xDD}, {0xC0, 0xDC, 0xDD, 0xC0}},
        {"all FEND", {0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0},
         {0xC0, 0xDB, 0xDC, 0xDB, 0xDC, 0xDB, 0xDC, 0xDB, 0xDC, 0xDB, 0xDC, 0xDB, 0xDC, 0xDB, 0xDC,
          0xDB, 0xDC, 0xDB, 0xDC, 0xC0}},
    };
    for (const row& r : rows) EXPECT_EQ(encode(r.in), r.wire) << r.what;
}

TEST(KissDecode, WireBytesToFramesInEveryChunking) {
    struct row { const char* what; bytes wire; std::vector<bytes> frames; };
    const row rows[] = {
        {"back-to-back FENDs give nothing", {0xC0, 0xC0, 0xC0}, {}},
        {"one frame", {0xC0, 0x00, 0x41, 0x42, 0xC0}, {{0x00, 0x41, 0x42}}},
        {"escapes", {0xC0, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, {{0xC0, 0xDB}}},
        {"escape at start and end", {0xC0, 0xDB, 0xDD, 5, 0xDB, 0xDC, 0xC0}, {{0xDB, 5, 0xC0}}},
        {"bad escape keeps the byte", {0xC0, 0xDB, 0x41, 0xC0}, {{0x41}}},
        {"FESC FESC TFEND: the second escape wins", {0xC0, 0xDB, 0xDB, 0xDC, 0xC0}, {{0xC0}}},
        {"FESC before FEND does not leak into the next frame",
         {0xC0, 1, 0xDB, 0xC0, 0xDC, 0xC0}, {{1}, {0xDC}}},
        {"no leading FEND", {1, 2, 0xC0}, {{1, 2}}},
        {"garbage is a frame of its own; FENDs delimit",
         {0x55, 0x66, 0xC0, 0xC0, 0x00, 0x10, 0xC0, 0xC0, 0x77}, {{0x55, 0x66}, {0x00, 0x10}}},
        {"unterminated tail is held back", {0xC0, 0x00, 1, 2, 3}, {}},
        {"two frames sharing one FEND", {0xC0, 0x00, 1, 0xC0, 0x10, 2, 0xC0}, {{0x00, 1}, {0x10, 2}}},
    };
    for (const row& r : rows) {
        for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64)}) {
            for (size_t room : {size_t(1), size_t(3), size_t(100)}) {
                decoded got = decode_all(r.wire, chunk, room);
                EXPECT_EQ(got.frames, r.frames) << r.what << " chunk " << chunk << " room " << room;
                EXPECT_EQ(got.oversize, 0) << r.what;
            }
        }
    }
}

TEST(KissDecode, LongFrameSplitOverManyReadsComesBackWhole) {
    std::mt19937 rng(7);
    bytes frame(3000);
    for (auto& b : frame) b = uint8_t(rng());
    bytes wire = encode(frame);
    for (size_t chunk : {size_t(1), size_t(13), size_t(255), size_t(4096)}) {
        decoded got = decode_all(wire, chunk, 100);
        ASSERT_EQ(got.frames.size(), 1u) << chunk;
        EXPECT_EQ(got.frames[0], frame) << chunk;
    }
}

TEST(KissDecode, OversizedFramesAreDroppedCountedAndResync) {
    const uint32_t max = 10;
    bytes ok(10, 0x41), big(11, 0x42), escaped_big(10, 0xC0);   // escaped_big: 10 decoded bytes, fits
    bytes wire;
    for (const bytes* f : {&big, &ok, &escaped_big, &big, &big, &ok}) {
        bytes e = encode(*f);
        wire.insert(wire.end(), e.begin(), e.end());
    }
    // A frame far over the limit with FESC bytes inside: the skip must not
    // treat the escaped FEND (DB DC) as an end.
    bytes huge(50, 0xC0);
    bytes e = encode(huge);
    wire.insert(wire.end(), e.begin(), e.end());
    e = encode(ok);
    wire.insert(wire.end(), e.begin(), e.end());

    for (size_t chunk : {size_t(1), size_t(5), size_t(1000)}) {
        decoded got = decode_all(wire, chunk, 4, max);
        EXPECT_EQ(got.oversize, 4) << chunk;
        ASSERT_EQ(got.frames.size(), 4u) << chunk;
        EXPECT_EQ(got.frames[0], ok);
        EXPECT_EQ(got.frames[1], escaped_big);
        EXPECT_EQ(got.frames[2], ok);
        EXPECT_EQ(got.frames[3], ok);
    }
}

TEST(KissCommandByte, PortNibbleAndCommandForAllSixteenPorts) {
    for (unsigned port = 0; port < KISS_PORTS; port++) {
        for (unsigned cmd : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) {
            uint8_t b = kiss_command_byte(port, cmd);
            EXPECT_EQ(b, uint8_t(port << 4 | cmd));
            EXPECT_EQ(kiss_port_of(b), port);
            EXPECT_EQ(kiss_command_of(b), cmd);
            // A data frame for the port survives the round trip with its
            // command byte first, even for ports whose byte is FEND/FESC.
            bytes frame{b, 0x96, 0xC0, 0xDB};
            decoded got = decode_all(encode(frame), 3, 100);
            ASSERT_EQ(got.frames.size(), 1u);
            EXPECT_EQ(got.frames[0], frame);
        }
    }
    EXPECT_EQ(kiss_command_byte(2, KISS_TXDELAY), 0x21);
    EXPECT_EQ(kiss_command_byte(12, KISS_DATA), 0xC0);   // port 12 data: stuffed on the wire
    EXPECT_EQ(encode({kiss_command_byte(12, KISS_DATA)}), (bytes{0xC0, 0xDB, 0xDC, 0xC0}));
}

TEST(KissRoundTrip, RandomFramesSurviveEncodeAndDecode) {
    std::mt19937 rng(42);
    std::vector<bytes> frames;
    bytes wire;
    for (int i = 0; i < 200; i++) {
        bytes f(1 + rng() % 400);
        // Bias towards the special bytes so escapes are dense.
        for (auto& b : f) {
            unsigned r = rng() % 8;
            b = r == 0 ? 0xC0 : r == 1 ? 0xDB : r == 2 ? 0xDC : uint8_t(rng());
        }
        frames.push_back(f);
        bytes e = encode(f);
        wire.insert(wire.end(), e.begin(), e.end());
    }
    for (size_t chunk : {size_t(1), size_t(9), size_t(100000)}) {
        decoded got = decode_all(wire, chunk, 100);
        EXPECT_EQ(got.frames, frames) << chunk;
    }
}
