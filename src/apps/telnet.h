// Interactive sessions over a network connection: the telnet client
// ("telnet", "ttylink"), the ttylink server, and the machinery they
// share with the console's AX.25 sessions.  Each connection is served by two
// processes: the session's own process reads the network and writes the
// session's screen, and "tel_out" copies the session's keyboard to the
// network.
#pragma once
#include <cstdint>

namespace drx {

extern int16_t telnet_accept_echo;     // "echo": accept a remote offer to echo (default on)
extern int16_t telnet_eol_null;        // "eol": send NUL after each typed carriage return

// Port argument of "telnet"/"ttylink": a number, or a prefix of convers,
// telnet, ttylink, xconvers; anything else is port 0.
int telnet_port(const char* word);

// The client commands; kind 0 telnet, 1 ttylink.
int telnet_client(int argc, char** argv, int kind);

// Console commands ("telnet", "ttylink", "echo", "eol") and the
// "ttylink" rows of "start" and "stop".
int cmd_telnet(int argc, char** argv, void* p);
int cmd_ttylink(int argc, char** argv, void* p);
int cmd_echo(int argc, char** argv, void* p);
int cmd_eol(int argc, char** argv, void* p);
int start_ttylink(int argc, char** argv, void* p);
int stop_ttylink(int argc, char** argv, void* p);

// TCP server "ttylink": one process per caller.
int ttylink_start(uint16_t port);
int ttylink_stop(uint16_t port);
void ttylink_handler(int s, void*, void*);

} // namespace drx
