// LAPB for AX.25 2.0: one handler per link state, each taking one received
// frame; the timers' expiry handlers are written the same way.  Every state
// change goes through lapb_set_state so the user's upcall sees it.
#include "ax25/lapb.h"

#include <cstdlib>

#include "ax25/ax25.h"
#include "drivers/iface.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"

namespace drx {

axb* axb_list = nullptr;

namespace {

uint16_t next_handle = 1;

// A received frame, classified once.
struct lapb_frame {
    uint8_t control = 0;
    int type = 0;        // ax25_frame_type
    int ns = 0, nr = 0;
    int cmdrsp = 0;
    bool pf = false;     // the P/F bit as received
    bool poll = false;   // P on a command (or on a version-1 frame)
    bool final = false;  // F on a response (or on a version-1 frame)
};

inline uint8_t seq(int n) { return uint8_t(n & 7); }

// Round trips are measured on the clock that drives the link timers, so
// the estimate and the timer it sets can never disagree.
uint32_t link_ms() { return clock_ticks * MS_PER_TICK; }

// Frames this end sends.  Supervisory frames carry N(R) = V(R).
// Every frame that carries N(R) acknowledges what was received so far.
void acked_now(axb* b) {
    b->rx_unacked = 0;
    timer_stop(&b->t2);
}

// Supervisory and FRMR frames of either direction, counted for "metrics".
void count_frame(axb* b, uint8_t type, bool out) {
    auto& c = b->count;
    if (type == AX_REJ) ++(out ? c.rej_out : c.rej_in);
    else if (type == AX_RNR) ++(out ? c.rnr_out : c.rnr_in);
    else if (type == AX_FRMR) ++(out ? c.frmr_out : c.frmr_in);
}

void send_ctl(axb* b, int cmdrsp, uint8_t control) {
    count_frame(b, ax25_frame_type(control), true);
    if (ax25_is_s(control)) {
        control = uint8_t((control & 0x1f) | b->vr << 5);
        acked_now(b);
    }
    ax25_send_frame(b->ifp, &b->remote, &b->local, cmdrsp, control, nullptr);
}
void send_response(axb* b, uint8_t control, bool f) {
    send_ctl(b, AX_RESPONSE, uint8_t(control | (f ? AX_PF : 0)));
}
void send_command(axb* b, uint8_t control, bool p) {
    send_ctl(b, AX_COMMAND, uint8_t(control | (p ? AX_PF : 0)));
}

bool recv_full(const axb* b) { return axb_recv_bytes(b) >= b->window; }

const ax25_params* params_of(const axb* b) { return b->ifp ? b->ifp->ax25 : nullptr; }

void set_t1(axb* b, uint32_t ms) {
    if (ms == 0) ms = 1;
    b->t1_ms = ms;
    timer_set(&b->t1, ms);
}

void clear_exception(axb* b) {
    b->rej_sent = 0;
    b->remote_busy = 0;
    b->response = 0;
    timer_stop(&b->t3);
}

void free_send_queue(axb* b) {
    queue_free(&b->send_queue);
    b->unack = 0;
}

// Go back to the oldest unacknowledged frame so output sends them all again.
// A round trip being measured is among them and is dropped: its answer could
// be to either copy, and one taken through a recovery would swell T1 to many
// times the real round trip.
void rewind(axb* b) {
    if (b->unack != 0) b->rtt_running = 0;
    b->resend_end = b->vs;
    b->vs = seq(b->vs - b->unack);
    b->resend_from = b->vs;
    b->resending = b->unack != 0;
    b->unack = 0;
}

// A REJ asks for frames from N(R) again.  When N(R) is among the frames
// already being sent again for an earlier REJ, the far end sent it on seeing
// the old copies of frames it already had (after a reordered or duplicated
// frame): going back once more would start a chain of REJs, each provoking
// the next.  A copy lost again is recovered by T1.
bool rej_is_stale(const axb* b, int nr) {
    if (!b->resending) return false;
    return seq(nr - b->resend_from) < seq(b->resend_end - b->resend_from);
}

void start_unless_running(timer* t) {
    if (!timer_running(t)) timer_start(t);
}

// RR, or RNR while our receive queue is at the window, with F, as response.
void enquiry_response(axb* b) {
    send_response(b, recv_full(b) ? AX_RNR : AX_RR, true);
    b->response = 0;
    timer_stop(&b->t3);
}

// N(R) must lie between the oldest unacknowledged frame and V(S).
bool nr_valid(const axb* b, int nr) {
    int oldest = seq(b->vs - b->unack);
    return seq(nr - oldest) <= b->unack;
}

// T1 from the round-trip estimate.  The operator's "retry maxwait" bounds
// it as it bounds a backed-off one: a few slow answers (acknowledgements
// held back by the far end) must not leave a lost frame waiting many times
// the cap.
uint32_t estimated_t1(const axb* b) {
    uint32_t t1 = b->srtt + 4 * b->mdev;
    const ax25_params* p = params_of(b);
    if (p && p->maxwait > 0 && t1 > uint32_t(p->maxwait)) t1 = uint32_t(p->maxwait);
    return t1;
}

// T1 once a recovery is over: the estimate, or twice the round trip (as at
// the start of the link) while no deviation is known.
uint32_t settled_t1(const axb* b) {
    if (b->mdev != 0) return estimated_t1(b);
    uint32_t t1 = 2 * b->srtt;
    const ax25_params* p = params_of(b);
    if (p && p->maxwait > 0 && t1 > uint32_t(p->maxwait)) t1 = uint32_t(p->maxwait);
    return t1;
}

// Acknowledge frames up to N(R), measuring the round trip on the way.
int process_nr(axb* b, int nr) {
    int acked = 0;
    int s = seq(b->vs - b->unack);
    while (b->unack != 0 && s != nr) {
        pktbuf* bp = queue_get(&b->send_queue);
        if (bp == nullptr) return -1;
        pkt_free(bp);
        b->unack--;
        acked++;
        if (b->rtt_running && b->rtt_seq == s) {
            b->rtt_running = 0;
            if (!b->retransmitted) {
                // Jacobson's estimator, as TCP does (RFC 6298 with gains 1/8, 1/4).
                int32_t rtt = int32_t(link_ms() - b->rtt_time);
                uint32_t err = uint32_t(std::abs(int32_t(b->srtt) - rtt));
                b->srtt = (7 * b->srtt + uint32_t(rtt) + 4) / 8;
                b->mdev = (3 * b->mdev + err + 2) / 4;
                set_t1(b, estimated_t1(b));
            }
        }
        b->retransmitted = 0;
        b->retries = 0;
        s = seq(s + 1);
        if (b->resending && s == b->resend_end) b->resending = 0;
    }
    // New frames acknowledged: the channel carries again, so the back-off
    // of the retries before ends; otherwise, with no round trip measured
    // across a recovery, the next lost frame would wait the backed-off T1.
    if (acked && b->t1_ms > settled_t1(b)) set_t1(b, settled_t1(b));
    if (b->unack == 0) {
        timer_stop(&b->t1);
        timer_start(&b->t3);
    } else if (acked) {
        timer_start(&b->t1);
    }
    if (acked && b->xmit_upcall) b->xmit_upcall(b, (b->maxframe - b->unack) * b->paclen);
    return acked;
}

// Poll the far end: resend the oldest outstanding frame with P when it is
// short (cheaper than an RR followed by the retransmission), else RR/RNR P.
void transmit_enquiry(axb* b) {
    // Only an outstanding frame may be resent as the poll: a frame not yet
    // sent would be accepted by the peer while V(S) stays behind it.
    if (b->send_queue && b->unack != 0 &&
        (pkt_length(b->send_queue) < b->pthresh || b->version == 1)) {
        pktbuf* copy = pkt_copy(b->send_queue, pkt_length(b->send_queue));
        if (copy) {
            uint8_t control = uint8_t(seq(b->vs - b->unack) << 1 | b->vr << 5 | AX_PF);
            b->count.i_sent++;
            b->count.i_resent++;
            ax25_send_frame(b->ifp, &b->remote, &b->local, AX_COMMAND, control, copy);
        }
    } else {
        send_command(b, recv_full(b) ? AX_RNR : AX_RR, true);
    }
    b->response = 0;
    timer_stop(&b->t3);
    timer_start(&b->t1);
}

void drop_auto_route(axb* b) { ax25_route_drop_auto(&b->remote, b->ifp); }

// Connected data after the control byte: reassemble segments, then hand the
// payload to its protocol.
void deliver(axb* b, pktbuf* bp) {
    int pid = pkt_pull8(&bp);
    if (pid < 0) {
        pkt_free(bp);
        return;
    }
    if (b->seg_remain != 0) {
        int count = pid == PID_SEGMENT ? pkt_pull8(&bp) : -1;
        if (count >= 0 && (count & 0x7f) == b->seg_remain - 1 && !(count & 0x80)) {
            pkt_append(&b->reasm_queue, bp);
            b->seg_remain = uint16_t(count & 0x7f);
            if (b->seg_remain != 0) return;
            bp = b->reasm_queue;
            b->reasm_queue = nullptr;
            pid = pkt_pull8(&bp);
            if (pid < 0) {
                pkt_free(bp);
                return;
            }
        } else {
            pkt_free(b->reasm_queue);
            b->reasm_queue = nullptr;
            pkt_free(bp);
            b->seg_remain = 0;
            return;
        }
    } else if (pid == PID_SEGMENT) {
        int count = pkt_pull8(&bp);
        if (count < 0 || !(count & 0x80) || (count & 0x7f) == 0) {
            pkt_free(bp);   // a middle segment with no start, or an empty train
            return;
        }
        b->seg_remain = uint16_t(count & 0x7f);
        b->reasm_queue = bp;
        return;
    }
    ax25_pid_dispatch(b->ifp, b, nullptr, nullptr, pid, bp, 0);
}

// Hold the acknowledgement of an in-sequence I frame back for T2 when more
// frames of the same transmission are likely to follow: not when busy, not
// once a window's worth is waiting, not before the gap between frames of a
// burst is known.  Returns true when the acknowledgement was deferred.
bool delay_ack(axb* b, uint8_t ack) {
    uint32_t now = link_ms();
    if (b->rx_last_ms != 0) {
        uint32_t gap = now - b->rx_last_ms;
        // Only gaps within a burst count; a pause between bursts says nothing.
        if (gap <= 2000) b->rx_gap_ms = b->rx_gap_ms ? (3 * b->rx_gap_ms + gap) / 4 : gap + 1;
    }
    b->rx_last_ms = now;
    b->rx_unacked++;
    if (ack != AX_RR || b->rx_gap_ms == 0 || b->rx_unacked >= b->maxframe) return false;
    uint32_t t2 = 2 * b->rx_gap_ms + MS_PER_TICK;
    if (t2 < 2 * MS_PER_TICK) t2 = 2 * MS_PER_TICK;
    if (t2 > 3000) t2 = 3000;
    timer_set(&b->t2, t2);
    timer_start(&b->t2);
    return true;
}

// An I frame in Connected or Recovery (after N(R) was processed).  Returns
// true when the frame was consumed (input ends).
bool receive_i(axb* b, const lapb_frame& f, pktbuf** bpp) {
    if (recv_full(b)) {
        if (f.poll) send_response(b, AX_RNR, true);
        pkt_free(*bpp);
        *bpp = nullptr;
        return true;
    }
    if (f.ns == b->vr) {
        b->rej_sent = 0;
        b->vr = seq(b->vr + 1);
        pktbuf* data = *bpp;
        *bpp = nullptr;
        deliver(b, data);
        if (b->dead) return true;
        // Acknowledge after delivery, so the frame that fills the receive
        // window already answers RNR instead of inviting one more that
        // would have to be thrown away.
        uint8_t ack = recv_full(b) ? AX_RNR : AX_RR;
        if (f.poll) {
            send_response(b, ack, true);
            b->response = 0;
        } else if (!delay_ack(b, ack)) {
            b->response = ack;
        }
        return false;
    }
    // The frame just accepted, heard again (a digipeater's echo, a
    // retransmission that crossed our acknowledgement): with at most 7
    // frames outstanding N(S) = V(R) - 1 cannot be new, so it is dropped
    // without a REJ that would make the sender go back for nothing.
    if (f.ns == seq(b->vr - 1)) {
        if (f.poll) enquiry_response(b);
        b->response = 0;
        pkt_free(*bpp);
        *bpp = nullptr;
        return true;
    }
    if (b->version == 1 || !b->rej_sent) {
        b->rej_sent = 1;
        send_response(b, AX_REJ, f.poll);
    } else if (f.poll) {
        enquiry_response(b);
    }
    b->response = 0;
    pkt_free(*bpp);
    *bpp = nullptr;
    return true;
}

// --- one handler per state ----------------------------------------------
// Each returns true when it consumed the frame and input ends early.

bool in_disconnected(axb* b, const lapb_frame& f, pktbuf**) {
    switch (f.type) {
    case AX_SABM: {
        if (int32_t(mem_available()) < mem_threshold) {
            send_response(b, AX_DM, f.pf);
            return false;
        }
        send_response(b, AX_UA, f.pf);
        clear_exception(b);
        b->vs = b->vr = b->unack = 0;
        const ax25_params* p = params_of(b);
        b->srtt = p ? uint32_t(p->irtt) : b->srtt;
        b->mdev = 0;
        set_t1(b, 2 * b->srtt);
        b->data_received = 0;
        lapb_set_state(b, lapb_state::connected);
        if (b->dead) return true;
        timer_start(&b->t3);
        timer_start(&b->t4);
        if (b->who & 0x020c) {
            b->who |= WHO_STARTED;
            if (b->recv_upcall) b->recv_upcall(b, 0);
        }
        return false;
    }
    case AX_DISC:
        send_response(b, AX_DM, f.pf);
        return false;
    case AX_DM:
        return false;
    default:
        if (f.poll) send_response(b, AX_DM, true);
        return false;
    }
}

bool in_listening(axb*, const lapb_frame&, pktbuf**) { return false; }

bool in_conn_pending(axb* b, const lapb_frame& f, pktbuf**) {
    switch (f.type) {
    case AX_SABM:
        send_response(b, AX_UA, f.pf);   // both ends called at once
        return false;
    case AX_DISC:
        send_response(b, AX_DM, f.pf);
        drop_auto_route(b);
        free_send_queue(b);
        timer_stop(&b->t1);
        b->reason = LAPB_DM;
        lapb_set_state(b, lapb_state::disconnected);
        return false;
    case AX_DM:
        free_send_queue(b);
        timer_stop(&b->t1);
        b->reason = LAPB_DM;
        lapb_set_state(b, lapb_state::disconnected);
        return false;
    case AX_UA:
        timer_stop(&b->t1);
        timer_start(&b->t3);
        b->vs = b->vr = b->unack = 0;
        lapb_set_state(b, lapb_state::connected);
        if (!b->dead) timer_start(&b->t4);
        return false;
    default:
        if (f.poll) send_response(b, AX_DM, true);
        return false;
    }
}

bool in_disc_pending(axb* b, const lapb_frame& f, pktbuf**) {
    switch (f.type) {
    case AX_SABM:
        send_response(b, AX_DM, f.pf);
        drop_auto_route(b);
        return false;
    case AX_DISC:
        send_response(b, AX_UA, f.pf);
        drop_auto_route(b);
        return false;
    case AX_DM:
    case AX_UA:
        timer_stop(&b->t1);
        lapb_set_state(b, lapb_state::disconnected);
        return false;
    default:
        if (f.poll) send_response(b, AX_DM, true);
        drop_auto_route(b);
        return false;
    }
}

// Frames that Connected and Recovery treat alike.  Returns true when handled.
bool in_link_common(axb* b, const lapb_frame& f) {
    switch (f.type) {
    case AX_DISC:
        free_send_queue(b);
        send_response(b, AX_UA, f.pf);
        timer_stop(&b->t1);
        timer_stop(&b->t3);
        b->reason = LAPB_NORMAL;
        lapb_set_state(b, lapb_state::disconnected);
        return true;
    case AX_DM:
        b->reason = LAPB_DM;
        lapb_set_state(b, lapb_state::disconnected);
        return true;
    case AX_UA:
    case AX_FRMR:
        lapb_establish(b);
        lapb_set_state(b, lapb_state::conn_pending);
        return true;
    default:
        return false;
    }
}

bool in_connected(axb* b, const lapb_frame& f, pktbuf** bpp) {
    if (in_link_common(b, f)) return false;
    switch (f.type) {
    case AX_SABM:
        send_response(b, AX_UA, f.pf);
        if (b->data_received) {
            // The far end restarted the link: what was queued belongs to the
            // old one.
            clear_exception(b);
            free_send_queue(b);
            timer_stop(&b->t1);
            timer_start(&b->t3);
            b->vs = b->vr = b->unack = 0;
        }
        return false;
    case AX_RR:
    case AX_RNR:
        b->remote_busy = f.type == AX_RNR;
        if (f.poll) enquiry_response(b);
        process_nr(b, f.nr);
        return false;
    case AX_REJ: {
        b->remote_busy = 0;
        if (f.poll) enquiry_response(b);
        bool stale = rej_is_stale(b, f.nr);
        process_nr(b, f.nr);
        if (stale) return false;
        timer_stop(&b->t1);
        timer_start(&b->t3);
        rewind(b);
        return false;
    }
    case AX_I:
        process_nr(b, f.nr);
        b->data_received = 1;
        timer_start(&b->t4);
        return receive_i(b, f, bpp);
    default:
        return false;   // unknown or UI: ignored on a link
    }
}

// Recovery: a poll is outstanding; the response with F tells what the far
// end really has.
void recovery_supervisory(axb* b, const lapb_frame& f, bool is_rej) {
    if (b->version == 1 || (f.final && f.cmdrsp != AX_COMMAND)) {
        timer_stop(&b->t1);
        process_nr(b, f.nr);
        if (b->unack != 0) {
            rewind(b);
        } else {
            timer_start(&b->t3);
            lapb_set_state(b, lapb_state::connected);
            if (!b->dead) start_unless_running(&b->t4);
        }
    } else {
        if (f.poll) enquiry_response(b);
        process_nr(b, f.nr);
        if (is_rej && b->unack != 0) rewind(b);
        start_unless_running(&b->t1);
    }
}

bool in_recovery(axb* b, const lapb_frame& f, pktbuf** bpp) {
    if (in_link_common(b, f)) return false;
    switch (f.type) {
    case AX_SABM:
        send_response(b, AX_UA, f.pf);
        if (b->data_received) {
            clear_exception(b);
            timer_stop(&b->t1);
            timer_start(&b->t3);
            b->vs = b->vr = b->unack = 0;
            lapb_set_state(b, lapb_state::connected);
            if (!b->dead) start_unless_running(&b->t4);
        }
        return false;
    case AX_RR:
    case AX_RNR:
        b->remote_busy = f.type == AX_RNR;
        recovery_supervisory(b, f, false);
        return false;
    case AX_REJ:
        b->remote_busy = 0;
        recovery_supervisory(b, f, true);
        return false;
    case AX_I:
        process_nr(b, f.nr);
        b->data_received = 1;
        start_unless_running(&b->t1);
        return receive_i(b, f, bpp);
    default:
        return false;
    }
}

using state_handler = bool (*)(axb* b, const lapb_frame& f, pktbuf** bpp);
struct state_row {
    lapb_state state;
    const char* name;
    state_handler input;
};
constexpr state_row state_table[] = {
    {lapb_state::disconnected, "Disconnected", in_disconnected},
    {lapb_state::listening, "Listening", in_listening},
    {lapb_state::conn_pending, "Conn pending", in_conn_pending},
    {lapb_state::disc_pending, "Disc pending", in_disc_pending},
    {lapb_state::connected, "Connected", in_connected},
    {lapb_state::recovery, "Recovery", in_recovery},
};

const state_row* row_of(lapb_state s) {
    for (const state_row& r : state_table)
        if (r.state == s) return &r;
    return nullptr;
}

bool link_up(const axb* b) {
    return b->state == lapb_state::connected || b->state == lapb_state::recovery;
}

} // namespace

const char* lapb_state_name(lapb_state s) {
    const state_row* r = row_of(s);
    return r ? r->name : "?";
}

const char* lapb_reason_name(int reason) {
    static constexpr const char* names[] = {"Normal", "DM received", "Timeout"};
    return reason >= 0 && reason < 3 ? names[reason] : "?";
}

unsigned axb_recv_bytes(const axb* b) { return pkt_length(b->recv_queue); }

// --- blocks ---------------------------------------------------------------

int16_t ax25_max_links = AX25_MAX_LINKS_DEFAULT;
int16_t ax25_orphan_retries = AX25_ORPHAN_RETRIES_DEFAULT;

// A block still with the socket layer's upcalls and no socket: a caller no
// service has accepted (or one whose socket let it go).
static bool nobody_owns(const axb* b) { return b->user < 0 && b->state_upcall == s_ascall; }

bool axb_make_room() {
    if (ax25_max_links <= 0) return true;
    for (;;) {
        int n = 0;
        axb* victim = nullptr;   // the list is most recently used first
        for (axb* b = axb_list; b; b = b->next) {
            n++;
            if (nobody_owns(b)) victim = b;
        }
        if (n < ax25_max_links) return true;
        if (!victim) return false;
        axb_delete(victim);
    }
}

axb* axb_create(const ax25_addr* local, const ax25_addr* remote, iface* ifp) {
    if (local == nullptr || remote == nullptr) return nullptr;
    axb* b = mem_new<axb>();
    if (b == nullptr) return nullptr;
    b->local = *local;
    b->remote = *remote;
    b->ifp = ifp;
    uint32_t irtt = 5000;
    if (const ax25_params* p = ifp ? ifp->ax25 : nullptr) {
        b->maxframe = p->maxframe;
        b->window = p->window;
        b->paclen = p->paclen;
        b->version = uint8_t(p->version);
        b->pthresh = p->pthresh;
        b->retry_limit = p->retry;
        irtt = uint32_t(p->irtt);
        timer_set(&b->t3, uint32_t(p->t3));
        timer_set(&b->t4, uint32_t(p->t4) * 1000);
    }
    // A window of 0 frames would never send; paclen under 3 cannot segment.
    if (b->maxframe == 0) b->maxframe = 1;
    if (b->maxframe > 7) b->maxframe = 7;
    if (b->paclen < 3) b->paclen = 3;
    b->srtt = irtt;
    set_t1(b, 2 * irtt);
    b->t1.handler = lapb_t1_expired;
    b->t2.handler = lapb_t2_expired;
    b->t2.arg = b;
    b->t3.handler = lapb_t3_expired;
    b->t4.handler = lapb_t4_expired;
    b->t1.arg = b->t3.arg = b->t4.arg = b;
    b->recv_upcall = s_arcall;
    b->xmit_upcall = s_atcall;
    b->state_upcall = s_ascall;
    b->user = -1;
    // Handles name blocks to the operator: unique among live blocks, never 0.
    for (;;) {
        uint16_t h = next_handle++;
        if (h == 0) continue;
        if (axb_from_handle(h) == nullptr) {
            b->handle = h;
            break;
        }
    }
    b->next = axb_list;
    axb_list = b;
    return b;
}

axb* axb_find(const ax25_addr* local, const ax25_addr* remote, iface* ifp) {
    axb* prev = nullptr;
    for (axb* b = axb_list; b; prev = b, b = b->next) {
        if (b->ifp == ifp && ax25_addr_equal(b->local, *local) && ax25_addr_equal(b->remote, *remote)) {
            if (prev) {
                prev->next = b->next;
                b->next = axb_list;
                axb_list = b;
            }
            return b;
        }
    }
    return nullptr;
}

namespace {
int hold_depth = 0;
axb* graveyard = nullptr;   // deleted while held; freed when the last hold ends
} // namespace

void axb_delete(axb* b) {
    axb** pp = &axb_list;
    while (*pp && *pp != b) pp = &(*pp)->next;
    if (*pp == nullptr) return;
    *pp = b->next;
    timer_stop(&b->t1);
    timer_stop(&b->t2);
    timer_stop(&b->t3);
    timer_stop(&b->t4);
    b->recv_upcall = nullptr;
    b->xmit_upcall = nullptr;
    b->state_upcall = nullptr;
    queue_free(&b->send_queue);
    pkt_free(b->reasm_queue);
    b->reasm_queue = nullptr;
    pkt_free(b->recv_queue);
    b->recv_queue = nullptr;
    b->dead = true;
    if (hold_depth > 0) {
        b->next = graveyard;
        graveyard = b;
    } else {
        mem_delete(b);
    }
}

axb_hold::axb_hold() { hold_depth++; }

axb_hold::~axb_hold() {
    if (--hold_depth > 0) return;
    while (axb* b = graveyard) {
        graveyard = b->next;
        mem_delete(b);
    }
}

bool axb_valid(const axb* b) {
    if (b == nullptr) return false;
    for (const axb* p = axb_list; p; p = p->next)
        if (p == b) return true;
    return false;
}

axb* axb_from_handle(uint16_t handle) {
    for (axb* p = axb_list; p; p = p->next)
        if (p->handle == handle) return p;
    return nullptr;
}

uint16_t axb_handle(const axb* b) { return b ? b->handle : 0; }

// --- state changes and input ----------------------------------------------

void lapb_set_state(axb* b, lapb_state s) {
    lapb_state old = b->state;
    b->state = s;
    if (s == lapb_state::disconnected) {
        timer_stop(&b->t1);
        timer_stop(&b->t2);
        timer_stop(&b->t3);
        timer_stop(&b->t4);
        free_send_queue(b);
        drop_auto_route(b);
    }
    // The upcall may delete the block; callers hold an axb_hold and test
    // b->dead after.
    if (old != s && b->state_upcall) b->state_upcall(b, old, s);
}

void lapb_establish(axb* b) {
    clear_exception(b);
    b->retries = 0;
    send_command(b, AX_SABM, true);
    timer_stop(&b->t3);
    timer_start(&b->t1);
}

void lapb_ack_now(axb* b) { send_response(b, recv_full(b) ? AX_RNR : AX_RR, false); }

int lapb_input(axb* b, int cmdrsp, pktbuf* bp) {
    if (b == nullptr || bp == nullptr) {
        pkt_free(bp);
        return -1;
    }
    axb_hold hold;   // the upcalls of this frame may delete b
    int c = pkt_pull8(&bp);
    if (c < 0) {
        pkt_free(bp);
        return -1;
    }
    lapb_frame f;
    f.control = uint8_t(c);
    f.type = ax25_frame_type(f.control);
    f.cmdrsp = cmdrsp;
    f.pf = (f.control & AX_PF) != 0;
    // Version-1 frames carry no command/response marking: the P/F bit then
    // serves as either.
    f.poll = f.pf && cmdrsp != AX_RESPONSE;
    f.final = f.pf && cmdrsp != AX_COMMAND;
    if (ax25_is_i(f.control)) f.ns = ax25_ns(f.control);
    if (!ax25_is_u(f.control)) f.nr = ax25_nr(f.control);
    count_frame(b, f.type, false);
    if (ax25_is_i(f.control)) b->count.i_received++;

    // An acknowledgement of frames never sent (a corrupted or stale frame):
    // ignore the frame rather than free data the peer has not received.
    if (link_up(b) && !ax25_is_u(f.control) && !nr_valid(b, f.nr)) {
        pkt_free(bp);
        if (f.poll) enquiry_response(b);
        return 0;
    }

    const state_row* row = row_of(b->state);
    bool ended = row ? row->input(b, f, &bp) : false;
    pkt_free(bp);
    if (b->dead) return 0;
    // Output runs even after a dropped I frame: its N(R) may have opened
    // the window, and waiting for the next frame or T1 would stall the
    // sending side for nothing.
    lapb_output(b);
    if (b->dead) return 0;
    if (!ended && b->response) send_response(b, b->response, false);
    b->response = 0;
    // While the far end is busy nothing else would ask it when it is ready
    // again if its RR is lost: keep T1 running so it is polled.
    if (link_up(b) && b->remote_busy && !timer_running(&b->t1)) timer_start(&b->t1);
    return 0;
}

int lapb_output(axb* b) {
    if (!link_up(b) || b->remote_busy) return 0;
    pktbuf* bp = b->send_queue;
    for (int i = 0; i < b->unack && bp; i++) bp = bp->qnext;
    int sent = 0;
    while (bp && b->unack < b->maxframe) {
        pktbuf* copy = pkt_copy(bp, pkt_length(bp));
        if (copy == nullptr) break;
        int ns = b->vs;
        uint8_t control = uint8_t(ns << 1 | b->vr << 5);
        b->count.i_sent++;
        bool again = b->resending && seq(ns - b->resend_from) < seq(b->resend_end - b->resend_from);
        if (again) b->count.i_resent++;
        acked_now(b);
        b->vs = seq(b->vs + 1);
        ax25_send_frame(b->ifp, &b->remote, &b->local, AX_COMMAND, control, copy);
        timer_start(&b->t4);
        b->unack++;
        b->response = 0;   // the I frame carries the acknowledgement
        if (!timer_running(&b->t1)) {
            timer_stop(&b->t3);
            timer_start(&b->t1);
        }
        if (!b->rtt_running && !again) {   // only a frame sent once measures the round trip
            b->rtt_running = 1;
            b->rtt_seq = uint16_t(ns);
            b->rtt_time = link_ms();
        }
        sent++;
        bp = bp->qnext;
    }
    return sent;
}

// --- timers -----------------------------------------------------------------

void lapb_t1_expired(void* arg) {
    axb* b = static_cast<axb*>(arg);
    b->retransmitted = 1;
    b->resending = 0;   // the poll's answer decides what is sent again
    b->retries++;
    // Back off so a busy channel is not flooded with retries.
    const ax25_params* p = params_of(b);
    uint32_t t = timer_duration_ms(&b->t1);
    if (b->t1_ms) t = b->t1_ms;
    int type = p ? int(p->timertype) : int(TIMER_EXPONENTIAL);
    int32_t blimit = p ? p->blimit : 30;
    bool below = b->retries < 31 && (int64_t(1) << b->retries) < blimit;
    switch (type) {
    case TIMER_EXPONENTIAL: if (below) t = 2 * t; break;
    case TIMER_LINEAR: if (below) t = t + b->srtt; break;
    case TIMER_ORIGINAL: t = 2 * b->srtt; break;
    default: break;
    }
    if (p && p->maxwait != 0 && t > uint32_t(p->maxwait)) t = uint32_t(p->maxwait);
    set_t1(b, t);

    bool exhausted = b->retry_limit != 0 && b->retries > b->retry_limit;
    // A link nobody accepted gets only a few unanswered polls or DISCs.
    if ((b->state == lapb_state::disc_pending || b->state == lapb_state::recovery) && nobody_owns(b) &&
        ax25_orphan_retries > 0 && b->retries > ax25_orphan_retries)
        exhausted = true;
    switch (b->state) {
    case lapb_state::conn_pending:
        if (exhausted) {
            free_send_queue(b);
            b->reason = LAPB_TIMEOUT;
            lapb_set_state(b, lapb_state::disconnected);
        } else {
            send_command(b, AX_SABM, true);
            timer_start(&b->t1);
        }
        break;
    case lapb_state::disc_pending:
        if (exhausted) {
            b->reason = LAPB_TIMEOUT;
            lapb_set_state(b, lapb_state::disconnected);
        } else {
            send_command(b, AX_DISC, true);
            timer_start(&b->t1);
        }
        break;
    case lapb_state::connected:
    case lapb_state::recovery:
        if (exhausted) {
            send_response(b, AX_DM, true);
            free_send_queue(b);
            b->reason = LAPB_TIMEOUT;
            lapb_set_state(b, lapb_state::disconnected);
        } else {
            transmit_enquiry(b);
            lapb_set_state(b, lapb_state::recovery);
        }
        break;
    default:
        break;
    }
}

// T2: the rest of the burst did not come; acknowledge what did.
void lapb_t2_expired(void* arg) {
    axb* b = static_cast<axb*>(arg);
    if (!link_up(b) || b->rx_unacked == 0) return;
    send_response(b, recv_full(b) ? AX_RNR : AX_RR, false);
}

void lapb_t3_expired(void* arg) {
    axb* b = static_cast<axb*>(arg);
    if (b->version != 2 || b->state != lapb_state::connected) return;
    b->retries = 0;
    transmit_enquiry(b);
    lapb_set_state(b, lapb_state::recovery);
}

void lapb_t4_expired(void* arg) {
    axb* b = static_cast<axb*>(arg);
    if (!link_up(b)) return;
    b->retries = 0;
    send_command(b, AX_DISC, true);
    timer_start(&b->t1);
    free_send_queue(b);
    lapb_set_state(b, lapb_state::disc_pending);
}

// --- segmentation -------------------------------------------------------------

pktbuf* ax25_segment(pktbuf* bp, uint16_t paclen) {
    if (bp == nullptr) return nullptr;
    unsigned len = pkt_length(bp);
    if (len <= unsigned(paclen) + 1) return bp;
    if (paclen < 3) {
        pkt_free(bp);
        return nullptr;
    }
    unsigned chunk = paclen - 2u;
    unsigned count = (len - 1) / chunk + 1;
    if (count > 128) {   // the count byte holds 7 bits
        pkt_free(bp);
        return nullptr;
    }
    pktbuf* result = nullptr;
    unsigned remain = count;
    bool first = true;
    while (len > 0) {
        unsigned n = len < chunk ? len : chunk;
        remain--;
        pktbuf* seg = pktbuf_alloc(n + 2);
        if (seg == nullptr) {
            queue_free(&result);
            pkt_free(bp);
            return nullptr;
        }
        seg->data = seg->area();
        seg->data[0] = PID_SEGMENT;
        seg->data[1] = uint8_t(remain | (first ? 0x80 : 0));
        pkt_pull(&bp, seg->data + 2, n);
        seg->length = uint16_t(n + 2);
        queue_put(&result, seg);
        first = false;
        len -= n;
    }
    pkt_free(bp);
    return result;
}

} // namespace drx
