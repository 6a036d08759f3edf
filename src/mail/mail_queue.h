// The outgoing mail queue and local delivery: every message that enters the
// node (from the SMTP server, a mailbox user, or a notice drx writes itself)
// is handed to `deliver`, which appends it to local areas or writes queue
// jobs that the queue runner sends on.
//
// A job n in the queue directory is "n.txt" (the message as it will be sent)
// and "n.wrk" (line 1 the destination host, line 2 the sender, then one
// recipient per line), written text first and control file second while the
// job lock "n.lck" is held, so a runner never sees half a job.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace drx {

enum : uint8_t { RCPT_DONE = 0, RCPT_LOCAL = 1, RCPT_REMOTE = 2 };
enum : int { ADDR_BAD = 0, ADDR_LOCAL = 1, ADDR_REMOTE = 2 };

// One recipient of a message; lists are built at the head.
struct rcpt {
    rcpt* next = nullptr;
    std::string addr;
    uint8_t kind = RCPT_LOCAL;
};
void rcpt_free(rcpt*& list);          // frees every entry, list becomes null
int rcpt_count(const rcpt* list);

long seq_next();                      // the next message number (2..100000, 1 first)
std::string date_text(time_t when);   // "Sat, 26 Dec 2026 01:17:21 UTC\n"
int addr_class(std::string& addr);    // ADDR_*; may shorten the address in place
void rcpt_add(rcpt** list, const std::string& addr, uint8_t kind);
void rcpt_expand(rcpt** list, const std::string& name);

// The message is read from its current position to end of file; callers
// rewind it themselves when they need the whole file.  0 or 1.
int job_queue(FILE* msg, const std::string& host, const rcpt* list, const std::string& sender);
int rqueue_job(FILE* msg, const std::string& sender, const rcpt* list);

// 0 when every recipient was delivered or queued, 1 otherwise.
int deliver(FILE* msg, const std::string& sender, rcpt* list);
int deliver_one(FILE* msg, const std::string& sender, const std::string& addr);

// A failure notice (failed) or a return receipt for `msg` to `to`; 0 or -1.
int notice_send(FILE* msg, const std::string& to, const std::vector<std::string>& transcript,
                bool failed);

void maillog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Settings shared by the queue, the server and the runner ("smtp" subcommands).
struct smtp_settings {
    int16_t batch = 1;
    int16_t bidcheck = 1;
    int16_t queue_mode = 0;       // "smtp mode queue"
    int16_t quiet = 0;
    int16_t recv_lzw = 1;
    int16_t send_lzw = 1;
    int16_t maxclients = 10;
    int16_t trace = 0;
    int32_t tdisc = 0;            // server inactivity, seconds
    int32_t t4 = 0;               // client connect time-out, seconds
    int16_t usemx = 0;
};
extern smtp_settings smtp_cfg;

} // namespace drx
