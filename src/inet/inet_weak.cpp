// Weak stand-ins for the console and socket calls the internet layer makes,
// so it links and its tests run before those subsystems exist.  The real
// definitions replace every one of them at link time.
#include "console/cmd.h"
#include "console/session.h"
#include "kernel/pktbuf.h"
#include "sockets/socket.h"

#define WEAK __attribute__((weak))

namespace drx {

WEAK session* current_session = nullptr;
WEAK session* command_session = nullptr;
WEAK int sock_errno = 0;
WEAK int iface_flag_cmd(int, const char*, uint16_t, uint16_t, const char*) { return 1; }
WEAK session* session_create(const char*, int, int) { return nullptr; }
WEAK void session_free(session*) {}
WEAK void session_switch(session*, session*) {}
WEAK int wait_key(const char*, int) { return '\n'; }
WEAK void sock_register_type(int, const sock_ops*) {}
WEAK usock* sock_lookup(int) {
    sock_errno = E_BADSOCK;
    return nullptr;
}
WEAK void sock_wake(usock*) {}
WEAK int sock_wait(usock*) { return E_ABORT; }
WEAK int socket(int, int, int) {
    sock_errno = E_NOSOCK;
    return -1;
}
WEAK int sock_send_pkt(int, pktbuf* bp, int, const sockaddr*, int) {
    pkt_free(bp);
    sock_errno = E_BADSOCK;
    return -1;
}
WEAK int recvfrom(int, void*, int, int, sockaddr*, int*) {
    sock_errno = E_BADSOCK;
    return -1;
}

} // namespace drx
