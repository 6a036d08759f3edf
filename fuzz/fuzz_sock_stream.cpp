// What a peer sends down a stream socket, read the ways the services read
// it: lines through sock_gets in binary and ASCII mode with the end-of-line
// conventions, the same through LZW decompression, and whole files through
// sock_recv_file.  Every line must be terminated and within its buffer;
// nothing may stay allocated afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "sockets/file_xfer.h"
#include "sockets/lzw.h"
#include "sockets/socket.h"

using namespace drx;

namespace {

void setup() { proc_adopt_main("fuzz"); }

// A socket with the peer's bytes waiting and the peer gone.
int fed_socket(const uint8_t* p, size_t n) {
    int sv[2];
    if (sock_pair(SOCK_STREAM, sv) != 0) __builtin_trap();
    static_cast<local_pipe*>(sock_lookup(sv[0])->cb)->limit = 1u << 30;
    static_cast<local_pipe*>(sock_lookup(sv[1])->cb)->limit = 1u << 30;
    if (n) sock_send_pkt(sv[1], pkt_from_bytes(p, unsigned(n)), 0, nullptr, 0);
    sock_close(sv[1]);
    return sv[0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1 || size > 64 * 1024) return 0;
    const uint8_t ctl = data[0];
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    const char* eols[] = {"\r\n", "\n", "\r"};

    for (int way = 0; way < 2; way++) {
        int s = fed_socket(p, n);
        sock_set_mode(s, (ctl >> way) & 1);
        sock_set_eol(s, eols[(ctl >> 2) % 3]);
        if (way == 1) lzw_init(s, 9 + (ctl >> 4) % 8, (ctl >> 3) & 1);
        char line[80];
        for (int guard = 0; guard < 100000; guard++) {
            memset(line, 0x55, sizeof line);
            int got = sock_gets(s, line, int(sizeof line));
            if (got < 0) break;
            if (!memchr(line, 0, sizeof line)) __builtin_trap();
        }
        sock_close(s);
    }

    int s = fed_socket(p, n);
    FILE* f = tmpfile();
    if (f) {
        sock_recv_file(f, s, (ctl & 1) ? XFER_BINARY : XFER_ASCII, HASH_NONE);
        fclose(f);
    }
    sock_close(s);
    return 0;
}
