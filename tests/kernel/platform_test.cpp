// The platform layer: keyboard ring, descriptor handlers, the watchdog and
// the restart by re-executing ourselves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "platform/kernel_glue.h"
#include "platform/platform.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

std::string feed;
size_t feed_pos;

int fake_keys() { return feed_pos < feed.size() ? (unsigned char)feed[feed_pos++] : -1; }

class Platform : public ::testing::Test {
protected:
    void SetUp() override {
        test::kernel_up();
        saved = kbd_source;
        kbd_source = fake_keys;
        feed.clear();
        feed_pos = 0;
    }
    void TearDown() override { kbd_source = saved; }
    int (*saved)();
};

TEST_F(Platform, KeyboardRingKeepsOrderAndHolds64K) {
    const unsigned ring = 64 * 1024;
    for (unsigned i = 0; i < ring + 44; i++) feed += char('a' + i % 26);
    kbd_poll();
    EXPECT_EQ(feed_pos, ring);                // the ring is full; the rest waits
    std::string got;
    for (unsigned i = 0; i < ring; i++) got += char(kbd_ring_read());
    // An empty ring takes what is waiting before the reader would wait.
    for (int i = 0; i < 44; i++) got += char(kbd_ring_read());
    EXPECT_EQ(got, feed);
}

TEST_F(Platform, ReaderWaitsUntilAKeyArrives) {
    static int key;
    key = -2;
    proc_create("reader", 256, [](int, void*, void*) { key = kbd_ring_read(); }, 0, nullptr, nullptr, 0);
    test::run_ready();
    EXPECT_EQ(key, -2);
    feed = "Z";
    // The idle loop and every tick poll the keyboard.
    EXPECT_TRUE(test::run_until([] { return key != -2; }, 500));
    EXPECT_EQ(key, 'Z');
}

TEST_F(Platform, KeyboardBelongsToAMultitaskingShell) {
    multitask_shell = 1;
    shells_running = 1;
    feed = "q";
    kbd_poll();
    EXPECT_EQ(feed_pos, 0u);
    EXPECT_EQ(kbd_ring_read(), -1);
    shells_running = 0;
    multitask_shell = 0;
    kbd_poll();
    EXPECT_EQ(kbd_ring_read(), 'q');
}

struct pipe_probe {
    int fd;
    std::string got;
    int calls;
    bool int_off_seen;
};

void on_readable(void* arg, int fd, unsigned ev) {
    auto* p = static_cast<pipe_probe*>(arg);
    p->calls++;
    p->int_off_seen = !interrupts_enabled();
    if (ev & FD_READ) {
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) p->got.append(buf, size_t(n));
    }
    proc_signal(p, 0);
}

TEST_F(Platform, ReadyDescriptorRunsItsHandlerWithInterruptsOff) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pipe_probe pr{fds[0], {}, 0, false};
    ASSERT_EQ(fd_watch(fds[0], FD_READ, on_readable, &pr), 0);
    test::run_for(60);
    EXPECT_EQ(pr.calls, 0);                 // nothing to read: no call, no spinning
    ASSERT_EQ(write(fds[1], "hi", 2), 2);
    EXPECT_TRUE(test::run_until([&] { return pr.got == "hi"; }, 500));
    EXPECT_TRUE(pr.int_off_seen);
    // Paused, the handler is not called even with data waiting.
    ASSERT_EQ(fd_modify(fds[0], 0), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    int calls = pr.calls;
    test::run_for(120);
    EXPECT_EQ(pr.calls, calls);
    ASSERT_EQ(fd_modify(fds[0], FD_READ), 0);
    EXPECT_TRUE(test::run_until([&] { return pr.got == "hix"; }, 500));
    fd_unwatch(fds[0]);
    ASSERT_EQ(write(fds[1], "y", 1), 1);
    calls = pr.calls;
    test::run_for(60);
    EXPECT_EQ(pr.calls, calls);
    EXPECT_EQ(fd_modify(fds[0], FD_READ), -1);
    close(fds[0]);
    close(fds[1]);
}

// Two processes that hand over to each other forever never reach the idle
// loop: ticks must still be raised (a timer expires) and descriptors polled.
TEST_F(Platform, ProcessesThatNeverIdleStillGetTicksAndDescriptors) {
    static int ping, pong;
    proc* partner = proc_create("pong", 256, [](int, void*, void*) {
        for (;;) {
            proc_wait(&pong);
            proc_signal(&ping, 1);
        }
    }, 0, nullptr, nullptr, 0);
    test::run_ready();                      // the partner now waits on pong
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pipe_probe pr{fds[0], {}, 0, false};
    ASSERT_EQ(fd_watch(fds[0], FD_READ, on_readable, &pr), 0);
    ASSERT_EQ(write(fds[1], "hi", 2), 2);
    static bool fired;
    fired = false;
    timer t;
    t.handler = [](void*) { fired = true; };
    timer_set(&t, 100);
    timer_start(&t);
    uint32_t t0 = ms_clock();
    long rounds = 0;
    while (!(fired && pr.got == "hi") && ms_clock() - t0 < 3000) {
        proc_signal(&pong, 1);
        proc_wait(&ping);
        rounds++;
    }
    EXPECT_TRUE(fired) << rounds << " round trips";
    EXPECT_EQ(pr.got, "hi");
    timer_stop(&t);
    fd_unwatch(fds[0]);
    close(fds[0]);
    close(fds[1]);
    proc_kill(partner);
}

TEST_F(Platform, IdleWaitSleepsUntilTheNextTick) {
    // One idle step with nothing to do returns within about one tick and
    // uses (almost) no CPU.
    clock_t c0 = clock();
    uint32_t t0 = ms_clock();
    for (int i = 0; i < 5; i++) cpu_giveup_tick();
    uint32_t el = ms_clock() - t0;
    EXPECT_LE(el, 5u * 60);
    EXPECT_GE(el, 150u);
    EXPECT_LT(double(clock() - c0) / CLOCKS_PER_SEC, 0.05);
}

TEST_F(Platform, IdleSleepsThroughEmptyTicksUntilATimerOrADescriptor) {
    test::run_for(60);   // the timer process has caught up with the clock
    static bool fired;
    fired = false;
    timer t;
    t.handler = [](void*) { fired = true; };
    timer_set(&t, 330);                   // 8 ticks, about 440 ms
    timer_start(&t);
    uint32_t t0 = ms_clock();
    cpu_giveup();                         // one sleep covers the empty ticks
    uint32_t el = ms_clock() - t0;
    EXPECT_GE(el, 330u);
    EXPECT_LE(el, 900u);
    EXPECT_FALSE(fired);                  // the tick is raised, not yet handled
    EXPECT_TRUE(test::run_until([] { return fired; }, 200));

    // A ready descriptor ends the sleep long before the timer.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    static int seen;
    seen = 0;
    ASSERT_EQ(fd_watch(fds[0], FD_READ, [](void*, int fd, unsigned) {
        char c;
        if (read(fd, &c, 1) == 1) seen++;
    }, nullptr), 0);
    timer_set(&t, 2000);
    timer_start(&t);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    t0 = ms_clock();
    cpu_giveup();
    EXPECT_LT(ms_clock() - t0, 200u);
    EXPECT_EQ(seen, 1);
    timer_stop(&t);
    fd_unwatch(fds[0]);
    close(fds[0]);
    close(fds[1]);
}

// The restarted image is this test binary run with a filter naming the
// probe below; with the marker in the environment the probe ends at once.
TEST(WatchdogProbe, ExitsWhenProbed) {
    if (std::getenv("DRX_WATCHDOG_PROBE")) _exit(42);
}

char arg0[] = "test_kernel";
char arg1[] = "--gtest_filter=WatchdogProbe.ExitsWhenProbed";
char* probe_argv[] = {arg0, arg1, nullptr};

TEST(WatchdogDeathTest, ProcessThatNeverWaitsRestartsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DRX_WATCHDOG_PROBE", "1", 1);
            platform_save_args(2, probe_argv);
            watchdog_reload = 5;
            watchdog_countdown = 5;
            watchdog_on = 1;
            watchdog_arm(true);
            uint32_t t0 = ms_clock();
            while (ms_clock() - t0 < 3000) {
            }
            _exit(1);
        },
        ::testing::ExitedWithCode(42), "");
}

TEST(WatchdogDeathTest, WaitingProcessesReloadTheCountdown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DRX_WATCHDOG_PROBE", "1", 1);
            test::kernel_up();
            platform_save_args(2, probe_argv);
            watchdog_reload = 5;
            watchdog_countdown = 5;
            watchdog_on = 1;
            watchdog_arm(true);
            test::run_for(1000);
            _exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

} // namespace

namespace {

TEST(PlatformDeathTest, StandardInputFillsTheRingWithoutLosingBytes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child of its own: standard input becomes a pipe holding more than
    // the ring takes, so the watch must pause and resume.
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0) _exit(10);
            dup2(fds[0], 0);
            std::string sent;
            for (int i = 0; i < 1000; i++) sent += char('A' + i % 50);
            if (write(fds[1], sent.data(), sent.size()) != ssize_t(sent.size())) _exit(11);
            close(fds[1]);                       // then end of input
            test::kernel_up();
            kbd_start();
            std::string got;
            uint32_t t0 = ms_clock();
            while (got.size() < sent.size() && ms_clock() - t0 < 5000) got += char(kbd_ring_read());
            if (got != sent) _exit(12);
            test::run_until([] { return kbd_eof != 0; }, 2000);
            _exit(kbd_eof ? 5 : 13);
        },
        ::testing::ExitedWithCode(5), "");
}

} // namespace
