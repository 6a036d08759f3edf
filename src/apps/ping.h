// The ping application.
#pragma once
#include <cstdint>
#include "inet/ip_addr.h"

namespace drx {

// One Echo Request on a raw ICMP socket, its send time in the data.
int ping_send_echo(int s, ip_addr target, uint16_t seq, uint16_t id, unsigned length);

} // namespace drx
