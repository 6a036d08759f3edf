// Telnet protocol bytes in a received stream and the small subset of option
// negotiation this node speaks: the far end may echo, this end may suppress
// go-ahead, everything else is refused.  Pure code: no sockets, no sessions,
// so the decoder and the answers can be tested and fuzzed on their own.
#pragma once
#include <cstdint>

namespace drx {

enum : uint8_t { TN_IAC = 255, TN_DONT = 254, TN_DO = 253, TN_WONT = 252, TN_WILL = 251 };
enum : uint8_t { TN_BINARY = 0, TN_ECHO = 1, TN_SGA = 3 };
constexpr int TN_NOPTS = 7;   // options 0..6 are remembered

// What each side has agreed to perform.
struct telnet_options {
    uint8_t local_opts[TN_NOPTS] = {};    // this side said WILL
    uint8_t remote_opts[TN_NOPTS] = {};   // the far side said WILL and we said DO
};

// Decoder of the received stream, one byte at a time.
struct telnet_rx {
    enum : uint8_t { DATA, COMMAND, OPTION } state = DATA;
    uint8_t command = 0;                  // WILL, WONT, DO or DONT awaiting its option
};
struct telnet_event {
    enum : uint8_t { NONE, CHAR, NEGOTIATE } kind = NONE;
    uint8_t value = 0;                    // the data byte, or the option byte
    uint8_t command = 0;                  // with NEGOTIATE
};
telnet_event telnet_rx_step(telnet_rx& rx, uint8_t byte);

// The answer to one received WILL/WONT/DO/DONT: reply 0 means send nothing,
// otherwise the three bytes IAC reply option go out.  echo tells the caller
// to switch the session: +1 remote echo (raw keys, binary), -1 back to local
// echo and line editing, 0 no change.
struct telnet_answer {
    uint8_t reply = 0;
    int8_t echo = 0;
};
telnet_answer telnet_negotiate(telnet_options& o, uint8_t command, uint8_t option, bool accept_echo);

} // namespace drx
