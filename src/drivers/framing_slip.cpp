// The "SLIP" interface type's send operation: an IP datagram goes out as
// one frame on the line, header-compressed when the line has it on.
#include "drivers/framing.h"
#include "drivers/iface.h"
#include "kernel/hooks.h"
#include "kernel/pktbuf.h"

namespace drx {

int slip_send(pktbuf* bp, iface* ifp, ip_addr, int, int, int, int) {
    if (!ifp || !ifp->raw) {
        pkt_free(bp);
        return -1;
    }
    if (ifp->xdev < FRAMER_SLOTS) {
        framer_slot& fs = framer_slots[ifp->xdev];
        if (fs.owner == ifp && (fs.framer_flags & FRAMER_VJ) && bp) {
            int type = vj_compress(fs.compress_state, &bp, 1);
            if (bp && bp->length) bp->data[0] = uint8_t(bp->data[0] | type);
        }
    }
    return ifp->raw(ifp, bp);
}

} // namespace drx
