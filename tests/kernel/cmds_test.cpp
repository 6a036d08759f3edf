// The kernel's console commands: exact texts of "ps", "memory", "fkey" and
// the platform switches.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "console/commands.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "platform/platform.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

// Run a handler on a private, writable copy of the words.
std::string run(int (*h)(int, char**, void*), std::vector<std::string> words, int* status = nullptr) {
    std::vector<std::vector<char>> store;
    std::vector<char*> argv;
    for (auto& w : words) store.emplace_back(w.begin(), w.end()), store.back().push_back('\0');
    for (auto& s : store) argv.push_back(s.data());
    int st = 0;
    std::string out = test::capture([&] { st = h(int(argv.size()), argv.data(), nullptr); });
    if (status) *status = st;
    return out;
}

class Cmds : public ::testing::Test {
protected:
    void SetUp() override { test::kernel_up(); }
};

TEST_F(Cmds, PsListsEveryProcessInItsGroup) {
    static int ev;
    proc* w = proc_create("pswaiter", 256, [](int, void*, void*) { proc_wait(&ev); }, 0, nullptr, nullptr, 0);
    proc* s = proc_create("pssusp", 256, [](int, void*, void*) { proc_wait(&ev); }, 0, nullptr, nullptr, 0);
    test::run_ready();
    proc_suspend(s);
    proc* r = proc_create("psready", 256, [](int, void*, void*) {}, 0, nullptr, nullptr, 0);
    std::string out = run(cmd_ps, {"ps"});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex("^Uptime \\d+:\\d\\d:\\d\\d:\\d\\d Stack [0-9a-f]+ max intstk 0 psp [0-9a-f]{4}\n")))
        << out;
    EXPECT_NE(out.find("\nPID  SP        maxstk    stksize   event     fl  in  out  name\n"), std::string::npos);
    // Suspended (waiting too) with 3-wide socket columns, waiting, ready, current last.
    EXPECT_TRUE(std::regex_search(out, std::regex("\n[0-9a-f]{4} [0-9a-f ]{10}[0-9 ]{10}256       [0-9a-f ]{10}IWS  -1  -1  pssusp\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\n[0-9a-f]{4} [0-9a-f ]{10}[0-9 ]{10}256       [0-9a-f ]{10}IW  -1 -1  pswaiter\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\n[0-9a-f]{4} [0-9a-f ]{10}[0-9 ]{10}256                 I   -1 -1  psready\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("I   +-?\\d+ +-?\\d+  test\n$"))) << out;
    EXPECT_LT(out.find("pssusp"), out.find("pswaiter"));
    EXPECT_LT(out.find("pswaiter"), out.find("psready"));
    proc_kill(w);
    proc_kill(s);
    proc_kill(r);
}

TEST_F(Cmds, MemoryStatusAndSettings) {
    std::string out = run(cmd_memory, {"memory"});
    EXPECT_TRUE(std::regex_search(out, std::regex(
        "^heap size \\d+, avail \\d+ \\(\\d+%\\), morecores \\d+, coreleft \\d+\n"
        "allocs \\d+, frees \\d+ \\(diff \\d+\\), reallocs \\d+, alloc fails \\d+\n"
        "invalid frees \\d+, overused 0\n"
        "threshold 16384\n"
        "garbage collections yellow \\d+, red \\d+\n"
        "interrupts-off calls to malloc \\d+, free \\d+\n"
        "Intqlen \\d+ Ibufsize 2048 Iminfree \\d+ Ibuffail \\d+\n$"))) << out;
    EXPECT_EQ(run(cmd_memory, {"memory", "status"}).substr(0, 10), "heap size ");

    int st;
    EXPECT_EQ(run(cmd_memory, {"memory", "thresh"}, &st), "Free memory threshold (bytes): 16384\n");
    EXPECT_EQ(st, 1);
    run(cmd_memory, {"memory", "thresh", "20000"}, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(mem_threshold, 20000);
    mem_threshold = 16384;
    EXPECT_EQ(run(cmd_memory, {"memory", "minalloc"}), "Minimum allocation size (bytes): 0\n");
    EXPECT_EQ(run(cmd_memory, {"memory", "minheap"}), "Minimum free heap when shelled out: 16384\n");
    EXPECT_EQ(run(cmd_memory, {"memory", "ibufsize"}), "Interrupt buffer size: 2048\n");
    EXPECT_EQ(run(cmd_memory, {"memory", "debug"}), "\"Mem stat\" to log after failures: off\n");
    EXPECT_EQ(run(cmd_memory, {"memory", "nibufs"}), "Interrupt pool buffers: 5\n");
    ibuf_refill();
    int s = interrupts_off();
    pktbuf* bp = pktbuf_alloc(10);
    interrupts_restore(s);
    pktbuf_free(bp);
    s = interrupts_off();
    for (int i = 0; i < 7; i++) pktbuf_free(pktbuf_alloc(10));   // some fail: pool is short
    interrupts_restore(s);
    run(cmd_memory, {"memory", "nibufs", "6"});
    EXPECT_EQ(ibuf_count, 6);
    EXPECT_EQ(ibuf_fail, 0u);                                     // statistics reset by the change
    run(cmd_memory, {"memory", "nibufs", "5"});
    ibuf_refill();
}

TEST_F(Cmds, MemorySizesAndFreelist) {
    std::string out = run(cmd_memory, {"memory", "sizes"});
    EXPECT_TRUE(std::regex_search(out, std::regex(
        "^N>=    1: *\\d+\\| N>=    2: *\\d+\\| N>=    4: *\\d+\\| N>=    8: *\\d+\n"
        "N>=   16: *\\d+\\| N>=   32: *\\d+\\| N>=   64: *\\d+\\| N>=  128: *\\d+\n"
        "N>=  256: *\\d+\\| N>=  512: *\\d+\\| N>= 1024: *\\d+\\| N>= 2048: *\\d+\n"
        "N>= 4096: *\\d+\\| N>= 8192: *\\d+\\| N>=16384: *\\d+\\| N>=32768: *\\d+\n$"))) << out;
    // Seven separate free blocks: five on the first line, two on the second.
    std::vector<void*> keep, gone;
    for (int i = 0; i < 7; i++) {
        gone.push_back(mem_alloc(20000));
        keep.push_back(mem_alloc(20000));
    }
    for (void* p : gone) mem_free(p);
    out = run(cmd_memory, {"memory", "freelist"});
    EXPECT_TRUE(std::regex_search(out, std::regex("^([0-9a-f]{4} [ 0-9]{6,} \\| ){4}[0-9a-f]{4} [ 0-9]{6,}\n"))) << out;
    EXPECT_EQ(out.back(), '\n');
    for (void* p : keep) mem_free(p);
}

TEST_F(Cmds, FkeyDefinesShowsAndReportsErrors) {
    int st;
    EXPECT_EQ(run(cmd_fkey, {"fkey", "59"}, &st), "fkey 59 has no assigned value.\n");
    EXPECT_EQ(run(cmd_fkey, {"fkey", "59", "^Mhello^^^?"}, &st), "");
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(fkey_definition(59), "\rhello^\x7f");
    EXPECT_EQ(run(cmd_fkey, {"fkey", "59"}), "fkey = ^Mhello^^^?\n");
    EXPECT_EQ(run(cmd_fkey, {"fkey", "58"}, &st), "fkey number not found\n");
    EXPECT_EQ(st, 1);
    EXPECT_EQ(run(cmd_fkey, {"fkey", "256"}, &st), "fkey number out of range.\n");
    EXPECT_EQ(st, 1);
    EXPECT_EQ(run(cmd_fkey, {"fkey", "0"}, &st), "fkey number out of range.\n");
    std::string list = run(cmd_fkey, {"fkey"});
    EXPECT_EQ(list.substr(0, 53), "\n  key num definition             key num definition\n");
    EXPECT_NE(list.find(" Stab  15                      "), std::string::npos);
    EXPECT_NE(list.find("   F1  59 ^Mhello^^^?          "), std::string::npos);
    EXPECT_NE(list.find("\nusage: fkey <key number> [<value> | \"string\"]\n"), std::string::npos);
    run(cmd_fkey, {"fkey", "59", "x"});        // the old definition is released
    EXPECT_STREQ(fkey_definition(59), "x");
    EXPECT_EQ(fkey_definition(58), nullptr);
}

TEST_F(Cmds, PlatformSwitches) {
    EXPECT_EQ(run(cmd_isat, {"isat"}), "AT/386 mode: off\n");
    EXPECT_EQ(run(cmd_multitask, {"multitask"}), "Multitasking DOS Shell : off\n");
    EXPECT_EQ(run(cmd_watchdog, {"watchdog"}), "DRX Watch Dog: off\n");
    run(cmd_isat, {"isat", "on"});
    EXPECT_EQ(at_flag, 1);
    run(cmd_isat, {"isat", "off"});
    EXPECT_EQ(at_flag, 0);
}

TEST_F(Cmds, ShellRunsProgramsAndReturnsTheirStatus) {
    int st;
    run(cmd_shell, {"shell", "/bin/sh", "-c", "exit 3"}, &st);
    EXPECT_EQ(st, 3);
    setenv("COMSPEC", "/bin/sh", 1);
    run(cmd_shell, {"shell", "/C", "exit", "4"}, &st);   // "/c" in any case: the interpreter
    EXPECT_EQ(st, 4);
    run(cmd_bang, {"!", "/nonexistent/program"}, &st);
    EXPECT_EQ(st, 127);
    setenv("MAILER", "/bin/true", 1);
    run(cmd_mail, {"mail"}, &st);
    EXPECT_EQ(st, 0);
}

TEST_F(Cmds, MultitaskShellLetsProcessesRun) {
    static int ticks_seen;
    ticks_seen = 0;
    static volatile bool stop;
    stop = false;
    proc* bg = proc_create("bg", 256, [](int, void*, void*) {
        while (!stop) {
            proc_sleep(60);
            ticks_seen++;
        }
    }, 0, nullptr, nullptr, 0);
    multitask_shell = 1;
    int st;
    run(cmd_shell, {"shell", "/bin/sleep", "0.5"}, &st);
    multitask_shell = 0;
    EXPECT_EQ(st, 0);
    EXPECT_GE(ticks_seen, 3);      // the node kept running while the child did
    EXPECT_EQ(shells_running, 0);
    stop = true;
    proc_kill(bg);
}

} // namespace
