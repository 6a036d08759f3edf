// The Ethernet controller driver ("attach 3c500", "etherstat").  On Linux
// each controller is a TAP device: the address field of attach names it.
// Received frames are queued for the network process straight from the
// readiness handler, which stands in for the controller's interrupt.
#include <cstdlib>
#include <cstring>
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

struct ec_slot {
    iface* ifp = nullptr;
    uint32_t recv = 0, bad = 0, overf = 0, drop = 0, nomem = 0, intrpt = 0;
    uint32_t xmit = 0, timeout = 0, jam = 0, jam16 = 0;
    uint16_t base = 0;
    uint16_t vector = 0;
    uint16_t tx_length = 0;
    int fd = -1;
    char* device = nullptr;   // the TAP's name
};
static ec_slot ec_slots[EC_MAX];
static uint16_t ec_count;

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

// Readiness of the TAP: the controller's receive interrupt.
static void ec_ready(void* arg, int fd, unsigned) {
    auto* ec = static_cast<ec_slot*>(arg);
    ec->intrpt++;
    uint8_t frame[ETHER_MAX + 64];
    for (unsigned i = 0; i < EC_RX_BURST; i++) {
        // Frames we could not store stay in the device's own queue until
        // the network process has refilled the interrupt pool.
        if (ibuf_pool_count() == 0) return;
        int n = tap_read(fd, frame, sizeof frame);
        if (n <= 0) {
            if (n < 0) ec->overf++;
            return;
        }
        // Linux hands over frames without the padding a wire adds, so an
        // ARP request arrives as 42 bytes: the floor is the header alone.
        if (unsigned(n) < ETHERLEN || unsigned(n) > ETHER_MAX) {
            ec->bad++;
            continue;
        }
        pktbuf* bp = pktbuf_alloc(unsigned(n) + NET_INPUT_HEADER);
        if (!bp) {
            ec->nomem++;
            continue;
        }
        bp->data = bp->area() + NET_INPUT_HEADER;
        memcpy(bp->data, frame, unsigned(n));
        bp->length = uint16_t(n);
        // The head room reserved above means the header always fits.
        if (net_input_enqueue_irq(ec->ifp, CL_ETHERNET, bp) != 0) {
            pktbuf_free(bp);
            ec->nomem++;
            continue;
        }
        ec->recv++;
    }
}

static int ec_raw(iface* ifp, pktbuf* bp) {
    ec_slot* ec = &ec_slots[ifp->dev];
    trace_frame(ifp, TRACE_OUT, CL_ETHERNET, bp);
    ifp->raw_sent++;
    ifp->last_sent = int32_t(sec_clock());
    ec->xmit++;
    uint8_t frame[ETHER_MAX];
    unsigned len = pkt_length(bp);
    if (len > ETHER_MAX || ec->fd < 0) {
        pkt_free(bp);
        ec->timeout++;
        return -1;
    }
    pkt_peek(bp, 0, frame, len);
    pkt_free(bp);
    // A wire needs at least 60 bytes; the pad is zeros, never stale data.
    ec->tx_length = uint16_t(len < ETHER_MIN ? ETHER_MIN : (len + 1) & ~1u);
    if (len < ETHER_MIN) memset(frame + len, 0, ETHER_MIN - len);
    unsigned out = len < ETHER_MIN ? ETHER_MIN : len;
    if (tap_write(ec->fd, frame, out) != 0) {
        ec->timeout++;
        return -1;
    }
    return 0;
}

static int ec_stop(iface* ifp) {
    ec_slot* ec = &ec_slots[ifp->dev];
    if (ec->fd >= 0) {
        fd_unwatch(ec->fd);
        tap_close(ec->fd);
        ec->fd = -1;
    }
    mem_free(ec->device);
    ec->device = nullptr;
    ec->ifp = nullptr;
    return 0;
}

// Opens the TAP and derives our station address from the kernel's side:
// locally administered, unicast, and different from it.
static int ec_start(ec_slot* ec, iface* ifp, const char* device) {
    char err[160];
    uint8_t kmac[EADDR_LEN];
    int fd = tap_open(device, kmac, err, sizeof err);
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
    ec->ifp = ifp;
    ec->device = mem_strdup(device);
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
