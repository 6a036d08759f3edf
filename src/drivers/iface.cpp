// The interface list, the interface type table, "attach", "detach" and
// "ifconfig", and the network input queue with its "network" process.
#include "drivers/iface.h"
#include "ax25/axip.h"   // the AX.25-over-Internet rows of the attach table

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <strings.h>

#include "console/cmd.h"
#include "console/commands.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "sockets/socket.h"

namespace drx {

// Rows searched in this order by iface_set_encap's prefix match.
const iface_type iface_type_table[] = {
    {"None", nullptr, nullptr, nullptr, nullptr, CL_NONE, 0},
    {"AX25", ax_send, ax_output, ax25_format_call, ax25_scan_call, CL_AX25, 7},
    {"SLIP", slip_send, nullptr, nullptr, nullptr, CL_NONE, 0},
    {"Ethernet", enet_send, enet_output, enet_format, nullptr, CL_ETHERNET, 6},
};
const int iface_type_count = int(sizeof iface_type_table / sizeof iface_type_table[0]);

namespace {

char loopback_name[] = "loopback";

iface make_loopback() {
    iface lo;
    lo.name = loopback_name;
    lo.addr = 0x7f000001;
    lo.broadcast = 0xffffffff;
    lo.netmask = 0xffffffff;
    lo.mtu = 65535;
    lo.itype = &iface_type_table[0];
    return lo;
}

} // namespace

iface loopback_iface = make_loopback();
iface* iface_list = &loopback_iface;
pktbuf* net_input_queue = nullptr;

// ---------------------------------------------------------------------------
// Handles.  A queued frame carries its interface in 4 bytes; a pointer does
// not fit there on a 64-bit machine, so frames carry a handle instead.  Handles
// are never reused, so a frame still queued when its interface is detached
// (and whose memory may already hold a new record) finds no interface.

namespace {

struct handle_row {
    const iface* ifp;
    uint32_t handle;
};
constexpr int MAX_HANDLES = 256;
handle_row handles[MAX_HANDLES];
uint32_t next_handle = 1;

void handle_forget(const iface* ifp) {
    for (handle_row& h : handles) {
        if (h.ifp == ifp) h = handle_row{nullptr, 0};
    }
}

} // namespace

uint32_t iface_handle(const iface* ifp) {
    if (!ifp) return 0;
    handle_row* free_row = nullptr;
    for (handle_row& h : handles) {
        if (h.ifp == ifp) return h.handle;
        if (!h.ifp && !free_row) free_row = &h;
    }
    if (!free_row) return 0;   // cannot happen with the driver slot limits
    free_row->ifp = ifp;
    free_row->handle = next_handle++;
    if (next_handle == 0) next_handle = 1;
    return free_row->handle;
}

iface* iface_from_handle(uint32_t handle) {
    if (handle == 0) return nullptr;
    for (handle_row& h : handles) {
        if (h.handle == handle) return const_cast<iface*>(h.ifp);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The list and its operations.

iface* iface_find(const char* name) {
    if (!name) return nullptr;
    for (iface* ifp = iface_list; ifp; ifp = ifp->next) {
        if (ifp->name && strcasecmp(ifp->name, name) == 0) return ifp;
    }
    return nullptr;
}

iface* iface_find_by_addr(ip_addr a) {
    for (iface* ifp = iface_list; ifp; ifp = ifp->next) {
        if (ifp->addr == a) return ifp;
    }
    return nullptr;
}

int iface_set_encap(iface* ifp, const char* type_name) {
    if (type_name) {
        size_t len = std::strlen(type_name);
        const iface_type* row = nullptr;
        for (int i = 0; i < iface_type_count; i++) {
            if (strncasecmp(iface_type_table[i].name, type_name, len) == 0) {
                row = &iface_type_table[i];
                break;
            }
        }
        if (!row) return -1;
        ifp->itype = row;
        ifp->send = row->send;
        ifp->output = row->output;
        ifp->type = row->type;
    }
    tcp_params_init(ifp);   // creates the block when absent, else resets it
    if (ifp->type == CL_AX25) {
        if (!ifp->ax25) ax25_params_init(ifp);
        ifp->flags |= IF_AX25_DEFAULT_FLAGS;
    }
    return 0;
}

int iface_detach(iface* ifp) {
    if (!ifp || ifp == &loopback_iface) return -1;
    ax25_route_drop_iface(ifp);
    arp_drop_iface(ifp);
    ip_route_drop_iface(ifp);
    for (iface* o = iface_list; o; o = o->next) {
        if (o->forw == ifp) o->forw = nullptr;
    }
    if (ifp->stop) ifp->stop(ifp);
    // A driver's stop may itself detach interfaces (KISS sub-ports of a
    // serial line), so the list is walked again below, not remembered.
    for (proc** pp : {&ifp->rx_proc, &ifp->tx_proc, &ifp->supervisor_proc}) {
        proc* p = *pp;
        *pp = nullptr;
        if (p && p != current_proc) proc_kill(p);
    }
    mem_free(ifp->name);
    mem_free(ifp->hwaddr);
    mem_free(ifp->tcp);
    if (ifp->ax25) ax25_params_free(ifp);
    mem_free(ifp->description);
    mem_free(ifp->trace_file);
    if (ifp->trace_stream && ifp->trace_stream != stdout && ifp->trace_stream != stderr)
        std::fclose(ifp->trace_stream);
    for (iface** pp = &iface_list; *pp; pp = &(*pp)->next) {
        if (*pp == ifp) {
            *pp = ifp->next;
            break;
        }
    }
    handle_forget(ifp);
    mem_delete(ifp);
    return 0;
}

void iface_detach_all() {
    // Newest first: KISS sub-ports go before the serial line they ride on.
    while (iface_list && iface_list != &loopback_iface) {
        if (iface_detach(iface_list) != 0) break;
    }
}

char* iface_proc_name(const iface* ifp, const char* suffix) {
    size_t a = std::strlen(ifp->name), b = std::strlen(suffix);
    char* s = static_cast<char*>(mem_alloc(a + b + 1));
    if (!s) return nullptr;
    std::memcpy(s, ifp->name, a);
    std::memcpy(s + a, suffix, b + 1);
    return s;
}

int mask_width(uint32_t mask) {
    int n = 0;
    while (n < 32 && (mask & (0x80000000u >> n))) n++;
    return n;
}

int iface_discard(iface*, pktbuf* bp) {
    pkt_free(bp);
    return 0;
}

// ---------------------------------------------------------------------------
// Network input.

namespace {

void put_header(pktbuf* bp, iface* ifp, uint16_t type) {
    uint8_t* p = put32(bp->data, iface_handle(ifp));
    put16(p, type);
}

} // namespace

int net_input_enqueue(iface* ifp, uint16_t type, pktbuf* bp) {
    if (!bp) return -1;
    bp = pkt_push(bp, NET_INPUT_HEADER);
    if (!bp) return -1;
    put_header(bp, ifp, type);
    queue_put(&net_input_queue, bp);
    proc_yield();
    return 0;
}

int net_input_enqueue_irq(iface* ifp, uint16_t type, pktbuf* bp) {
    if (!bp) return -1;
    // pkt_push would wait for memory when the head room is missing; an
    // interrupt handler may only take a pool buffer.
    if (bp->ref_count == 1 && !bp->shared_with && bp->data - bp->area() >= int(NET_INPUT_HEADER)) {
        bp->data -= NET_INPUT_HEADER;
        bp->length += NET_INPUT_HEADER;
    } else {
        pktbuf* h = pktbuf_alloc(NET_INPUT_HEADER);
        if (!h) return -1;
        h->length = NET_INPUT_HEADER;
        h->next = bp;
        bp = h;
    }
    put_header(bp, ifp, type);
    queue_put(&net_input_queue, bp);
    return 0;
}

namespace {

void to_ip(iface* ifp, pktbuf* bp) { ip_route_datagram(ifp, bp, 0); }

struct input_row {
    uint16_t type;
    void (*receive)(iface* ifp, pktbuf* bp);
};
constexpr input_row input_table[] = {
    {CL_NONE, to_ip},
    {CL_SERIAL_LINE, to_ip},
    {CL_ETHERNET, eth_recv},
    {CL_AX25, ax_recv},
    {CL_KISS, kiss_recv},
};

} // namespace

void network_proc(int, void*, void*) {
    if (!loopback_iface.tcp) tcp_params_init(&loopback_iface);
    for (;;) {
        ibuf_refill();
        int state = interrupts_off();
        while (!net_input_queue) proc_wait(&net_input_queue);
        pktbuf* bp = queue_get(&net_input_queue);
        interrupts_restore(state);

        uint8_t hdr[NET_INPUT_HEADER];
        if (pkt_pull(&bp, hdr, NET_INPUT_HEADER) != NET_INPUT_HEADER) {
            pkt_free(bp);
            continue;
        }
        uint32_t handle = get32(hdr);
        uint16_t type = get16(hdr + 4);
        iface* ifp = iface_from_handle(handle);
        if (handle != 0 && !ifp) {
            pkt_free(bp);   // its interface was detached while it waited
            continue;
        }
        if (ifp) {
            ifp->raw_recv++;
            ifp->last_recv = int32_t(sec_clock());
        }
        trace_frame(ifp, TRACE_IN, type, bp);
        bool handled = false;
        for (const input_row& r : input_table) {
            if (r.type == type) {
                r.receive(ifp, bp);
                handled = true;
                break;
            }
        }
        if (!handled) pkt_free(bp);
        proc_yield();
    }
}

// ---------------------------------------------------------------------------
// Commands.

// Declared with the drivers that own them.
int asy_attach(int argc, char** argv, void* p);
int kiss_attach(int argc, char** argv, void* p);

namespace {

constexpr cmd_entry attach_cmds[] = {
    {"3c500", attach_3c500, 0, 7, "attach 3c500 <address> <vector> arpa <label> <buffers> <mtu> [ip_addr]"},
    {"asy", asy_attach, 0, 8,
     "attach asy <address> <vector> slip|ax25 <label> <buffers> <mtu> <speed> [options]"},
    {"axip", attach_axip, 0, 3, "attach axip <label> <mtu>"},
    {"axudp", attach_axudp, 0, 4, "attach axudp <label> <local-port> <mtu>"},
    {"kiss", kiss_attach, 0, 4, "attach kiss <asy_interface_label> <port> <label> [mtu]"},
    {nullptr, nullptr, 0, 0, nullptr},
};

int unknown_iface(const char* name) {
    out_printf("Interface \"%s\" unknown\n", name);
    return 1;
}

// One interface as "ifconfig" shows it; -1 when the reader went away.
int show_iface(iface* ifp) {
    if (out_printf("%-8s IP addr %s MTU %u Link encap ", ifp->name, inet_ntoa(ifp->addr), ifp->mtu) < 0)
        return -1;
    if (!ifp->itype) {
        if (out_printf("not set\n") < 0) return -1;
    } else {
        if (out_printf("%s\n", ifp->itype->name) < 0) return -1;
        if (ifp->itype->format && ifp->hwaddr) {
            char buf[64];
            buf[0] = '\0';
            if (out_printf("         Link addr %s", ifp->itype->format(buf, ifp->hwaddr)) < 0) return -1;
            if (ifp->itype->type == CL_AX25)
                ax25_ifconfig_show(ifp);
            else if (out_printf("\n") < 0)
                return -1;
        }
    }
    char bcast[20];
    std::strncpy(bcast, inet_ntoa(ifp->broadcast), sizeof bcast - 1);
    bcast[sizeof bcast - 1] = '\0';
    if (out_printf("         flags 0x%lx trace 0x%x netmask 0x%08lx broadcast %s\n", (unsigned long)ifp->flags,
                   ifp->trace, (unsigned long)ifp->netmask, bcast) < 0)
        return -1;
    if (ifp->forw && out_printf("         output forward to %s\n", ifp->forw->name) < 0) return -1;
    int32_t now = int32_t(sec_clock());
    if (out_printf("         sent: ip %lu tot %lu idle %s\n", (unsigned long)ifp->ip_sent,
                   (unsigned long)ifp->raw_sent, format_duration(now - ifp->last_sent)) < 0)
        return -1;
    if (out_printf("         recv: ip %lu tot %lu idle %s\n", (unsigned long)ifp->ip_recv,
                   (unsigned long)ifp->raw_recv, format_duration(now - ifp->last_recv)) < 0)
        return -1;
    if (ifp->description && out_printf("         descr: %s", ifp->description) < 0) return -1;
    return 0;
}

iface* ctx(void* p) { return static_cast<iface*>(p); }

int if_ipaddress(int, char** argv, void* p) {
    iface* ifp = ctx(p);
    if (ifp == &loopback_iface) {
        out_printf("Cannot change IP address !\n");
        return 0;
    }
    ifp->addr = resolve(argv[1]);
    return 0;
}

int if_linkaddress(int, char** argv, void* p) {
    iface* ifp = ctx(p);
    if (!ifp->itype || !ifp->itype->scan || ifp->itype->hwalen == 0) {
        out_printf("Can't set link address\n");
        return 1;
    }
    uint8_t* a = static_cast<uint8_t*>(mem_calloc(1, ifp->itype->hwalen));
    if (!a) return 1;
    // A text the type cannot read keeps the old address instead of
    // leaving a half-filled one in place.
    if (ifp->itype->scan(a, argv[1]) != 0) {
        mem_free(a);
        out_printf("Bad link address %s\n", argv[1]);
        return 1;
    }
    mem_free(ifp->hwaddr);
    ifp->hwaddr = a;
    return 0;
}

int if_broadcast(int, char** argv, void* p) {
    iface* ifp = ctx(p);
    if (ip_route_through(ifp->broadcast, 32, ifp)) ip_route_drop(ifp->broadcast, 32);
    ifp->broadcast = resolve(argv[1]);
    ip_route_add(ifp->broadcast, 32, 0, ifp, 1, 0, 1);
    return 0;
}

int if_netmask(int, char** argv, void* p) {
    iface* ifp = ctx(p);
    uint32_t old_mask = ifp->netmask;
    int old_bits = mask_width(old_mask);
    // Only this interface's own network route goes: another interface may
    // carry a route to the same prefix.
    if (ip_route_through(ifp->addr & old_mask, old_bits, ifp)) ip_route_drop(ifp->addr & old_mask, old_bits);
    ifp->netmask = uint32_t(hex_to_long(argv[1]));
    ip_route_add(ifp->addr & ifp->netmask, mask_width(ifp->netmask), 0, ifp, 0, 0, 0);
    return 0;
}

int if_mtu(int, char** argv, void* p) {
    char* end = nullptr;
    unsigned long v = std::strtoul(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || v == 0 || v > 65535) {
        out_printf("mtu must be 1..65535\n");
        return 1;
    }
    ctx(p)->mtu = uint16_t(v);
    return 0;
}

int if_forward(int, char** argv, void* p) {
    iface* ifp = ctx(p);
    iface* to = iface_find(argv[1]);
    ifp->forw = to == ifp ? nullptr : to;
    return 0;
}

int if_description(int, char** argv, void* p) {
    iface* ifp = ctx(p);
    if (ifp == &loopback_iface) return 0;
    mem_free(ifp->description);
    ifp->description = nullptr;
    size_t n = std::strlen(argv[1]);
    if (n == 0) return 0;
    char* d = static_cast<char*>(mem_alloc(n + 2));
    if (!d) return 1;
    std::memcpy(d, argv[1], n);
    d[n] = '\n';
    d[n + 1] = '\0';
    ifp->description = d;
    return 0;
}

int if_encapsulation(int, char** argv, void* p) {
    if (iface_set_encap(ctx(p), argv[1]) != 0) {
        out_printf("Encapsulation mode '%s' unknown\n", argv[1]);
        return 1;
    }
    return 0;
}

constexpr cmd_entry ifconfig_cmds[] = {
    {"ax25", cmd_ifconfig_ax25, 0, 0, nullptr},
    {"broadcast", if_broadcast, 0, 2, "ifconfig <interface> broadcast <address>"},
    {"description", if_description, 0, 2, "ifconfig <interface> description <text>"},
    {"encapsulation", if_encapsulation, 0, 2, "ifconfig <interface> encapsulation <type>"},
    {"forward", if_forward, 0, 2, "ifconfig <interface> forward <interface>"},
    {"ipaddress", if_ipaddress, 0, 2, "ifconfig <interface> ipaddress <address>"},
    {"linkaddress", if_linkaddress, 0, 2, "ifconfig <interface> linkaddress <address>"},
    {"mtu", if_mtu, 0, 2, "ifconfig <interface> mtu <bytes>"},
    {"netmask", if_netmask, 0, 2, "ifconfig <interface> netmask <hex mask>"},
    {"tcp", cmd_ifconfig_tcp, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int cmd_attach(int argc, char** argv, void* p) { return subcmd_dispatch(attach_cmds, argc, argv, p); }

int cmd_detach(int, char** argv, void*) {
    iface* ifp = iface_find(argv[1]);
    if (!ifp) return unknown_iface(argv[1]);
    if (iface_detach(ifp) != 0) out_printf("Can't detach loopback or encap interface\n");
    return 0;
}

int cmd_ifconfig(int argc, char** argv, void*) {
    if (argc < 2) {
        for (iface* ifp = iface_list; ifp; ifp = ifp->next) {
            if (show_iface(ifp) < 0) break;
        }
        return 0;
    }
    iface* ifp = iface_find(argv[1]);
    if (!ifp) return unknown_iface(argv[1]);
    if (argc == 2) {
        if (show_iface(ifp) == 0 && ifp->show) ifp->show(ifp);
        return 0;
    }
    return subcmd_dispatch(ifconfig_cmds, argc - 1, argv + 1, ifp);
}

} // namespace drx
