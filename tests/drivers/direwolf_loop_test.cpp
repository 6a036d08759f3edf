// drx's KISS-over-TCP line against real Direwolf TNCs joined by an audio
// loop (tests/fixtures/direwolf): a frame sent on drx's line comes out of
// the other TNC's KISS port byte for byte, and a frame put into the other
// TNC reaches drx's network input queue unchanged.  Skipped when Direwolf
// is not installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/commands.h"
#include "drivers/asy.h"
#include "drivers/driver_test_util.h"
#include "drivers/framing.h"
#include "drivers/iface.h"
#include "kernel/proc.h"
#include "support/kernel_env.h"

using namespace drx;
using bytes = std::vector<uint8_t>;
using drx::test::run_cmd;
using drx::test::run_until;

namespace {

// AX.25 UI frame N0BBB <- N0AAA, text PID, with bytes that need escaping.
bytes ui_frame(const char* dest, const char* src, const std::string& info) {
    bytes f;
    auto addr = [&](const char* call, bool last, bool cmd) {
        std::string c(call);
        c.resize(6, ' ');
        for (char ch : c) f.push_back(uint8_t(ch << 1));
        f.push_back(uint8_t(0x60 | (cmd ? 0x80 : 0) | (last ? 1 : 0)));
    };
    addr(dest, false, true);
    addr(src, true, false);
    f.push_back(0x03);
    f.push_back(0xF0);
    f.insert(f.end(), info.begin(), info.end());
    return f;
}

bytes unescape(const bytes& in) {
    bytes out;
    bool esc = false;
    for (uint8_t c : in) {
        if (esc) {
            out.push_back(c == 0xDC ? 0xC0 : c == 0xDD ? 0xDB : c);
            esc = false;
        } else if (c == 0xDB) {
            esc = true;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

struct DirewolfLoop : ::testing::Test {
    std::string dir;
    int kiss_a = 0, kiss_b = 0;
    int b = -1;
    bool started = false;

    void SetUp() override {
        if (access("/usr/bin/direwolf", X_OK) != 0) GTEST_SKIP() << "direwolf is not installed";
        test::kernel_up();
        char tmpl[] = "/tmp/dwloop-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::string cmd = std::string("/usr/bin/python3 ") + DRX_SOURCE_DIR +
                          "/tests/fixtures/direwolf/dwpair.py start " + dir + "/pair";
        FILE* f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char line[256];
        while (fgets(line, sizeof line, f)) {
            sscanf(line, "KISS_A=%d", &kiss_a);
            sscanf(line, "KISS_B=%d", &kiss_b);
        }
        started = pclose(f) == 0;
        ASSERT_TRUE(started && kiss_a && kiss_b) << "the Direwolf pair did not start";
        b = connect_to(kiss_b);
        ASSERT_GE(b, 0);
    }
    void TearDown() override {
        while (iface_list != &loopback_iface) iface_detach(iface_list);
        if (b >= 0) close(b);
        if (started) {
            std::string cmd = std::string("/usr/bin/python3 ") + DRX_SOURCE_DIR +
                              "/tests/fixtures/direwolf/dwpair.py stop " + dir + "/pair";
            if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not stop the Direwolf pair";
        }
        if (!dir.empty()) rmdir(dir.c_str());
    }
    static int connect_to(int port) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<::sockaddr*>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
        struct timeval tv = {0, 20000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return s;
    }
    // One KISS frame (command byte first, unescaped) from Direwolf B.
    bytes frame_from_b(uint32_t ms) {
        bytes pending, frame;
        run_until(
            [&] {
                uint8_t buf[1024];
                ssize_t r = recv(b, buf, sizeof buf, 0);
                if (r > 0) pending.insert(pending.end(), buf, buf + r);
                for (;;) {
                    auto it = std::find(pending.begin(), pending.end(), uint8_t(0xC0));
                    if (it == pending.end()) return false;
                    bytes body(pending.begin(), it);
                    pending.erase(pending.begin(), it + 1);
                    if (!body.empty()) {
                        frame = unescape(body);
                        return true;
                    }
                }
            },
            ms);
        return frame;
    }
};

TEST_F(DirewolfLoop, FramesCrossTheRadioLinkByteForByte) {
    // Frames stay on the input queue so the test sees them as IP or AX.25
    // would receive them.
    if (proc* net = proc_find_name("network")) proc_suspend(net);
    std::string addr = "127.0.0.1:" + std::to_string(kiss_a);
    ASSERT_EQ(run_cmd(cmd_attach, {"attach", "asy", addr.c_str(), "0", "ax25", "dw0", "4096", "256", "9600"}), 0);
    iface* dw0 = iface_find("dw0");
    serial_slot& sp = serial_slots[dw0->dev];
    ASSERT_TRUE(run_until([&] { return sp.link == link_state::up; }, 3000));

    // drx -> A -> audio -> B -> KISS client.
    bytes out = ui_frame("N0BBB", "N0AAA", std::string("drx \xC0\xDB to B", 11));
    ASSERT_EQ(dw0->raw(dw0, pkt_from_bytes(out.data(), unsigned(out.size()))), 0);
    bytes got = frame_from_b(10000);
    bytes want = out;
    want.insert(want.begin(), 0x00);
    EXPECT_EQ(got, want);

    // KISS client -> B -> audio -> A -> drx.
    bytes in = ui_frame("N0AAA", "N0BBB", std::string("B \xDB\xC0 to drx", 11));
    bytes wire{0xC0, 0x00};
    for (uint8_t c : in) {
        if (c == 0xC0) wire.insert(wire.end(), {0xDB, 0xDC});
        else if (c == 0xDB) wire.insert(wire.end(), {0xDB, 0xDD});
        else wire.push_back(c);
    }
    wire.push_back(0xC0);
    ASSERT_EQ(send(b, wire.data(), wire.size(), 0), ssize_t(wire.size()));
    ASSERT_TRUE(run_until([] { return net_input_queue != nullptr; }, 10000));
    bytes q = test::pkt_bytes(net_input_queue);
    ASSERT_GT(q.size(), NET_INPUT_HEADER);
    EXPECT_EQ(get32(q.data()), iface_handle(dw0));
    EXPECT_EQ(get16(q.data() + 4), CL_KISS);
    bytes frame(q.begin() + NET_INPUT_HEADER, q.end());
    in.insert(in.begin(), 0x00);
    EXPECT_EQ(frame, in);
    queue_free(&net_input_queue);
}

} // namespace
