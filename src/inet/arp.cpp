// ARP cache, resolution, and answers to requests (own, proxy and reverse).
#include "inet/arp.h"

#include <cstring>
#include "drivers/enet_hdr.h"
#include "drivers/iface.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"

namespace drx {

// QST-0 in the AX.25 address form: the callsign shifted left one bit, the
// SSID byte with its two reserved bits set.
static const uint8_t ax25_qst[7] = {'Q' << 1, 'S' << 1, 'T' << 1, ' ' << 1, ' ' << 1, ' ' << 1, 0x60};

const arp_hw_type arp_hw_types[NHWTYPES] = {
    {"NET/ROM", 0, 0, 0, 0, nullptr, 0, nullptr, nullptr},
    {"10 Mb Ethernet", EADDR_LEN, ETHERTYPE_IP, ETHERTYPE_ARP, 1, ether_bcast, ETHERTYPE_REVARP,
     enet_format, enet_scan},
    {"3 Mb Ethernet", 0, 0, 0, 0, nullptr, 0, nullptr, nullptr},
    {"AX.25", 7, 0x00cc, 0x00cd, 10, ax25_qst, 0x00ce, ax25_format_call, ax25_scan_call},
    {"Pronet", 0, 0, 0, 0, nullptr, 0, nullptr, nullptr},
    {"Chaos", 0, 0, 0, 0, nullptr, 0, nullptr, nullptr},
    {"", 0, 0, 0, 0, nullptr, 0, nullptr, nullptr},
    {"Arcnet", 0, 0, 0, 0, nullptr, 0, nullptr, nullptr},
    {"Appletalk", 0, 0, 0, 0, nullptr, 0, nullptr, nullptr},
};

arp_entry* arp_table[ARP_HASH];
arp_stat arp_stats;
int16_t arp_maxq = 5;
int16_t arp_sort_flag = 1;
// Any station can send requests from any number of made-up addresses; the
// learnt part of the table is bounded, the entry nearest its end of life
// making room.  Entries the operator added are never given up for it.
int16_t arp_max_entries = ARP_MAX_ENTRIES_DEFAULT;
static int arp_count = 0;

constexpr uint32_t ARP_LIFETIME_MS = 900000;   // 15 minutes

// AX.25 addresses compare by callsign and SSID; the other bits of the SSID
// byte (reserved, end of address) say nothing about the station.
static bool hw_equal(uint16_t hardware, const uint8_t* a, const uint8_t* b) {
    if (hardware == ARP_AX25) return memcmp(a, b, 6) == 0 && (a[6] & 0x1e) == (b[6] & 0x1e);
    return memcmp(a, b, arp_hw_types[hardware].hwalen) == 0;
}

arp_entry* arp_lookup(uint16_t hardware, ip_addr addr, const iface* ifp) {
    for (arp_entry* ap = arp_table[route_hash(addr)]; ap; ap = ap->next)
        if (ap->addr == addr && ap->hardware == hardware && ap->ifp == ifp) return ap;
    return nullptr;
}

void arp_drop(arp_entry* ap) {
    if (!ap) return;
    timer_stop(&ap->t);
    if (ap->prev) ap->prev->next = ap->next;
    else arp_table[route_hash(ap->addr)] = ap->next;
    if (ap->next) ap->next->prev = ap->prev;
    queue_free(&ap->pending);
    mem_free(ap->hw_addr);
    mem_delete(ap);
    arp_count--;
}

// Makes room for one more entry when the table is at its bound.
static void arp_make_room() {
    while (arp_max_entries > 0 && arp_count >= arp_max_entries) {
        arp_entry* victim = nullptr;
        for (arp_entry* head : arp_table)
            for (arp_entry* ap = head; ap; ap = ap->next)
                if (timer_running(&ap->t) &&
                    (!victim || int32_t(ap->t.expires - victim->t.expires) < 0))
                    victim = ap;
        if (!victim) return;   // only permanent entries: the operator's choice
        arp_drop(victim);
    }
}

// A sender is learnt only when it is on the interface's own network: an
// address reached through a router is never ARPed for, so an entry for it
// only takes room.
static bool on_link(const iface* ifp, ip_addr addr) {
    if (ifp->netmask) return ((addr ^ ifp->addr) & ifp->netmask) == 0;
    const route_entry* rt = route_find(addr);
    return rt && rt->ifp == ifp && rt->gateway == 0;
}

static void arp_timeout(void* arg) {
    auto* ap = static_cast<arp_entry*>(arg);
    const arp_hw_type& at = arp_hw_types[ap->hardware];
    if (ap->ifp && (ap->ifp->flags & IF_ARP_POLL) && timer_duration_ms(&ap->t) >= ARP_LIFETIME_MS &&
        ap->state == ARP_VALID) {
        // Ask the station itself before forgetting it; no answer drops it
        // at the next expiry.
        timer_set(&ap->t, at.pendtime * 1000u);
        timer_start(&ap->t);
        arp_request(ap->ifp, ap->hardware, ap->addr, ap->hw_addr);
        return;
    }
    arp_drop(ap);
}

arp_entry* arp_add(ip_addr addr, uint16_t hardware, const uint8_t* hw_addr, int pub, iface* ifp) {
    if (hardware >= NHWTYPES) return nullptr;
    const arp_hw_type& at = arp_hw_types[hardware];
    arp_entry* ap = arp_lookup(hardware, addr, ifp);
    if (!ap) {
        arp_make_room();
        ap = mem_new<arp_entry>();
        if (!ap) return nullptr;
        arp_count++;
        if (at.hwalen) {
            ap->hw_addr = static_cast<uint8_t*>(mem_calloc(1, at.hwalen));
            if (!ap->hw_addr) {
                mem_delete(ap);
                arp_count--;
                return nullptr;
            }
        }
        ap->addr = addr;
        ap->hardware = hardware;
        ap->ifp = ifp;
        ap->t.handler = arp_timeout;
        ap->t.arg = ap;
        arp_entry** head = &arp_table[route_hash(addr)];
        ap->next = *head;
        if (*head) (*head)->prev = ap;
        *head = ap;
    }
    timer_stop(&ap->t);
    if (hw_addr) {
        ap->state = ARP_VALID;
        timer_set(&ap->t, ARP_LIFETIME_MS);
        if (at.hwalen) memcpy(ap->hw_addr, hw_addr, at.hwalen);
        ap->pub = uint8_t(pub);
        timer_start(&ap->t);
        // The datagrams that waited go out now, routed afresh.
        while (pktbuf* bp = queue_get(&ap->pending)) ip_route_datagram(nullptr, bp, 0);
    } else {
        ap->state = ARP_PENDING;
        timer_set(&ap->t, at.pendtime * 1000u);
        timer_start(&ap->t);
    }
    return ap;
}

static void arp_send(iface* ifp, const arp_hw_type& at, const arp_packet& ap, const uint8_t* dest) {
    if (!ifp || !ifp->output || !ifp->hwaddr) return;
    uint8_t buf[ARP_FIXED + 2 * ARP_MAXHW + 8];
    unsigned n = arp_emit(ap, buf);
    if (!n) return;
    pktbuf* bp = pkt_from_bytes(buf, n);
    if (!bp) return;
    ifp->output(ifp, dest, ifp->hwaddr, at.arptype, bp);
}

void arp_request(iface* ifp, uint16_t hardware, ip_addr target, const uint8_t* hwdest) {
    if (hardware >= NHWTYPES || !ifp || !ifp->hwaddr) return;
    const arp_hw_type& at = arp_hw_types[hardware];
    if (!at.bdcst) return;
    arp_packet ap;
    ap.hardware = hardware;
    ap.protocol = at.iptype;
    ap.hwalen = uint8_t(at.hwalen);
    ap.prolen = 4;
    ap.opcode = ARP_REQUEST;
    memcpy(ap.shwaddr, ifp->hwaddr, at.hwalen);
    ap.sprotaddr = ifp->addr;
    ap.tprotaddr = target;
    arp_send(ifp, at, ap, hwdest ? hwdest : at.bdcst);
    arp_stats.outreq++;
}

uint8_t* arp_resolve(iface* ifp, int hw, ip_addr target, pktbuf* dgram) {
    if (hw < 0 || hw >= NHWTYPES) {
        pkt_free(dgram);
        return nullptr;
    }
    uint16_t hardware = uint16_t(hw);
    arp_entry* ap = arp_lookup(hardware, target, ifp);
    if (ap && ap->state == ARP_VALID) return ap->hw_addr;
    if (ap) {
        if (queue_length(ap->pending) > unsigned(arp_maxq)) {
            ip_header ip;
            int hl = ip_header_get(&ip, dgram);
            if (hl > 0) {
                pktbuf* data = nullptr;
                if (pkt_dup(&data, dgram, unsigned(hl), 8) > 0 || pkt_length(dgram) == unsigned(hl))
                    icmp_send_error(&ip, data, ICMP_QUENCH, 0, 0);
                pkt_free(data);
            }
            pkt_free(dgram);
        } else {
            queue_put(&ap->pending, dgram);
        }
        return nullptr;
    }
    ap = arp_add(target, hardware, nullptr, 0, ifp);
    if (!ap) {
        pkt_free(dgram);
        return nullptr;
    }
    queue_put(&ap->pending, dgram);
    arp_request(ifp, hardware, target, nullptr);
    return nullptr;
}

// The answer to a request, sent back to the requester.
static void arp_answer(iface* ifp, const arp_packet& rq, const uint8_t* our_hw, ip_addr our_ip,
                       uint16_t opcode) {
    const arp_hw_type& at = arp_hw_types[rq.hardware];
    arp_packet r = rq;
    memcpy(r.thwaddr, rq.shwaddr, rq.hwalen);
    if (rq.hardware == ARP_AX25) r.thwaddr[rq.hwalen - 1] |= 0x01;   // end of address
    memcpy(r.shwaddr, our_hw, rq.hwalen);
    r.tprotaddr = rq.sprotaddr;
    r.sprotaddr = our_ip;
    r.opcode = opcode;
    iface* out = ifp->forw ? ifp->forw : ifp;
    arp_send(out, at, r, rq.shwaddr);
    arp_stats.inreq++;
}

void arp_input(iface* ifp, pktbuf* bp) {
    arp_stats.recv++;
    uint8_t buf[ARP_FIXED + 2 * ARP_MAXHW + 8];
    unsigned n = pkt_peek(bp, 0, buf, sizeof buf);
    pkt_free(bp);
    arp_packet rq;
    if (!ifp || arp_parse(std::span<const uint8_t>(buf, n), &rq) < 0) return;
    if (rq.hardware >= NHWTYPES || rq.protocol != arp_hw_types[rq.hardware].iptype ||
        arp_hw_types[rq.hardware].hwalen == 0) {
        arp_stats.badtype++;
        return;
    }
    const arp_hw_type& at = arp_hw_types[rq.hardware];
    if (rq.hwalen > ARP_MAXHW || rq.prolen != 4 || rq.hwalen != at.hwalen) {
        arp_stats.badlen++;
        return;
    }
    if (!rq.complete) return;   // short packet
    if (rq.sprotaddr == 0 || rq.tprotaddr == 0 || hw_equal(rq.hardware, rq.shwaddr, at.bdcst)) {
        arp_stats.badaddr++;
        return;
    }
    arp_entry* ap = arp_lookup(rq.hardware, rq.sprotaddr, ifp);
    if (ap && (timer_running(&ap->t) || ap->state == ARP_PENDING)) {
        ap = arp_add(rq.sprotaddr, rq.hardware, rq.shwaddr, 0, ifp);
    } else if (!ap && (ifp->flags & IF_ARP_EAVES) && rq.opcode != REVARP_REQUEST && on_link(ifp, rq.sprotaddr)) {
        ap = arp_add(rq.sprotaddr, rq.hardware, rq.shwaddr, 0, ifp);
    }
    if (is_my_addr(rq.tprotaddr)) {
        // Answered whatever its address; learnt only when on our network.
        if (!ap && on_link(ifp, rq.sprotaddr)) arp_add(rq.sprotaddr, rq.hardware, rq.shwaddr, 0, ifp);
        if (rq.opcode != ARP_REQUEST) {
            arp_stats.replies++;
            return;
        }
        if (ifp->hwaddr) arp_answer(ifp, rq, ifp->hwaddr, rq.tprotaddr, ARP_REPLY);
        return;
    }
    if (rq.opcode == ARP_REQUEST) {
        arp_entry* pub = arp_lookup(rq.hardware, rq.tprotaddr, ifp);
        if (pub && pub->pub && pub->state == ARP_VALID)
            arp_answer(ifp, rq, pub->hw_addr, rq.tprotaddr, ARP_REPLY);
        return;
    }
    if (rq.opcode == REVARP_REQUEST) {
        for (auto* head : arp_table) {
            for (arp_entry* e = head; e; e = e->next) {
                if (e->pub && e->hardware == rq.hardware && e->state == ARP_VALID &&
                    hw_equal(rq.hardware, e->hw_addr, rq.shwaddr) && ifp->hwaddr) {
                    arp_packet r = rq;
                    r.tprotaddr = e->addr;
                    memcpy(r.thwaddr, rq.shwaddr, rq.hwalen);
                    memcpy(r.shwaddr, ifp->hwaddr, rq.hwalen);
                    r.sprotaddr = ifp->addr;
                    r.opcode = REVARP_REPLY;
                    arp_send(ifp->forw ? ifp->forw : ifp, at, r, rq.shwaddr);
                    return;
                }
            }
        }
    }
}

void arp_drop_iface(iface* ifp) {
    for (auto& head : arp_table) {
        arp_entry* ap = head;
        while (ap) {
            arp_entry* nx = ap->next;
            if (ap->ifp == ifp) arp_drop(ap);
            ap = nx;
        }
    }
}

void arp_reset_table() {
    for (auto& head : arp_table)
        while (head) arp_drop(head);
    arp_stats = {};
}

} // namespace drx
