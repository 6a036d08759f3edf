// Delivery of a message to its recipients: local names are appended to
// their areas, other hosts get queue jobs, and failure notices and return
// receipts are composed here.
#include <strings.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include "mail/mail_lock.h"
#include "mail/mail_queue.h"
#include "mail/mail_store.h"
#include "mail/smtp.h"

namespace drx {

namespace fs = std::filesystem;

namespace {

// One line with its newline (none at end of file); false at end of file.
bool read_line(FILE* f, std::string& line) {
    line.clear();
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        line.push_back(char(c));
        if (c == '\n') break;
    }
    return !line.empty();
}

bool starts_with_nocase(const std::string& s, const char* prefix) {
    size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

std::string now_text() {
    time_t now = time(nullptr);
    char buf[32];
    ctime_r(&now, buf);
    return buf;
}

// True when the area file ends with the message's text after its "From "
// line, itself right after the start of a "From " line.  One read of the
// file's end (more only for a very long "From " line): this runs for every
// message delivered.
bool text_already_last(const std::string& path, const std::string& text) {
    size_t nl = text.find('\n');
    if (nl == std::string::npos || text.find("Message-Id: ") == std::string::npos) return false;
    std::string_view rest = std::string_view(text).substr(nl + 1);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool same = false;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > off_t(rest.size())) {
        off_t size = st.st_size, want = off_t(rest.size());
        for (off_t extra = 512;; extra *= 4) {
            off_t from = std::max<off_t>(0, size - want - extra);
            std::string tail(size_t(size - from), '\0');
            if (::pread(fd, tail.data(), tail.size(), from) != ssize_t(tail.size())) break;
            std::string_view t(tail);
            if (t.substr(t.size() - rest.size()) != rest) break;
            // The line before the text must be this message's own "From " line.
            std::string_view before = t.substr(0, t.size() - rest.size());
            if (before.empty() || before.back() != '\n') break;
            size_t start = before.rfind('\n', before.size() - 2);
            if (start == std::string_view::npos && from > 0) continue;   // a longer line: read more
            std::string_view line = before.substr(start == std::string_view::npos ? 0 : start + 1);
            same = line.substr(0, 5) == "From ";
            break;
        }
    }
    ::close(fd);
    return same;
}

} // namespace

int deliver_local(FILE* msg, const std::string& sender, const std::string& addr, int copy) {
    spool_config cfg = mail_spool();
    std::string area = area_normalise(addr.substr(0, addr.find('@')));
    if (area.empty()) return LOCAL_FAILED;
    // Each level of a hierarchical name is a directory; the lock lives
    // beside the area, so the levels must exist before it can be taken
    // (made when the lock cannot be created for want of them).
    if (area_lock(cfg, area) != 0) {
        if (errno != ENOENT) return LOCAL_BUSY;
        std::error_code ec;
        fs::create_directories(fs::path(cfg.mailspool + "/" + area).parent_path(), ec);
        if (area_lock(cfg, area) != 0) return LOCAL_BUSY;
    }

    std::rewind(msg);
    std::string text = "From " + sender + " " + now_text();
    std::string line, receipt_to, me = mail_hostname();
    bool more = read_line(msg, line);
    if (more && starts_with_nocase(line, "Received: ")) {
        // The trace header and its continuation line (message number, time).
        text += line;
        more = read_line(msg, line);
        if (more && (line[0] == ' ' || line[0] == '\t')) {
            text += line;
            more = read_line(msg, line);
        }
    }
    int to_cc = 0;
    bool blank = false;
    for (; more; more = read_line(msg, line)) {
        if (line == "\n" || line == "\r\n") {
            blank = true;
            break;
        }
        if (copy > 0 && starts_with_nocase(line, "Message-Id: ") && !me.empty() &&
            strcasestr(line.c_str(), me.c_str())) {
            line = "Message-Id: <" + std::to_string(seq_next()) + "@" + me + ">\n";
        }
        if (starts_with_nocase(line, "To: ") || starts_with_nocase(line, "Cc: ")) ++to_cc;
        if (starts_with_nocase(line, "Return-Receipt-To: ")) {
            if (auto a = address_extract(line.substr(0, line.find('\n')))) receipt_to = *a;
        }
        text += line;
    }
    if (blank) {
        if (to_cc == 0) text += "Apparently-To: " + addr + "\n";
        text += "\n";
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, msg)) > 0) text.append(buf, n);
        if (!text.empty() && text.back() != '\n') text += "\n";
        text += "\n";
    }
    // A runner killed after the append but before it removed the job
    // delivers the job again after the restart: the same text (all but its
    // "From " line, which carries the time) already ending the area means it
    // is there, and it is not stored twice.
    // Found under the lock, once for the whole delivery.
    area_files files = area_locate(cfg, area);
    if (copy == 0 && text_already_last(files.txt, text)) {
        area_unlock(cfg, area);
        maillog("deliver: To: %s From: %s (already there)", addr.c_str(), sender.c_str());
        return LOCAL_OK;
    }
    bool pub = area_is_public(cfg, area);
    int rc = area_append_files(cfg, area, files, pub, text, mail_build_options());
    if (rc == 0 && pub) {
        if (FILE* f = std::fopen(files.inf.c_str(), "w")) std::fclose(f);
    }
    area_unlock(cfg, area);
    if (rc != 0) return LOCAL_FAILED;
    maillog("deliver: To: %s From: %s", addr.c_str(), sender.c_str());
    if (smtp_cfg.trace) {
        mail_console("New mail for %s from <%s>%c\n", addr.c_str(), sender.c_str(), smtp_cfg.quiet ? ' ' : 7);
        if (!receipt_to.empty()) notice_send(msg, receipt_to, {}, false);
    }
    return LOCAL_OK;
}

int deliver(FILE* msg, const std::string& sender, rcpt* list) {
    if (smtp_cfg.queue_mode) {
        std::rewind(msg);
        return rqueue_job(msg, sender, list);
    }
    std::string me = mail_hostname();
    int result = 0;
    // Remote recipients: one job per destination host.
    for (rcpt* r = list; r; r = r->next) {
        if (r->kind != RCPT_REMOTE) continue;
        size_t at = r->addr.rfind('@');
        std::string host = at == std::string::npos ? me : r->addr.substr(at + 1);
        rcpt* group = nullptr;
        for (rcpt* q = r; q; q = q->next) {
            if (q->kind != RCPT_REMOTE) continue;
            size_t qa = q->addr.rfind('@');
            std::string qh = qa == std::string::npos ? me : q->addr.substr(qa + 1);
            if (strcasecmp(qh.c_str(), host.c_str()) != 0) continue;
            rcpt_add(&group, q->addr, RCPT_REMOTE);
            q->kind = RCPT_DONE;
        }
        std::rewind(msg);
        if (job_queue(msg, host, group, sender) != 0) result = 1;
        rcpt_free(group);
    }
    int copy = 0;
    for (rcpt* r = list; r; r = r->next) {
        if (r->kind != RCPT_LOCAL) continue;
        int rc = deliver_local(msg, sender, r->addr, copy++);
        if (rc == LOCAL_BUSY) {
            // Someone holds the area (a mailbox session, a rebuild): the
            // runner tries again later.
            rcpt one{nullptr, r->addr, RCPT_LOCAL};
            std::rewind(msg);
            if (job_queue(msg, me, &one, sender) != 0) return 1;
        } else if (rc != LOCAL_OK) {
            return 1;
        }
        r->kind = RCPT_DONE;
    }
    return result;
}

int deliver_one(FILE* msg, const std::string& sender, const std::string& addr) {
    std::string a = addr;
    int k = addr_class(a);
    if (k == ADDR_BAD) return 1;
    rcpt* list = nullptr;
    if (k == ADDR_LOCAL) rcpt_expand(&list, a);
    else rcpt_add(&list, a, RCPT_REMOTE);
    int rc = deliver(msg, sender, list);
    rcpt_free(list);
    return rc;
}

int notice_send(FILE* msg, const std::string& to, const std::vector<std::string>& transcript, bool failed) {
    std::string addr = to;
    std::string line;
    if (addr.empty() || failed) {
        std::rewind(msg);
        while (read_line(msg, line) && line != "\n" && line != "\r\n") {
            if (starts_with_nocase(line, "Errors-To: ")) {
                if (auto a = address_extract(line.substr(0, line.find('\n')))) addr = *a;
                break;
            }
        }
    }
    if (addr.empty()) return -1;
    FILE* t = std::tmpfile();
    if (!t) return -1;
    std::string me = mail_hostname();
    std::fprintf(t, "Date: %s", date_text(time(nullptr)).c_str());
    std::fprintf(t, "Message-Id: <%ld@%s>\n", seq_next(), me.c_str());
    std::fprintf(t, "From: MAILER-DAEMON@%s (Mail Delivery Subsystem)\n", me.c_str());
    std::fprintf(t, "To: %s\n", addr.c_str());
    std::fprintf(t, "Subject: %s\n\n", failed ? "Failed mail" : "Return receipt");
    if (failed) {
        std::fputs("  ===== transcript follows =====\n\n", t);
        for (const auto& l : transcript) std::fprintf(t, "%s\n", l.c_str());
        std::fputs("\n", t);
    }
    std::fprintf(t, "  ===== %s follows ====\n", failed ? "Unsent message" : "Message header");
    std::rewind(msg);
    bool blank = false;
    while (read_line(msg, line)) {
        if (line == "\n" || line == "\r\n") {
            blank = true;
            break;
        }
        std::fputs(line.c_str(), t);
    }
    if (failed && blank) {
        std::fputs("\n", t);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, msg)) > 0) std::fwrite(buf, 1, n, t);
    }
    std::fflush(t);
    std::rewind(t);
    int rc = deliver_one(t, "", addr);
    std::fclose(t);
    return rc == 0 ? 0 : -1;
}

} // namespace drx
