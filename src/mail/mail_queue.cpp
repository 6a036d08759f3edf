// The outgoing mail queue: sequence numbers, the date text, address
// classification, alias expansion, job files and the mail log.
#include "mail/mail_queue.h"
#include <strings.h>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include "inet/ip.h"
#include "mail/mail_lock.h"
#include "mail/smtp.h"

namespace drx {

namespace fs = std::filesystem;

smtp_settings smtp_cfg;

void rcpt_free(rcpt*& list) {
    while (list) {
        rcpt* n = list->next;
        delete list;
        list = n;
    }
}

int rcpt_count(const rcpt* list) {
    int n = 0;
    for (; list; list = list->next) ++n;
    return n;
}

void rcpt_add(rcpt** list, const std::string& addr, uint8_t kind) {
    rcpt* r = new rcpt;
    r->addr = addr;
    r->kind = kind;
    r->next = *list;
    *list = r;
}

namespace {

void make_dir(const std::string& d) {
    std::error_code ec;
    fs::create_directories(d, ec);
}

// Copies the rest of `msg` to `out`; false on a write error.
bool copy_rest(FILE* msg, FILE* out) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, msg)) > 0)
        if (std::fwrite(buf, 1, n, out) != n) return false;
    return !std::ferror(msg);
}

bool name_char_ok(unsigned char c) {
    if (c >= 128) return false;
    if (std::isalnum(c)) return true;
    return std::strchr("!#$%&'()-@^_`{}~./\\", c) != nullptr && c != 0;
}

} // namespace

long seq_next() {
    // Read, increment and write back without any wait in between: no other
    // process can run meanwhile, so no lock is needed.
    std::string dir = mail_dirs_get().mqueue;
    std::string path = dir + "/sequence.seq";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        make_dir(dir);
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    long v = 0;
    char buf[32];
    ssize_t n = fd >= 0 ? ::pread(fd, buf, sizeof buf - 1, 0) : 0;
    if (n > 0) {
        buf[n] = '\0';
        if (std::sscanf(buf, "%ld", &v) != 1) v = 1;
        if (v < 1 || v > 99999) v = 1;
    }
    ++v;
    // Overwritten in place and cut to the new length only when it is
    // shorter: emptying a file and writing it again makes the file system
    // flush it at close, once per message.  A file cut short by a crash only
    // makes numbers start again low, and job_queue never reuses the number
    // of a job that is still there.
    if (fd >= 0) {
        int len = std::snprintf(buf, sizeof buf, "%ld", v);
        if (::pwrite(fd, buf, size_t(len), 0) == len && n > len) (void)::ftruncate(fd, len);
        ::close(fd);
    }
    return v;
}

std::string date_text(time_t when) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    localtime_r(&when, &tm);
    // The zone is settled once: TZ's standard name, or its daylight name
    // (after the offset digits) while daylight saving time is in effect.
    static std::string zone_std, zone_dst;
    static bool zone_known = false;
    if (!zone_known) {
        zone_known = true;
        const char* tz = std::getenv("TZ");
        if (!tz || !*tz) {
            zone_std = zone_dst = "UTC";
        } else {
            zone_std = std::string(tz).substr(0, 3);
            const char* p = tz + std::min<size_t>(3, std::strlen(tz));
            while (*p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == '+' || *p == ':')) ++p;
            zone_dst = *p ? std::string(p).substr(0, 3) : zone_std;
        }
    }
    const std::string& zone = tm.tm_isdst > 0 ? zone_dst : zone_std;
    char buf[64];
    // The whole year: "126" for 2026 (years since 1900) is no year to a
    // reader or another mail system.  The index reader takes two, three and
    // four digits, so areas written either way read back alike.
    std::snprintf(buf, sizeof buf, "%s, %.2d %s %04d %02d:%02d:%02d %.3s\n", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone.c_str());
    return buf;
}

int addr_class(std::string& addr) {
    if (addr.empty() || addr[0] == '!') return ADDR_BAD;
    size_t at = addr.rfind('@');
    if (at != std::string::npos) {
        std::string host = addr.substr(at + 1);
        std::string me = mail_hostname();
        if (!me.empty() && strcasecmp(host.c_str(), me.c_str()) == 0) {
            addr.erase(at);
        } else {
            ip_addr route = host.empty() ? 0 : mail_route(host);
            if (route == 0) {
                if (!smtp_cfg.queue_mode) return ADDR_BAD;
            } else if (is_my_addr(route) || (route >> 24) == 127) {
                addr.erase(at);
            } else {
                return ADDR_REMOTE;
            }
        }
    }
    if (smtp_cfg.queue_mode) return ADDR_LOCAL;
    size_t pct = addr.rfind('%');
    if (pct != std::string::npos) {
        addr[pct] = '@';
        std::string host = addr.substr(pct + 1);
        return !host.empty() && mail_route(host) != 0 ? ADDR_REMOTE : ADDR_BAD;
    }
    if (addr.empty()) return ADDR_BAD;
    for (unsigned char c : addr)
        if (!name_char_ok(c)) return ADDR_BAD;
    return ADDR_LOCAL;
}

void rcpt_expand(rcpt** list, const std::string& name) {
    int before = rcpt_count(*list);
    std::string alias = mail_dirs_get().alias;
    if (FILE* f = alias.empty() ? nullptr : std::fopen(alias.c_str(), "r")) {
        // Lines are read whole, however long, so a long line is never
        // mistaken for a continuation.
        std::string line;
        bool in_entry = false;
        auto add_words = [&](const std::string& text) {
            size_t p = 0;
            while (p < text.size()) {
                size_t e = text.find_first_of(" \t\r\n,#", p);
                if (e == std::string::npos) e = text.size();
                if (e > p) {
                    std::string a = text.substr(p, e - p);
                    rcpt_add(list, a, a.find('@') != std::string::npos ? RCPT_REMOTE : RCPT_LOCAL);
                }
                if (e < text.size() && text[e] == '#') break;
                p = e + 1;
            }
        };
        int c;
        bool done = false;
        while (!done) {
            line.clear();
            while ((c = std::fgetc(f)) != EOF && c != '\n') line.push_back(char(c));
            if (line.empty() && c == EOF) break;
            bool cont = !line.empty() && (line[0] == ' ' || line[0] == '\t');
            if (in_entry) {
                if (cont) {
                    add_words(line);
                    continue;
                }
                break;
            }
            if (line.empty() || line[0] == '#' || cont) continue;
            size_t e = line.find_first_of(" \t,");
            if (line.substr(0, e) == name) {
                in_entry = true;
                if (e != std::string::npos) add_words(line.substr(e + 1));
            }
            if (c == EOF) done = true;
        }
        std::fclose(f);
    }
    // No alias: the name is a mailbox of its own.  (Mailbox records of the
    // domain resolver would be asked here once it is built.)
    if (rcpt_count(*list) == before) rcpt_add(list, name, RCPT_LOCAL);
}

namespace {

// Writes message and control file of job n in `dir`; the caller holds the
// lock.  The control file is written beside and renamed, so it appears
// whole or not at all.
bool write_job(const std::string& dir, long n, FILE* msg, const std::string& ctl) {
    std::string base = dir + "/" + std::to_string(n);
    FILE* t = std::fopen((base + ".txt").c_str(), "wb");
    if (!t) return false;
    bool ok = copy_rest(msg, t);
    ok = std::fclose(t) == 0 && ok;
    if (!ok) {
        std::remove((base + ".txt").c_str());
        return false;
    }
    std::string tmp = base + ".tmp";
    FILE* w = std::fopen(tmp.c_str(), "wb");
    if (!w) return false;
    ok = std::fwrite(ctl.data(), 1, ctl.size(), w) == ctl.size();
    ok = std::fclose(w) == 0 && ok;
    if (ok) ok = std::rename(tmp.c_str(), (base + ".wrk").c_str()) == 0;
    if (!ok) std::remove(tmp.c_str());
    return ok;
}

// A fresh job number whose files do not exist yet: the sequence wraps, and
// a sequence file lost in a crash starts again low, but a job still queued
// must never be overwritten.
long fresh_job(const std::string& dir) {
    for (int tries = 0; tries < 100000; ++tries) {
        long n = seq_next();
        std::string base = dir + "/" + std::to_string(n);
        std::error_code ec;
        if (!fs::exists(base + ".txt", ec) && !fs::exists(base + ".wrk", ec)) return n;
    }
    return -1;
}

} // namespace

int job_queue(FILE* msg, const std::string& host, const rcpt* list, const std::string& sender) {
    std::string dir = mail_dirs_get().mqueue;
    make_dir(dir);
    long n = fresh_job(dir);
    if (n < 0) return 1;
    std::string job = std::to_string(n);
    lock_take(dir, job);   // a fresh number: nobody else can hold it for good
    std::string ctl = host + "\n" + sender + "\n";
    for (const rcpt* r = list; r; r = r->next) ctl += r->addr + "\n";
    bool ok = write_job(dir, n, msg, ctl);
    if (ok)
        for (const rcpt* r = list; r; r = r->next)
            maillog("queue job %s To: %s From: %s", job.c_str(), r->addr.c_str(), sender.c_str());
    lock_release(dir, job);
    return ok ? 0 : 1;
}

int rqueue_job(FILE* msg, const std::string& sender, const rcpt* list) {
    std::string dir = mail_dirs_get().rqueue;
    make_dir(dir);
    long n = -1;
    for (int tries = 0; tries < 100000 && n < 0; ++tries) {
        long k = seq_next();
        std::error_code ec;
        if (!fs::exists(dir + "/" + std::to_string(k) + ".wrk", ec) &&
            !fs::exists(dir + "/" + std::to_string(k) + ".txt", ec))
            n = k;
    }
    if (n < 0) return 1;
    std::string job = std::to_string(n);
    lock_take(dir, job);
    std::string ctl = "From: " + sender + "\n";
    for (const rcpt* r = list; r; r = r->next) ctl += "To: " + r->addr + "\n";
    bool ok = write_job(dir, n, msg, ctl);
    if (ok) maillog("rqueue job %s From: %s", job.c_str(), sender.c_str());
    lock_release(dir, job);
    return ok ? 0 : 1;
}

void maillog(const char* fmt, ...) {
    std::string path = mail_dirs_get().maillog;
    if (path.empty()) return;
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) return;
    time_t now = time(nullptr);
    char when[32];
    ctime_r(&now, when);
    when[std::strcspn(when, "\n")] = '\0';
    std::fprintf(f, "%s ", when);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fputc('\n', f);
    std::fclose(f);
}

} // namespace drx
