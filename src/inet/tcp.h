// TCP: connection records, the input state machine, output with
// retransmission, and the calls the socket layer and the commands make.
#pragma once
#include <cstdint>
#include "inet/ip_addr.h"
#include "inet/tcp_hdr.h"
#include "kernel/timer.h"

namespace drx {

struct iface;
struct pktbuf;
struct ip_header;

enum class tcp_state : uint8_t {
    TCP_CLOSED = 1, TCP_LISTEN, TCP_SYN_SENT, TCP_SYN_RECEIVED, TCP_ESTABLISHED,
    TCP_FINWAIT1, TCP_FINWAIT2, TCP_CLOSE_WAIT, TCP_LAST_ACK, TCP_CLOSING, TCP_TIME_WAIT
};
using enum tcp_state;
extern const char* const tcp_state_names[12];      // index by state; [0] unused
inline const char* tcp_state_name(tcp_state s) { return tcp_state_names[int(s)]; }

// Both ends have exchanged SYNs: Established and every state after it.
inline bool tcp_synchronized(tcp_state s) {
    switch (s) {
    case TCP_CLOSED: case TCP_LISTEN: case TCP_SYN_SENT: case TCP_SYN_RECEIVED: return false;
    default: return true;
    }
}

enum : uint8_t { TCP_REASON_NORMAL = 0, TCP_REASON_RESET = 1, TCP_REASON_TIMEOUT = 2, TCP_REASON_ICMP = 3 };
extern const char* const tcp_reason_names[4];

// Open modes of tcp_open.
enum : int { TCP_PASSIVE = 0, TCP_ACTIVE = 1, TCP_SERVER = 2 };

// conn_error values (shared with UDP).
enum : int {
    CONN_EXISTS = 1, CONN_NOTCONN = 2, CONN_CLOSING = 3, CONN_NOMEM = 4,
    CONN_WOULDBLOCK = 5, CONN_INVALID = 7, CONN_NOROUTE = 8
};
extern int16_t conn_error;

constexpr uint32_t TCP_TIME_WAIT_MS = 30000;
// A connection nobody owns any more waits this long in FIN wait 2 for the
// peer's FIN; a peer that vanished would otherwise hold it for ever.
constexpr uint32_t TCP_ORPHAN_FINWAIT2_MS = 600000;
constexpr uint32_t TCP_LOW_MEMORY = 16384;
// A full-sized segment is acknowledged with the next one, or after at most
// two clock ticks (RFC 1122 4.2.3.2 allows 500 ms); anything else at once.
constexpr uint32_t TCP_DELACK_MS = 50;   // below this free heap, no new connections

struct tcp_connection {
    ip_sockaddr local;
    ip_sockaddr remote;
};

// Setting fields have the widths the setters of the command layer take.
struct tcp_params {
    int32_t irtt = 5000;      // ms
    int32_t maxwait = 0;      // ms, 0 = no cap
    uint16_t window = 2048;
    uint16_t mss = 512;
    int16_t blimit = 31;
    int16_t retries = 10;     // 0 = unlimited
    int16_t timertype = 0;    // 0 exponential, 1 linear
    int16_t syndata = 0;
};
extern tcp_params tcp_defaults;
extern int16_t tcp_trace;

struct tcb;
using tcp_rcv_upcall = void (*)(tcb* t, uint32_t waiting);
using tcp_xmit_upcall = void (*)(tcb* t, uint32_t space);
using tcp_state_upcall = void (*)(tcb* t, tcp_state old_state, tcp_state new_state);

struct tcp_reseq {
    tcp_reseq* next;
    tcp_header seg;
    uint8_t tos;
    pktbuf* bp;
    uint16_t length;
};

struct tcb {
    tcb* next = nullptr;
    tcp_connection conn;
    tcp_state state = TCP_CLOSED;
    uint8_t close_reason = 0;
    uint8_t icmp_type = 0, icmp_code = 0;

    uint32_t snd_una = 0, snd_nxt = 0, send_ptr = 0;
    uint32_t snd_wl1 = 0, snd_wl2 = 0;
    uint16_t snd_wnd = 0;
    uint16_t snd_up = 0;
    uint32_t iss = 0;
    uint32_t resent = 0;
    uint16_t cwnd = 0, ssthresh = 0;
    uint16_t dup_acks = 0;

    uint32_t rcv_nxt = 0;
    uint16_t rcv_wnd = 0;
    uint16_t rcv_up = 0;
    uint32_t irs = 0;
    uint32_t rcv_dup = 0;
    uint16_t mss = 0;
    uint16_t window = 0;

    tcp_rcv_upcall rcv_upcall = nullptr;
    tcp_xmit_upcall xmit_upcall = nullptr;
    tcp_state_upcall state_upcall = nullptr;

    uint8_t force_ack = 0, clone = 0, retransmitting = 0, active_open = 0;
    uint8_t syn_acked = 0, rtt_running = 0, ce_flag = 0;
    uint8_t tos = 0;
    uint16_t backoff = 0;

    pktbuf* rcv_queue = nullptr;
    pktbuf* snd_queue = nullptr;
    // Byte counts are kept 32-bit: a 65535-byte window plus SYN and FIN does
    // not fit the 16 bits a DOS build would have used.
    uint32_t rcv_count = 0;
    uint32_t snd_count = 0;
    tcp_reseq* reseq_queue = nullptr;
    timer tmr;

    uint32_t rtt_start = 0, rtt_seq = 0;
    int32_t srtt = 0, mdev = 0;
    uint32_t last_ack_time = 0;
    int16_t user = -1;
    // The parameters in force, copied from the interface when the connection
    // is made: an interface can be detached (and its record freed) while
    // connections that came through it live on.
    tcp_params params;

    // Bookkeeping of this implementation.
    uint16_t handle = 0;       // cb_handle shown by listings
    uint32_t serial = 0;       // changes with every record, so a stale pointer is caught
    bool dead = false;         // deleted while held: see tcb_hold
    uint8_t rcv_discard = 0;        // the owner reads no more: data is acknowledged and dropped
    uint8_t persist_answered = 0;   // the peer acknowledged a probe of its shut window
    uint8_t ack_owed = 0;           // one full segment received and not yet acknowledged
    timer ack_tmr;                  // sends that acknowledgement if nothing else does
    uint8_t output_deferred = 0;    // tcp_output waits for the end of the input burst
};

extern tcb* tcbs;

// MIB-II counters, index 1..15.
enum : int {
    tcpRtoAlgorithm = 1, tcpRtoMin, tcpRtoMax, tcpMaxConn, tcpActiveOpens, tcpPassiveOpens,
    tcpAttemptFails, tcpEstabResets, tcpCurrEstab, tcpInSegs, tcpOutSegs, tcpRetransSegs,
    tcpUnused13, tcpInErrs, tcpOutRsts, TCP_MIB_MAX = 15
};
struct tcp_mib_entry { const char* name; uint32_t value; };
extern tcp_mib_entry tcp_mib[TCP_MIB_MAX + 1];

struct rtt_entry { ip_addr addr; int32_t srtt; int32_t mdev; };
constexpr int RTT_CACHE_SIZE = 16;
extern rtt_entry rtt_cache[RTT_CACHE_SIZE];

// Sequence arithmetic modulo 2^32.
inline bool seq_lt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool seq_le(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
inline bool seq_gt(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
inline bool seq_ge(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }
inline bool seq_within(uint32_t x, uint32_t lo, uint32_t hi) { return seq_ge(x, lo) && seq_le(x, hi); }

// Input (the IP protocol table's row for 6) and ICMP errors.
void tcp_input(iface* ifp, ip_header* ip, pktbuf* bp, int was_broadcast);
void tcp_icmp_input(ip_addr icmpsrc, ip_addr esrc, ip_addr edest, uint8_t type, uint8_t code,
                    pktbuf** bpp);

// Control blocks.
tcb* tcb_lookup(const tcp_connection& c);
tcb* tcb_create(const tcp_connection& c);
void tcb_set_state(tcb* t, tcp_state new_state);
void tcb_close_self(tcb* t, int reason);
void rtt_cache_update(ip_addr a, int32_t rtt);
const rtt_entry* rtt_cache_get(ip_addr a);
void tcp_free_reseq(tcb* t);
tcb* tcb_from_handle(uint16_t h);
void tcb_link_new(tcb* t);                       // handle, serial, timer, list head
bool tcb_still(const tcb* t, uint32_t serial);   // t is still the record it was

// A record deleted while TCP works on it (an upcall closing the connection
// in the middle of input) is unlinked and marked dead, and freed only when
// the last tcb_hold ends.  Code that keeps a pointer across an upcall holds
// one and tests t->dead instead of searching the list again.
class tcb_hold {
public:
    tcb_hold();
    ~tcb_hold();
    tcb_hold(const tcb_hold&) = delete;
    tcb_hold& operator=(const tcb_hold&) = delete;
};

// Input operations shared with the sending side.
int tcp_trim(tcb* t, tcp_header* seg, pktbuf** bpp, uint16_t* lenp);
void tcp_proc_syn(tcb* t, uint8_t tos, const tcp_header* seg);
int tcp_ack_update(tcb* t, const tcp_header* seg, uint16_t length);
// Half-open connections one cloning listener may hold; beyond it the oldest
// is dropped, so a SYN flood cannot eat the heap or starve real callers.
constexpr int TCP_HALF_OPEN_MAX = 256;
// SYN+ACK retransmissions before a half-open connection of a listener is
// dropped ("tcp synretries"; 0: the connection's own retry limit applies).
constexpr int16_t TCP_SYNACK_RETRIES_DEFAULT = 3;
extern int16_t tcp_synack_retries;

// Sending side.
void tcp_output(tcb* t);
// tcp_output now, or, while more input waits for the network process, once
// that burst is taken (tcp_output_deferred): the acknowledgements and the
// data clocked out by a burst of segments go out as one run.
void tcp_output_after_input(tcb* t);
// Segments one tcp_output call sends at most; the rest follows from the
// network process once these are passed on (tcp_output_deferred).
constexpr unsigned TCP_OUTPUT_RUN = 16;
void tcp_timeout(void* arg);
void tcp_delack(void* arg);
void tcp_orphan_check(tcb* t);     // FIN wait 2 without owner: bounded wait
int32_t tcp_backoff(const tcb* t);
// The initial sequence number comes from the clock; `above`, when given,
// is a number the new one must lie beyond.
void tcp_send_syn(tcb* t, const uint32_t* above = nullptr);
// A reset in reply to a segment that came from `from` to `to`.
void tcp_send_reset(ip_addr from, ip_addr to, uint8_t tos, const tcp_header* seg);

// User calls.
tcb* tcp_open(const ip_sockaddr* local, const ip_sockaddr* remote, int mode, uint16_t window,
              tcp_rcv_upcall r, tcp_xmit_upcall x, tcp_state_upcall s, uint8_t tos, int user);
int tcp_send(tcb* t, pktbuf* bp);
int tcp_recv(tcb* t, pktbuf** bpp, uint32_t cnt);
int tcp_close(tcb* t);
int tcp_delete(tcb* t);
int tcp_valid(const tcb* t);
int tcp_kick(tcb* t);
int tcp_kick_host(ip_addr a);
void tcp_reset(tcb* t);
void tcp_reset_all();
void tcp_reclaim(int red);
void tcb_status(const tcb* t);
void tcp_totals(const tcb* t, uint32_t* sent, uint32_t* received);

// Seams: where segments leave, and the millisecond clock.  They default to
// IP output and the kernel clock; the unit tests put a simulated wire and
// clock in their place.
using tcp_ip_send_fn = int (*)(ip_addr src, ip_addr dst, uint8_t tos, pktbuf* bp, uint16_t len);
extern tcp_ip_send_fn tcp_ip_send;
extern uint32_t (*tcp_clock)();

} // namespace drx
