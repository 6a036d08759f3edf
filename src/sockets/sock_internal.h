// What the socket files share among themselves and with the console's
// session code; not part of the interface protocols use.
#pragma once
#include "sockets/socket.h"

namespace drx {

constexpr int FIRST_SOCKET = 128;
constexpr unsigned OBUF_SIZE = 512;
constexpr unsigned LOCAL_STREAM_LIMIT = 2048;   // bytes
constexpr unsigned LOCAL_DGRAM_LIMIT = 5;       // packets

const sock_ops* sock_ops_of(const usock* s);
inline bool sock_is_local(const usock* s) {
    return s->type == TYPE_LOCAL_STREAM || s->type == TYPE_LOCAL_DGRAM;
}
// True while sock_close sends the last output of s: the send must queue the
// data and never wait for the reader.
bool sock_closing(const usock* s);
// Release the record whatever its user count (a killed owner, a drained
// local socket that was shut down).
int sock_close_now(int s);
// Number of the other end of a local socket, -1 when none.
int sock_local_peer(int s);
// 16-bit handle of a record, as listings show processes and control blocks.
uint16_t ptr_handle(const void* p);

// "socket xfer ...": the test-only file mover, present only when the
// environment variable DRX_TEST_FILES is set.

} // namespace drx
