// Calls that cross from one always-built subsystem into another, declared
// in one place for the start-up, network-input and interface-table code that
// ties them together.  Every one has exactly one definition in its owner.
// Upcalls to services that may not be built go through kernel/services.h.
#pragma once
#include <cstdint>

namespace drx {

struct iface;
struct pktbuf;
using ip_addr = uint32_t;   // as inet/ip_addr.h has it

// Start-up and shutdown.
void ip_init();                                  // IP tables, before the platform starts
void mail_remove_stale_locks();                  // delete *.lck in Mailspool
void tcp_reset_all();                            // exit: reset every TCP connection
void trace_close_files();                        // exit: close trace files
void asy_tick();                                 // serial driver's per-tick check
bool asy_tick_wanted();                          // would asy_tick have anything to do?

// Network input dispatch (the "network" process).
int ip_route_datagram(iface* ifp, pktbuf* bp, int was_broadcast);
void eth_recv(iface* ifp, pktbuf* bp);
void ax_recv(iface* ifp, pktbuf* bp);
void kiss_recv(iface* ifp, pktbuf* bp);
void trace_frame(iface* ifp, int direction, int type, pktbuf* bp);
void tcp_output_deferred();                      // input queue empty: the TCP output left for it
enum : int { TRACE_IN = 0x0010, TRACE_OUT = 0x0001 };

// Interface type table operations.
int ax_send(pktbuf* dgram, iface* ifp, ip_addr gateway, int prec, int del, int tput, int rel);
int ax_output(iface* ifp, const uint8_t* dest, const uint8_t* src, uint16_t pid, pktbuf* bp);
char* ax25_format_call(char* buf, const uint8_t* addr);
int ax25_scan_call(uint8_t* buf, const char* text);
int slip_send(pktbuf* dgram, iface* ifp, ip_addr gateway, int prec, int del, int tput, int rel);
int enet_send(pktbuf* dgram, iface* ifp, ip_addr gateway, int prec, int del, int tput, int rel);
int enet_output(iface* ifp, const uint8_t* dest, const uint8_t* src, uint16_t type, pktbuf* bp);
char* enet_format(char* buf, const uint8_t* addr);

// Per-interface parameter blocks made by iface_set_encap.
void tcp_params_init(iface* ifp);                // create or reset ifp->tcp
void ax25_params_init(iface* ifp);               // create ifp->ax25 from the defaults
void ax25_params_free(iface* ifp);
void ax25_route_drop_iface(iface* ifp);          // detach: AX.25 routes through ifp
void arp_drop_iface(iface* ifp);                 // detach: ARP entries of ifp
void ip_route_drop_iface(iface* ifp);            // detach: IP routes through ifp
int cmd_ifconfig_ax25(int argc, char** argv, void* p);   // "ifconfig <if> ax25 ..."
int cmd_ifconfig_tcp(int argc, char** argv, void* p);    // "ifconfig <if> tcp ..."

// Memory reclaim, called by "gcollect" in this order.
void tcp_reclaim(int red);
void ip_reclaim(int red);
void udp_reclaim(int red);
void socket_reclaim(int red);
void ax25_reclaim(int red);

// ARP, for the Ethernet driver.
uint8_t* arp_resolve(iface* ifp, int hardware, ip_addr target, pktbuf* dgram);
void arp_input(iface* ifp, pktbuf* bp);

// Host addresses and names.
extern ip_addr ip_host_addr;                     // the host's IP address (ip address command)
ip_addr resolve(const char* name);               // host name or dotted quad; 0 when unknown
ip_addr local_addr_for(ip_addr dest);
int ip_route_add(ip_addr target, int bits, ip_addr gateway, iface* ifp, int metric, int lifetime, int priv);
int ip_route_drop(ip_addr target, int bits);
bool ip_route_through(ip_addr target, int bits, const iface* ifp);


} // namespace drx
