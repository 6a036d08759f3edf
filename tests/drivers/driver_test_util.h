// Helpers shared by the driver tests: command lines as argument vectors,
// packets from byte lists, and a scratch interface linked into the list.
#pragma once
#include <pty.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "console/cmd.h"
#include "drivers/iface.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "support/kernel_env.h"

namespace drx::test {

// A new pty under the number `path` had: the numbers go lowest first, so
// this is the next one made unless another program takes it meanwhile.
// The pause puts its node's time past the old one's.  Masters of ptys made
// on the way go to `others`, for the caller to close.
inline bool pty_again(const std::string& path, int* master, std::vector<int>* others) {
    usleep(20000);
    for (int i = 0; i < 16; i++) {
        int m, s;
        char name[64];
        if (openpty(&m, &s, name, nullptr, nullptr) != 0) return false;
        close(s);
        if (path == name) {
            *master = m;
            return true;
        }
        others->push_back(m);
    }
    return false;
}

// Runs a command handler on words as the interpreter would pass them.
inline int run_cmd(cmd_handler h, std::initializer_list<const char*> words, void* p = nullptr) {
    std::vector<std::string> store(words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    return h(int(store.size()), argv.data(), p);
}

// What a command printed, with its result.
struct cmd_result {
    int rc;
    std::string out;
};
inline cmd_result run_cmd_out(cmd_handler h, std::initializer_list<const char*> words, void* p = nullptr) {
    cmd_result r{0, {}};
    r.out = capture([&] { r.rc = run_cmd(h, words, p); });
    return r;
}

inline std::vector<uint8_t> pkt_bytes(const pktbuf* bp) {
    std::vector<uint8_t> v;
    for (; bp; bp = bp->next) v.insert(v.end(), bp->data, bp->data + bp->length);
    return v;
}

inline pktbuf* pkt_of(std::initializer_list<uint8_t> b) {
    std::vector<uint8_t> v(b);
    return pkt_from_bytes(v.data(), unsigned(v.size()));
}

// A bare interface at the head of the list, as an attach would leave it.
inline iface* scratch_iface(const char* name) {
    iface* ifp = mem_new<iface>();
    ifp->name = mem_strdup(name);
    ifp->mtu = 256;
    ifp->next = iface_list;
    iface_list = ifp;
    return ifp;
}

} // namespace drx::test
