// Datagram sockets of the host, for links to other nodes across the
// Internet: UDP on a port, or raw IP of one protocol number.  Addresses are
// IPv4 in host order, as the node's own ip_addr.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace drx {

// A UDP socket bound to port (0: any) on every host address; the handle, or
// -1 with the reason in err.
int host_udp_open(uint16_t port, char* err, size_t errlen);
// A raw IPv4 socket for one protocol (needs CAP_NET_RAW); handle or -1.
int host_rawip_open(int protocol, char* err, size_t errlen);
// One datagram: its payload length (for raw IP, the IP header is removed),
// -1 when none waits, -2 on an error.  The sender's address and port (0 for
// raw IP) are returned.
long host_dgram_recv(int h, bool raw, void* buf, size_t n, uint32_t* from, uint16_t* from_port);
// 0, or -1 when the host could not send (no route, buffer full).
int host_dgram_send(int h, const void* buf, size_t n, uint32_t to, uint16_t to_port);
uint16_t host_dgram_port(int h);   // the local port a UDP socket is bound to
void host_dgram_close(int h);

} // namespace drx
