// Area text and index file formats; see area_index.h.
#include "mail/area_index.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <sys/stat.h>

#include "mail/dir_names.h"
#include "mail/mail_lock.h"

namespace drx {

namespace fs = std::filesystem;

const char* const header_table[HEADER_TABLE_SIZE] = {
    "Approved: ", "From: ", "To: ", "Date: ", "Message-Id: ", "Subject: ", "Received: ",
    "Sender: ", "Reply-To: ", "Status: ", "X-BBS-Msg-Type: ", "X-Forwarded-To: ", "Cc: ",
    "Return-Receipt-To: ", "Apparently-To: ", "Errors-To: ", "Organization: ", "Newsgroups: ",
    "Path: ", "X-BBS-Hold: ",
};

namespace {

struct file_closer {
    void operator()(FILE* f) const { if (f) std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// ASCII only, like the header names and months it compares; no locale call.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string to_lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = lower(c);
    return r;
}

// A field as stored: at most INDEX_FIELD_MAX bytes and, being a C string
// on disk, cut at a NUL that damaged text may carry.
std::string_view field(std::string_view s) {
    s = s.substr(0, std::min(s.size(), INDEX_FIELD_MAX));
    return s.substr(0, std::min(s.find('\0'), s.size()));
}

std::string capped(std::string_view s) { return std::string(field(s)); }

std::string_view cut_at_cr(std::string_view s) {
    size_t p = s.find_first_of("\r\n");
    return p == std::string_view::npos ? s : s.substr(0, p);
}

void put16(std::string& o, uint16_t v) {
    o.push_back(static_cast<char>(v & 0xff));
    o.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& o, uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Bytes of the fixed fields and the five strings at their longest: what a
// record needs before its two lists.
constexpr size_t RECORD_FIXED_MAX = 10 + 5 * (INDEX_FIELD_MAX + 1) + 8 + 2;
constexpr size_t LIST_BUDGET = INDEX_MAX_RECORD - RECORD_FIXED_MAX;

size_t list_bytes(const index_entry& e) {
    size_t n = 0;
    for (const auto& s : e.cc) n += s.size() + 1;
    for (const auto& s : e.forwarded_to) n += s.size() + 1;
    return n;
}

void list_add(index_entry& e, std::vector<std::string>& list, std::string_view text) {
    if (text.empty()) return;   // an empty string would end the list on disk
    std::string s = capped(text);
    // Keeps the record within its 16-bit length: entries beyond that are lost.
    if (list_bytes(e) + s.size() + 1 > LIST_BUDGET) return;
    list.push_back(std::move(s));
}

// Decimal number at `p` (leading blanks skipped), at most 9 digits so that no
// input can overflow; 0 when there are none.
long number_at(std::string_view s, size_t p, size_t* end = nullptr) {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
    long v = 0;
    int digits = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
        if (digits < 9) v = v * 10 + (s[p] - '0');
        ++digits;
        ++p;
    }
    if (end) *end = p;
    return v;
}

} // namespace

// ---- Header and records ---------------------------------------------------

void index_header_encode(const index_header& h, uint8_t out[INDEX_HEADER_SIZE]) {
    out[0] = 1; out[1] = 0;   // version is always 1
    out[2] = static_cast<uint8_t>(static_cast<uint16_t>(h.count) & 0xff);
    out[3] = static_cast<uint8_t>(static_cast<uint16_t>(h.count) >> 8);
    out[4] = static_cast<uint8_t>(h.unread & 0xff);
    out[5] = static_cast<uint8_t>(h.unread >> 8);
}

int index_header_decode(std::span<const uint8_t> in, index_header& h) {
    if (in.size() < INDEX_HEADER_SIZE) return -1;
    h.version = get16(in.data());
    h.count = static_cast<int16_t>(get16(in.data() + 2));
    h.unread = get16(in.data() + 4);
    if (h.version != 1 || h.count < 0) return -1;   // a negative count is damage
    return 0;
}

void index_entry_reset(index_entry& e, bool is_public) {
    e = index_entry{};
    e.type = is_public ? 'B' : 'P';
}

size_t index_entry_encode(const index_entry& e, std::string& out) {
    size_t at = out.size();
    put16(out, 0);
    put32(out, static_cast<uint32_t>(e.msgid));
    out.push_back(e.type);
    out.push_back(static_cast<char>(e.flags));
    put32(out, static_cast<uint32_t>(e.size));
    for (const auto* s : {&e.to, &e.from, &e.subject, &e.reply_to, &e.message_id}) {
        if (*s) out.append(field(**s));
        out.push_back('\0');
    }
    put32(out, e.received);
    put32(out, e.date);
    // Lists go out head first; the vectors hold them in order of appearance.
    size_t budget = LIST_BUDGET;
    for (const auto* list : {&e.cc, &e.forwarded_to}) {
        for (auto it = list->rbegin(); it != list->rend(); ++it) {
            std::string s = capped(*it);
            if (s.empty() || s.size() + 1 > budget) continue;
            budget -= s.size() + 1;
            out += s;
            out.push_back('\0');
        }
        out.push_back('\0');
    }
    size_t len = out.size() - at - 2;
    out[at] = static_cast<char>(len & 0xff);
    out[at + 1] = static_cast<char>((len >> 8) & 0xff);
    return out.size() - at;
}

int index_entry_decode(std::span<const uint8_t> body, index_entry& e) {
    e = index_entry{};
    const uint8_t* p = body.data();
    size_t n = body.size(), at = 10;
    if (n < at) return -1;
    e.msgid = static_cast<int32_t>(get32(p));
    e.type = static_cast<char>(p[4]);
    e.flags = p[5];
    e.size = static_cast<int32_t>(get32(p + 6));
    auto take_string = [&](std::string& s) -> bool {
        const void* z = at < n ? std::memchr(p + at, 0, n - at) : nullptr;
        if (!z) return false;
        size_t len = static_cast<const uint8_t*>(z) - (p + at);
        s.assign(reinterpret_cast<const char*>(p + at), len);
        at += len + 1;
        return true;
    };
    for (auto* s : {&e.to, &e.from, &e.subject, &e.reply_to, &e.message_id}) {
        std::string v;
        if (!take_string(v)) return -1;
        *s = std::move(v);
    }
    if (n - at < 8) return -1;
    e.received = get32(p + at);
    e.date = get32(p + at + 4);
    at += 8;
    for (auto* list : {&e.cc, &e.forwarded_to}) {
        for (;;) {
            std::string v;
            if (!take_string(v)) return -1;
            if (v.empty()) break;
            list->push_back(std::move(v));
        }
        std::reverse(list->begin(), list->end());
    }
    return 0;
}

// ---- Header lines ---------------------------------------------------------

namespace {
constexpr size_t header_lengths[HEADER_TABLE_SIZE] = {10, 6, 4, 6, 12, 9, 10, 8, 10, 8, 16, 16, 4, 19, 15, 11, 14, 12, 6, 12};
}

int header_type(std::string_view line) {
    std::string_view name = line.substr(0, std::min(line.find(' '), line.size()));
    if (name.find(':') == std::string_view::npos) return H_NONE;
    char first = lower(line[0]);
    for (int i = 0; i < HEADER_TABLE_SIZE; ++i) {
        std::string_view h(header_table[i], header_lengths[i]);
        if (lower(h[0]) == first && line.size() >= h.size() && iequals(line.substr(0, h.size()), h)) return i;
    }
    return H_UNKNOWN;
}

std::optional<std::string> address_extract(std::string_view line) {
    size_t lt = line.find('<');
    if (lt != std::string_view::npos) {
        size_t gt = line.find('>', lt + 1);
        if (gt != std::string_view::npos) {
            size_t p = lt + 1;
            while (p < gt && line[p] == ' ') ++p;
            return capped(line.substr(p, gt - p));
        }
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == ','; };
    size_t i = colon + 1;
    int depth = 0;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (c == '(') ++depth;
        else if (c == ')') { if (depth > 0) --depth; }
        else if (depth == 0 && !sep(c) && c != '\r') break;
    }
    if (i >= line.size()) return std::nullopt;
    size_t start = i;
    while (i < line.size() && !sep(line[i]) && line[i] != '\r') ++i;
    return capped(line.substr(start, i - start));
}

uint32_t date_parse(std::string_view s) {
    static constexpr std::string_view months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    size_t p = 0;
    while (p < s.size() && s[p] == ' ') ++p;
    size_t comma = s.find(',', p);
    if (comma != std::string_view::npos) p = comma + 2;
    while (p < s.size() && s[p] == ' ') ++p;
    if (p > s.size() || s.size() - p < 17) return 0;
    struct tm tm {};
    tm.tm_mday = static_cast<int>(number_at(s, p));
    while (p < s.size() && s[p] != ' ') ++p;
    while (p < s.size() && s[p] == ' ') ++p;
    if (s.size() - p < 3) return 0;
    int mon = -1;
    for (int i = 0; i < 12; ++i)
        if (iequals(s.substr(p, 3), months[i])) { mon = i; break; }
    if (mon < 0) return 0;
    tm.tm_mon = mon;
    // The year follows the month; the time follows the year.  A two-digit
    // year means 1969-2068 (so dates after 1999 written with two digits
    // come back right), three digits count from 1900, four are the year.
    size_t after_year = 0;
    long year = number_at(s, p + 4 <= s.size() ? p + 4 : s.size(), &after_year);
    if (year >= 1000) year -= 1900;
    else if (year >= 100) { /* years since 1900 */ }
    else if (year < 69) year += 100;
    tm.tm_year = static_cast<int>(year);
    size_t t = after_year;
    while (t < s.size() && s[t] == ' ') ++t;
    tm.tm_hour = static_cast<int>(number_at(s, t));
    long min = t + 3 <= s.size() ? number_at(s, t + 3) : 0;
    long sec = t + 6 <= s.size() ? number_at(s, t + 6) : 0;
    tm.tm_isdst = -1;
    // mktime is slow (it consults the time zone on every call) and a rebuild
    // converts two dates per message, so the start of the hour is cached:
    // exact, since clocks are put forward or back only at the start of an
    // hour.  The program's time zone is set once, before any date is read.
    static thread_local struct { int y = -1, mo = -1, d = -1, h = -1; time_t base = -1; } cache;
    if (cache.y != tm.tm_year || cache.mo != tm.tm_mon || cache.d != tm.tm_mday || cache.h != tm.tm_hour) {
        struct tm hour = tm;
        cache = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, std::mktime(&hour)};
    }
    if (cache.base == -1) return 0;
    long long r = static_cast<long long>(cache.base) + min * 60 + sec;
    if (r <= 0 || r > 0xffffffffLL) return 0;
    return static_cast<uint32_t>(r);
}

namespace {

void apply_header(std::string_view line, int type, index_entry& e) {
    auto after = [&](int t) {
        size_t n = header_lengths[t];
        return line.size() > n ? line.substr(n) : std::string_view{};
    };
    switch (type) {
    case H_FROM: e.from = address_extract(line); break;
    case H_TO: e.to = address_extract(line); break;
    case H_APPARENTLY: if (!e.to) e.to = address_extract(line); break;
    case H_DATE: e.date = date_parse(after(H_DATE)); break;
    case H_MSGID: e.message_id = address_extract(line); break;
    case H_SUBJECT: e.subject = capped(cut_at_cr(after(H_SUBJECT))); break;
    case H_REPLYTO: e.reply_to = address_extract(line); break;
    case H_STATUS: if (!after(H_STATUS).empty() && after(H_STATUS)[0] == 'R') e.flags |= MSG_READ; break;
    case H_BBSTYPE: if (!after(H_BBSTYPE).empty()) e.type = after(H_BBSTYPE)[0]; break;
    case H_FORWARDED: list_add(e, e.forwarded_to, cut_at_cr(after(H_FORWARDED))); break;
    case H_CC: {
        std::string_view rest = cut_at_cr(after(H_CC));
        while (true) {
            size_t c = rest.find(',');
            std::string_view piece = rest.substr(0, c);
            size_t b = piece.find_first_not_of(" \t");
            if (b != std::string_view::npos) list_add(e, e.cc, piece.substr(b));
            if (c == std::string_view::npos) break;
            rest = rest.substr(c + 1);
        }
        break;
    }
    case H_BBSHOLD: e.flags |= MSG_HOLD; break;
    default: break;   // ignored headers, unknown headers, non-header lines
    }
}

} // namespace

void header_to_entry(std::string_view line, index_entry& e) { apply_header(line, header_type(line), e); }

// ---- Parsing area text ----------------------------------------------------

namespace {

// Turns the lines of an area into records.  A message starts at a line that
// begins "From " and ends where the next one starts.  The first message
// starts at offset 0, so text before the first "From " line (damage, or an
// editor's leftovers) belongs to it and the sizes always add up to the file.
class area_builder {
public:
    explicit area_builder(bool is_public) : public_(is_public) {}

    // `raw` is the line without its LF (at most AREA_LINE_KEEP bytes of it).
    template <class Emit>
    void on_line(std::string_view raw, uint64_t line_start, Emit&& emit) {
        if (raw.size() >= 5 && std::memcmp(raw.data(), "From ", 5) == 0) {
            if (pending_) {
                finish_message(line_start, emit);
                start_ = line_start;
            } else {
                start_ = 0;
            }
            index_entry_reset(cur_, public_);
            pending_ = true;
            in_headers_ = true;
            header_no_ = 0;
            first_received_ = false;
            return;
        }
        if (!pending_ || !in_headers_) return;
        while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (raw.empty()) { in_headers_ = false; return; }
        ++header_no_;
        int type = header_type(raw);
        if (header_no_ == 1 && type == H_RECEIVED) first_received_ = true;
        // The continuation of the Received header written on arrival carries
        // the message number ("id AA<n>") and the arrival time (after ';').
        if (header_no_ == 2 && first_received_ && (raw[0] == ' ' || raw[0] == '\t')) {
            size_t aa = raw.find("AA");
            if (aa != std::string_view::npos)
                cur_.msgid = static_cast<int32_t>(number_at(raw.substr(aa + 2), 0));
            size_t semi = raw.find(';');
            if (semi != std::string_view::npos && semi + 2 <= raw.size())
                cur_.received = date_parse(raw.substr(semi + 2));
        }
        apply_header(raw, type, cur_);
    }

    // Lines that cannot change a record: bodies, and text before the first message.
    bool skipping() const { return !pending_ || !in_headers_; }

    template <class Emit>
    void finish(uint64_t end, Emit&& emit) {
        if (pending_) finish_message(end, emit);
        pending_ = false;
    }

private:
    template <class Emit>
    void finish_message(uint64_t end, Emit&& emit) {
        uint64_t sz = end - start_;
        cur_.size = sz > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(sz);
        emit(cur_);
    }

    bool public_;
    index_entry cur_;
    bool pending_ = false, in_headers_ = false, first_received_ = false;
    int header_no_ = 0;
    uint64_t start_ = 0;
};

// Reads lines of any length from a file in large blocks; keeps at most
// AREA_LINE_KEEP bytes of each line.  Message bodies are not looked at line
// by line: skip_to_from jumps to the next line that begins "From ", which is
// what makes a rebuild run at nearly the speed of reading the file.
class line_reader {
public:
    explicit line_reader(FILE* f)
        : f_(f), buf_(static_cast<char*>(::operator new(BLOCK + PAGE, std::align_val_t(PAGE)))) {
        std::setvbuf(f_, nullptr, _IONBF, 0);   // reads go straight into buf_
    }

    // Precondition: the position is at the start of a line.
    bool next(std::string_view& line, uint64_t& start) {
        if (pos_ == len_ && !fill()) return false;
        start = base_ + pos_;
        const char* b = buf_.get() + pos_;
        const void* nl = std::memchr(b, '\n', len_ - pos_);
        if (nl) {
            size_t n = static_cast<const char*>(nl) - b;
            line = std::string_view(b, std::min(n, AREA_LINE_KEEP));
            pos_ += n + 1;
            return true;
        }
        // The line runs past the block: keep its start, skip the rest.
        long_.assign(b, std::min(len_ - pos_, AREA_LINE_KEEP));
        pos_ = len_;
        while (fill()) {
            b = buf_.get() + pos_;
            nl = std::memchr(b, '\n', len_ - pos_);
            size_t n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - b) : len_ - pos_;
            if (long_.size() < AREA_LINE_KEEP)
                long_.append(b, std::min(n, AREA_LINE_KEEP - long_.size()));
            if (nl) { pos_ += n + 1; break; }
            pos_ = len_;
        }
        line = long_;
        return true;
    }

    // Moves to the next line that begins "From "; false at end of file.
    // Precondition: the position is at the start of a line.
    template <class Yield>
    bool skip_to_from(Yield&& yield) {
        bool at_line_start = true;
        for (;;) {
            if (len_ - pos_ < 6 && !fill_keep()) {
                // Fewer than 6 bytes left in the whole file.
                std::string_view rest(buf_.get() + pos_, len_ - pos_);
                if (at_line_start && rest.substr(0, 5) == "From ") return true;
                size_t q = rest.find("\nFrom ");
                if (q == std::string_view::npos) { pos_ = len_; return false; }
                pos_ += q + 1;
                return true;
            }
            std::string_view blk(buf_.get() + pos_, len_ - pos_);
            if (at_line_start && blk.substr(0, 5) == "From ") return true;
            // Search "From " (its 'F' is rare in text) and check the line end before it.
            for (size_t q = blk.find("From ", 1); q != std::string_view::npos; q = blk.find("From ", q + 1)) {
                if (blk[q - 1] == '\n') { pos_ += q; return true; }
            }
            // Keep the last 5 bytes: a separator may straddle the blocks.
            pos_ = len_ - 5;
            at_line_start = false;
            yield();
        }
    }

    uint64_t offset() const { return base_ + pos_; }
    bool error() const { return std::ferror(f_) != 0; }

private:
    static constexpr size_t BLOCK = 1 << 18;
    static constexpr size_t PAGE = 4096;
    // Makes room by dropping what was read, then reads more; false when
    // nothing more could be read.  What is kept is moved so that every read
    // lands page-aligned in the buffer and in the file: copying from the page
    // cache is then as fast as it gets, which a rebuild is mostly made of.
    bool fill() {
        size_t keep = len_ - pos_;
        size_t pad = (PAGE - keep % PAGE) % PAGE;
        if (pos_ != pad) {
            std::memmove(buf_.get() + pad, buf_.get() + pos_, keep);
            base_ += pos_;
            base_ -= pad;
            pos_ = pad;
            len_ = pad + keep;
        }
        size_t room = BLOCK + PAGE - len_;
        size_t n = std::fread(buf_.get() + len_, 1, room, f_);
        len_ += n;
        return n > 0;
    }
    bool fill_keep() { return fill() && len_ - pos_ >= 6; }

    struct aligned_free {
        void operator()(char* p) const { ::operator delete(p, std::align_val_t(PAGE)); }
    };
    FILE* f_;
    std::unique_ptr<char, aligned_free> buf_;
    std::string long_;
    size_t pos_ = 0, len_ = 0;
    uint64_t base_ = 0;   // file offset of buf_[0]
};

// Splits text in memory the way line_reader splits a file.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    size_t p = 0;
    while (p < text.size()) {
        size_t nl = text.find('\n', p);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        fn(text.substr(p, std::min(end - p, AREA_LINE_KEEP)), static_cast<uint64_t>(p));
        p = nl == std::string_view::npos ? text.size() : nl + 1;
    }
}

bool exists(const std::string& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string resolve_ci(const std::string& dir, std::string_view name) { return dir_resolve_ci(dir, name); }

bool mtime(const std::string& p, fs::file_time_type& t) {
    std::error_code ec;
    t = fs::last_write_time(p, ec);
    return !ec;
}

struct builder_result {
    std::string records;
    int count = 0;
    unsigned unread = 0;
};

void add_record(builder_result& r, const index_entry& e) {
    index_entry_encode(e, r.records);
    ++r.count;
    if (!(e.flags & (MSG_READ | MSG_HOLD))) ++r.unread;
}

std::string header_bytes(int count, unsigned unread) {
    index_header h;
    h.count = static_cast<int16_t>(count);
    h.unread = static_cast<uint16_t>(unread);
    uint8_t b[INDEX_HEADER_SIZE];
    index_header_encode(h, b);
    return std::string(reinterpret_cast<char*>(b), INDEX_HEADER_SIZE);
}

void show_text(text_sink out, void* ctx, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void show_text(text_sink out, void* ctx, const char* fmt, ...) {
    char buf[INDEX_FIELD_MAX + 64];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out(ctx, buf);
}

} // namespace

std::vector<index_entry> area_parse(std::string_view text, bool is_public) {
    std::vector<index_entry> out;
    area_builder b(is_public);
    auto emit = [&](const index_entry& e) { out.push_back(e); };
    for_each_line(text, [&](std::string_view line, uint64_t start) { b.on_line(line, start, emit); });
    b.finish(text.size(), emit);
    return out;
}

// ---- Names ----------------------------------------------------------------

std::string area_normalise(std::string_view name) {
    std::string r;
    for (char c : name) {
        if (c == '.' || c == '\\') c = '/';
        if (c == '/' && (r.empty() || r.back() == '/')) continue;
        r.push_back(c);
    }
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}

bool area_names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto norm = [](char c) { return (c == '/' || c == '\\') ? '.' : lower(c); };
    for (size_t i = 0; i < a.size(); ++i)
        if (norm(a[i]) != norm(b[i])) return false;
    return true;
}

bool area_is_public(const spool_config& cfg, std::string_view area) {
    file_ptr f(std::fopen(cfg.arealist.c_str(), "r"));
    if (!f) return false;
    char line[512];
    while (std::fgets(line, sizeof line, f.get())) {
        size_t len = std::strcspn(line, " \t\r\n");
        bool whole = std::strchr(line, '\n') != nullptr;
        if (len > 0 && line[0] != '#' && area_names_equal(std::string_view(line, len), area))
            return true;
        // Skip the rest of an over-long line so it is not read as a name.
        while (!whole && std::fgets(line, sizeof line, f.get()))
            whole = std::strchr(line, '\n') != nullptr;
    }
    return false;
}

namespace {

// The directory of an area (its levels found whatever their case) and the
// last level of its name.
std::string area_dir(const spool_config& cfg, std::string_view area, std::string& stem) {
    std::string norm = area_normalise(area);
    std::string dir = cfg.mailspool;
    std::string_view rest = norm;
    size_t slash;
    while ((slash = rest.find('/')) != std::string_view::npos) {
        dir += "/" + resolve_ci(dir, rest.substr(0, slash));
        rest = rest.substr(slash + 1);
    }
    stem = std::string(rest);
    return dir;
}

} // namespace

std::string area_lock_file(const spool_config& cfg, std::string_view area) {
    std::string stem;
    std::string dir = area_dir(cfg, area, stem);
    return dir + "/" + to_lower(stem) + ".lck";
}

area_files area_locate(const spool_config& cfg, std::string_view area) {
    std::string stem;
    std::string dir = area_dir(cfg, area, stem);
    std::string low = to_lower(stem);
    std::vector<std::string> names = dir_resolve_ci(dir, {stem + ".txt", stem + ".ind", stem + ".inf"});
    area_files f;
    f.txt = dir + "/" + names[0];
    f.ind = dir + "/" + names[1];
    f.inf = dir + "/" + names[2];
    f.idn = dir + "/" + low + ".idn";
    f.lck = dir + "/" + low + ".lck";
    return f;
}

// ---- Index files ----------------------------------------------------------

namespace {

// Reads a whole file.  The buffer is the string itself: these functions
// also run on drx process stacks, which have no room for large arrays.
bool read_file(const std::string& path, std::string& out) {
    file_ptr f(std::fopen(path.c_str(), "rb"));
    if (!f) return false;
    out.clear();
    size_t chunk = 1 << 16;
    for (;;) {
        size_t at = out.size();
        out.resize(at + chunk);
        size_t n = std::fread(out.data() + at, 1, chunk, f.get());
        out.resize(at + n);
        if (n < chunk) break;
        chunk = std::min<size_t>(chunk * 2, 1 << 24);
    }
    return !std::ferror(f.get());
}

} // namespace

int index_build(const spool_config& cfg, std::string_view area, const build_options& o) {
    if (area_normalise(area).empty()) return IDX_NO_AREA;
    area_files files = area_locate(cfg, area);
    file_ptr txt(std::fopen(files.txt.c_str(), "rb"));
    if (!txt) return IDX_NO_AREA;

    builder_result r;
    bool too_many = false;
    auto emit = [&](const index_entry& e) {
        if (r.count >= INDEX_MAX_COUNT) { too_many = true; return; }
        if (o.verbose && o.show) index_entry_show(e, o.show, o.show_ctx);
        add_record(r, e);
    };
    area_builder b(area_is_public(cfg, area));
    line_reader lr(txt.get());
    std::string_view line;
    uint64_t start;
    auto yield = [&] { if (o.yield) o.yield(o.yield_ctx); };
    for (;;) {
        if (b.skipping() && !lr.skip_to_from(yield)) break;
        if (!lr.next(line, start)) break;
        b.on_line(line, start, emit);
        yield();
    }
    if (lr.error() || too_many) return IDX_IO_ERROR;
    b.finish(lr.offset(), emit);
    txt.reset();
    std::string bytes = header_bytes(r.count, r.unread) + r.records;

    std::error_code ec;
    std::string old;
    if (read_file(files.ind, old) && old == bytes) {
        // Nothing changed: keep the file (no new inode, no rename) and only
        // make it as new as the text, so it is not taken for stale again.
        fs::file_time_type tt, ti;
        if (mtime(files.txt, tt) && mtime(files.ind, ti) && tt > ti)
            fs::last_write_time(files.ind, fs::file_time_type::clock::now(), ec);
        return ec ? IDX_IO_ERROR : 0;
    }
    file_ptr idn(std::fopen(files.idn.c_str(), "wb"));
    if (!idn) return IDX_NO_CREATE;
    bool failed = std::fwrite(bytes.data(), 1, bytes.size(), idn.get()) != bytes.size();
    failed = (std::fclose(idn.release()) != 0) || failed;
    if (!failed) {
        fs::rename(files.idn, files.ind, ec);
        failed = static_cast<bool>(ec);
    }
    if (failed) {
        fs::remove(files.idn, ec);
        return IDX_IO_ERROR;
    }
    return 0;
}

int index_read_header(FILE* f, index_header& h) {
    uint8_t b[INDEX_HEADER_SIZE];
    if (std::fseek(f, 0, SEEK_SET) != 0) return -1;
    if (std::fread(b, 1, sizeof b, f) != sizeof b) return -1;
    return index_header_decode(b, h);
}

int index_write_header(FILE* f, const index_header& h) {
    uint8_t b[INDEX_HEADER_SIZE];
    index_header_encode(h, b);
    if (std::fseek(f, 0, SEEK_SET) != 0) return -1;
    if (std::fwrite(b, 1, sizeof b, f) != sizeof b) return -1;
    return std::fflush(f) == 0 ? 0 : -1;
}

int index_read_entry(FILE* f, index_entry& e) {
    uint8_t lb[2];
    if (std::fread(lb, 1, 2, f) != 2) return -1;
    std::vector<uint8_t> body(get16(lb));
    if (std::fread(body.data(), 1, body.size(), f) != body.size()) return -1;
    return index_entry_decode(body, e);
}

namespace {

// One record at end of file, then the header.  A crash between the two
// leaves a record the header does not count; the writer's lock stays behind
// with it, and clearing stale locks at start rebuilds such an index.
int write_entry(FILE* f, const std::string& path, const index_entry& e) {
    index_header h;
    if (index_read_header(f, h) != 0) return -1;
    if (h.count >= INDEX_MAX_COUNT) return -1;   // the count would wrap
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    long at = std::ftell(f);
    if (at < INDEX_HEADER_SIZE) return -1;
    std::string rec;
    index_entry_encode(e, rec);
    bool ok = std::fwrite(rec.data(), 1, rec.size(), f) == rec.size() && std::fflush(f) == 0;
    if (!ok) {
        std::error_code ec;
        fs::resize_file(path, static_cast<uintmax_t>(at), ec);
        return -1;
    }
    ++h.count;
    if (!(e.flags & (MSG_READ | MSG_HOLD))) ++h.unread;
    if (index_write_header(f, h) != 0) return -1;
    std::fseek(f, 0, SEEK_END);
    return 0;
}

} // namespace

int index_append(const spool_config& cfg, std::string_view area, const index_entry& e) {
    area_files files = area_locate(cfg, area);
    file_ptr f(std::fopen(files.ind.c_str(), "r+b"));
    if (!f) {
        if (exists(files.ind)) return -1;
        f.reset(std::fopen(files.ind.c_str(), "w+b"));
        if (!f || index_write_header(f.get(), index_header{}) != 0) return -1;
    }
    int r = write_entry(f.get(), files.ind, e);
    if (std::fclose(f.release()) != 0) r = -1;
    return r;
}

int index_count(const spool_config& cfg, std::string_view area) {
    file_ptr f(std::fopen(area_locate(cfg, area).ind.c_str(), "rb"));
    index_header h;
    if (!f || index_read_header(f.get(), h) != 0) return 0;
    return h.count;
}

int index_get(const spool_config& cfg, std::string_view area, int n, index_entry& e) {
    file_ptr f(std::fopen(area_locate(cfg, area).ind.c_str(), "rb"));
    index_header h;
    if (!f || n < 1 || index_read_header(f.get(), h) != 0 || h.count < n) return -1;
    for (int i = 1; i <= n; ++i)
        if (index_read_entry(f.get(), e) != 0) return -1;
    return 0;
}

int index_read_all(const spool_config& cfg, std::string_view area, std::vector<index_entry>& out,
                   bool* damaged) {
    out.clear();
    if (damaged) *damaged = false;
    file_ptr f(std::fopen(area_locate(cfg, area).ind.c_str(), "rb"));
    index_header h;
    if (!f || index_read_header(f.get(), h) != 0) return -1;
    out.reserve(static_cast<size_t>(h.count));
    for (int i = 0; i < h.count; ++i) {
        index_entry e;
        if (index_read_entry(f.get(), e) != 0) {
            if (damaged) *damaged = true;
            break;
        }
        out.push_back(std::move(e));
    }
    return static_cast<int>(out.size());
}

int index_delete(const spool_config& cfg, std::string_view area) {
    std::error_code ec;
    return fs::remove(area_locate(cfg, area).ind, ec) ? 0 : -1;
}

bool index_is_stale(const spool_config& cfg, std::string_view area) {
    area_files files = area_locate(cfg, area);
    fs::file_time_type tt, ti;
    if (!mtime(files.txt, tt)) return false;
    if (!mtime(files.ind, ti)) return true;
    // An index whose header cannot be read is as good as missing.
    file_ptr f(std::fopen(files.ind.c_str(), "rb"));
    index_header h;
    if (!f || index_read_header(f.get(), h) != 0) return true;
    // Full file-time resolution: an index written in the same two seconds as
    // a later change of the text must still count as stale.
    return tt > ti;
}

int index_check_sync(const spool_config& cfg, std::string_view area, const build_options& o) {
    area_files files = area_locate(cfg, area);
    if (!exists(files.txt)) {
        if (exists(files.ind)) index_delete(cfg, area);
        return 0;
    }
    return index_is_stale(cfg, area) ? index_build(cfg, area, o) : 0;
}

std::vector<std::string> area_list_all(const spool_config& cfg, std::string_view subdir) {
    std::vector<std::string> out;
    std::string root = cfg.mailspool;
    std::string sub = area_normalise(subdir);
    std::string top = sub.empty() ? root : root + "/" + sub;
    std::error_code ec;
    // Symbolic links to directories are not followed, so a loop cannot trap the walk.
    fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2)) continue;
        std::string name = it->path().filename().string();
        if (name.size() <= 4 || !iequals(std::string_view(name).substr(name.size() - 4), ".txt")) continue;
        std::string rel = it->path().lexically_relative(root).generic_string();
        out.push_back(rel.substr(0, rel.size() - 4));
    }
    std::sort(out.begin(), out.end());
    return out;
}

int index_rebuild_all(const spool_config& cfg, std::string_view subdir, bool force,
                      const build_options& o) {
    int failures = 0;
    for (const std::string& area : area_list_all(cfg, subdir)) {
        if (!force && !index_is_stale(cfg, area)) continue;
        if (area_lock(cfg, area) != 0) continue;   // busy: its writer keeps it current
        if (index_build(cfg, area, o) != 0) ++failures;
        area_unlock(cfg, area);
    }
    return failures;
}

void index_entry_show(const index_entry& e, text_sink out, void* ctx) {
    auto str = [](const std::optional<std::string>& s) { return s ? s->c_str() : ""; };
    auto when = [](uint32_t t) {
        time_t tt = static_cast<time_t>(t);
        const char* c = std::ctime(&tt);
        return c ? c : "\n";
    };
    show_text(out, ctx, "\nSize %ld, ID %ld, flags: %c%c%c\n", static_cast<long>(e.size),
              static_cast<long>(e.msgid), e.type, (e.flags & MSG_READ) ? 'R' : 'N',
              (e.flags & MSG_HOLD) ? 'H' : ' ');
    show_text(out, ctx, "To: %s\n", str(e.to));
    out(ctx, "Cc:");
    for (auto it = e.cc.rbegin(); it != e.cc.rend(); ++it) show_text(out, ctx, " %s", it->c_str());
    out(ctx, "\n");
    show_text(out, ctx, "From: %s\n", str(e.from));
    show_text(out, ctx, "Received: %s", when(e.received));
    show_text(out, ctx, "Reply-to: %s\n", str(e.reply_to));
    show_text(out, ctx, "Subject: %s\n", str(e.subject));
    show_text(out, ctx, "Message-Id: %s\n", str(e.message_id));
    show_text(out, ctx, "Date: %s", when(e.date));
    out(ctx, "X-Forwarded-To:");
    for (auto it = e.forwarded_to.rbegin(); it != e.forwarded_to.rend(); ++it)
        show_text(out, ctx, " %s", it->c_str());
    out(ctx, "\n\n");
}


bool index_matches_area(const spool_config& cfg, std::string_view area) {
    area_files files = area_locate(cfg, area);
    std::string text, ind;
    if (!read_file(files.txt, text) || !read_file(files.ind, ind)) return false;
    builder_result r;
    for (const auto& e : area_parse(text, area_is_public(cfg, area))) add_record(r, e);
    return ind == header_bytes(r.count, r.unread) + r.records;
}

int area_rewrite(const spool_config& cfg, std::string_view area, const std::vector<area_mark>& marks,
                 bool own_area, std::string* failed_path, int* sys_error) {
    area_files files = area_locate(cfg, area);
    auto open_failed = [&](const std::string& path) {
        if (failed_path) *failed_path = path;
        if (sys_error) *sys_error = errno;
        return REWRITE_OPEN_FAILED;
    };
    std::string text;
    errno = 0;
    if (!read_file(files.txt, text)) return open_failed(files.txt);
    file_ptr ind(std::fopen(files.ind.c_str(), "rb"));
    if (!ind) return open_failed(files.ind);
    index_header h;
    if (index_read_header(ind.get(), h) != 0) {
        if (failed_path) failed_path->clear();
        return REWRITE_OPEN_FAILED;
    }
    bool pub = area_is_public(cfg, area);
    std::vector<index_entry> old = area_parse(text, pub);
    // The marks were made against the index: it must describe this text.
    for (size_t i = 0; i < marks.size(); ++i) {
        index_entry rec;
        if (static_cast<int>(i) >= h.count || index_read_entry(ind.get(), rec) != 0 || i >= old.size() ||
            rec.size != old[i].size)
            return REWRITE_NOT_IN_SYNC;
    }
    ind.reset();

    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    for (size_t i = 0; i < old.size(); ++i) {
        std::string_view m = std::string_view(text).substr(at, static_cast<size_t>(old[i].size));
        at += m.size();
        const area_mark mark = i < marks.size() ? marks[i] : area_mark{};
        if (mark.deleted) continue;
        if (mark.read && own_area && !(old[i].flags & MSG_READ)) {
            // Before the empty line that ends the headers (or at the end of
            // a message that has none).
            size_t p = m.find('\n');
            size_t insert = m.size();
            while (p != std::string_view::npos && p + 1 < m.size()) {
                size_t q = m.find('\n', p + 1);
                std::string_view line = m.substr(p + 1, (q == std::string_view::npos ? m.size() : q) - p - 1);
                if (line.empty() || line == "\r") { insert = p + 1; break; }
                p = q;
            }
            out.append(m.substr(0, insert));
            if (insert == m.size() && !m.empty() && m.back() != '\n') out.push_back('\n');
            out.append("Status: R\n");
            out.append(m.substr(insert));
        } else {
            out.append(m);
        }
    }
    std::error_code ec;
    if (out.empty()) {
        fs::remove(files.txt, ec);
        fs::remove(files.ind, ec);
        fs::remove(files.inf, ec);
        return 0;
    }
    builder_result r;
    for (const auto& e : area_parse(out, pub)) add_record(r, e);
    if (r.count > INDEX_MAX_COUNT) return REWRITE_WRITE_FAILED;
    std::string index = header_bytes(r.count, r.unread) + r.records;
    std::string new_txt = files.txt.substr(0, files.txt.size() - 4) + ".new";
    for (const auto& [path, bytes] : {std::pair{new_txt, &out}, std::pair{files.idn, &index}}) {
        file_ptr f(std::fopen(path.c_str(), "wb"));
        if (!f) return REWRITE_WRITE_FAILED;
        bool ok = std::fwrite(bytes->data(), 1, bytes->size(), f.get()) == bytes->size();
        if (std::fclose(f.release()) != 0 || !ok) return REWRITE_WRITE_FAILED;
    }
    // Text first: if the index rename is lost, the index is older than the
    // text and the next check rebuilds it.
    fs::rename(new_txt, files.txt, ec);
    if (ec) return REWRITE_WRITE_FAILED;
    fs::rename(files.idn, files.ind, ec);
    return ec ? REWRITE_WRITE_FAILED : 0;
}

int area_append_locked(const spool_config& cfg, std::string_view area, std::string_view message,
                       const build_options& o) {
    return area_append_files(cfg, area, area_locate(cfg, area), area_is_public(cfg, area), message, o);
}

namespace {

bool stat_of(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

} // namespace

int area_append_files(const spool_config& cfg, std::string_view area, const area_files& files, bool is_public,
                      std::string_view message, const build_options& o) {
    if (area_normalise(area).empty() || message.substr(0, 5) != "From ") return -1;
    // A body line that begins "From " would start a new message: quote it.
    std::string text;
    text.reserve(message.size() + 16);
    for_each_line(message, [&](std::string_view, uint64_t start) {
        size_t nl = message.find('\n', start);
        std::string_view whole = message.substr(start, nl == std::string_view::npos ? nl : nl - start + 1);
        if (start > 0 && whole.substr(0, 5) == "From ") text.push_back('>');
        text.append(whole);
    });
    if (text.back() != '\n') text.push_back('\n');

    // The index is brought up to date first (as index_check_sync does) and
    // kept open for the record: one open of each file per message.
    struct stat st_txt, st_ind;
    bool have_txt = stat_of(files.txt, st_txt);
    bool have_ind = stat_of(files.ind, st_ind);
    std::error_code ec;
    if (!have_txt && have_ind) {
        fs::remove(files.ind, ec);
        have_ind = false;
    }
    file_ptr ind;
    index_header h;
    if (have_txt) {
        bool fresh = have_ind && !later(st_txt.st_mtim, st_ind.st_mtim);
        if (fresh) {
            ind.reset(std::fopen(files.ind.c_str(), "r+b"));
            fresh = ind && index_read_header(ind.get(), h) == 0;
        }
        if (!fresh) {
            ind.reset();
            index_build(cfg, area, o);
            ind.reset(std::fopen(files.ind.c_str(), "r+b"));
            if (ind && index_read_header(ind.get(), h) != 0) ind.reset();
        }
        // A full index cannot take another record: refuse the message
        // rather than store text that no reader would see.
        if (ind && h.count >= INDEX_MAX_COUNT) return -1;
    }
    file_ptr f(std::fopen(files.txt.c_str(), "a+b"));
    if (!f && errno == ENOENT) {
        fs::create_directories(fs::path(files.txt).parent_path(), ec);
        f.reset(std::fopen(files.txt.c_str(), "a+b"));
    }
    if (!f) return -1;
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return -1;
    long old = std::ftell(f.get());
    if (old < 0) return -1;
    bool repair = false;
    if (old > 0) {
        std::fseek(f.get(), old - 1, SEEK_SET);
        repair = std::fgetc(f.get()) != '\n';
        std::fseek(f.get(), 0, SEEK_END);
    }
    // A writer that died half-way left a last line without its end; finish
    // that line so this message's "From " line starts a line of its own.
    if (repair) text.insert(text.begin(), '\n');
    bool ok = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    ok = (std::fclose(f.release()) == 0) && ok;
    if (!ok) {
        fs::resize_file(files.txt, static_cast<uintmax_t>(old), ec);
        return -1;
    }
    if (repair) {
        ind.reset();
        index_build(cfg, area, o);
        return 0;
    }
    std::vector<index_entry> parsed = area_parse(text, is_public);
    bool appended = false;
    if (parsed.size() == 1) {
        if (!ind && !have_txt && !exists(files.ind)) {
            // The area's first message: a new index of one record.
            ind.reset(std::fopen(files.ind.c_str(), "w+b"));
            if (ind && index_write_header(ind.get(), index_header{}) != 0) ind.reset();
        }
        if (ind) {
            appended = write_entry(ind.get(), files.ind, parsed[0]) == 0;
            appended = (std::fclose(ind.release()) == 0) && appended;
        }
    }
    ind.reset();
    if (!appended) index_build(cfg, area, o);
    return 0;
}

} // namespace drx
