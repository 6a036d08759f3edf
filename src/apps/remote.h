// Remote control: one-datagram commands on a UDP port that restart or stop
// the node (only with the password) or retry pending traffic to a host.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include "inet/ip_addr.h"

namespace drx {

enum : uint8_t { REMOTE_RESET = 1, REMOTE_EXIT = 2, REMOTE_KICK = 3 };
constexpr uint16_t REMOTE_PORT = 1234;

// What one datagram asks for.  `command` is 0 for an empty datagram or an
// unknown command byte (ignored); `key_ok` tells whether a reset or exit
// carried exactly the password; `host` is the host to kick.
struct remote_request {
    uint8_t command = 0;
    bool key_ok = false;
    ip_addr host = 0;
};

// Decodes a datagram from `sender`.  An empty password never matches.
remote_request remote_decode(std::span<const uint8_t> dgram, std::string_view password, ip_addr sender);

// Equality of two byte strings in a time that depends only on the length of
// `secret`, so that a guesser learns nothing from how fast a refusal comes.
bool remote_key_equal(std::string_view secret, std::span<const uint8_t> given);

// Builds a client datagram into out (at least 1 + key length bytes, or 5);
// returns its length, or 0 for an unknown command word.
int remote_encode(const char* command_word, std::string_view key, bool have_addr, ip_addr kick_addr,
                  uint8_t* out, int room);

extern char* remote_password;     // "remote -s"; null or empty: no reset or exit accepted
extern int remote_socket;         // the server's socket, -1 when not running

// What a good reset or exit does (system_exit); the unit tests put a
// recorder here so that a test never ends the program by accident.
extern void (*remote_exit_action)(int reboot);
// What a kick does: TCP retransmits to the host and mail goes out to it.
extern void (*remote_kick_action)(ip_addr host);

// The server process body ("start remote [port]") and its stop.
int remote_start(int argc, char** argv);
int remote_stop();

int cmd_remote(int argc, char** argv, void* p);     // "remote", the client
int start_remote(int argc, char** argv, void* p);   // "start remote [port]"
int stop_remote(int argc, char** argv, void* p);    // "stop remote"

} // namespace drx
