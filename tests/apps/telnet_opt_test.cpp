// The telnet stream decoder and the option answers: what a real telnetd's
// opening offers get, and that no offer can start a negotiation loop.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "apps/telnet_opt.h"

using namespace drx;

namespace {

struct decoded {
    std::string text;
    std::vector<std::pair<uint8_t, uint8_t>> options;   // command, option
};

decoded decode(const std::vector<uint8_t>& bytes) {
    telnet_rx rx;
    decoded d;
    for (uint8_t b : bytes) {
        telnet_event ev = telnet_rx_step(rx, b);
        if (ev.kind == telnet_event::CHAR) d.text.push_back(char(ev.value));
        if (ev.kind == telnet_event::NEGOTIATE) d.options.emplace_back(ev.command, ev.value);
    }
    return d;
}

} // namespace

TEST(TelnetDecoder, SeparatesDataCommandsAndOptions) {
    // What a Linux telnetd sends first, with data and a doubled IAC between:
    // DO TERMINAL-TYPE, WILL ECHO, "ab", IAC IAC (data 255), NOP (ignored),
    // GA (ignored), "c", and an option split across two reads is the same.
    decoded d = decode({255, 253, 24, 255, 251, 1, 'a', 'b', 255, 255, 255, 241, 255, 249, 'c', 255, 252});
    EXPECT_EQ(d.text, std::string("ab\xff" "c"));
    ASSERT_EQ(d.options.size(), 2u);
    EXPECT_EQ(d.options[0], std::make_pair(uint8_t(TN_DO), uint8_t(24)));
    EXPECT_EQ(d.options[1], std::make_pair(uint8_t(TN_WILL), uint8_t(TN_ECHO)));

    telnet_rx rx;
    EXPECT_EQ(telnet_rx_step(rx, 255).kind, telnet_event::NONE);
    EXPECT_EQ(telnet_rx_step(rx, 254).kind, telnet_event::NONE);
    telnet_event ev = telnet_rx_step(rx, 3);
    EXPECT_EQ(ev.kind, telnet_event::NEGOTIATE);
    EXPECT_EQ(ev.command, TN_DONT);
    EXPECT_EQ(ev.value, 3);
    // Back to data after the option byte.
    EXPECT_EQ(telnet_rx_step(rx, 'x').kind, telnet_event::CHAR);
}

TEST(TelnetNegotiation, AnswersEachOfferOnce) {
    struct row {
        uint8_t command, option;
        bool accept_echo;
        uint8_t reply;   // 0: nothing sent
        int echo;
        const char* why;
    };
    // One connection's options, offer after offer, in order.
    const row rows[] = {
        {TN_WILL, TN_ECHO, true, TN_DO, +1, "remote echo accepted"},
        {TN_WILL, TN_ECHO, true, 0, 0, "a repeated WILL ECHO gets no reply"},
        {TN_WILL, TN_SGA, true, TN_DO, 0, "far side suppresses go-ahead"},
        {TN_WILL, TN_BINARY, true, TN_DO, 0, "binary accepted"},
        {TN_WILL, 2, true, TN_DONT, 0, "option 2 refused"},
        {TN_WILL, 24, true, TN_DONT, 0, "terminal type refused"},
        {TN_WILL, 24, true, TN_DONT, 0, "refusals are not remembered, each offer is refused"},
        {TN_DO, 24, true, TN_WONT, 0, "DO other than SGA gets WONT"},
        {TN_DO, TN_ECHO, true, TN_WONT, 0, "we never echo"},
        {TN_DO, TN_SGA, true, TN_WILL, 0, "we suppress go-ahead"},
        {TN_DO, TN_SGA, true, 0, 0, "a second DO SGA gets no reply"},
        {TN_DONT, 5, true, 0, 0, "DONT for something not on: silence"},
        {TN_DONT, TN_SGA, true, TN_WONT, 0, "DONT SGA after agreeing: WONT"},
        {TN_DONT, TN_SGA, true, 0, 0, "and only once"},
        {TN_DONT, 200, true, 0, 0, "DONT for an option never on: silence"},
        {TN_WONT, TN_ECHO, true, TN_DONT, -1, "far side stops echoing: local echo again"},
        {TN_WONT, TN_ECHO, true, 0, 0, "a second WONT ECHO: silence"},
        {TN_WONT, 9, true, 0, 0, "WONT for an option never on: silence"},
        {TN_WILL, TN_ECHO, false, TN_DONT, 0, "echo refused by the operator"},
        {TN_WILL, TN_ECHO, false, TN_DONT, 0, "refused again, the flag stays clear"},
    };
    telnet_options o;
    for (const row& r : rows) {
        telnet_answer a = telnet_negotiate(o, r.command, r.option, r.accept_echo);
        EXPECT_EQ(a.reply, r.reply) << r.why;
        EXPECT_EQ(a.echo, r.echo) << r.why;
    }
    EXPECT_EQ(o.remote_opts[TN_ECHO], 0);
    EXPECT_EQ(o.remote_opts[TN_SGA], 1);
    EXPECT_EQ(o.local_opts[TN_SGA], 0);
}

TEST(TelnetNegotiation, TwoNodesSettleWithoutALoop) {
    // Each side answers what the other sends; the exchange must die out.
    // Answering every WONT 24 with DONT 24 and every DONT with WONT would
    // keep two such ends talking for ever.
    telnet_options a, b;
    std::vector<std::pair<uint8_t, uint8_t>> to_b = {{TN_WILL, TN_ECHO}, {TN_DO, TN_SGA}, {TN_DO, 24}},
                                             to_a;
    int rounds = 0;
    while ((!to_a.empty() || !to_b.empty()) && rounds++ < 20) {
        std::vector<std::pair<uint8_t, uint8_t>> next_a, next_b;
        for (auto [c, o] : to_b)
            if (uint8_t r = telnet_negotiate(b, c, o, true).reply) next_a.emplace_back(r, o);
        for (auto [c, o] : to_a)
            if (uint8_t r = telnet_negotiate(a, c, o, true).reply) next_b.emplace_back(r, o);
        to_a = next_a;
        to_b = next_b;
    }
    EXPECT_LT(rounds, 5);
}
