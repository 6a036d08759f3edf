// Console sessions: a fixed table of slots, each with its own screen image
// and a pair of local sockets that act as keyboard and screen of the process
// working for it.
#pragma once
#include <cstdint>
#include <cstdio>

namespace drx {

struct proc;
struct pktbuf;
struct file_cwd;   // current-directory record of the local file commands

constexpr int NSESSIONS = 7;

enum : uint16_t {
    SESS_FREE = 0, SESS_TELNET = 1, SESS_FTP = 2, SESS_AX25 = 3, SESS_FINGER = 4,
    SESS_PING = 5, SESS_COMMAND = 7, SESS_MORE = 8, SESS_HOP = 9, SESS_TIP = 10,
    SESS_REPEAT = 16, SESS_LOOK = 17, SESS_TRACE = 18
};
const char* session_type_name(int type);

enum : uint16_t { SCREEN_UNSHOWN = 0, SCREEN_MEMORY = 4, SCREEN_FILE = 8 };

struct screen_save {
    uint16_t mode = SCREEN_UNSHOWN;
    uint16_t* image = nullptr;     // rows x cols cells (character | attribute << 8)
    FILE* tmpfile = nullptr;
    int cursor_col = 0, cursor_row = 0;
};

struct session {
    uint16_t type = SESS_FREE;
    uint16_t number = 0;
    char* name = nullptr;
    void* client_data = nullptr;
    proc* owner_proc = nullptr;
    proc* aux_proc1 = nullptr;
    proc* aux_proc2 = nullptr;
    int net_socket = -1;
    FILE* record_file = nullptr;
    char* record_name = nullptr;
    FILE* upload_file = nullptr;
    char* upload_name = nullptr;
    pktbuf* edit_line = nullptr;
    int16_t echo = 1;
    int16_t line_mode = 1;
    int16_t eol_newline = 1;
    screen_save* save = nullptr;
    int input_socket = -1;
    int output_socket = -1;
    int16_t flow_mode = 0;
    int16_t lines_left = 0;        // its address is the display's event while paused
    int16_t more_pending = 0;
    int out_col = 0, out_row = 0, in_col = 0, in_row = 0;   // split-screen cursors
    int16_t split = 0;
    file_cwd* cwd = nullptr;
};

extern session sessions[NSESSIONS];
extern session* current_session;
extern session* command_session;
extern session* previous_session;
extern session* trace_session;

session* session_create(const char* name, int type, int split);
void session_free(session* sp);
session* session_find(const char* number_text);
void session_switch(session* from, session* to);
void display_proc(int, void*, void*);    // the "display" process
void keyboard_proc(int, void*, void*);   // the "keyboard" process
void status_lines_refresh();
// Shows at once what the shown session's processes wrote (the clock tick
// does it too).
void session_flush();
bool session_flush_wanted();     // does the shown session have output not yet flushed?
// Prompts (null: "Hit enter to continue") and waits for one key of the
// running process's input; discard drops what was typed ahead.
int wait_key(const char* prompt, int discard);
int session_screen_rows();               // rows below the status lines

extern proc* display_process;            // alerted with 1 when the shown session changes
// The process's ends of a session's pipes (what it reads and writes).
int session_process_input(const session* sp);
int session_process_output(const session* sp);
// The console without a terminal (standard input not a terminal): output of
// the shown session to standard output as it comes, input lines from the
// keyboard ring.  display_proc and keyboard_proc use these in plain mode.
void plain_display_proc(int, void*, void*);
void plain_keyboard_proc(int, void*, void*);
void plain_console_drain();              // exit: write what is still queued
// True when the session's process waits for its next keyboard line (or
// nobody can read it); the keyboard paces typed-ahead lines with it.
bool session_input_awaited(const session* s);

} // namespace drx
