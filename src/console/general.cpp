// The operator's general commands: help, settings, file viewing, scripting,
// memory dump and messages to mailbox users.
#include "console/general.h"

#include <cctype>
#include <initializer_list>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include "console/cmd.h"
#include "console/commands.h"
#include "console/editor.h"
#include "access/files.h"
#include "console/session.h"
#include "console/startup.h"
#include "drivers/iface.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/services.h"
#include "kernel/timer.h"
#include "platform/platform.h"
#include "platform/procinfo.h"
#include "platform/screen.h"
#include "sockets/socket.h"

namespace drx {

int16_t attended_flag = 1;
int16_t third_party_flag = 1;
char* host_name = nullptr;
char* motd_text = nullptr;


bool pager_wanted();

namespace {

// Formatted output without the stream layer's 256-byte limit, for texts
// that carry names or lines of any length.
__attribute__((format(printf, 1, 2))) int say(const char* fmt, ...) {
    char buf[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return out_puts(buf);
}

int show_setting(int16_t* var, const char* label, int argc, char** argv) {
    int r = set_bool(var, label, argc, argv);
    return argc < 2 ? 0 : r;
}

void print_columns(const char* const* names, int n) {
    char line[80];
    int col = 0;
    for (int i = 0; i < n; i++) {
        snprintf(line + col * 15, sizeof line - size_t(col * 15), "%-15.15s", names[i]);
        if (++col == 5) {
            out_printf("%s\n", line);
            col = 0;
        }
    }
    if (col) {
        snprintf(line + col * 15, sizeof line - size_t(col * 15), "%*s", (5 - col) * 15, "");
        out_printf("%s\n", line);
    }
}

// Show a file page by page in the caller's session, or all of it.
void page_file(FILE* f, const char* search, bool paging) {
    int in = current_proc ? current_proc->input : -1;
    int page = session_screen_rows() - 1;
    if (page < 1) page = 1;
    int left = page;
    char line[82];
    bool stop = false;
    while (!stop && fgets(line, sizeof line, f)) {
        if (search && *search && !strstr(line, search)) continue;
        if (out_puts(line) < 0) break;
        size_t n = strlen(line);
        if (n == 0 || line[n - 1] != '\n') {
            // An over-long line is shown in pieces; each piece counts as a line.
            if (n >= sizeof line - 1) out_puts("\n");
        }
        if (!paging || --left > 0) continue;
        out_puts("--more--");
        session_flush();
        int c = sock_getc(in);
        out_puts("\r        \r");
        if (c < 0 || c == 'q' || c == 'Q') stop = true;
        else if (c == '\r' || c == '\n') left = 1;
        else left = page;
    }
}

void more_proc(int, void* p1, void*) {
    char** v = static_cast<char**>(p1);
    const char* path = v[0];
    const char* search = v[1][0] ? v[1] : nullptr;
    FILE* f = open_file_safe(path, "r");
    if (!f) {
        say("Can't read %s: %s\n", path, strerror(errno));
        return;
    }
    session* sp = session_create(v[2], SESS_MORE, 0);
    if (!sp) {
        out_printf("Too many sessions\n");
        fclose(f);
        return;
    }
    sp->line_mode = 0;
    sp->echo = 0;
    page_file(f, search, !plain_mode);
    fclose(f);
    if (v[3][0] == '1') remove(path);
    if (!plain_mode) wait_key(nullptr, 0);
    session_free(sp);
}

int more_start_impl(const char* host_path, const char* search, const char* title, bool temp,
                    const char* proc_name) {
    const char* a[4] = {host_path, search ? search : "", title ? title : host_path, temp ? "1" : "0"};
    char** v = args_copy(4, const_cast<char**>(a));
    if (!v) {
        out_printf("Out of memory\n");
        return 1;
    }
    if (!proc_create(proc_name, 512, more_proc, 4, v, nullptr, 1)) {
        out_printf("Out of memory\n");
        return 1;
    }
    return 0;
}

} // namespace

// Without a terminal nothing is paged, so a pager session would only
// take the next typed line away from the command session.
bool pager_wanted() { return from_console() && !plain_mode; }

bool from_console() {
    return current_proc && command_session && current_proc->input >= 0 &&
           current_proc->input == session_process_input(command_session);
}

char** args_copy(int argc, char** argv) {
    char** v = static_cast<char**>(mem_calloc(size_t(argc) + 1, sizeof(char*)));
    if (!v) return nullptr;
    for (int i = 0; i < argc; i++) v[i] = mem_strdup(argv[i] ? argv[i] : "");
    return v;
}

int more_start(const char* host_path, const char* search, const char* title) {
    return more_start_impl(host_path, search, title, false, "more");
}

int more_print(const char* host_path, const char* search) {
    FILE* f = open_file_safe(host_path, "r");
    if (!f) {
        say("Can't read %s: %s\n", host_path, strerror(errno));
        return 1;
    }
    page_file(f, search, false);
    fclose(f);
    return 0;
}

int user_path(const char* typed, char* host, unsigned len) {
    if (!console_cwd.current_dir) cwd_init(&console_cwd);
    int r = host_path(console_cwd.current_dir, typed, host, len);
    if (r == HOST_PATH_TOO_LONG) {
        say("Path too long - %s\n", typed);
        return -1;
    }
    if (r != 0) {
        say("Invalid path - %s\n", typed);
        return -1;
    }
    return 0;
}

int cmd_qmark(int, char**, void*) {
    out_printf("Main commands:\n");
    const char* names[128];
    int n = 0;
    for (const cmd_entry* e = main_cmds; e->name && n < 128; e++) names[n++] = e->name;
    print_columns(names, n);
    return 0;
}

int cmd_help(int argc, char** argv, void*) {
    const char* dir = paths.CmdsHelpdir ? paths.CmdsHelpdir : "/help";
    char file[PATH_MAX_LEN * 4];
    const char* topic = "help";
    if (argc > 1) {
        const cmd_entry* found = nullptr;
        size_t n = strlen(argv[1]);
        for (const cmd_entry* e = main_cmds; e->name; e++)
            if (n && strncmp(e->name, argv[1], n) == 0) { found = e; break; }
        if (!found) {
            out_printf("Unknown command; type \"?\" for list\n");
            return 0;
        }
        if (argv[1][0] != '?') topic = found->name;
    }
    if (!path_concat(file, sizeof file, dir, topic)) {
        say("Path too long - %s/%s\n", dir, topic);
        return 1;
    }
    if (pager_wanted()) return more_start(file, nullptr, argc > 1 ? argv[1] : "help");
    return more_print(file, nullptr);
}

int cmd_more(int argc, char** argv, void*) {
    char host[PATH_MAX_LEN * 4];
    if (user_path(argv[1], host, sizeof host) != 0) return 1;
    const char* search = argc > 2 ? argv[2] : nullptr;
    if (pager_wanted()) return more_start(host, search, argv[1]);
    return more_print(host, search);
}

int cmd_log(int argc, char** argv, void*) { return show_setting(&disk_logging, "disk logging", argc, argv); }
int cmd_attended(int argc, char** argv, void*) { return show_setting(&attended_flag, "Attended flag", argc, argv); }
int cmd_third_party(int argc, char** argv, void*) {
    return show_setting(&third_party_flag, "Third-Party mail flag", argc, argv);
}
int cmd_prompt(int argc, char** argv, void*) { return show_setting(&prompt_flag, "prompt", argc, argv); }

int cmd_history(int argc, char** argv, void*) {
    if (argc > 1) {
        char* end = nullptr;
        long v = strtol(argv[1], &end, 10);
        if (end == argv[1] || *end || v < 0 || v > 1000) {
            out_printf("history: give a number of lines from 0 to 1000\n");
            return 1;
        }
        history_max = int16_t(v);
        return 0;
    }
    out_printf("Max recall %d\n", history_max);
    history_entry* h = history_cursor;
    for (int i = 0; h && i < history_count; i++, h = h->older) {
        out_printf("%.2d: ", i);
        out_puts(h->text);
        out_puts("\n");
    }
    return 0;
}

int cmd_hostname(int argc, char** argv, void*) {
    if (argc < 2) {
        out_puts(host_name ? host_name : "");
        out_puts("\n");
        return 0;
    }
    char* name = nullptr;
    iface* ifp = iface_find(argv[1]);
    if (ifp) {
        name = services.resolve_name ? services.resolve_name(ifp->addr, 0) : nullptr;
        if (!name) {
            out_printf("Interface address not resolved\n");
            return 1;
        }
        // The resolver's text is on the heap and now ours.
    } else {
        name = mem_strdup(argv[1]);
    }
    if (!name) return 1;
    // A final dot of a fully qualified name is not part of the host name
    // that greetings and mail headers show.
    size_t n = strlen(name);
    if (n > 1 && name[n - 1] == '.') name[n - 1] = 0;
    mem_free(host_name);
    host_name = name;
    if (ifp) say("Hostname set to %s\n", host_name);
    return 0;
}

int cmd_motd(int argc, char** argv, void*) {
    if (argc > 2) {
        out_printf("Usage: motd \"<your message>\"\n");
        return 1;
    }
    if (argc < 2) {
        if (motd_text) out_puts(motd_text);
        return 0;
    }
    mem_free(motd_text);
    motd_text = nullptr;
    if (argv[1][0]) {
        size_t n = strlen(argv[1]);
        motd_text = static_cast<char*>(mem_alloc(n + 2));
        if (!motd_text) return 1;
        memcpy(motd_text, argv[1], n);
        motd_text[n] = '\n';
        motd_text[n + 1] = 0;
    }
    return 0;
}

int cmd_pause(int argc, char** argv, void*) {
    long s = argc > 1 ? atol(argv[1]) : 0;
    if (s > 0) proc_sleep(uint32_t(s > 86400 ? 86400 : s) * 1000);
    return 0;
}

int cmd_status(int, char**, void*) {
    out_printf("ZAVO version %s\n", DRX_VERSION);
    out_printf("drx, a packet-radio and TCP/IP node for Linux\n");
    out_printf("DRX load info: code at 0x%lx", (unsigned long)platform_code_base());
    time_t now = time(nullptr);
    out_printf("\nThe system time is %s", ctime(&now));
    out_printf("DRX was started on %s\n", start_time ? strtok(ctime(&start_time), "\n") : "?");
    out_printf("Uptime => %s\n", format_duration(int32_t(sec_clock())));
    long wall = start_time ? long(now - start_time) : 0;
    if (wall > long(sec_clock()) + 1)
        out_printf("DRX has lost %lu seconds in missed clock ticks!\n", (unsigned long)(wall - long(sec_clock())));
    out_printf("\n");
    out_printf("The station is currently %sttended.\n", attended_flag ? "A" : "Una");
    out_printf("The 'Message Of The Day' is ");
    if (motd_text) {
        out_puts("\n");
        out_puts(motd_text);
    } else {
        out_printf("not set!\n");
    }
    // The program's own open files stand in for DOS's system file table.
    bool header = false;
    platform_list_open_files([](const open_file_info& fi, void* arg) {
        bool& hdr = *static_cast<bool*>(arg);
        if (!hdr) {
            out_printf("\n                 Table of Open Files.\n");
            out_printf("                 --------------------\n");
            out_printf("Name           length   offset hnd acc  fd device type/owner\n");
            out_printf("----           ------   ------ --- --- --- -----------------\n");
            hdr = true;
        }
        const char* base = strrchr(fi.path, '/');
        base = base ? base + 1 : fi.path;
        char name[9] = "", ext[4] = "";
        const char* dot = strrchr(base, '.');
        size_t bl = dot ? size_t(dot - base) : strlen(base);
        snprintf(name, sizeof name, "%.*s", int(bl < 8 ? bl : 8), base);
        if (dot) snprintf(ext, sizeof ext, "%.3s", dot + 1);
        const char* acc = fi.access == 0 ? "r  " : fi.access == 1 ? "w  " : fi.access == 2 ? "rw " : "   ";
        // A PSP and a drive letter mean nothing here: the column shows the
        // file descriptor, the device column says it is a file.
        out_printf("%8.8s.%3.3s %8ld %8ld  %2d %s%4d file        [drx]\n", name, ext, fi.length, fi.offset, 1,
                   acc, fi.fd);
        return out_printf("%s", "") >= 0;
    }, &header);
    return 0;
}

namespace {

// How deep each process is in sourced files: a file that sources itself would
// otherwise recurse until the process's stack runs out.  A process killed
// while sourcing leaves its row behind; the row is dropped once that
// process is gone (the stack tells a new process at the same address apart).
struct source_nesting {
    proc* owner;
    void* stack;
    int depth;
};
source_nesting source_rows[16];

bool proc_alive(const proc* p) {
    if (p == current_proc) return true;
    struct probe {
        const proc* want;
        bool found;
    } pr{p, false};
    proc_for_each([](proc* q, void* arg) {
        auto* a = static_cast<probe*>(arg);
        if (q == a->want) a->found = true;
        return !a->found;
    }, &pr);
    return pr.found;
}

int& source_depth() {
    static int overflow = 0;   // more processes sourcing at once than rows: shared
    source_nesting* free_row = nullptr;
    for (source_nesting& r : source_rows) {
        if (r.owner && (!proc_alive(r.owner) || r.owner->stack != r.stack || r.depth == 0)) r.owner = nullptr;
        if (r.owner == current_proc) return r.depth;
        if (!r.owner && !free_row) free_row = &r;
    }
    if (!free_row) return overflow;
    *free_row = {current_proc, current_proc ? current_proc->stack : nullptr, 0};
    return free_row->depth;
}

} // namespace

int cmd_source(int, char** argv, void*) {
    if (source_depth() >= SOURCE_DEPTH_MAX) {
        say("Can't source %s: files nested more than %d deep\n", argv[1], SOURCE_DEPTH_MAX);
        return 1;
    }
    char host[PATH_MAX_LEN * 4];
    if (user_path(argv[1], host, sizeof host) != 0) return 1;
    FILE* f = open_file_safe(host, "r");
    if (!f) {
        say("Can't read %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    char line[514], copy[514];
    int n = 0;
    source_depth()++;
    while (fgets(line, sizeof line, f)) {
        n++;
        memcpy(copy, line, sizeof copy);
        if (opts.verbose) out_puts(copy);
        if (cmd_parse(main_cmds, line, nullptr) != 0) {
            size_t l = strlen(copy);
            if (l && copy[l - 1] == '\n') copy[l - 1] = 0;
            say("*** file \"%s\", line %d: %s\n", argv[1], n, copy);
        }
    }
    source_depth()--;
    fclose(f);
    return 0;
}

int cmd_repeat(int argc, char** argv, void* p) {
    uint32_t interval = 55;
    if (isdigit(uint8_t(argv[1][0]))) {
        interval = uint32_t(strtoul(argv[1], nullptr, 10));
        argv++;
        argc--;
        if (argc < 2) {
            out_printf("Usage: repeat <interval> <command> [args...]\n");
            return 1;
        }
    }
    session* sp = session_create(argc > 2 ? argv[2] : nullptr, SESS_REPEAT, 1);
    if (!sp) {
        out_printf("Too many sessions\n");
        return 1;
    }
    screen_cursor_visible(0);
    while (current_session == sp) {
        // Each round overwrites the last from the top of the window.
        if (!plain_mode) out_putc('\f');
        if (subcmd_dispatch(main_cmds, argc, argv, p) != 0) break;
        session_flush();
        if (proc_sleep(interval) != 0) break;
    }
    screen_cursor_visible(1);
    session_free(sp);
    return 0;
}

int cmd_tail(int, char** argv, void*) {
    char host[PATH_MAX_LEN * 4];
    if (user_path(argv[1], host, sizeof host) != 0) return 1;
    return tail_file(host, argv[1]);
}

int tail_file(const char* host, const char* shown) {
    FILE* f = open_file_safe(host, "rb");
    if (!f) {
        say("Can't read %s: %s\n", shown, strerror(errno));
        return 1;
    }
    char buf[2000];
    long size = (fseek(f, 0, SEEK_END) == 0) ? ftell(f) : -1;
    long start = size > long(sizeof buf) ? size - long(sizeof buf) : 0;
    size_t n = 0;
    if (size < 0 || fseek(f, start, SEEK_SET) != 0 || ((n = fread(buf, 1, sizeof buf, f)) == 0 && ferror(f))) {
        say("Can't read %s: %s\n", shown, strerror(errno));
        fclose(f);
        return 1;
    }
    fclose(f);
    size_t from = 0;
    int newlines = 0;
    for (size_t i = n; i-- > 0;) {
        if (buf[i] == '\n' && ++newlines == 20) {
            from = i + 1;
            break;
        }
    }
    for (size_t i = from; i < n; i++)
        if (out_putc(uint8_t(buf[i])) < 0) return 0;
    out_puts("\n");
    return 0;
}

int cmd_taillog(int, char**, void*) {
    time_t now = time(nullptr);
    char day[16];
    strftime(day, sizeof day, "%d%b%y", localtime(&now));
    char file[PATH_MAX_LEN * 4];
    if (!path_concat(file, sizeof file, paths.LogsDir ? paths.LogsDir : "/logs", day)) {
        say("Path too long - %s\n", paths.LogsDir);
        return 1;
    }
    return tail_file(file, file);
}

int cmd_dump(int argc, char** argv, void*) {
    static uintptr_t next_addr = 0;
    if (argc < 2 || argc > 3) {
        out_printf("Usage:- dump <hex-address | .> [decimal-range] \n");
        return 1;
    }
    long range = 128;
    if (argc == 3) {
        char* end = nullptr;
        range = strtol(argv[2], &end, 10);
        if (end == argv[2] || *end || range < 1 || range > 256) {
            out_printf("Invalid dump range. Valid is 1 to 256\n");
            return 1;
        }
        range = (range + 15) / 16 * 16;
    }
    uintptr_t addr;
    if (strcmp(argv[1], ".") == 0) {
        addr = next_addr;
    } else {
        char* end = nullptr;
        unsigned long long a = strtoull(argv[1], &end, 16);
        if (*end == ':') {   // segment:offset, as a linear address
            const char* off = end + 1;
            a = a * 16 + strtoull(off, &end, 16);
        }
        if (end == argv[1] || *end) {
            out_printf("Usage:- dump <hex-address | .> [decimal-range] \n");
            return 1;
        }
        addr = uintptr_t(a);
    }
    uint8_t data[256];
    // Reading memory that is not there would end the program: ask first.
    if (platform_read_memory(addr, data, size_t(range)) != 0) {
        out_printf("Address %lx is not readable\n", (unsigned long)addr);
        return 1;
    }
    out_printf("            Main Memory Dump Of Location %p\n", reinterpret_cast<void*>(addr));
    out_printf("Addr (offset)           Hexadecimal                         Ascii\n");
    out_printf("----                    -----------                         -----\n\n");
    for (long off = 0; off < range; off += 16) {
        char line[100];
        int k = snprintf(line, sizeof line, "%04lx  ", off);
        for (int i = 0; i < 16; i++) k += snprintf(line + k, sizeof line - size_t(k), "%02x ", data[off + i]);
        line[k++] = ' ';
        for (int i = 0; i < 16; i++) {
            uint8_t c = data[off + i] & 0x7F;
            line[k++] = (c < 32 || c == 127) ? '.' : char(c);
        }
        line[k++] = '\n';
        line[k] = 0;
        if (out_puts(line) < 0) break;
    }
    next_addr = addr + uintptr_t(range);
    return 0;
}

namespace {

int send_message(int s, int argc, char** argv, int first) {
    // The message goes out as text, never through a format, so no length
    // or "%" in it can upset the stream layer.
    if (sock_puts(s, "*** Msg from SYSOP: ") < 0) return -1;
    for (int i = first; i < argc; i++) {
        if (i > first) sock_puts(s, " ");
        sock_puts(s, argv[i]);
    }
    sock_puts(s, "\n");
    return sock_flush(s);
}

} // namespace

int cmd_write(int argc, char** argv, void*) {
    int s;
    if (isdigit(uint8_t(argv[1][0]))) s = atoi(argv[1]);
    else s = services.mbox_user_socket ? services.mbox_user_socket(argv[1]) : -1;
    if (s < 0) return 0;
    send_message(s, argc, argv, 2);
    return 0;
}

int cmd_writeall(int argc, char** argv, void*) {
    int socks[64];
    int n = services.mbox_user_sockets ? services.mbox_user_sockets(socks, 64, 1) : 0;
    for (int i = 0; i < n; i++) send_message(socks[i], argc, argv, 1);
    return 0;
}

int cmd_info(int, char**, void*) {
    out_printf("ZAVO %s, compiled %s %s by %s\n\n", DRX_VERSION, __DATE__, __TIME__, "g++ " __VERSION__);
    out_printf("\nThis Configuration for: %s\n\n", "Linux");
    const char* dir = paths.CmdsHelpdir ? paths.CmdsHelpdir : "/help";
    for (const char* name : {"credits.inf", "config.inf"}) {
        char file[PATH_MAX_LEN * 4];
        FILE* f = path_concat(file, sizeof file, dir, name) ? open_file_safe(file, "r") : nullptr;
        if (!f) continue;
        char line[256];
        while (fgets(line, sizeof line, f))
            if (out_puts(line) < 0) break;
        fclose(f);
    }
    return 0;
}

int cmd_mode(int argc, char** argv, void*) {
    iface* ifp = iface_find(argv[1]);
    if (!ifp) {
        say("Interface \"%s\" unknown\n", argv[1]);
        return 1;
    }
    if (argc < 3) {
        say("%s: %s\n", ifp->name, (ifp->flags & IF_VC_MODE) ? "VC mode" : "Datagram mode");
        return 0;
    }
    switch (argv[2][0]) {
    case 'v': case 'V': case 'c': case 'C': ifp->flags |= IF_VC_MODE; return 0;
    case 'd': case 'D': ifp->flags &= ~uint32_t(IF_VC_MODE); return 0;
    default:
        say("Usage: %s [vc | datagram]\n", argv[0]);
        return 1;
    }
}

int dir_start(const char* host_pattern) {
    FILE* f = nullptr;
    char tmp[PATH_MAX_LEN * 2];
    if (platform_temp_name(tmp, sizeof tmp) != 0 || !(f = open_file_safe(tmp, "wt"))) {
        out_printf("Can't create a temporary file\n");
        return 1;
    }
    dir_list(host_pattern, 1, f);
    fclose(f);
    if (pager_wanted()) return more_start_impl(tmp, nullptr, "dir", true, "dir");
    int r = more_print(tmp, nullptr);
    remove(tmp);
    return r;
}

} // namespace drx
