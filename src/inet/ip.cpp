// IP input, routing, forwarding with fragmentation, local delivery and
// reassembly.  Nothing here waits: it runs inside the network process and in
// the processes that send.
#include "inet/ip.h"

#include <cstring>
#include "drivers/iface.h"
#include "inet/icmp.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/timer.h"

namespace drx {

ip_addr ip_host_addr = 0;

// Forwarding on, default TTL 255, reassembly timeout 30 s; the rest count.
int32_t ip_mib[IP_MIB_COUNT + 1] = {0, 1, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30, 0, 0, 0, 0, 0, 0};
const char* const ip_mib_names[IP_MIB_COUNT + 1] = {
    "", "ipForwarding", "ipDefaultTTL", "ipInReceives", "ipInHdrErrors", "ipInAddrErrors",
    "ipForwDatagrams", "ipInUnknownProtos", "ipInDiscards", "ipInDelivers", "ipOutRequests",
    "ipOutDiscards", "ipOutNoRoutes", "ipReasmTimeout", "ipReasmReqds", "ipReasmOKs",
    "ipReasmFails", "ipFragOKs", "ipFragFails", "ipFragCreates",
};

uint16_t ip_id_counter = 0;
int16_t route_sort_flag = 1;
int16_t ip_max_heard = 16;
int16_t quench_flag = 1;
int16_t timeexceed_flag = 1;
uint32_t reasm_max_bytes = 1024 * 1024;
uint32_t reasm_bytes = 0;

route_entry* route_table[32][ROUTE_HASH];
route_entry default_route;
static ip_addr route_cache_dest;
static route_entry* route_cache_rt;
// The bucket of a target: XOR of its bytes, modulo 7 through a table.
static constexpr auto hash_mod7 = [] {
    struct { uint8_t v[256]; uint8_t operator[](int i) const { return v[i]; } } t{};
    for (int i = 0; i < 256; i++) t.v[i] = uint8_t(i % ROUTE_HASH);
    return t;
}();

ip_heard_entry* ip_heard_list;
static int ip_heard_count;
static raw_ip_endpoint* raw_list;
reasm_entry* reasm_list;

struct ip_protocol {
    uint8_t protocol;
    ip_input_fn input;
};
static constexpr ip_protocol ip_protocol_table[] = {
    {IPPROTO_TCP, tcp_input},
    {IPPROTO_UDP, udp_input},
    {IPPROTO_ICMP, icmp_input},
};

static void ip_defaults() {
    memset(ip_mib, 0, sizeof ip_mib);
    ip_mib[ipForwarding] = 1;
    ip_mib[ipDefaultTTL] = 255;
    ip_mib[ipReasmTimeout] = 30;
}

void ip_init() { ip_defaults(); }

int route_hash(ip_addr a) {
    uint8_t x = uint8_t(a >> 24 ^ a >> 16 ^ a >> 8 ^ a);
    return hash_mod7[x];
}

static inline uint32_t mask_of(unsigned bits) {
    return bits == 0 ? 0 : bits >= 32 ? 0xffffffffu : ~0u << (32 - bits);
}

bool is_my_addr(ip_addr a) { return iface_find_by_addr(a) != nullptr; }

// ---- Header on a chain ----------------------------------------------------

int ip_header_get(ip_header* ip, const pktbuf* bp) {
    uint8_t hb[IPLEN + IP_MAXOPT];
    unsigned n = pkt_peek(bp, 0, hb, sizeof hb);
    return ip_hdr_parse(std::span<const uint8_t>(hb, n), ip);
}

pktbuf* ip_header_put(const ip_header* ip, pktbuf* data, bool keep_checksum) {
    unsigned hl = IPLEN + (ip->optlen > IP_MAXOPT ? IP_MAXOPT : ip->optlen);
    pktbuf* bp = pkt_push(data, hl);
    if (!bp) return nullptr;   // pkt_push frees the chain when it fails
    ip_hdr_emit(*ip, std::span<uint8_t>(bp->data, hl), keep_checksum);
    return bp;
}

// Drops n bytes from the front of a chain.
static void drop_front(pktbuf** bpp, unsigned n) {
    uint8_t scratch[64];
    while (n > 0 && *bpp) {
        unsigned k = n < sizeof scratch ? n : unsigned(sizeof scratch);
        unsigned got = pkt_pull(bpp, scratch, k);
        if (got == 0) break;
        n -= got;
    }
}

// Completes the partial transport checksum of a datagram's payload.
static void csum_finish(const ip_header* ip, pktbuf* data) {
    if (ip->protocol == 6 && ip->offset == 0 && !ip->mf) tcp_csum_finish(data, pkt_length(data));
    else data->flags &= uint8_t(~PKT_CSUM_PARTIAL);   // only whole TCP datagrams are ever marked
}

// ---- Sending ----------------------------------------------------------------

int ip_send_datagram(ip_addr source, ip_addr dest, uint8_t protocol, uint8_t tos, uint8_t ttl,
                     pktbuf* data, uint16_t length, uint16_t id, uint8_t df) {
    if (source == 0) source = local_addr_for(dest);
    if (length == 0 && data) length = pkt_length(data);
    if (id == 0) id = ip_id_counter++;
    if (ttl == 0) ttl = uint8_t(ip_mib[ipDefaultTTL]);
    ip_mib[ipOutRequests]++;
    if (unsigned(length) + IPLEN > IP_MAXLEN) {
        pkt_free(data);
        ip_mib[ipOutDiscards]++;
        return -1;
    }
    ip_header ip;
    ip.source = source;
    ip.dest = dest;
    ip.length = uint16_t(length + IPLEN);
    ip.id = id;
    ip.df = df ? 1 : 0;
    ip.tos = tos;
    ip.ttl = ttl;
    ip.protocol = protocol;
    pktbuf* bp = ip_header_put(&ip, data, false);
    if (!bp) return -1;
    iface* ifp = nullptr;
    if (is_my_addr(dest)) {
        ifp = &loopback_iface;
        loopback_iface.ip_sent++;
        loopback_iface.raw_sent++;
        loopback_iface.last_sent = int32_t(sec_clock());
    }
    if (net_input_enqueue_irq(ifp, CL_NONE, bp) != 0) return -1;
    return 0;
}

// ---- Input ------------------------------------------------------------------

static void strip_and_trim(pktbuf** bpp, unsigned hl, unsigned datalen) {
    drop_front(bpp, hl);
    if (pkt_length(*bpp) > datalen) pkt_trim(bpp, datalen);
}

// Walks the options; returns -1 when the datagram is to be dropped.  Sets
// *strict for a strict source route and *recompute when the header changed.
static int process_options(ip_header* ip, const pktbuf* data, int was_broadcast, bool* strict,
                           bool* recompute) {
    unsigned i = 0;
    while (i < ip->optlen) {
        uint8_t* opt = &ip->options[i];
        unsigned type = opt[0] & 0x1f;
        if (type == 0) break;
        if (type == 1) { i++; continue; }
        unsigned left = ip->optlen - i;
        bool bad = left < 2 || opt[1] < 2 || opt[1] > left;
        unsigned len = bad ? 0 : opt[1];
        if (!bad && (type == 3 || type == 9 || type == 7) && len < 3) bad = true;
        if (bad) {
            if (!was_broadcast) icmp_send_error(ip, data, ICMP_PARAM_PROB, 0, i + IPLEN);
            return -1;
        }
        if (type == 3 || type == 9) {
            if (type == 9) *strict = true;
            if (is_my_addr(ip->dest)) {
                unsigned ptr = opt[2];
                // pointer counts from 1 (RFC 791); an address needs 4 bytes from it
                if (ptr >= 4 && ptr + 3 <= len) {
                    ip->dest = get32(&opt[ptr - 1]);
                    put32(&opt[ptr - 1], local_addr_for(ip->dest));
                    opt[2] = uint8_t(ptr + 4);
                    *recompute = true;
                }
            }
        } else if (type == 7) {
            unsigned ptr = opt[2];
            if (ptr < 4 || ptr + 3 > len) {
                if (!was_broadcast) icmp_send_error(ip, data, ICMP_PARAM_PROB, 0, i + IPLEN);
                if (ptr != len + 1) return -1;
            } else {
                put32(&opt[ptr - 1], local_addr_for(ip->dest));
                opt[2] = uint8_t(ptr + 4);
                *recompute = true;
            }
        }
        i += len;
    }
    return 0;
}

int ip_route_datagram(iface* ifp, pktbuf* bp, int was_broadcast) {
    if (ifp) {
        ip_mib[ipInReceives]++;
        ifp->ip_recv++;
    }
    unsigned have = pkt_length(bp);
    uint8_t first = 0;
    if (have >= IPLEN) pkt_peek(bp, 0, &first, 1);
    unsigned hl = (first & 0x0f) * 4u;
    ip_header ip;
    if (have < IPLEN || hl < IPLEN || hl > have || inet_checksum(nullptr, bp, hl) != 0 ||
        ip_header_get(&ip, bp) < 0 || ip.version != 4 || ip.length < hl) {
        ip_mib[ipInHdrErrors]++;
        pkt_free(bp);
        return -1;
    }
    if (ifp && ifp->type != CL_AX25 && (ifp->flags & IF_IP_HPORT)) ip_heard_log(ip.source, ifp);

    // Bytes the link added after the datagram are dropped; a datagram that
    // arrived shorter than its length field is kept only for raw receivers.
    unsigned datalen = ip.length - hl;
    strip_and_trim(&bp, hl, datalen);

    if (!was_broadcast && mem_available() < uint32_t(mem_threshold)) {
        if (!quench_flag) {
            pkt_free(bp);
            return -1;
        }
        icmp_send_error(&ip, bp, ICMP_QUENCH, 0, 0);
    }

    bool strict = false, recompute = false;
    if (ip.optlen && process_options(&ip, bp, was_broadcast, &strict, &recompute) < 0) {
        pkt_free(bp);
        return -1;
    }

    if (is_my_addr(ip.dest) || was_broadcast) {
        ip_deliver(ifp, &ip, bp, was_broadcast);
        return 0;
    }

    // Forwarding.  A datagram that lost bytes on the way is not passed on.
    if (pkt_length(bp) < datalen) {
        ip_mib[ipInHdrErrors]++;
        pkt_free(bp);
        return -1;
    }
    if (ifp) {
        ip_mib[ipForwDatagrams]++;
        // Only a hop decrements the TTL: datagrams of our own, and those that
        // ARP hands back after resolving, keep theirs (RFC 1812 5.3.1).
        // A TTL already 0 (no sender should leave one) is spent as well.
        if (ip.ttl <= 1) {
            if (timeexceed_flag) icmp_send_error(&ip, bp, ICMP_TIME_EXCEED, 0, 0);
            ip_mib[ipInHdrErrors]++;
            pkt_free(bp);
            return -1;
        }
        ip.ttl--;
        // Incremental update (RFC 1141): the TTL is the high byte of its word.
        uint32_t ck = uint32_t(ip.checksum) + 0x0100;
        if ((ck & 0xff00) == 0) ck++;
        ip.checksum = uint16_t(ck);
    }

    route_entry* rt = route_find(ip.dest);
    if (!rt) {
        icmp_send_error(&ip, bp, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
        pkt_free(bp);
        ip_mib[ipOutNoRoutes]++;
        return -1;
    }
    rt->uses++;
    iface* out = rt->ifp->forw ? rt->ifp->forw : rt->ifp;
    ip_addr gateway = rt->gateway ? rt->gateway : ip.dest;
    if (strict && gateway != ip.dest) {
        icmp_send_error(&ip, bp, ICMP_DEST_UNREACH, ICMP_ROUTE_FAIL, 0);
        pkt_free(bp);
        ip_mib[ipOutNoRoutes]++;
        return -1;
    }
    int prec = ip.tos >> 5, del = ip.tos & 0x10, tput = ip.tos & 0x08, rel = ip.tos & 0x04;
    if (!out->send) {
        pkt_free(bp);
        ip_mib[ipOutDiscards]++;
        return -1;
    }

    // A checksum left to the host is done here when this way out cannot
    // leave it so; fragments always carry whole checksums.
    if (bp && (bp->flags & PKT_CSUM_PARTIAL) && (!out->csum_offload || ip.length > out->mtu))
        csum_finish(&ip, bp);
    if (ip.length <= out->mtu) {
        pktbuf* dg = ip_header_put(&ip, bp, !recompute);
        if (!dg) return -1;
        out->ip_sent++;
        return out->send(dg, out, gateway, prec, del, tput, rel);
    }
    if (ip.df) {
        icmp_send_error(&ip, bp, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, out->mtu);
        pkt_free(bp);
        ip_mib[ipFragFails]++;
        return -1;
    }
    unsigned hlen = ip.hlen();
    if (out->mtu < hlen + 8) {
        pkt_free(bp);
        ip_mib[ipFragFails]++;
        return -1;
    }
    // Fragments: each but the last carries a multiple of 8 data bytes.
    unsigned left = datalen, pos = 0;
    unsigned base = ip.offset;
    uint8_t last_mf = ip.mf;
    while (left > 0) {
        unsigned n;
        ip_header fh = ip;
        if (left + hlen <= out->mtu) {
            n = left;
            fh.mf = last_mf;
        } else {
            n = (out->mtu - hlen) & ~7u;
            fh.mf = 1;
        }
        if (base + pos + n + hlen > IP_MAXLEN + 0u) {
            pkt_free(bp);
            ip_mib[ipFragFails]++;
            return -1;
        }
        fh.offset = uint16_t(base + pos);
        fh.length = uint16_t(n + hlen);
        pktbuf* piece = nullptr;
        if (pkt_dup(&piece, bp, pos, n) != n) {
            pkt_free(piece);
            pkt_free(bp);
            ip_mib[ipFragFails]++;
            return -1;
        }
        pktbuf* dg = ip_header_put(&fh, piece, false);
        if (!dg) {
            pkt_free(bp);
            ip_mib[ipFragFails]++;
            return -1;
        }
        out->ip_sent++;
        ip_mib[ipFragCreates]++;
        if (out->send(dg, out, gateway, prec, del, tput, rel) == -1) {
            ip_mib[ipFragFails]++;
            pkt_free(bp);
            return -1;
        }
        pos += n;
        left -= n;
    }
    ip_mib[ipFragOKs]++;
    pkt_free(bp);
    return 0;
}

int ip_deliver(iface* ifp, ip_header* ip, pktbuf* data, int was_broadcast) {
    unsigned datalen = ip->length - ip->hlen();
    bool truncated = pkt_length(data) != datalen;
    // A checksum left partial by a driver the host vouched to is good for
    // our TCP as it is; our own datagrams that come back this way, and
    // copies for raw endpoints, get it whole.
    if (data && (data->flags & PKT_CSUM_PARTIAL)) {
        bool raw = false;
        for (raw_ip_endpoint* rp = raw_list; rp; rp = rp->next) raw |= rp->protocol == ip->protocol;
        if (raw || truncated || !(data->flags & PKT_CSUM_OK)) csum_finish(ip, data);
    }
    if (!truncated) {
        // A whole datagram built from fragments was vouched for in parts at
        // most: its transport checksum is checked.
        if ((ip->offset != 0 || ip->mf) && data) data->flags &= uint8_t(~PKT_CSUM_OK);
        data = ip_reassemble(ip, data);
        if (!data) return 0;
        datalen = ip->length - ip->hlen();
    }
    ip_mib[ipInDelivers]++;

    bool raw_taken = false;
    // The upcall may close (and free) the endpoint: its successor is taken first.
    for (raw_ip_endpoint *rp = raw_list, *nx; rp; rp = nx) {
        nx = rp->next;
        if (rp->protocol != ip->protocol) continue;
        raw_taken = true;
        pktbuf* copy = pkt_copy(data, pkt_length(data));
        if (!copy && pkt_length(data) > 0) continue;
        pktbuf* dg = ip_header_put(ip, copy, true);
        if (!dg) continue;
        queue_put(&rp->rcvq, dg);
        rp->rcvcnt++;
        if (rp->upcall) rp->upcall(rp);
    }
    // Truncated datagrams reach raw endpoints only.
    if (truncated) {
        pkt_free(data);
        return 0;
    }
    for (const auto& row : ip_protocol_table) {
        if (row.protocol == ip->protocol) {
            row.input(ifp, ip, data, was_broadcast);
            return 0;
        }
    }
    if (!raw_taken) {
        ip_mib[ipInUnknownProtos]++;
        if (!was_broadcast) icmp_send_error(ip, data, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
    }
    pkt_free(data);
    return 0;
}

// ---- Reassembly -------------------------------------------------------------

// Memory a chain of segments keeps from the heap: every segment whole, and
// the buffer a duplicated segment shares (counted once per segment: better
// too high than too low).
static uint32_t chain_cost(const pktbuf* bp) {
    uint32_t c = 0;
    for (; bp; bp = bp->next) {
        c += uint32_t(sizeof(pktbuf)) + bp->capacity;
        if (bp->shared_with) c += uint32_t(sizeof(pktbuf)) + bp->shared_with->capacity;
    }
    return c;
}

static void charge(reasm_entry* rp, int64_t delta) {
    rp->held = uint32_t(int64_t(rp->held) + delta);
    reasm_bytes = uint32_t(int64_t(reasm_bytes) + delta);
}

// Counts a run's buffers again after they changed in place.
static void frag_recost(reasm_entry* rp, frag_entry* fp) {
    uint32_t c = uint32_t(sizeof(frag_entry)) + chain_cost(fp->buf);
    charge(rp, int64_t(c) - int64_t(fp->cost));
    fp->cost = c;
}

static frag_entry* new_frag(uint16_t offset, uint16_t last, pktbuf* bp) {
    frag_entry* fp = mem_new<frag_entry>();
    if (!fp) return nullptr;
    fp->offset = offset;
    fp->last = last;
    fp->buf = bp;
    return fp;
}

static void free_frag(reasm_entry* rp, frag_entry* fp) {
    charge(rp, -int64_t(fp->cost));
    pkt_free(fp->buf);
    mem_delete(fp);
}

void reasm_discard(reasm_entry* rp) {
    timer_stop(&rp->t);
    for (reasm_entry** pp = &reasm_list; *pp; pp = &(*pp)->next) {
        if (*pp == rp) {
            *pp = rp->next;
            break;
        }
    }
    while (frag_entry* fp = rp->fraglist) {
        rp->fraglist = fp->next;
        free_frag(rp, fp);
    }
    charge(rp, -int64_t(rp->held));   // the record itself
    mem_delete(rp);
}

static void reasm_timeout(void* arg) {
    ip_mib[ipReasmFails]++;
    reasm_discard(static_cast<reasm_entry*>(arg));
}

static reasm_entry* reasm_lookup(const ip_header* ip) {
    reasm_entry* prev = nullptr;
    for (reasm_entry* rp = reasm_list; rp; prev = rp, rp = rp->next) {
        if (rp->source == ip->source && rp->dest == ip->dest && rp->id == ip->id &&
            rp->protocol == ip->protocol) {
            if (prev) {   // most recently used first
                prev->next = rp->next;
                rp->next = reasm_list;
                reasm_list = rp;
            }
            return rp;
        }
    }
    return nullptr;
}

// Gives up the least recently used trains until `need` more bytes fit.
static void reasm_make_room(unsigned need, const reasm_entry* keep) {
    while (reasm_bytes + need > reasm_max_bytes) {
        reasm_entry* victim = nullptr;
        for (reasm_entry* rp = reasm_list; rp; rp = rp->next)
            if (rp != keep) victim = rp;
        if (!victim) return;
        ip_mib[ipReasmFails]++;
        reasm_discard(victim);
    }
}

// The datagram when its one run covers it from 0 to its known end.
static pktbuf* reasm_complete(reasm_entry* rp, ip_header* ip) {
    frag_entry* f = rp->fraglist;
    if (!f || f->offset != 0 || f->next || rp->length == 0 || f->last != rp->length) return nullptr;
    pktbuf* whole = f->buf;
    f->buf = nullptr;
    ip->length = uint16_t(rp->length + ip->hlen());
    ip->offset = 0;
    ip->mf = 0;
    reasm_discard(rp);
    ip_mib[ipReasmOKs]++;
    return whole;
}

pktbuf* ip_reassemble(ip_header* ip, pktbuf* data) {
    unsigned hl = ip->hlen();
    unsigned offset = ip->offset;
    unsigned last = offset + (ip->length - hl);
    reasm_entry* rp = reasm_lookup(ip);
    if (offset == 0 && !ip->mf) {
        if (rp) reasm_discard(rp);
        return data;
    }
    ip_mib[ipReasmReqds]++;
    // A datagram cannot be longer than the length field allows (the
    // "ping of death"); such a train is given up at once.
    if (last + hl > IP_MAXLEN || (ip->mf && last == offset)) {
        if (rp) reasm_discard(rp);
        ip_mib[ipReasmFails]++;
        pkt_free(data);
        return nullptr;
    }
    // A small fragment in a large receive buffer is copied out, so that the
    // budget holds many of them; then the budget is made to fit it.
    unsigned len = last - offset;
    if (chain_cost(data) > 2 * (uint32_t(sizeof(pktbuf)) + len)) {
        if (pktbuf* small = pkt_copy(data, len)) {
            pkt_free(data);
            data = small;
        }
    }
    uint32_t need = uint32_t(sizeof(frag_entry)) + chain_cost(data);
    if (!rp) {
        reasm_make_room(need + uint32_t(sizeof(reasm_entry)), nullptr);
        rp = mem_new<reasm_entry>();
        if (!rp) {
            ip_mib[ipReasmFails]++;
            pkt_free(data);
            return nullptr;
        }
        rp->source = ip->source;
        rp->dest = ip->dest;
        rp->id = ip->id;
        rp->protocol = ip->protocol;
        rp->t.handler = reasm_timeout;
        rp->t.arg = rp;
        rp->next = reasm_list;
        reasm_list = rp;
        charge(rp, int64_t(sizeof(reasm_entry)));
    } else {
        reasm_make_room(need, rp);
    }
    timer_stop(&rp->t);
    timer_set(&rp->t, uint32_t(ip_mib[ipReasmTimeout]) * 1000u);
    rp->t.handler = reasm_timeout;
    rp->t.arg = rp;
    timer_start(&rp->t);

    if (!ip->mf) {
        // A second, different end of the datagram means the train is garbage.
        if (rp->length != 0 && rp->length != last) {
            ip_mib[ipReasmFails]++;
            reasm_discard(rp);
            pkt_free(data);
            return nullptr;
        }
        rp->length = uint16_t(last);
    }
    if (rp->length != 0 && last > rp->length) {
        ip_mib[ipReasmFails]++;
        reasm_discard(rp);
        pkt_free(data);
        return nullptr;
    }

    frag_entry* prev = nullptr;
    frag_entry* next = rp->fraglist;
    while (next && next->offset <= offset) {
        prev = next;
        next = next->next;
    }
    if (prev && prev->last > offset) {
        unsigned cut = prev->last - offset;
        if (cut >= last - offset) {   // wholly inside what we have
            pkt_free(data);
            return reasm_complete(rp, ip);   // it may still have told us the end
        }
        drop_front(&data, cut);
        offset += cut;
    }
    while (next && next->offset < last) {
        if (next->last <= last) {   // wholly covered by the new fragment
            frag_entry* gone = next;
            next = next->next;
            if (gone->prev) gone->prev->next = next; else rp->fraglist = next;
            if (next) next->prev = gone->prev;
            free_frag(rp, gone);
        } else {
            unsigned cut = last - next->offset;
            drop_front(&next->buf, cut);
            frag_recost(rp, next);
            next->offset = uint16_t(last);
            break;
        }
    }
    uint32_t added = chain_cost(data);
    bool touch_prev = prev && prev->last == offset;
    bool touch_next = next && next->offset == last;
    if (touch_prev && touch_next) {
        pkt_append(&prev->buf, data);
        pkt_append(&prev->buf, next->buf);
        next->buf = nullptr;
        prev->last = next->last;
        prev->next = next->next;
        if (next->next) next->next->prev = prev;
        // next's buffers move to prev; only its record goes.
        prev->cost += added + next->cost - uint32_t(sizeof(frag_entry));
        charge(rp, int64_t(added) - int64_t(sizeof(frag_entry)));
        mem_delete(next);
    } else if (touch_prev) {
        pkt_append(&prev->buf, data);
        prev->last = uint16_t(last);
        prev->cost += added;
        charge(rp, added);
    } else if (touch_next) {
        pkt_append(&data, next->buf);
        next->buf = data;
        next->offset = uint16_t(offset);
        next->cost += added;
        charge(rp, added);
    } else {
        frag_entry* fp = new_frag(uint16_t(offset), uint16_t(last), data);
        if (!fp) {
            pkt_free(data);
            return nullptr;
        }
        fp->prev = prev;
        fp->next = next;
        if (prev) prev->next = fp; else rp->fraglist = fp;
        if (next) next->prev = fp;
        frag_recost(rp, fp);
    }

    return reasm_complete(rp, ip);
}

// ---- Routes -----------------------------------------------------------------

static void route_timeout(void* arg) {
    auto* rt = static_cast<route_entry*>(arg);
    route_drop(rt->target, rt->bits);
}

route_entry* route_add(ip_addr target, unsigned bits, ip_addr gateway, iface* ifp,
                       uint32_t metric, uint32_t lifetime_s, int priv) {
    if (!ifp) return nullptr;
    if (bits >= 32 && is_my_addr(target)) return nullptr;
    if (bits > 32) bits = 32;
    route_cache_rt = nullptr;
    target &= mask_of(bits);
    route_entry* rt;
    if (bits == 0) {
        rt = &default_route;
    } else {
        rt = route_find_exact(target, bits);
        if (!rt) {
            rt = mem_new<route_entry>();
            if (!rt) return nullptr;
            route_entry** head = &route_table[bits - 1][route_hash(target)];
            rt->next = *head;
            if (*head) (*head)->prev = rt;
            *head = rt;
        }
    }
    rt->target = target;
    rt->bits = uint16_t(bits);
    rt->gateway = gateway;
    rt->metric = metric;
    rt->ifp = ifp;
    rt->flags = priv ? RT_PRIVATE : 0;
    timer_stop(&rt->t);
    timer_set(&rt->t, lifetime_s * 1000u);
    rt->t.handler = route_timeout;
    rt->t.arg = rt;
    if (lifetime_s) timer_start(&rt->t);
    return rt;
}

int route_drop(ip_addr target, unsigned bits) {
    route_cache_rt = nullptr;
    if (bits == 0) {
        timer_stop(&default_route.t);
        default_route.ifp = nullptr;
        return 0;
    }
    if (bits > 32) bits = 32;
    target &= mask_of(bits);
    route_entry* rt = route_find_exact(target, bits);
    if (!rt) return -1;
    if (rt->prev) rt->prev->next = rt->next;
    else route_table[bits - 1][route_hash(target)] = rt->next;
    if (rt->next) rt->next->prev = rt->prev;
    timer_stop(&rt->t);
    mem_delete(rt);
    return 0;
}

route_entry* route_find_exact(ip_addr target, unsigned bits) {
    if (bits == 0) return default_route.ifp ? &default_route : nullptr;
    if (bits > 32) bits = 32;
    target &= mask_of(bits);
    for (route_entry* rt = route_table[bits - 1][route_hash(target)]; rt; rt = rt->next)
        if (rt->target == target) return rt;
    return nullptr;
}

route_entry* route_find(ip_addr dest) {
    if (route_cache_rt && dest == route_cache_dest) return route_cache_rt;
    for (unsigned bits = 32; bits >= 1; bits--) {
        ip_addr t = dest & mask_of(bits);
        for (route_entry* rt = route_table[bits - 1][route_hash(t)]; rt; rt = rt->next) {
            if (rt->target == t) {
                route_cache_dest = dest;
                route_cache_rt = rt;
                return rt;
            }
        }
    }
    if (default_route.ifp) {
        route_cache_dest = dest;
        route_cache_rt = &default_route;
        return &default_route;
    }
    return nullptr;
}

unsigned route_mtu(ip_addr dest) {
    route_entry* rt = route_find(dest);
    if (!rt || !rt->ifp) return 0;
    iface* ifp = rt->ifp->forw ? rt->ifp->forw : rt->ifp;
    return ifp->mtu;
}

ip_addr local_addr_for(ip_addr dest) {
    if (is_my_addr(dest)) return dest;
    route_entry* rt = route_find(dest);
    if (rt && rt->ifp) return (rt->ifp->forw ? rt->ifp->forw : rt->ifp)->addr;
    for (iface* ifp = iface_list; ifp; ifp = ifp->next)
        if (ifp != &loopback_iface) return ifp->addr;
    return 0;
}

int ip_route_add(ip_addr target, int bits, ip_addr gateway, iface* ifp, int metric, int lifetime,
                 int priv) {
    return route_add(target, unsigned(bits < 0 ? 0 : bits), gateway, ifp, uint32_t(metric),
                     uint32_t(lifetime < 0 ? 0 : lifetime), priv)
               ? 0
               : -1;
}

int ip_route_drop(ip_addr target, int bits) { return route_drop(target, unsigned(bits < 0 ? 0 : bits)); }

bool ip_route_through(ip_addr target, int bits, const iface* ifp) {
    route_entry* rt = route_find_exact(target, unsigned(bits < 0 ? 0 : bits));
    return rt && rt->ifp == ifp;
}

void ip_route_drop_iface(iface* ifp) {
    route_cache_rt = nullptr;
    if (default_route.ifp == ifp) route_drop(0, 0);
    for (unsigned b = 1; b <= 32; b++) {
        for (int h = 0; h < ROUTE_HASH; h++) {
            route_entry* rt = route_table[b - 1][h];
            while (rt) {
                route_entry* nx = rt->next;
                if (rt->ifp == ifp) route_drop(rt->target, rt->bits);
                rt = nx;
            }
        }
    }
    for (ip_heard_entry* hp = ip_heard_list; hp; hp = hp->next)
        if (hp->ifp == ifp) hp->ifp = nullptr;
}

// ---- Hosts heard ------------------------------------------------------------

void ip_heard_log(ip_addr a, iface* ifp) {
    ip_heard_entry* prev = nullptr;
    ip_heard_entry* hp = ip_heard_list;
    for (; hp; prev = hp, hp = hp->next)
        if (hp->addr == a) break;
    if (hp) {
        if (prev) {
            prev->next = hp->next;
            hp->next = ip_heard_list;
            ip_heard_list = hp;
        }
    } else {
        if (ip_max_heard != 0 && ip_heard_count >= ip_max_heard && ip_heard_list) {
            ip_heard_entry* before = nullptr;
            hp = ip_heard_list;
            while (hp->next) {
                before = hp;
                hp = hp->next;
            }
            if (before) before->next = nullptr; else ip_heard_list = nullptr;
        } else {
            hp = mem_new<ip_heard_entry>();
            if (!hp) return;
            ip_heard_count++;
        }
        hp->addr = a;
        hp->count = 0;
        hp->next = ip_heard_list;
        ip_heard_list = hp;
    }
    hp->ifp = ifp;
    hp->count++;
    hp->time = sec_clock();
}

// ---- Raw endpoints ----------------------------------------------------------

raw_ip_endpoint* raw_ip_open(uint16_t protocol, void (*upcall)(raw_ip_endpoint*)) {
    raw_ip_endpoint* rp = mem_new<raw_ip_endpoint>();
    if (!rp) return nullptr;
    rp->protocol = protocol;
    rp->upcall = upcall;
    rp->next = raw_list;
    raw_list = rp;
    return rp;
}

void raw_ip_close(raw_ip_endpoint* rp) {
    for (raw_ip_endpoint** pp = &raw_list; *pp; pp = &(*pp)->next) {
        if (*pp == rp) {
            *pp = rp->next;
            queue_free(&rp->rcvq);
            mem_delete(rp);
            return;
        }
    }
}

// ---- Memory reclaim ---------------------------------------------------------

void ip_reclaim(int red) {
    if (red) {
        while (reasm_list) {
            ip_mib[ipReasmFails]++;
            reasm_discard(reasm_list);
        }
    } else {
        for (reasm_entry* rp = reasm_list; rp; rp = rp->next)
            for (frag_entry* fp = rp->fraglist; fp; fp = fp->next) {
                pkt_make_contiguous(&fp->buf);
                frag_recost(rp, fp);
            }
    }
    for (raw_ip_endpoint* rp = raw_list; rp; rp = rp->next) {
        pktbuf* q = rp->rcvq;
        rp->rcvq = nullptr;
        while (pktbuf* bp = queue_get(&q)) {
            pkt_make_contiguous(&bp);
            queue_put(&rp->rcvq, bp);
        }
    }
}

void ip_reset_tables() {
    for (auto& row : route_table)
        for (auto& head : row)
            while (head) route_drop(head->target, head->bits);
    route_drop(0, 0);
    while (reasm_list) reasm_discard(reasm_list);
    while (ip_heard_list) {
        ip_heard_entry* hp = ip_heard_list;
        ip_heard_list = hp->next;
        mem_delete(hp);
    }
    ip_heard_count = 0;
    ip_id_counter = 0;
    ip_defaults();
}

} // namespace drx
