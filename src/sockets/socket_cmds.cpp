// "socket" and "skick".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "testsvc/testsvc.h"
#include "console/commands.h"
#include "kernel/proc.h"
#include "sockets/lzw.h"
#include "sockets/sock_internal.h"
#include "sockets/socket.h"

namespace drx {

namespace {

uint16_t cb_handle_of(usock* s) {
    if (!s->cb) return 0;
    const sock_ops* ops = sock_ops_of(s);
    if (ops && ops->cb_handle) return ops->cb_handle(s);
    return ptr_handle(s->cb);
}

// Next socket above number, so a listing survives sockets closing while it
// waits on a slow reader.
usock* sock_after(int number) {
    for (usock* s = sock_first(); s; s = s->next)
        if (s->socket_number > number) return s;
    return nullptr;
}

int socket_detail(usock* s) {
    int n = s->socket_number;
    out_printf("%s %4.4x %s", sock_type_names[s->type < SOCK_NTYPES ? s->type : 0], cb_handle_of(s),
               s->mode == 1 ? "ascii" : "binary");
    if (s->eol[0]) {
        out_puts(" eol seq:");
        for (int i = 0; i < 3 && s->eol[i]; i++) out_printf(" %02x", uint8_t(s->eol[i]));
    }
    char since[32];
    time_t created = s->created;
    struct tm tmv;
    localtime_r(&created, &tmv);
    strftime(since, sizeof since, "%a %b %e %H:%M:%S %Y\n", &tmv);
    if (out_printf("  Refcnt: %d  Since: %s", s->refcnt, since) < 0) return 0;
    if (!(s = sock_lookup(n))) return 0;
    if (s->cb) {
        const sock_ops* ops = sock_ops_of(s);
        if (ops && ops->status && current_proc) ops->status(s, current_proc->output);
    }
    if (!(s = sock_lookup(n))) return 0;
    if (s->lzw_out) out_printf("Compressed %ld bytes.\n", lzw_count(s->lzw_out));
    if (s->lzw_in) out_printf("Decompressed %ld bytes.\n", lzw_count(s->lzw_in));
    return 0;
}

} // namespace

int cmd_socket(int argc, char** argv, void* p) {
    if (argc >= 2 && strcmp(argv[1], "xfer") == 0 && getenv("DRX_TEST_FILES"))
        return cmd_xfer(argc - 1, argv + 1, p);
    if (argc >= 2) {
        char* end;
        long n = strtol(argv[1], &end, 10);
        usock* s = (*end == '\0' && n >= FIRST_SOCKET && n <= 0xffff) ? sock_lookup(int(n)) : nullptr;
        if (!s) {
            out_printf("Socket not in use\n");
            return 1;
        }
        return socket_detail(s);
    }
    if (out_printf("S#  Type    PCB  Remote socket         Owner\n") < 0) return 0;
    for (int last = 0;;) {
        usock* s = sock_after(last);
        if (!s) break;
        last = s->socket_number;
        char peerbuf[64];
        snprintf(peerbuf, sizeof peerbuf, "%s", s->peername ? sock_peer_text(s->peername) : "");
        if (out_printf("%3d %-8s%4.4x %-22s%4.4x %-10s\n", last, sock_type_names[s->type < SOCK_NTYPES ? s->type : 0],
                       cb_handle_of(s), peerbuf, ptr_handle(s->owner),
                       (s->owner && s->owner->name) ? s->owner->name : "") < 0)
            break;
    }
    return 0;
}

int cmd_skick(int, char** argv, void*) {
    char* end;
    long n = strtol(argv[1], &end, 10);
    if (*end != '\0' || n < FIRST_SOCKET || n > 0xffff || !sock_lookup(int(n))) {
        out_printf("Socket not in use\n");
        return 1;
    }
    if (sock_kick(int(n)) < 0) {
        out_printf("Kick not successfull\n");
        return 1;
    }
    return 0;
}

} // namespace drx
