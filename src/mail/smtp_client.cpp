// The queue runner and the SMTP client.  The runner groups the queued jobs
// by the address they go to and starts one client per address; each client
// sends its jobs over one connection.  Every job stays locked from the scan
// until its client is done with it, so two runners never send the same job.
#include <strings.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include "inet/ip.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/services.h"
#include "kernel/timer.h"
#include "mail/mail_lock.h"
#include "mail/mail_queue.h"
#include "mail/smtp.h"
#include "sockets/lzw.h"
#include "sockets/socket.h"

namespace drx {

namespace fs = std::filesystem;

std::string smtp_gateway;
uint32_t smtp_timer_interval = 0;

namespace {

constexpr int CLIENT_TABLE = 10;
constexpr size_t REPLY_LINE_MAX = 512;
// A peer that stops answering must not hold its jobs for ever.
constexpr uint32_t REPLY_WAIT_MS = 180000;

struct smtp_cjob {
    std::string name;                   // held locked while listed here
    std::string sender;
    std::vector<std::string> rcpts;
};

struct smtp_client {
    ip_addr addr = 0;
    std::string dest;                   // the destination as the jobs name it
    bool busy = false;
    std::vector<smtp_cjob> jobs;
    std::string txt, wrk;
    FILE* msg = nullptr;
    std::string last_cmd;
    std::vector<std::string> transcript;
};

smtp_client* clients[CLIENT_TABLE];
bool runner_busy = false;
bool kicked_again = false;
timer queue_timer;

std::string queue_dir() { return mail_dirs_get().mqueue; }



void trace(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void trace(int level, const char* fmt, ...) {
    if (smtp_cfg.trace < level) return;
    char buf[600];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    mail_console("%s", buf);
}

void alarm_fired(void* arg) { proc_alert(static_cast<proc*>(arg), ALERT_ALARM); }
void arm_ms(uint32_t ms) {
    proc* me = current_proc;
    if (!me || ms == 0) return;
    timer_stop(&me->alarm);
    me->alarm.handler = alarm_fired;
    me->alarm.arg = me;
    timer_set(&me->alarm, ms);
    timer_start(&me->alarm);
}
void disarm() {
    if (current_proc) timer_stop(&current_proc->alarm);
}

void send_cmd(smtp_client& c, int s, const std::string& cmd) {
    c.last_cmd = cmd;
    trace(2, "smtp sent: %s", cmd.c_str());
    sock_puts(s, cmd.c_str());
}

// One reply, every line of it; the code of the last line, -1 when the
// connection ended or the peer stayed silent.  Replies of 500 and above go
// into the transcript with the command that drew them.
int get_reply(smtp_client& c, int s) {
    sock_flush(s);
    for (;;) {
        std::string line;
        char buf[257];
        bool eol = false;
        while (!eol) {
            arm_ms(REPLY_WAIT_MS);
            int n = sock_gets(s, buf, sizeof buf);
            disarm();
            if (n <= 0) return -1;
            eol = buf[n - 1] == '\n';
            if (line.size() < REPLY_LINE_MAX) line.append(buf, size_t(n));
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        trace(2, "smtpcli recv: %s\n", line.c_str());
        bool last = true;
        int code = smtp_reply_code(line, &last);
        if (code < 0) return -1;
        if (code >= 500) {
            if (c.transcript.empty()) c.transcript.push_back("While talking to " + c.dest + ":");
            std::string cmd = c.last_cmd;
            while (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
            c.transcript.push_back(">>> " + cmd);
            c.transcript.push_back("<<< " + line);
        }
        if (last) return code;
    }
}

void job_release(const smtp_cjob& j) { lock_release(queue_dir(), j.name); }

void job_remove(const std::string& name) {
    std::string base = queue_dir() + "/" + name;
    std::remove((base + ".wrk").c_str());
    std::remove((base + ".txt").c_str());
}

// Rewrites a job's control file with the recipients still to be served.
bool job_rewrite(const std::string& name, const std::string& host, const std::string& sender,
                 const std::vector<std::string>& rcpts) {
    smtp_job_ctl ctl{host, sender, rcpts};
    std::string text = smtp_job_format(ctl);
    std::string base = queue_dir() + "/" + name;
    std::string tmp = base + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (ok) ok = std::rename(tmp.c_str(), (base + ".wrk").c_str()) == 0;
    return ok;
}

// Returns a job to its sender with the transcript; a message without a
// sender (a notice itself) is not answered, so notices never loop.
void job_return(smtp_client& c, const smtp_cjob& j) {
    if (c.msg && !j.sender.empty()) notice_send(c.msg, j.sender, c.transcript, true);
    trace(6, "smtp job %s returned to sender\n", j.name.c_str());
}

// Sends the message with dot-stuffing; false when the connection broke.
bool send_body(int s, FILE* msg) {
    std::rewind(msg);
    std::string line;
    bool last_nl = true;
    int c;
    for (;;) {
        line.clear();
        while ((c = std::fgetc(msg)) != EOF) {
            if (c == '\n') break;
            line.push_back(char(c));
        }
        if (line.empty() && c == EOF) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '.') sock_putc(s, '.');
        sock_puts(s, line.c_str());
        // A NUL inside the line would end sock_puts early: send the rest.
        for (size_t p = std::strlen(line.c_str()); p < line.size(); p += std::strlen(line.c_str() + p + 1) + 1) {
            sock_putc(s, 0);
            sock_puts(s, line.c_str() + p + 1);
        }
        last_nl = c == '\n';
        if (last_nl) sock_putc(s, '\n');
        if (c == EOF) break;
    }
    if (sock_puts(s, last_nl ? ".\n" : "\n.\n") < 0) return false;
    return true;
}

// Destination of a job that is this host itself: delivered here, without
// a connection.  Busy areas keep their recipients in the job for later.
void local_job(const std::string& name, const smtp_job_ctl& ctl) {
    std::string base = queue_dir() + "/" + name;
    FILE* msg = std::fopen((base + ".txt").c_str(), "rb");
    if (!msg) return;
    std::vector<std::string> left;
    int copy = 0;
    for (const auto& r : ctl.rcpts) {
        std::string a = r;
        int k = addr_class(a);
        int rc = LOCAL_FAILED;
        if (k == ADDR_LOCAL) {
            rc = deliver_local(msg, ctl.sender, a, copy++);
        } else if (k == ADDR_REMOTE) {
            std::rewind(msg);
            rcpt one{nullptr, a, RCPT_REMOTE};
            size_t at = a.rfind('@');
            rc = job_queue(msg, a.substr(at + 1), &one, ctl.sender) == 0 ? LOCAL_OK : LOCAL_BUSY;
        }
        if (rc == LOCAL_BUSY) {
            left.push_back(r);
        } else if (rc == LOCAL_FAILED && !ctl.sender.empty()) {
            std::vector<std::string> t{"While delivering to " + r + ":", "<<< 550 <" + r + "> address unknown"};
            notice_send(msg, ctl.sender, t, true);
        }
    }
    std::fclose(msg);
    if (left.empty()) job_remove(name);
    else if (left.size() != ctl.rcpts.size()) job_rewrite(name, ctl.host, ctl.sender, left);
}

void client_free(smtp_client* c) {
    for (int i = 0; i < CLIENT_TABLE; ++i)
        if (clients[i] == c) clients[i] = nullptr;
    for (const auto& j : c->jobs) job_release(j);
    delete c;
}

int try_connect(ip_addr addr) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in sa{};
    sa.family = AF_INET;
    sa.port = 25;
    sa.addr = addr;
    arm_ms(uint32_t(smtp_cfg.t4) * 1000u);
    int rc = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    disarm();
    if (rc != 0) {
        sock_close(s);
        return -1;
    }
    return s;
}

void smtp_send(int, void* p1, void*) {
    smtp_client& c = *static_cast<smtp_client*>(p1);
    trace(6, "smtp daemon entered, target = %s\n", inet_ntoa(c.addr));
    trace(2, "SMTP client Trying...\n");
    int s = try_connect(c.addr);
    if (s < 0 && smtp_cfg.t4 != 0 && !smtp_gateway.empty()) {
        ip_addr gw = mail_host_lookup(smtp_gateway.c_str());
        if (gw != 0 && gw != c.addr) {
            trace(2, "SMTP client Trying gateway...\n");
            s = try_connect(gw);
        }
    }
    size_t current = 0;
    bool cur_open = false;
    if (s < 0) {
        trace(2, "Connect failed: %s\n", "no connection");
        mail_event(-1, "SMTP %s Connect failed: %s", c.dest.c_str(), "no connection");
        goto done;
    }
    trace(2, "Connected\n");
    sock_set_mode(s, 1);
    sock_set_flush(s, -1);
    {
        bool batch = smtp_cfg.batch;
        if (get_reply(c, s) / 100 != 2) goto quit;
        c.transcript.clear();
        if (smtp_cfg.send_lzw) {
            char cmd[40];
            std::snprintf(cmd, sizeof cmd, "XLZW %d %d\n", lzw_default_bits, lzw_default_mode);
            send_cmd(c, s, cmd);
            sock_flush(s);
            std::string line;
            char buf[257];
            arm_ms(REPLY_WAIT_MS);
            int n = sock_gets(s, buf, sizeof buf);
            disarm();
            if (n <= 0) goto quit;
            trace(2, "smtpcli recv: %s", buf);
            int code = 0, bits = 0, mode = 0;
            int got = std::sscanf(buf, "%d %d %d", &code, &bits, &mode);
            // A multi-line refusal: read the rest of it.
            while (n >= 4 && buf[3] == '-') {
                arm_ms(REPLY_WAIT_MS);
                n = sock_gets(s, buf, sizeof buf);
                disarm();
                if (n <= 0) goto quit;
                got = std::sscanf(buf, "%d %d %d", &code, &bits, &mode);
            }
            if (got >= 1 && code / 100 == 2) {
                if (got < 3 || bits != lzw_default_bits || mode != lzw_default_mode) {
                    bits = 9;
                    mode = 0;
                }
                lzw_init(s, bits, mode);
                batch = true;
            }
            c.transcript.clear();
        }
        send_cmd(c, s, "HELO " + mail_hostname() + "\n");
        bool helo_pending = batch;
        if (!batch && get_reply(c, s) / 100 != 2) goto quit;
        c.transcript.clear();
        for (current = 0; current < c.jobs.size(); ++current) {
            smtp_cjob& j = c.jobs[current];
            trace(6, "sending job %s\n", j.name.c_str());
            c.txt = queue_dir() + "/" + j.name + ".txt";
            c.wrk = queue_dir() + "/" + j.name + ".wrk";
            c.transcript.clear();
            c.msg = std::fopen(c.txt.c_str(), "rb");
            if (!c.msg) continue;
            cur_open = true;
            std::vector<std::string> temp_failed;
            bool any_ok = false;
            send_cmd(c, s, "MAIL FROM:<" + j.sender + ">\n");
            if (!batch && get_reply(c, s) >= 400) goto quit;
            std::vector<std::string> sent;
            for (const auto& r : j.rcpts) {
                send_cmd(c, s, "RCPT TO:<" + r + ">\n");
                if (!batch) {
                    int code = get_reply(c, s);
                    if (code < 0) goto quit;
                    if (code < 400) any_ok = true;
                    else if (code < 500) temp_failed.push_back(r);
                } else {
                    sent.push_back(r);
                }
            }
            send_cmd(c, s, "DATA\n");
            int dcode;
            if (batch) {
                if (helo_pending) {
                    helo_pending = false;
                    std::string keep = c.last_cmd;
                    c.last_cmd = "HELO " + mail_hostname();
                    int h = get_reply(c, s);
                    c.last_cmd = keep;
                    if (h < 0) goto quit;
                }
                c.last_cmd = "MAIL FROM:<" + j.sender + ">";
                if (get_reply(c, s) >= 400) goto quit;
                for (const auto& r : sent) {
                    c.last_cmd = "RCPT TO:<" + r + ">";
                    int code = get_reply(c, s);
                    if (code < 0) goto quit;
                    if (code < 400) any_ok = true;
                    else if (code < 500) temp_failed.push_back(r);
                }
                c.last_cmd = "DATA";
                dcode = get_reply(c, s);
                if (dcode == 354 && !any_ok) {
                    sock_puts(s, ".\n");
                    get_reply(c, s);
                    goto quit;
                }
            } else {
                dcode = get_reply(c, s);
            }
            if (dcode != 354) goto quit;
            if (!send_body(s, c.msg)) goto quit;
            c.last_cmd = ".";
            int code = get_reply(c, s);
            if (code < 0 || (code >= 400 && code < 500)) {
                // Cut off or deferred: the job stays as it is for the next run.
                c.transcript.clear();
                if (code < 0) goto quit;
            } else {
                if (!c.transcript.empty()) job_return(c, j);
                if (!temp_failed.empty() && code < 400) {
                    // Deferred recipients keep the job for the next run.
                    smtp_job_ctl ctl;
                    std::string text;
                    if (FILE* w = std::fopen(c.wrk.c_str(), "rb")) {
                        int ch;
                        while ((ch = std::fgetc(w)) != EOF) text.push_back(char(ch));
                        std::fclose(w);
                    }
                    smtp_job_parse(text, ctl);
                    job_rewrite(j.name, ctl.host, j.sender, temp_failed);
                } else {
                    job_remove(j.name);
                }
                mail_event(-1, "SMTP sent job %s To: %s %s From: %s", j.name.c_str(), c.dest.c_str(),
                           j.rcpts.empty() ? "" : j.rcpts.front().c_str(), j.sender.c_str());
                maillog("SMTP sent job %s To: %s %s From: %s", j.name.c_str(), c.dest.c_str(),
                        j.rcpts.empty() ? "" : j.rcpts.front().c_str(), j.sender.c_str());
                c.transcript.clear();
            }
            std::fclose(c.msg);
            c.msg = nullptr;
            cur_open = false;
            job_release(j);
            j.name.clear();
        }
    }
quit:
    send_cmd(c, s, "QUIT\n");
    sock_flush(s);
    if (cur_open && current < c.jobs.size() && !c.transcript.empty()) {
        smtp_cjob& j = c.jobs[current];
        job_return(c, j);
        job_remove(j.name);
    }
    sock_close(s);
done:
    if (c.msg) std::fclose(c.msg);
    c.msg = nullptr;
    // Jobs already finished have no name any more; the rest are unlocked.
    c.jobs.erase(std::remove_if(c.jobs.begin(), c.jobs.end(), [](const smtp_cjob& j) { return j.name.empty(); }),
                 c.jobs.end());
    client_free(&c);
}

smtp_client* client_for(ip_addr a, bool& full) {
    full = false;
    int used = 0;
    for (auto* c : clients)
        if (c) {
            if (c->addr == a) return c;
            ++used;
        }
    if (used >= std::min(int(smtp_cfg.maxclients), CLIENT_TABLE)) {
        full = true;
        return nullptr;
    }
    for (auto*& c : clients)
        if (!c) {
            c = new smtp_client;
            c->addr = a;
            return c;
        }
    full = true;
    return nullptr;
}

bool read_file(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < 1000000) out.append(buf, n);
    std::fclose(f);
    return true;
}

void queue_scan(ip_addr target) {
    std::string dir = queue_dir();
    std::vector<long> jobs;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".wrk") continue;
        std::string stem = p.stem().string();
        char* e = nullptr;
        long n = std::strtol(stem.c_str(), &e, 10);
        if (e && *e == '\0' && !stem.empty()) jobs.push_back(n);
    }
    std::sort(jobs.begin(), jobs.end());
    std::string me = mail_hostname();
    for (long n : jobs) {
        std::string name = std::to_string(n);
        if (lock_take(dir, name) != 0) continue;
        std::string text;
        smtp_job_ctl ctl;
        if (!read_file(dir + "/" + name + ".wrk", text) || !smtp_job_parse(text, ctl)) {
            lock_release(dir, name);
            continue;
        }
        if (!me.empty() && strcasecmp(ctl.host.c_str(), me.c_str()) == 0) {
            if (target == 0) local_job(name, ctl);
            lock_release(dir, name);
            proc_yield();
            continue;
        }
        trace(7, "Route lookup for = %s\n", ctl.host.c_str());
        ip_addr route = mail_route(ctl.host);
        if (route == 0) {
            mail_console("** smtp: Unknown address %s\n", ctl.host.c_str());
            lock_release(dir, name);
            continue;
        }
        if (is_my_addr(route) || (route >> 24) == 127) {
            if (target == 0) local_job(name, ctl);
            lock_release(dir, name);
            continue;
        }
        if (target != 0 && route != target) {
            lock_release(dir, name);
            continue;
        }
        bool full = false;
        smtp_client* c = client_for(route, full);
        if (!c) {
            trace(2, "smtp daemon: too many processes\n");
            lock_release(dir, name);
            break;
        }
        if (c->busy) {
            lock_release(dir, name);
            continue;
        }
        if (c->dest.empty()) c->dest = ctl.host;
        trace(3, "queue job %s From: %s To:", name.c_str(), ctl.sender.c_str());
        for (const auto& r : ctl.rcpts) trace(3, " %s", r.c_str());
        trace(3, "\n");
        c->jobs.push_back(smtp_cjob{name, ctl.sender, ctl.rcpts});
    }
    for (auto* c : clients) {
        if (!c || c->busy) continue;
        if (c->jobs.empty()) {
            client_free(c);
            continue;
        }
        c->busy = true;
        if (!proc_create("smtp_send", 2048, smtp_send, 0, c, nullptr, 0)) {
            c->busy = false;
            client_free(c);
        }
    }
}

void smtp_fwd(int, void* p1, void*) {
    ip_addr target = ip_addr(reinterpret_cast<uintptr_t>(p1));
    int rounds = 0;
    do {
        kicked_again = false;
        if (mem_available() >= uint32_t(mem_threshold > 0 ? mem_threshold : 0)) queue_scan(target);
        target = 0;
    } while (kicked_again && ++rounds < 3);
    if (smtp_timer_interval > 0) {
        timer_set(&queue_timer, smtp_timer_interval * 1000u);
        timer_start(&queue_timer);
    }
    runner_busy = false;
}

void timer_kick(void*) { smtp_kick(nullptr); }

} // namespace

ip_addr mail_host_lookup(const char* name) {
    // The domain resolver once it is built; until then numeric addresses
    // and the few names the node knows by itself.
    if (services.resolve) return services.resolve(name);
    return resolve(name);
}

int smtp_reply_code(std::string_view line, bool* last) {
    if (last) *last = true;
    if (line.size() < 3) return -1;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return -1;
    if (last) *last = !(line.size() >= 4 && line[3] == '-');
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool smtp_job_parse(std::string_view text, smtp_job_ctl& out) {
    out = {};
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string_view::npos) e = text.size();
        std::string l(text.substr(p, e - p));
        while (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
        p = e + 1;
    }
    if (lines.size() < 2 || lines[0].empty()) return false;
    out.host = lines[0];
    out.sender = lines[1];
    for (size_t i = 2; i < lines.size(); ++i)
        if (!lines[i].empty()) out.rcpts.push_back(lines[i]);
    return !out.rcpts.empty();
}

std::string smtp_job_format(const smtp_job_ctl& job) {
    std::string t = job.host + "\n" + job.sender + "\n";
    for (const auto& r : job.rcpts) t += r + "\n";
    return t;
}

ip_addr mail_route(const std::string& host) {
    // With MX lookups on, the domain's preferred reachable exchanger; else,
    // or when it has none, the host's own address; else the gateway.
    trace(7, "Route lookup for = %s\n", host.c_str());
    ip_addr a = 0;
    if (smtp_cfg.usemx && services.resolve_mail_hosts) {
        a = services.resolve_mail_hosts(host.c_str());
        trace(7, "MX lookup returned = %s\n", inet_ntoa(a));
    }
    if (a == 0) {
        a = mail_host_lookup(host.c_str());
        trace(7, "Address resolver returned = %s\n", inet_ntoa(a));
    }
    if (a == 0 && !smtp_gateway.empty()) a = mail_host_lookup(smtp_gateway.c_str());
    trace(7, "Mailroute returned = %s\n", inet_ntoa(a));
    return a;
}

void smtp_kick(const char* target) {
    ip_addr t = 0;
    if (target && *target) t = mail_host_lookup(target);
    if (runner_busy) {
        kicked_again = true;
        return;
    }
    runner_busy = true;
    queue_timer.handler = timer_kick;
    if (!proc_create("smtp_fwd", 2048, smtp_fwd, 0, reinterpret_cast<void*>(uintptr_t(t)), nullptr, 0))
        runner_busy = false;
}

void smtp_timer_set(uint32_t secs) {
    smtp_timer_interval = secs;
    timer_stop(&queue_timer);
    queue_timer.handler = timer_kick;
    queue_timer.arg = nullptr;
    if (secs > 0) {
        timer_set(&queue_timer, secs * 1000u);
        timer_start(&queue_timer);
    }
}

uint32_t smtp_timer_left() { return timer_remaining(&queue_timer) / 1000u; }

} // namespace drx
