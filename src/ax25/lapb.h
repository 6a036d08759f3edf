// The LAPB link state machine (AX.25 2.0 connected mode, modulo 8): one
// link control block per (local, remote, interface), its timers, I-frame
// output within the window, acknowledgement and round-trip estimation, and
// segmentation of frames longer than paclen.
#pragma once
#include <cstdint>

#include "ax25/ax25_addr.h"
#include "kernel/timer.h"

namespace drx {

struct iface;
struct pktbuf;

enum class lapb_state : uint16_t {
    disconnected = 1, listening = 2, conn_pending = 3, disc_pending = 4, connected = 5, recovery = 6
};
const char* lapb_state_name(lapb_state s);

// Why a link went down.
enum : uint8_t { LAPB_NORMAL = 0, LAPB_DM = 1, LAPB_TIMEOUT = 2 };
const char* lapb_reason_name(int reason);

// who: how a block made by an incoming frame was addressed.
enum : uint16_t { WHO_ALIAS = 4, WHO_IFACE = 16, WHO_STARTED = 0x80 };

struct axb;
using ax_recv_upcall = void (*)(axb* b, int count);
using ax_xmit_upcall = void (*)(axb* b, int room);
using ax_state_upcall = void (*)(axb* b, lapb_state old_state, lapb_state new_state);

struct axb {
    axb* next = nullptr;
    iface* ifp = nullptr;
    pktbuf* send_queue = nullptr;   // payloads; the first unack are in flight
    pktbuf* reasm_queue = nullptr;
    pktbuf* recv_queue = nullptr;   // one chain of received bytes
    ax25_addr local, remote;
    uint8_t rej_sent = 0;
    uint8_t remote_busy = 0;
    uint8_t rtt_running = 0, retransmitted = 0;
    uint8_t data_received = 0;
    uint8_t reason = LAPB_NORMAL;
    uint8_t response = 0;           // supervisory frame owed after this input
    uint8_t vs = 0, vr = 0, unack = 0;
    uint16_t maxframe = 1;
    uint16_t paclen = 256;
    uint16_t window = 2048;
    uint8_t version = 2;
    uint16_t pthresh = 128;
    uint16_t retries = 0;
    uint16_t retry_limit = 10;
    lapb_state state = lapb_state::disconnected;
    timer t1, t3, t4;
    uint32_t rtt_time = 0;
    uint16_t rtt_seq = 0;
    uint32_t srtt = 0, mdev = 0;
    ax_recv_upcall recv_upcall = nullptr;
    ax_xmit_upcall xmit_upcall = nullptr;
    ax_state_upcall state_upcall = nullptr;
    int16_t user = -1;
    uint16_t seg_remain = 0;
    uint16_t who = 0;
    // Not in listings: the operator's name for the block, and whether it
    // answers every caller (a cloning server of the socket layer).
    uint16_t handle = 0;
    bool dead = false;              // deleted while held: see axb_hold
    uint8_t server = 0;
    uint32_t t1_ms = 0;     // T1 in ms, kept exact across back-offs
    // Frames [resend_from, resend_end) are being sent again after a REJ;
    // a later REJ for one of them was provoked by the old copies.
    uint8_t resending = 0, resend_from = 0, resend_end = 0;
    // Response delay (T2): I frames of one transmission are acknowledged
    // together, so the sender's next window goes out in one transmission
    // rather than one frame per acknowledgement.
    timer t2;
    uint8_t rx_unacked = 0;     // I frames accepted since N(R) last went out
    uint32_t rx_last_ms = 0;    // arrival of the last accepted I frame
    uint32_t rx_gap_ms = 0;     // smoothed gap between frames of a burst, 0 unknown
    // What the link has been through, for the operator's monitoring.
    struct counts {
        uint32_t rej_in = 0, rej_out = 0, rnr_in = 0, rnr_out = 0;
        uint32_t frmr_in = 0, frmr_out = 0;
        uint32_t i_sent = 0, i_resent = 0, i_received = 0;
    } count;
};

extern axb* axb_list;

// Link blocks a caller can make by sending SABMs are bounded: at the bound
// the least recently used block nobody accepted makes room ("maxlinks"),
// and such a block is given up after a few unanswered DISCs ("orphanretry").
constexpr int16_t AX25_MAX_LINKS_DEFAULT = 128;
constexpr int16_t AX25_ORPHAN_RETRIES_DEFAULT = 3;
extern int16_t ax25_max_links;       // 0 = no limit
extern int16_t ax25_orphan_retries;  // 0 = the link's own retry limit
// Room for one more block for a caller; false when every block has an owner.
bool axb_make_room();

axb* axb_create(const ax25_addr* local, const ax25_addr* remote, iface* ifp);
axb* axb_find(const ax25_addr* local, const ax25_addr* remote, iface* ifp);
void axb_delete(axb* b);
bool axb_valid(const axb* b);

// A block deleted while the link layer works on it (an upcall closing the
// link in the middle of input) is unlinked and marked dead, and freed only
// when the last axb_hold ends.  Code that keeps a pointer across an upcall
// holds one and tests b->dead instead of searching the list again.
class axb_hold {
public:
    axb_hold();
    ~axb_hold();
    axb_hold(const axb_hold&) = delete;
    axb_hold& operator=(const axb_hold&) = delete;
};
axb* axb_from_handle(uint16_t handle);
uint16_t axb_handle(const axb* b);

int lapb_input(axb* b, int cmdrsp, pktbuf* frame);
int lapb_output(axb* b);
void lapb_set_state(axb* b, lapb_state s);
void lapb_establish(axb* b);
// RR (RNR while the receive queue is at the window) as a response, now.
void lapb_ack_now(axb* b);
pktbuf* ax25_segment(pktbuf* bp, uint16_t paclen);

// Timer expiry handlers (argument: the block).
void lapb_t1_expired(void* arg);
void lapb_t3_expired(void* arg);
void lapb_t4_expired(void* arg);
void lapb_t2_expired(void* arg);

// Bytes waiting on a block's receive queue.
unsigned axb_recv_bytes(const axb* b);

} // namespace drx
