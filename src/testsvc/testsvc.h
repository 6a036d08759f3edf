// Services that only the tests use, started by environment variables so a
// node in normal use never runs them.
#pragma once

namespace drx {

// The loopback TCP test services, started only with DRX_TEST_SERVICES set.
void tcp_test_services_start();
// "socket xfer ...", only with DRX_TEST_FILES set.
int cmd_xfer(int argc, char** argv, void* p);

} // namespace drx
