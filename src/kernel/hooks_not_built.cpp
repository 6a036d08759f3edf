// Weak stand-ins for the cross-subsystem calls of hooks.h.  Each does the
// harmless thing: frames for a missing protocol are dropped, start-up steps
// of a missing subsystem do nothing.
#include "kernel/hooks.h"
#include "kernel/pktbuf.h"
#include "sockets/lzw.h"

#define WEAK __attribute__((weak))

namespace drx {

WEAK void ip_init() {}
WEAK void mbox_update_indexes(int) {}
WEAK void mail_remove_stale_locks() {}
WEAK void mail_forward_kick() {}
WEAK void tcp_reset_all() {}
WEAK void trace_close_files() {}
WEAK void asy_tick() {}

WEAK int ip_route_datagram(iface*, pktbuf* bp, int) { pkt_free(bp); return -1; }
WEAK void eth_recv(iface*, pktbuf* bp) { pkt_free(bp); }
WEAK void ax_recv(iface*, pktbuf* bp) { pkt_free(bp); }
WEAK void kiss_recv(iface*, pktbuf* bp) { pkt_free(bp); }
WEAK void trace_frame(iface*, int, int, pktbuf*) {}

WEAK int ax_send(pktbuf* bp, iface*, ip_addr, int, int, int, int) { pkt_free(bp); return -1; }
WEAK int ax_output(iface*, const uint8_t*, const uint8_t*, uint16_t, pktbuf* bp) { pkt_free(bp); return -1; }
WEAK char* ax25_format_call(char* buf, const uint8_t*) { buf[0] = '\0'; return buf; }
WEAK int ax25_scan_call(uint8_t*, const char*) { return -1; }
WEAK int slip_send(pktbuf* bp, iface*, ip_addr, int, int, int, int) { pkt_free(bp); return -1; }
WEAK int enet_send(pktbuf* bp, iface*, ip_addr, int, int, int, int) { pkt_free(bp); return -1; }
WEAK int enet_output(iface*, const uint8_t*, const uint8_t*, uint16_t, pktbuf* bp) { pkt_free(bp); return -1; }
WEAK char* enet_format(char* buf, const uint8_t*) { buf[0] = '\0'; return buf; }

WEAK void tcp_params_init(iface*) {}
WEAK void ax25_params_init(iface*) {}
WEAK void ax25_params_free(iface*) {}
WEAK void ax25_route_drop_iface(iface*) {}
WEAK void arp_drop_iface(iface*) {}
WEAK void ip_route_drop_iface(iface*) {}

WEAK void tcp_reclaim(int) {}
WEAK void ip_reclaim(int) {}
WEAK void udp_reclaim(int) {}
WEAK void socket_reclaim(int) {}
WEAK void ax25_reclaim(int) {}

WEAK ip_addr ip_host_addr = 0;
WEAK ip_addr resolve(const char* name) { return inet_aton(name); }
WEAK ip_addr local_addr_for(ip_addr) { return ip_host_addr; }
WEAK int ip_route_add(ip_addr, int, ip_addr, iface*, int, int, int) { return -1; }
WEAK int ip_route_drop(ip_addr, int) { return -1; }
WEAK bool ip_route_through(ip_addr, int, const iface*) { return false; }

// Stream compression (sockets/lzw.h): without it no socket ever gets states.
WEAK int16_t lzw_default_bits = 9;
WEAK int16_t lzw_default_mode = 0;
WEAK int16_t lzw_trace = 0;
WEAK void lzw_init(int, int, int) {}
WEAK void lzw_encode(int, int) {}
WEAK void lzw_flush(int) {}
WEAK int lzw_decode(int) { return -1; }
WEAK void lzw_free(int) {}
WEAK long lzw_count(const lzw_state*) { return 0; }

WEAK int mbox_user_count() { return 0; }
WEAK int ftp_session_count() { return 0; }
WEAK int smtp_session_count() { return 0; }

} // namespace drx
