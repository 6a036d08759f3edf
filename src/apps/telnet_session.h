// The record of one telnet-style connection and the receive loop that
// serves it, shared by the telnet client, the ttylink server and the
// console's AX.25 sessions.  Kept apart from telnet.h, which the command
// tables include, so that the option codec's names stay out of them.
#pragma once
#include <cstdint>
#include "apps/telnet_opt.h"

namespace drx {

struct session;

// One per connection; the session's client_data points at it, and the
// session's process owns it for the connection's lifetime.
struct telnet_conn {
    telnet_options opts;               // local_opts, remote_opts
    session* tel_session = nullptr;
    int16_t send_nul_after_cr = 0;     // copied from "eol" when the connection starts
    int16_t telnet_protocol = 1;       // 0: a plain byte stream (AX.25), no IAC handling
};

// The receive loop, in the session's process, on the session's network
// socket: starts "tel_out", shows what arrives, answers the options, and
// when the connection ends reports "<type> session <n> closed: ...", waits
// for Enter and frees the session (and tn).
void telnet_session_run(telnet_conn* tn);

} // namespace drx
