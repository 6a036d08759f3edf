// Timer arithmetic, expiry order, re-arming, sleeps and the clocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/proc.h"
#include "kernel/timer.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

class Timer : public ::testing::Test {
protected:
    void SetUp() override { test::kernel_up(); }
};

TEST_F(Timer, DurationsInTicks) {
    struct { uint32_t ms, ticks; } rows[] = {{0, 0}, {1, 2}, {55, 2}, {56, 3}, {1000, 20}, {110, 3}};
    for (auto r : rows) {
        timer t;
        timer_set(&t, r.ms);
        EXPECT_EQ(t.duration, r.ticks) << r.ms;
    }
    timer t;
    timer_start(&t);                  // duration 0: cannot start
    EXPECT_FALSE(timer_running(&t));
    timer_stop(&t);
    EXPECT_EQ(timer_remaining(&t), 0u);
}

TEST_F(Timer, FormatDuration) {
    struct { int32_t s; const char* text; } rows[] = {
        {90061, "1:01:01:01"}, {0, "0:00:00:00"}, {59, "0:00:00:59"}, {-61, "-0:00:01:01"},
        {86400 * 400, "400:00:00:00"},
    };
    for (auto r : rows) EXPECT_STREQ(format_duration(r.s), r.text);
}

std::string order;

void note(void* arg) { order += *static_cast<const char*>(arg); }

TEST_F(Timer, SameExpiryRunsLaterStartedFirstAndStopWorks) {
    order.clear();
    timer a, b, c, d;
    static const char A = 'a', B = 'b', C = 'c', D = 'd';
    for (auto [t, tag] : {std::pair{&a, &A}, {&b, &B}, {&c, &C}, {&d, &D}}) {
        t->handler = note;
        t->arg = const_cast<char*>(tag);
    }
    test::run_ready();
    timer_set(&a, 100);
    timer_set(&b, 100);
    timer_set(&c, 50);
    timer_set(&d, 100);
    timer_start(&a);
    timer_start(&b);                  // same tick as a, started later: runs first
    timer_start(&c);                  // shorter: before both
    timer_start(&d);
    EXPECT_GT(timer_remaining(&a), 0u);
    timer_stop(&d);
    EXPECT_EQ(d.timer_state, TIMER_STOP);
    EXPECT_TRUE(test::run_until([] { return order.size() >= 3; }, 1000));
    EXPECT_EQ(order, "cba");
    EXPECT_EQ(a.timer_state, TIMER_EXPIRE);
    timer_stop(&a);                   // an expired timer stays expired
    EXPECT_EQ(a.timer_state, TIMER_EXPIRE);
    EXPECT_EQ(timer_remaining(&a), 0u);
}

struct rearm { timer t; std::vector<uint32_t> at; };

void rearm_handler(void* arg) {
    auto* r = static_cast<rearm*>(arg);
    r->at.push_back(clock_ticks);
    if (r->at.size() < 3) {
        r->t.duration = 2;
        timer_start(&r->t);
    }
}

TEST_F(Timer, HandlerThatRestartsItselfRunsInALaterPass) {
    rearm r;
    r.t.handler = rearm_handler;
    r.t.arg = &r;
    r.t.duration = 2;
    timer_start(&r.t);
    EXPECT_TRUE(test::run_until([&] { return r.at.size() == 3; }, 2000));
    ASSERT_EQ(r.at.size(), 3u);
    EXPECT_GE(r.at[1] - r.at[0], 2u);
    EXPECT_GE(r.at[2] - r.at[1], 2u);
}

TEST_F(Timer, SleepReturnsZeroAfterTheTime) {
    uint32_t t0 = ms_clock();
    EXPECT_EQ(proc_sleep(120), 0);
    uint32_t el = ms_clock() - t0;
    EXPECT_GE(el, 110u);
    EXPECT_LT(el, 400u);
    EXPECT_FALSE(timer_running(&current_proc->alarm));
    EXPECT_EQ(proc_sleep(0), 0);
}

TEST_F(Timer, SleepAlertedWithAbortReturnsMinusOneAndStopsTheAlarm) {
    static int result = 99;
    static proc* sleeper;
    sleeper = proc_create("sleeper", 256, [](int, void*, void*) { result = proc_sleep(10000); }, 0, nullptr, nullptr, 0);
    test::run_ready();
    EXPECT_TRUE(timer_running(&sleeper->alarm));
    proc_signal(sleeper, 0);          // a stray signal on its address does not end the sleep
    test::run_ready();
    EXPECT_EQ(result, 99);
    proc_alert(sleeper, ALERT_ABORT);
    EXPECT_TRUE(test::run_until([] { return result != 99; }, 500));
    EXPECT_EQ(result, -1);
}

TEST_F(Timer, ClocksFollowTheMonotonicClock) {
    uint32_t ms0 = ms_clock();
    test::run_for(300);
    uint32_t ms1 = ms_clock();
    EXPECT_GE(ms1 - ms0, 300u);
    // clock_ticks is derived from the clock, not counted: ~18.2 per second.
    uint32_t expect = uint32_t(uint64_t(ms1) * 1193182 / 65536 / 1000);
    EXPECT_LE(clock_ticks, expect + 1);
    EXPECT_GE(clock_ticks + 2, expect);
    uint32_t s = sec_clock(), m = ms_clock();
    EXPECT_TRUE(m / 1000 == s || m / 1000 == s + 1) << s << " " << m;
}

TEST_F(Timer, BusyProcessDoesNotStopTheTicks) {
    // A process that only yields (never idles) still lets the clock and the
    // timers run, because proc_wait polls once a tick has passed.
    static volatile bool stop;
    stop = false;
    proc_create("busy", 256, [](int, void*, void*) { while (!stop) proc_yield(); }, 0, nullptr, nullptr, 0);
    timer t;
    static bool fired;
    fired = false;
    t.handler = [](void*) { fired = true; };
    timer_set(&t, 100);
    timer_start(&t);
    uint32_t t0 = ms_clock();
    while (!fired && ms_clock() - t0 < 1000) proc_yield();
    EXPECT_TRUE(fired);
    stop = true;
    test::run_for(10);
}

} // namespace
