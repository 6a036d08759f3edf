// AX.25 frame routing: every received frame is decoded here, logged in the
// heard lists, then digipeated, handed to IP/ARP/text by protocol
// identifier, or given to the link of its connection.  The send side builds
// headers with the digipeater path of the route table.
#include <cstring>

#include "ax25/ax25.h"
#include "drivers/iface.h"
#include "inet/ip.h"
#include "inet/arp.h"
#include "inet/ip_hdr.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/timer.h"


namespace drx {

ax25_addr ax25_mycall, ax25_alias, ax25_bbscall;
// A station list that anyone on the channel can grow by sending frames
// from made-up callsigns must be bounded by default: 200 stations per list
// is more than a busy port hears in a day.  0 still means no limit.
int16_t ax25_max_heard = AX25_MAX_HEARD_DEFAULT;
int16_t ax25_heard_filter = 0;
char* ax25_bc_text = nullptr;
timer ax25_bc_timer;
ax25_route* ax25_routes = nullptr;
ax25_heard_entry* ax25_heard_src = nullptr;
ax25_heard_entry* ax25_heard_dst = nullptr;
static int heard_src_count = 0, heard_dst_count = 0;

// Frames the network layers above could not take yet (IP or ARP missing).
uint32_t ax25_ip_dropped = 0, ax25_arp_dropped = 0;
int (*ax25_ip_input)(iface*, pktbuf*, int) = ip_route_datagram;


namespace {

const ax25_addr* hwaddr_of(const iface* ifp) {
    return ifp && ifp->hwaddr ? reinterpret_cast<const ax25_addr*>(ifp->hwaddr) : nullptr;
}

bool is_hwaddr(const iface* ifp, const ax25_addr& a) {
    const ax25_addr* hw = hwaddr_of(ifp);
    return hw && ax25_addr_equal(*hw, a);
}

const ax25_addr* bbscall_of(const iface* ifp) {
    return ifp && ifp->ax25 ? &ifp->ax25->bbscall : &ax25_bbscall;
}

bool has_cdigi(const iface* ifp) { return ifp && ifp->ax25 && !ax25_is_blank(ifp->ax25->cdigi); }

// Protocol handlers, by identifier.
void pid_ip(iface* ifp, axb*, const ax25_addr*, const ax25_addr*, pktbuf* bp, int mcast) {
    if (ax25_ip_input(ifp, bp, mcast) < 0) ax25_ip_dropped++;
}
void pid_arp(iface* ifp, axb*, const ax25_addr*, const ax25_addr*, pktbuf* bp, int) {
    arp_input(ifp, bp);
}
void pid_text(iface*, axb* b, const ax25_addr*, const ax25_addr*, pktbuf* bp, int) {
    if (b == nullptr) {
        pkt_free(bp);
        return;
    }
    pkt_append(&b->recv_queue, bp);
    if (b->recv_upcall) b->recv_upcall(b, int(axb_recv_bytes(b)));
}

using pid_handler = void (*)(iface*, axb*, const ax25_addr*, const ax25_addr*, pktbuf*, int);
struct pid_row {
    int pid;
    pid_handler handler;
};
constexpr pid_row ax25_pid_table[] = {
    {PID_IP, pid_ip},
    {PID_ARP, pid_arp},
    {PID_NO_L3, pid_text},
};

void heard_log(ax25_heard_entry** list, int* count, iface* ifp, const ax25_addr* addr) {
    if (!(ifp->flags & IF_AX_HPORT)) return;
    for (int i = 0; i < 6; i++) {
        char c = char(addr->b[i] >> 1);
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ')) return;
    }
    ax25_heard_entry* e = nullptr;
    for (ax25_heard_entry **pp = list; *pp; pp = &(*pp)->next) {
        if ((*pp)->ifp == ifp && ax25_addr_equal((*pp)->addr, *addr)) {
            e = *pp;
            *pp = e->next;
            break;
        }
    }
    if (e == nullptr) {
        if (ax25_max_heard != 0 && *count >= ax25_max_heard && *list) {
            // Reuse the least recently heard entry so the list never grows.
            ax25_heard_entry** pp = list;
            while ((*pp)->next) pp = &(*pp)->next;
            e = *pp;
            *pp = nullptr;
            e->count = 0;
        } else {
            e = mem_new<ax25_heard_entry>();
            if (e == nullptr) return;
            (*count)++;
        }
        e->addr = *addr;
        e->addr.b[6] &= AX_SSID;
        e->addr.b[6] |= AX_RESERVED;
        e->ifp = ifp;
    }
    e->next = *list;
    *list = e;
    e->count++;
    e->time = int32_t(sec_clock());
}

void heard_drop_iface(ax25_heard_entry** list, int* count, const iface* ifp) {
    for (ax25_heard_entry** pp = list; *pp;) {
        if ((*pp)->ifp == ifp) {
            ax25_heard_entry* e = *pp;
            *pp = e->next;
            mem_delete(e);
            (*count)--;
        } else {
            pp = &(*pp)->next;
        }
    }
}

int raw_send(iface* ifp, pktbuf* bp) {
    if (ifp->raw == nullptr) {
        pkt_free(bp);
        return -1;
    }
    return ifp->raw(ifp, bp);   // the driver counts raw_sent
}

} // namespace

void ax25_pid_dispatch(iface* ifp, axb* b, const ax25_addr* src, const ax25_addr* dst, int pid,
                       pktbuf* data, int multicast) {
    for (const pid_row& r : ax25_pid_table) {
        if (r.pid == pid) {
            r.handler(ifp, b, src, dst, data, multicast);
            return;
        }
    }
    pkt_free(data);
}

void ax25_log_source(iface* ifp, const ax25_addr* addr) {
    if (ax25_heard_filter & 1) return;
    heard_log(&ax25_heard_src, &heard_src_count, ifp, addr);
}
void ax25_log_dest(iface* ifp, const ax25_addr* addr) {
    if (ax25_heard_filter & 2) return;
    heard_log(&ax25_heard_dst, &heard_dst_count, ifp, addr);
}

void ax25_heard_flush() {
    for (ax25_heard_entry** list : {&ax25_heard_src, &ax25_heard_dst}) {
        while (*list) {
            ax25_heard_entry* e = *list;
            *list = e->next;
            mem_delete(e);
        }
    }
    heard_src_count = heard_dst_count = 0;
}

// --- receive ----------------------------------------------------------------

void ax_recv(iface* ifp, pktbuf* bp) { ax25_receive(ifp, bp); }

void ax25_receive(iface* ifp, pktbuf* bp) {
    ax25_header hdr;
    if (ifp == nullptr || ax25_header_get(&hdr, &bp) < 0) {
        pkt_free(bp);
        return;
    }

    // IP hosts heard on this port: the source of any IP datagram carried.
    if (ifp->flags & IF_IP_HPORT) {
        uint8_t buf[2 + IPLEN + IP_MAXOPT];
        unsigned n = pkt_peek(bp, 0, buf, sizeof buf);
        ip_header ih;
        if (n > 2 && buf[1] == PID_IP && (ax25_is_i(buf[0]) || (buf[0] & ~AX_PF) == AX_UI) &&
            ip_hdr_parse(std::span<const uint8_t>(buf + 2, n - 2), &ih) > 0 && ih.version == 4)
            ip_heard_log(ih.source, ifp);
    }

    const ax25_addr* heard = hdr.nextdigi > 0 ? &hdr.digis[hdr.nextdigi - 1] : &hdr.source;
    bool digis_remain = hdr.nextdigi < hdr.ndigis;
    ax25_addr* hop = digis_remain ? &hdr.digis[hdr.nextdigi] : &hdr.dest;

    // Is the next digipeater one of ours, perhaps on another band?
    iface* out_if = nullptr;
    bool cross = false;
    if (digis_remain && !is_hwaddr(ifp, *hop)) {
        for (iface* x = iface_list; x; x = x->next) {
            if (x->type != CL_AX25) continue;
            if (is_hwaddr(x, *hop)) {
                out_if = x;
                std::memcpy(hop->b, ifp->hwaddr, 6);
                hop->b[6] = uint8_t((hop->b[6] & ~AX_SSID) | (ifp->hwaddr[6] & AX_SSID));
                break;
            }
            if (x != ifp && has_cdigi(ifp) && x->ax25 && !ax25_is_blank(x->ax25->cdigi) &&
                ax25_addr_equal(*hop, x->ax25->cdigi)) {
                out_if = x;
                cross = true;
                std::memcpy(hop->b, ifp->ax25->cdigi.b, 6);
                hop->b[6] = uint8_t((hop->b[6] & ~AX_SSID) | (ifp->ax25->cdigi.b[6] & AX_SSID));
                break;
            }
        }
    }

    if (!is_hwaddr(ifp, *heard) && !ax25_addr_equal(*bbscall_of(ifp), *heard)) {
        ax25_log_source(ifp, heard);
        ax25_log_dest(ifp, hop);
    }
    int multicast = ax25_multicast_index(*hop) >= 0;

    axb* link = nullptr;
    int who = 0;
    if (!digis_remain && (link = axb_find(&hdr.dest, &hdr.source, ifp)) != nullptr) {
        who = 1;
    } else if (!ax25_is_blank(ax25_alias) && ax25_call_equal(hop->b, ax25_alias.b)) {
        who = WHO_ALIAS;
    } else if (is_hwaddr(ifp, *hop)) {
        who = WHO_IFACE;
    } else if (!ax25_is_blank(*bbscall_of(ifp)) && ax25_addr_equal(*hop, *bbscall_of(ifp))) {
        who = WHO_ALIAS;
    }
    if (who == 0 && !multicast && out_if == nullptr) {
        pkt_free(bp);
        return;
    }

    if (digis_remain) {
        if (!cross && (!(ifp->flags & IF_AX_DIGIPEAT) || multicast)) {
            pkt_free(bp);
            return;
        }
        if (who == 0 && out_if == nullptr) {   // multicast hop, not ours
            pkt_free(bp);
            return;
        }
        hdr.nextdigi++;
        iface* tx = out_if ? out_if : ifp;
        if (out_if && !cross && !(out_if->flags & IF_AX_DIGIPEAT)) {
            pkt_free(bp);
            return;
        }
        bp = ax25_header_put(&hdr, bp);
        if (bp == nullptr) return;
        iface* log_if = tx->forw ? tx->forw : tx;
        const ax25_addr* me = cross && tx->ax25 ? &tx->ax25->cdigi : hwaddr_of(tx);
        if (me) ax25_log_source(log_if, me);
        ax25_log_dest(log_if, hdr.nextdigi < hdr.ndigis ? &hdr.digis[hdr.nextdigi] : &hdr.dest);
        raw_send(log_if, bp);
        return;
    }

    if (pkt_length(bp) == 0) {
        pkt_free(bp);
        return;
    }
    if (hdr.ndigis > 0) {
        ax25_route* r = ax25_route_find(&hdr.source, ifp);
        if (r == nullptr || r->type == AX_ROUTE_AUTO) {
            ax25_addr path[MAXDIGIS];
            for (int i = 0; i < hdr.ndigis; i++) {
                path[i] = hdr.digis[hdr.ndigis - 1 - i];
                path[i].b[6] &= uint8_t(~(AX_REPEATED | AX_E));
            }
            ax25_route_add(&hdr.source, AX_ROUTE_AUTO, path, hdr.ndigis, ifp);
        }
    }

    uint8_t control = 0;
    pkt_peek(bp, 0, &control, 1);
    if ((control & ~AX_PF) == AX_UI) {
        pkt_pull8(&bp);
        int pid = pkt_pull8(&bp);
        if (pid < 0) {
            pkt_free(bp);
            return;
        }
        ax25_pid_dispatch(ifp, nullptr, &hdr.source, &hdr.dest, pid, bp, multicast);
        return;
    }
    if (multicast) {
        pkt_free(bp);
        return;
    }
    bool created = false;
    if (link == nullptr) {
        if (!axb_make_room()) {   // every block in use by someone: the caller waits
            pkt_free(bp);
            return;
        }
        link = axb_create(&hdr.dest, &hdr.source, ifp);
        if (link == nullptr) {
            pkt_free(bp);
            return;
        }
        created = true;
        link->who = uint16_t(who);
        if (hdr.cmdrsp == AX_CR_UNKNOWN) link->version = 1;
    }
    axb_hold hold;   // the frame's upcalls may delete the link
    lapb_input(link, hdr.cmdrsp, bp);
    // A caller that did not get a link leaves nothing behind.
    if (created && !link->dead && link->state == lapb_state::disconnected) {
        lapb_set_state(link, lapb_state::disconnected);
        if (!link->dead) axb_delete(link);
    }
}

// --- send -------------------------------------------------------------------

int ax25_send_frame(iface* ifp, const ax25_addr* dest, const ax25_addr* source, int cmdrsp,
                    uint8_t control, pktbuf* data) {
    if (ifp == nullptr || dest == nullptr) {
        pkt_free(data);
        return -1;
    }
    ax25_header hdr;
    hdr.dest = *dest;
    if (source == nullptr || ax25_is_blank(*source)) {
        const ax25_addr* hw = hwaddr_of(ifp);
        if (hw == nullptr) {
            pkt_free(data);
            return -1;
        }
        hdr.source = *hw;
    } else {
        hdr.source = *source;
    }
    hdr.cmdrsp = uint16_t(cmdrsp);
    if (const ax25_route* r = ax25_route_find(dest, ifp)) {
        hdr.ndigis = r->ndigis;
        for (int i = 0; i < r->ndigis; i++) hdr.digis[i] = r->digis[i];
    }
    hdr.nextdigi = 0;
    pktbuf* bp = data ? pkt_push(data, 1) : pktbuf_alloc(1 + AX25_MAX_HEADER);
    if (bp == nullptr) return -1;
    if (data == nullptr) {
        bp->data = bp->area() + AX25_MAX_HEADER;
        bp->length = 1;
    }
    bp->data[0] = control;
    bp = ax25_header_put(&hdr, bp);
    if (bp == nullptr) return -1;
    iface* tx = ifp->forw ? ifp->forw : ifp;
    ax25_log_source(tx, &hdr.source);
    ax25_log_dest(tx, hdr.ndigis ? &hdr.digis[0] : &hdr.dest);
    return raw_send(tx, bp);
}

int ax25_output(iface* ifp, const uint8_t* dest, const uint8_t* src, uint16_t pid, pktbuf* bp) {
    if (dest == nullptr) {
        pkt_free(bp);
        return -1;
    }
    bp = pkt_push(bp, 1);
    if (bp == nullptr) return -1;
    bp->data[0] = uint8_t(pid);
    ax25_addr d, s;
    std::memcpy(d.b, dest, AXALEN);
    const ax25_addr* sp = nullptr;
    if (src) {
        std::memcpy(s.b, src, AXALEN);
        sp = &s;
    }
    return ax25_send_frame(ifp, &d, sp, AX_COMMAND, AX_UI, bp);
}

int ax_output(iface* ifp, const uint8_t* dest, const uint8_t* src, uint16_t pid, pktbuf* bp) {
    return ax25_output(ifp, dest, src, pid, bp);
}

int ax_send(pktbuf* dgram, iface* ifp, ip_addr gateway, int, int del, int, int rel) {
    if (ifp == nullptr || ifp->hwaddr == nullptr) {
        pkt_free(dgram);
        return -1;
    }
    const ax25_addr& qst = ax25_multicast_table[MC_QST];
    if (gateway == ifp->broadcast) return ax25_output(ifp, qst.b, ifp->hwaddr, PID_IP, dgram);
    uint8_t* hw = arp_resolve(ifp, 3, gateway, dgram);
    if (hw == nullptr) return 0;   // ARP keeps (or dropped) the datagram
    ax25_addr dest;
    std::memcpy(dest.b, hw, AXALEN);
    int mode = (ifp->flags & IF_VC_MODE) ? AX_MODE_VC : AX_MODE_DG;
    if (const ax25_route* r = ax25_route_find(&dest, ifp); r && r->mode != AX_MODE_DEFAULT) mode = r->mode;
    if (del || (!rel && mode == AX_MODE_DG) || ax25_addr_equal(dest, qst))
        return ax25_output(ifp, dest.b, ifp->hwaddr, PID_IP, dgram);

    const ax25_addr* me = hwaddr_of(ifp);
    axb* b = axb_find(me, &dest, ifp);
    if (b == nullptr) b = ax25_open(ifp, me, &dest, AX_ACTIVE, 0, s_arcall, s_atcall, s_ascall, -1);
    if (b == nullptr) {
        pkt_free(dgram);
        return -1;
    }
    if (b->state == lapb_state::disconnected) {
        lapb_establish(b);
        lapb_set_state(b, lapb_state::conn_pending);
    }
    dgram = pkt_push(dgram, 1);
    if (dgram == nullptr) return -1;
    dgram->data[0] = PID_IP;
    pktbuf* segs = ax25_segment(dgram, b->paclen);
    if (segs == nullptr) return -1;
    return ax25_send(b, segs, -1);
}

// --- routes -----------------------------------------------------------------

ax25_route* ax25_route_find(const ax25_addr* target, const iface* ifp) {
    ax25_route* prev = nullptr;
    for (ax25_route* r = ax25_routes; r; prev = r, r = r->next) {
        if (r->ifp == ifp && ax25_addr_equal(r->target, *target)) {
            if (prev) {
                prev->next = r->next;
                r->next = ax25_routes;
                ax25_routes = r;
            }
            return r;
        }
    }
    return nullptr;
}

ax25_route* ax25_route_add(const ax25_addr* target, int type, const ax25_addr* digis, int count, iface* ifp) {
    if (count < 0 || count > MAXDIGIS || is_hwaddr(ifp, *target)) return nullptr;
    ax25_route* r = ax25_route_find(target, ifp);
    if (r == nullptr) {
        r = mem_new<ax25_route>();
        if (r == nullptr) return nullptr;
        r->target = *target;
        r->target.b[6] &= AX_SSID;
        r->ifp = ifp;
        r->next = ax25_routes;
        ax25_routes = r;
    }
    r->type = uint8_t(type);
    r->mode = AX_MODE_DEFAULT;
    r->ndigis = uint16_t(count);
    for (int i = 0; i < count; i++) r->digis[i] = digis[i];
    return r;
}

int ax25_route_drop(const ax25_addr* target, const iface* ifp) {
    for (ax25_route** pp = &ax25_routes; *pp; pp = &(*pp)->next) {
        if ((*pp)->ifp == ifp && ax25_addr_equal((*pp)->target, *target)) {
            ax25_route* r = *pp;
            *pp = r->next;
            mem_delete(r);
            return 0;
        }
    }
    return -1;
}

void ax25_route_drop_auto(const ax25_addr* target, const iface* ifp) {
    const ax25_route* r = ax25_route_find(target, ifp);
    if (r && r->type == AX_ROUTE_AUTO) ax25_route_drop(target, ifp);
}

void ax25_route_drop_iface(iface* ifp) {
    for (ax25_route** pp = &ax25_routes; *pp;) {
        if ((*pp)->ifp == ifp) {
            ax25_route* r = *pp;
            *pp = r->next;
            mem_delete(r);
        } else {
            pp = &(*pp)->next;
        }
    }
    ax25_iface_gone(ifp);
}

// Links and heard entries refer to the interface too: they go with it.
void ax25_iface_gone(iface* ifp) {
    for (axb* b = axb_list; b;) {
        axb* next = b->next;
        if (b->ifp == ifp) {
            axb_hold hold;
            ax25_reset(b);
            if (!b->dead) axb_delete(b);
            next = axb_list;   // the upcalls may have changed the list
        }
        b = next;
    }
    heard_drop_iface(&ax25_heard_src, &heard_src_count, ifp);
    heard_drop_iface(&ax25_heard_dst, &heard_dst_count, ifp);
}

// --- beacons ------------------------------------------------------------------

int ax25_beacon(iface* ifp) {
    const char* text = ifp->ax25 && ifp->ax25->bctext ? ifp->ax25->bctext : "";
    pktbuf* bp = pkt_from_bytes(text, unsigned(std::strlen(text)));
    if (bp == nullptr) return -1;
    return ax25_output(ifp, ax25_multicast_table[MC_ID].b, ifp->hwaddr, PID_NO_L3, bp);
}

void ax25_bc_timer_expired(void*) {
    for (iface* ifp = iface_list; ifp; ifp = ifp->next)
        if (ifp->type == CL_AX25 && (ifp->flags & IF_AX_BCPORT)) ax25_beacon(ifp);
    timer_start(&ax25_bc_timer);
}

// --- per-interface parameters and memory --------------------------------------

void ax25_params_init(iface* ifp) {
    if (ifp->ax25) return;
    ax25_params* p = mem_new<ax25_params>();
    if (p == nullptr) return;
    *p = ax25_defaults;
    p->bctext = mem_strdup(ax25_bc_text);
    p->bbscall = ax25_bbscall;
    ifp->ax25 = p;
}

void ax25_params_free(iface* ifp) {
    if (ifp->ax25 == nullptr) return;
    mem_free(ifp->ax25->bctext);
    mem_delete(ifp->ax25);
    ifp->ax25 = nullptr;
}

void ax25_reclaim(int) {
    for (axb* b = axb_list; b; b = b->next) {
        pkt_make_contiguous(&b->recv_queue);
        pkt_make_contiguous(&b->reasm_queue);
    }
}

} // namespace drx
