// Scheduling order, signals, alerts, suspension and process destruction.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/mem.h"
#include "kernel/proc.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

std::string trace;   // what the test processes did, in order

struct waiter_args {
    const void* event;
    char tag;
    int result;
    bool done;
};

void waiter(int, void* a, void*) {
    auto* w = static_cast<waiter_args*>(a);
    w->result = proc_wait(w->event);
    trace += w->tag;
    w->done = true;
}

void appender(int tag, void*, void*) { trace += char(tag); }

class Proc : public ::testing::Test {
protected:
    void SetUp() override {
        test::kernel_up();
        trace.clear();
    }
};

TEST_F(Proc, YieldWithNothingReadyReturnsAtOnce) {
    test::run_for(1);  // settle: nothing of ours left ready
    proc* me = current_proc;
    EXPECT_EQ(proc_yield(), 0);
    EXPECT_EQ(current_proc, me);
}

TEST_F(Proc, ReadyProcessesRunInCreationOrder) {
    proc_create("a", 256, appender, 'a', nullptr, nullptr, 0);
    proc_create("b", 256, appender, 'b', nullptr, nullptr, 0);
    proc_create("c", 256, appender, 'c', nullptr, nullptr, 0);
    EXPECT_EQ(trace, "");           // the creator keeps running
    test::run_ready();
    EXPECT_EQ(trace, "abc");
}

TEST_F(Proc, SignalWakesInWaitingOrderAndCountsLimit) {
    static int ev;
    waiter_args w[3] = {{&ev, '1', -1, false}, {&ev, '2', -1, false}, {&ev, '3', -1, false}};
    for (auto& x : w) proc_create("w", 256, waiter, 0, &x, nullptr, 0);
    test::run_ready();
    EXPECT_EQ(proc_signal(&ev, 1), 1);
    test::run_ready();
    EXPECT_EQ(trace, "1");
    EXPECT_EQ(proc_signal(&ev, 0), 2);
    EXPECT_EQ(proc_signal(&ev, 0), 0);  // signals are not remembered
    test::run_ready();
    EXPECT_EQ(trace, "123");
    for (auto& x : w) EXPECT_EQ(x.result, 0);
    EXPECT_EQ(proc_signal(nullptr, 0), 0);
}

TEST_F(Proc, SameHashDifferentAddressIsNotWoken) {
    static char area[4096];
    const void* a = &area[0];
    const void* b = nullptr;
    for (int i = 1; i < 4096; i++)
        if (event_hash(&area[i]) == event_hash(a)) { b = &area[i]; break; }
    ASSERT_NE(b, nullptr);
    waiter_args wa{a, 'A', -1, false}, wb{b, 'B', -1, false};
    proc_create("wa", 256, waiter, 0, &wa, nullptr, 0);
    proc_create("wb", 256, waiter, 0, &wb, nullptr, 0);
    test::run_ready();
    EXPECT_EQ(proc_signal(b, 0), 1);
    test::run_ready();
    EXPECT_EQ(trace, "B");
    EXPECT_FALSE(wa.done);
    proc_signal(a, 0);
    test::run_ready();
    EXPECT_EQ(trace, "BA");
}

TEST_F(Proc, AlertDeliversValueEvenWhenNotWaiting) {
    static int ev;
    static int yield_result = -1;
    proc* p = proc_create("y", 256, [](int, void*, void*) { yield_result = proc_yield(); }, 0, nullptr, nullptr, 0);
    test::run_ready();               // it yielded behind us: ready, not waiting
    proc_alert(p, 42);
    test::run_ready();
    EXPECT_EQ(yield_result, 42);

    waiter_args w2{&ev, 'x', -1, false};
    p = proc_create("w2", 256, waiter, 0, &w2, nullptr, 0);
    test::run_ready();
    EXPECT_FALSE(w2.done);
    proc_alert(p, ALERT_ABORT);
    test::run_ready();
    EXPECT_EQ(w2.result, ALERT_ABORT);
    proc_alert(nullptr, 1);          // harmless
}

TEST_F(Proc, SuspendedWaiterRunsOnlyAfterResume) {
    static int ev;
    waiter_args w{&ev, 's', -1, false};
    proc* p = proc_create("s", 256, waiter, 0, &w, nullptr, 0);
    test::run_ready();
    proc_suspend(p);
    EXPECT_EQ(proc_signal(&ev, 0), 1);
    test::run_for(60);
    EXPECT_FALSE(w.done);
    proc_resume(p);
    test::run_ready();
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.result, 0);
}

TEST_F(Proc, SuspendedReadyProcessDoesNotRun) {
    proc* p = proc_create("r", 256, appender, 'r', nullptr, nullptr, 0);
    proc_suspend(p);
    test::run_for(60);
    EXPECT_EQ(trace, "");
    proc_resume(p);
    test::run_ready();
    EXPECT_EQ(trace, "r");
}

void waits_for_proc(int, void* a, void*) {
    trace += proc_wait(a) == 0 ? "woken" : "alerted";
}

TEST_F(Proc, KillWhileWaitingRemovesItAndWakesItsWatchers) {
    static int never;
    waiter_args w{&never, 'k', -1, false};
    proc* victim = proc_create("victim", 256, waiter, 0, &w, nullptr, 0);
    proc_create("watcher", 256, waits_for_proc, 0, victim, nullptr, 0);
    test::run_ready();
    uint32_t frees = mem_stats().frees;
    proc_kill(victim);
    EXPECT_GT(mem_stats().frees, frees);
    EXPECT_EQ(proc_signal(&never, 0), 0);    // no longer on a wait list
    test::run_ready();
    EXPECT_EQ(trace, "woken");
    EXPECT_FALSE(w.done);
    EXPECT_EQ(proc_find_name("victim"), nullptr);
}

TEST_F(Proc, ReturningProcessIsReapedWithItsArguments) {
    char** v = static_cast<char**>(mem_alloc(2 * sizeof(char*)));
    v[0] = mem_strdup("ping");
    v[1] = mem_strdup("host");
    uint32_t allocs_before_frees = mem_stats().frees, invalid = mem_stats().invalid;
    proc_create("argsproc", 256, appender, 2 /* iarg = count */, v, nullptr, 1);
    ASSERT_NE(proc_find_name("argsproc"), nullptr);
    // The appender uses iarg as its tag; the killer frees name, args, stack.
    EXPECT_TRUE(test::run_until([] { return proc_find_name("argsproc") == nullptr; }, 500));
    EXPECT_GE(mem_stats().frees - allocs_before_frees, 4u);  // 2 strings, vector, name, record
    EXPECT_EQ(mem_stats().invalid, invalid);
}

TEST_F(Proc, KillOfQueuedDyingProcessIsNotRepeated) {
    // A process that ended (queued for the killer) and is then killed
    // directly must not be destroyed twice.
    proc* p = proc_create("dying", 256, appender, 'd', nullptr, nullptr, 0);
    test::run_ready();           // it ran and queued itself for the killer
    proc* still = proc_find_name("dying");
    if (still) proc_kill(p);
    uint32_t invalid = mem_stats().invalid;
    test::run_for(60);
    EXPECT_EQ(mem_stats().invalid, invalid);
    EXPECT_EQ(proc_find_name("dying"), nullptr);
}

void deep(int n, void*, void*) {
    volatile char buf[1024];
    buf[0] = char(n);
    if (n > 0) deep(n - 1, nullptr, nullptr);
    buf[1] = buf[0];
}

void uses_stack(int, void* a, void*) {
    deep(20, nullptr, nullptr);    // ~20 KiB
    proc_wait(a);
}

TEST_F(Proc, StackUseIsMeasuredInScaledWords) {
    static int ev;
    proc* p = proc_create("stack", 1024, uses_stack, 0, &ev, nullptr, 0);
    EXPECT_EQ(p->stack_words, 1024);
    unsigned fresh = proc_stack_used(p);
    EXPECT_LT(fresh, 16u);
    test::run_ready();
    unsigned used = proc_stack_used(p);
    EXPECT_GE(used, 20u * 1024 / 32);
    EXPECT_LT(used, 2048u);          // 64 KiB real stack is 2048 scaled words
    proc_kill(p);
    EXPECT_GT(proc_stack_used(current_proc), 0u);
}

void overflow(int, void*, void*) { deep(1 << 20, nullptr, nullptr); }

TEST(ProcDeathTest, StackOverflowHitsTheGuardPage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            test::kernel_up();
            proc_create("overflow", 256, overflow, 0, nullptr, nullptr, 0);
            test::run_ready();
        },
        "");
}

} // namespace
