// The mailbox's text handling that needs no kernel: the telnet filter of the
// input stream, the command-word option letter, the "send" arguments, the
// identifier line of another BBS, area names and a few output formats.  Kept
// apart so that the unit tests and the fuzzer drive them directly.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drx {

// ---- Telnet commands in the input stream ----------------------------------

enum : uint8_t {
    TN_IAC = 255, TN_DONT = 254, TN_DO = 253, TN_WONT = 252, TN_WILL = 251,
    TN_SB = 250, TN_SE = 240, TN_ECHO = 1, TN_SGA = 3, TN_LINEMODE = 34
};

// Fed one byte at a time; returns the data byte, or -1 when the byte was
// part of a telnet command.  Answers the peer must get are appended to
// `reply`.  A subnegotiation is skipped whatever its length, so a peer
// cannot make the filter hold anything.
// Options this side offered itself (echo while a password is typed, single
// characters at a paging prompt): the peer's DO for one of them, or its DONT
// after the offer was withdrawn, only confirms and gets no answer, so a real
// client's echo is not switched back on at once.
struct telnet_filter {
    int state = 0;
    uint8_t offered = 0, withdrawn = 0;   // bits 1 << option, options 0..7
    int feed(uint8_t c, std::string& reply);
    void offer(uint8_t opt) { offered |= uint8_t(1u << opt); withdrawn &= uint8_t(~(1u << opt)); }
    void withdraw(uint8_t opt) { offered &= uint8_t(~(1u << opt)); withdrawn |= uint8_t(1u << opt); }
};

// ---- Command line ---------------------------------------------------------

// Folds the line to lower case, skips leading blanks and takes the option
// letter ("lm" is "list" with option M): returns the start of the command
// text within `line` and sets *option (upper case, or ' ').
char* mbox_take_option(char* line, char* option);
// True when the text is a non-empty run of digits (read that message).
bool all_digits(const char* s);

// ---- "send" arguments -----------------------------------------------------

struct send_args {
    std::string to, from, bid;
};
// 0, or -1 for a syntax error.  `args` is everything after the command word.
int send_parse(std::string_view args, send_args& out);

// ---- BBS identifier ("[" command) -----------------------------------------

enum : uint16_t {
    MF_BBS = 0x0001, MF_RLI = 0x0002, MF_HIER_BID = 0x0004, MF_EXPERT = 0x0008,
    MF_AREA_PROMPT = 0x0010, MF_CALL_PROMPT = 0x0020, MF_MID = 0x0100, MF_FBB = 0x0200,
    MF_REPLYTO = 0x0400, MF_LINEMODE = 0x1000
};
// The session flags the identifier text (after "[", lower case) gives with
// the option letter, or -1 when it does not end in "]".
int sysid_flags(char option, std::string_view text);

// ---- Names ----------------------------------------------------------------

bool dos_name_char(char c);
// A login name may name a mail area: only file-name characters.
bool login_name_ok(std::string_view name);
// An area name a user typed, '/' or '\' already turned into '.': every level
// non-empty and made of file-name characters, so the area stays below the
// spool whatever was typed.
bool area_name_safe(std::string_view dotted);
bool has_digit(std::string_view s);

// ---- Output formats -------------------------------------------------------

// "Cc: "-style list: entries joined by ", ", a new line indented by four
// spaces whenever the next entry would pass column 77.  `start` is the
// column the list begins in.
std::string cc_wrap(const std::vector<std::string>& list, size_t start);

// Folds a block of "R:" lines into "Path: a!b!c"; `names` collects at most
// five names, the result is whether the line was such a line.
bool r_line_name(std::string_view line, std::string& name);

// The BID rule for this host: "_" followed by a prefix of the host name.
bool bid_names_host(std::string_view bid, std::string_view host);

// Constant-time comparison of two secrets (password challenge).
bool secret_same(std::string_view a, std::string_view b);

} // namespace drx
