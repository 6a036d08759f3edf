// The "smtp" console command, "start smtp" / "stop smtp", and what the mail
// transport reads from the console's settings (paths, host name, the log).
#include <strings.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include "console/cmd.h"
#include "console/commands.h"
#include "console/general.h"
#include "console/session.h"
#include "console/startup.h"
#include "kernel/hooks.h"
#include "kernel/proc.h"
#include "kernel/services.h"
#include "mail/mail_lock.h"
#include "mail/mail_queue.h"
#include "mail/smtp.h"
#include "sockets/socket.h"

namespace drx {

namespace fs = std::filesystem;

mail_dirs mail_dirs_get() {
    auto s = [](const char* p) { return std::string(p ? p : ""); };
    return mail_dirs{s(paths.Mailqdir), s(paths.Routeqdir), s(paths.Alias), s(paths.Maillog), s(paths.Rewritefile)};
}

std::string mail_hostname() { return host_name ? host_name : ""; }

void mail_event(int sock, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_event(sock, "%s", buf);
}

void mail_console(const char* fmt, ...) {
    int out = command_session ? session_process_output(command_session) : -1;
    if (out < 0) return;
    va_list ap;
    va_start(ap, fmt);
    usvprintf(out, fmt, ap);
    va_end(ap);
    sock_flush(out);
}

namespace {

int sub_batch(int argc, char** argv, void*) { return set_bool(&smtp_cfg.batch, "Smtp batching", argc, argv); }
int sub_bidcheck(int argc, char** argv, void*) {
    return set_bool(&smtp_cfg.bidcheck, "SMTP BID Checking", argc, argv);
}
int sub_maxclients(int argc, char** argv, void*) {
    return set_int_range(&smtp_cfg.maxclients, "Max clients", argc, argv, 1, 10);
}
int sub_quiet(int argc, char** argv, void*) { return set_bool(&smtp_cfg.quiet, "Smtp quiet", argc, argv); }
int sub_reclzw(int argc, char** argv, void*) { return set_bool(&smtp_cfg.recv_lzw, "Receive LZW", argc, argv); }
int sub_sendlzw(int argc, char** argv, void*) { return set_bool(&smtp_cfg.send_lzw, "Send LZW", argc, argv); }
int sub_tdisc(int argc, char** argv, void*) { return set_long(&smtp_cfg.tdisc, "Server tdisc (sec)", argc, argv); }
int sub_trace(int argc, char** argv, void*) { return set_int(&smtp_cfg.trace, "Smtp trace", argc, argv); }
int sub_t4(int argc, char** argv, void*) { return set_long(&smtp_cfg.t4, "SMTP T4", argc, argv); }
int sub_usemx(int argc, char** argv, void*) { return set_bool(&smtp_cfg.usemx, "MX records used", argc, argv); }

int sub_gateway(int argc, char** argv, void*) {
    if (argc < 2) {
        out_printf("%s\n", smtp_gateway.empty() ? "none" : smtp_gateway.c_str());
        return 0;
    }
    if (strcasecmp(argv[1], "none") == 0) {   // as shown when none is set
        smtp_gateway.clear();
        return 0;
    }
    if (mail_host_lookup(argv[1]) == 0) {
        out_printf("Unknown host %s\n", argv[1]);
        return 1;
    }
    smtp_gateway = argv[1];
    return 0;
}

int sub_kick(int argc, char** argv, void*) {
    if (argc > 1 && mail_host_lookup(argv[1]) == 0) {
        out_printf("Unknown host %s\n", argv[1]);
        return 1;
    }
    smtp_kick(argc > 1 ? argv[1] : nullptr);
    return 0;
}

int sub_kill(int argc, char** argv, void*) {
    if (argc < 2) {
        out_printf("kill <jobnumber>\n");
        return 1;
    }
    std::string dir = mail_dirs_get().mqueue;
    std::string job = argv[1];
    // The job number names files: nothing but digits reaches a path.
    if (job.empty() || job.find_first_not_of("0123456789") != std::string::npos) {
        out_printf("Job id %s not found\n", argv[1]);
        return 1;
    }
    std::string lck = lock_path(dir, job);
    std::error_code ec;
    if (fs::exists(lck, ec)) {
        int c = wait_key("Warning, job is locked by SMTP. Remove (y/n)? ", 1);
        out_printf("\n");
        if (c != 'y') return 0;
        lock_release(dir, job);
    }
    std::string base = dir + "/" + job;
    if (std::remove((base + ".wrk").c_str()) != 0) {
        out_printf("Job id %s not found\n", argv[1]);
        return 1;
    }
    std::remove((base + ".txt").c_str());
    return 0;
}

int sub_list(int, char**, void*) {
    std::string dir = mail_dirs_get().mqueue;
    std::vector<long> jobs;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".wrk") continue;
        std::string stem = it->path().stem().string();
        char* e = nullptr;
        long n = std::strtol(stem.c_str(), &e, 10);
        if (!stem.empty() && e && *e == '\0') jobs.push_back(n);
    }
    std::sort(jobs.begin(), jobs.end());
    out_printf("S   Job   Size Date  Time  Host                 From\n");
    for (long n : jobs) {
        std::string job = std::to_string(n), base = dir + "/" + job;
        FILE* f = std::fopen((base + ".wrk").c_str(), "rb");
        if (!f) {
            out_printf("Can't open %s: %s\n", (base + ".wrk").c_str(), std::strerror(errno));
            continue;
        }
        std::string text;
        int c;
        while ((c = std::fgetc(f)) != EOF && text.size() < 65536) text.push_back(char(c));
        std::fclose(f);
        smtp_job_ctl ctl;
        smtp_job_parse(text, ctl);
        struct stat st {};
        long size = 0;
        struct tm tm {};
        if (::stat((base + ".txt").c_str(), &st) == 0) {
            size = long(st.st_size);
            localtime_r(&st.st_mtime, &tm);
        }
        bool locked = fs::exists(lock_path(dir, job), ec);
        out_printf("%c %5s %6ld %02d/%02d %02d:%02d %-20s %s\n  To:", locked ? 'L' : ' ', job.c_str(), size,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, ctl.host.c_str(), ctl.sender.c_str());
        for (const auto& r : ctl.rcpts) out_printf(" %s", r.c_str());
        out_printf("\n");
        proc_yield();
    }
    return 0;
}

int sub_mode(int argc, char** argv, void*) {
    if (argc > 1) {
        if (strcasecmp(argv[1], "queue") == 0) smtp_cfg.queue_mode = 1;
        else if (strcasecmp(argv[1], "route") == 0) smtp_cfg.queue_mode = 0;
        else {
            out_printf("Usage: smtp mode [queue | route]\n");
            return 1;
        }
    }
    out_printf("smtp mode: %s\n", smtp_cfg.queue_mode ? "queue" : "route");
    return 0;
}

int sub_timer(int argc, char** argv, void*) {
    if (argc < 2) {
        out_printf("smtp timer = %lu/%lu\n", static_cast<unsigned long>(smtp_timer_left()),
                   static_cast<unsigned long>(smtp_timer_interval));
        return 0;
    }
    smtp_timer_set(uint32_t(std::strtoul(argv[1], nullptr, 10)));
    return 0;
}

constexpr cmd_entry smtp_cmds[] = {
    {"batch", sub_batch, 0, 0, nullptr},
    {"bidcheck", sub_bidcheck, 0, 0, nullptr},
    {"gateway", sub_gateway, 0, 0, nullptr},
    {"kick", sub_kick, 0, 0, nullptr},
    {"kill", sub_kill, 0, 2, "kill <jobnumber>"},
    {"list", sub_list, 0, 0, nullptr},
    {"maxclients", sub_maxclients, 0, 0, nullptr},
    {"mode", sub_mode, 0, 0, nullptr},
    {"quiet", sub_quiet, 0, 0, nullptr},
    {"reclzw", sub_reclzw, 0, 0, nullptr},
    {"sendlzw", sub_sendlzw, 0, 0, nullptr},
    {"tdisc", sub_tdisc, 0, 0, nullptr},
    {"timer", sub_timer, 0, 0, nullptr},
    {"trace", sub_trace, 0, 0, nullptr},
    {"t4", sub_t4, 0, 0, nullptr},
    {"usemx", sub_usemx, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

uint16_t port_arg(int argc, char** argv) {
    return argc > 1 ? uint16_t(std::strtoul(argv[1], nullptr, 10)) : uint16_t(25);
}

} // namespace

int cmd_smtp(int argc, char** argv, void* p) { return subcmd_dispatch(smtp_cmds, argc, argv, p); }
int start_smtp(int argc, char** argv, void*) { return smtp_start(port_arg(argc, argv)) < 0 ? 1 : 0; }
int stop_smtp(int argc, char** argv, void*) { return smtp_stop(port_arg(argc, argv)) < 0 ? 1 : 0; }

namespace {
void forward_kick() { smtp_kick(nullptr); }
int session_count() { return smtp_sessions; }
} // namespace

void smtp_init() {
    services.mail_forward_kick = forward_kick;
    services.smtp_session_count = session_count;
    // A job lock left from before the start belongs to a runner or writer
    // that died; the job itself is whole (its control file appears whole or
    // not at all), so it is simply freed for the next run.
    if (opts.keep_locks) return;
    std::string dir = mail_dirs_get().mqueue;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto ext = it->path().extension();
        if (ext == ".lck" || ext == ".tmp") fs::remove(it->path(), ec);
    }
    // A message file without its control file was never acknowledged to
    // anyone (the writer died before finishing the job): the sender still
    // has it.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        fs::path p = it->path();
        if (p.extension() != ".txt") continue;
        fs::path w = p;
        w.replace_extension(".wrk");
        std::error_code e2;
        if (!fs::exists(w, e2)) fs::remove(p, e2);
    }
}

} // namespace drx
