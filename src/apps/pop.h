// The POP3 client: registered servers polled by timer, their waiting mail
// fetched into local areas, and deleted on the server only once stored.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include "kernel/timer.h"

namespace drx {

struct proc;

struct pop_protocol {
    const char* name;
    uint16_t stack_words;
    void (*poll)(int, void*, void*);
};

struct pop_server {
    pop_server* next = nullptr;
    const pop_protocol* protocol = nullptr;
    timer poll_timer;                 // duration the interval, handler pop_tick
    int16_t window_start = -1;        // hours * 100 + minutes; -1 no window
    int16_t window_end = -1;
    char* host = nullptr;
    char* user = nullptr;
    char* password = nullptr;         // kept in memory only, never shown or logged
    char* mailbox = nullptr;
    // A poll holds the record: a kick then does nothing, and a dropserver
    // leaves the freeing to the poll's end.
    bool polling = false;
    bool dropped = false;
};
extern pop_server* pop_servers;

struct pop_settings {
    int16_t lzw = 1;        // "pop lzw": offer XLZW when mail is waiting
    int16_t quiet = 0;      // "mail quiet": no bell in the new-mail notice
    uint16_t trace = 1;     // "mail tracing"
};
extern pop_settings pop_set;

// ---- The protocol's texts, apart from the connection -------------------------

// "+OK count size" (the STAT reply); false unless it starts so.
bool pop_parse_stat(const char* reply, int* count, long* size);
// "+OK lzw bits mode" (the XLZW reply); false unless it starts so.
bool pop_parse_xlzw(const char* reply, int* bits, int* mode);
// "hh:mm-hh:mm" into two hours * 100 + minutes values; false when malformed.
bool pop_parse_window(const char* text, int16_t* start, int16_t* end);
// Whether a poll may run at t (hours * 100 + minutes); no window (-1) is
// always open, a window whose end is before its start runs across midnight.
bool pop_window_open(int start, int end, int t);

// One piece of a message as sock_gets read it.  `line_start` tells whether
// the piece begins a line (the one before it ended in a line feed): only then
// is it looked at for the end mark, a stuffed dot or a "From ".  Returns 1
// for the end of the message, else 0 with the text to store in out.
int pop_message_piece(const char* piece, bool line_start, std::string& out);

// ---- Connection --------------------------------------------------------------

// Reads one reply line (up to 511 characters) into buf (size at least 512);
// 0, or -1 when no line could be read.  `cmd` names it in the trace.
int pop_response(int s, char* buf, const char* cmd);
// Receives one message into f; the lines received, or -1.
int pop_recv_message(int s, char* buf, int size, FILE* f);
// Appends the fetched messages to the area and writes its index; 0 or -1.
int pop_append(const char* mailbox, FILE* f);

void pop_tick(void* server);
void pop_poll(int, void* server, void*);

// The record's life, for the commands.
extern const pop_protocol pop_protocols[];
extern const int pop_protocol_count;
bool pop_low_memory(const pop_server* sp);     // the poll's stack would not fit now
bool pop_start_poll(pop_server* sp);           // false when no process could be made
void pop_unlink_server(pop_server* sp);
void pop_free_server(pop_server* sp);          // stops the timer, frees the strings
const char* pop_local_name();              // this host's name for "Received:"

// The commands.
int pop_addserver(int argc, char** argv);
int pop_dropserver(int argc, char** argv);
int pop_kick(int argc, char** argv);
int pop_list();
int cmd_popmail(int argc, char** argv, void* p);   // "popmail" and its subcommands

} // namespace drx
