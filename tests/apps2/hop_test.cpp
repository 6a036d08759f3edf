// Which ICMP messages answer a hopcheck probe.
#include <gtest/gtest.h>
#include <vector>
#include "apps/hop.h"

using namespace drx;

namespace {

// An ICMP error quoting a UDP probe: ICMP header, the probe's IP header
// (20 bytes, or 24 with one option word) and the first 8 bytes of UDP.
std::vector<uint8_t> error_msg(uint8_t type, uint8_t code, uint8_t proto, uint16_t sport, uint16_t dport,
                               bool options = false) {
    std::vector<uint8_t> m = {type, code, 0, 0, 0, 0, 0, 0};
    uint8_t ihl = options ? 6 : 5;
    std::vector<uint8_t> ip = {uint8_t(0x40 | ihl), 0, 0, 28, 0, 1, 0, 0, 1, proto, 0, 0,
                               192, 0, 2, 2, 198, 51, 100, 1};
    if (options) ip.insert(ip.end(), {1, 1, 1, 0});
    m.insert(m.end(), ip.begin(), ip.end());
    m.insert(m.end(), {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), 0, 8, 0, 0});
    return m;
}

std::vector<uint8_t> cut(std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
}

TEST(HopProbe, OnlyErrorsAboutThisProbeCount) {
    struct row {
        const char* what;
        std::vector<uint8_t> msg;
        bool answers;
    };
    const row rows[] = {
        {"time exceeded in transit", error_msg(11, 0, 17, 1024, 33434), true},
        {"port unreachable", error_msg(3, 3, 17, 1024, 33434), true},
        {"host unreachable", error_msg(3, 1, 17, 1024, 33434), true},
        {"quoted header with options", error_msg(11, 0, 17, 1024, 33434, true), true},
        {"reassembly time exceeded", error_msg(11, 1, 17, 1024, 33434), false},
        {"an earlier probe's port", error_msg(11, 0, 17, 1024, 33433), false},
        {"another socket's port", error_msg(3, 3, 17, 1025, 33434), false},
        {"quoting TCP", error_msg(3, 3, 6, 1024, 33434), false},
        {"echo reply", {0, 0, 0, 0, 0, 1, 0, 1}, false},
        {"cut after the IP header", cut(error_msg(11, 0, 17, 1024, 33434), 30), false},
        {"shorter than an ICMP header", {11, 0, 0}, false},
    };
    for (const row& r : rows) {
        uint8_t t = 0xee, c = 0xee;
        EXPECT_EQ(hop_answers_probe(r.msg, 1024, 33434, &t, &c), r.answers) << r.what;
        if (r.answers) {
            EXPECT_EQ(t, r.msg[0]) << r.what;
        }
    }
}

TEST(HopProbe, UnreachableMarks) {
    struct row {
        uint8_t code;
        const char* mark;
        bool ends;
    };
    const row rows[] = {{0, " !N", true}, {1, " !H", true}, {2, " !P", true}, {3, "", true},
                        {4, " !F", true}, {5, " !S", true}, {13, " !A", true}, {9, " !?", false}};
    for (const row& r : rows) {
        bool ends = !r.ends;
        EXPECT_STREQ(hop_unreach_mark(r.code, &ends), r.mark);
        EXPECT_EQ(ends, r.ends) << int(r.code);
    }
}

} // namespace
