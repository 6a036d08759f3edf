// The message table of the area a mailbox user is in: built from the
// area's index, changed by read and kill, merged with mail that arrives
// meanwhile, and written back (under the area lock) when the user leaves.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/stat.h>
#include "access/paths.h"
#include "kernel/output.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "mail/mail_lock.h"
#include "mail/mail_store.h"
#include "mailbox/mailbox.h"
#include "sockets/socket.h"

namespace drx {

namespace {

mbox_state* M(void* p) { return static_cast<mbox_state*>(p); }

long file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return long(st.st_size);
}

std::string marks_path(const mbox_state* m) {
    area_files f = area_locate(mail_spool(), m->area);
    std::string p = f.txt;
    if (p.size() > 4) p.resize(p.size() - 4);
    return p + ".usr";
}

// Builds or merges the table.  keep: the flags of existing slots survive.
int load_table(mbox_state* m, bool keep) {
    std::vector<index_entry> recs;
    bool damaged = false;
    int n = index_read_all(mail_spool(), m->area, recs, &damaged);
    if (n < 0) n = 0;
    if (n > INDEX_MAX_COUNT) n = INDEX_MAX_COUNT;
    std::vector<msg_slot> old;
    old.swap(m->msgs);
    bool merge = keep && n >= m->count;
    if (!merge) m->current = 1;
    m->msgs.assign(size_t(n) + 1, msg_slot{});
    m->new_count = 0;
    uint32_t off = 0;
    int first_unread = 0;
    for (int i = 1; i <= n; ++i) {
        const index_entry& e = recs[size_t(i - 1)];
        msg_slot& s = m->msgs[size_t(i)];
        if (merge && size_t(i) < old.size()) s.flags = old[size_t(i)].flags;
        s.msgid = e.msgid;
        s.size = uint32_t(e.size);
        s.offset = off;
        off += uint32_t(e.size);
        if (e.flags & MSG_READ) s.flags |= SLOT_READ;
        if (e.flags & MSG_HOLD) s.flags |= SLOT_HELD;
        if (m->area_kind == AREA_PUBLIC && uint32_t(i) <= m->last_read) s.flags |= SLOT_READ;
        if (!(s.flags & SLOT_READ)) {
            m->new_count++;
            if (!first_unread) first_unread = i;
        }
    }
    if (damaged) log_event(-1, "readnotes: index for %s is damaged (#%d)", m->area.c_str(), n + 1);
    m->count = n;
    m->total_size = off;
    if (!merge && first_unread) m->current = first_unread;
    if (m->current < 1) m->current = 1;
    if (m->area_kind == AREA_OWN) m->seen_count = m->count;
    return damaged ? -1 : 0;
}

bool parse_range(const char* text, int* a, int* b) {
    char* end;
    long x = strtol(text, &end, 10);
    if (end == text) return false;
    *a = *b = int(x);
    if (*end == '-') {
        const char* q = end + 1;
        long y = strtol(q, &end, 10);
        if (end == q) return false;
        *b = int(y);
    }
    return *end == '\0';
}

// "Mon DD" of a date for the listing.
std::string month_day(uint32_t when) {
    if (!when) return "";
    time_t t = time_t(when);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[16];
    strftime(buf, sizeof buf, "%b %d", &tmv);
    return buf;
}

std::string lower(std::string s) {
    for (char& c : s) c = char(tolower(uint8_t(c)));
    return s;
}

bool contains_ci(const std::optional<std::string>& field, const std::string& what) {
    return field && lower(*field).find(lower(what)) != std::string::npos;
}

const char* const LIST_HEAD = "St.  #  TO            FROM     DATE   SIZE SUBJECT\n";

// Paging, asked before a line would pass the page: true to show it.  An
// answer of CR or LF shows one more line, anything but stop a new page
// (*new_page tells the caller to repeat its heading).
bool page_before(mbox_state* m, int* lines, bool* new_page) {
    *new_page = false;
    if (m->more_lines == 0 || *lines < m->more_lines) return true;
    int c = mbox_more_prompt(m, mbox_line_prompt(m) ? "More(N=no)? " : "--more--");
    if (c < 0 || c == 'q' || c == 'Q' || c == 'n' || c == 'N') return false;
    if (c == '\r' || c == '\n') {
        *lines = m->more_lines - 1;
    } else {
        *lines = 0;
        *new_page = true;
    }
    return true;
}

} // namespace

std::string area_shown(const std::string& area) {
    std::string s = area;
    for (char& c : s)
        if (c == '/') c = '.';
    return s;
}

int area_load(mbox_state* m) { return load_table(m, true); }

int area_lock_m(mbox_state* m) {
    if (m->lock_depth > 0) {
        m->lock_depth++;
        return 0;
    }
    for (;;) {
        for (int i = 0; i < 10; ++i) {
            if (area_lock(mail_spool(), m->area) == 0) {
                m->lock_depth = 1;
                return 0;
            }
            proc_sleep(1000);
        }
        int c = mbox_more_prompt(m, "Mail file is busy. Retry? (y/n)");
        if (c < 0 || c == 'n' || c == 'N') {
            m->count = 0;
            m->total_size = 0;
            m->msgs.assign(1, msg_slot{});
            m->lock_depth = 0;
            return 1;
        }
    }
}

void area_unlock_m(mbox_state* m) {
    if (m->lock_depth <= 0) return;
    if (--m->lock_depth == 0) area_unlock(mail_spool(), m->area);
}

void area_refresh(mbox_state* m) {
    if (m->area.empty()) return;
    // Looking at the size needs no lock: an area that has not changed is
    // left alone without taking it (every command of every user asks).
    long now = file_size(m->area_txt);
    if (now == long(m->total_size) || (now < 0 && m->count == 0)) return;
    if (area_lock_m(m) != 0) return;
    spool_config cfg = mail_spool();
    index_check_sync(cfg, m->area, mail_build_options());
    long size = file_size(area_locate(cfg, m->area).txt);
    if (size < 0 && m->count == 0) {
        // no area file yet: nothing to merge
    } else if (size == long(m->total_size)) {
        // unchanged
    } else if (size > long(m->total_size)) {
        if (load_table(m, true) != 0) out_puts("Error updating mail file\n");
    } else {
        if (load_table(m, false) != 0) out_puts("Error updating mail file\n");
    }
    area_unlock_m(m);
}

void area_close(mbox_state* m) {
    if (m->area.empty()) return;
    if (m->count > 0 && area_lock_m(m) == 0) {
        spool_config cfg = mail_spool();
        long size = file_size(area_locate(cfg, m->area).txt);
        if (m->changed && size >= long(m->total_size)) {
            std::vector<area_mark> marks(size_t(m->count));
            for (int i = 1; i <= m->count; ++i) {
                marks[size_t(i - 1)].deleted = m->msgs[size_t(i)].flags & SLOT_DELETED;
                marks[size_t(i - 1)].read = m->msgs[size_t(i)].flags & SLOT_READ;
            }
            std::string failed;
            int err = 0;
            int r = area_rewrite(cfg, m->area, marks, m->area_kind == AREA_OWN, &failed, &err);
            if (r == REWRITE_NOT_IN_SYNC) {
                // The index was behind the text: bring it up to date and
                // apply the marks once more.
                index_check_sync(cfg, m->area, mail_build_options());
                r = area_rewrite(cfg, m->area, marks, m->area_kind == AREA_OWN, &failed, &err);
            }
            if (r == REWRITE_OPEN_FAILED && !failed.empty())
                log_event(-1, "user %s: error %d opening %s\n", m->name, err, failed.c_str());
        }
        if (m->area_kind == AREA_OWN) {
            int kept = 0;
            for (int i = 1; i <= m->count; ++i)
                if (!(m->msgs[size_t(i)].flags & SLOT_DELETED)) kept++;
            m->seen_count = kept;
        }
        area_unlock_m(m);
    }
    while (m->lock_depth > 0) area_unlock_m(m);
    m->msgs.clear();
    m->count = m->new_count = 0;
    m->total_size = 0;
    m->changed = false;
    m->current = 1;
    m->next_started = false;
}

void marks_load(mbox_state* m) {
    m->last_read = m->high_read = 0;
    m->marks_loaded = true;
    std::string path = marks_path(m);
    FILE* f = fopen(path.c_str(), "a+");
    if (!f) return;
    rewind(f);
    char buf[256];
    bool found = false;
    while (fgets(buf, sizeof buf, f)) {
        char* sp = strpbrk(buf, " \t\n");
        if (!sp) continue;
        if (size_t(sp - buf) == strlen(m->name) && strncasecmp(buf, m->name, size_t(sp - buf)) == 0) {
            m->last_read = uint32_t(strtoul(sp, nullptr, 10));
            found = true;
            break;
        }
    }
    if (!found) {
        fseek(f, 0, SEEK_END);
        fprintf(f, "%s 0\n", m->name);
    }
    fclose(f);
    m->high_read = m->last_read;
}

void marks_save(mbox_state* m) {
    if (!m->marks_loaded || m->high_read <= m->last_read) return;
    std::string path = marks_path(m);
    std::string tmp = path.substr(0, path.size() - 4) + ".tmp";
    if (rename(path.c_str(), tmp.c_str()) != 0) return;
    FILE* in = fopen(tmp.c_str(), "r");
    FILE* out = fopen(path.c_str(), "w");
    if (!in || !out) {
        if (in) fclose(in);
        if (out) fclose(out);
        rename(tmp.c_str(), path.c_str());
        return;
    }
    char buf[256];
    bool written = false;
    bool ok = true;
    while (fgets(buf, sizeof buf, in)) {
        char* sp = strpbrk(buf, " \t\n");
        if (sp && size_t(sp - buf) == strlen(m->name) && strncasecmp(buf, m->name, size_t(sp - buf)) == 0) {
            if (fprintf(out, "%s %lu\n", m->name, (unsigned long)m->high_read) < 0) ok = false;
            written = true;
        } else if (fputs(buf, out) < 0) {
            ok = false;
        }
    }
    if (!written && fprintf(out, "%s %lu\n", m->name, (unsigned long)m->high_read) < 0) ok = false;
    fclose(in);
    if (fclose(out) != 0) ok = false;
    if (ok) {
        remove(tmp.c_str());
        m->last_read = m->high_read;
    } else {
        rename(tmp.c_str(), path.c_str());   // the old marks stay
    }
}

int new_mail_count(mbox_state* m) {
    int n = index_count(mail_spool(), m->name);
    if (n < 0) return 0;
    if (m->area_kind == AREA_OWN) return n - m->seen_count > 0 ? n - m->seen_count : 0;
    return n - m->seen_count > 0 ? n - m->seen_count : 0;
}

int mbox_select_area(mbox_state* m, const char* typed) {
    std::string dotted = typed;
    for (char& c : dotted)
        if (c == '/' || c == '\\') c = '.';
    spool_config cfg = mail_spool();
    bool own = strcasecmp(dotted.c_str(), m->name) == 0;
    bool pub = !own && area_name_safe(dotted) && area_is_public(cfg, dotted);
    bool sysop_ok = (m->perms & PERM_SYSOP) && !strpbrk(dotted.c_str(), "?*<>[],;:+=\"") &&
                    !dotted.empty() && dotted.back() != '.';
    // Whatever may be entered, the name must stay a name below the spool.
    if (!area_name_safe(dotted) || !(own || pub || sysop_ok)) {
        out_printf("No such message area: %s\n", typed);
        return -1;
    }
    marks_save(m);
    area_close(m);
    m->area = area_normalise(dotted);
    if (own) m->area = m->name;
    m->area_kind = pub ? AREA_PUBLIC : own ? AREA_OWN : AREA_OTHER;
    m->marks_loaded = false;
    m->last_read = m->high_read = 0;
    if (!(m->flags & MF_BBS) &&
        ((pub && strcasecmp(m->area.c_str(), "help") != 0) || strncasecmp(m->area.c_str(), "sys", 3) == 0 ||
         (m->perms & PERM_ANY_FILE)))
        marks_load(m);
    m->area_txt = area_locate(cfg, m->area).txt;
    if (area_lock_m(m) == 0) {
        index_check_sync(cfg, m->area, mail_build_options());
        load_table(m, false);
        area_unlock_m(m);
    }
    if (m->area_kind == AREA_OWN)
        out_puts("You have ");
    else
        out_printf("%s: ", area_shown(m->area).c_str());
    if (m->count)
        out_printf("%d message%s -  %d new.\n", m->count, m->count == 1 ? "" : "s ", m->new_count);
    else
        out_puts("0 messages.\n");
    return 0;
}

// ---- list -----------------------------------------------------------------

int dolist(int argc, char** argv, void* p) {
    mbox_state* m = M(p);
    char opt = m->option;
    if (m->perms & PERM_NO_READ) {
        out_puts("Permission denied.\n");
        return 0;
    }
    if (m->count == 0) {
        out_puts("No messages\n");
        return 0;
    }
    if ((opt == '>' || opt == '<' || opt == 'S') && argc < 2) {
        out_puts("Search criterium needed!\n");
        return 0;
    }
    std::vector<index_entry> recs;
    if (index_read_all(mail_spool(), m->area, recs) < 0) {
        area_close(m);
        out_printf("Can not read index file %s\n", m->area.c_str());
        return 0;
    }
    out_printf("Mail area: %s\n%d message%s -  %d new\n\n", area_shown(m->area).c_str(), m->count,
               m->count == 1 ? "" : "s ", m->new_count);
    bool search = opt != ' ';
    int start, end = m->count;
    bool args_given = argc > 1 && opt != '>' && opt != '<' && opt != 'S' && !(opt == 'M' && m->area_kind != AREA_OWN);
    if (opt == 'L') {
        int nlast = argc > 1 ? atoi(argv[1]) : 1;
        start = m->count - nlast + 1;
    } else if (args_given) {
        start = atoi(argv[1]);
        if (argc > 2) end = atoi(argv[2]);
        if (end > m->count) end = m->count;
    } else if (m->area_kind == AREA_OWN || opt == 'A') {
        start = 1;
    } else {
        start = m->count - m->new_count + 1;
    }
    if (start < 1) start = 1;
    if (start > end) {
        out_puts(opt == ' ' || opt == 'M' ? "None to list.\n" : "Invalid range.\n");
        return 0;
    }
    std::string arg = argc > 1 ? argv[1] : "";
    if (opt == 'M' && m->area_kind != AREA_OWN && arg.empty()) arg = m->name;
    int shown = 0, lines = 0;
    bool head = true;
    for (int i = start; i <= end && i <= int(recs.size()); ++i) {
        proc_yield();
        const index_entry& e = recs[size_t(i - 1)];
        const msg_slot& s = m->msgs[size_t(i)];
        bool keep = true;
        switch (opt) {
        case ' ': keep = !(argc < 2 && (s.flags & SLOT_READ)); break;
        case '>': keep = contains_ci(e.to, arg); break;
        case '<': keep = contains_ci(e.from, arg); break;
        case 'M': keep = m->area_kind == AREA_OWN || contains_ci(e.from, arg); break;
        case 'S': keep = e.subject && lower(*e.subject).find(lower(arg)) != std::string::npos; break;
        case 'B': case 'T': keep = toupper(uint8_t(e.type)) == opt; break;
        default: break;
        }
        (void)search;
        if (!keep) continue;
        if (uint32_t(i) > m->high_read) m->high_read = uint32_t(i);
        bool new_page;
        if (!page_before(m, &lines, &new_page)) break;
        if ((head || new_page) && out_puts(LIST_HEAD) < 0) return 0;
        head = false;
        std::string from = e.from ? *e.from : "";
        size_t cut = from.find_first_of("@%");
        if (cut != std::string::npos) from.resize(cut);
        char st2 = (s.flags & SLOT_HELD) ? 'H' : (s.flags & SLOT_READ) ? 'Y' : 'N';
        if (out_printf("%c%c%c %3d %-13.13s %-8.8s %-6.6s %4ld %-35.35s\n", i == m->current ? '>' : ' ',
                       (s.flags & SLOT_DELETED) ? 'D' : ' ', st2, i, e.to ? e.to->c_str() : "", from.c_str(),
                       month_day(e.date).c_str(), long(e.size), e.subject ? e.subject->c_str() : "") < 0)
            return 0;
        shown++;
        lines++;
    }
    if (shown == 0) out_puts("No messages\n");
    return 0;
}

// ---- read -----------------------------------------------------------------

namespace {

bool shown_header(const char* line) {
    static const char* const keep[] = {"From:", "To:", "Date:", "Subject:", "Reply-To:", "Cc:", "Apparently-To:"};
    for (const char* k : keep)
        if (strncasecmp(line, k, strlen(k)) == 0) return true;
    return false;
}

// Shows one message; false when the reader went away.
bool show_message(mbox_state* m, FILE* f, int n, bool verbose) {
    const msg_slot& s = m->msgs[size_t(n)];
    if (out_printf("Message #%d %s\n", n, (s.flags & SLOT_DELETED) ? "[Deleted]" : "") < 0) return false;
    if (fseek(f, long(s.offset), SEEK_SET) != 0) return true;
    char buf[256];
    uint32_t left = s.size;
    bool first = true, in_header = true, body_start = false, cont = false;
    std::vector<std::string> path;
    int lines = 0;
    bool last_shown = false;   // a header's continuation lines follow it
    while (left > 0 && fgets(buf, sizeof buf, f)) {
        size_t len = strlen(buf);
        left = len >= left ? 0 : left - uint32_t(len);
        bool whole = len && buf[len - 1] == '\n';
        bool piece_cont = cont;
        cont = !whole;
        if (first) {
            first = false;
            if (verbose && out_puts(buf) < 0) return false;
            continue;
        }
        if (piece_cont) {   // rest of a long line: shown with its start
            if ((verbose || !in_header) && out_puts(buf) < 0) return false;
            continue;
        }
        if (!piece_cont && strncmp(buf, "From ", 5) == 0) break;
        bool show = true;
        if (in_header) {
            if (buf[0] == '\n') {
                in_header = false;
                body_start = true;
            } else if (!verbose) {
                bool continuation = buf[0] == ' ' || buf[0] == '\t';
                show = continuation ? last_shown : shown_header(buf);
                last_shown = show;
            }
        } else if (body_start) {
            std::string name;
            if (r_line_name(buf, name)) {
                if (path.size() < 5) path.push_back(name);
                continue;
            }
            body_start = false;
            if (!path.empty() && !verbose) {
                std::string t = "Path: ";
                for (size_t i = 0; i < path.size(); ++i) t += (i ? "!" : "") + path[i];
                if (out_printf("%s\n\n", t.c_str()) < 0) return false;
            }
        }
        if (!show) continue;
        bool new_page;
        if (!page_before(m, &lines, &new_page)) return true;
        if (out_puts(buf) < 0) return false;
        if (whole) lines++;
    }
    return true;
}

int read_common(mbox_state* m, int argc, char** argv, bool verbose) {
    if (m->perms & PERM_NO_READ) {
        out_puts("Permission denied.\n");
        return 0;
    }
    if (m->count == 0) {
        out_puts("No messages\n");
        return 0;
    }
    std::vector<int> list;
    std::vector<std::pair<int, int>> ranges;
    if (m->option == 'M') {
        for (int i = 1; i <= m->count && ranges.size() < 19; ++i)
            if (!(m->msgs[size_t(i)].flags & SLOT_READ)) ranges.push_back({i, i});
        if (ranges.empty()) {
            out_puts("No messages\n");
            return 0;
        }
    } else if (argc < 2) {
        out_puts("Usage: Read/Verbose #\n");
        return 0;
    }
    if (m->option == 'H') verbose = true;
    m->state = MS_READ;
    const std::string& txt = m->area_txt;
    FILE* f = fopen(txt.c_str(), "r");
    if (!f) {
        out_printf("Cannot open mail file %s\n", txt.c_str());
        return 0;
    }
    if (m->option != 'M')
        for (int a = 1; a < argc; ++a) {
            int x, y;
            if (!parse_range(argv[a], &x, &y)) {
                out_printf("Invalid Message number %d\n", atoi(argv[a]));
                continue;
            }
            ranges.push_back({x, y});
        }
    bool alive = true;
    for (auto [x, y] : ranges) {
        if (!alive) break;
        if (y < x) {
            out_printf("Invalid Message number %d\n", y);
            continue;
        }
        for (int n = x; n <= y; ++n) {
            if (n < 1 || n > m->count) {
                out_printf("Invalid Message number %d\n", n);
                break;
            }
            msg_slot& s = m->msgs[size_t(n)];
            if ((s.flags & SLOT_HELD) && !(m->perms & PERM_SYSOP)) {
                out_printf("Msg %d:", n);
                out_puts("Permission denied.\n");
                continue;
            }
            mbox_read_count++;
            if (uint32_t(n) > m->high_read) m->high_read = uint32_t(n);
            m->current = n;
            if (!(s.flags & SLOT_READ)) {
                s.flags |= SLOT_READ;
                if (m->new_count > 0) m->new_count--;
                if (m->area_kind == AREA_OWN) m->changed = true;
            }
            if (!show_message(m, f, n, verbose)) {
                alive = false;
                break;
            }
        }
    }
    fclose(f);
    return 0;
}

} // namespace

int doread(int argc, char** argv, void* p) { return read_common(M(p), argc, argv, false); }
int doverbose(int argc, char** argv, void* p) { return read_common(M(p), argc, argv, true); }

int mbox_read_number(mbox_state* m, int n) {
    char num[16];
    snprintf(num, sizeof num, "%d", n);
    char cmd[] = "read";
    char* argv[] = {cmd, num, nullptr};
    m->option = ' ';
    return read_common(m, 2, argv, false);
}

int doread_next(int, char**, void* p) {
    mbox_state* m = M(p);
    if (m->count == 0) return 0;
    if ((m->msgs[size_t(m->current)].flags & SLOT_READ) && (m->current != 1 || m->next_started)) {
        if (m->current >= m->count) {
            out_puts("Last message\n");
            return 0;
        }
        m->current++;
    }
    m->next_started = true;
    return mbox_read_number(m, m->current);
}

// ---- kill -----------------------------------------------------------------

int dokill(int argc, char** argv, void* p) {
    mbox_state* m = M(p);
    if (m->count == 0) {
        out_puts("No messages\n");
        return 0;
    }
    if ((m->perms & (PERM_SYSOP_ONLY | PERM_NO_READ)) ||
        (!(m->perms & PERM_OVERWRITE) && m->area_kind != AREA_OWN && strncasecmp(m->area.c_str(), "nts", 3) != 0)) {
        out_puts("Permission denied.\n");
        return 0;
    }
    bool undo = m->option == 'U';
    auto kill_one = [&](int n) {
        if (n < 1 || n > m->count) {
            out_printf("Invalid Message number %d\n", n);
            return;
        }
        if (undo)
            m->msgs[size_t(n)].flags &= uint16_t(~SLOT_DELETED);
        else
            m->msgs[size_t(n)].flags |= SLOT_DELETED;
        m->changed = true;
        out_printf("Msg %d %sKilled.\n", n, undo ? "Un-" : "");
    };
    if (m->option == 'A') {
        for (int i = 1; i <= m->count; ++i) m->msgs[size_t(i)].flags |= SLOT_DELETED;
        m->changed = true;
        out_printf("%d message%s killed!\n", m->count, m->count == 1 ? "" : "s");
        return 0;
    }
    if (m->option == 'M') {
        int done = 0;
        for (int i = 1; i <= m->count && done < 19; ++i)
            if ((m->msgs[size_t(i)].flags & SLOT_READ) && !(m->msgs[size_t(i)].flags & SLOT_DELETED)) {
                kill_one(i);
                done++;
            }
        if (!done) out_puts("Nothing to kill\n");
        return 0;
    }
    if (argc < 2) {
        kill_one(m->current);
        return 0;
    }
    for (int a = 1; a < argc; ++a) {
        int x, y;
        if (a + 2 < argc && strcmp(argv[a + 1], "-") == 0) {
            x = atoi(argv[a]);
            y = atoi(argv[a + 2]);
            a += 2;
        } else if (!parse_range(argv[a], &x, &y)) {
            out_printf("Invalid Message number %d\n", atoi(argv[a]));
            continue;
        }
        if (y < x) {
            out_printf("Invalid Message number %d\n", y);
            continue;
        }
        for (int n = x; n <= y; ++n) {
            if (n < 1 || n > m->count) {
                out_printf("Invalid Message number %d\n", n);
                break;
            }
            kill_one(n);
        }
    }
    return 0;
}

// ---- new bulletins ---------------------------------------------------------

void new_bulletins(mbox_state* m, bool quiet) {
    FILE* f = paths.Arealist ? fopen(paths.Arealist, "r") : nullptr;
    int found = 0;
    if (f) {
        spool_config cfg = mail_spool();
        std::string word;
        bool at_start = true, in_word = false, skip = false;
        // Every delivery into a public area re-creates its empty time-stamp
        // file, so the file's time is that of the latest bulletin.
        auto check = [&] {
            std::string dotted = word;
            for (char& c : dotted)
                if (c == '/' || c == '\\') c = '.';
            if (!area_name_safe(dotted)) return;
            struct stat st;
            if (stat(area_locate(cfg, area_normalise(dotted)).inf.c_str(), &st) != 0) return;
            if (st.st_mtime <= 0 || (unsigned long)st.st_mtime <= m->last_logout) return;
            out_printf(found == 0 ? "New mail in: %s  " : "%s  ", word.c_str());
            if (++found % 5 == 0) out_puts("\n");
        };
        int c;
        // The first word of each line, read a character at a time so that
        // a long line is one line whatever its length.
        while ((c = getc(f)) != EOF) {
            if (c == '\n' || c == '\r') {
                if (in_word && !skip) check();
                word.clear();
                at_start = true;
                in_word = skip = false;
                continue;
            }
            if (at_start) {
                at_start = false;
                if (c == '#') skip = true;
                in_word = c != ' ' && c != '\t';
            }
            if (!in_word || skip) continue;
            if (c == ' ' || c == '\t') {
                check();
                skip = true;
                continue;
            }
            if (word.size() < 64) word += char(c);
        }
        if (in_word && !skip) check();
        fclose(f);
    }
    if (found % 5 != 0) out_puts("\n");
    if (!found && !quiet) out_puts("No new bulletins since last login\n");
}

} // namespace drx
