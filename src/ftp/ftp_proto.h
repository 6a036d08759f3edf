// The FTP command and reply texts, parsed apart from any session state so
// that they can be tested and fuzzed on their own.
#pragma once
#include <cstddef>
#include <cstdint>

namespace drx {

// Server commands, in the order of the server's table.
enum class ftp_cmd : uint8_t {
    user, acct, pass, type, list, cwd, dele, name, quit, retr, stor, port, nlst,
    pwd, xpwd, mkd, xmkd, xrmd, rmd, stru, mode, rsme, rput, noop, syst, xlzw,
    unknown
};

struct ftp_cmd_row {
    const char* name;   // compared over its own length, so "mkd " needs the blank
    ftp_cmd cmd;
};
extern const ftp_cmd_row ftp_server_cmds[];

// Fold the first word of `line` to lower case in place, find its row and
// point *arg at the argument (the rest after the name, blanks skipped).
ftp_cmd ftp_cmd_lookup(char* line, const char** arg);

// "h1,h2,h3,h4,p1,p2": 0 and the address (host order) and port, or -1.
int ftp_parse_port(const char* arg, uint32_t* addr, uint16_t* port);

// TYPE argument: 0 ASCII, 1 image, 2 logical byte size 8; -1 unknown type,
// -2 a logical byte size other than 8.
int ftp_parse_type(const char* arg);

// The resume line "<offset>[ <sum>]": 0 with the offset and, when given,
// the sum (*has_sum set); -1 when the offset is missing or negative.
int ftp_parse_resume(const char* line, int32_t* offset, uint32_t* sum, int* has_sum);

// XLZW arguments "<bits> <mode>": 0 when both are acceptable.
int ftp_parse_xlzw(const char* arg, int* bits, int* mode);

// A reply line: its leading number (0 when there is none) and whether it
// is a continuation line (a "-" as its fourth character).
int ftp_reply_code(const char* line, int* continuation);

} // namespace drx
