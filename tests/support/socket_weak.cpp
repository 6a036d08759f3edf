// Stand-ins so the test support links in binaries built without the socket
// layer; the real socket layer replaces them.
#include "sockets/socket.h"

namespace drx {

__attribute__((weak)) int sock_pair(int, int*) { return -1; }
__attribute__((weak)) int recv(int, void*, int, int) { return -1; }

} // namespace drx
