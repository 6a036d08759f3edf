// What the interface layer asks of AX.25: the host callsign for new AX.25
// interfaces, and the AX.25 fields of an ifconfig display.
#include <cstring>
#include "ax25/ax25.h"
#include "drivers/iface.h"
#include "kernel/hooks.h"
#include "kernel/output.h"

namespace drx {

bool ax25_mycall_bytes(uint8_t out[7]) {
    if (ax25_is_blank(ax25_mycall)) return false;
    memcpy(out, ax25_mycall.b, AXALEN);
    return true;
}

void ax25_ifconfig_show(const iface* ifp) {
    const ax25_params* ap = ifp->ax25;
    if (!ap) {
        out_printf("\n");
        return;
    }
    char buf[16];
    out_printf("   BBS %s", ax25_format_call(buf, ap->bbscall.b));
    if (!ax25_is_blank(ap->cdigi)) out_printf("   Cdigi %s", ax25_format_call(buf, ap->cdigi.b));
    out_printf("   Paclen %d   Irtt %lu\n", ap->paclen, static_cast<unsigned long>(ap->irtt));
    if (ap->bctext) out_printf("         BCText: %s\n", ap->bctext);
}

} // namespace drx
