// State of the operator's general commands that other subsystems read, and
// the small helpers those commands share.
#pragma once
#include <cstdint>
#include "inet/ip_addr.h"

namespace drx {

extern int16_t attended_flag;      // "attended": the ttylink server and mailbox ask
extern int16_t third_party_flag;   // "third-party": mailbox message entry
extern char* host_name;            // "hostname"; none until set
extern char* motd_text;            // "motd", ends in a newline; none when unset

// The command came from the console's command session (not a file, a job
// or the mailbox's sysop mode).
bool from_console();

// A vector of private copies of argv, for a command run as a process.
char** args_copy(int argc, char** argv);

// Start a process that shows a host file like "more" in a "More" session.
int more_start(const char* host_path, const char* search, const char* title);
// Show a host file in the caller's output (no paging).
int more_print(const char* host_path, const char* search);

// Resolve an operator-typed name against the console's directory into a
// host path below the root; prints "Invalid path - %s\n" and returns -1 when
// it would leave the root.
int user_path(const char* typed, char* host, unsigned len);

// "source" inside sourced files: deeper nesting is refused with a message.
constexpr int SOURCE_DEPTH_MAX = 8;

// "tail" of a host file; `shown` names it in messages.
int tail_file(const char* host, const char* shown);
// "dir": a full listing of a host pattern, paged.
int dir_start(const char* host_pattern);


} // namespace drx
