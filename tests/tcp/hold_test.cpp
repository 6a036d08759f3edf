// A record deleted by an upcall while TCP still works on it: it stays
// readable (marked dead, off the list) until the last hold ends, and nothing
// is called on it after the deletion.
#include <gtest/gtest.h>
#include "inet/tcp.h"
#include "kernel/mem.h"
#include "support/kernel_env.h"

namespace drx {
namespace {

int xmit_calls = 0;
void count_xmit(tcb*, uint32_t) { xmit_calls++; }
void delete_when_established(tcb* t, tcp_state, tcp_state nw) {
    if (nw == TCP_ESTABLISHED) tcp_delete(t);
}

TEST(TcbHold, RecordDeletedInItsUpcallStaysReadableUntilTheLastHoldEnds) {
    test::kernel_up();
    while (tcbs) tcp_delete(tcbs);
    tcb* t = mem_new<tcb>();
    ASSERT_NE(t, nullptr);
    tcb_link_new(t);
    t->state = TCP_SYN_RECEIVED;
    t->state_upcall = delete_when_established;
    t->xmit_upcall = count_xmit;
    xmit_calls = 0;
    {
        tcb_hold outer;
        tcb_set_state(t, TCP_ESTABLISHED);      // the upcall deletes t
        EXPECT_TRUE(t->dead);                   // readable: freed only after `outer`
        EXPECT_FALSE(tcp_valid(t));
        EXPECT_EQ(tcbs, nullptr);
        EXPECT_EQ(t->state, TCP_ESTABLISHED);
        EXPECT_EQ(xmit_calls, 0);               // no upcall after the deletion
    }
    // Without a hold, deleting frees at once (the sanitizer build reports a
    // leak or a double free otherwise).
    tcb* u = mem_new<tcb>();
    tcb_link_new(u);
    EXPECT_EQ(tcp_delete(u), 0);
    EXPECT_EQ(tcbs, nullptr);
}

} // namespace
} // namespace drx
