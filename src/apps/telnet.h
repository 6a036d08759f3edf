// Interactive sessions over a network connection: the telnet client
// ("telnet", "ttylink", "bbs"), the ttylink server, and the machinery they
// share with the console's AX.25 sessions.  Each connection is served by two
// processes: the session's own process reads the network and writes the
// session's screen, and "tel_out" copies the session's keyboard to the
// network.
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

extern int16_t telnet_accept_echo;     // "echo": accept a remote offer to echo (default on)
extern int16_t telnet_eol_null;        // "eol": send NUL after each typed carriage return

// Port argument of "telnet"/"ttylink": a number, or a prefix of convers,
// telnet, ttylink, xconvers; anything else is port 0.
int telnet_port(const char* word);

// The receive loop, in the session's process, on the session's network
// socket: starts "tel_out", shows what arrives, answers the options, and
// when the connection ends reports "<type> session <n> closed: ...", waits
// for Enter and frees the session (and tn).
void telnet_session_run(telnet_conn* tn);

// The client commands; kind 0 telnet, 1 ttylink, 2 bbs.
int telnet_client(int argc, char** argv, int kind);

// Console commands ("telnet", "ttylink", "bbs", "echo", "eol") and the
// "ttylink" rows of "start" and "stop".
int cmd_telnet(int argc, char** argv, void* p);
int cmd_ttylink(int argc, char** argv, void* p);
int cmd_bbs(int argc, char** argv, void* p);
int cmd_echo(int argc, char** argv, void* p);
int cmd_eol(int argc, char** argv, void* p);
int start_ttylink(int argc, char** argv, void* p);
int stop_ttylink(int argc, char** argv, void* p);

// TCP server "ttylink": one process per caller.
int ttylink_start(uint16_t port);
int ttylink_stop(uint16_t port);
void ttylink_handler(int s, void*, void*);

} // namespace drx
