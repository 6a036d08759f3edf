// Finger texts from the network: the query line a server reads (whatever
// it is, a name accepted for a file look-up never leads out of the finger
// directory), the client's split of an argument, and reply bytes (no
// terminal control is ever shown).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/finger_proto.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* line = text.c_str();   // a NUL inside ends the line, as sock_gets leaves it

    finger_query q = finger_parse_query(line);
    size_t n = strlen(q.name);
    if (n > size_t(FINGER_QUERY_MAX)) abort();
    if (q.kind == finger_query::LIST && n != 0) abort();
    if (q.kind == finger_query::TOPIC && (q.topic < 0 || q.topic >= finger_topic_count)) abort();
    if (finger_name_ok(q.name)) {
        if (strchr(q.name, '/') || strchr(q.name, '\\') || strstr(q.name, "..") || strchr(q.name, ':')) abort();
        for (size_t i = 0; i < n; i++)
            if (uint8_t(q.name[i]) < 0x20) abort();
    }
    if (n && finger_db_line_matches(q.name, q.name) == false) abort();

    char user[32], host[16];
    bool has_host = finger_split_target(line, user, sizeof user, host, sizeof host);
    if (strlen(user) >= sizeof user || strlen(host) >= sizeof host) abort();
    if (!has_host && strchr(line, '@')) abort();

    for (size_t i = 0; i < size; i++) {
        int c = data[i];
        if (finger_reply_byte_ok(c) && (c == 0x1b || c == 0x9b || c == 0x07 || c == 0x08)) abort();
    }
    return 0;
}
