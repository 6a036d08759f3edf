// Whatever a telnet server sends: the stream decoder and the option answers.
// The answers must be idempotent (the same offer twice in a row is answered
// at most once) and two ends answering each other must fall silent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "apps/telnet_opt.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    telnet_rx rx;
    telnet_options o;
    std::vector<std::pair<uint8_t, uint8_t>> offers;
    for (size_t i = 0; i < size; i++) {
        telnet_event ev = telnet_rx_step(rx, data[i]);
        if (ev.kind != telnet_event::NEGOTIATE) continue;
        bool accept = (data[i] & 1) != 0;
        telnet_answer first = telnet_negotiate(o, ev.command, ev.value, accept);
        telnet_answer again = telnet_negotiate(o, ev.command, ev.value, accept);
        // Refusals of an offer may repeat (each WILL 24 gets its DONT), but
        // nothing that changes state may be acknowledged twice.
        if (again.echo != 0) abort();
        if (first.reply && again.reply && first.reply != TN_DONT && first.reply != TN_WONT) abort();
        for (int k = 0; k < TN_NOPTS; k++)
            if (o.local_opts[k] > 1 || o.remote_opts[k] > 1) abort();
        // Contradictory requests for one option in flight at once can keep
        // two ends of this simple kind flipping (RFC 1143); an opening
        // offers each option once.
        bool seen = false;
        for (auto& of : offers) seen = seen || of.second == ev.value;
        if (!seen) offers.emplace_back(ev.command, ev.value);
    }
    // The first offer of each option as one end's opening; the other end answers, and
    // so on.  Replies are WILL/WONT/DO/DONT of the same option.
    telnet_options a, b;
    std::vector<std::pair<uint8_t, uint8_t>> to_b = offers, to_a;
    for (int round = 0; !to_a.empty() || !to_b.empty(); round++) {
        if (round > 8) abort();
        std::vector<std::pair<uint8_t, uint8_t>> na, nb;
        for (auto [c, op] : to_b)
            if (uint8_t r = telnet_negotiate(b, c, op, true).reply) na.emplace_back(r, op);
        for (auto [c, op] : to_a)
            if (uint8_t r = telnet_negotiate(a, c, op, true).reply) nb.emplace_back(r, op);
        to_a = na;
        to_b = nb;
    }
    return 0;
}
