// Message areas and their index files.
//
// An area is a text file of messages, each starting with a line that begins
// "From "; beside it a binary index (little-endian) holds one record per
// message so that the mailbox can list and select without reading the text.
// drx and the offline `areatab` program both write these files and must
// produce byte-identical indexes for the same text, so everything that knows
// the formats lives here, free of the drx kernel (no processes, no kernel
// heap), and both programs link it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drx {

// Where the store lives: the mail spool directory and the list of public areas.
struct spool_config {
    std::string mailspool;   // e.g. "/spool/mail"
    std::string arealist;    // e.g. "/spool/areas"
};

// ---- On-disk header -------------------------------------------------------

constexpr int INDEX_HEADER_SIZE = 6;
constexpr int INDEX_MAX_COUNT = 32767;      // `count` is a signed 16-bit field
constexpr size_t INDEX_MAX_RECORD = 65535;  // the record length word is 16 bits

struct index_header {
    uint16_t version = 1;
    int16_t count = 0;
    uint16_t unread = 0;
};

void index_header_encode(const index_header& h, uint8_t out[INDEX_HEADER_SIZE]);
int index_header_decode(std::span<const uint8_t> in, index_header& h);   // 0 or -1

// ---- Records --------------------------------------------------------------

enum : uint8_t { MSG_READ = 0x02, MSG_HOLD = 0x08 };

// Longest text kept of one string field, and of one line when it is parsed.
// Lines are read whole (so a long line is never split into a false separator
// or a false header), but only their start is looked at.
constexpr size_t INDEX_FIELD_MAX = 255;
constexpr size_t AREA_LINE_KEEP = 1024;

struct index_entry {
    int32_t msgid = 0;
    char type = 'P';
    uint8_t flags = 0;
    int32_t size = 0;
    std::optional<std::string> to, from, subject, reply_to, message_id;
    uint32_t received = 0;                  // seconds since 1970; 0 absent
    uint32_t date = 0;
    std::vector<std::string> cc;            // list order: newest first
    std::vector<std::string> forwarded_to;  // list order: newest first
};

// Clears the record and sets its type from the area ('B' public, 'P' private).
void index_entry_reset(index_entry& e, bool is_public);

// Appends the whole record (length word included) to `out`.  Lists that
// would make the record longer than its 16-bit length allows lose their last
// entries.  Returns the number of bytes appended.
size_t index_entry_encode(const index_entry& e, std::string& out);
// Decodes the L bytes that follow a record's length word; -1 when a string
// or list runs past them.
int index_entry_decode(std::span<const uint8_t> body, index_entry& e);

// ---- Header lines ---------------------------------------------------------

enum header_kind : int {
    H_APPROVED = 0, H_FROM, H_TO, H_DATE, H_MSGID, H_SUBJECT, H_RECEIVED,
    H_SENDER, H_REPLYTO, H_STATUS, H_BBSTYPE, H_FORWARDED, H_CC, H_RRECEIPT,
    H_APPARENTLY, H_ERRORSTO, H_ORGANIZATION, H_NEWSGROUPS, H_PATH, H_BBSHOLD,
    H_UNKNOWN = 20, H_NONE = -1
};
constexpr int HEADER_TABLE_SIZE = 20;
extern const char* const header_table[HEADER_TABLE_SIZE];

int header_type(std::string_view line);
std::optional<std::string> address_extract(std::string_view line);
uint32_t date_parse(std::string_view text);
void header_to_entry(std::string_view line, index_entry& e);

// ---- Area text ------------------------------------------------------------

// Parses area text already in memory: one record per message, sizes set.
// Used by the in-memory append path and by tests and fuzzers.
std::vector<index_entry> area_parse(std::string_view text, bool is_public);

// Area name as typed or found: '.' and '\' separate levels and become '/'.
std::string area_normalise(std::string_view name);
// Names compared with the areas file: '/' and '\' become '.', case ignored.
bool area_names_equal(std::string_view a, std::string_view b);
bool area_is_public(const spool_config& cfg, std::string_view area);

// The files of one area.  Existing files are found whatever the case of
// their names; files drx creates are lower case.  The lock name is always
// lower case, so every writer agrees on it however the area was typed.
struct area_files {
    std::string txt, ind, idn, lck, inf;
};
area_files area_locate(const spool_config& cfg, std::string_view area);
// The lock file alone (area_locate's .lck), which needs no look-up of files.
std::string area_lock_file(const spool_config& cfg, std::string_view area);

// ---- Index files ----------------------------------------------------------

using text_sink = void (*)(void* ctx, const char* text);
using yield_hook = void (*)(void* ctx);

struct build_options {
    bool verbose = false;           // show each record before writing it
    text_sink show = nullptr;       // where index_entry_show prints
    void* show_ctx = nullptr;
    yield_hook yield = nullptr;     // called after every line read (drx yields)
    void* yield_ctx = nullptr;
};

enum : int { IDX_NO_AREA = -2, IDX_NO_CREATE = -3, IDX_IO_ERROR = -10 };

// Builds the index from scratch.  The new index is written to the area's
// .idn file and renamed over the .ind file, so a crash at any moment leaves
// either the old index or the complete new one.
int index_build(const spool_config& cfg, std::string_view area, const build_options& o);

int index_read_header(FILE* f, index_header& h);          // 0 or -1
int index_write_header(FILE* f, const index_header& h);   // 0 or -1
int index_read_entry(FILE* f, index_entry& e);            // 0 or -1, at the current position
// Writes one record at end of file and then updates the header; a short
// write truncates the file back to where the record began.
int index_write_entry(FILE* f, const index_entry& e);
int index_append(const spool_config& cfg, std::string_view area, const index_entry& e);
int index_count(const spool_config& cfg, std::string_view area);
int index_get(const spool_config& cfg, std::string_view area, int n, index_entry& e);
int index_delete(const spool_config& cfg, std::string_view area);
// Every record in order (for a mailbox's message table).  The number read,
// or -1 when the index cannot be opened or its header read; `damaged` (may
// be null) tells that fewer records could be read than the header counts.
int index_read_all(const spool_config& cfg, std::string_view area, std::vector<index_entry>& out,
                   bool* damaged = nullptr);

// Rebuilds the index when it is missing, unreadable or older than the area
// text; deletes an index whose area text is gone.  0 or the build's result.
int index_check_sync(const spool_config& cfg, std::string_view area, const build_options& o);
bool index_is_stale(const spool_config& cfg, std::string_view area);

// Walks the spool (or one subdirectory of it) and rebuilds every index that
// is stale, or every index when forced, each under the area lock; busy areas
// are skipped.  Returns the number of builds that failed.
int index_rebuild_all(const spool_config& cfg, std::string_view subdir, bool force,
                      const build_options& o);
// Every area of the spool (relative names, levels joined by '/'), sorted.
std::vector<std::string> area_list_all(const spool_config& cfg, std::string_view subdir = "");

void index_entry_show(const index_entry& e, text_sink out, void* ctx);

// True when the index holds exactly the records a fresh build would write.
bool index_matches_area(const spool_config& cfg, std::string_view area);

// The append path of local delivery; the caller holds the area lock.  Adds
// one message (its "From " line first; later lines that begin "From " get a
// '>') at the end of the area and its record at the end of the index, never
// rewriting either.  When the text did not end in a line end (a writer died
// half-way) or the index cannot be appended to, the index is rebuilt instead.
// 0, or -1 when the message could not be stored (the area is left as it was).
int area_append_locked(const spool_config& cfg, std::string_view area, std::string_view message,
                       const build_options& o);
// The same for an area whose files the caller has located under the lock
// and whose kind (public or not) it knows: local delivery needs both for
// more than the append, and finds them once per message.
int area_append_files(const spool_config& cfg, std::string_view area, const area_files& files, bool is_public,
                      std::string_view message, const build_options& o);

// Rewriting an area after a mailbox session (the caller holds the lock):
// messages marked deleted are dropped and, in the user's own area, messages
// marked read get a "Status: R" header.  Messages after the marked ones
// (mail that arrived meanwhile) are kept as they are.  The new text and index
// are written to the .new and .idn files and renamed over the old ones, so a
// crash leaves either the old area or the new one, never a missing one.
struct area_mark {
    bool deleted = false;
    bool read = false;
};
enum : int { REWRITE_OPEN_FAILED = -1, REWRITE_NOT_IN_SYNC = -2, REWRITE_WRITE_FAILED = -3 };
// 0 or one of the above; on REWRITE_OPEN_FAILED `failed_path` names the file
// and `sys_error` the system's error number (both may be null).
int area_rewrite(const spool_config& cfg, std::string_view area, const std::vector<area_mark>& marks,
                 bool own_area, std::string* failed_path = nullptr, int* sys_error = nullptr);

} // namespace drx
