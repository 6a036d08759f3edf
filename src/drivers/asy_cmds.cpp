// "asystat" and "comm".
#include "console/commands.h"
#include "drivers/asy.h"
#include "drivers/iface.h"
#include "kernel/output.h"

namespace drx {

int cmd_asystat(int, char**, void*) {
    asy_print_status();
    return 0;
}

int cmd_comm(int, char** argv, void*) {
    iface* ifp = iface_find(argv[1]);
    if (!ifp) {
        out_printf("Interface \"%s\" unknown\n", argv[1]);
        return 1;
    }
    int r = asy_comm(ifp, argv[2]);
    if (r == -2) {
        out_printf("Interface %s not asy port\n", ifp->name);
        return 1;
    }
    return r == 0 ? 0 : 1;
}

} // namespace drx
