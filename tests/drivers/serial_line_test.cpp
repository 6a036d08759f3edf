// The address field of "attach asy" as the Linux line layer reads it.
#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "drivers/driver_test_util.h"
#include "platform/serial_line.h"

using namespace drx;

TEST(SerialLineAddress, DevicePathsComPortsAndTcpEndpoints) {
    struct row { const char* text; int ok; line_kind kind; const char* where; uint16_t port; uint16_t com; };
    const row rows[] = {
        {"/dev/ttyUSB0", 1, line_kind::device, "/dev/ttyUSB0", 0, 0},
        {"/dev/serial/by-id/usb-TNC-if00", 1, line_kind::device, "/dev/serial/by-id/usb-TNC-if00", 0, 0},
        {"0x3f8", 1, line_kind::device, "/dev/ttyS0", 0, 0x3f8},
        {"2F8", 1, line_kind::device, "/dev/ttyS1", 0, 0x2f8},
        {"0X3E8", 1, line_kind::device, "/dev/ttyS2", 0, 0x3e8},
        {"2e8", 1, line_kind::device, "/dev/ttyS3", 0, 0x2e8},
        {"localhost:8001", 1, line_kind::tcp, "localhost", 8001, 0},
        {"127.0.0.1:8001", 1, line_kind::tcp, "127.0.0.1", 8001, 0},
        {"[::1]:8001", 1, line_kind::tcp, "::1", 8001, 0},
        {"0x3f9", 0, line_kind::device, "", 0, 0},          // not a COM port
        {"localhost:0", 0, line_kind::tcp, "", 0, 0},
        {"localhost:70000", 0, line_kind::tcp, "", 0, 0},
        {"localhost:", 0, line_kind::tcp, "", 0, 0},
        {":8001", 0, line_kind::tcp, "", 0, 0},
        {"ttyS0", 0, line_kind::device, "", 0, 0},          // neither a path nor host:port
        {"", 0, line_kind::device, "", 0, 0},
    };
    for (const row& r : rows) {
        line_address a;
        int rc = line_parse_address(r.text, &a);
        EXPECT_EQ(rc == 0, r.ok == 1) << r.text << ": " << line_error();
        if (rc != 0 || !r.ok) continue;
        EXPECT_EQ(a.kind, r.kind) << r.text;
        EXPECT_EQ(std::string(r.kind == line_kind::tcp ? a.host : a.path), r.where) << r.text;
        EXPECT_EQ(a.port, r.port) << r.text;
        EXPECT_EQ(a.com_base, r.com) << r.text;
    }
}


TEST(SerialLineIdentity, AHungUpPtysNumberIsNotTakenForItUnlessALinkIsMadeAgain) {
    int m1, s1;
    char name[64];
    ASSERT_EQ(openpty(&m1, &s1, name, nullptr, nullptr), 0);
    close(s1);
    std::string pts = name;
    char dir[] = "/tmp/lineid-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string link = std::string(dir) + "/tnc";
    ASSERT_EQ(symlink(pts.c_str(), link.c_str()), 0);

    line_identity direct, via_link;
    for (int round = 0; round < 2; round++) {   // the same pty opens again
        int h = line_open_device(pts.c_str(), &direct);
        ASSERT_GE(h, 0) << line_error();
        line_close(h);
        h = line_open_device(link.c_str(), &via_link);
        ASSERT_GE(h, 0) << line_error();
        line_close(h);
    }
    EXPECT_TRUE(direct.known && !direct.via_link && via_link.via_link);

    close(m1);   // the pty is gone; its number is free
    int m2 = -1;
    std::vector<int> others;
    if (!drx::test::pty_again(pts, &m2, &others)) GTEST_SKIP() << "another program took " << pts;

    EXPECT_EQ(line_open_device(pts.c_str(), &direct), -1);
    EXPECT_NE(std::string(line_error()).find("now another pty"), std::string::npos) << line_error();
    EXPECT_EQ(line_open_device(link.c_str(), &via_link), -1) << "a link left behind leads to it too";
    // A new attach has nothing to compare with and takes it.
    line_identity fresh;
    int h = line_open_device(pts.c_str(), &fresh);
    EXPECT_GE(h, 0) << line_error();
    if (h >= 0) line_close(h);
    // The link made again, as a modem program does when it starts again.
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(pts.c_str(), link.c_str()), 0);
    for (int round = 0; round < 2; round++) {
        h = line_open_device(link.c_str(), &via_link);
        EXPECT_GE(h, 0) << line_error();
        if (h >= 0) line_close(h);
    }

    close(m2);
    for (int m : others) close(m);
    unlink(link.c_str());
    rmdir(dir);
}
