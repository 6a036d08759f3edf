// The command interpreter on any line: splitting, quotes and escapes, table
// look-up, subcommand dispatch.  Every word handed to a handler must be a
// terminated string inside the line buffer, no more than 20 of them, and
// nothing may stay allocated afterwards.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "console/cmd.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "sockets/socket.h"

using namespace drx;

namespace {

const char* line_begin;
const char* line_end;

int check(int argc, char** argv, void*) {
    if (argc < 1 || argc > CMD_MAX_ARGS) __builtin_trap();
    for (int i = 0; i < argc; i++) {
        const char* w = argv[i];
        if (w < line_begin || w >= line_end) __builtin_trap();
        const char* z = static_cast<const char*>(memchr(w, '\0', size_t(line_end - w)));
        if (!z) __builtin_trap();
    }
    return 0;
}

const cmd_entry subs[] = {
    {"alpha", check, 0, 0, nullptr},
    {"beta", check, 0, 3, "beta <a> <b>"},
    {"gamma-with-a-long-name", check, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int sub(int argc, char** argv, void* p) {
    check(argc, argv, p);
    return subcmd_dispatch(subs, argc, argv, p);
}

const cmd_entry table[] = {
    {"", check, 0, 0, nullptr},
    {"echo", check, 0, 0, nullptr},
    {"exit", check, 0, 0, nullptr},
    {"memory", sub, 0, 0, nullptr},
    {"telnet", check, 0, 2, "telnet <address> [port]"},
    {nullptr, nullptr, 0, 0, "Unknown command; type \"?\" for list"},
};

int out_end = -1;

void setup() {
    proc_adopt_main("fuzz");
    int sv[2];
    sock_pair(SOCK_STREAM, sv);
    current_proc->output = sv[0];
    out_end = sv[1];
    static_cast<local_pipe*>(sock_lookup(out_end)->cb)->limit = 1u << 30;
}

void drain() {
    sock_flush(current_proc->output);
    while (sock_queued(out_end, 0) > 0) {
        pktbuf* bp = nullptr;
        if (sock_recv_pkt(out_end, &bp, 0, nullptr, nullptr) <= 0) break;
        pkt_free(bp);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    line_begin = line.data();
    line_end = line.data() + line.size();
    static uint32_t baseline = 0;
    cmd_parse(table, line.data(), nullptr);
    drain();
    uint32_t now = mem_available();
    if (baseline == 0) baseline = now;
    if (now + 4096 < baseline) __builtin_trap();   // heap leak
    return 0;
}
