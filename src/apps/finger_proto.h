// The finger protocol's texts (RFC 1288): the query line a server reads,
// the user and host of a client argument, the lines of the finger database,
// and the reply bytes a client shows.  Pure code: no sockets, no files.
#pragma once
#include <cstddef>

namespace drx {

constexpr unsigned FINGER_PORT = 79;
constexpr int FINGER_QUERY_MAX = 80;

// Status topics a caller may ask for by name, case-insensitively, and the
// console command whose output answers them.
struct finger_topic {
    const char* word;
    const char* command;
};
extern const finger_topic finger_topics[];
extern const int finger_topic_count;

// What one query line asks for.
struct finger_query {
    enum kind_t { LIST, TOPIC, USER } kind = LIST;
    int topic = -1;                         // index into finger_topics
    char name[FINGER_QUERY_MAX + 1] = "";   // the query text (the user name)
};
// The line as read (newline, CR and trailing blanks cut, RFC 1288's "/W"
// verbose prefix skipped).
finger_query finger_parse_query(const char* line);

// A user name that may name a file of the finger directory: no path
// separators, no "..", no drive, no control characters.  Device names are
// the file layer's business.
bool finger_name_ok(const char* name);

// Whether a database line is the entry of that user: it begins with the name.
bool finger_db_line_matches(const char* line, const char* name);

// A client argument user[@host]: the host is after the last "@" (so that
// user@relay@host asks host about user@relay); false without one.
bool finger_split_target(const char* arg, char* user, size_t ulen, char* host, size_t hlen);

// Reply bytes are shown only when printable (RFC 1288 §3.3): a server's
// escape sequences must not reach the operator's terminal.
bool finger_reply_byte_ok(int c);

} // namespace drx
