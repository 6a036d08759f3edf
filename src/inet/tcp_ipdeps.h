// What TCP needs of the IP layer.  Stand-in declarations until the IP
// layer's own header is merged; then this file includes that header instead.
#pragma once
#include <cstdint>
#include "inet/ip_addr.h"

namespace drx {

struct pktbuf;
struct iface;

#ifndef DRX_HAVE_IP_HEADER
struct ip_header {
    ip_addr source = 0;
    ip_addr dest = 0;
    uint16_t length = 0;
    uint16_t id = 0;
    uint16_t offset = 0;
    uint16_t checksum = 0;
    uint8_t ce_flag = 0, df = 0, mf = 0;
    uint8_t version = 4;
    uint8_t tos = 0;
    uint8_t ttl = 0;
    uint8_t protocol = 0;
    uint8_t optlen = 0;
    uint8_t options[40] = {};
};

int ip_send_datagram(ip_addr source, ip_addr dest, uint8_t protocol, uint8_t tos, uint8_t ttl,
                     pktbuf* data, uint16_t length, uint16_t id, uint8_t df);
// Interface of the route to dest (after forwarding redirection), or null.
iface* ip_route_iface(ip_addr dest);
uint16_t route_mtu(ip_addr dest);
#endif

} // namespace drx
