// User accounts: the account file (one line per user: name, password, path
// groups with permission numbers) and the operator account given by the
// environment.  The mailbox and the FTP server ask here who may log in.
#pragma once
#include <cstddef>
#include <cstdint>

namespace drx {

using user_perm = int32_t;   // -1: not admitted

enum : uint32_t {
    PERM_READ          = 0x00000001,
    PERM_CREATE        = 0x00000002,
    PERM_OVERWRITE     = 0x00000004,
    PERM_AX25_GATE     = 0x00000008,
    PERM_TELNET_GATE   = 0x00000010,
    PERM_NONCALL_CLEAR = 0x00000020,
    PERM_SYSOP         = 0x00000040,
    PERM_EXCLUDED      = 0x00000080,
    PERM_ANY_FILE      = 0x0000000F,
    PERM_SYSOP_ONLY    = 0x00000400,
    PERM_NO_READ       = 0x00000800,
    PERM_NO_3RD_PARTY  = 0x00001000,
    PERM_BBS           = 0x00002000,
    PERM_EXPERT        = 0x00004000,
    PERM_KEEP          = 0x00008000,
    PERM_NO_ESCAPE     = 0x00010000,
    PERM_NO_ROUTE_INFO = 0x00020000,
    PERM_NO_IDCHANGE   = 0x00040000,
    // Restrictions that survive an identity change of a linked station.
    PERM_STICKY        = 0x00000400 | 0x00000800 | 0x00001000 | 0x00008000 | 0x00020000,
};

constexpr user_perm OPERATOR_DEFAULT_PERMS = 16511;   // 0x407F

// Look a user up.  `path_buf` (path_len bytes) receives the path text.
// `anonymous` in: skip the password check; out: an anonymous account applied.
user_perm user_check(const char* name, const char* password, char* path_buf, size_t path_len,
                     int* anonymous, const char* default_user);

// The same with the account file named (user_check uses the Userfile setting).
user_perm user_check_in(const char* file, const char* name, const char* password, char* path_buf,
                        size_t path_len, int* anonymous, const char* default_user);

// The pieces, for callers and tests.
// Permission number of a path text: the number after its first white space,
// decimal or "0x" hexadecimal; -1 when there is none or it is malformed.
int64_t perm_from_path_text(const char* path_text);
// Decimal or "0x" hexadecimal 32-bit number filling the whole text; -1 otherwise.
int64_t perm_number(const char* text, const char** end);
// Equality that takes the same time wherever the texts differ.
bool secret_equal(const char* a, const char* b);

} // namespace drx
