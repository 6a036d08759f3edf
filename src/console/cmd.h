// The command interpreter: tables of command rows, subcommand dispatch, the
// setters that show or change a variable, and the option parser.
#pragma once
#include <cstdint>

namespace drx {

// (argument count, argument vector, default session or other context)
using cmd_handler = int (*)(int argc, char** argv, void* p);

struct cmd_entry {
    const char* name;        // null ends the table
    cmd_handler handler;
    uint16_t stack_size;     // 0: run in the caller; else words of a new process
    uint16_t min_args;       // command word included
    const char* usage;       // end row: message for an unknown word
};

constexpr int CMD_MAX_ARGS = 20;

extern const cmd_entry main_cmds[];
extern const cmd_entry start_cmds[];   // "start <server>"
extern const cmd_entry stop_cmds[];    // "stop <server>"

int cmd_parse(const cmd_entry* table, char* line, void* p);
int subcmd_dispatch(const cmd_entry* table, int argc, char** argv, void* p);

// Setters: argv[1], when present, is the new value.
int set_bool(int16_t* var, const char* label, int argc, char** argv);
int set_long(int32_t* var, const char* label, int argc, char** argv);
int set_uint(uint16_t* var, const char* label, int argc, char** argv);
int set_int(int16_t* var, const char* label, int argc, char** argv);
int set_int_range(int16_t* var, const char* label, int argc, char** argv, int min, int max);
int iface_flag_cmd(int mode, const char* ifname, uint16_t bits_hi, uint16_t bits_lo, const char* keyword);
int bool_keyword(const char* word);     // 1 on, 0 off, -1 not a keyword
void print_bool_keywords();             // the usage line of a flag

// Single-letter option parser.
extern int opt_index;
extern char* opt_arg;
extern int opt_letter;
extern int opt_errors;
int opt_parse(int argc, char** argv, const char* optstring);

} // namespace drx
