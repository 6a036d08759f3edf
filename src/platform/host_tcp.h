// TCP sockets of the host itself, for what drx offers the machine it runs on
// (the metrics endpoint), not for the node's own stack.  The calls never
// block the node: host_wait parks only the calling drx process, with a time
// limit, until the descriptor is ready.
#pragma once
#include <cstddef>
#include <cstdint>

namespace drx {

// A listening socket on a host address ("127.0.0.1", "0.0.0.0", "::1").
// The handle, or -1 with the reason in err.
int host_tcp_listen(const char* addr, uint16_t port, char* err, size_t errlen);
int host_accept(int listener);                      // a connection, or -1 when none waits
long host_read(int h, void* buf, size_t n);         // bytes; 0 closed; -1 would block; -2 error
long host_write(int h, const void* buf, size_t n);  // bytes; -1 would block; -2 error
// Waits (this process only) until h is readable (want_write false) or
// writable; 1 ready, 0 the time ran out or the process was alerted.
int host_wait(int h, bool want_write, uint32_t timeout_ms);
void host_close(int h);

} // namespace drx
