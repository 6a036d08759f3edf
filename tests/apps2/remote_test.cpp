// The remote control datagrams: what the server accepts and what the
// client sends.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "apps/remote.h"

using namespace drx;

namespace {

std::vector<uint8_t> bytes(std::string s) { return {s.begin(), s.end()}; }

constexpr ip_addr SENDER = 0xc0000201;   // 192.0.2.1

TEST(RemoteDecode, PasswordMustMatchExactly) {
    struct row {
        const char* what;
        std::string dgram;
        std::string password;
        uint8_t command;
        bool ok;
    };
    const row rows[] = {
        {"exit with the key", std::string("\2secret", 7), "secret", REMOTE_EXIT, true},
        {"reset with the key", std::string("\1secret", 7), "secret", REMOTE_RESET, true},
        {"key plus a trailing NUL", std::string("\2secret\0", 8), "secret", REMOTE_EXIT, false},
        {"key cut short", std::string("\2secre", 6), "secret", REMOTE_EXIT, false},
        {"one byte wrong", std::string("\2secreT", 7), "secret", REMOTE_EXIT, false},
        {"no key given", std::string("\2", 1), "secret", REMOTE_EXIT, false},
        {"no password set, no key", std::string("\1", 1), "", REMOTE_RESET, false},
        {"no password set, some key", std::string("\2x", 2), "", REMOTE_EXIT, false},
        {"empty datagram", std::string(), "secret", 0, false},
        {"unknown command", std::string("\7secret", 7), "secret", 0, false},
    };
    for (const row& r : rows) {
        auto d = bytes(r.dgram);
        remote_request q = remote_decode(d, r.password, SENDER);
        EXPECT_EQ(q.command, r.command) << r.what;
        EXPECT_EQ(q.key_ok, r.ok) << r.what;
    }
}

TEST(RemoteDecode, KickNamesSenderOrGivenHost) {
    auto one = bytes(std::string("\3", 1));
    EXPECT_EQ(remote_decode(one, "", SENDER).host, SENDER);
    auto short_addr = bytes(std::string("\3\xc6\x33\x64", 4));
    EXPECT_EQ(remote_decode(short_addr, "", SENDER).host, SENDER);
    auto addr = bytes(std::string("\3\xc6\x33\x64\x07", 5));
    remote_request q = remote_decode(addr, "", SENDER);
    EXPECT_EQ(q.command, REMOTE_KICK);
    EXPECT_EQ(q.host, 0xc6336407u);
}

TEST(RemoteEncode, ClientDatagramsRoundTrip) {
    uint8_t out[300];
    int n = remote_encode("exit", "pw", false, 0, out, sizeof out);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), std::string("\2pw", 3));
    remote_request q = remote_decode(std::span<const uint8_t>(out, size_t(n)), "pw", SENDER);
    EXPECT_TRUE(q.key_ok);
    EXPECT_EQ(remote_encode("reset", "", false, 0, out, sizeof out), 1);
    EXPECT_EQ(out[0], REMOTE_RESET);
    ASSERT_EQ(remote_encode("kick", "ignored", true, 0x0a000001, out, sizeof out), 5);
    EXPECT_EQ(remote_decode(std::span<const uint8_t>(out, 5), "", SENDER).host, 0x0a000001u);
    EXPECT_EQ(remote_encode("kick", "", false, 0, out, sizeof out), 1);
    EXPECT_EQ(remote_encode("status", "", false, 0, out, sizeof out), 0);
    // A key longer than the room is refused rather than cut.
    EXPECT_EQ(remote_encode("exit", std::string(10, 'k'), false, 0, out, 5), 0);
}

} // namespace
