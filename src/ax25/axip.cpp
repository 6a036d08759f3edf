// AX.25 over UDP and over IP: the driver between the node's AX.25 layer and
// a host datagram socket.  Received datagrams are checked (length, CRC,
// address field) and matched against the interface's table in the
// readiness handler, which takes only interrupt-pool buffers and never the
// heap: the table is a fixed array, so even learning a new peer allocates
// nothing.
#include "ax25/axip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ax25/ax25.h"
#include "ax25/axip_codec.h"
#include "drivers/iface.h"
#include "drivers/trace.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "platform/host_dgram.h"
#include "platform/platform.h"
#include "kernel/output.h"

namespace drx {

axip_slot axip_slots[AXIP_SLOTS];

namespace {

constexpr unsigned AXIP_BUF = 4096;    // larger than any MTU an interface takes
constexpr unsigned RX_BURST = 32;      // datagrams per readiness call
uint32_t made_counter = 0;

axip_entry* find_call(axip_slot* s, const ax25_addr& call) {
    for (axip_entry& e : s->entries)
        if (e.used && !e.wildcard && ax25_addr_equal(e.call, call)) return &e;
    return nullptr;
}

axip_entry* find_wildcard(axip_slot* s) {
    for (axip_entry& e : s->entries)
        if (e.used && e.wildcard) return &e;
    return nullptr;
}

axip_entry* find_sender(axip_slot* s, uint32_t host, uint16_t port) {
    for (axip_entry& e : s->entries)
        if (e.used && e.host == host && (s->raw_ip || e.port == port)) return &e;
    return nullptr;
}

// A free row, or the oldest learned one when the table is full.
axip_entry* free_row(axip_slot* s) {
    axip_entry* oldest = nullptr;
    for (axip_entry& e : s->entries) {
        if (!e.used) return &e;
        if (e.learned && (!oldest || e.made < oldest->made)) oldest = &e;
    }
    if (oldest) timer_stop(&oldest->keepalive);
    return oldest;
}

void send_datagram(axip_slot* s, axip_entry* e, const uint8_t* buf, unsigned len) {
    if (!e->host) return;   // a dynamic row that has not heard its station yet
    if (host_dgram_send(s->fd, buf, len, e->host, s->raw_ip ? 0 : e->port) != 0) {
        s->send_errors++;
        return;
    }
    e->frames_out++;
    s->frames_out++;
}

// Keeps a NAT's mapping open: a UI frame to ID, which every node takes as a
// group address and nobody answers.
void keepalive_expired(void* arg) {
    auto* e = static_cast<axip_entry*>(arg);
    for (axip_slot& s : axip_slots) {
        if (!s.ifp || e < s.entries || e >= s.entries + AXIP_ENTRIES) continue;
        if (e->used && e->host && s.ifp->hwaddr) {
            uint8_t frame[AX25_MAX_HEADER + 8];
            ax25_header h;
            h.dest = ax25_multicast_table[MC_ID];
            std::memcpy(h.source.b, s.ifp->hwaddr, AXALEN);
            h.cmdrsp = AX_COMMAND;
            int n = ax25_header_encode(h, {frame, sizeof frame});
            if (n > 0) {
                frame[n++] = AX_UI;
                frame[n++] = PID_NO_L3;
                send_datagram(&s, e, frame, axip_seal(frame, unsigned(n)));
            }
        }
        if (e->used && e->keepalive_s) timer_start(&e->keepalive);
        return;
    }
}

int axip_raw(iface* ifp, pktbuf* bp) {
    axip_slot* s = axip_slot_of(ifp);
    trace_frame(ifp, TRACE_OUT, CL_AX25, bp);
    ifp->raw_sent++;
    ifp->last_sent = int32_t(sec_clock());
    unsigned len = pkt_length(bp);
    uint8_t buf[AXIP_BUF];
    if (!s || s->fd < 0 || len + AXIP_CRC_LEN > sizeof buf) {
        if (s) s->oversize++;
        pkt_free(bp);
        return -1;
    }
    pkt_peek(bp, 0, buf, len);
    pkt_free(bp);
    ax25_header h;
    if (ax25_header_decode({buf, len}, &h) < 0) {
        s->bad_frames++;
        return -1;
    }
    unsigned n = axip_seal(buf, len);
    const ax25_addr& hop = axip_next_hop(h);
    // Frames for a group address (beacons, broadcasts, ARP) go to every
    // station of the table that has an address.
    if (h.nextdigi >= h.ndigis && ax25_multicast_index(hop) >= 0) {
        for (axip_entry& e : s->entries)
            if (e.used) send_datagram(s, &e, buf, n);
        return 0;
    }
    axip_entry* e = find_call(s, hop);
    if (!e) e = find_wildcard(s);
    if (!e || !e->host) {
        s->no_route++;
        return -1;
    }
    send_datagram(s, e, buf, n);
    return 0;
}

void axip_ready(void* arg, int fd, unsigned) {
    auto* s = static_cast<axip_slot*>(arg);
    uint8_t buf[AXIP_BUF];
    for (unsigned i = 0; i < RX_BURST; i++) {
        // Datagrams we cannot store wait in the socket until the network
        // process has refilled the interrupt pool.
        if (ibuf_pool_count() == 0) return;
        uint32_t from = 0;
        uint16_t port = 0;
        long n = host_dgram_recv(fd, s->raw_ip, buf, sizeof buf, &from, &port);
        if (n == -1 || n == -2) return;
        if (n > long(sizeof buf)) {
            s->oversize++;
            continue;
        }
        axip_input(s, buf, unsigned(n), from, port);
    }
}

int axip_stop(iface* ifp) {
    axip_slot* s = axip_slot_of(ifp);
    if (!s) return 0;
    for (axip_entry& e : s->entries) timer_stop(&e.keepalive);
    if (s->fd >= 0) {
        fd_unwatch(s->fd);
        host_dgram_close(s->fd);
    }
    *s = axip_slot{};
    return 0;
}

int attach_common(const char* name, bool raw_ip, uint16_t port, const char* mtu_text) {
    if (iface_find(name)) {
        out_printf("Interface %s already exists\n", name);
        return -1;
    }
    long mtu = atol(mtu_text);
    if (mtu < 64 || mtu > 2048) {
        out_printf("MTU %s out of range (64 to 2048)\n", mtu_text);
        return -1;
    }
    axip_slot* s = nullptr;
    for (axip_slot& c : axip_slots)
        if (!c.ifp) { s = &c; break; }
    if (!s) {
        out_printf("Too many %s interfaces\n", raw_ip ? "axip" : "axudp");
        return -1;
    }
    char err[160];
    int fd = raw_ip ? host_rawip_open(AXIP_PROTOCOL, err, sizeof err) : host_udp_open(port, err, sizeof err);
    if (fd < 0) {
        out_printf("Can't attach %s: %s\n", name, err);
        return -1;
    }
    iface* ifp = mem_new<iface>();
    if (!ifp) {
        host_dgram_close(fd);
        return -1;
    }
    ifp->name = mem_strdup(name);
    ifp->mtu = uint16_t(mtu);
    uint8_t call[AXALEN];
    if (ax25_mycall_bytes(call)) {
        ifp->hwaddr = static_cast<uint8_t*>(mem_alloc(AXALEN));
        if (ifp->hwaddr) std::memcpy(ifp->hwaddr, call, AXALEN);
    }
    if (!ifp->name || iface_set_encap(ifp, "AX25") != 0) {
        mem_free(ifp->name);
        mem_free(ifp->hwaddr);
        mem_delete(ifp);
        host_dgram_close(fd);
        return -1;
    }
    *s = axip_slot{};
    s->ifp = ifp;
    s->raw_ip = raw_ip;
    s->fd = fd;
    s->local_port = raw_ip ? 0 : host_dgram_port(fd);
    ifp->raw = axip_raw;
    ifp->stop = axip_stop;
    ifp->dev = uint16_t(s - axip_slots);
    if (fd_watch(fd, FD_READ, axip_ready, s) != 0) {
        out_printf("Can't attach %s: no room to watch its socket\n", name);
        s->fd = -1;
        host_dgram_close(fd);
        ifp->next = iface_list;
        iface_list = ifp;
        iface_detach(ifp);
        return -1;
    }
    ifp->next = iface_list;
    iface_list = ifp;
    return 0;
}

} // namespace

axip_slot* axip_slot_of(const iface* ifp) {
    if (!ifp) return nullptr;
    for (axip_slot& s : axip_slots)
        if (s.ifp == ifp) return &s;
    return nullptr;
}

void axip_input(axip_slot* s, const uint8_t* data, unsigned len, uint32_t from, uint16_t from_port) {
    axip_decoded d = axip_decode({data, len});
    if (d.verdict == axip_verdict::bad_crc) {
        s->crc_errors++;
        return;
    }
    if (d.verdict != axip_verdict::ok) {
        s->bad_frames++;
        return;
    }
    axip_entry* e = find_sender(s, from, from_port);
    axip_entry* byname = find_call(s, d.hdr.source);
    if (byname && byname->dynamic && byname != e) {
        // A station behind NAT is answered where its frames come from.
        byname->host = from;
        byname->port = from_port;
        e = byname;
    }
    if (!e) {
        if (s->refuse_strangers) {
            s->unknown_senders++;
            return;
        }
        e = free_row(s);
        if (e) {
            *e = axip_entry{};
            e->used = e->dynamic = e->learned = true;
            e->call = d.hdr.source;
            e->host = from;
            e->port = from_port;
            e->made = ++made_counter;
        }
    }
    if (e) {
        e->frames_in++;
        e->last_heard = int32_t(sec_clock());
    }
    pktbuf* bp = pktbuf_alloc(d.frame_len + NET_INPUT_HEADER);
    if (!bp) {
        s->no_buffer++;
        return;
    }
    bp->data = bp->area() + NET_INPUT_HEADER;
    std::memcpy(bp->data, data, d.frame_len);
    bp->length = uint16_t(d.frame_len);
    if (net_input_enqueue_irq(s->ifp, CL_AX25, bp) != 0) {
        pktbuf_free(bp);
        s->no_buffer++;
        return;
    }
    s->frames_in++;
}

namespace {

// The row a typed callsign names ("*" or "default": the wildcard row); -1
// with a message when the text is no callsign.
int row_call(const char* call, ax25_addr* a, bool* wild) {
    *wild = std::strcmp(call, "*") == 0 || strcasecmp(call, "default") == 0;
    if (!*wild && ax25_parse_call(a, call) != 0) {
        out_printf("Bad callsign %s\n", call);
        return -1;
    }
    return 0;
}

} // namespace

int axip_add(axip_slot* s, const char* call, uint32_t host, uint16_t port, bool dynamic, uint16_t keepalive_s) {
    ax25_addr a;
    bool wild;
    if (row_call(call, &a, &wild) != 0) return -1;
    axip_entry* e = wild ? find_wildcard(s) : find_call(s, a);
    if (!e) {
        e = free_row(s);
        if (!e) {
            out_printf("Table of %s is full (%d rows)\n", s->ifp->name, AXIP_ENTRIES);
            return -1;
        }
        *e = axip_entry{};
        e->made = ++made_counter;
    }
    timer_stop(&e->keepalive);
    e->used = true;
    e->wildcard = wild;
    e->call = a;
    e->learned = false;
    e->dynamic = dynamic;
    e->host = host;
    e->port = s->raw_ip ? 0 : (port ? port : AXUDP_DEFAULT_PORT);
    e->keepalive_s = keepalive_s;
    if (keepalive_s) {
        timer_set(&e->keepalive, uint32_t(keepalive_s) * 1000);
        e->keepalive.handler = keepalive_expired;
        e->keepalive.arg = e;
        timer_start(&e->keepalive);
    }
    return 0;
}

int axip_drop(axip_slot* s, const char* call) {
    ax25_addr a;
    bool wild;
    if (row_call(call, &a, &wild) != 0) return -1;
    axip_entry* e = wild ? find_wildcard(s) : find_call(s, a);
    if (!e) {
        out_printf("No entry for %s on %s\n", call, s->ifp->name);
        return -1;
    }
    timer_stop(&e->keepalive);
    *e = axip_entry{};
    return 0;
}

int attach_axudp(int argc, char** argv, void*) {
    if (argc < 4) {
        out_printf("Usage: attach axudp <name> <local-port> <mtu>\n");
        return -1;
    }
    char* end = nullptr;
    long port = strtol(argv[2], &end, 10);
    if (!end || *end || port < 0 || port > 65535) {
        out_printf("Bad port %s\n", argv[2]);
        return -1;
    }
    return attach_common(argv[1], false, uint16_t(port), argv[3]);
}

int attach_axip(int argc, char** argv, void*) {
    if (argc < 3) {
        out_printf("Usage: attach axip <name> <mtu>\n");
        return -1;
    }
    return attach_common(argv[1], true, 0, argv[2]);
}

} // namespace drx
