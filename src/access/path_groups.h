// Which files an account may touch: the path groups of its account line
// decide per directory.  The FTP server and the mailbox's file commands
// both ask here, so one set of rules confines every remote user.
#pragma once
#include <cstddef>

namespace drx {

enum : int { FTP_RIGHT_READ = 0x01, FTP_RIGHT_CREATE = 0x02, FTP_RIGHT_WRITE = 0x04 };

// What an operation needs: reading (RETR, RSME, LIST, NLST, CWD), storing
// (STOR, MKD: overwrite rights, or create rights for a target that does not
// exist yet) and writing (RPUT, DELE, RMD).
enum class perm_op { read, store, write };

// The rights (low three bits) of the first group one of whose prefixes
// covers `path`, or -1 when none does or the path holds a refused character.
int path_group_rights(const char* paths, const char* path);

// `path` is a full name of drx's tree; `exists` tells whether the target
// is there already (only a store looks at it).
bool ftp_permcheck(const char* paths, perm_op op, const char* path, bool exists);

// The whole decision for a name a remote user typed: make it full against
// `cwd`, check the path groups on that text and again on where it really
// leads once symbolic links are followed, and refuse device names, control
// characters, drive forms and over-long names.  On success `full` holds the
// full name (for replies and logs) and `host` the host path to open.
// Returns 0 when allowed, -1 when refused.
int path_confine(const char* paths, const char* cwd, const char* name, perm_op op,
                 char* full, size_t full_len, char* host, size_t host_len);

} // namespace drx
