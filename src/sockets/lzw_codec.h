// The LZW code stream itself, apart from sockets: the compressor packs codes
// into a byte buffer, the decompressor takes them from a packet chain.  Both
// ends of a link must produce exactly this bit stream.
#pragma once
#include <cstdint>

namespace drx {

struct pktbuf;

constexpr int LZW_RESET = 256;
constexpr int LZW_EOS = 257;
constexpr int LZW_FIRST = 258;

struct lzw_state {
    int16_t bits = 9;
    int16_t maxbits = 9;       // decompressor: -1 until the peer's header arrived
    int32_t prefix = -1;
    uint32_t place = 0;        // compressor, fast mode: where the prefix's string is in the table
    uint8_t mode = 0;          // 0 compact, 1 fast
    void* table = nullptr;
    int16_t nextbit = 0;
    int16_t header = -1;
    int32_t count = 0;
    int32_t pending = -1;
    int32_t next_code = LZW_FIRST;
    int16_t pending_done = 0;
    uint8_t* outbuf = nullptr; // decompressor: decoded characters, [out_rd, out_wr) not yet read
    uint32_t out_rd = 0;
    uint32_t out_wr = 0;
    uint32_t out_cap = 0;
    uint64_t bitbuf = 0;       // decompressor: input bits not yet made into a code
    int16_t bitcount = 0;
    void* dtable = nullptr;    // decompressor: flat table of entries by code
    uint32_t dtable_size = 0;  // entries in dtable
    uint8_t pfirst = 0;        // decompressor: first character of the last string written
    // Decompressor: outbuf also keeps up to `window` characters already read,
    // as history the strings are copied from.  Offsets count characters
    // since the stream began (wrapping at 4 GB); outbuf[0] is at out_base.
    uint32_t out_base = 0;
    uint32_t window = 0;       // 0 until the first output
    uint32_t last_pos = 0;     // offset and length of the last string written
    uint32_t last_len = 0;
    uint32_t swept = 0;        // out_base when old entries were last pushed back
};

// Where the compressor writes: buf[len] is the byte being filled; it counts
// as part of the buffer (len is advanced) only once it is complete.  The
// caller keeps at least 10 bytes free per character encoded.
struct lzw_sink {
    uint8_t* buf;
    unsigned len;
};

// Called by the compact search between blocks; false means the state is gone.
using lzw_yield_fn = bool (*)(void* ctx);

void lzw_compressor_setup(lzw_state* st, int bits, int mode);
void lzw_decompressor_setup(lzw_state* st);
void lzw_reset(lzw_state* st);                 // either direction; frees the table
void lzw_release(lzw_state* st);               // reset and free outbuf

void lzw_write_header(lzw_state* st, lzw_sink* out);
// The fast mode's table: an open-addressed hash of (prefix, character) ->
// string.  Codes come out exactly as the compact search would find them;
// only the search is quicker.  Each character waits for the search before
// it, and that wait is the time of a load from a table too large for the
// nearest caches, so what the searches touch is kept small: a string is
// known by the slot it sits in (its place), not by its code, and the slots
// hold only a 2-byte tag, the character and the distance from home, which
// with the slot's place give the key back.  The home of (place, c) is the
// place exclusive-or'd with the character's part, looked up from the input
// alone.  The codes sit apart, by place, read once per string when it goes
// out.  A byte value's own string has a place no string takes, so that the
// strings after it have a key.  The table has twice as many slots as the
// code space (never more than half full); an empty slot is all ones.  A
// string whose distance would not fit goes to a short list searched after a
// full probe, with a place beyond the slots, so the table is exact.  A
// reset wipes the tags, which costs little beside the codes that filled
// them.
struct lzw_ftable {
    uint32_t mask;        // slots - 1
    uint32_t cpart[256];  // the character's part of the home slot
    uint32_t root[256];   // the place of each byte value's string
    uint32_t maxwant;     // tag at the largest distance a slot may be from home
    uint32_t spill_len;   // strings in spill; the k-th has place mask + 1 + k
    uint32_t spill_cap;
    uint64_t* spill;      // (prefix's place << 8 | character) << 16 | code
    uint16_t* codes;      // [mask + 1], after the slots: the code of the string at a place
    uint16_t slots[1];    // [mask + 1]; LZW_EMPTY, LZW_ROOT or a string's tag
};
constexpr uint32_t LZW_CMIX = 0x9E3779B1u;
// Distances stop short of 255 so that a string's tag (distance, character)
// is never the empty slot's nor a byte value's place.
constexpr uint32_t LZW_MAX_DIST = 254;
constexpr uint16_t LZW_EMPTY = 0xFFFF;
constexpr uint16_t LZW_ROOT = 0xFFFE;
constexpr uint32_t LZW_NONE = 0xFFFFFFFFu;

uint32_t lzw_ftable_spilled(const lzw_ftable* t, uint32_t place, int c);

// The place of the string (string at place)+c, or LZW_NONE when there is none.
inline uint32_t lzw_ftable_find(const lzw_ftable* t, uint32_t place, int c) {
    if (place > t->mask) return lzw_ftable_spilled(t, place, c);
    uint32_t i = place ^ t->cpart[c];
    uint32_t want = uint32_t(c);                    // at distance 0
    for (;;) {
        const uint32_t s = t->slots[i];
        if (s == want) return i;
        if (s == LZW_EMPTY) return LZW_NONE;
        i = (i + 1) & t->mask;
        want += 1u << 8;
        if (want > t->maxwant) return lzw_ftable_spilled(t, place, c);
    }
}

inline int32_t lzw_ftable_code(const lzw_ftable* t, uint32_t place) {
    return place <= t->mask ? t->codes[place] : int32_t(t->spill[place - t->mask - 1] & 0xFFFF);
}

bool lzw_encode_slow(lzw_state* st, int c, lzw_sink* out, lzw_yield_fn yield, void* ctx);
// Returns false when the yield callback reported the state gone.  A string
// the fast table already holds is found here, without a call.
inline bool lzw_encode_char(lzw_state* st, int c, lzw_sink* out, lzw_yield_fn yield, void* ctx) {
    if (st->mode == 1 && st->prefix >= 0 && st->table) {
        const auto* t = static_cast<const lzw_ftable*>(st->table);
        const uint32_t at = lzw_ftable_find(t, st->place, c & 0xff);
        if (at != LZW_NONE) {
            st->place = at;
            st->prefix = lzw_ftable_code(t, at);
            st->count++;
            return true;
        }
    }
    return lzw_encode_slow(st, c, out, yield, ctx);
}
// Characters in a run, without yielding, while at least 10 bytes of the
// cap stay free at out: the number taken.
unsigned lzw_encode_chars(lzw_state* st, const uint8_t* p, unsigned n, lzw_sink* out, unsigned cap);
void lzw_putcode(lzw_state* st, int code, lzw_sink* out);
void lzw_end_string(lzw_state* st, lzw_sink* out);       // flush: current string, then 257
// The peer announced its limit: lower ours, resetting when already wider.
void lzw_lower_maxbits(lzw_state* comp, int peer_maxbits, lzw_sink* out);

// Decompressor.  lzw_getcode returns a code or -1 when the input runs out
// (a partial code is kept).  lzw_decode_code appends the code's string to
// the decoded output; it returns -1 (and prints nothing itself) for a protocol error.
int lzw_getcode(lzw_state* st, pktbuf** in);
int lzw_decode_code(lzw_state* st, int code);
// Decodes codes until at least `want` characters wait unread or the input
// runs out; -1 for a protocol error (the bad code is dropped: call again).
int lzw_decode_some(lzw_state* st, pktbuf** in, unsigned want);
// Next decoded character, or -1 when none is waiting.
inline int lzw_take_char(lzw_state* st) {
    return st->out_rd < st->out_wr ? st->outbuf[st->out_rd++] : -1;
}
// Up to n decoded characters into buf: the number taken.
unsigned lzw_take(lzw_state* st, uint8_t* buf, unsigned n);
// The character just taken, given back (a reader that looked one ahead):
// only the last one taken can go back.
inline void lzw_untake_char(lzw_state* st, int c) {
    if (st->out_rd > 0 && st->outbuf[st->out_rd - 1] == uint8_t(c)) st->out_rd--;
}
// The decoded characters waiting unread, without taking them: their count,
// and where they are in *p.
inline uint32_t lzw_waiting(const lzw_state* st, const uint8_t** p) {
    *p = st->outbuf + st->out_rd;
    return st->out_wr - st->out_rd;
}

} // namespace drx
