// The command interpreter: splitting a line into words, finding the row of a
// command table, running its handler here or as a process of its own; the
// setters shared by all commands; the single-letter option parser.
#include "console/cmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "console/general.h"
#include "console/session.h"

#include "kernel/mem.h"
#include "kernel/proc.h"
#include "sockets/socket.h"

namespace drx {

namespace {

int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Case-insensitive "word is a prefix of name"; the empty word is a prefix of
// every name, so an empty line selects the first row.
bool abbreviates(const char* word, const char* name) {
    for (; *word; word++, name++)
        if (*name == '\0' || lower(uint8_t(*word)) != lower(uint8_t(*name))) return false;
    return true;
}

const cmd_entry* find_row(const cmd_entry* table, const char* word) {
    for (const cmd_entry* r = table; r->name; r++)
        if (abbreviates(word, r->name)) return r;
    return nullptr;
}

const cmd_entry* end_row(const cmd_entry* table) {
    const cmd_entry* r = table;
    while (r->name) r++;
    return r;
}

int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Turns the quoted word starting at *pp (just after its opening quote) into
// its characters in place.  Returns the end of the word's text (where the
// NUL goes) and leaves *pp after the closing quote; null when a backslash
// ends the line.
char* unquote(char** pp) {
    char* in = *pp;
    char* out = in;
    while (*in && *in != '"') {
        if (*in != '\\') {
            *out++ = *in++;
            continue;
        }
        in++;
        int c = uint8_t(*in);
        if (c == '\0') return nullptr;
        in++;
        switch (c) {
        case 'a': c = 7; break;
        case 'b': c = 8; break;
        case 'f': c = 12; break;
        case 'n': c = 10; break;
        case 'r': c = 13; break;
        case 't': c = 9; break;
        case 'v': c = 11; break;
        case 'x': {
            if (hex_value(uint8_t(*in)) < 0) break;   // "\x" alone is an x
            unsigned v = 0;
            while (hex_value(uint8_t(*in)) >= 0) v = (v * 16 + unsigned(hex_value(uint8_t(*in++)))) & 0xff;
            c = int(v);
            break;
        }
        default:
            if (c >= '0' && c <= '7') {
                unsigned v = unsigned(c - '0');
                while (*in >= '0' && *in <= '7') v = (v * 8 + unsigned(*in++ - '0')) & 0xff;
                c = int(v);
            }
            // Any other character (quote, question mark, backslash...) stands
            // for itself.
            break;
        }
        *out++ = char(c);
    }
    if (*in == '"') in++;
    *pp = in;
    return out;
}

// Splits line into at most CMD_MAX_ARGS words.  Returns the count, 0 for a
// comment line and -1 for a backslash at the end of a quoted word.
int split_words(char* line, char** argv) {
    char* nl = strchr(line, '\n');
    if (nl) *nl = '\0';
    int argc = 0;
    char* p = line;
    while (argc < CMD_MAX_ARGS) {
        while (is_blank(*p)) p++;
        if (*p == '\0') break;
        if (argc == 0 && *p == '#') return 0;
        if (*p == '"') {
            p++;
            char* start = p;
            char* end = unquote(&p);
            if (!end) return -1;
            // p is past the closing quote (or at the end of the line); the
            // word's own text, shortened by its escapes, ends at end, which
            // lies before p whenever a closing quote was found.
            bool at_end = (*p == '\0');
            *end = '\0';
            argv[argc++] = start;
            if (at_end) break;
            continue;
        }
        argv[argc++] = p;
        while (*p && !is_blank(*p)) p++;
        if (*p == '\0') break;
        *p++ = '\0';
    }
    if (argc == 0) {
        // An empty line is one empty word: the first row of the table.
        line[0] = '\0';
        argv[argc++] = line;
    }
    return argc;
}

// A command with a stack size runs as a process; its vector holds private
// copies and, after the terminating null, the handler to call and the
// command's serial number.
uintptr_t last_started = 0, last_serial = 0;   // the newest command process still running

void command_process(int argc, void* argv, void* p) {
    char** v = static_cast<char**>(argv);
    cmd_handler h = reinterpret_cast<cmd_handler>(v[argc + 1]);
    uintptr_t serial = reinterpret_cast<uintptr_t>(v[argc + 2]);
    h(argc, v, p);
    if (last_started == serial) last_started = 0;
}

// The console's prompt comes after a command's own answer: a command run
// as a process that fails at once ("Interface unknown") or answers at once
// (a one-shot ping) is given a moment to finish first, instead of its text
// landing after the next prompt.  One that opens a session of its own, or
// asks the operator something, is left to run at once: what is typed next
// is meant for it.
void await_quick_answer(uintptr_t serial) {
    session* started_on = current_session;
    for (int i = 0; i < 25 && last_started == serial; i++) {
        if (current_session != started_on) return;
        if (command_session && session_input_awaited(command_session)) return;
        proc_sleep(20);
    }
}

int run_row(const cmd_entry* r, int argc, char** argv, void* p) {
    if (r->stack_size == 0) return r->handler(argc, argv, p);

    char** v = static_cast<char**>(mem_calloc(size_t(argc) + 3, sizeof(char*)));
    if (!v) {
        out_printf("%s: not enough memory\n", r->name);
        return -1;
    }
    for (int i = 0; i < argc; i++) {
        v[i] = mem_strdup(argv[i]);
        if (!v[i]) {
            for (int j = 0; j < i; j++) mem_free(v[j]);
            mem_free(v);
            out_printf("%s: not enough memory\n", r->name);
            return -1;
        }
    }
    v[argc] = nullptr;
    v[argc + 1] = reinterpret_cast<char*>(r->handler);
    uintptr_t serial = ++last_serial;
    v[argc + 2] = reinterpret_cast<char*>(serial);
    if (!proc_create(r->name, r->stack_size, command_process, argc, v, p, 1)) {
        for (int i = 0; i < argc; i++) mem_free(v[i]);
        mem_free(v);
        out_printf("%s: can't start process\n", r->name);
        return -1;
    }
    last_started = serial;
    if (from_console()) await_quick_answer(serial);
    return 0;
}

} // namespace

int cmd_parse(const cmd_entry* table, char* line, void* p) {
    char* argv[CMD_MAX_ARGS + 1];
    int argc = split_words(line, argv);
    if (argc <= 0) return argc;
    argv[argc] = nullptr;

    const cmd_entry* r = find_row(table, argv[0]);
    if (!r) {
        const cmd_entry* e = end_row(table);
        if (e->usage) out_printf("%s\n", e->usage);
        return -1;
    }
    if (argc < r->min_args) {
        out_printf("Usage: %s\n", r->usage ? r->usage : r->name);
        return -1;
    }
    return run_row(r, argc, argv, p);
}

// Row names in lines of five columns of 15 characters, each line padded to
// 75 characters.
static void print_columns(const cmd_entry* table) {
    char line[5 * 15 + 2];
    int col = 0;
    memset(line, ' ', 75);
    for (const cmd_entry* r = table; r->name; r++) {
        size_t n = strlen(r->name);
        if (n > 15) n = 15;
        memcpy(line + col * 15, r->name, n);
        if (++col == 5) {
            line[75] = '\n';
            line[76] = '\0';
            out_puts(line);
            memset(line, ' ', 75);
            col = 0;
        }
    }
    if (col) {
        line[75] = '\n';
        line[76] = '\0';
        out_puts(line);
    }
}


int subcmd_dispatch(const cmd_entry* table, int argc, char** argv, void* p) {
    if (argc < 2) {
        if (argc == 1) {
            // The list, too: the operator who typed the bare word wants it.
            out_printf("\"%s\" - takes at least one argument\n", argv[0]);
            out_printf("valid subcommands:\n");
            print_columns(table);
        } else
            out_printf("SUBCMD - Don't know what to do?\n");
        return -1;
    }
    const cmd_entry* r = find_row(table, argv[1]);
    if (!r) {
        out_printf("valid subcommands:\n");
        print_columns(table);
        return -1;
    }
    argc--;
    argv++;
    if (argc < r->min_args) {
        if (r->usage) out_printf("Usage: %s\n", r->usage);
        return -1;
    }
    return run_row(r, argc, argv, p);
}

// ---- setters ----

namespace {
constexpr const char* on_words[] = {"y", "yes", "true", "on", "1", "set", "enable"};
constexpr const char* off_words[] = {"n", "no", "false", "off", "0", "clear", "disable"};

bool same_nocase(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (lower(uint8_t(*a)) != lower(uint8_t(*b))) return false;
    return *a == *b;
}
} // namespace

int bool_keyword(const char* word) {
    if (!word) return -1;
    for (const char* w : on_words)
        if (same_nocase(word, w)) return 1;
    for (const char* w : off_words)
        if (same_nocase(word, w)) return 0;
    return -1;
}

void print_bool_keywords() {
    out_puts("Valid options:");
    for (const char* w : on_words) out_printf(" %s", w);
    for (const char* w : off_words) out_printf(" %s", w);
    out_puts("\n");
}

int set_bool(int16_t* var, const char* label, int argc, char** argv) {
    if (argc < 2) {
        out_printf("%s: %s\n", label, *var ? "on" : "off");
        return 1;
    }
    int v = bool_keyword(argv[1]);
    if (v < 0) {
        print_bool_keywords();
        return 1;
    }
    *var = int16_t(v);
    return 0;
}

int set_long(int32_t* var, const char* label, int argc, char** argv) {
    if (argc < 2) {
        out_printf("%s: %ld\n", label, long(*var));
        return 1;
    }
    *var = int32_t(strtol(argv[1], nullptr, 10));
    return 0;
}

int set_uint(uint16_t* var, const char* label, int argc, char** argv) {
    if (argc < 2) {
        out_printf("%s: %u\n", label, unsigned(*var));
        return 1;
    }
    *var = uint16_t(strtoul(argv[1], nullptr, 10));
    return 0;
}

int set_int(int16_t* var, const char* label, int argc, char** argv) {
    if (argc < 2) {
        out_printf("%s: %i\n", label, int(*var));
        return 1;
    }
    *var = int16_t(strtol(argv[1], nullptr, 10));
    return 0;
}

int set_int_range(int16_t* var, const char* label, int argc, char** argv, int min, int max) {
    if (argc < 2) {
        // Shown unsigned like the other 16-bit settings, but a negative value
        // is shown as the number it is.
        if (*var < 0)
            out_printf("%s: %d\n", label, int(*var));
        else
            out_printf("%s: %u\n", label, unsigned(*var));
        return 0;
    }
    const char* s = argv[1];
    int c = uint8_t(*s);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    long v = strtol(s, nullptr, 10);
    if (letter || v < min || v > max) {
        out_printf("%s must be %i..%i\n", label, min, max);
        return 1;
    }
    *var = int16_t(v);
    return 0;
}

// ---- option parser ----

int opt_index = 1;
char* opt_arg = nullptr;
int opt_letter = 0;
int opt_errors = 1;

namespace {
// Position inside a group of letters ("-vn"); restarts whenever the caller
// moved opt_index or handed a different vector.
int group_pos = 1;
int group_index = -1;
char** group_vector = nullptr;

void opt_error(char** argv, const char* what, int letter) {
    if (!opt_errors) return;
    const char* prog = argv[0] ? argv[0] : "";
    if (current_proc && current_proc->output >= 0)
        sock_printf(current_proc->output, "%s%s%c\n", prog, what, letter);
    else
        fprintf(stderr, "%s%s%c\n", prog, what, letter);
}
} // namespace

int opt_parse(int argc, char** argv, const char* optstring) {
    if (group_index != opt_index || group_vector != argv) group_pos = 1;
    opt_arg = nullptr;
    if (group_pos == 1) {
        if (opt_index >= argc || !argv[opt_index] || argv[opt_index][0] != '-' ||
            argv[opt_index][1] == '\0') {
            group_index = -1;
            return -1;
        }
        if (strcmp(argv[opt_index], "--") == 0) {
            opt_index++;
            group_index = -1;
            return -1;
        }
    }
    char* word = argv[opt_index];
    int c = uint8_t(word[group_pos]);
    opt_letter = c;
    const char* cp = (c == ':') ? nullptr : strchr(optstring, c);
    if (!cp) {
        opt_error(argv, ": illegal option -- ", c);
        if (word[++group_pos] == '\0') {
            opt_index++;
            group_pos = 1;
        }
        group_index = opt_index;
        group_vector = argv;
        return '?';
    }
    if (cp[1] == ':') {
        if (word[group_pos + 1] != '\0') {
            opt_arg = &word[group_pos + 1];
            opt_index++;
        } else if (opt_index + 1 >= argc) {
            opt_error(argv, ": option requires an argument -- ", c);
            opt_index++;
            group_pos = 1;
            group_index = opt_index;
            group_vector = argv;
            return '?';
        } else {
            opt_arg = argv[opt_index + 1];
            opt_index += 2;
        }
        group_pos = 1;
    } else {
        if (word[++group_pos] == '\0') {
            group_pos = 1;
            opt_index++;
        }
    }
    group_index = opt_index;
    group_vector = argv;
    return c;
}

} // namespace drx
