// Two (or more) TCP endpoints of the real state machine joined by a
// simulated wire with a fixed-seed random loss and reordering, and a
// simulated millisecond clock that also drives the retransmission timers.
#pragma once
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include "inet/tcp.h"
#include "inet/tcp_ipdeps.h"
#include "drivers/iface.h"
#include "kernel/hooks.h"
#include "kernel/pktbuf.h"

namespace drx {
extern iface fake_link;
}
namespace drx::test {

struct wire_pkt {
    ip_addr src, dst;
    uint8_t tos;
    std::vector<uint8_t> bytes;
    uint32_t due;
};

// One application end: what it received and which states it went through.
struct app {
    tcb* t = nullptr;
    std::string got;
    std::vector<tcp_state> states;
    bool reading = true;       // reads everything as soon as it arrives
    bool closed = false;
    bool eof = false;
};

struct sim {
    static sim*& cur() { static sim* s = nullptr; return s; }
    std::mt19937 rng;
    double loss = 0, reorder = 0;
    uint32_t delay = 5;        // one-way ms
    uint32_t now = 1000;
    std::vector<wire_pkt> wire, sent;
    std::vector<app*> apps;    // index = tcb->user
    std::function<bool(const wire_pkt&)> drop_if;   // a test's own losses

    explicit sim(unsigned seed = 1) : rng(seed) {
        cur() = this;
        saved_send = tcp_ip_send;
        saved_clock = tcp_clock;
        tcp_ip_send = &sim::send;
        tcp_clock = &sim::clock;
        clock_ticks = now / MS_PER_TICK;
        tcp_defaults = tcp_params{};
        for (auto& m : tcp_mib) if (m.name && m.value != 4 && m.value != 0xffffffffu) m.value = 0;
        std::memset(rtt_cache, 0, sizeof rtt_cache);
        ip_reset_tables();
        fake_link.mtu = 1500;
        route_add(0x0a000000, 8, 0, &fake_link, 1, 0, 0);
    }
    ~sim() {
        while (tcbs) tcp_delete(tcbs);
        tcp_ip_send = saved_send;
        tcp_clock = saved_clock;
        tcp_defaults = tcp_params{};
        cur() = nullptr;
    }
    tcp_ip_send_fn saved_send;
    uint32_t (*saved_clock)();
    static uint32_t clock() { return cur()->now; }
    static int send(ip_addr src, ip_addr dst, uint8_t tos, pktbuf* bp, uint16_t len) {
        sim* s = cur();
        wire_pkt p{src, dst, tos, std::vector<uint8_t>(len), 0};
        pkt_peek(bp, 0, p.bytes.data(), len);
        pkt_free(bp);
        s->sent.push_back(p);
        std::uniform_real_distribution<double> u(0, 1);
        if (s->drop_if && s->drop_if(p)) return 0;
        if (u(s->rng) < s->loss) return 0;
        p.due = s->now + s->delay + (u(s->rng) < s->reorder ? 1 + s->rng() % 20 : 0);
        s->wire.push_back(p);
        return 0;
    }

    int add(app* a) { apps.push_back(a); return int(apps.size() - 1); }

    static void rcv_up(tcb* t, uint32_t) {
        sim* s = cur();
        if (t->user >= 0 && size_t(t->user) < s->apps.size()) s->pump_read(s->apps[size_t(t->user)]);
    }
    static void state_up(tcb* t, tcp_state old, tcp_state nw) {
        sim* s = cur();
        if (t->clone && old == TCP_LISTEN) {      // a listener's copy: its own app
            auto* a = new app;
            a->t = t;
            s->owned.push_back(a);
            t->user = int16_t(s->add(a));
        }
        if (t->user < 0 || size_t(t->user) >= s->apps.size()) return;
        app* a = s->apps[size_t(t->user)];
        a->states.push_back(nw);
        if (nw == TCP_CLOSED) a->closed = true;
    }
    void pump_read(app* a) {
        if (!a->reading || !a->t) return;
        pktbuf* bp = nullptr;
        int n = tcp_recv(a->t, &bp, 0);
        if (n > 0) {
            std::string chunk(size_t(n), '\0');
            pkt_peek(bp, 0, chunk.data(), unsigned(n));
            a->got += chunk;
        } else if (n == 0) {
            a->eof = true;
        }
        pkt_free(bp);
    }
    std::vector<app*> owned;

    tcb* listen(app* a, ip_addr addr, uint16_t port, int mode = TCP_SERVER) {
        ip_sockaddr l{addr, port};
        a->t = tcp_open(&l, nullptr, mode, 0, rcv_up, nullptr, state_up, 0, add(a));
        return a->t;
    }
    tcb* connect(app* a, ip_addr la, uint16_t lp, ip_addr ra, uint16_t rp) {
        ip_sockaddr l{la, lp}, r{ra, rp};
        int u = add(a);
        a->t = tcp_open(&l, &r, TCP_ACTIVE, 0, rcv_up, nullptr, state_up, 0, u);
        return a->t;
    }
    static void deliver(const wire_pkt& p) {
        ip_header ip;
        ip.source = p.src;
        ip.dest = p.dst;
        ip.tos = p.tos;
        ip.protocol = 6;
        ip.length = uint16_t(20 + p.bytes.size());
        tcp_input(nullptr, &ip, pkt_from_bytes(p.bytes.data(), unsigned(p.bytes.size())), 0);
    }
    void fire_timers() {
        for (bool again = true; again;) {
            again = false;
            for (tcb* t = tcbs; t; t = t->next) {
                for (timer* tm : {&t->tmr, &t->ack_tmr}) {
                    if (timer_running(tm) && int32_t(clock_ticks - tm->expires) >= 0) {
                        tm->handler(tm->arg);
                        again = true;
                        break;
                    }
                }
                if (again) break;
            }
        }
    }
    // Advance the clock by ms, delivering segments and firing timers.
    void run(uint32_t ms) {
        uint32_t end = now + ms;
        while (now < end) {
            now++;
            clock_ticks = now / MS_PER_TICK;
            for (size_t i = 0; i < wire.size();) {
                if (int32_t(now - wire[i].due) >= 0) {
                    wire_pkt p = wire[i];
                    wire.erase(wire.begin() + long(i));
                    deliver(p);
                } else {
                    i++;
                }
            }
            fire_timers();
            for (app* a : apps) if (a->reading && a->t && tcp_valid(a->t) && a->t->rcv_count) pump_read(a);
            tcp_output_deferred();   // as the network process does once its queue is empty
        }
    }
    // Run until cond holds or limit ms pass; true when it held.
    bool run_until(const std::function<bool()>& cond, uint32_t limit) {
        for (uint32_t i = 0; i < limit; i += 10) {
            if (cond()) return true;
            run(10);
        }
        return cond();
    }
    std::string dump() const {
        std::string o;
        char b[256];
        for (tcb* t = tcbs; t; t = t->next) {
            snprintf(b, sizeof b, "tcb %u:%u st=%d una=%u nxt=%u ptr=%u sc=%u swnd=%u cwnd=%u rnxt=%u rwnd=%u rc=%u bo=%u tmr=%d\n",
                     t->conn.local.address & 0xff, t->conn.local.port, int(t->state), t->snd_una - t->iss, t->snd_nxt - t->iss,
                     t->send_ptr - t->iss, t->snd_count, t->snd_wnd, t->cwnd, t->rcv_nxt - t->irs, t->rcv_wnd, t->rcv_count,
                     t->backoff, t->tmr.timer_state);
            o += b;
        }
        return o;
    }
    void drop_owned() { for (app* a : owned) delete a; owned.clear(); }
};

inline pktbuf* bytes(const std::string& s) { return pkt_from_bytes(s.data(), unsigned(s.size())); }

inline tcp_header parse(const wire_pkt& p) {
    tcp_header h;
    tcp_header_parse(std::span<const uint8_t>(p.bytes.data(), p.bytes.size()), &h);
    return h;
}
inline size_t data_len(const wire_pkt& p) {
    return p.bytes.size() - ((p.bytes[12] >> 4) * 4u);
}

} // namespace drx::test
