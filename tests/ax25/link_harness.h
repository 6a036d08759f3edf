// Two AX.25 stations wired back to back through a simulated radio channel:
// each side is an interface whose raw output lands, after a delay and
// subject to loss, duplication and reordering chosen by a seeded generator,
// in the other side's receive path.  Time is simulated: the harness steps
// the tick clock the link timers run on and runs the timers that fall due,
// so an hour of link time takes milliseconds.
#pragma once
#include <cstring>
#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ax25/ax25.h"
#include "kernel/mem.h"
#include "kernel/timer.h"
#include "drivers/iface.h"
#include "kernel/pktbuf.h"

namespace harness {

using namespace drx;

// The simulated time in ms; the kernel's tick count follows it.
inline uint32_t now_ms = 0;
inline void set_time(uint32_t ms) {
    now_ms = ms;
    clock_ticks = ms / MS_PER_TICK;
}

// Run a timer when it is due on the simulated clock.
inline bool fire_if_due(timer* t) {
    if (!timer_running(t) || int32_t(t->expires - clock_ticks) > 0) return false;
    timer_stop(t);
    t->timer_state = TIMER_EXPIRE;
    if (t->handler) t->handler(t->arg);
    return true;
}

struct frame_stats {
    int i_frames = 0, rr = 0, rnr = 0, rej = 0, sabm = 0, disc = 0, dm = 0, ua = 0, frmr = 0, other = 0;
    int i_payload_bytes = 0;
    int lost = 0, lost_i = 0;   // frames the channel dropped
    int swapped = 0;            // I frames it let overtake another
};

struct side {
    iface ifp;
    ax25_params params;
    ax25_addr call;
    std::string received;        // bytes the user of the link read
    bool reading = true;         // the user reads as data arrives
    frame_stats sent;
    axb* link = nullptr;         // this side's block, once known
    std::vector<int> states;     // state changes seen by the upcall
    // Replaces the LAPB peer: given each frame that arrives, may answer.
    std::function<void(const std::vector<uint8_t>&)> fake_peer;
};

struct in_flight {
    uint32_t due;
    int to;                      // 0 or 1
    std::vector<uint8_t> bytes;
};

struct link_pair;
inline link_pair* current = nullptr;

struct link_pair {
    side s[2];
    std::deque<in_flight> channel;
    std::mt19937 rng;
    double loss = 0, dup = 0;
    uint32_t delay_ms = 60, jitter_ms = 0;
    double swap = 0;             // chance a frame overtakes the one before it
    uint32_t last_due[2] = {0, 0};
    bool outage = false;         // the channel carries nothing
    bool adopt = true;           // give incoming links the harness's upcalls
    std::vector<std::vector<uint8_t>> trace;   // every frame sent, both ways
    uint32_t mem_base;

    explicit link_pair(unsigned seed = 1) : rng(seed) {
        current = this;
        set_time(0);
        mem_base = mem_available();
        const char* names[2] = {"A", "B"};
        const char* calls[2] = {"N0AAA", "N0BBB-1"};
        for (int i = 0; i < 2; i++) {
            side& d = s[i];
            d.params = ax25_defaults;
            d.params.bctext = nullptr;
            ax25_parse_call(&d.call, calls[i]);
            d.ifp.name = const_cast<char*>(names[i]);
            d.ifp.type = CL_AX25;
            d.ifp.flags = IF_AX25_DEFAULT_FLAGS;
            d.ifp.hwaddr = d.call.b;
            d.ifp.ax25 = &d.params;
            d.ifp.raw = raw_out;
        }
        s[0].ifp.next = &s[1].ifp;
        iface_list = &s[0].ifp;
    }
    ~link_pair() {
        while (axb_list) axb_delete(axb_list);
        while (ax25_routes) ax25_route_drop(&ax25_routes->target, ax25_routes->ifp);
        ax25_heard_flush();
        iface_list = nullptr;
        current = nullptr;
    }
    // Everything taken from the heap since the pair was made went back.
    bool no_leaks() const { return mem_available() == mem_base; }

    int index_of(const iface* ifp) const { return ifp == &s[0].ifp ? 0 : 1; }

    static void count(frame_stats& st, const std::vector<uint8_t>& f) {
        ax25_header h;
        int n = 0;
        if (ax25_header_decode(f, &h, &n) < 0 || size_t(n) >= f.size()) return;
        uint8_t c = f[size_t(n)];
        switch (ax25_frame_type(c)) {
        case AX_I: st.i_frames++; st.i_payload_bytes += int(f.size()) - n - 2; break;
        case AX_RR: st.rr++; break;
        case AX_RNR: st.rnr++; break;
        case AX_REJ: st.rej++; break;
        case AX_SABM: st.sabm++; break;
        case AX_DISC: st.disc++; break;
        case AX_DM: st.dm++; break;
        case AX_UA: st.ua++; break;
        case AX_FRMR: st.frmr++; break;
        default: st.other++; break;
        }
    }

    static int raw_out(iface* ifp, pktbuf* bp) {
        link_pair& lp = *current;
        std::vector<uint8_t> f(pkt_length(bp));
        pkt_peek(bp, 0, f.data(), unsigned(f.size()));
        pkt_free(bp);
        int from = lp.index_of(ifp);
        count(lp.s[from].sent, f);
        lp.trace.push_back(f);
        std::uniform_real_distribution<double> u(0, 1);
        if (lp.outage || u(lp.rng) < lp.loss) {
            frame_stats& st = lp.s[from].sent;
            st.lost++;
            int before = st.i_frames;
            frame_stats tmp;
            count(tmp, f);
            if (tmp.i_frames) st.lost_i++;
            (void)before;
            return 0;
        }
        int copies = u(lp.rng) < lp.dup ? 2 : 1;
        for (int i = 0; i < copies; i++) {
            // A radio channel keeps frames in order: jitter only delays the
            // queue; reordering is the explicit swap of neighbours.
            uint32_t j = lp.jitter_ms ? uint32_t(lp.rng() % lp.jitter_ms) : 0;
            uint32_t due = std::max(now_ms + lp.delay_ms + j, lp.last_due[from]);
            lp.last_due[from] = due;
            lp.channel.push_back({due, 1 - from, f});
            // Only I frames are reordered: with a window of 7 an overtaken
            // acknowledgement is indistinguishable from a new one (modulo 8),
            // for any LAPB.
            frame_stats kind;
            count(kind, f);
            if (kind.i_frames && u(lp.rng) < lp.swap && lp.channel.size() >= 2) {
                in_flight& prev = lp.channel[lp.channel.size() - 2];
                frame_stats pk;
                count(pk, prev.bytes);
                if (prev.to == 1 - from && pk.i_frames) {
                    lp.s[from].sent.swapped++;
                    std::swap(prev.bytes, lp.channel.back().bytes);
                }
            }
        }
        return 0;
    }

    static void recv_up(axb* b, int) {
        side& d = current->s[current->index_of(b->ifp)];
        if (!d.reading) return;
        while (pktbuf* bp = ax25_recv(b, 0)) {
            std::string chunk(pkt_length(bp), '\0');
            pkt_peek(bp, 0, chunk.data(), unsigned(chunk.size()));
            pkt_free(bp);
            d.received += chunk;
        }
    }
    static void xmit_up(axb*, int) {}
    static void state_up(axb* b, lapb_state, lapb_state news) {
        current->s[current->index_of(b->ifp)].states.push_back(int(news));
    }

    void adopt_links() {
        if (!adopt) return;
        for (axb* b = axb_list; b; b = b->next) {
            side& d = s[index_of(b->ifp)];
            if (b->recv_upcall == s_arcall) {
                b->recv_upcall = recv_up;
                b->xmit_upcall = xmit_up;
                b->state_upcall = state_up;
                b->user = 1;
                d.link = b;
            }
            if (d.link == nullptr) d.link = b;
        }
    }

    // User calls.
    axb* connect(int from) {
        axb* b = ax25_open(&s[from].ifp, &s[from].call, &s[1 - from].call, AX_ACTIVE, 0, recv_up, xmit_up,
                           state_up, 1);
        s[from].link = b;
        return b;
    }
    // As a socket writes: in pieces a packet buffer can hold.
    void send(int from, const std::string& data) {
        for (size_t off = 0; off < data.size(); off += 2048) {
            size_t n = std::min<size_t>(2048, data.size() - off);
            ax25_send(s[from].link, pkt_from_bytes(data.data() + off, unsigned(n)), PID_NO_L3);
        }
    }
    void read_now(int at) {
        s[at].reading = true;
        if (s[at].link) recv_up(s[at].link, 0);
    }

    void deliver_due() {
        for (size_t i = 0; i < channel.size();) {
            if (channel[i].due <= now_ms) {
                in_flight f = std::move(channel[i]);
                channel.erase(channel.begin() + long(i));
                side& d = s[f.to];
                if (d.fake_peer) {
                    d.fake_peer(f.bytes);
                } else {
                    ax25_receive(&d.ifp, pkt_from_bytes(f.bytes.data(), unsigned(f.bytes.size())));
                    adopt_links();
                }
                i = 0;
            } else {
                i++;
            }
        }
    }
    void fire_timers() {
        bool again = true;
        while (again) {
            again = false;
            // A timer may delete its block: after one fires, start over
            // without touching the block again.
            for (axb* b = axb_list; b && !again;) {
                for (timer* t : {&b->t1, &b->t2, &b->t3, &b->t4})
                    if (fire_if_due(t)) { again = true; break; }
                if (!again) b = b->next;
            }
        }
    }
    // Step the clock until pred holds or limit_ms of simulated time passed.
    bool run_until(const std::function<bool()>& pred, uint32_t limit_ms, uint32_t step = 10) {
        uint32_t end = now_ms + limit_ms;
        while (now_ms < end) {
            if (pred()) return true;
            set_time(now_ms + step);
            deliver_due();
            fire_timers();
        }
        return pred();
    }
    void run_for(uint32_t ms) { run_until([] { return false; }, ms); }

    // A frame injected as if received on side `at`.
    void inject(int at, const std::vector<uint8_t>& f) {
        ax25_receive(&s[at].ifp, pkt_from_bytes(f.data(), unsigned(f.size())));
        adopt_links();
    }
    std::vector<uint8_t> frame(int from, int cmdrsp, uint8_t control, const std::string& info = "",
                               bool with_pid = false) {
        ax25_header h;
        h.dest = s[1 - from].call;
        h.source = s[from].call;
        h.cmdrsp = uint16_t(cmdrsp);
        std::vector<uint8_t> f(size_t(ax25_header_size(h)));
        ax25_header_encode(h, f);
        f.push_back(control);
        if (with_pid) f.push_back(PID_NO_L3);
        f.insert(f.end(), info.begin(), info.end());
        return f;
    }
};

inline std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char('A' + (i * 7 + i / 251) % 26);
    return s;
}

} // namespace harness
