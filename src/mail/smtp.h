// The SMTP server, the client and queue runner, and the mail route lookup.
// The codecs (command matching, reply parsing, job control files) are pure
// functions here so that tests and fuzzers reach them without a network.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>
#include "inet/ip_addr.h"

namespace drx {

// Where the queue and its neighbours live, and this host's name: read from
// the path settings and "hostname" each time (the operator may change them).
struct mail_dirs {
    std::string mqueue, rqueue, alias, maillog, rewrite;
};
mail_dirs mail_dirs_get();
std::string mail_hostname();
void mail_event(int sock, const char* fmt, ...) __attribute__((format(printf, 2, 3)));   // daily log
void mail_console(const char* fmt, ...) __attribute__((format(printf, 1, 2)));         // console text

// ---- Server ---------------------------------------------------------------

enum smtp_verb : int {
    SMTP_HELO, SMTP_NOOP, SMTP_MAIL, SMTP_QUIT, SMTP_RCPT, SMTP_HELP, SMTP_DATA,
    SMTP_RSET, SMTP_EXPN, SMTP_XLZW, SMTP_UNKNOWN
};
// Matches a line already folded to lower case; `arg` is the text after the
// command word with leading spaces skipped.
smtp_verb smtp_command(std::string_view line, std::string_view& arg);
// The text between '<' and '>'; false without both brackets.
bool smtp_angle_addr(std::string_view arg, std::string& out);

int smtp_start(uint16_t port);
int smtp_stop(uint16_t port);
void smtp_session_run(int s, void*, void*);
extern int smtp_sessions;              // running server sessions

// ---- Client and queue runner ----------------------------------------------

// The code of a reply line ("250 Ok" is 250); -1 when it does not start with
// three digits.  `last` tells whether this line ends the reply.
int smtp_reply_code(std::string_view line, bool* last);

// A control file: destination, sender, recipients.
struct smtp_job_ctl {
    std::string host, sender;
    std::vector<std::string> rcpts;
};
bool smtp_job_parse(std::string_view text, smtp_job_ctl& out);
std::string smtp_job_format(const smtp_job_ctl& job);

ip_addr mail_route(const std::string& host);   // 0 when there is none
ip_addr mail_host_lookup(const char* name);    // through the resolver hook; 0 unknown
void smtp_kick(const char* target);            // null: every route
void smtp_init();                              // start-up: stale queue locks, hooks

// Console commands: "smtp ...", "start smtp [port]", "stop smtp [port]".
int cmd_smtp(int argc, char** argv, void* p);
int start_smtp(int argc, char** argv, void* p);
int stop_smtp(int argc, char** argv, void* p);
extern std::string smtp_gateway;               // "smtp gateway" host text, empty none
extern uint32_t smtp_timer_interval;           // seconds, 0 off
void smtp_timer_set(uint32_t secs);            // 0 stops the queue timer
uint32_t smtp_timer_left();                    // seconds to the next run

} // namespace drx

namespace drx {
// One local recipient: appends the message to its area.  0 stored, 1 failed,
// 2 the area is busy (nothing written).  `copy` counts the copies already
// made of this message, so a later copy of a message made here gets its own
// Message-Id.
enum : int { LOCAL_OK = 0, LOCAL_FAILED = 1, LOCAL_BUSY = 2 };
int deliver_local(FILE* msg, const std::string& sender, const std::string& addr, int copy);
} // namespace drx
