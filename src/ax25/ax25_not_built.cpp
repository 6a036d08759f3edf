// Weak stand-ins for the interface table and console calls the AX.25 code
// makes, so drx and every test binary link before the drivers and the
// console are merged.  Their real definitions replace these at link time.
#include <cstring>
#include <strings.h>

#include "console/cmd.h"
#include "console/session.h"
#include "drivers/iface.h"
#include "sockets/socket.h"

#define WEAK __attribute__((weak))

namespace drx {

WEAK iface* iface_list = nullptr;

WEAK iface* iface_find(const char* name) {
    for (iface* i = iface_list; i; i = i->next)
        if (i->name && name && std::strcmp(i->name, name) == 0) return i;
    return nullptr;
}

WEAK int iface_flag_cmd(int mode, const char* ifname, uint16_t hi, uint16_t lo, const char* keyword) {
    uint32_t bits = uint32_t(hi) << 16 | lo;
    if (mode == 1) {
        for (iface* i = iface_list; i; i = i->next)
            if (i->flags & bits) out_printf("%s\n", i->name);
        return 0;
    }
    iface* i = iface_find(ifname);
    if (i == nullptr) {
        out_printf("Interface \"%s\" unknown\n", ifname);
        return 1;
    }
    if (mode == 2) {
        out_printf(i->flags & bits ? "On\n" : "Off\n");
        return 0;
    }
    int on = bool_keyword(keyword);
    if (on == 1) i->flags |= bits;
    else if (on == 0) i->flags &= ~bits;
    return 0;
}

WEAK session sessions[NSESSIONS];
WEAK session* command_session = nullptr;
WEAK session* session_create(const char*, int, int) { return nullptr; }
WEAK void session_free(session*) {}
WEAK int sock_putc(int, int c) { return c; }
WEAK int sock_gets(int, char*, int) { return -1; }
WEAK int wait_key(const char*, int) { return '\n'; }

} // namespace drx
