// Local sockets: in-memory pipes between two processes of drx, as streams
// (flow-controlled by bytes) or datagrams (by packets).  Each end holds the
// queue of what the other end wrote to it.  Sessions use them as the
// keyboard and screen of the processes working for them.
#include <cstring>

#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "sockets/sock_internal.h"
#include "sockets/socket.h"

namespace drx {

namespace {

local_pipe* pipe_of(const usock* s) { return static_cast<local_pipe*>(s->cb); }

unsigned queued_bytes(const pktbuf* q) {
    unsigned n = 0;
    for (; q; q = q->qnext) n += pkt_length(q);
    return n;
}

unsigned queued_amount(const usock* s, const local_pipe* lp) {
    return s->type == TYPE_LOCAL_STREAM ? queued_bytes(lp->queue) : queue_length(lp->queue);
}

bool full(const usock* reader) {
    const local_pipe* lp = pipe_of(reader);
    return queued_amount(reader, lp) >= lp->limit;
}

int set_error(int e) {
    sock_errno = e;
    return -1;
}

int local_create(usock* s, int) {
    local_pipe* lp = mem_new<local_pipe>();
    if (!lp) return set_error(E_NOSOCK);
    lp->limit = s->type == TYPE_LOCAL_STREAM ? LOCAL_STREAM_LIMIT : LOCAL_DGRAM_LIMIT;
    s->cb = lp;
    return 0;
}

int local_recv(usock* s, pktbuf** bpp, sockaddr*, int* fromlen) {
    int number = s->socket_number;
    if (fromlen) *fromlen = 0;   // local sockets have no addresses
    while (!pipe_of(s)->queue) {
        if (!pipe_of(s)->peer) return set_error(E_NOTCONN);
        int err = sock_wait_record(&s);
        if (err < 0) return -1;
        if (err) return set_error(err);
        if (!s->cb) return set_error(E_NOTCONN);
    }
    local_pipe* lp = pipe_of(s);
    pktbuf* bp = queue_get(&lp->queue);
    int n = pkt_length(bp);
    *bpp = bp;
    // Writers wait on their own record for room in this queue.
    if (lp->peer) proc_signal(lp->peer, 0);
    if (!lp->queue && lp->end) sock_close_now(number);
    return n;
}

int local_send(usock* s, pktbuf* bp, const sockaddr*) {
    local_pipe* lp = pipe_of(s);
    if (!lp->peer) {
        pkt_free(bp);
        return set_error(E_NOTCONN);
    }
    int n = pkt_length(bp);
    if (n == 0 && s->type == TYPE_LOCAL_STREAM) {
        // An empty packet would read as the end of the stream.
        pkt_free(bp);
        return 0;
    }
    usock* reader = lp->peer;
    bool closing = sock_closing(s);
    if (s->nonblocking && !closing && full(reader)) {
        // Refused rather than queued, so a caller that sees 12 knows the
        // data did not go and may send it again later.
        pkt_free(bp);
        return set_error(E_WOULDBLOCK);
    }
    queue_put(&pipe_of(reader)->queue, bp);
    proc_signal(reader, 0);
    if (closing || s->nonblocking) return n;
    while (full(reader)) {
        int err = sock_wait_record(&s);
        if (err < 0) return -1;
        if (err) return set_error(err);
        if (!s->cb || !(reader = pipe_of(s)->peer)) return set_error(E_NOTCONN);
    }
    return n;
}

int local_shutdown(usock* s, int) {
    local_pipe* lp = pipe_of(s);
    if (lp->queue) {
        lp->end = 1;   // closed by the read that empties the queue
        return 0;
    }
    return sock_close_now(s->socket_number);
}

int local_close(usock* s) {
    local_pipe* lp = pipe_of(s);
    if (!lp) return 0;
    if (lp->peer) {
        usock* other = lp->peer;
        if (pipe_of(other)) pipe_of(other)->peer = nullptr;
        proc_signal(other, 0);   // its reader sees the end, its writer the error
    }
    queue_free(&lp->queue);
    mem_delete(lp);
    s->cb = nullptr;
    return 0;
}

int local_queued(usock* s, int dir) {
    local_pipe* lp = pipe_of(s);
    bool stream = s->type == TYPE_LOCAL_STREAM;
    if (dir == 0) {
        unsigned n = queued_amount(s, lp);
        if (s->ibuf) n += stream ? pkt_length(s->ibuf) : 1;
        return int(n);
    }
    unsigned n = lp->peer ? queued_amount(lp->peer, pipe_of(lp->peer)) : 0;
    if (s->obuf) n += stream ? pkt_length(s->obuf) : 1;
    return int(n);
}

void local_status(usock* s, int out) {
    const char* unit = s->type == TYPE_LOCAL_STREAM ? "bytes" : "packets";
    int number = s->socket_number;
    if (sock_printf(out, "Inqlen: %d %s\n", sock_queued(number, 0), unit) < 0) return;
    sock_printf(out, "Outqlen: %d %s\n", sock_queued(number, 1), unit);
}

uint16_t local_cb_handle(usock* s) { return ptr_handle(s->cb); }

constexpr sock_ops local_ops = {
    .bind = nullptr,
    .listen = nullptr,
    .connect = nullptr,
    .recv = local_recv,
    .send = local_send,
    .shutdown = local_shutdown,
    .close = local_close,
    .queued = local_queued,
    .kick = nullptr,
    .error_text = nullptr,
    .state_text = nullptr,
    .status = local_status,
    .cb_handle = local_cb_handle,
    .autobind = nullptr,
    .create = local_create,
};

// The record table is zero before any constructor runs, so registering
// from a static initialiser is safe in any order.
const bool registered = [] {
    sock_register_type(TYPE_LOCAL_STREAM, &local_ops);
    sock_register_type(TYPE_LOCAL_DGRAM, &local_ops);
    return true;
}();

} // namespace

int sock_pair(int kind, int sv[2]) {
    if (kind != SOCK_STREAM && kind != SOCK_DGRAM) {
        sock_errno = E_KIND;
        return -1;
    }
    int a = socket(AF_LOCAL, kind, 0);
    if (a < 0) return -1;
    int b = socket(AF_LOCAL, kind, 0);
    if (b < 0) {
        int err = sock_errno;
        sock_close(a);
        sock_errno = err;
        return -1;
    }
    usock* sa = sock_lookup(a);
    usock* sb = sock_lookup(b);
    pipe_of(sa)->peer = sb;
    pipe_of(sb)->peer = sa;
    sv[0] = a;
    sv[1] = b;
    return 0;
}

int sock_local_peer(int s) {
    usock* sp = sock_lookup(s);
    if (!sp || !sock_is_local(sp) || !sp->cb || !pipe_of(sp)->peer) return -1;
    return pipe_of(sp)->peer->socket_number;
}

void socket_reclaim(int) {
    // Many small writes leave long queues of small packets behind a reader
    // that is not shown; joining each queue into one packet gives the
    // per-segment overhead back.
    for (usock* s = sock_first(); s; s = s->next) {
        if (s->type != TYPE_LOCAL_STREAM || !s->cb) continue;
        local_pipe* lp = pipe_of(s);
        if (!lp->queue || !lp->queue->qnext) continue;
        if (queued_bytes(lp->queue) > 0xffff) continue;
        pktbuf* all = queue_get(&lp->queue);
        while (pktbuf* bp = queue_get(&lp->queue)) pkt_append(&all, bp);
        pkt_make_contiguous(&all);
        lp->queue = all;
    }
}

} // namespace drx
