// The telnet stream decoder and the option answers.  The answers never
// acknowledge a mode already in effect (RFC 854): a peer that keeps offering
// the same option gets silence after the first answer, and a WONT or DONT
// for an option that is off, including every option this side does not
// know, is not answered, since answering it is how two ends start the
// endless WONT/DONT exchange RFC 1143 describes.
#include "apps/telnet_opt.h"

namespace drx {

telnet_event telnet_rx_step(telnet_rx& rx, uint8_t byte) {
    telnet_event ev;
    switch (rx.state) {
    case telnet_rx::DATA:
        if (byte == TN_IAC) {
            rx.state = telnet_rx::COMMAND;
        } else {
            ev.kind = telnet_event::CHAR;
            ev.value = byte;
        }
        break;
    case telnet_rx::COMMAND:
        if (byte >= TN_WILL && byte <= TN_DONT) {
            rx.command = byte;
            rx.state = telnet_rx::OPTION;
            break;
        }
        rx.state = telnet_rx::DATA;
        if (byte == TN_IAC) {          // a doubled IAC is the data byte 255
            ev.kind = telnet_event::CHAR;
            ev.value = byte;
        }                              // any other command is ignored
        break;
    case telnet_rx::OPTION:
        rx.state = telnet_rx::DATA;
        ev.kind = telnet_event::NEGOTIATE;
        ev.command = rx.command;
        ev.value = byte;
        break;
    }
    return ev;
}

namespace {

telnet_answer on_will(telnet_options& o, uint8_t opt, bool accept_echo) {
    telnet_answer a;
    if (opt != TN_BINARY && opt != TN_ECHO && opt != TN_SGA) {
        a.reply = TN_DONT;
        return a;
    }
    if (o.remote_opts[opt]) return a;
    if (opt == TN_ECHO && !accept_echo) {
        a.reply = TN_DONT;
        return a;
    }
    o.remote_opts[opt] = 1;
    if (opt == TN_ECHO) a.echo = +1;
    a.reply = TN_DO;
    return a;
}

telnet_answer on_wont(telnet_options& o, uint8_t opt) {
    telnet_answer a;
    if (opt >= TN_NOPTS || !o.remote_opts[opt]) return a;
    o.remote_opts[opt] = 0;
    if (opt == TN_ECHO) a.echo = -1;
    a.reply = TN_DONT;
    return a;
}

telnet_answer on_do(telnet_options& o, uint8_t opt) {
    telnet_answer a;
    if (opt != TN_SGA) {
        a.reply = TN_WONT;
        return a;
    }
    if (o.local_opts[opt]) return a;
    o.local_opts[opt] = 1;
    a.reply = TN_WILL;
    return a;
}

telnet_answer on_dont(telnet_options& o, uint8_t opt) {
    telnet_answer a;
    if (opt >= TN_NOPTS || !o.local_opts[opt]) return a;
    o.local_opts[opt] = 0;
    a.reply = TN_WONT;
    return a;
}

} // namespace

telnet_answer telnet_negotiate(telnet_options& o, uint8_t command, uint8_t option, bool accept_echo) {
    switch (command) {
    case TN_WILL: return on_will(o, option, accept_echo);
    case TN_WONT: return on_wont(o, option);
    case TN_DO: return on_do(o, option);
    case TN_DONT: return on_dont(o, option);
    default: return {};
    }
}

} // namespace drx
