// A link block deleted by its state upcall while the link layer still works
// on it stays readable (marked dead, off the list) until the last hold ends.
#include <gtest/gtest.h>
#include "ax25/ax25_addr.h"
#include "ax25/lapb.h"
#include "support/kernel_env.h"

namespace drx {
namespace {

void delete_when_down(axb* b, lapb_state, lapb_state nw) {
    if (nw == lapb_state::disconnected) axb_delete(b);
}

TEST(AxbHold, BlockDeletedInItsUpcallStaysReadableUntilTheLastHoldEnds) {
    test::kernel_up();
    ax25_addr me, peer;
    ASSERT_EQ(ax25_parse_call(&me, "N0CALL-1"), 0);
    ASSERT_EQ(ax25_parse_call(&peer, "N0CALL-2"), 0);
    axb* b = axb_create(&me, &peer, nullptr);
    ASSERT_NE(b, nullptr);
    lapb_set_state(b, lapb_state::connected);
    b->state_upcall = delete_when_down;
    {
        axb_hold outer;
        lapb_set_state(b, lapb_state::disconnected);   // the upcall deletes b
        EXPECT_TRUE(b->dead);
        EXPECT_FALSE(axb_valid(b));
        EXPECT_EQ(b->state, lapb_state::disconnected);
        EXPECT_EQ(b->state_upcall, nullptr);
    }
    axb* c = axb_create(&me, &peer, nullptr);
    ASSERT_NE(c, nullptr);
    axb_delete(c);                                      // no hold: freed at once
    EXPECT_FALSE(axb_valid(c));
}

} // namespace
} // namespace drx
