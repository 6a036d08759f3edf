// UDP control blocks: one per local socket, received datagrams queued with
// their sender's socket address in front.
#pragma once
#include <cstdint>
#include "inet/ip_addr.h"
#include "inet/udp_hdr.h"

namespace drx {

struct pktbuf;
struct iface;


constexpr unsigned UDP_PREFIX = 6;   // sender address (4, host order) and port (2)

struct ucb {
    ucb* next = nullptr;
    ip_sockaddr local;
    void (*rcv_upcall)(iface* ifp, ucb* up, int count) = nullptr;
    pktbuf* rcv_queue = nullptr;
    uint16_t rcv_count = 0;
    int user = -1;                    // owning socket
};
extern ucb* ucb_list;

enum : int { udpInDatagrams = 1, udpNoPorts, udpInErrors, udpOutDatagrams, UDP_MIB_COUNT = 4 };
extern int32_t udp_mib[UDP_MIB_COUNT + 1];

// Why a control-block call failed: 1 in use, 2 no block, 4 no memory,
// 5 nothing queued, 7 not in the list.
extern int16_t conn_error;   // defined with TCP (tcp_subr.cpp)

ucb* udp_open(const ip_sockaddr* local, void (*rcv_upcall)(iface*, ucb*, int));
int udp_send(const ip_sockaddr* local, const ip_sockaddr* remote, uint8_t tos, uint8_t ttl,
             pktbuf* data, uint16_t length, uint16_t id, uint8_t df);
int udp_recv(ucb* up, ip_sockaddr* from, pktbuf** bpp);
int udp_delete(ucb* up);
ucb* udp_lookup(const ip_sockaddr* s);
uint16_t ucb_handle(const ucb* up);

} // namespace drx
