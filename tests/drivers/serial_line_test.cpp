// The address field of "attach asy" as the Linux line layer reads it.
#include <gtest/gtest.h>

#include <string>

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
