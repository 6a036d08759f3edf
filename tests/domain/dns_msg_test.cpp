// The message codec: a real reply decoded field by field, the query we
// send, and a table of hostile replies that must all be refused without a
// read outside the message or a loop.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "domain/dns_msg.h"

using namespace drx;

namespace {

using bytes = std::vector<uint8_t>;

// A reply for "mail.x.test" MX with the exchanger's address in the
// additional section, compressed as servers do.
const bytes mx_reply = {
    0x12, 0x34,                     // id
    0x85, 0x80,                     // qr, aa, rd, ra; rcode 0
    0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,   // 1 question, 1 answer, 1 additional
    // 12: question "mail.x.test." MX IN
    4, 'm', 'a', 'i', 'l', 1, 'x', 4, 't', 'e', 's', 't', 0, 0x00, 0x0f, 0x00, 0x01,
    // 29: answer: pointer to 12, MX IN, TTL 300, rdlength 7
    0xc0, 0x0c, 0x00, 0x0f, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x07,
    // 41: preference 10, exchange "mx" + pointer to "x.test." at 17
    0x00, 0x0a, 2, 'm', 'x', 0xc0, 0x11,
    // 48: additional: pointer to "mx.x.test." at 43, A IN, TTL 60, 192.0.2.25
    0xc0, 0x2b, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x04, 192, 0, 2, 25,
};

dns_error parse(const bytes& b, dns_msg* m) { return dns_parse(std::span<const uint8_t>(b.data(), b.size()), m); }

bytes header(uint16_t qd, uint16_t an) {
    return {0x12, 0x34, 0x81, 0x80, 0, uint8_t(qd), 0, uint8_t(an), 0, 0, 0, 0};
}

bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(DnsMsg, RealReplyDecodesWithCompression) {
    dns_msg m;
    ASSERT_EQ(parse(mx_reply, &m), dns_error::none);
    EXPECT_EQ(m.id, 0x1234);
    EXPECT_EQ(m.qr, 1);
    EXPECT_EQ(m.aa, 1);
    EXPECT_EQ(m.rd, 1);
    EXPECT_EQ(m.ra, 1);
    EXPECT_EQ(m.tc, 0);
    EXPECT_EQ(m.rcode, 0);
    ASSERT_NE(m.questions, nullptr);
    EXPECT_STREQ(m.questions->name, "mail.x.test.");
    EXPECT_EQ(m.questions->type, T_MX);
    EXPECT_EQ(m.questions->source, RR_QUESTION);
    ASSERT_NE(m.answers, nullptr);
    EXPECT_STREQ(m.answers->name, "mail.x.test.");
    EXPECT_EQ(m.answers->ttl, 300);
    EXPECT_EQ(m.answers->data.preference, 10);
    EXPECT_STREQ(m.answers->data.name, "mx.x.test.");
    EXPECT_NE(m.answers->rdlength, 0);
    ASSERT_NE(m.additional, nullptr);
    EXPECT_STREQ(m.additional->name, "mx.x.test.");
    EXPECT_EQ(m.additional->data.addr, 0xc0000219u);
    EXPECT_EQ(m.additional->source, RR_ADDITIONAL);
    dns_msg_free(&m);
}

TEST(DnsMsg, QueryHasOneQuestionAndRecursionDesired) {
    uint8_t buf[DNS_MSG_MAX];
    int n = dns_build_query(buf, sizeof buf, 0xbeef, "mail.x.test.", T_MX, C_IN);
    ASSERT_EQ(n, 29);
    const uint8_t want[] = {0xbe, 0xef, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                            4, 'm', 'a', 'i', 'l', 1, 'x', 4, 't', 'e', 's', 't', 0, 0, 15, 0, 1};
    EXPECT_EQ(memcmp(buf, want, sizeof want), 0);
    // Without the final dot the same; the root alone is one zero byte.
    EXPECT_EQ(dns_build_query(buf, sizeof buf, 1, "mail.x.test", T_MX, C_IN), 29);
    EXPECT_EQ(dns_build_query(buf, sizeof buf, 1, ".", T_NS, C_IN), 17);
    // Names that are not domain names are never sent.
    EXPECT_EQ(dns_build_query(buf, sizeof buf, 1, "a..b", T_A, C_IN), -1);
    EXPECT_EQ(dns_build_query(buf, sizeof buf, 1, (std::string(64, 'a') + ".x").c_str(), T_A, C_IN), -1);
    std::string long_name;
    for (int i = 0; i < 26; i++) long_name += "abcdefghi.";   // 260 bytes on the wire
    EXPECT_EQ(dns_build_query(buf, sizeof buf, 1, long_name.c_str(), T_A, C_IN), -1);
}

// Each hostile reply is refused with its reason, and nothing is kept.
TEST(DnsMsg, HostileRepliesAreRefused) {
    const bytes q = {1, 'a', 0, 0, 1, 0, 1};                     // question "a." A IN at 12
    const bytes rr_head = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60};  // a. A IN ttl 60
    bytes long_name;
    for (int i = 0; i < 5; i++) {                                 // 5 x 64 = 320 bytes
        long_name.push_back(63);
        long_name.insert(long_name.end(), 63, 'a');
    }
    long_name.push_back(0);
    struct row {
        const char* what;
        bytes msg;
        dns_error want;
    } rows[] = {
        {"shorter than a header", {0x12, 0x34, 0x81}, dns_error::short_header},
        {"question count past the end", cat(header(2, 0), q), dns_error::truncated},
        {"answer count past the end", cat(header(1, 3), q), dns_error::truncated},
        {"name without its end", cat(header(1, 0), {3, 'a', 'b'}), dns_error::truncated},
        {"label longer than the rest", cat(header(1, 0), {9, 'a', 'b', 0}), dns_error::truncated},
        {"pointer to itself", cat(header(1, 0), {0xc0, 0x0c, 0, 1, 0, 1}), dns_error::pointer_loop},
        {"pointer forward", cat(header(1, 0), {0xc0, 0x20, 0, 1, 0, 1}), dns_error::pointer_loop},
        {"two pointers in a loop", cat(cat(header(1, 1), q), {0xc0, 0x1d, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4,
                                                              0xc0, 0x13}),
         dns_error::pointer_loop},
        {"label after a pointer pointing back into itself",
         cat(header(1, 0), {1, 'a', 0xc0, 0x0c, 0, 1, 0, 1}), dns_error::pointer_loop},
        {"half a pointer at the end", cat(header(1, 0), {1, 'a', 0xc0}), dns_error::truncated},
        {"label of 64 bytes (0x40 prefix)", cat(header(1, 0), {0x40, 'a', 0}), dns_error::bad_label},
        {"label with 0x80 prefix", cat(header(1, 0), {0x80, 'a', 0}), dns_error::bad_label},
        {"name over 255 bytes", cat(cat(header(1, 0), long_name), {0, 1, 0, 1}), dns_error::name_too_long},
        {"newline in a name", cat(header(1, 0), {2, 'a', '\n', 0, 0, 1, 0, 1}), dns_error::bad_char},
        {"blank in a name", cat(header(1, 0), {2, 'a', ' ', 0, 0, 1, 0, 1}), dns_error::bad_char},
        {"record header cut short", cat(cat(header(1, 1), q), {0xc0, 0x0c, 0, 1, 0, 1, 0}), dns_error::truncated},
        {"rdlength past the end", cat(cat(cat(header(1, 1), q), rr_head), {0, 8, 1, 2, 3, 4}), dns_error::truncated},
        {"A record of 3 bytes", cat(cat(cat(header(1, 1), q), rr_head), {0, 3, 1, 2, 3}), dns_error::bad_rdata},
        {"CNAME target running out of its rdata",
         cat(cat(header(1, 1), q), {0xc0, 0x0c, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 3, 'a', 'b', 'c', 0}),
         dns_error::bad_rdata},
        {"MX without exchange", cat(cat(header(1, 1), q), {0xc0, 0x0c, 0, 15, 0, 1, 0, 0, 0, 60, 0, 2, 0, 10}),
         dns_error::bad_rdata},
        {"HINFO string past its rdata",
         cat(cat(header(1, 1), q), {0xc0, 0x0c, 0, 13, 0, 1, 0, 0, 0, 60, 0, 3, 5, 'a', 'b'}), dns_error::bad_rdata},
        {"SOA without its numbers",
         cat(cat(header(1, 1), q), {0xc0, 0x0c, 0, 6, 0, 1, 0, 0, 0, 60, 0, 4, 0xc0, 0x0c, 0xc0, 0x0c}),
         dns_error::bad_rdata},
    };
    for (const auto& r : rows) {
        dns_msg m;
        EXPECT_EQ(parse(r.msg, &m), r.want) << r.what;
        EXPECT_EQ(m.questions, nullptr) << r.what;
        EXPECT_EQ(m.answers, nullptr) << r.what;
        // Every prefix of a refused message is refused too (never read past it).
        for (size_t n = 0; n < r.msg.size(); n++) {
            bytes cut(r.msg.begin(), r.msg.begin() + long(n));
            dns_msg m2;
            EXPECT_NE(parse(cut, &m2), dns_error::none) << r.what << " cut at " << n;
        }
    }
}

TEST(DnsMsg, OddButValidReplies) {
    // The root as a name, TTL with the top bit set, an unknown type kept
    // without data, TXT strings joined with blanks tamed.
    bytes m = header(1, 3);
    m = cat(m, {0, 0, 2, 0, 1});                                        // ". NS IN"
    m = cat(m, {0, 0, 1, 0, 1, 0x80, 0, 0, 0, 0, 4, 10, 0, 0, 1});      // ". A ttl 2^31"
    m = cat(m, {0, 0, 99, 0, 1, 0, 0, 0, 5, 0, 2, 0xab, 0xcd});          // ". {99}"
    m = cat(m, {0, 0, 16, 0, 1, 0, 0, 0, 5, 0, 8, 3, 'a', ' ', 'b', 3, 'c', ';', 'd'});   // TXT
    dns_msg r;
    ASSERT_EQ(parse(m, &r), dns_error::none);
    EXPECT_STREQ(r.questions->name, ".");
    ASSERT_NE(r.answers, nullptr);
    EXPECT_EQ(r.answers->ttl, 0) << "a TTL past 2^31-1 is 0, never 'no TTL'";
    ASSERT_NE(r.answers->next, nullptr);
    EXPECT_EQ(r.answers->next->type, 99);
    EXPECT_NE(r.answers->next->rdlength, 0);
    ASSERT_NE(r.answers->next->next, nullptr);
    EXPECT_STREQ(r.answers->next->next->data.name, "a_bc_d");
    dns_msg_free(&r);
}
