// What TCP needs of the IP layer, in one place.
#pragma once
#include "drivers/iface.h"
#include "inet/ip.h"

namespace drx {

// Interface of the route to dest, after forwarding redirection; null when
// there is no route.
inline iface* ip_route_iface(ip_addr dest) {
    route_entry* r = route_find(dest);
    if (!r || !r->ifp) return nullptr;
    return r->ifp->forw ? r->ifp->forw : r->ifp;
}

} // namespace drx
