// Choosing an area and entering messages.  A finished message is never
// written into an area here: it goes to the mail queue as one job, and the
// queue runner delivers it, so an area only ever sees whole messages under
// its lock.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include "console/general.h"
#include "access/paths.h"
#include "kernel/output.h"
#include "kernel/services.h"
#include "kernel/proc.h"
#include "mail/mail_lock.h"
#include "mail/mail_queue.h"
#include "mail/mail_store.h"
#include "mail/rewrite.h"
#include "mailbox/mailbox.h"
#include "sockets/socket.h"

namespace drx {

namespace {

mbox_state* M(void* p) { return static_cast<mbox_state*>(p); }

std::string join_args(int argc, char** argv, int from) {
    std::string s;
    for (int i = from; i < argc; ++i) {
        if (i > from) s += ' ';
        s += argv[i];
    }
    return s;
}

void clear_entry(mbox_state* m) {
    m->to.clear();
    m->orig_to.clear();
    m->from_addr.clear();
    m->bid.clear();
    m->subject.clear();
    m->keep_date.clear();
    if (m->msg_file) fclose(m->msg_file);
    m->msg_file = nullptr;
}

// Ends a message that will not be sent: the temporary file goes with it.
int abandon(mbox_state* m, int result) {
    clear_entry(m);
    return result;
}

bool first_word_is(const char* line, const char* word) {
    size_t n = strcspn(line, " \t\r\n");
    return n == strlen(word) && strncasecmp(line, word, n) == 0;
}

std::string names_full_name(const char* user) {
    if (!paths.Pdbase) return "";
    FILE* f = fopen(paths.Pdbase, "r");
    if (!f) return "";
    char buf[256];
    std::string out;
    while (fgets(buf, sizeof buf, f)) {
        if (buf[0] == '#' || !first_word_is(buf, user)) continue;
        char* p = buf + strcspn(buf, " \t\r\n");
        while (*p == ' ' || *p == '\t') p++;
        size_t n = strcspn(p, "\r\n");
        if (n == 0) continue;
        out.assign(p, n);
        break;
    }
    fclose(f);
    return out;
}

int send_header(mbox_state* m, const std::vector<std::string>& cc, const std::string& extra) {
    FILE* f = m->msg_file;
    const char* host = mbox_host();
    std::string date = m->keep_date.empty() ? date_text(time(nullptr)) : m->keep_date;
    if (date.empty() || date.back() != '\n') date += '\n';
    fprintf(f, "%s%s", header_table[H_DATE], date.c_str());
    if (!m->bid.empty())
        fprintf(f, "%s<%s@%s.bbs>\n", header_table[H_MSGID], m->bid.c_str(), m->name);
    else
        fprintf(f, "%s<%ld@%s>\n", header_table[H_MSGID], seq_next(), host);
    if (!m->from_addr.empty()) {
        fprintf(f, "%s%s%%%s.bbs@%s\n", header_table[H_FROM], m->from_addr.c_str(), m->name, host);
    } else {
        std::string full = names_full_name(m->name);
        if (!full.empty())
            fprintf(f, "%s%s <%s@%s>\n", header_table[H_FROM], full.c_str(), m->name, host);
        else
            fprintf(f, "%s%s@%s\n", header_table[H_FROM], m->name, host);
    }
    if ((m->flags & MF_REPLYTO) && !m->email.empty()) fprintf(f, "%s%s\n", header_table[H_REPLYTO], m->email.c_str());
    fprintf(f, "%s%s\n", header_table[H_TO], m->orig_to.empty() ? m->to.c_str() : m->orig_to.c_str());
    if (!cc.empty()) fprintf(f, "%s%s\n", header_table[H_CC], cc_wrap(cc, 4).c_str());
    fprintf(f, "%s%s\n", header_table[H_SUBJECT], m->subject.c_str());
    char t = m->option;
    if (t != ' ' && ((m->flags & MF_BBS) || (t != 'R' && t != 'F'))) fprintf(f, "%s%c\n", header_table[H_BBSTYPE], t);
    if (!extra.empty()) fputs(extra.c_str(), f);
    return ferror(f) ? -1 : 0;
}

// The body of the current message: the lines after its first empty line up
// to the next "From " line.
int forward_body(mbox_state* m) {
    if (m->count == 0 || m->current < 1 || m->current > m->count) return 0;
    FILE* in = fopen(area_locate(mail_spool(), m->area).txt.c_str(), "r");
    if (!in) return -1;
    const msg_slot& s = m->msgs[size_t(m->current)];
    fseek(in, long(s.offset), SEEK_SET);
    char buf[256];
    uint32_t left = s.size;
    bool first = true, body = false, cont = false;
    int r = 0;
    while (left > 0 && fgets(buf, sizeof buf, in)) {
        size_t len = strlen(buf);
        left = len >= left ? 0 : left - uint32_t(len);
        bool piece = cont;
        cont = len && buf[len - 1] != '\n';
        if (first) {
            first = false;
            continue;
        }
        if (!piece && strncmp(buf, "From ", 5) == 0) break;
        if (!body) {
            if (!piece && buf[0] == '\n') body = true;
            continue;
        }
        if (fputs(buf, m->msg_file) < 0) r = -1;
    }
    fclose(in);
    return r;
}

bool sysop(const mbox_state* m) { return m->perms & PERM_SYSOP; }

void append_signature(mbox_state* m) {
    if (!paths.Signature) return;
    const std::string who = m->from_addr.empty() ? std::string(m->name) : m->from_addr;
    // The sender name picks a file: only a plain name, never a path.
    if (!login_name_ok(who)) return;
    std::string path = std::string(paths.Signature) + "/" + who + ".sig";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return;
    char buf[256];
    while (fgets(buf, sizeof buf, f)) fputs(buf, m->msg_file);
    fclose(f);
}

int queue_message(mbox_state* m, const std::vector<std::string>& cc) {
    const std::string self = mbox_host();
    std::string host, recipient = m->to;
    size_t at = m->to.rfind('@');
    if (at != std::string::npos) {
        host = m->to.substr(at + 1);
    } else {
        host = self;
        if (!m->orig_to.empty()) recipient = m->orig_to;
    }
    char sender[256];
    if (!m->from_addr.empty())
        snprintf(sender, sizeof sender, "%s%%%s@%s", m->from_addr.c_str(), m->name, self.c_str());
    else
        snprintf(sender, sizeof sender, "%s@%s", m->name, self.c_str());
    bool dest_self = strcasecmp(host.c_str(), self.c_str()) == 0;
    int failed = 0;
    if (!cc.empty() && !dest_self) {
        rcpt* list = nullptr;
        for (const std::string& c : cc) rcpt_add(&list, c, RCPT_LOCAL);
        rewind(m->msg_file);
        failed |= job_queue(m->msg_file, self, list, sender);
        rcpt_free(list);
    }
    rcpt* list = nullptr;
    if (dest_self)
        for (const std::string& c : cc) rcpt_add(&list, c, RCPT_LOCAL);
    rcpt_add(&list, recipient, dest_self ? RCPT_LOCAL : RCPT_REMOTE);
    rewind(m->msg_file);
    failed |= job_queue(m->msg_file, host, list, sender);
    rcpt_free(list);
    return failed;
}

} // namespace

bool bid_known(const std::string& bid) {
    if (bid_names_host(bid, mbox_host())) return true;
    if (!paths.Historyfile) return false;
    FILE* f = fopen(paths.Historyfile, "r");
    if (!f) return false;
    char buf[256];
    bool found = false;
    while (!found && fgets(buf, sizeof buf, f)) found = first_word_is(buf, bid.c_str());
    fclose(f);
    return found;
}

bool is_local_recipient(const std::string& to) {
    if (to.find_first_of("@%!") != std::string::npos) return false;
    std::string host = mbox_host();
    host = host.substr(0, host.find('.'));
    if (strcasecmp(to.c_str(), host.c_str()) == 0 || strcasecmp(to.c_str(), "sysop") == 0) return true;
    return area_is_public(mail_spool(), to);
}

int dosend(int argc, char** argv, void* p) {
    mbox_state* m = M(p);
    clear_entry(m);
    const bool bbs = m->flags & MF_BBS;
    const bool user_reply = m->option == 'R' && !bbs;
    const char* no = bbs ? "NO - " : "";
    std::vector<std::string> cc;
    std::string extra;

    if (!user_reply) {
        send_args a;
        if (send_parse(join_args(argc, argv, 1), a) != 0) {
            out_puts(bbs ? "NO - syntax error\n"
                         : "S command syntax error - format is:\n"
                           "S[C|F] name [@ host] [< from_addr] [$bulletin_id]\nSR [number]\n");
            return 0;
        }
        m->to = a.to;
        m->from_addr = a.from;
        m->bid = a.bid;
        if ((m->perms & PERM_SYSOP_ONLY) && strcasecmp(m->to.c_str(), "sysop") != 0) {
            out_puts(bbs ? "NO - permission denied\n" : "Sorry, only mail to 'sysop' allowed!\n");
            return abandon(m, 0);
        }
        if (bbs && !mbox_cfg.nobid && m->option == 'B' && m->bid.empty()) {
            out_puts("NO - No BID!\n");
            log_event(m->sock, "MBOX %s: SB without BID - %s", m->name, m->to.c_str());
            return abandon(m, 0);
        }
        if (!m->bid.empty() && bid_known(m->bid)) {
            out_printf("%sAlready have %s\n", no, m->bid.c_str());
            return abandon(m, 0);
        }
    } else {
        int n = argc > 1 ? atoi(argv[1]) : m->current;
        if (n < 1 || n > m->count) {
            out_printf("%sInvalid Message number %d\n", no, n);
            return abandon(m, 0);
        }
        index_entry e;
        if (index_get(mail_spool(), m->area, n, e) != 0) {
            out_puts("Can not reply\n");
            return abandon(m, 0);
        }
        m->to = (e.reply_to && !e.reply_to->empty()) ? *e.reply_to : e.from.value_or("");
        std::string subj = e.subject.value_or("");
        m->subject = subj.rfind("Re: ", 0) == 0 ? subj : "Re: " + subj;
        cc.assign(e.cc.rbegin(), e.cc.rend());
        time_t when = time_t(e.date);
        char tbuf[32];
        ctime_r(&when, tbuf);
        extra = std::string("In-Reply-To: your message of ") + tbuf + "             <" +
                e.message_id.value_or("") + ">\n";
        if ((m->perms & PERM_SYSOP_ONLY) && strcasecmp(m->to.c_str(), "sysop") != 0) {
            out_puts("Sorry, only mail to 'sysop' allowed!\n");
            return abandon(m, 0);
        }
    }

    if (m->to.empty()) {
        out_printf("%sBad user or hostname,  please mail 'sysop' for help\n", bbs ? "" : "");
        return abandon(m, 0);
    }
    if (paths.Rewritefile) {
        auto r = rewrite_address(paths.Rewritefile, m->to, mbox_host());
        if (r && *r != m->to) {
            m->orig_to = m->to;
            m->to = *r;
        }
    }
    if (m->to == "refuse") {
        out_puts(bbs ? "NO - refused\n" : "Bad user or hostname,  please mail 'sysop' for help\n");
        return abandon(m, 0);
    }
    bool anywhere = (third_party_flag || sysop(m)) && !(m->perms & PERM_NO_3RD_PARTY);
    if (!anywhere && !is_local_recipient(m->to)) {
        out_puts("Third Party mail is not permitted.\n");
        return abandon(m, 0);
    }
    if (sysop(m) && !bbs && (!m->orig_to.empty() || user_reply)) out_printf("To: %s\n", m->to.c_str());
    {
        std::string probe = m->to;
        if (addr_class(probe) == ADDR_BAD) {
            out_puts(bbs ? "NO - bad address\n" : "Bad user or hostname,  please mail 'sysop' for help\n");
            return abandon(m, 0);
        }
    }
    if (!cc.empty()) out_printf("Cc: %s\n", cc_wrap(cc, 4).c_str());
    if (m->option == 'C' && !bbs) {
        m->option = 'P';
        out_puts("Cc: ");
        sock_flush(m->out);
        if (mbox_getline(m) < 0) return abandon(m, 0);
        if (m->line[0] == 1) {
            out_puts("Msg aborted\n");
            return abandon(m, 0);
        }
        char* save = nullptr;
        for (char* t = strtok_r(m->line, ",", &save); t; t = strtok_r(nullptr, ",", &save)) {
            while (*t == ' ' || *t == '\t') t++;
            size_t n = strlen(t);
            while (n && (t[n - 1] == ' ' || t[n - 1] == '\t')) t[--n] = '\0';
            if (*t) cc.push_back(t);
        }
    }

    m->msg_file = tmpfile();
    if (!m->msg_file) {
        if (bbs) return -2;
        out_puts("Can't create temp file for mail\n");
        return abandon(m, 0);
    }
    m->state = MS_SEND;
    if (!user_reply) {
        out_puts(bbs ? "OK\n" : "Subject:\n");
        sock_flush(m->out);
        if (mbox_getline(m) < 0) return abandon(m, 0);
        m->subject = m->line;
    } else {
        out_printf("Subject: %s\n", m->subject.c_str());
    }
    if (send_header(m, cc, extra) != 0 || fputs("\n", m->msg_file) < 0) {
        out_puts("Error writing mail file\n");
        return abandon(m, 0);
    }
    m->state = MS_SEND_TEXT;

    if (!bbs && m->option == 'F') {
        if (fputs("----- Forwarded message -----\n\n", m->msg_file) < 0 || forward_body(m) != 0 ||
            fputs("----- End of forwarded message -----\n", m->msg_file) < 0) {
            out_puts("Error writing mail file\n");
            return abandon(m, 0);
        }
    } else {
        if (!bbs) out_printf("Enter message.  %s", "End with /EX or ^Z in first column (^A aborts):\n");
        sock_flush(m->out);
        bool cont = false;   // the last piece was the start of a longer line
        for (;;) {
            bool cut = false;
            int n = mbox_getline_piece(m, &cut);
            if (n == -2) continue;
            if (n < 0) return abandon(m, 0);   // the input ended: nothing is sent
            if (!cont) {
                if (m->line[0] == 1) {
                    out_puts("Msg aborted\n");
                    return abandon(m, 0);
                }
                if (m->line[0] == 26 || strcasecmp(m->line, "/ex") == 0) break;
            }
            bool last = n > 0 && m->line[n - 1] == 26;
            if (last) m->line[n - 1] = '\0';
            fputs(m->line, m->msg_file);
            if (!cut || last) fputs("\n", m->msg_file);
            if (last) break;
            cont = cut;
        }
    }
    if (mbox_cfg.sendquery && !bbs) {
        int c = mbox_more_prompt(m, mbox_line_prompt(m) ? "Send(N=no)?" : "Send(N=no)?");
        if (c < 0 || c == 'n' || c == 'N') {
            out_puts("Msg aborted\n");
            return abandon(m, 0);
        }
    }
    if (!bbs) append_signature(m);
    if (fflush(m->msg_file) != 0 || ferror(m->msg_file)) {
        out_puts("Error writing mail file\n");
        return abandon(m, 0);
    }
    if (queue_message(m, cc) == 0) {
        if (!bbs) out_puts("Msg queued\n");
        mbox_sent++;
    } else if (!bbs) {
        out_puts("Couldn't queue msg!\n");
    }
    clear_entry(m);
    // The runner delivers it within seconds, local areas included.
    if (services.mail_forward_kick) services.mail_forward_kick();
    return 0;
}

int doarea(int argc, char** argv, void* p) {
    mbox_state* m = M(p);
    if (argc > 1) {
        mbox_select_area(m, argv[1]);
        return 0;
    }
    if (m->option == 'N') {
        new_bulletins(m, false);
        return 0;
    }
    out_printf("Current message area is: %s\n\n", area_shown(m->area).c_str());
    out_printf("Available areas are:\n%-15s", m->name);
    out_puts(m->option == 'F' ? "  Your private mail area\n" : "\n");
    FILE* f = paths.Arealist ? fopen(paths.Arealist, "r") : nullptr;
    if (f) {
        char buf[256];
        while (fgets(buf, sizeof buf, f)) {
            if (m->option == 'F') {
                if (out_puts(buf) < 0) break;
                continue;
            }
            if (buf[0] == '#') continue;
            size_t n = strcspn(buf, " \t\r\n");
            if (n == 0) continue;
            buf[n] = '\0';
            if (out_printf("%s\n", buf) < 0) break;
        }
        fclose(f);
    }
    if (m->option != 'F') out_puts("\nType AF to get description of areas\n\n");
    return 0;
}

// ---- sysop: move and copy -------------------------------------------------

int domove(mbox_state* m, int argc, char** argv, bool copy) {
    if (argc < 2) {
        out_puts("Syntax: MM area - moves current message\n        MM n1 [n2...] area - move message n1 (n2...)\n");
        return 0;
    }
    std::vector<int> nums;
    if (argc == 2) {
        nums.push_back(m->current);
    } else {
        for (int a = 1; a < argc - 1; ++a) {
            int x = atoi(argv[a]), y = x;
            const char* dash = strchr(argv[a], '-');
            if (dash && dash != argv[a]) {
                y = atoi(dash + 1);
            } else if (a + 2 < argc - 1 && strcmp(argv[a + 1], "-") == 0) {
                y = atoi(argv[a + 2]);
                a += 2;
            }
            for (int n = x; n <= y && nums.size() < 10000; ++n) nums.push_back(n);
        }
    }
    const char* dest = argv[argc - 1];
    spool_config cfg = mail_spool();
    bool to_file = dest[0] == '/' || dest[0] == '\\' || (dest[0] && dest[1] == ':');
    std::string dotted = dest;
    for (char& c : dotted)
        if (c == '/' || c == '\\') c = '.';
    std::string dest_area = area_normalise(dotted);
    std::string dest_txt;
    if (to_file) {
        std::string name(dest, strnlen(dest, 127));
        for (char& c : name)
            if (c == '\\') c = '/';
        dest_txt = std::string(root_dir ? root_dir : "") + name;
    } else {
        if (!area_name_safe(dotted)) {
            out_printf("No such message area: %s\n", dest);
            return 0;
        }
        if (!area_is_public(cfg, dotted)) {
            out_printf("%s is not a public area... Are you sure? ", dest);
            int c = mbox_more_prompt(m, mbox_line_prompt(m) ? "Move(N=No)?" : "Move(N=no)?");
            if (c < 0 || c == 'n' || c == 'N') {
                out_puts("Aborted.\n");
                return 0;
            }
        }
        if (area_lock(cfg, dest_area) != 0) {
            out_printf("Can't lock '%s', please try later\n", dest);
            return 0;
        }
        index_check_sync(cfg, dest_area, mail_build_options());
        dest_txt = area_locate(cfg, dest_area).txt;
    }
    auto unlock = [&] {
        if (!to_file) area_unlock(cfg, dest_area);
    };
    FILE* out = fopen(dest_txt.c_str(), "a");
    if (!out || fseek(out, 0, SEEK_END) != 0) {
        if (out) fclose(out);
        out_printf("Can't open/seek '%s'\n", dest_txt.c_str());
        unlock();
        return 0;
    }
    std::string src = area_locate(cfg, m->area).txt;
    FILE* in = fopen(src.c_str(), "r");
    if (!in) {
        fclose(out);
        out_printf("Can't open '%s'\n", src.c_str());
        unlock();
        return 0;
    }
    for (int n : nums) {
        if (n < 1 || n > m->count) {
            out_printf("Invalid Message number %d\n", n);
            continue;
        }
        index_entry e;
        if (index_get(cfg, m->area, n, e) != 0) continue;
        const msg_slot& s = m->msgs[size_t(n)];
        fseek(in, long(s.offset), SEEK_SET);
        char buf[128];
        uint32_t left = s.size;
        while (left > 0) {
            size_t want = left < sizeof buf ? left : sizeof buf;
            size_t got = fread(buf, 1, want, in);
            if (got == 0) break;
            fwrite(buf, 1, got, out);
            left -= uint32_t(got);
        }
        fflush(out);
        if (!to_file && index_append(cfg, dest_area, e) != 0) log_event(-1, "index update failed for %s", dest);
        if (copy) {
            out_printf("Message %d copied...\n", n);
        } else {
            m->msgs[size_t(n)].flags |= SLOT_DELETED;
            m->changed = true;
            out_printf("Message %d moved...\n", n);
        }
    }
    fclose(in);
    fclose(out);
    unlock();
    return 0;
}

} // namespace drx
