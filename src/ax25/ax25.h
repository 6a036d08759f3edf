// The AX.25 subsystem as the rest of drx sees it: host callsigns, the
// per-interface parameters, frame receive and send, the route table, the
// heard lists, beacons, and the connection interface used by the socket
// layer and by IP.
#pragma once
#include <cstdint>

#include "ax25/ax25_addr.h"
#include "ax25/lapb.h"
#include "kernel/timer.h"

namespace drx {

struct iface;
struct pktbuf;

// Per-interface parameters, filled from the globals when an interface is
// bound to the AX25 type.
enum : uint16_t { TIMER_EXPONENTIAL = 0, TIMER_LINEAR = 1, TIMER_ORIGINAL = 2 };

struct ax25_params {
    uint16_t paclen = 256;
    uint16_t timertype = TIMER_EXPONENTIAL;
    int32_t irtt = 5000;        // ms
    uint16_t version = 2;
    int32_t t3 = 0;             // ms, 0 no idle polling
    int32_t t4 = 300;           // seconds
    uint16_t retry = 10;
    uint16_t maxframe = 1;
    uint16_t pthresh = 128;
    uint16_t window = 2048;
    int32_t blimit = 30;
    int32_t maxwait = 0;        // ms, 0 no cap
    char* bctext = nullptr;     // owned
    ax25_addr cdigi{};          // blank: no cross-band digipeating
    ax25_addr bbscall{};
};

// Global defaults copied into each new interface's ax25_params.
extern ax25_params ax25_defaults;
extern ax25_addr ax25_mycall, ax25_alias, ax25_bbscall;
constexpr int16_t AX25_MAX_HEARD_DEFAULT = 200;
extern int16_t ax25_max_heard;   // "hsize": entries per heard list, 0 = no limit
extern int16_t ax25_heard_filter;
extern char* ax25_bc_text;
extern timer ax25_bc_timer;

// Receive and send (the "AX25" interface type's operations are the hooks
// ax_recv, ax_send and ax_output).
void ax25_receive(iface* ifp, pktbuf* bp);
int ax25_output(iface* ifp, const uint8_t* dest, const uint8_t* src, uint16_t pid, pktbuf* bp);
int ax25_send_frame(iface* ifp, const ax25_addr* dest, const ax25_addr* source, int cmdrsp,
                    uint8_t control, pktbuf* data);
// The protocol-identifier dispatch, also used by LAPB for connected data.
void ax25_pid_dispatch(iface* ifp, axb* b, const ax25_addr* src, const ax25_addr* dst,
                       int pid, pktbuf* data, int multicast);

// Where datagrams with identifier 0xCC go (IP input; replaceable for
// tests), and what was dropped while IP or ARP are not there.
extern int (*ax25_ip_input)(iface* ifp, pktbuf* bp, int was_broadcast);
extern uint32_t ax25_ip_dropped, ax25_arp_dropped;

// ARP input for AX.25 frames with identifier 0xCD; IP defines it.
void arp_input(iface* ifp, pktbuf* bp);

// The socket layer's AX.25 upcalls, given to every block an incoming frame
// creates; the socket layer defines them.
void s_arcall(axb* b, int count);
void s_atcall(axb* b, int room);
void s_ascall(axb* b, lapb_state old_state, lapb_state new_state);

// Route table.
enum : uint8_t { AX_ROUTE_LOCAL = 1, AX_ROUTE_AUTO = 2 };
enum : uint8_t { AX_MODE_DEFAULT = 0, AX_MODE_VC = 1, AX_MODE_DG = 2 };
struct ax25_route {
    ax25_route* next = nullptr;
    ax25_addr target;
    iface* ifp = nullptr;
    ax25_addr digis[MAXDIGIS];
    uint16_t ndigis = 0;
    uint8_t type = AX_ROUTE_AUTO;
    uint8_t mode = AX_MODE_DEFAULT;
};
extern ax25_route* ax25_routes;
ax25_route* ax25_route_find(const ax25_addr* target, const iface* ifp);
ax25_route* ax25_route_add(const ax25_addr* target, int type, const ax25_addr* digis, int count, iface* ifp);
int ax25_route_drop(const ax25_addr* target, const iface* ifp);
void ax25_route_drop_auto(const ax25_addr* target, const iface* ifp);

// Heard lists.
struct ax25_heard_entry {
    ax25_heard_entry* next = nullptr;
    ax25_addr addr;
    iface* ifp = nullptr;
    int32_t time = 0;
    uint32_t count = 0;
};
extern ax25_heard_entry* ax25_heard_src;
extern ax25_heard_entry* ax25_heard_dst;
void ax25_log_source(iface* ifp, const ax25_addr* addr);
void ax25_log_dest(iface* ifp, const ax25_addr* addr);
void ax25_heard_flush();

int ax25_beacon(iface* ifp);
void ax25_bc_timer_expired(void* arg);

// Connection interface.
enum : int { AX_PASSIVE = 0, AX_ACTIVE = 1, AX_SERVER = 2 };
axb* ax25_open(iface* ifp, const ax25_addr* local, const ax25_addr* remote, int mode, uint16_t window,
               ax_recv_upcall r, ax_xmit_upcall t, ax_state_upcall s, int user);
int ax25_send(axb* b, pktbuf* bp, int pid);
pktbuf* ax25_recv(axb* b, unsigned count);
void ax25_close(axb* b);
int ax25_reset(axb* b);
int ax25_kick(axb* b);

// Everything AX.25 holds on an interface that is going away.
void ax25_iface_gone(iface* ifp);

int cmd_ax25(int argc, char** argv, void* p);   // "ax25 ..." (ax25_cmds.cpp)

} // namespace drx
