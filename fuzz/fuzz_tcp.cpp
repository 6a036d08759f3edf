// TCP input on an established connection: the fuzzer's bytes become a run
// of segments aimed at one end of a live connection (sequence and
// acknowledgement numbers taken relative to the connection, so that most
// land near the window), interleaved with time passing.
#include <cstdint>
#include <cstring>
#include "tcp/fake_link_test.cpp"
#include "tcp/tcp_harness.h"

using namespace drx;
using namespace drx::test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim s(1);
    tcp_defaults.irtt = 100;
    app server, client;
    s.listen(&server, 0, 7);
    s.connect(&client, 0x0a000001, 1024, 0x0a000002, 7);
    s.run(50);
    tcb* st = nullptr;
    for (tcb* t = tcbs; t; t = t->next)
        if (t != server.t && t != client.t) st = t;
    if (!st || st->state != TCP_ESTABLISHED) return 0;
    tcp_send(st, bytes("some data from the server side"));
    size_t i = 0;
    while (i + 8 <= size) {
        const uint8_t* p = data + i;
        uint8_t len = p[0] & 0x7f;
        bool raw = p[0] & 0x80;         // bytes as they are, checksum and all
        i += 8;
        if (len > size - i) len = uint8_t(size - i);
        wire_pkt w{0x0a000001, 0x0a000002, 0, {}, 0};
        if (raw) {
            w.bytes.assign(data + i, data + i + len);
        } else if (tcp_valid(st)) {
            tcp_header h;
            h.source = 1024;
            h.dest = 7;
            h.flags = p[1];
            h.seq = st->rcv_nxt + uint32_t(int16_t(p[2] << 8 | p[3]));
            h.ack = st->snd_una + uint32_t(int16_t(p[4] << 8 | p[5]));
            h.wnd = uint16_t(p[6] << 8 | p[7]);
            if (p[1] & 0x80) h.mss = uint16_t(p[6]);
            pseudo_header ph{w.src, w.dst, 6, 0};
            ph.length = uint16_t(tcp_header_length(h) + len);
            pktbuf* seg = tcp_header_put(h, len ? pkt_from_bytes(data + i, len) : nullptr, &ph);
            w.bytes.resize(ph.length);
            pkt_peek(seg, 0, w.bytes.data(), ph.length);
            pkt_free(seg);
        }
        i += len;
        if (!w.bytes.empty()) sim::deliver(w);
        s.run(p[7] & 0x1f);
    }
    s.run(600);
    s.drop_owned();
    return 0;
}
