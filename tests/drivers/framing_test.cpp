// Framer slots on packet buffers: how received frames are laid out in the
// 100-byte buffers, what is dropped and counted, and the encoder.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/driver_test_util.h"
#include "drivers/framing.h"
#include "drivers/iface.h"
#include "kernel/proc.h"
#include "support/kernel_env.h"

using namespace drx;
using bytes = std::vector<uint8_t>;

namespace {

struct FramingTest : ::testing::Test {
    iface* owner = nullptr;
    int slot = -1;
    void SetUp() override {
        test::kernel_up();
        // Frames stay on the input queue where the test can look at them.
        if (proc* net = proc_find_name("network")) proc_suspend(net);
        owner = test::scratch_iface("ax9");
        slot = framer_take(owner, CL_KISS, 300);
        ASSERT_GE(slot, 0);
        owner->xdev = uint16_t(slot);
    }
    void TearDown() override {
        queue_free(&net_input_queue);
        framer_release(slot);
        while (iface_list != &loopback_iface) iface_detach(iface_list);
    }
    void feed(const bytes& wire) { framer_input(&framer_slots[slot], wire.data(), unsigned(wire.size())); }
    static bytes wire_of(const bytes& frame) {
        bytes w(kiss_frame_max(frame.size()));
        w.resize(kiss_encode(frame.data(), frame.size(), w.data()));
        return w;
    }
};

TEST_F(FramingTest, ReceivedFrameIsAChainOfHundredByteBuffers) {
    bytes frame(250);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = uint8_t(i);   // includes C0 and DB
    feed(wire_of(frame));
    ASSERT_NE(net_input_queue, nullptr);
    EXPECT_EQ(net_input_queue->qnext, nullptr);
    std::vector<unsigned> lengths;
    for (pktbuf* b = net_input_queue; b; b = b->next) lengths.push_back(b->length);
    // The input header went into room kept in front of the first buffer.
    EXPECT_EQ(lengths, (std::vector<unsigned>{NET_INPUT_HEADER + 100, 100, 50}));
    bytes got = test::pkt_bytes(net_input_queue);
    EXPECT_EQ(get32(got.data()), iface_handle(owner));
    EXPECT_EQ(get16(got.data() + 4), CL_KISS);
    EXPECT_EQ(bytes(got.begin() + NET_INPUT_HEADER, got.end()), frame);
    EXPECT_EQ(framer_slots[slot].rx_frames, 1u);
}

TEST_F(FramingTest, EmptyFramesVanishAndOversizedOnesAreCounted) {
    feed({0xC0, 0xC0, 0xC0});
    EXPECT_EQ(net_input_queue, nullptr);
    bytes big(301, 0x41), ok(300, 0x42);
    feed(wire_of(big));
    feed(wire_of(ok));
    EXPECT_EQ(framer_slots[slot].rx_oversize, 1u);
    ASSERT_NE(net_input_queue, nullptr);
    EXPECT_EQ(pkt_length(net_input_queue), NET_INPUT_HEADER + 300);
    EXPECT_EQ(net_input_queue->qnext, nullptr);
}

TEST_F(FramingTest, ByteDecoderAndLineBreak) {
    framer_slot* fs = &framer_slots[slot];
    // DB 41 keeps the 41; the frame comes out at its FEND.
    for (uint8_t b : {0xC0, 0xDB, 0x41}) EXPECT_EQ(framer_decode_byte(fs, b), nullptr);
    pktbuf* f = framer_decode_byte(fs, 0xC0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(test::pkt_bytes(f), (bytes{0x41}));
    pkt_free(f);
    // A break in the line drops the half frame; the next one is clean.
    framer_decode_byte(fs, 0x01);
    framer_decode_byte(fs, 0xDB);
    framer_line_break(fs);
    EXPECT_EQ(fs->rx_breaks, 1u);
    framer_decode_byte(fs, 0xDC);   // would have been an escaped FEND
    f = framer_decode_byte(fs, 0xC0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(test::pkt_bytes(f), (bytes{0xDC}));
    pkt_free(f);
}

TEST_F(FramingTest, EncoderStuffsEverySegment) {
    pktbuf* a = test::pkt_of({0xC0, 0x01});
    pkt_append(&a, test::pkt_of({0xDB}));
    pktbuf* w = framer_encode(a);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(test::pkt_bytes(w), (bytes{0xC0, 0xDB, 0xDC, 0x01, 0xDB, 0xDD, 0xC0}));
    pkt_free(w);
}

} // namespace
