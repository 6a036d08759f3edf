// Finger query and reply texts.
#include "apps/finger_proto.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace drx {

const finger_topic finger_topics[] = {
    {"iheard", "ip heard"},     {"aheard", "ax25 heard"}, {"mstat", "mbox mailstats"},
    {"mpast", "mbox past"},     {"info", "info"},         {"ax25", "ax25 status"},
    {"memstat", "memory status"}, {"socket", "socket"},   {"tcpview", "tcp view"},
    {"users", "mbox status"},   {"asystat", "asystat"},
};
const int finger_topic_count = int(sizeof finger_topics / sizeof finger_topics[0]);

finger_query finger_parse_query(const char* line) {
    finger_query q;
    if (!line) return q;
    size_t n = strcspn(line, "\r\n");
    if (n > size_t(FINGER_QUERY_MAX)) n = FINGER_QUERY_MAX;
    const char* p = line;
    const char* end = line + n;
    // RFC 1288: "/W" asks for a verbose answer; there is only one kind here.
    if (end - p >= 2 && p[0] == '/' && (p[1] == 'W' || p[1] == 'w') && (end - p == 2 || p[2] == ' ')) {
        p += 2;
        while (p < end && *p == ' ') p++;
    }
    while (end > p && (end[-1] == ' ' || end[-1] == '\t')) end--;
    memcpy(q.name, p, size_t(end - p));
    q.name[end - p] = '\0';
    if (!q.name[0]) return q;
    for (int i = 0; i < finger_topic_count; i++)
        if (strcasecmp(q.name, finger_topics[i].word) == 0) {
            q.kind = finger_query::TOPIC;
            q.topic = i;
            return q;
        }
    q.kind = finger_query::USER;
    return q;
}

bool finger_name_ok(const char* name) {
    if (!name || !*name) return false;
    if (strstr(name, "..")) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) {
        if (*p < 0x20 || *p == 0x7f) return false;
        if (*p == '/' || *p == '\\' || *p == ':') return false;
    }
    return true;
}

bool finger_db_line_matches(const char* line, const char* name) {
    size_t n = strlen(name);
    return n > 0 && strncmp(line, name, n) == 0;
}

bool finger_split_target(const char* arg, char* user, size_t ulen, char* host, size_t hlen) {
    const char* at = strrchr(arg, '@');
    if (!at) {
        snprintf(user, ulen, "%s", arg);
        if (hlen) host[0] = '\0';
        return false;
    }
    snprintf(user, ulen, "%.*s", int(at - arg), arg);
    snprintf(host, hlen, "%s", at + 1);
    return true;
}

bool finger_reply_byte_ok(int c) {
    if (c == '\t' || c == '\n' || c == '\r') return true;
    if (c < 0x20 || c == 0x7f) return false;
    return c < 0x80 || c >= 0xa0;   // C1 controls (CSI among them) are dropped too
}

} // namespace drx
