// The command interpreter: word splitting, quoting and escapes, table
// look-up by prefix, minimum counts and usage, subcommand listing, commands
// run as processes; the setters and the option parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/cmd.h"
#include "console/commands.h"
#include "drivers/iface.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "support/kernel_env.h"
#include "support/sock_capture.h"

using namespace drx;

namespace {

struct call_record {
    std::string row;
    std::vector<std::string> argv;
    void* p = nullptr;
    std::string proc_name;
    int count = 0;
};
call_record last;

int record(const char* row, int argc, char** argv, void* p) {
    last.row = row;
    last.argv.assign(argv, argv + argc);
    last.p = p;
    last.proc_name = current_proc && current_proc->name ? current_proc->name : "";
    last.count++;
    return 7;
}

int h_empty(int c, char** v, void* p) { return record("", c, v, p); }
int h_alpha(int c, char** v, void* p) { return record("alpha", c, v, p); }
int h_alarm(int c, char** v, void* p) { return record("alarm", c, v, p); }
int h_beta(int c, char** v, void* p) { return record("beta", c, v, p); }
int h_gamma(int c, char** v, void* p) { return record("gamma", c, v, p); }
int h_bg(int c, char** v, void* p) { return record("bg", c, v, p); }

const cmd_entry table[] = {
    {"", h_empty, 0, 0, nullptr},
    {"alpha", h_alpha, 0, 0, nullptr},
    {"alarm", h_alarm, 0, 0, nullptr},
    {"beta", h_beta, 0, 3, "beta <x> <y>"},
    {"Gamma", h_gamma, 0, 0, nullptr},
    {"background", h_bg, 512, 0, nullptr},
    {"b2", h_bg, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, "Unknown thing"},
};

class Interp : public ::testing::Test {
protected:
    void SetUp() override {
        test::kernel_up();
        last = call_record{};
    }
    // Runs one line (copied: the interpreter changes it) and keeps the output.
    int parse(const std::string& line, void* p = nullptr) {
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        int r = cmd_parse(table, buf.data(), p);
        out = cap.text();
        return r;
    }
    test::output_capture cap;
    std::string out;
};

TEST_F(Interp, PrefixSelectsFirstRowInTableOrderIgnoringCase) {
    struct { const char* line; const char* row; } cases[] = {
        {"al", "alpha"}, {"a", "alpha"}, {"ALA", "alarm"}, {"alarm", "alarm"},
        {"GAM x", "gamma"}, {"gamma", "gamma"}, {"b", "beta"},
        {"", ""}, {"   \t  ", ""}, {"\n", ""},
    };
    for (auto& c : cases) {
        last = call_record{};
        int r = c.line[0] == 'b' ? parse(std::string(c.line) + " 1 2") : parse(c.line);
        EXPECT_EQ(r, 7) << c.line;
        EXPECT_EQ(last.row, c.row) << c.line;
    }
}

TEST_F(Interp, EmptyLineIsOneEmptyWord) {
    EXPECT_EQ(parse("  "), 7);
    ASSERT_EQ(last.argv.size(), 1u);
    EXPECT_EQ(last.argv[0], "");
}

TEST_F(Interp, CommentOnlyWhenFirstWordStartsWithHash) {
    EXPECT_EQ(parse("# alpha x"), 0);
    EXPECT_EQ(parse("   #alpha"), 0);
    EXPECT_EQ(last.count, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(parse("alpha #x"), 7);
    EXPECT_EQ(last.argv, (std::vector<std::string>{"alpha", "#x"}));
}

TEST_F(Interp, WordsQuotesAndEscapes) {
    struct { const char* line; std::vector<std::string> args; } cases[] = {
        {"alpha 3 \"hello world\"", {"alpha", "3", "hello world"}},
        {"alpha\t a  b\t", {"alpha", "a", "b"}},
        {"alpha \"a\\\"b\"", {"alpha", "a\"b"}},
        {"alpha \"\\a\\b\\f\\n\\r\\t\\v\"", {"alpha", "\a\b\f\n\r\t\v"}},
        {"alpha \"\\'\\?\\\\\\q\"", {"alpha", "'?\\q"}},
        {"alpha \"\\101\\0101x\"", {"alpha", "AAx"}},            // all octal digits taken
        {"alpha \"\\777\"", {"alpha", "\xff"}},                    // value modulo 256
        {"alpha \"\\x41\\x141g\\xz\"", {"alpha", "AAgxz"}},         // \x without digits is x
        {"alpha \"abc def", {"alpha", "abc def"}},                 // unterminated quote
        {"alpha \"\"", {"alpha", ""}},
        {"alpha \"a\"b", {"alpha", "a", "b"}},
        {"alpha a\\nb a\"b\"", {"alpha", "a\\nb", "a\"b\""}},        // literal outside quotes
        {"alpha x\nalpha y", {"alpha", "x"}},                      // cut at the newline
        {"\"alpha\" x", {"alpha", "x"}},
    };
    for (auto& c : cases) {
        last = call_record{};
        EXPECT_EQ(parse(c.line), 7) << c.line;
        EXPECT_EQ(last.argv, c.args) << c.line;
    }
}

TEST_F(Interp, BackslashEndingAQuotedWordIsAnError) {
    EXPECT_EQ(parse("alpha \"abc\\"), -1);
    EXPECT_EQ(parse("alpha \"abc\\\n"), -1);
    EXPECT_EQ(last.count, 0);
    // Outside quotes a final backslash is an ordinary character.
    EXPECT_EQ(parse("alpha abc\\"), 7);
    EXPECT_EQ(last.argv[1], "abc\\");
}

TEST_F(Interp, AtMostTwentyWords) {
    std::string line = "alpha";
    for (int i = 1; i < 60; i++) line += " w" + std::to_string(i);
    EXPECT_EQ(parse(line), 7);
    ASSERT_EQ(last.argv.size(), 20u);
    EXPECT_EQ(last.argv[19], "w19");
}

TEST_F(Interp, UnknownWordAndUsageMessages) {
    EXPECT_EQ(parse("xyzzy"), -1);
    EXPECT_EQ(out, "Unknown thing\n");
    EXPECT_EQ(parse("beta 1"), -1);
    EXPECT_EQ(out, "Usage: beta <x> <y>\n");
    EXPECT_EQ(last.count, 0);
    EXPECT_EQ(parse("beta 1 2"), 7);
    // A table without a message for unknown words prints nothing.
    const cmd_entry quiet[] = {{"x", h_alpha, 0, 0, nullptr}, {nullptr, nullptr, 0, 0, nullptr}};
    char line[] = "y";
    EXPECT_EQ(cmd_parse(quiet, line, nullptr), -1);
    EXPECT_EQ(cap.text(), "");
}

TEST_F(Interp, DefaultSessionIsPassedThrough) {
    int token;
    parse("alpha", &token);
    EXPECT_EQ(last.p, &token);
}

TEST_F(Interp, RowWithStackRunsAsProcessWithPrivateCopies) {
    int token;
    std::vector<char> line(std::begin("back one \"two words\""), std::end("back one \"two words\""));
    EXPECT_EQ(cmd_parse(table, line.data(), &token), 0);
    EXPECT_EQ(last.count, 0);                    // not yet: it is a process of its own
    std::memset(line.data(), 'X', line.size() - 1);   // the interpreter may reuse its buffer
    ASSERT_TRUE(test::run_until([] { return last.count == 1; }, 1000));
    EXPECT_EQ(last.row, "bg");
    EXPECT_EQ(last.proc_name, "background");
    EXPECT_EQ(last.argv, (std::vector<std::string>{"back", "one", "two words"}));
    EXPECT_EQ(last.p, &token);
}

TEST_F(Interp, ProcessCommandsDoNotLeakTheirArguments) {
    test::run_for(100);
    uint32_t before = mem_available();
    for (int i = 0; i < 20; i++) {
        char line[] = "background a b c d e f";
        ASSERT_EQ(cmd_parse(table, line, nullptr), 0);
    }
    ASSERT_TRUE(test::run_until([] { return last.count == 20; }, 2000));
    test::run_for(200);   // the killer releases them
    EXPECT_EQ(mem_available(), before);
}

// ---- subcommands ----

const cmd_entry subs[] = {
    {"add", h_alpha, 0, 0, nullptr},
    {"addition", h_alarm, 0, 0, nullptr},
    {"status", h_beta, 0, 2, "status <what>"},
    {"nousage", h_gamma, 0, 2, nullptr},
    {"fifth", h_gamma, 0, 0, nullptr},
    {"sixth-and-longest-name", h_gamma, 0, 0, nullptr},
    {"bg", h_bg, 256, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int dispatch(std::vector<std::string> words, test::output_capture& cap, std::string& out) {
    std::vector<std::vector<char>> store;
    std::vector<char*> argv;
    for (auto& w : words) store.emplace_back(w.begin(), w.end()), store.back().push_back('\0');
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    int r = subcmd_dispatch(subs, int(words.size()), argv.data(), nullptr);
    out = cap.text();
    return r;
}

TEST_F(Interp, SubcommandMissingAndUnknown) {
    std::string line1 = "add            addition       status         nousage        fifth          \n";
    std::string line2 = std::string("sixth-and-longebg") + std::string(75 - 17, ' ') + "\n";
    EXPECT_EQ(dispatch({"memory"}, cap, out), -1);
    EXPECT_EQ(out, "\"memory\" - takes at least one argument\nvalid subcommands:\n" + line1 + line2);
    EXPECT_EQ(dispatch({}, cap, out), -1);
    EXPECT_EQ(out, "SUBCMD - Don't know what to do?\n");
    EXPECT_EQ(dispatch({"memory", "zap"}, cap, out), -1);
    EXPECT_EQ(out, "valid subcommands:\n" + line1 + line2);
}

TEST_F(Interp, SubcommandShiftsVectorAndChecksMinimum) {
    EXPECT_EQ(dispatch({"memory", "ADD", "x"}, cap, out), 7);
    EXPECT_EQ(last.row, "alpha");
    EXPECT_EQ(last.argv, (std::vector<std::string>{"ADD", "x"}));
    EXPECT_EQ(dispatch({"memory", "st"}, cap, out), -1);
    EXPECT_EQ(out, "Usage: status <what>\n");
    EXPECT_EQ(dispatch({"memory", "nou"}, cap, out), -1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(dispatch({"memory", "st", "now"}, cap, out), 7);
    last = call_record{};
    EXPECT_EQ(dispatch({"memory", "bg", "z"}, cap, out), 0);
    ASSERT_TRUE(test::run_until([] { return last.count == 1; }, 1000));
    EXPECT_EQ(last.proc_name, "bg");
    EXPECT_EQ(last.argv, (std::vector<std::string>{"bg", "z"}));
}

// ---- the main table ----

TEST(MainTable, RowsInOrderWithStacksMinimaAndUsage) {
    const char* names[] = {
        "", "!", "abort", "arp", "asystat", "at", "attach", "attended", "ax25", "axip", "bbs", "connect", "cd",
        "close", "cls", "comm", "copy", "disconnect", "dir", "delete", "detach", "domain", "dump", "echo",
        "eol", "etherstat", "exit", "finger", "fkey", "ftp", "ftype", "ftpclzw", "ftpslzw", "ftptdisc",
        "help", "history", "hop", "hostname", "icmp", "ifconfig", "info", "index", "ip", "isat", "kick",
        "log", "look", "lzw", "mail", "mbox", "memory", "metrics", "mkdir", "mode", "more", "motd", "multitask",
        "param", "pause", "ping", "popmail", "prompt", "ps", "pwd", "record", "remote", "rename",
        "repeat", "reset", "rewrite", "rmdir", "route", "session", "shell", "skick", "smtp", "socket",
        "source", "start", "stop", "status", "split", "tcp", "tail", "taillog", "telnet", "ttylink",
        "third-party", "tip", "trace", "strace", "udp", "upload", "watchdog", "write", "writeall", "?",
    };
    // The classic rows, plus "axip" for node links over the Internet and
    // "metrics" for the monitoring endpoint, placed so that no abbreviation
    // changes meaning ("ax" is still "ax25", "me" still "memory").
    ASSERT_EQ(sizeof names / sizeof names[0], 97u);
    struct special { const char* name; int stack, min; const char* usage; };
    const special rows[] = {
        {"attach", 0, 2, "attach <hardware> <hw specific options>"},
        {"bbs", 1024, 0, nullptr},
        {"connect", 1024, 3, "connect <interface> <callsign>"},
        {"comm", 0, 3, "comm <interface> <text-string>"},
        {"copy", 0, 3, "copy <file> <newfile>"},
        {"delete", 0, 2, "delete <file>"},
        {"detach", 0, 2, "detach <interface>"},
        {"finger", 1024, 2, "finger name@host"},
        {"ftp", 2048, 2, "ftp <address>"},
        {"index", 2048, 2, "index <mailbox>"},
        {"look", 1024, 2, "look <user|sock#>"},
        {"lzw", 0, 2, "lzw <mode|bits|trace>"},
        {"mkdir", 0, 2, "mkdir <directory>"},
        {"mode", 0, 2, "mode <interface>"},
        {"more", 0, 2, "more <file> [searchstring]"},
        {"param", 0, 2, "param <interface>"},
        {"ping", 512, 2, "ping <hostid> [<length> [<interval> [incflag]]]"},
        {"remote", 0, 3, "remote [-p port] [-k key] [-a kickaddr] <address> exit|reset|kick"},
        {"rename", 0, 3, "rename <oldfile> <newfile>"},
        {"repeat", 512, 3, "repeat <interval> <command> [args...]"},
        {"rewrite", 0, 2, "rewrite <address>"},
        {"rmdir", 0, 2, "rmdir <directory>"},
        {"skick", 0, 2, "skick <socket#>"},
        {"source", 0, 2, "source <filename>"},
        {"start", 0, 2, "start <servername>"},
        {"stop", 0, 2, "stop <servername>"},
        {"split", 1024, 3, "split <interface> <callsign>"},
        {"tail", 0, 2, "tail <filename>"},
        {"telnet", 1024, 2, "telnet <address> [port]"},
        {"ttylink", 1024, 2, "ttylink <address> [port]"},
        {"tip", 256, 2, "tip <iface (asyc only!)>"},
        {"write", 0, 3, "write <user|sock#> <msg>"},
        {"writeall", 0, 2, "writeall <msg>"},
    };
    int i = 0;
    for (; main_cmds[i].name; i++) {
        ASSERT_LT(i, 97);
        EXPECT_STREQ(main_cmds[i].name, names[i]);
        EXPECT_NE(main_cmds[i].handler, nullptr);
        special want{names[i], 0, 0, nullptr};
        for (auto& r : rows)
            if (strcmp(r.name, names[i]) == 0) want = r;
        EXPECT_EQ(main_cmds[i].stack_size, want.stack) << names[i];
        EXPECT_EQ(main_cmds[i].min_args, want.min) << names[i];
        if (want.usage)
            EXPECT_STREQ(main_cmds[i].usage, want.usage) << names[i];
        else
            EXPECT_EQ(main_cmds[i].usage, nullptr) << names[i];
    }
    EXPECT_EQ(i, 97);
    EXPECT_STREQ(main_cmds[i].usage, "Unknown command; type \"?\" for list");
}

TEST(MainTable, AbbreviationsTheOrderDecides) {
    auto row = [](const char* w) -> std::string {
        size_t n = strlen(w);
        for (const cmd_entry* r = main_cmds; r->name; r++)
            if (strncasecmp(r->name, w, n) == 0) return r->name;
        return "?none";
    };
    EXPECT_EQ(row("c"), "connect");
    EXPECT_EQ(row("d"), "disconnect");
    EXPECT_EQ(row("di"), "disconnect");
    EXPECT_EQ(row("de"), "delete");
    EXPECT_EQ(row("s"), "session");
    EXPECT_EQ(row("st"), "start");
    EXPECT_EQ(row("t"), "tcp");
    EXPECT_EQ(row("e"), "echo");
}

// ---- setters ----

class Setters : public ::testing::Test {
protected:
    void SetUp() override { test::kernel_up(); }
    test::output_capture cap;
    static std::vector<char*> args(std::vector<const char*> w) {
        std::vector<char*> v;
        for (auto s : w) v.push_back(const_cast<char*>(s));
        v.push_back(nullptr);
        return v;
    }
};

TEST_F(Setters, BoolKeywordsAndMessages) {
    int16_t flag = 0;
    for (const char* w : {"ON", "Enable", "1", "y", "YES", "true", "set"}) {
        flag = 0;
        auto v = args({"x", w});
        EXPECT_EQ(set_bool(&flag, "Flag", 2, v.data()), 0) << w;
        EXPECT_EQ(flag, 1) << w;
    }
    for (const char* w : {"off", "No", "0", "n", "FALSE", "clear", "disable"}) {
        flag = 1;
        auto v = args({"x", w});
        EXPECT_EQ(set_bool(&flag, "Flag", 2, v.data()), 0) << w;
        EXPECT_EQ(flag, 0) << w;
    }
    flag = 1;
    auto bad = args({"x", "maybe"});
    EXPECT_EQ(set_bool(&flag, "Flag", 2, bad.data()), 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(cap.text(), "Valid options: y yes true on 1 set enable n no false off 0 clear disable\n");
    auto show = args({"x"});
    EXPECT_EQ(set_bool(&flag, "Flag", 1, show.data()), 1);
    EXPECT_EQ(cap.text(), "Flag: on\n");
    auto onx = args({"x", "onx"});   // exact words only
    EXPECT_EQ(set_bool(&flag, "Flag", 2, onx.data()), 1);
    EXPECT_EQ(bool_keyword("Disable"), 0);
    EXPECT_EQ(bool_keyword(""), -1);
}

TEST_F(Setters, NumbersShowAndStore) {
    int32_t l = -5;
    uint16_t u = 65535;
    int16_t i = -3;
    auto show = args({"x"});
    EXPECT_EQ(set_long(&l, "L", 1, show.data()), 1);
    EXPECT_EQ(set_uint(&u, "U", 1, show.data()), 1);
    EXPECT_EQ(set_int(&i, "I", 1, show.data()), 1);
    EXPECT_EQ(cap.text(), "L: -5\nU: 65535\nI: -3\n");
    auto v = args({"x", "1234"});
    EXPECT_EQ(set_long(&l, "L", 2, v.data()), 0);
    EXPECT_EQ(set_uint(&u, "U", 2, v.data()), 0);
    EXPECT_EQ(set_int(&i, "I", 2, v.data()), 0);
    EXPECT_EQ(l, 1234);
    EXPECT_EQ(u, 1234);
    EXPECT_EQ(i, 1234);
    EXPECT_EQ(cap.text(), "");
}

TEST_F(Setters, IntRange) {
    int16_t v = 5;
    auto show = args({"x"});
    EXPECT_EQ(set_int_range(&v, "Window", 1, show.data(), 1, 7), 0);
    EXPECT_EQ(cap.text(), "Window: 5\n");
    struct { const char* arg; int ret; int16_t after; } cases[] = {
        {"7", 0, 7}, {"1", 0, 1}, {"0", 1, 1}, {"8", 1, 1}, {"x3", 1, 1}, {"-2", 1, 1}, {"3", 0, 3},
    };
    for (auto& c : cases) {
        auto a = args({"x", c.arg});
        EXPECT_EQ(set_int_range(&v, "Window", 2, a.data(), 1, 7), c.ret) << c.arg;
        EXPECT_EQ(v, c.after) << c.arg;
        std::string t = cap.text();
        EXPECT_EQ(t, c.ret ? "Window must be 1..7\n" : "") << c.arg;
    }
}

TEST_F(Setters, InterfaceFlagWord) {
    static char n1[] = "tst1", n2[] = "tst2";
    iface a, b;
    a.name = n1;
    a.flags = 0x00010010;
    b.name = n2;
    b.flags = 0x0001;
    b.next = iface_list;
    a.next = &b;
    iface_list = &a;
    EXPECT_EQ(iface_flag_cmd(1, nullptr, 0, 0x10, nullptr), 0);   // who has any of the bits
    EXPECT_EQ(cap.text(), "tst1\n");
    EXPECT_EQ(iface_flag_cmd(1, nullptr, 1, 0x01, nullptr), 0);   // high half counts too
    EXPECT_EQ(cap.text(), "tst1\ntst2\n");
    EXPECT_EQ(iface_flag_cmd(2, "tst2", 0, 0x10, nullptr), 0);
    EXPECT_EQ(iface_flag_cmd(3, "tst2", 0, 0x30, "on"), 0);
    EXPECT_EQ(b.flags, 0x0031u);
    EXPECT_EQ(iface_flag_cmd(2, "tst2", 0, 0x10, nullptr), 0);
    EXPECT_EQ(iface_flag_cmd(3, "tst1", 1, 0x10, "Disable"), 0);
    EXPECT_EQ(a.flags, 0u);
    EXPECT_EQ(iface_flag_cmd(3, "tst1", 0, 0x10, "perhaps"), 0);   // lists, changes nothing
    EXPECT_EQ(a.flags, 0u);
    EXPECT_EQ(cap.text(), "Off\nOn\nValid options: y yes true on 1 set enable n no false off 0 clear disable\n");
    EXPECT_EQ(iface_flag_cmd(2, "nosuch", 0, 0x10, nullptr), 1);
    EXPECT_EQ(cap.text(), "Interface \"nosuch\" unknown\n");
    iface_list = b.next;
}

// ---- option parser ----

struct opt_result {
    std::string seen;   // letter and argument per option, "?" for errors
    int end_index;
};

opt_result run_opts(std::vector<const char*> words, const char* optstring) {
    std::vector<char*> v;
    for (auto w : words) v.push_back(const_cast<char*>(w));
    v.push_back(nullptr);
    opt_result r;
    opt_index = 1;
    int c;
    while ((c = opt_parse(int(words.size()), v.data(), optstring)) != -1) {
        r.seen += char(c);
        if (opt_arg) r.seen += std::string("=") + opt_arg;
        r.seen += ' ';
    }
    r.end_index = opt_index;
    return r;
}

TEST_F(Setters, OptionParserTable) {
    struct { std::vector<const char*> words; std::string seen; int end; } cases[] = {
        {{"drx", "-v", "-n"}, "v n ", 3},
        {{"drx", "-vn"}, "v n ", 2},
        {{"drx", "-dX", "-v"}, "d=X v ", 3},
        {{"drx", "-d", "X", "file"}, "d=X ", 3},
        {{"drx", "-vdX"}, "v d=X ", 2},
        {{"drx", "-vd", "X"}, "v d=X ", 3},
        {{"drx", "--", "-v"}, "", 2},
        {{"drx", "file", "-v"}, "", 1},
        {{"drx", "-", "-v"}, "", 1},
        {{"drx", "-q", "-v"}, "? v ", 3},
        {{"drx", "-vqn"}, "v ? n ", 2},
        {{"drx", "-d"}, "? ", 2},
        {{"drx"}, "", 1},
    };
    for (auto& c : cases) {
        opt_result r = run_opts(c.words, "d:vn");
        EXPECT_EQ(r.seen, c.seen) << c.words.size();
        EXPECT_EQ(r.end_index, c.end) << c.seen;
    }
    cap.text();
    opt_errors = 1;
    run_opts({"drx", "-q"}, "d:");
    run_opts({"drx", "-d"}, "d:");
    EXPECT_EQ(cap.text(), "drx: illegal option -- q\ndrx: option requires an argument -- d\n");
    opt_errors = 0;
    run_opts({"drx", "-q"}, "d:");
    EXPECT_EQ(cap.text(), "");
    opt_errors = 1;
}

TEST_F(Setters, OptionParserRestartsOnANewVector) {
    // An abandoned group must not leak into the next parse.
    std::vector<char*> a = {const_cast<char*>("x"), const_cast<char*>("-ab"), nullptr};
    opt_index = 1;
    EXPECT_EQ(opt_parse(2, a.data(), "ab"), 'a');
    std::vector<char*> b = {const_cast<char*>("y"), const_cast<char*>("-b"), nullptr};
    opt_index = 1;
    EXPECT_EQ(opt_parse(2, b.data(), "ab"), 'b');
    EXPECT_EQ(opt_parse(2, b.data(), "ab"), -1);
}

} // namespace
