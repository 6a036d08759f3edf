// The flag-word setter of interfaces, kept apart from the interpreter so the
// interpreter's tests need no interface table.
#include "console/cmd.h"
#include "drivers/iface.h"
#include "sockets/socket.h"

namespace drx {

namespace {
iface* first_iface() { return iface_list; }
iface* find_iface(const char* name) { return name ? iface_find(name) : nullptr; }
} // namespace

int iface_flag_cmd(int mode, const char* ifname, uint16_t bits_hi, uint16_t bits_lo, const char* keyword) {
    uint32_t bits = uint32_t(bits_hi) << 16 | bits_lo;
    if (mode == 1) {
        int on = 0;
        for (iface* ifp = first_iface(); ifp; ifp = ifp->next)
            if (ifp->flags & bits) {
                on++;
                if (out_printf("%s\n", ifp->name) < 0) break;
            }
        // An empty list would look like no answer at all.
        if (on == 0) out_puts("Off on every interface\n");
        return 0;
    }
    iface* ifp = find_iface(ifname);
    if (!ifp) {
        out_printf("Interface \"%s\" unknown\n", ifname ? ifname : "");
        return 1;
    }
    if (mode == 2) {
        out_puts((ifp->flags & bits) ? "On\n" : "Off\n");
        return 0;
    }
    switch (bool_keyword(keyword)) {
    case 1: ifp->flags |= bits; break;
    case 0: ifp->flags &= ~bits; break;
    default: print_bool_keywords(); break;
    }
    return 0;
}

} // namespace drx
