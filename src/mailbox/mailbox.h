// The mailbox: a multi-user bulletin board reached over TCP (the "MBOX
// Server"), over AX.25 (the AX25 listener hands each connection over) and
// from the console ("bbs").  Every session is its own process with one
// mbox_state.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include "ax25/ax25_addr.h"
#include "access/accounts.h"
#include "access/path_groups.h"
#include "mailbox/mbox_parse.h"

namespace drx {

struct cmd_entry;

// Session states, as the users list shows them.
enum : uint16_t {
    MS_LOGIN = 0, MS_IDLE = 1, MS_SEND = 2, MS_SEND_TEXT = 3, MS_GATEWAY = 7, MS_READ = 8,
    MS_UPLOAD = 9, MS_DOWNLOAD = 10, MS_CHAT = 12, MS_FILES = 13, MS_SYSOP_TRY = 14, MS_SYSOP = 15
};

// Connection families (from the peer address).
enum : uint16_t { MB_TCP = 0, MB_AX25 = 1, MB_NETROM = 2, MB_LOCAL = 3 };

// Modes the paging prompt looks at: telnet and local terminals answer with
// single characters.
enum : uint16_t { MODE_TELNET = 64, MODE_LOCAL = 256 };

// Message flags of the in-memory table.
enum : uint16_t { SLOT_DELETED = 0x01, SLOT_READ = 0x02, SLOT_HELD = 0x08 };

struct msg_slot {
    uint32_t offset = 0;
    uint32_t size = 0;
    uint16_t flags = 0;
    int32_t msgid = 0;
};

enum : uint16_t { AREA_OTHER = 0, AREA_OWN = 1, AREA_PUBLIC = 2 };

struct mbox_state {
    mbox_state* next = nullptr;
    uint16_t state = MS_LOGIN;
    uint16_t family = MB_LOCAL;
    char name[21] = {};
    ax25_addr call{};
    std::string reg_name, email, homebbs;   // from the user record; empty when none
    char line[128] = {};
    uint16_t flags = 0;
    char option = ' ';
    uint16_t mode = MODE_TELNET;
    int sock = -1;                          // input (and output unless local)
    int out = -1;                           // output
    uint8_t escape_char = 20;
    user_perm perms = 0;
    std::string home;                       // path list of the account; empty when none
    bool home_set = false;
    uint16_t more_lines = 20;
    std::string aux_text;
    telnet_filter tn;
    bool skip_lf = false;                   // a CR ended the last line: a following LF is not a new line
    bool ended = false;                     // the connection ended or timed out

    // Current area.
    std::string area;                       // '/' separates levels
    std::string area_txt;                   // its text file, found once when the area is entered
    uint16_t area_kind = AREA_OTHER;
    std::vector<msg_slot> msgs;             // count + 1 slots, slot 0 unused
    int count = 0;
    int new_count = 0;
    int current = 1;
    uint32_t total_size = 0;
    bool changed = false;
    int seen_count = 0;
    bool next_started = false;
    uint32_t last_read = 0;
    uint32_t high_read = 0;
    bool marks_loaded = false;
    int lock_depth = 0;

    // Message entry.
    std::string to, orig_to, from_addr, bid, subject, keep_date;
    FILE* msg_file = nullptr;

    // The user record and the gateway.
    unsigned long last_logout = 0;          // seconds since 1970, 0 never
    std::string gw_peer;                    // the other end of an open gateway
};

// Settings of the mailbox ("mbox" subcommands).
struct mbox_settings {
    long tdisc = 0;              // inactivity time in seconds, 0 none
    std::string sysop_password;  // at most 30 characters
    bool reg = true;             // ask unregistered users to register
    bool newmail = true;         // areas with new bulletins at login
    bool showalias = false;
    std::string tmsg;            // welcome text before "login: "
    bool nobid = false;          // accept bulletins from BBSs without BID
    bool sendquery = false;      // ask before a message is queued
    bool nrid = false;           // the mailbox callsign before every prompt
    bool secure = false;         // only AX.25 users may "connect"
};
extern mbox_settings mbox_cfg;

extern mbox_state* mbox_sessions;
extern int mbox_users;
extern long mbox_logins;         // total logins
extern long mbox_sent;           // messages queued
extern long mbox_read_count;     // messages read

// Session entry points.
void mbox_session(int s, int mode);                    // over a connected socket; closes it
void mbox_session_io(int in, int out, int mode, int family);   // the local console path
int mbox_getline(mbox_state* m);                       // characters, -1 ended, -2 escape
// The same, but a line longer than 127 characters comes back in pieces
// (*cut set while more of the line follows), so a message text loses nothing.
int mbox_getline_piece(mbox_state* m, bool* cut);
void mbox_prompt(mbox_state* m);
int mbox_dispatch(mbox_state* m);
int mbox_more_prompt(mbox_state* m, const char* text); // the answer character, -1 at end
bool mbox_line_prompt(mbox_state* m);                  // the session reads prompts as lines
int mbox_user_count();
int mbox_user_socket(const char* name);                 // socket of a logged-in user, -1
int mbox_user_sockets(int* out, int max, int skip_bbs);
const char* mbox_host();                               // host name, "" when unset

// Console commands.
int mbox_start_cmd(int argc, char** argv, void* p);    // "start telnet [port]"
int mbox_stop_cmd(int argc, char** argv, void* p);     // "stop telnet [port]"
int mbox_bbs_cmd(int argc, char** argv, void* p);      // "bbs"
void mbox_init();

// The mailbox's command table; handlers get the mbox_state as p.
extern const cmd_entry mbox_cmds[];
// The rows of commands not built yet answer through this one handler.
int mbox_not_available(int argc, char** argv, void* p);

// Areas (mbox_area.cpp).
int area_load(mbox_state* m);
void area_refresh(mbox_state* m);
int area_lock_m(mbox_state* m);                        // 0 held, 1 the user gave up
void area_unlock_m(mbox_state* m);
void area_close(mbox_state* m);
void marks_load(mbox_state* m);
void marks_save(mbox_state* m);
int new_mail_count(mbox_state* m);
int mbox_select_area(mbox_state* m, const char* typed);   // the "area" step that enters one
std::string area_shown(const std::string& area);       // '/' shown as '.'

int doread_next(int argc, char** argv, void* p);
int dolist(int argc, char** argv, void* p);
int doread(int argc, char** argv, void* p);
int doverbose(int argc, char** argv, void* p);
int dokill(int argc, char** argv, void* p);
int mbox_read_number(mbox_state* m, int n);

// Areas and sending (mbox_send.cpp).
int doarea(int argc, char** argv, void* p);
int dosend(int argc, char** argv, void* p);
bool bid_known(const std::string& bid);
bool is_local_recipient(const std::string& to);
int domove(mbox_state* m, int argc, char** argv, bool copy);

// User records and past users (mbox_users.cpp).
struct user_record {
    std::string name, full_name, homebbs, email;
    unsigned long last_logout = 0;
    uint16_t flags = 0;          // MF_ prompt preferences found
    bool has_expert = false;
    int more_lines = -1;         // -1 when the line gives none
    char kind = 'T';             // connection kind after "C": A AX.25, N NET/ROM, T other
};
// One line of the records file, as far as it can be read; false when it
// names nobody.
bool user_record_parse(const char* line, user_record* r);
void user_load(mbox_state* m);
void user_save(mbox_state* m);
struct past_user {
    past_user* next = nullptr;
    char name[21] = {};
    uint32_t last = 0;           // uptime at the last login
    int count = 0;
};
extern past_user* mbox_past;     // newest first
extern long mbox_rcvd;           // messages received from bulletin boards
std::string uptime_text(uint32_t secs);
void mbox_users_list(bool sysop);
void mbox_past_list(int max);
void mbox_stats();
// What the records file says of one user ("ML name", and finger's query
// for a mailbox user).
void mbox_user_show(const char* name);
int doregister(int argc, char** argv, void* p);
// Public areas with bulletins newer than the user's last logout; quiet at
// login, where "none" is not worth a line.
void new_bulletins(mbox_state* m, bool quiet);
int mbox_console_cmd(int argc, char** argv, void* p);   // "mbox"

// Command aliases (mbox_alias.cpp).  A name is stored in upper case and
// matched against whole input lines, case ignored.
struct mbox_alias {
    std::string name, text;
};
constexpr size_t MBOX_ALIAS_NAME_MAX = 20;
constexpr size_t MBOX_ALIAS_TEXT_MAX = 127;    // what an input line holds
enum { ALIAS_OK = 0, ALIAS_TOO_LONG = -1, ALIAS_BAD = -2, ALIAS_NOT_SAVED = -3 };
std::string mbox_alias_file();                 // beside the user records
bool mbox_alias_name_ok(const std::string& name);
// One line of the alias file: false when it is not a usable alias.
bool mbox_alias_parse(const std::string& line, std::string* name, std::string* text);
const std::vector<mbox_alias>& mbox_aliases(); // read from the file on first use
void mbox_aliases_forget();                    // the next use reads the file again
int mbox_alias_set(const std::string& name, const std::string& text);   // empty text removes
const char* mbox_alias_lookup(const char* line);
bool mbox_alias_expand(char* line, size_t size);   // true when the line was an alias
// "alias" in the mailbox and "mbox alias" at the console; may_set: the
// caller may change the list.
int mbox_alias_command(int argc, char** argv, bool may_set);

// Gateways (mbox_gateway.cpp).
int dotelnet(int argc, char** argv, void* p);
int doescape(int argc, char** argv, void* p);
int doports(int argc, char** argv, void* p);
int dofinger_gw(int argc, char** argv, void* p);
int dooperator_gw(mbox_state* m);

// File commands (mbox_files.cpp).
int dodownload(int argc, char** argv, void* p);
int doupload(int argc, char** argv, void* p);
int dowhat(int argc, char** argv, void* p);
int dozap(int argc, char** argv, void* p);
// A name the user typed, confined to the account's path groups from its
// first directory: 0 allowed (full and host filled), -1 refused.
int mbox_file_path(const mbox_state* m, const char* name, perm_op op, char* full, size_t full_len, char* host,
                   size_t host_len);
// Uuencodes `in` under `name`, handing each output line to put; returns
// the number of bytes encoded.
uint32_t mbox_uuencode(FILE* in, const char* name, void (*put)(const char*, void*), void* arg);

} // namespace drx
