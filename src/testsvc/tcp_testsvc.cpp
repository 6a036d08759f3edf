// Small services on drx's own TCP for testing against real peers, until
// the node's real servers exist.  They run only when the environment
// variable DRX_TEST_SERVICES names them, e.g.
//   DRX_TEST_SERVICES=echo:7,discard:9,source:19,relay:1999
// echo    returns every byte received, closes after the peer's FIN;
// discard reads and drops until the peer's FIN, then prints the byte count;
// source  reads one line "<count>" and sends that many pattern bytes;
// relay   reads one line "<address> <port>", connects there (an active open
//         from drx) and echoes on that outgoing connection;
// pipe    reads the same line, connects there and joins the two connections.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "testsvc/testsvc.h"
#include "inet/tcp.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "sockets/socket.h"

namespace drx {

namespace {

void echo_on(int s) {
    for (;;) {
        pktbuf* bp = nullptr;
        int n = sock_recv_pkt(s, &bp, 0, nullptr, nullptr);
        if (n <= 0) break;
        if (sock_send_pkt(s, bp, 0, nullptr, 0) < 0) break;
    }
    shutdown(s, 1);
}

void echo_svc(int s, void*, void*) {
    echo_on(s);
    sock_close(s);
}

void discard_svc(int s, void*, void*) {
    unsigned long total = 0;
    for (;;) {
        int n = sock_recv_pkt(s, nullptr, 0, nullptr, nullptr);
        if (n <= 0) break;
        total += unsigned(n);
    }
    sock_printf(s, "%lu\n", total);
    sock_flush(s);
    sock_close(s);
}

void source_svc(int s, void*, void*) {
    char line[64];
    sock_set_mode(s, 0);
    if (sock_gets(s, line, sizeof line) > 0) {
        unsigned long left = strtoul(line, nullptr, 10);
        static uint8_t block[8192];
        for (unsigned i = 0; i < sizeof block; i++) block[i] = uint8_t('a' + i % 1024 % 26);
        while (left > 0) {
            unsigned n = left < sizeof block ? unsigned(left) : unsigned(sizeof block);
            if (sock_send_pkt(s, pkt_from_bytes(block, n), 0, nullptr, 0) < 0) break;
            left -= n;
        }
    }
    sock_close(s);
}

void relay_svc(int s, void*, void*) {
    char line[80];
    if (sock_gets(s, line, sizeof line) > 0) {
        char addr[32];
        unsigned port = 0;
        if (sscanf(line, "%31s %u", addr, &port) == 2) {
            int o = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.family = AF_INET;
            sa.port = uint16_t(port);
            sa.addr = inet_aton(addr);
            if (o >= 0 && connect(o, reinterpret_cast<sockaddr*>(&sa), SOCKADDR_LEN) == 0) {
                sock_printf(s, "connected\n");
                sock_flush(s);
                echo_on(o);
            } else {
                sock_printf(s, "failed errno %d\n", sock_errno);
                sock_flush(s);
            }
            if (o >= 0) sock_close(o);
        }
    }
    sock_close(s);
}

// Copies one direction until its end of stream, then passes the end on.
void forward(int from, int to) {
    for (;;) {
        pktbuf* bp = nullptr;
        int n = sock_recv_pkt(from, &bp, 0, nullptr, nullptr);
        if (n <= 0) break;
        if (sock_send_pkt(to, bp, 0, nullptr, 0) < 0) break;
    }
    shutdown(to, 1);
}

struct pipe_half { int from, to; int done; };

void pipe_back(int, void* p, void*) {
    auto* h = static_cast<pipe_half*>(p);
    forward(h->from, h->to);
    h->done = 1;
    proc_signal(h, 0);
}

void pipe_svc(int s, void*, void*) {
    char line[80], addr[32];
    unsigned port = 0;
    if (sock_gets(s, line, sizeof line) > 0 && sscanf(line, "%31s %u", addr, &port) == 2) {
        int o = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.family = AF_INET;
        sa.port = uint16_t(port);
        sa.addr = inet_aton(addr);
        if (o >= 0 && connect(o, reinterpret_cast<sockaddr*>(&sa), SOCKADDR_LEN) == 0) {
            sock_printf(s, "connected\n");
            sock_flush(s);
            pipe_half back{o, s, 0};
            if (proc_create("TCP pipe back", 1024, pipe_back, 0, &back, nullptr, 0)) {
                forward(s, o);
                while (!back.done) proc_wait(&back);
            }
        } else {
            sock_printf(s, "failed errno %d\n", sock_errno);
            sock_flush(s);
        }
        if (o >= 0) sock_close(o);
    }
    sock_close(s);
}

struct svc_row { const char* name; void (*fn)(int, void*, void*); const char* proc_name; };
constexpr svc_row services[] = {
    {"echo", echo_svc, "TCP echo"},
    {"discard", discard_svc, "TCP discard"},
    {"source", source_svc, "TCP source"},
    {"relay", relay_svc, "TCP relay"},
    {"pipe", pipe_svc, "TCP pipe"},
};

} // namespace

void tcp_test_services_start() {
    static bool done = false;
    if (done) return;
    done = true;
    const char* list = getenv("DRX_TEST_SERVICES");
    if (!list) return;
    char buf[256];
    snprintf(buf, sizeof buf, "%s", list);
    for (char* tok = strtok(buf, ","); tok; tok = strtok(nullptr, ",")) {
        char* colon = strchr(tok, ':');
        if (!colon) continue;
        *colon = '\0';
        unsigned port = unsigned(atoi(colon + 1));
        for (const svc_row& r : services)
            if (strcmp(r.name, tok) == 0) server_start(uint16_t(port), r.proc_name, r.fn, 1024);
    }
}

} // namespace drx
