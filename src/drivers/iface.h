// Network interfaces: the record every driver fills in, the interface type
// table, and the network input queue read by the "network" process.
#pragma once
#include <cstdint>
#include <cstdio>

namespace drx {

struct pktbuf;
struct proc;
struct iface;
using ip_addr = uint32_t;   // as inet/ip_addr.h has it

// Type codes, also carried with every queued frame.
enum : uint16_t { CL_NONE = 0, CL_ETHERNET = 1, CL_SERIAL_LINE = 6, CL_AX25 = 9, CL_KISS = 10 };

// Flag bits of iface::flags.
enum : uint32_t {
    IF_VC_MODE = 0x0001, IF_AX_BCPORT = 0x0010, IF_MBOX_MPORT = 0x0020, IF_MBOX_HIDE = 0x0040,
    IF_AX_DIGIPEAT = 0x0080, IF_ARP_EAVES = 0x0100, IF_ARP_POLL = 0x0200, IF_AX_HPORT = 0x0400,
    IF_IP_HPORT = 0x0800, IF_MBOX_SECURE = 0x1000, IF_MBOX_NOAX25 = 0x2000,
    IF_MBOX_BBSONLY = 0x4000, IF_MBOX_USERSONLY = 0x8000,
    IF_AX25_DEFAULT_FLAGS = 0x0cb0
};

using if_send_fn = int (*)(pktbuf* dgram, iface* ifp, ip_addr gateway, int prec, int del, int tput, int rel);
using if_output_fn = int (*)(iface* ifp, const uint8_t* dest, const uint8_t* src, uint16_t type, pktbuf* bp);
using if_raw_fn = int (*)(iface* ifp, pktbuf* bp);
using if_ioctl_fn = int32_t (*)(iface* ifp, int code, int set, int32_t value);

// Codes of the interface parameters the serial driver itself answers (the
// "param" command; the status hook reports Down and Up with them too).
enum : int {
    PARAM_DTR = 8, PARAM_RTS = 9, PARAM_SPEED = 10,
    PARAM_DOWN = 129, PARAM_UP = 130, PARAM_BLIND = 131,
};
using if_status_fn = void (*)(iface* ifp, int code, int32_t value);
using if_stop_fn = int (*)(iface* ifp);
using if_show_fn = void (*)(iface* ifp);

struct iface_type {
    const char* name;
    if_send_fn send;
    if_output_fn output;
    char* (*format)(char* buf, const uint8_t* addr);
    int (*scan)(uint8_t* buf, const char* text);
    uint16_t type;
    uint16_t hwalen;
};
extern const iface_type iface_type_table[];
extern const int iface_type_count;

struct ax25_params;   // per-interface AX.25 parameters (AX.25)
struct tcp_params;    // per-interface TCP parameters (TCP)

struct iface {
    iface* next = nullptr;
    char* name = nullptr;
    char* description = nullptr;
    ip_addr addr = 0;
    ip_addr broadcast = 0;
    uint32_t netmask = 0;
    uint16_t mtu = 0;
    uint32_t flags = 0;
    uint16_t trace = 0;
    char* trace_file = nullptr;
    FILE* trace_stream = nullptr;      // null: the console
    iface* forw = nullptr;
    proc* rx_proc = nullptr;
    proc* tx_proc = nullptr;
    proc* supervisor_proc = nullptr;
    uint16_t dev = 0;
    if_ioctl_fn ioctl = nullptr;
    if_status_fn status_hook = nullptr;
    if_stop_fn stop = nullptr;
    uint8_t* hwaddr = nullptr;
    ax25_params* ax25 = nullptr;       // the design's ax25_params block
    tcp_params* tcp = nullptr;         // the design's tcp_params block
    uint16_t type = CL_NONE;
    uint16_t xdev = 0;
    uint16_t port = 0;
    const iface_type* itype = nullptr; // the design's iface_type
    if_send_fn send = nullptr;
    if_output_fn output = nullptr;
    if_raw_fn raw = nullptr;
    if_show_fn show = nullptr;
    uint32_t ip_sent = 0, raw_sent = 0, ip_recv = 0, raw_recv = 0;
    int32_t last_sent = 0, last_recv = 0;
    // The driver sends TCP datagrams marked PKT_CSUM_PARTIAL with their
    // checksum left to the host, which completes it.
    bool csum_offload = false;
};

extern iface* iface_list;
extern iface loopback_iface;
extern pktbuf* net_input_queue;

constexpr unsigned NET_INPUT_HEADER = 6;   // iface reference (4) + type code (2)
// Frames the network process takes at most before the output that their
// handlers deferred (tcp_output_deferred) goes out.
constexpr unsigned NET_INPUT_FLUSH_EVERY = 64;
// Whether more input waits in the network process's queue: a handler may
// leave the reply to a frame until the rest of the burst is taken.
inline bool net_input_waiting() { return net_input_queue != nullptr; }
// Has the network process look at deferred output even with no input.
void net_input_kick();

iface* iface_find(const char* name);
iface* iface_find_by_addr(ip_addr a);
int iface_set_encap(iface* ifp, const char* type_name);
int iface_detach(iface* ifp);
void iface_detach_all();
char* iface_proc_name(const iface* ifp, const char* suffix);   // heap text, caller frees
int mask_width(uint32_t mask);
int iface_discard(iface* ifp, pktbuf* bp);
int net_input_enqueue(iface* ifp, uint16_t type, pktbuf* bp);
// Interrupt-time form: builds the header and queues without yielding.
int net_input_enqueue_irq(iface* ifp, uint16_t type, pktbuf* bp);
void network_proc(int, void*, void*);   // the "network" process
// Pointer and type code of a queued frame's header (the pointer is stored
// in the 4 bytes the record reserves for it; on Linux an index is kept).
iface* iface_from_handle(uint32_t handle);
uint32_t iface_handle(const iface* ifp);

// Drivers and layers owned elsewhere that "attach" and "ifconfig" reach.
int attach_3c500(int argc, char** argv, void* p);   // "attach 3c500 ..." (Ethernet)
int cmd_etherstat(int argc, char** argv, void* p);  // "etherstat"
// The AX.25 part of an ifconfig display, after "Link addr %s": the BBS,
// Cdigi, Paclen and Irtt fields up to the line end, then the BCText line.
void ax25_ifconfig_show(const iface* ifp);
// The host's AX.25 callsign ("mycall") in its 7-byte address form, copied
// into new AX.25 interfaces; false while none is set.
bool ax25_mycall_bytes(uint8_t out[7]);

} // namespace drx
