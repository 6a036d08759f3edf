// One socket interface over local pipes, UDP, TCP, raw IP and AX.25, and the
// stream I/O that every command and server uses to read and print.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include "kernel/output.h"
#include "kernel/pktbuf.h"

namespace drx {

struct proc;

// Families, kinds and working types.
enum : uint16_t { AF_INET = 0, AF_AX25 = 1, AF_NETROM = 2, AF_LOCAL = 3 };
enum : int { SOCK_STREAM = 0, SOCK_DGRAM = 1, SOCK_RAW = 2 };
enum : uint8_t {
    TYPE_NOTUSED = 0, TYPE_TCP = 1, TYPE_UDP = 2, TYPE_AX25I = 3, TYPE_AX25UI = 4,
    TYPE_RAW = 5, TYPE_NETROM3 = 6, TYPE_NETROM = 7, TYPE_LOCAL_STREAM = 8,
    TYPE_LOCAL_DGRAM = 9, SOCK_NTYPES = 10
};
extern const char* const sock_type_names[SOCK_NTYPES];

// sock_errno values.
enum : int {
    E_NOSOCK = 1, E_BADSOCK = 2, E_OPNOTVALID = 3, E_KIND = 4, E_FAMILY = 5,
    E_NOTSUPP = 6, E_MISSING = 7, E_NOTCONN = 8, E_CONNFAIL = 9, E_ISCONN = 11,
    E_WOULDBLOCK = 12, E_NOMEM = 15, E_ALARM = 17, E_ABORT = 18, E_NOROUTE = 19
};
extern int sock_errno;

constexpr int SOCKADDR_LEN = 16;
struct sockaddr {                 // 16 bytes, family first
    uint16_t family;
    uint8_t data[14];
};
struct sockaddr_in {              // AF_INET
    uint16_t family;
    uint16_t port;
    uint32_t addr;                // host order
    uint8_t unused[8];
};
struct sockaddr_ax {              // AF_AX25: callsign (ax25_addr form), interface name
    uint16_t family;
    uint8_t call[7];
    char iface[7];
};
static_assert(sizeof(sockaddr) == 16 && sizeof(sockaddr_in) == 16 && sizeof(sockaddr_ax) == 16);

struct socket;

// Per-type operations: each protocol registers one row with sock_register_type.
// The generic layer validates the number, handles ibuf/obuf, refcnt and the
// record; a missing operation gives E_NOTSUPP.  Calls that wait do so on the
// socket record's own address, which every upcall signals (sock_wake).
struct sock_ops {
    int (*bind)(socket* s);                                    // name already stored
    int (*listen)(socket* s, int backlog);
    int (*connect)(socket* s);                                 // peername already stored
    int (*recv)(socket* s, pktbuf** bpp, sockaddr* from, int* fromlen);
    int (*send)(socket* s, pktbuf* bp, const sockaddr* to);    // consumes bp
    int (*shutdown)(socket* s, int how);
    int (*close)(socket* s);                                   // last user gone
    int (*queued)(socket* s, int dir);
    int (*kick)(socket* s);
    const char* (*error_text)(socket* s);
    const char* (*state_text)(socket* s);
    void (*status)(socket* s, int out);                        // detail for "socket N"
    uint16_t (*cb_handle)(socket* s);
    int (*autobind)(socket* s);                                // null: IP form
    // Called by socket() right after the record is made (cb still null), with
    // the protocol argument: raw IP registers its endpoint here, local
    // sockets make their pipe.  -1 (sock_errno set) releases the record.
    int (*create)(socket* s, int protocol);
};
void sock_register_type(int type, const sock_ops* ops);

struct lzw_state;

struct socket {
    socket* next = nullptr;
    int socket_number = 0;
    proc* owner = nullptr;
    int refcnt = 0;
    uint8_t nonblocking = 0;
    uint8_t type = TYPE_NOTUSED;
    int ready_socket = -1;
    void* cb = nullptr;            // tcb, ucb, axb, raw endpoint or local_pipe
    sockaddr* name = nullptr;      // owned copy
    int namelen = 0;
    sockaddr* peername = nullptr;  // owned copy
    int peernamelen = 0;
    uint8_t close_reason = 0, icmp_type = 0, icmp_code = 0;
    pktbuf* obuf = nullptr;        // stream output buffer
    pktbuf* ibuf = nullptr;        // input not yet consumed
    char eol[4] = {0, 0, 0, 0};
    int16_t mode = 0;              // 1 ASCII, 0 binary
    int16_t flush_char = 10;       // -1 none
    lzw_state* lzw_out = nullptr;
    lzw_state* lzw_in = nullptr;
    proc* look_proc = nullptr;
    time_t created = 0;
    uint32_t serial = 0;           // distinguishes records that reuse a number
};
// The call socket() below hides the record's name in C++; code names the
// record usock (or struct socket).
using usock = socket;

struct local_pipe {
    usock* peer = nullptr;
    pktbuf* queue = nullptr;
    unsigned limit = 0;            // bytes (stream) or packets (datagram)
    int end = 0;
};

// Record-level helpers for protocol code.
usock* sock_lookup(int s);                  // null (sock_errno 2) when invalid
usock* sock_new_record(int type);           // numbered and listed, refcnt 1
void sock_wake(usock* s);                   // upcall: wake one waiter, yield
void sock_wake_all(usock* s);
usock* sock_first();                        // walk with ->next
// Wait on the record; 0 or the alert value.  The socket may have been closed
// meanwhile, and its number given to a new socket: look it up again with
// sock_lookup_same before touching the record.
int sock_wait(usock* s);
// Waits on *sp and then finds the record again by number and serial: -1
// (sock_errno 2, *sp null) when it was closed or its number reused meanwhile,
// otherwise 0 or the alert value that ended the wait.
int sock_wait_record(usock** sp);
usock* sock_lookup_same(int s, uint32_t serial);   // null unless still that record

// The BSD-shaped calls; -1 with sock_errno set on failure.
int socket(int family, int kind, int protocol);
int bind(int s, const sockaddr* addr, int len);
int listen(int s, int backlog);
int accept(int s, sockaddr* peer, int* len);
int connect(int s, const sockaddr* peer, int len);
int sock_recv_pkt(int s, pktbuf** bpp, int flags, sockaddr* from, int* fromlen);
int sock_send_pkt(int s, pktbuf* bp, int flags, const sockaddr* to, int tolen);
int recv(int s, void* buf, int len, int flags);
int recvfrom(int s, void* buf, int len, int flags, sockaddr* from, int* fromlen);
int send(int s, const void* buf, int len, int flags);
int sendto(int s, const void* buf, int len, int flags, const sockaddr* to, int tolen);
int getsockname(int s, sockaddr* name, int* len);
int getpeername(int s, sockaddr* name, int* len);
int shutdown(int s, int how);
int sock_close(int s);
int sock_use(int s);
proc* sock_set_owner(int s, proc* owner);
void shutdown_proc_sockets(proc* p);
int sock_queued(int s, int dir);
// Offers a waiting incoming AX.25 connection to the listener again, once the
// listener can take one.
void ax25_offer_waiting();
int sock_kick(int s);
const char* sock_error_text(int s);
const char* sock_state_text(int s);
const char* sock_peer_text(const sockaddr* a);
// An AF_INET address as "a.b.c.d:port", well-known ports by name (static buffer).
const char* sockaddr_text(const sockaddr* a);
int sock_pair(int kind, int sv[2]);          // two connected local sockets
void socket_reclaim(int red);

// TCP servers started by "start": one process per accepted connection.
int server_start(uint16_t port, const char* proc_name, void (*handler)(int, void*, void*), unsigned stack_words);
int server_stop(uint16_t port);
struct tcp_server {                          // registry entry, newest first
    tcp_server* next;
    void* listener;                          // the listening tcb
    char* name;                              // process name (owned copy)
    uint16_t stack_words;
    void (*handler)(int, void*, void*);
    uint16_t port;
};
extern tcp_server* tcp_servers;
tcp_server* server_find(uint16_t port);
// TCP's half of the registry.  tcp_server_listen opens a cloning listener
// on the local port (any address, user -1) whose state upcall handles each
// connection out of Listen: it makes the TCP socket (sock_new_record, names,
// tcb attached) and calls server_start_connection, which starts the entry's
// process with the socket number as its integer argument and makes that
// process the socket's owner.  Until TCP is built, listening fails.
void* tcp_server_listen(uint16_t port);
void tcp_server_close(void* listener);
int server_start_connection(uint16_t port, int s);
int service_port(const char* name);          // number, or convers/telnet/ttylink/xconvers; -1
extern int ax25_listen_socket;
extern uint16_t next_ephemeral_port;

// Stream I/O.
int sock_putc(int s, int c);
int sock_puts(int s, const char* str);
int usvprintf(int s, const char* fmt, va_list ap);
int sock_printf(int s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int sock_flush(int s);
bool sock_flush_pending(int s);  // would sock_flush send anything?
int sock_getc(int s);
int sock_getc_eol(int s);
int sock_gets(int s, char* buf, int size);
int sock_set_eol(int s, const char* eol);
int sock_set_mode(int s, int mode);
int sock_set_flush(int s, int c);
int sock_set_blocking(int s, int nonblocking);

} // namespace drx
