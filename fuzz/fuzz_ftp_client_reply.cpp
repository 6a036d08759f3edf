// What an FTP server sends to drx's client: reply lines through the reply
// reader (continuations, codes below the one asked for, the copied reply
// texts), until the connection ends.  The reader must return a code or -1
// for every reply and never hang or read past its line buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ftp/ftp_client.h"
#include "ftp/ftp_proto.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "sockets/socket.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (proc_adopt_main("fuzz"), true);
    (void)ready;
    // Within what a local pipe holds, so that writing never waits.
    if (size >= 2048) return 0;
    int sv[2];
    if (sock_pair(SOCK_STREAM, sv) != 0) return 0;
    sock_set_mode(sv[0], 1);
    sock_set_eol(sv[0], "\r\n");
    if (size) sock_send_pkt(sv[1], pkt_from_bytes(data, unsigned(size)), 0, nullptr, 0);
    sock_close(sv[1]);

    ftp_client c;
    c.ctl = sv[0];
    c.verbose = 0;
    int lowest = (size & 1) ? 100 : 200;
    for (int i = 0; i < 10000; i++) {
        int code = ftp_getresp(&c, lowest);
        if (code == -1) break;
        if (code < lowest) __builtin_trap();
        if (strlen(c.reply_text) >= sizeof c.reply_text) __builtin_trap();
    }
    sock_close(sv[0]);
    return 0;
}
