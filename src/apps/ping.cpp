// The "ping" command: one Echo Request, or a ping session that sends at an
// interval and keeps round-trip statistics.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "apps/ping.h"
#include "console/commands.h"
#include "console/session.h"
#include "drivers/iface.h"
#include "inet/arp.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "sockets/socket.h"

namespace drx {

int ping_send_echo(int s, ip_addr target, uint16_t seq, uint16_t id, unsigned length) {
    pktbuf* bp = pktbuf_alloc_wait(ICMPLEN + 4 + length + 64);
    if (!bp) return -1;
    bp->data = bp->area() + 64;   // room in front for the IP header
    uint32_t now = ms_clock();
    memcpy(bp->data + ICMPLEN, &now, 4);
    memset(bp->data + ICMPLEN + 4, 0x55, length);
    bp->length = uint16_t(ICMPLEN + 4 + length);
    icmp_header h;
    h.type = ICMP_ECHO;
    h.id = id;
    h.seq = seq;
    icmp_hdr_emit(h, std::span<uint8_t>(bp->data, ICMPLEN));
    put16(bp->data + 2, inet_checksum(nullptr, bp, bp->length));
    icmp_mib[icmpOutEchos]++;
    icmp_mib[icmpOutMsgs]++;
    sockaddr_in to{};
    to.family = AF_INET;
    to.addr = target;
    return sock_send_pkt(s, bp, 0, reinterpret_cast<sockaddr*>(&to), SOCKADDR_LEN);
}


struct ping_state {
    ip_addr target = 0;
    uint32_t sent = 0;
    uint32_t received = 0;
    uint32_t srtt = 0;
    uint32_t mdev = 0;
    uint32_t interval = 0;
    uint16_t length = 0;
    bool increment = false;
    int sock = -1;
    char name[64] = {};     // the host as typed, for the repeated header
};

// The largest data that still fits one datagram with its headers and stamp.
constexpr unsigned PING_MAXLEN = IP_MAXLEN - IPLEN - ICMPLEN - 4;

static void pingtx(int, void* p1, void*) {
    auto* ps = static_cast<ping_state*>(p1);
    for (;;) {
        if (ps->increment) {
            ping_send_echo(ps->sock, ps->target, 0, 0xffff, ps->length);
            ps->target++;
        } else {
            ping_send_echo(ps->sock, ps->target, uint16_t(ps->sent), uint16_t(ps->sock), ps->length);
        }
        ps->sent++;
        proc_sleep(ps->interval);
    }
}

// Whether the calling process reads the command session's keyboard.
static bool from_command_session() {
    if (!current_proc || !command_session || current_proc->input < 0) return false;
    return current_proc->input == command_session->input_socket ||
           current_proc->input == session_process_input(command_session);
}

static void ping_header() {
    out_printf("      sent      rcvd    %%       rtt   avg rtt      mdev\n");
}

// One reply of the session's own: statistics and a line.
static void ping_account(ping_state* ps, uint32_t rtt) {
    ps->received++;
    uint32_t err = rtt > ps->srtt ? rtt - ps->srtt : ps->srtt - rtt;
    if (ps->received == 1) {
        ps->srtt = rtt;
        ps->mdev = 0;
    } else {
        ps->srtt = (7 * ps->srtt + rtt + 4) / 8;
        ps->mdev = (3 * ps->mdev + err + 2) / 4;
    }
    if (ps->received % 20 == 0) {
        out_printf("Pinging %s (%s); data %d interval %lu ms:\n", ps->name, inet_ntoa(ps->target),
                   int(ps->length), (unsigned long)ps->interval);
        ping_header();
    }
    uint32_t sent = ps->sent ? ps->sent : 1;
    out_printf("%10lu%10lu%5lu%10lu%10lu%10lu\n", (unsigned long)ps->sent, (unsigned long)ps->received,
               (unsigned long)((ps->received * 100 + sent / 2) / sent), (unsigned long)rtt,
               (unsigned long)ps->srtt, (unsigned long)ps->mdev);
}

namespace {

const arp_entry* arp_entry_of(ip_addr a, const iface* ifp) {
    for (arp_entry* head : arp_table)
        for (arp_entry* e = head; e; e = e->next)
            if (e->addr == a && e->ifp == ifp) return e;
    return nullptr;
}

struct arp_watch {
    ip_addr hop = 0;
    const iface* ifp = nullptr;    // compared only: it may be detached meanwhile
    char ifname[16] = {};
};

// A one-shot ping whose next hop is being resolved: the request waits in
// the ARP entry and is dropped with it when nobody answers, which would
// otherwise leave the operator with nothing at all.  Watching from a
// process of its own keeps the command loop free, as a one-shot ping is.
// (The request may wait in an output queue before ARP sees it, so the
// entry is looked for a moment later.)
void arp_watch_proc(int, void* p, void*) {
    auto* w = static_cast<arp_watch*>(p);
    proc_sleep(200);
    const arp_entry* e = arp_entry_of(w->hop, w->ifp);
    if (e && e->state == ARP_PENDING) {
        // The entry's own time, and a little for its timer to fire.
        uint32_t until = ms_clock() + arp_hw_types[e->hardware].pendtime * 1000u + 2000u;
        for (;;) {
            proc_sleep(250);
            e = arp_entry_of(w->hop, w->ifp);
            if (e && e->state == ARP_VALID) break;
            if (!e || int32_t(ms_clock() - until) >= 0) {
                out_printf("No ARP reply from %s on %s\n", inet_ntoa(w->hop), w->ifname);
                session_flush();
                break;
            }
        }
    }
    mem_delete(w);
}

// One Echo Request; its reply is printed by ICMP input as it comes.  A
// target that no route leads to is said so instead of leaving nothing at
// all after "pinging".
int ping_once(int s, ip_addr target, unsigned length) {
    const route_entry* rt = route_find(target);
    if (!rt && !is_my_addr(target)) {
        out_printf("No route to %s\n", inet_ntoa(target));
        sock_close(s);
        return 1;
    }
    ping_send_echo(s, target, 0, 0xffff, length);
    sock_close(s);
    if (rt && rt->ifp && !is_my_addr(target)) {
        if (arp_watch* w = mem_new<arp_watch>()) {
            w->hop = rt->gateway ? rt->gateway : target;
            w->ifp = rt->ifp;
            snprintf(w->ifname, sizeof w->ifname, "%s", rt->ifp->name ? rt->ifp->name : "?");
            if (!proc_create("pingarp", 300, arp_watch_proc, 0, w, nullptr, 0)) mem_delete(w);
        }
    }
    return 0;
}

} // namespace

int cmd_ping(int argc, char** argv, void*) {
    unsigned length = argc > 2 ? unsigned(strtoul(argv[2], nullptr, 10)) : 0;
    if (length > PING_MAXLEN) length = PING_MAXLEN;
    uint32_t interval = argc > 3 ? uint32_t(strtoul(argv[3], nullptr, 10)) : 0;
    bool increment = argc > 4;
    if (argc > 3 && !from_command_session()) return 0;

    session* sp = nullptr;
    if (interval != 0) {
        // The new session takes over this process's keyboard and screen.
        sp = session_create(argv[1], SESS_PING, 0);
        if (!sp) {
            out_printf("Too many sessions\n");
            return 1;
        }
        sp->owner_proc = current_proc;
    }
    auto give_up = [&](int r) {
        if (sp) {
            wait_key(nullptr, 0);
            session_free(sp);
        }
        return r;
    };

    out_printf("Resolving %s... ", argv[1]);
    session_flush();
    ip_addr target = resolve(argv[1]);
    if (target == 0) {
        out_printf("Unknown host %s\n", argv[1]);
        return give_up(1);
    }
    int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s < 0) {
        out_printf("Can't create socket\n");
        return give_up(1);
    }
    out_printf(" pinging [%s]\n", inet_ntoa(target));
    session_flush();
    if (!sp) return ping_once(s, target, length);

    ping_state* ps = mem_new<ping_state>();
    if (!ps) {
        sock_close(s);
        return give_up(1);
    }
    ps->target = target;
    ps->interval = interval;
    ps->length = uint16_t(length);
    ps->increment = increment;
    ps->sock = s;
    snprintf(ps->name, sizeof ps->name, "%s", argv[1]);
    sp->net_socket = s;
    out_printf("Pinging %s (%s); data %d interval %lu ms:\n", argv[1], inet_ntoa(target), int(length),
               (unsigned long)interval);
    ping_header();
    proc* tx = proc_create("pingtx", 300, pingtx, 0, ps, nullptr, 0);

    for (;;) {
        uint8_t buf[ICMPLEN + 4];
        sockaddr_in from{};
        int fromlen = SOCKADDR_LEN;
        int n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) break;
        icmp_header h;
        if (n < int(ICMPLEN + 4) || icmp_hdr_parse(std::span<const uint8_t>(buf, size_t(n)), &h) < 0)
            continue;
        if (h.type != ICMP_ECHO_REPLY || h.id != uint16_t(s)) continue;
        uint32_t stamp;
        memcpy(&stamp, buf + ICMPLEN, 4);
        ping_account(ps, ms_clock() - stamp);
        session_flush();
    }
    if (tx) proc_kill(tx);
    sp->net_socket = -1;
    sock_close(s);
    mem_delete(ps);
    session_free(sp);
    return 0;
}

} // namespace drx
