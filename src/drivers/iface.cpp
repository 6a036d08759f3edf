// The interface list, the interface type table, and the network input
// queue with its "network" process.  The commands are in iface_cmds.cpp.
#include "drivers/iface.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <strings.h>

#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "kernel/output.h"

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

namespace {

// The last frame of net_input_queue while the queue is not empty: a read of
// the Ethernet driver queues dozens of segments, and a walk of the queue for
// each would cost more than the segment.  Whoever empties the queue some
// other way (queue_free) leaves it null, and then the tail is not looked at.
pktbuf* net_input_tail = nullptr;

void net_input_append(pktbuf* bp) {
    int s = interrupts_off();
    bp->qnext = nullptr;
    if (net_input_queue) net_input_tail->qnext = bp;
    else net_input_queue = bp;
    net_input_tail = bp;
    interrupts_restore(s);
    proc_signal(&net_input_queue, 1);
}

} // namespace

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

void net_input_kick() { proc_signal(&net_input_queue, 1); }

int net_input_enqueue(iface* ifp, uint16_t type, pktbuf* bp) {
    if (!bp) return -1;
    bp = pkt_push(bp, NET_INPUT_HEADER);
    if (!bp) return -1;
    put_header(bp, ifp, type);
    net_input_append(bp);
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
    net_input_append(bp);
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
    unsigned since_flush = 0;
    for (;;) {
        ibuf_refill();
        // The replies that the frames of one burst call for go out together
        // once the burst is taken (or after a bounded number of frames, so
        // that a steady stream of input cannot hold them back).
        if (!net_input_queue || since_flush >= NET_INPUT_FLUSH_EVERY) {
            since_flush = 0;
            tcp_output_deferred();
        }
        int state = interrupts_off();
        if (!net_input_queue) {
            // Woken by input, or by output deferred to the end of a burst
            // that has none left (net_input_kick): both are looked at above.
            proc_wait(&net_input_queue);
            interrupts_restore(state);
            continue;
        }
        pktbuf* bp = queue_get(&net_input_queue);
        interrupts_restore(state);
        since_flush++;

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

} // namespace drx
