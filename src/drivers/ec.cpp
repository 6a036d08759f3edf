// The Ethernet controller driver ("attach 3c500", "etherstat").  On Linux
// each controller is a TAP device: the address field of attach names it.
// Received frames are queued for the network process straight from the
// readiness handler, which stands in for the controller's interrupt.
#include <cstdlib>
#include <cstring>
#include "drivers/enet_gso.h"
#include "drivers/enet_hdr.h"
#include "drivers/iface.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "platform/platform.h"
#include "platform/tap.h"
#include "kernel/output.h"

namespace drx {

constexpr int EC_MAX = 3;
constexpr unsigned EC_RX_BURST = 64;   // frames taken per readiness call
constexpr unsigned EC_TXQ_MAX = 256;   // frames waiting for the transmit process
// Segments the transmit process gathers before it writes: about a quarter
// of a 64 KB window at MTU 1500, so that the host has the first part of a
// window (and acknowledges it) while the rest is still being made.
constexpr unsigned EC_TX_GATHER = 16;

struct ec_slot {
    iface* ifp = nullptr;
    uint32_t recv = 0, bad = 0, overf = 0, drop = 0, nomem = 0, intrpt = 0;
    uint32_t xmit = 0, timeout = 0, jam = 0, jam16 = 0;
    uint16_t base = 0;
    uint16_t vector = 0;
    uint16_t tx_length = 0;
    int fd = -1;
    bool offload = false;     // frames carry the TAP's offload header
    uint16_t min_gso = 0;     // smallest segment payload the kernel cut for us
    pktbuf* txq = nullptr;    // frames for the transmit process (offload only)
    pktbuf* txq_tail = nullptr;   // its last frame while txq is not empty
    unsigned txq_len = 0;
    char* device = nullptr;   // the TAP's name
};
static ec_slot ec_slots[EC_MAX];
static uint16_t ec_count;

// The longest frame an interface takes and sends: a standard Ethernet
// frame, or a jumbo one when the MTU says so.
static unsigned ec_frame_limit(const iface* ifp) {
    unsigned m = ifp ? ifp->mtu + ETHERLEN : 0;
    return m > ETHER_MAX ? m : ETHER_MAX;
}

// Segments one read can hand over: one frame, or with offload a super-frame
// of up to 64 KB cut into the smallest segments seen so far.
static unsigned ec_burst_segments(const ec_slot* ec) {
    if (!ec->offload) return 1;
    unsigned seg = ec->min_gso;
    if (seg == 0) seg = ec->ifp && ec->ifp->mtu > 40 ? ec->ifp->mtu - 40u : 536u;
    if (seg < 536) seg = 536;
    return 65535 / seg + 1;
}

// The interrupt pool must hold a whole frame of the largest MTU and, with
// offload, a whole super-frame's segments.
static void ec_pool_floor() {
    unsigned size = 0, count = 0;
    for (const ec_slot& ec : ec_slots) {
        if (!ec.ifp) continue;
        unsigned sz = ec_frame_limit(ec.ifp) + NET_INPUT_HEADER;
        if (sz > size) size = sz;
        if (ec.offload) count += ec_burst_segments(&ec) + 1;
    }
    ibuf_set_floor(size, count);
}

// The frame buffers of the controllers: readiness handlers never nest and
// the transmitter copies only when a frame has too many pieces.
static uint8_t ec_rx_frame[65536 + 64];
static uint8_t ec_tx_frame[65536 + 64];

// The hexadecimal reader of the attach arguments: 16 bits, 'x' skipped.
static uint16_t read_hex16(const char* s) {
    uint16_t v = 0;
    for (; *s; s++) {
        char c = *s;
        if (c >= '0' && c <= '9') v = uint16_t(v << 4 | (c - '0'));
        else if (c >= 'a' && c <= 'f') v = uint16_t(v << 4 | (c - 'a' + 10));
        else if (c >= 'A' && c <= 'F') v = uint16_t(v << 4 | (c - 'A' + 10));
        else if (c == 'x' || c == 'X') continue;
        else break;
    }
    return v;
}

// A checksum check the host vouched for is left undone (PKT_CSUM_PARTIAL)
// unless the frames are traced: a trace shows whole checksums.
static bool ec_leave_partial(const ec_slot* ec) { return ec->ifp && ec->ifp->trace == 0; }

// Completes the TCP checksum of a frame of ours marked PKT_CSUM_PARTIAL.
static uint8_t ec_csum_frame[65536 + 64];
static void ec_csum_finish(pktbuf* bp) {
    if (!(bp->flags & PKT_CSUM_PARTIAL)) return;
    bp->flags &= uint8_t(~PKT_CSUM_PARTIAL);
    unsigned len = pkt_length(bp);
    if (len > sizeof ec_csum_frame || pkt_peek(bp, 0, ec_csum_frame, len) != len || len < ETHERLEN + 20) return;
    unsigned start = ETHERLEN + (ec_csum_frame[ETHERLEN] & 0x0f) * 4u;
    if (!enet_csum_covers_tcp4(ec_csum_frame, len, start, 16) || !enet_csum_complete(ec_csum_frame, len, start, 16))
        return;
    pkt_poke(bp, start + 16, ec_csum_frame + start + 16, 2);
}

// Puts one frame (given in two pieces) on the network input queue from the
// interrupt pool; false when the pool had no buffer.  csum_ok: the host
// vouched for the transport checksum (csum_partial: and left it undone).
static bool ec_queue(ec_slot* ec, const uint8_t* a, unsigned alen, const uint8_t* b, unsigned blen,
                     bool csum_ok, bool csum_partial = false) {
    pktbuf* bp = pktbuf_alloc(alen + blen + NET_INPUT_HEADER);
    if (!bp) {
        ec->nomem++;
        return false;
    }
    bp->data = bp->area() + NET_INPUT_HEADER;
    memcpy(bp->data, a, alen);
    if (blen) memcpy(bp->data + alen, b, blen);
    bp->length = uint16_t(alen + blen);
    if (csum_ok) bp->flags |= PKT_CSUM_OK;
    if (csum_ok && csum_partial) bp->flags |= PKT_CSUM_PARTIAL;
    // The head room reserved above means the header always fits.
    if (net_input_enqueue_irq(ec->ifp, CL_ETHERNET, bp) != 0) {
        pktbuf_free(bp);
        ec->nomem++;
        return false;
    }
    ec->recv++;
    return true;
}

static bool ec_queue_segment(void* arg, const uint8_t* hdr, unsigned hlen, const uint8_t* data, unsigned dlen) {
    // The cut computed each segment's checksum over the bytes it queues,
    // or left it partial as the host's frame was.
    auto* ec = static_cast<ec_slot*>(arg);
    return ec_queue(ec, hdr, hlen, data, dlen, true, ec_leave_partial(ec));
}

// Readiness of the TAP: the controller's receive interrupt.
static void ec_ready(void* arg, int fd, unsigned) {
    auto* ec = static_cast<ec_slot*>(arg);
    ec->intrpt++;
    // An "ifconfig mtu" since the last call changes what the pool must hold.
    ec_pool_floor();
    unsigned limit = ec_frame_limit(ec->ifp);
    for (unsigned i = 0; i < EC_RX_BURST; i++) {
        // Frames we could not store stay in the device's own queue until
        // the network process has refilled the interrupt pool.  A super-
        // frame wants a pool that holds all its segments; the first read of
        // a call goes ahead with what there is, so that a pool the heap
        // cannot fill slows input down (losing segments) but never stops it.
        unsigned have = ibuf_pool_count();
        if (have == 0 || (i > 0 && have < ec_burst_segments(ec))) return;
        tap_frame_info info;
        int n = tap_read(fd, ec->offload, ec_rx_frame, sizeof ec_rx_frame, &info);
        if (n <= 0) {
            if (n < 0) ec->overf++;
            return;
        }
        if (info.gso == TAP_GSO_TCP4) {
            // One read, many segments: cut to the kernel's own segment size,
            // or smaller when that would not fit in our frames.
            unsigned mss = info.gso_size;
            if (mss && (ec->min_gso == 0 || mss < ec->min_gso)) ec->min_gso = uint16_t(mss);
            if (enet_tso_split(ec_rx_frame, unsigned(n), mss, limit, info.gso_ecn, ec_queue_segment, ec,
                               ec_leave_partial(ec)) < 0)
                ec->bad++;
            continue;
        }
        // A TCP segment whose checksum the host left to us stays so.
        if (info.gso == TAP_GSO_NONE && info.csum_partial && unsigned(n) >= ETHERLEN && unsigned(n) <= limit &&
            ec_leave_partial(ec) &&
            enet_csum_covers_tcp4(ec_rx_frame, unsigned(n), info.csum_start, info.csum_offset)) {
            ec_queue(ec, ec_rx_frame, unsigned(n), nullptr, 0, true, true);
            continue;
        }
        // Linux hands over frames without the padding a wire adds, so an
        // ARP request arrives as 42 bytes: the floor is the header alone.
        if (info.gso != TAP_GSO_NONE || unsigned(n) < ETHERLEN || unsigned(n) > limit ||
            (info.csum_partial &&
             !enet_csum_complete(ec_rx_frame, unsigned(n), info.csum_start, info.csum_offset))) {
            ec->bad++;
            continue;
        }
        bool csum_ok = info.csum_valid || (info.csum_partial && enet_csum_covers_tcp4(ec_rx_frame, unsigned(n),
                                                                                      info.csum_start, info.csum_offset));
        ec_queue(ec, ec_rx_frame, unsigned(n), nullptr, 0, csum_ok);
    }
}

static int ec_write(ec_slot* ec, pktbuf* bp, unsigned len);

static int ec_raw(iface* ifp, pktbuf* bp) {
    ec_slot* ec = &ec_slots[ifp->dev];
    if (ifp->trace || !ec->offload) ec_csum_finish(bp);
    trace_frame(ifp, TRACE_OUT, CL_ETHERNET, bp);
    ifp->raw_sent++;
    ifp->last_sent = int32_t(sec_clock());
    ec->xmit++;
    unsigned len = pkt_length(bp);
    if (len > ec_frame_limit(ifp) || ec->fd < 0) {
        pkt_free(bp);
        ec->timeout++;
        return -1;
    }
    if (ec->offload) {
        // The transmit process writes once the sender waits, joining the
        // segments of a burst into super-frames.
        if (ec->txq_len >= EC_TXQ_MAX) {
            pkt_free(bp);
            ec->timeout++;
            return -1;
        }
        // Appended at the tail kept here: a burst queues dozens of frames,
        // and a walk of the queue for each would cost more than the frame.
        ec->txq_len++;
        bp->qnext = nullptr;
        if (ec->txq) ec->txq_tail->qnext = bp;
        else ec->txq = bp;
        ec->txq_tail = bp;
        proc_signal(&ec->txq, 1);
        return 0;
    }
    return ec_write(ec, bp, len);
}

// One frame to the device; frees it.
static int ec_write(ec_slot* ec, pktbuf* bp, unsigned len) {
    ec_csum_finish(bp);   // a frame of its own is sent whole
    // A wire needs at least 60 bytes; the pad is zeros, never stale data.
    static const uint8_t zeros[ETHER_MIN] = {};
    ec->tx_length = uint16_t(len < ETHER_MIN ? ETHER_MIN : (len + 1) & ~1u);
    // The segments go out as they are, gathered by the write; a long chain
    // is copied into one piece first.
    constexpr unsigned MAX_PIECES = 6;
    tap_piece pieces[MAX_PIECES + 1];
    unsigned k = 0;
    for (pktbuf* s = bp; s && k <= MAX_PIECES; s = s->next)
        if (s->length) pieces[k++] = {s->data, s->length};
    if (k > MAX_PIECES) {
        pkt_peek(bp, 0, ec_tx_frame, len);
        pieces[0] = {ec_tx_frame, len};
        k = 1;
    }
    if (len < ETHER_MIN) pieces[k++] = {zeros, ETHER_MIN - len};
    int r = tap_write(ec->fd, ec->offload, pieces, k);
    pkt_free(bp);
    if (r != 0) {
        ec->timeout++;
        return -1;
    }
    return 0;
}

// Whether a later queued frame makes this bare acknowledgement needless: a
// burst of input acknowledged segment by segment goes out as its last
// acknowledgement, and the kernel at the other end handles one write
// instead of many.
static bool ec_ack_superseded(ec_slot* ec, pktbuf* bp, unsigned len) {
    uint8_t a[ETHERLEN + 60 + 60], b[ETHERLEN + 60 + 60];
    if (len > sizeof a) return false;   // a bare acknowledgement is short
    unsigned an = pkt_peek(bp, 0, a, len);
    for (pktbuf* g = ec->txq; g; g = g->qnext) {
        unsigned glen = pkt_length(g);
        if (glen != len) continue;
        unsigned gn = pkt_peek(g, 0, b, glen);
        if (enet_ack_superseded(a, an, len, b, gn, glen)) return true;
    }
    return false;
}

// Takes queued frames and writes them, a run of segments of one TCP
// connection (same headers, consecutive sequence numbers, all but the last
// of the first one's size) as one super-frame that the kernel takes whole.
static void ec_tx_drain(ec_slot* ec) {
    while (ec->txq) {
        pktbuf* bp = queue_get(&ec->txq);
        ec->txq_len--;
        unsigned len = pkt_length(bp);
        if (ec->txq && ec_ack_superseded(ec, bp, len)) {
            pkt_free(bp);
            continue;
        }
        enet_tso_start st;
        uint8_t* f = ec_tx_frame;
        if (!ec->txq || len > sizeof ec_tx_frame || pkt_peek(bp, 0, f, len) != len ||
            !enet_tso_can_start(f, len, &st)) {
            ec_write(ec, bp, len);
            continue;
        }
        unsigned total = len, parts = 1;
        bool psh = (f[ETHERLEN + st.ip_hlen + 13] & 0x08) != 0;
        uint8_t hdr[ETHERLEN + 60 + 60];
        while (ec->txq) {
            pktbuf* g = ec->txq;
            unsigned glen = pkt_length(g);
            // The IP length field bounds the whole.
            if (glen <= st.hlen || total + glen - st.hlen > 0xffff + ETHERLEN) break;
            pkt_peek(g, 0, hdr, st.hlen);
            if (!enet_tso_continues(f, st, total - st.hlen, hdr, glen)) break;
            unsigned plen = glen - st.hlen;
            pkt_peek(g, st.hlen, f + total, plen);
            uint8_t* th = f + ETHERLEN + st.ip_hlen;
            memcpy(th + 8, hdr + ETHERLEN + st.ip_hlen + 8, 4);     // acknowledgement
            memcpy(th + 14, hdr + ETHERLEN + st.ip_hlen + 14, 2);   // window
            total += plen;
            parts++;
            queue_get(&ec->txq);
            ec->txq_len--;
            pkt_free(g);
            // Our TCP pushes every segment; the kernel's cut keeps PSH on
            // the last one only, which a receiver reads the same way.
            psh |= (hdr[ETHERLEN + st.ip_hlen + 13] & 0x08) != 0;
            if (plen < st.payload) break;   // the end of the run
        }
        if (parts == 1) {
            ec_write(ec, bp, len);
            continue;
        }
        pkt_free(bp);
        enet_tso_finish(f, st, total, psh);
        tap_piece piece{f, total};
        tap_gso gso{uint16_t(st.payload), uint16_t(st.hlen), uint16_t(ETHERLEN + st.ip_hlen), 16};
        ec->tx_length = uint16_t((total + 1) & ~1u);
        if (tap_write(ec->fd, true, &piece, 1, &gso) != 0) ec->timeout++;
    }
}

static void ec_tx_proc(int dev, void*, void*) {
    ec_slot* ec = &ec_slots[dev];
    for (;;) {
        while (!ec->txq) proc_wait(&ec->txq);
        // The processes that are ready run first: while they add to the
        // queue (segments clocked out by a run of acknowledgements that the
        // network process takes one by one), the runs get longer and the
        // writes fewer.  Once nothing more comes, the queue goes out.
        for (unsigned i = 0; i < EC_TX_GATHER && ec->txq_len < EC_TX_GATHER; i++) {
            unsigned before = ec->txq_len;
            proc_yield();
            if (ec->txq_len == before) break;
        }
        ec_tx_drain(ec);
    }
}

static int ec_stop(iface* ifp) {
    ec_slot* ec = &ec_slots[ifp->dev];
    if (ec->fd >= 0) {
        fd_unwatch(ec->fd);
        tap_close(ec->fd);
        ec->fd = -1;
    }
    queue_free(&ec->txq);
    ec->txq_len = 0;
    mem_free(ec->device);
    ec->device = nullptr;
    ec->ifp = nullptr;
    ec_pool_floor();
    return 0;
}

// Opens the TAP and derives our station address from the kernel's side:
// locally administered, unicast, and different from it.
static int ec_start(ec_slot* ec, iface* ifp, const char* device) {
    char err[160];
    uint8_t kmac[EADDR_LEN];
    bool offload = false;
    int fd = tap_open(device, kmac, err, sizeof err, &offload);
    if (fd < 0) {
        out_printf("%s", err);
        return -1;
    }
    if (!ifp->hwaddr) {
        ifp->hwaddr = static_cast<uint8_t*>(mem_calloc(1, EADDR_LEN));
        if (!ifp->hwaddr) {
            tap_close(fd);
            return -1;
        }
    }
    uint8_t* m = ifp->hwaddr;
    memcpy(m, kmac, EADDR_LEN);
    m[0] = uint8_t((m[0] | 0x02) & ~0x01);
    m[5] ^= 0x01;
    if (memcmp(m, kmac, EADDR_LEN) == 0) m[4] ^= 0x01;
    if (memcmp(m, ether_bcast, EADDR_LEN) == 0) {
        out_printf("EC address PROM contains broadcast address!!\n");
        tap_close(fd);
        return -1;
    }
    ec->fd = fd;
    ec->offload = offload;
    // Super-frames go out with the checksum for the host to finish, so
    // TCP need not compute what would be overwritten.
    ifp->csum_offload = offload;
    ec->min_gso = 0;
    ec->ifp = ifp;
    ec->device = mem_strdup(device);
    ec_pool_floor();
    if (fd_watch(fd, FD_READ, ec_ready, ec) != 0) {
        tap_close(fd);
        ec->fd = -1;
        ec->ifp = nullptr;
        return -1;
    }
    return 0;
}

int attach_3c500(int argc, char** argv, void*) {
    if (argc < 7) {
        out_printf("Usage: attach 3c500 <address> <vector> arpa <label> <buffers> <mtu> [ip_addr]\n");
        return -1;
    }
    if (ec_count >= EC_MAX) {
        out_printf("Too many Ethernet controllers\n");
        return -1;
    }
    if (iface_find(argv[4])) {
        out_printf("Interface %s already exists\n", argv[4]);
        return -1;
    }
    uint16_t dev = ec_count++;
    iface* ifp = mem_new<iface>();
    if (!ifp) return -1;
    auto fail = [&]() {
        mem_free(ifp->name);
        mem_free(ifp->hwaddr);
        mem_delete(ifp);
        return -1;
    };
    ifp->addr = argc > 7 ? resolve(argv[7]) : ip_host_addr;
    if (ifp->addr == 0) {
        out_printf("IP address field missing, and ip address not set\n");
        return fail();
    }
    ifp->name = mem_strdup(argv[4]);
    ifp->mtu = uint16_t(atoi(argv[6]));
    ifp->type = CL_ETHERNET;
    ifp->send = enet_send;
    ifp->output = enet_output;
    ifp->raw = ec_raw;
    ifp->stop = ec_stop;
    ifp->dev = dev;
    ec_slot* ec = &ec_slots[dev];
    ec->base = 0;
    ec->vector = read_hex16(argv[2]);
    if (strcmp(argv[3], "arpa") != 0) {
        out_printf("Mode %s unknown for interface %s\n", argv[3], argv[4]);
        return fail();
    }
    if (ec->vector > 15) {
        out_printf("IRQ %u out of range\n", unsigned(ec->vector));
        return fail();
    }
    if (ec_start(ec, ifp, argv[1]) != 0) return fail();
    if (ec->offload) {
        char* name = iface_proc_name(ifp, " tx");
        ifp->tx_proc = name ? proc_create(name, 512, ec_tx_proc, dev, nullptr, nullptr, 0) : nullptr;
        mem_free(name);
        if (!ifp->tx_proc) {
            ec_stop(ifp);
            return fail();
        }
    }
    // The Ethernet row of the type table gives the address format.
    for (int i = 0; i < iface_type_count; i++)
        if (iface_type_table[i].type == CL_ETHERNET) ifp->itype = &iface_type_table[i];
    ifp->next = iface_list;
    iface_list = ifp;
    iface_set_encap(ifp, nullptr);
    return 0;
}

int cmd_etherstat(int, char**, void*) {
    char text[20];
    for (unsigned i = 0; i < ec_count; i++) {
        ec_slot* ec = &ec_slots[i];
        if (!ec->ifp) continue;
        if (out_printf("Controller %u, Ethernet address %s\n", i,
                       ec->ifp->hwaddr ? enet_format(text, ec->ifp->hwaddr) : "") < 0 ||
            out_printf("recv      bad       overf     drop      nomem     intrpt\n") < 0 ||
            out_printf("%-10lu%-10lu%-10lu%-10lu%-10lu%-10lu\n", (unsigned long)ec->recv,
                       (unsigned long)ec->bad, (unsigned long)ec->overf, (unsigned long)ec->drop,
                       (unsigned long)ec->nomem, (unsigned long)ec->intrpt) < 0 ||
            out_printf("xmit      timeout   jam       jam16\n") < 0 ||
            out_printf("%-10lu%-10lu%-10lu%-10lu\n", (unsigned long)ec->xmit,
                       (unsigned long)ec->timeout, (unsigned long)ec->jam,
                       (unsigned long)ec->jam16) < 0)
            break;
    }
    return 0;
}

} // namespace drx
