// The IPv4 layer: datagram input and routing, local delivery, forwarding and
// fragmentation, reassembly, the route table, hosts heard and raw endpoints.
// Everything here runs without waiting, in the network process or in the
// process of a sender.
#pragma once
#include <cstdint>
#include "inet/ip_addr.h"
#include "inet/ip_hdr.h"
#include "kernel/timer.h"

namespace drx {

struct iface;
struct pktbuf;

// MIB-II IP counters, numbered 1..19 as "ip status" shows them.
enum : int {
    ipForwarding = 1, ipDefaultTTL, ipInReceives, ipInHdrErrors, ipInAddrErrors,
    ipForwDatagrams, ipInUnknownProtos, ipInDiscards, ipInDelivers, ipOutRequests,
    ipOutDiscards, ipOutNoRoutes, ipReasmTimeout, ipReasmReqds, ipReasmOKs, ipReasmFails,
    ipFragOKs, ipFragFails, ipFragCreates, IP_MIB_COUNT = ipFragCreates
};
extern int32_t ip_mib[IP_MIB_COUNT + 1];          // index 0 unused
extern const char* const ip_mib_names[IP_MIB_COUNT + 1];

extern uint16_t ip_id_counter;
extern int16_t route_sort_flag;                    // "Route Sort flag"
extern int16_t ip_max_heard;                       // "Max ip-heard"
extern int16_t quench_flag;                        // "Mem Low Source Quench"
extern int16_t timeexceed_flag;                    // "Ttl time exceed reply"

// Bound on the memory held by datagrams under reassembly, so that a flood of
// fragment trains that never complete cannot exhaust the heap before their
// timers run out.  The least recently used trains are given up first.  What
// is counted is what is held: buffers whole (not only their data) and the
// records, since a 1-byte fragment may sit in a 2 KB receive buffer.
extern uint32_t reasm_max_bytes;
extern uint32_t reasm_bytes;                       // held now

// Sends a datagram originated here: builds the header and puts it on the
// network input queue, from where routing takes it.  0, or -1 (data freed).
int ip_send_datagram(ip_addr source, ip_addr dest, uint8_t protocol, uint8_t tos, uint8_t ttl,
                     pktbuf* data, uint16_t length, uint16_t id, uint8_t df);
int ip_deliver(iface* ifp, ip_header* ip, pktbuf* data, int was_broadcast);

// The header in front of the data (freed on failure, then null).
pktbuf* ip_header_put(const ip_header* ip, pktbuf* data, bool keep_checksum);
// Parses the header at the front of the chain without consuming it.
int ip_header_get(ip_header* ip, const pktbuf* bp);

// Route table.
constexpr uint16_t RT_PRIVATE = 0x0001;
struct route_entry {
    route_entry* prev = nullptr;
    route_entry* next = nullptr;
    ip_addr target = 0;
    uint16_t bits = 0;
    ip_addr gateway = 0;
    uint32_t metric = 0;
    iface* ifp = nullptr;
    uint16_t flags = 0;
    timer t;
    uint32_t uses = 0;
};
constexpr int ROUTE_HASH = 7;
extern route_entry* route_table[32][ROUTE_HASH];   // row = bits - 1
extern route_entry default_route;                  // present when ifp is set
int route_hash(ip_addr a);
route_entry* route_add(ip_addr target, unsigned bits, ip_addr gateway, iface* ifp,
                       uint32_t metric, uint32_t lifetime_s, int priv);
int route_drop(ip_addr target, unsigned bits);
route_entry* route_find(ip_addr dest);
route_entry* route_find_exact(ip_addr target, unsigned bits);
unsigned route_mtu(ip_addr dest);
bool is_my_addr(ip_addr a);

// Hosts heard.
struct ip_heard_entry {
    ip_heard_entry* next = nullptr;
    ip_addr addr = 0;
    iface* ifp = nullptr;
    uint32_t count = 0;
    uint32_t time = 0;
};
extern ip_heard_entry* ip_heard_list;
void ip_heard_log(ip_addr a, iface* ifp);

// Raw IP endpoints (raw sockets): every local datagram of the protocol is
// copied to them with its IP header in front.
struct raw_ip_endpoint {
    raw_ip_endpoint* next = nullptr;
    pktbuf* rcvq = nullptr;
    void (*upcall)(raw_ip_endpoint* rp) = nullptr;
    uint16_t protocol = 0;
    int user = -1;             // owning socket
    unsigned rcvcnt = 0;
};
raw_ip_endpoint* raw_ip_open(uint16_t protocol, void (*upcall)(raw_ip_endpoint*));
void raw_ip_close(raw_ip_endpoint* rp);

// Reassembly, exposed for "ip status" and the tests.
struct frag_entry {
    frag_entry* prev = nullptr;
    frag_entry* next = nullptr;
    pktbuf* buf = nullptr;
    uint16_t offset = 0;
    uint16_t last = 0;
    uint32_t cost = 0;         // memory held: this record and its buffers
};
struct reasm_entry {
    reasm_entry* next = nullptr;
    timer t;
    frag_entry* fraglist = nullptr;
    uint16_t length = 0;
    ip_addr source = 0, dest = 0;
    uint16_t id = 0;
    uint8_t protocol = 0;
    uint32_t held = 0;         // memory held: this record and its runs
};
extern reasm_entry* reasm_list;
pktbuf* ip_reassemble(ip_header* ip, pktbuf* data);
void reasm_discard(reasm_entry* rp);

// Transport inputs named by the IP protocol table.  TCP's lives with TCP
// (a stand-in drops the datagram until it is built).
using ip_input_fn = void (*)(iface* ifp, ip_header* ip, pktbuf* bp, int was_broadcast);
void tcp_input(iface* ifp, ip_header* ip, pktbuf* bp, int was_broadcast);
void udp_input(iface* ifp, ip_header* ip, pktbuf* bp, int was_broadcast);
void icmp_input(iface* ifp, ip_header* ip, pktbuf* bp, int was_broadcast);

// Tests and start-up: empty every table.
void ip_reset_tables();

} // namespace drx
