// Start-up in its fixed order, the path settings (-d, -f), the start-up and
// exit command files, the command loop of "cmdintrp", the daily event log
// and the orderly shutdown.
#include "console/startup.h"
#include "mail/smtp.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "console/cmd.h"
#include "access/files.h"
#include "console/editor.h"
#include "console/general.h"
#include "console/metrics.h"
#include "console/session.h"
#include "domain/domain.h"
#include "drivers/iface.h"
#include "drivers/trace.h"
#include "ftp/ftp.h"
#include "kernel/hooks.h"
#include "mailbox/mailbox.h"
#include "kernel/services.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "mail/mail_store.h"
#include "platform/platform.h"
#include "sockets/socket.h"

namespace drx {

namespace {

// Console traces set up by the start-up file are dropped while another
// session is shown, which a newcomer would not guess: say once how to keep
// them.
void tell_where_traces_go() {
    if (!trace_session || trace_to_session) return;
    for (const iface* ifp = iface_list; ifp; ifp = ifp->next) {
        if ((ifp->trace & (IF_TRACE_IN | IF_TRACE_OUT)) && !ifp->trace_file) {
            out_printf("Traces are dropped while another session is shown; \"strace on\" keeps them (F9)\n");
            return;
        }
    }
}

} // namespace

// ---- settings and state ----

time_t start_time = 0;
time_t stop_time = 0;
int startup_done = 0;
int shutting_down = 0;
int16_t disk_logging = 1;
int16_t prompt_flag = 0;
startup_options opts;


namespace {

bool path_owned[PATH_SETTING_COUNT];   // heap copy (else the built-in default)
bool config_file_read = false;

// Path strings live for the whole run and are settled before the kernel
// heap exists, so they come from the C library.
void set_path(int i, char* value) {
    char*& slot = paths.*(path_setting_keys[i].field);
    if (path_owned[i]) free(slot);
    slot = value;
    path_owned[i] = true;
}

void convert_backslashes(char* s) {
    for (; *s; s++)
        if (*s == '\\') *s = '/';
}

void collapse_slashes(char* s) {
    char* out = s;
    for (char* in = s; *in; in++)
        if (!(*in == '/' && out > s && out[-1] == '/')) *out++ = *in;
    *out = '\0';
}

// Files are opened with names in which a ".." component is refused (no
// user may climb out of the tree that way), so a root given as "../node" is
// made absolute once here, where the name comes from the operator.
char* without_dots(const char* name) {
    bool dots = false;
    for (const char* p = name; *p;) {
        size_t n = strcspn(p, "/");
        if (n == 2 && p[0] == '.' && p[1] == '.') dots = true;
        p += n;
        if (*p) p++;
    }
    if (!dots) return strdup(name);
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(name, ec);
    if (ec) return strdup(name);
    return strdup(abs.lexically_normal().string().c_str());
}

void option_root(const char* arg) {
    if (config_file_read) {
        out_printf("-f option used, -d ignored !\n");
        return;
    }
    free(root_dir);
    char* typed = strdup(arg);
    convert_backslashes(typed);
    root_dir = without_dots(typed);
    free(typed);
    if (!*root_dir) return;
    for (int i = 0; i < PATH_SETTING_COUNT; i++) {
        const char* old = paths.*(path_setting_keys[i].field);
        size_t n = strlen(root_dir) + 1 + strlen(old) + 1;
        char* v = static_cast<char*>(malloc(n));
        snprintf(v, n, "%s/%s", root_dir, old);
        collapse_slashes(v);
        set_path(i, v);
    }
}

void option_config(const char* arg) {
    char* typed = strdup(arg);
    convert_backslashes(typed);
    char* name = without_dots(typed);
    free(typed);
    FILE* f = open_file_safe(name, "rt");
    if (!f) {
        out_printf("Cannot open %s\n", name);
        free(name);
        return;
    }
    char line[128];
    int lineno = 0;
    while (fgets(line, sizeof line, f)) {
        lineno++;
        if (line[0] == '#') continue;
        char* nl = strchr(line, '\n');
        if (nl) *nl = '\0';
        for (char* p = line; *p; p++)
            if (*p == '\t') *p = ' ';
        char* p = line;
        while (*p == ' ') p++;
        if (!*p) continue;
        char* eq = strchr(p, '=');
        if (!eq) {
            out_printf("Need '=', line %d of %s.\n", lineno, name);
            continue;
        }
        *eq = '\0';
        char* key_end = strchr(p, ' ');
        if (key_end) *key_end = '\0';
        char* value = eq + 1;
        while (*value == ' ') value++;
        char* value_end = strchr(value, ' ');
        if (value_end) *value_end = '\0';
        if (!*value) continue;
        for (int i = 0; i < PATH_SETTING_COUNT; i++)
            if (strcmp(p, path_setting_keys[i].key) == 0) {
                set_path(i, strdup(value));
                break;
            }
    }
    fclose(f);
    free(name);
    config_file_read = true;
}

// "F+B": foreground (low 4 bits) and background (low 3 bits) numbers.
void option_colour(uint8_t* attr, const char* arg) {
    const char* plus = strchr(arg, '+');
    if (!plus) return;
    int fg = atoi(arg) & 0x0f;
    int bg = atoi(plus + 1) & 0x07;
    *attr = uint8_t(bg * 16 + fg);
}

// -M [address:]port, or [v6address]:port: the metrics endpoint from the start.
void start_metrics_option(const char* arg) {
    char addr[64] = "127.0.0.1";
    const char* port = arg;
    if (arg[0] == '[') {
        const char* close = strchr(arg, ']');
        if (close && close[1] == ':' && size_t(close - arg - 1) < sizeof addr) {
            snprintf(addr, sizeof addr, "%.*s", int(close - arg - 1), arg + 1);
            port = close + 2;
        }
    } else if (const char* colon = strrchr(arg, ':')) {
        if (size_t(colon - arg) < sizeof addr) snprintf(addr, sizeof addr, "%.*s", int(colon - arg), arg);
        port = colon + 1;
    }
    char* end = nullptr;
    long p = strtol(port, &end, 10);
    char err[160];
    if (!end || *end || p < 1 || p > 65535)
        fprintf(stderr, "drx: -M wants [address:]port, not %s\n", arg);
    else if (metrics_start(addr, uint16_t(p), err, sizeof err) != 0)
        fprintf(stderr, "drx: metrics: %s\n", err);
}


void make_directories() {
    char* const* dirs[] = {&paths.LogsDir, &paths.Fdir, &paths.Spoolqdir, &paths.Mailspool,
                           &paths.Mailqdir, &paths.Routeqdir, &paths.Helpdir, &paths.Signature};
    for (char* const* d : dirs) {
        std::error_code ec;
        std::filesystem::create_directory(*d, ec);
    }
}

// One line of a command file: up to size - 1 bytes; the rest of a longer
// line is skipped and reported through *too_long.  -1 at end of file.
int read_line(FILE* f, char* buf, int size, bool* too_long) {
    int n = 0;
    int c = EOF;
    *too_long = false;
    while ((c = getc(f)) != EOF) {
        if (n < size - 1) {
            buf[n++] = char(c);
        } else {
            *too_long = true;
        }
        if (c == '\n') break;
    }
    buf[n] = '\0';
    if (n == 0 && c == EOF) return -1;
    return n;
}

bool is_comment(const char* line) {
    while (*line == ' ' || *line == '\t') line++;
    return *line == '#';
}

void print_input_line(const char* copy) {
    size_t n = strlen(copy);
    out_printf("input line: %s%s", copy, (n && copy[n - 1] == '\n') ? "" : "\n");
}

void command_loop() {
    int in = current_proc->input;
    for (;;) {
        // With "prompt" on the host name leads the prompt, so an operator
        // with several nodes sees which one he types to.
        if (prompt_flag) out_printf("%s ", host_name && *host_name ? host_name : "drx");
        if (opts.status_lines == 0) out_printf("%lu ", static_cast<unsigned long>(mem_available()));
        out_printf("zavo> ");
        if (current_proc->output >= 0) sock_flush(current_proc->output);

        pktbuf* bp = nullptr;
        int n = sock_recv_pkt(in, &bp, 0, nullptr, nullptr);
        if (n <= 0) {
            pkt_free(bp);
            // Never spin on a broken console: the prompt comes back slowly.
            proc_sleep(1000);
            continue;
        }
        char line[512];
        unsigned len = pkt_pull(&bp, line, sizeof line - 1);
        pkt_free(bp);
        line[len] = '\0';
        history_add(line, strlen(line));
        cmd_parse(main_cmds, line, previous_session);
    }
}


} // namespace

void parse_options(int argc, char** argv) {
    opt_index = 1;
    int c;
    while ((c = opt_parse(argc, argv, "s:d:r:c:f:m:u:w:x:y:z:S:M:nbvelti")) != -1) {
        switch (c) {
        case 's': break;
        case 'd': option_root(opt_arg); break;
        case 'f': option_config(opt_arg); break;
        case 'r': opts.rows = atoi(opt_arg); break;
        case 'c': opts.cols = atoi(opt_arg); break;
        case 'm': {
            int m = atoi(opt_arg);
            if (m == 2) opts.swap_mode = 4;
            else if (m == 3) opts.swap_mode = 8;
            break;
        }
        case 'u': {
            int u = atoi(opt_arg);
            opts.status_lines = u > 3 ? 3 : (u < 0 ? 0 : u);
            break;
        }
        case 'w': option_colour(&opts.attr_status12, opt_arg); break;
        case 'x': option_colour(&opts.attr_status3, opt_arg); break;
        case 'y': option_colour(&opts.attr_text, opt_arg); break;
        case 'z': option_colour(&opts.attr_input, opt_arg); break;
        case 'n': opts.no_trace = 1; break;
        case 'S': opts.console_socket = opt_arg; break;
        case 'M': opts.metrics = opt_arg; break;
        case 'b': opts.bios_video = 1; break;
        case 'v': opts.verbose = 1; break;
        case 'e': opts.wait_on_error = 1; break;
        case 'l': opts.keep_locks = 1; break;
        case 't': opts.step = 1; break;
        case 'i': opts.rebuild_indexes = 1; break;
        default: break;   // the parser has said what was wrong
        }
    }
    opts.attr_status12 |= 0x08;
    opts.attr_status3 |= 0x08;
    opts.attr_input |= 0x08;
    opts.attr_text &= uint8_t(~0x08);
    if (opt_index < argc) opts.startup_file = argv[opt_index];
    // Screens smaller than this cannot hold the status lines and a line.
    if (opts.rows < 5) opts.rows = 25;
    if (opts.cols < 20) opts.cols = 80;
}

int run_command_file(const char* name, int stepping) {
    errno = 0;
    FILE* f = open_file_safe(name, "rt");
    if (!f) {
        out_printf("Can't read %s: %s\n", name, strerror(errno ? errno : ENOENT));
        return -1;
    }
    char line[512], copy[512];
    bool too_long;
    int n;
    while ((n = read_line(f, line, sizeof line, &too_long)) >= 0) {
        memcpy(copy, line, size_t(n) + 1);
        if (opts.verbose) out_printf("%s%s", copy, (n && copy[n - 1] == '\n') ? "" : "\n");
        if (stepping > 0 && command_session) {
            int16_t mode = command_session->line_mode;
            command_session->line_mode = 0;
            int c = wait_key("Execute cmd ?", 0);
            command_session->line_mode = mode;
            if (c != 'Y' && c != 'y') continue;
        }
        if (too_long) {
            // The rest of the line would otherwise run as commands of its
            // own; a line too long to keep whole is not run at all.
            if (!is_comment(line)) print_input_line(copy);
            continue;
        }
        if (cmd_parse(main_cmds, line, nullptr) != 0) {
            print_input_line(copy);
            if (stepping >= 0 && opts.wait_on_error) wait_key(nullptr, 0);
        }
    }
    if (ferror(f)) out_printf("Can't read %s: %s\n", name, strerror(errno ? errno : EIO));
    fclose(f);
    return 0;
}

void log_file_name(char* buf, unsigned len, time_t when) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tmv;
    localtime_r(&when, &tmv);
    // Day with a leading zero (01Jan27, not " 1Jan27"), month abbreviation,
    // the last two digits of the year.
    int n = snprintf(buf, len, "%s/%02d%3.3s%02d", paths.LogsDir ? paths.LogsDir : "/logs", tmv.tm_mday,
                     months[tmv.tm_mon], (tmv.tm_year + 1900) % 100);
    if (len && (n < 0 || unsigned(n) >= len)) buf[0] = 0;   // a cut name is another file: none
}

namespace {

// The event log behind log_event: one line per event in the day's file.
void log_write(int sock, const char* text) {
    if (!disk_logging || !paths.LogsDir) return;
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char name[1024];
    log_file_name(name, sizeof name, now);
    int saved_errno = sock_errno;
    char peer_text[80] = "";
    if (sock >= 0) {
        sockaddr peer;
        int len = SOCKADDR_LEN;
        if (getpeername(sock, &peer, &len) == 0 && len > 0)
            snprintf(peer_text, sizeof peer_text, " %s", sock_peer_text(&peer));
    }
    sock_errno = saved_errno;
    FILE* f = open_file_safe(name, "at");
    if (!f) return;
    fprintf(f, "%02d:%02d:%02d %s - %s\n", tmv.tm_hour, tmv.tm_min, tmv.tm_sec, peer_text, text);
    fclose(f);
}

bool status_refresh() {
    if (opts.status_lines <= 0 || plain_mode) return false;
    status_lines_refresh();
    return true;
}

} // namespace

void system_exit(int reboot_flag) {
    run_command_file(paths.Onexit, -1);
    stop_time = time(nullptr);
    shutting_down = 1;
    tcp_reset_all();
    ax25_disconnect_all();   // DISC now; the wait below lets the answers in
    proc_yield();
    if (proc* p = proc_find_name("domain update")) proc_alert(p, 0);
    proc_sleep(3000);
    trace_close_files();
    log_event(-1, "ZAVO was stopped");
    if (plain_mode) plain_console_drain();
    platform_stop();
    fflush(stdout);
    if (reboot_flag) reboot();
    std::exit(0);
}

int drx_main(int argc, char** argv) {
    platform_save_args(argc, argv);
    start_time = time(nullptr);
    srand(unsigned(start_time));
    for (int i = 0; i < PATH_SETTING_COUNT; i++)
        paths.*(path_setting_keys[i].field) = const_cast<char*>(path_setting_keys[i].default_value);
    root_dir = strdup("/");

    parse_options(argc, argv);

    // What the kernel cannot know by itself: where events are logged, who
    // gives memory back under pressure (in this order), what refreshes the
    // status lines.
    kio.log = log_write;
    mem_on_pressure(tcp_reclaim);
    mem_on_pressure(ip_reclaim);
    mem_on_pressure(udp_reclaim);
    mem_on_pressure(socket_reclaim);
    mem_on_pressure(ax25_reclaim);
    mem_half_second = status_refresh;
    platform_release_devices = iface_detach_all;

    // Each service above the sockets fills its fields of the service hooks
    // (kernel/services.h) here, before anything can call them.
    mail_init();
    domain_init();
    smtp_init();
    mbox_init();
    ftp_init();

    ip_init();
    platform_start();
    make_directories();
    if (opts.metrics) start_metrics_option(opts.metrics);
    if (opts.console_socket) {
        char err[160];
        if (!plain_mode)
            fprintf(stderr, "drx: -S serves the console of a node without a terminal; ignored on a terminal\n");
        else if (console_socket_open(opts.console_socket, err, sizeof err) != 0)
            fprintf(stderr, "drx: %s\n", err);
    }

    proc_adopt_main("cmdintrp");

    if (!opts.no_trace) session_create(nullptr, SESS_TRACE, 0);
    command_session = session_create(nullptr, SESS_COMMAND, 0);
    previous_session = command_session;
    if (command_session) {
        cwd_init(&console_cwd);
        command_session->cwd = &console_cwd;
    }

    display_process = proc_create("display", 250, display_proc, 0, nullptr, nullptr, 0);

    out_printf("ZAVO version %s\n", DRX_VERSION);
    out_printf("drx: packet radio and TCP/IP node with a multi-user mailbox.\n");
    if (current_proc->output >= 0) sock_flush(current_proc->output);

    proc_create("killer", 1024, killer_proc, 0, nullptr, nullptr, 0);
    proc_create("timer", 1024, timer_proc, 0, nullptr, nullptr, 0);
    proc_create("network", 2048, network_proc, 0, nullptr, nullptr, 0);
    proc_create("keyboard", 512, keyboard_proc, 0, nullptr, nullptr, 0);
    proc_create("gcollect", 256, gcollect_proc, 0, nullptr, nullptr, 0);
    proc_create("terminate", 512, terminate_proc, 0, nullptr, nullptr, 0);
    proc_create("ax25 notice", 512, ax25_notice_proc, 0, nullptr, nullptr, 0);

    run_command_file(opts.startup_file ? opts.startup_file : paths.Startup, opts.step);
    tell_where_traces_go();

    log_event(-1, "ZAVO %s was started", DRX_VERSION);
    if (services.mbox_update_indexes) services.mbox_update_indexes(opts.rebuild_indexes);
    if (!opts.keep_locks) mail_remove_stale_locks();
    startup_done = 1;
    proc_sleep(1000);
    if (command_session) command_session->flow_mode = 1;
    command_loop();
    return 0;
}

} // namespace drx
