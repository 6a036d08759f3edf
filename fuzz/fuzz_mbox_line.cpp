// A mailbox command line from anywhere: the telnet filter, the option
// letter, the "send" arguments and the BBS identifier must take any bytes
// without crashing, and keep their promises about what they return.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mailbox/mbox_parse.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Through the telnet filter first, as the session reads it.
    telnet_filter tn;
    std::string reply, line;
    for (size_t i = 0; i < size; ++i) {
        int c = tn.feed(data[i], reply);
        if (c > 255) std::abort();
        if (c >= 0) line.push_back(char(c));
        // Every answer starts with IAC: no data byte leaks into it.
        if (!reply.empty() && uint8_t(reply[0]) != TN_IAC) std::abort();
    }
    if (reply.size() > 10 * size + 10) std::abort();

    char buf[128];
    size_t n = line.size() < sizeof buf - 1 ? line.size() : sizeof buf - 1;
    memcpy(buf, line.data(), n);
    buf[n] = '\0';
    for (size_t i = 0; i < n; ++i)
        if (buf[i] == '\0') buf[i] = ' ';
    char option = 0;
    char* rest = mbox_take_option(buf, &option);
    if (rest < buf || rest > buf + n) std::abort();
    if (option == 0) std::abort();
    (void)all_digits(rest);

    send_args a;
    if (send_parse(rest, a) == 0) {
        if (a.to.empty()) std::abort();
        if (a.to.find_first_of(" \t\r\n") != std::string::npos) std::abort();
    }
    int f = sysid_flags(option, rest);
    if (f >= 0 && !(f & MF_BBS)) std::abort();
    if (area_name_safe(rest) && (strstr(rest, "..") || strchr(rest, '/') || rest[0] == '.')) std::abort();
    return 0;
}
