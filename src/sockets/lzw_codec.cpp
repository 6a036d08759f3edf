#include "sockets/lzw_codec.h"

#include <bit>
#include <cstring>
#include "kernel/mem.h"
#include "kernel/pktbuf.h"

namespace drx {

namespace {

// Compact table: blocks of 130 entries reached through an array of block
// pointers that grows with the code width.  Memory stays small (blocks are
// allocated as codes reach them) at the cost of a linear search.
constexpr int BLOCK = 130;
constexpr uint16_t FREE_ENTRY = 0xFFFF;
// Prefixes are stored in 16 bits: no table entry beyond this code.
constexpr int32_t LAST_ENTRY = 0xFFFF;
// Widest code a stream may carry: a 16-bit table's reset code.
constexpr int MAX_WIDTH = 17;

struct centry {
    uint16_t prefix;
    uint8_t ch;
    uint8_t first;    // decompressor: first character and length of the entry's string,
    uint16_t len;     // so that a code costs one walk
};
struct ctable {
    unsigned slots;
    centry** blocks;
};

unsigned slots_for(int bits) { return (1u << bits) / BLOCK + 1; }

ctable* ctable_of(lzw_state* st) {
    auto* t = static_cast<ctable*>(st->table);
    if (!t) {
        t = static_cast<ctable*>(mem_calloc_wait(1, sizeof(ctable)));
        t->slots = slots_for(st->bits);
        t->blocks = static_cast<centry**>(mem_calloc_wait(t->slots, sizeof(centry*)));
        st->table = t;
    }
    return t;
}

void ctable_grow(lzw_state* st, unsigned want) {
    ctable* t = ctable_of(st);
    if (want <= t->slots) return;
    auto** nb = static_cast<centry**>(mem_calloc_wait(want, sizeof(centry*)));
    memcpy(nb, t->blocks, t->slots * sizeof(centry*));
    mem_free(t->blocks);
    t->blocks = nb;
    t->slots = want;
}

centry* ctable_entry(lzw_state* st, int32_t code) {
    unsigned idx = unsigned(code - LZW_FIRST);
    unsigned blk = idx / BLOCK;
    ctable* t = ctable_of(st);
    if (blk >= t->slots) {
        ctable_grow(st, blk + 1);
        t = ctable_of(st);
    }
    if (!t->blocks[blk]) {
        auto* b = static_cast<centry*>(mem_alloc_wait(BLOCK * sizeof(centry)));
        for (int i = 0; i < BLOCK; i++) b[i] = centry{FREE_ENTRY, 0, 0, 0};
        t->blocks[blk] = b;
    }
    return &t->blocks[blk][idx % BLOCK];
}

void ctable_free(lzw_state* st) {
    auto* t = static_cast<ctable*>(st->table);
    if (!t) return;
    for (unsigned i = 0; i < t->slots; i++) mem_free(t->blocks[i]);
    mem_free(t->blocks);
    mem_free(t);
    st->table = nullptr;
}

// The fast table (see lzw_codec.h) for the widest table this state may
// build; a later, lower limit from the peer uses it as it is.
void ftable_block_roots(lzw_ftable* t) {
    for (uint32_t c = 0; c < 256; c++) t->slots[t->root[c]] = LZW_ROOT;
}

lzw_ftable* ftable_make(lzw_state* st) {
    const uint32_t bits = uint32_t(st->maxbits);
    const uint32_t n = 2u << bits;
    auto* t = static_cast<lzw_ftable*>(
        mem_calloc_wait(1, sizeof(lzw_ftable) + (n - 1) * sizeof(uint16_t) + n * sizeof(uint16_t)));
    t->mask = n - 1;
    t->codes = t->slots + n;
    t->maxwant = LZW_MAX_DIST << 8 | 0xFF;
    for (uint32_t c = 0; c < 256; c++) {
        t->cpart[c] = c * LZW_CMIX >> (32 - (bits + 1));
        // An odd multiplier keeps the 256 places apart.
        t->root[c] = c * 0x85EBCA77u & t->mask;
        t->codes[t->root[c]] = uint16_t(c);
    }
    memset(t->slots, 0xFF, n * sizeof(uint16_t));
    ftable_block_roots(t);
    st->table = t;
    return t;
}

inline lzw_ftable* ftable_of(lzw_state* st) {
    auto* t = static_cast<lzw_ftable*>(st->table);
    return t ? t : ftable_make(st);
}

inline uint64_t spill_key(uint32_t place, int c) { return uint64_t(place) << 8 | uint32_t(c); }

// Where the string place+c goes, known absent: *at and *tag for storing it
// (*at beyond the table: it goes to the spill list).
void ftable_place(const lzw_ftable* t, uint32_t place, int c, uint32_t* at, uint32_t* tag) {
    uint32_t want = uint32_t(c);
    if (place > t->mask) {
        // The strings after a spilled one are spilled too: their key needs
        // all of its place.
        *at = t->mask + 1;
        *tag = want;
        return;
    }
    uint32_t i = place ^ t->cpart[c];
    while (t->slots[i] != LZW_EMPTY) {
        i = (i + 1) & t->mask;
        want += 1u << 8;
        if (want > t->maxwant) {
            i = t->mask + 1;
            break;
        }
    }
    *at = i;
    *tag = want;
}

// Stores the string prefix_place+c with its code; its place.
inline uint32_t ftable_put(lzw_ftable* t, uint32_t at, uint32_t tag, uint32_t prefix_place, int c, uint32_t code) {
    if (at <= t->mask) {
        t->slots[at] = uint16_t(tag);
        t->codes[at] = uint16_t(code);
        return at;
    }
    if (t->spill_len == t->spill_cap) {
        uint32_t cap = t->spill_cap ? t->spill_cap * 2 : 64;
        auto* ns = static_cast<uint64_t*>(mem_alloc_wait(cap * sizeof(uint64_t)));
        if (t->spill_len) memcpy(ns, t->spill, t->spill_len * sizeof(uint64_t));
        mem_free(t->spill);
        t->spill = ns;
        t->spill_cap = cap;
    }
    t->spill[t->spill_len++] = spill_key(prefix_place, c) << 16 | code;
    return t->mask + t->spill_len;
}

void ftable_clear(lzw_state* st) {
    auto* t = static_cast<lzw_ftable*>(st->table);
    if (!t) return;
    memset(t->slots, 0xFF, (t->mask + 1) * sizeof(uint16_t));
    ftable_block_roots(t);
    t->spill_len = 0;
}

void ftable_free(lzw_state* st) {
    if (auto* t = static_cast<lzw_ftable*>(st->table)) mem_free(t->spill);
    mem_free(st->table);
    st->table = nullptr;
}

// The decompressor's table: flat by code.  The string of a code has
// already been written once (when its entry was made, as the previous string
// and the first character of the next), so an entry keeps where: the
// stream offset of a copy in the decoded output, kept as history, and the
// length.  A code is then one copy instead of a walk of its prefix chain.
// A copy older than the history is found again through the chain (prefix
// and last character), and each use moves the entry to the new copy, so the
// strings in use stay in the history.  It grows with the codes it holds; a
// reset keeps it, since entries at and above next_code are never read.
struct dentry {
    uint32_t pos;       // stream offset of a copy of the string
    uint16_t len;       // of the string
    uint16_t prefix;
};

inline dentry* dentries(const lzw_state* st) { return static_cast<dentry*>(st->dtable); }
// The last characters, after the entries in the same allocation.
inline uint8_t* dchars(const lzw_state* st) {
    return reinterpret_cast<uint8_t*>(dentries(st) + st->dtable_size);
}

void dtable_grow(lzw_state* st, uint32_t idx) {
    uint32_t n = st->dtable_size ? st->dtable_size * 2 : 512;
    while (n <= idx) n *= 2;
    auto* t = static_cast<dentry*>(mem_alloc_wait(n * (sizeof(dentry) + 1)));
    if (st->dtable) {
        memcpy(t, st->dtable, st->dtable_size * sizeof(dentry));
        memcpy(reinterpret_cast<uint8_t*>(t + n), dchars(st), st->dtable_size);
        mem_free(st->dtable);
    }
    st->dtable = t;
    st->dtable_size = n;
}

void dtable_free(lzw_state* st) {
    mem_free(st->dtable);
    st->dtable = nullptr;
    st->dtable_size = 0;
}

// Strings are copied 16 bytes at a time and may overrun their length by up
// to 15 bytes, read and written, inside the buffer.
constexpr unsigned COPY_SLACK = 16;

// History kept behind the unread characters: enough for a table of the
// stream's width to find most of its strings there.
uint32_t history_for(int maxbits) {
    // The peer's announced width is taken as sent: outside 9 to 16 the
    // codes may still grow to their widest.
    if (maxbits < 9 || maxbits > 16) maxbits = 16;
    return uint32_t(1) << (maxbits + 1);
}

// A string whose copy is no longer in the history: its last characters
// are written back to front along its chain of prefixes, up to the first
// prefix that still has a copy there (or a byte value).
void write_by_chain(const lzw_state* st, int32_t code, uint8_t* d, unsigned len) {
    const dentry* t = dentries(st);
    const uint8_t* ch = dchars(st);
    while (code >= LZW_FIRST) {
        const dentry& e = t[code - LZW_FIRST];
        const uint32_t off = e.pos - st->out_base;
        if (off <= st->out_wr && st->out_wr - off >= len) {
            // The prefix's copy is whole (and so is not the string being
            // written, which ends at out_wr).
            memmove(d, st->outbuf + off, len);
            return;
        }
        d[--len] = ch[code - LZW_FIRST];
        code = e.prefix;
    }
    d[0] = uint8_t(code);
}

// Entries whose copy left the history long ago are moved further into the
// past, so that stream offsets, which wrap at 4 GB, never make an old copy
// look present again.
constexpr uint32_t SWEEP_EVERY = uint32_t(1) << 30;

void sweep_entries(lzw_state* st) {
    dentry* t = dentries(st);
    const uint32_t n = uint32_t(st->next_code - LZW_FIRST);
    for (uint32_t i = 0; i < n && i < st->dtable_size; i++)
        if (t[i].pos - st->out_base >= st->out_wr) t[i].pos = st->out_base - (uint32_t(1) << 31);
    st->swept = st->out_base;
}

// Room for len more characters (and the copy slack) at out_wr.  The unread
// characters and the history behind them move to the front; the buffer
// grows only for a long string or a reader that falls behind.
void make_room(lzw_state* st, unsigned len) {
    if (!st->window) st->window = history_for(st->maxbits);
    const uint32_t unread = st->out_wr - st->out_rd;
    uint32_t keep = st->out_wr < st->window ? st->out_wr : st->window;
    if (keep < unread) keep = unread;
    const uint32_t drop = st->out_wr - keep;
    if (drop) {
        memmove(st->outbuf, st->outbuf + drop, keep);
        st->out_base += drop;
        st->out_rd -= drop;
        st->out_wr = keep;
        if (st->out_base - st->swept >= SWEEP_EVERY) sweep_entries(st);
    }
    const uint32_t need = len + COPY_SLACK;
    if (st->out_cap - st->out_wr < need) {
        // Twice the history: it moves once per history's length of output.
        uint32_t cap = st->out_cap ? st->out_cap * 2 : 2 * st->window;
        while (cap - st->out_wr < need) cap *= 2;
        auto* nb = static_cast<uint8_t*>(mem_alloc_wait(cap));
        if (st->out_wr) memcpy(nb, st->outbuf, st->out_wr);
        mem_free(st->outbuf);
        st->outbuf = nb;
        st->out_cap = cap;
    }
}

inline void copy16(uint8_t* d, const uint8_t* s) {
    uint8_t v[16];
    memcpy(v, s, 16);
    memcpy(d, v, 16);
}

// Appends the string of code to the output.  The new entry of a code that
// names itself (KwKwK) ends with the character about to be written, which
// is the first of the string: its copy overlaps the output by one.
[[gnu::always_inline]] inline void output_string(lzw_state* st, int32_t code) {
    uint8_t* d;
    unsigned len;
    if (code < LZW_FIRST) {
        len = 1;
        if (st->out_cap - st->out_wr < 1 + COPY_SLACK) make_room(st, 1);
        d = st->outbuf + st->out_wr;
        d[0] = uint8_t(code);
    } else {
        dentry* e = &dentries(st)[code - LZW_FIRST];
        len = e->len;
        if (st->out_cap - st->out_wr < len + COPY_SLACK) make_room(st, len);
        d = st->outbuf + st->out_wr;
        const uint32_t off = e->pos - st->out_base;
        if (off <= st->out_wr && st->out_wr - off + 1 >= len) {
            const uint8_t* src = st->outbuf + off;
            const bool self = st->out_wr - off < len;
            const unsigned n = self ? len - 1 : len;
            // Chunks may overlap their source only when the string fits one.
            copy16(d, src);
            for (unsigned i = 16; i < n; i += 16) copy16(d + i, src + i);
            if (self) d[len - 1] = d[0];
        } else {
            write_by_chain(st, code, d, len);
        }
        e->pos = st->out_base + st->out_wr;
    }
    st->last_pos = st->out_base + st->out_wr;
    st->last_len = len;
    st->pfirst = d[0];
    st->out_wr += len;
    st->count += int32_t(len);
}

// The entry code: the last string written and the first character of the
// one after it, which directly follows it in the output.
inline void set_entry(lzw_state* st, int32_t code, int32_t prefix, int ch, uint32_t pos, uint32_t len) {
    uint32_t idx = uint32_t(code - LZW_FIRST);
    if (idx >= st->dtable_size) dtable_grow(st, idx);
    dentry* e = &dentries(st)[idx];
    e->pos = pos;
    e->len = uint16_t(len + 1);
    e->prefix = uint16_t(prefix);
    dchars(st)[idx] = uint8_t(ch);
}

inline void widen_if_due(lzw_state* st) {
    if ((int32_t(1) << st->bits) == st->next_code + 1 && st->bits < MAX_WIDTH) {
        st->bits++;
        if (st->mode == 0 && st->table) ctable_grow(st, slots_for(st->bits));
    }
}


} // namespace

uint32_t lzw_ftable_spilled(const lzw_ftable* t, uint32_t place, int c) {
    const uint64_t key = spill_key(place, c);
    for (uint32_t i = 0; i < t->spill_len; i++)
        if (t->spill[i] >> 16 == key) return t->mask + 1 + i;
    return LZW_NONE;
}

void lzw_compressor_setup(lzw_state* st, int bits, int mode) {
    *st = lzw_state{};
    st->bits = 9;
    if (bits == 0 || bits > 16) st->maxbits = 16;
    else if (bits < 9) st->maxbits = 9;
    else st->maxbits = int16_t(bits);
    st->mode = uint8_t(mode ? 1 : 0);
}

void lzw_decompressor_setup(lzw_state* st) {
    *st = lzw_state{};
    st->maxbits = -1;
}

void lzw_reset(lzw_state* st) {
    st->bits = 9;
    st->prefix = -1;
    st->next_code = LZW_FIRST;
    if (st->mode == 1) ftable_clear(st);
    else ctable_free(st);
}

void lzw_release(lzw_state* st) {
    lzw_reset(st);
    if (st->mode == 1) ftable_free(st);
    dtable_free(st);
    mem_free(st->outbuf);
    st->outbuf = nullptr;
    st->out_rd = st->out_wr = st->out_cap = 0;
    st->window = 0;
}

void lzw_write_header(lzw_state* st, lzw_sink* out) {
    out->buf[out->len++] = 3;
    out->buf[out->len++] = uint8_t(st->maxbits);
    st->header = 3;
}

void lzw_putcode(lzw_state* st, int code, lzw_sink* out) {
    uint8_t* b = out->buf;
    const int bits = st->bits;
    if (st->pending >= 0) {
        // The remainder of an end code deferred at the last flush.
        b[out->len] = uint8_t((LZW_EOS >> st->pending_done) & 0xff);
        while (st->pending_done + 8 < bits) {
            out->len++;
            st->pending_done += 8;
            b[out->len] = uint8_t((LZW_EOS >> st->pending_done) & 0xff);
        }
        st->nextbit = int16_t((bits - st->pending_done) % 8);
        if (st->nextbit == 0) out->len++;
        st->pending = -1;
    }
    const int nb = st->nextbit;
    if (nb == 0 && code == LZW_EOS) {
        st->pending = LZW_EOS;
        st->pending_done = 0;
        return;
    }
    if (nb == 0) b[out->len] = uint8_t(code & 0xff);
    else b[out->len] = uint8_t(b[out->len] | ((code << nb) & 0xff));
    out->len++;
    if (code == LZW_EOS) {
        // A flush ends on a byte boundary: the rest of the end code leads
        // the next buffer.
        st->pending = LZW_EOS;
        st->pending_done = int16_t(8 - nb);
        return;
    }
    b[out->len] = uint8_t((code >> (8 - nb)) & 0xff);
    if (16 - nb < bits) {
        out->len++;
        b[out->len] = uint8_t((code >> (16 - nb)) & 0xff);
    }
    st->nextbit = int16_t((nb + bits) % 8);
    if (st->nextbit == 0) out->len++;
}

bool lzw_encode_slow(lzw_state* st, int c, lzw_sink* out, lzw_yield_fn yield, void* ctx) {
    c &= 0xff;
    st->count++;
    if (st->prefix == -1) {
        st->prefix = c;
        if (st->mode == 1) st->place = ftable_of(st)->root[c];
        return true;
    }
    if (st->mode == 0) {
        int32_t code = st->prefix >= LZW_FIRST ? st->prefix + 1 : LZW_FIRST;
        int scanned = 0;
        for (; code < st->next_code; code++) {
            centry* e = ctable_entry(st, code);
            if (e->ch == c && e->prefix == uint16_t(st->prefix)) {
                st->prefix = code;
                return true;
            }
            if (++scanned % BLOCK == 0 && yield && !yield(ctx)) return false;
        }
        centry* e = ctable_entry(st, st->next_code);
        e->prefix = uint16_t(st->prefix);
        e->ch = uint8_t(c);
    } else {
        lzw_ftable* t = ftable_of(st);
        const uint32_t found = lzw_ftable_find(t, st->place, c);
        if (found != LZW_NONE) {
            st->place = found;
            st->prefix = lzw_ftable_code(t, found);
            return true;
        }
        uint32_t at = 0, tag = 0;
        ftable_place(t, st->place, c, &at, &tag);
        ftable_put(t, at, tag, st->place, c, uint32_t(st->next_code));
        st->place = t->root[c];
    }
    lzw_putcode(st, st->prefix, out);
    st->prefix = c;
    st->next_code++;
    if (st->next_code == (int32_t(1) << st->bits)) {
        st->bits++;
        if (st->mode == 0) ctable_grow(st, slots_for(st->bits));
    }
    if (st->next_code + 1 >= (int32_t(1) << st->maxbits)) {
        // Table full: send the pending character, then a reset code, which
        // is one bit wider than the table's codes.
        lzw_putcode(st, st->prefix, out);
        if ((int32_t(1) << st->bits) == st->next_code + 1) st->bits++;
        lzw_putcode(st, LZW_RESET, out);
        lzw_reset(st);
    }
    if (st->mode == 1 && yield && !yield(ctx)) return false;
    return true;
}

namespace {

// The fast table's run: strings the table holds are followed with the
// scrambled prefix in a register, and a new string is stored where the
// search for it ended.
unsigned encode_fast_run(lzw_state* st, const uint8_t* p, unsigned n, lzw_sink* out, unsigned cap) {
    lzw_ftable* t = ftable_of(st);
    unsigned i = 0;
    if (st->prefix == -1) {
        st->prefix = p[i];
        st->place = t->root[p[i]];
        i++;
    }
    uint32_t h = st->place;
    const uint32_t mask = t->mask, maxwant = t->maxwant;
    const uint32_t* cpart = t->cpart;
    const uint32_t* root = t->root;
    uint16_t* slots = t->slots;
    uint16_t* codes = t->codes;
    // The code writer's state in registers (lzw_putcode without a deferred
    // end code, which the caller has ruled out).
    uint32_t next_code = uint32_t(st->next_code);
    uint32_t bits = uint32_t(st->bits);
    uint32_t widen_at = 1u << bits;
    const uint32_t full_at = (1u << st->maxbits) - 1;
    uint8_t* const base = out->buf;
    uint8_t* op = base + out->len;
    uint8_t* const stop = base + cap - 10;
    uint32_t nbits = uint32_t(st->nextbit);
    uint32_t acc = nbits ? op[0] : 0u;
    bool full = false;
    while (i < n) {
        const uint32_t c = p[i];
        uint32_t at = h ^ cpart[c];
        // Where the next search goes if the string ends here, read ahead
        // while this one waits.
        if (i + 1 < n) __builtin_prefetch(&slots[root[c] ^ cpart[p[i + 1]]]);
        uint32_t want = c;
        if (h > mask) [[unlikely]] {
            // A spilled string: its followers are in the list.
            const uint32_t r = lzw_ftable_spilled(t, h, int(c));
            if (r != LZW_NONE) {
                h = r;
                i++;
                continue;
            }
            at = mask + 1;
            goto absent;
        }
        for (;;) {
            const uint32_t sl = slots[at];
            if (sl == want) [[likely]] {
                h = at;
                break;
            }
            if (sl == LZW_EMPTY) goto absent;
            at = (at + 1) & mask;
            want += 1u << 8;
            if (want > maxwant) {
                const uint32_t r = lzw_ftable_spilled(t, h, int(c));
                if (r != LZW_NONE) {
                    h = r;
                    break;
                }
                at = mask + 1;
                goto absent;
            }
        }
        i++;
        continue;
    absent: {
        // A new entry, (prefix, c), takes next_code; the prefix's code goes
        // out and c starts the next string.
        const uint32_t code = h <= mask ? codes[h] : uint32_t(lzw_ftable_code(t, h));
        if (at <= mask) {
            slots[at] = uint16_t(want);
            codes[at] = uint16_t(next_code);
        } else {
            ftable_put(t, at, want, h, int(c), next_code);
        }
        acc |= code << nbits;
        nbits += bits;
        op[0] = uint8_t(acc);
        op[1] = uint8_t(acc >> 8);
        op[2] = uint8_t(acc >> 16);
        op += nbits >> 3;
        acc >>= nbits & ~7u;
        nbits &= 7;
        next_code++;
        if (next_code == widen_at) {
            bits++;
            widen_at <<= 1;
        }
        h = root[c];
        i++;
        if (next_code >= full_at) {
            full = true;
            break;
        }
        if (op > stop) break;
    }
    }
    out->len = unsigned(op - base);
    st->nextbit = int16_t(nbits);
    st->next_code = int32_t(next_code);
    st->bits = int16_t(bits);
    st->place = h;
    st->prefix = lzw_ftable_code(t, h);
    st->count += int32_t(i);
    if (full) {
        // Table full, as lzw_encode_slow: c, then the reset code.
        lzw_putcode(st, st->prefix, out);
        if ((int32_t(1) << st->bits) == st->next_code + 1) st->bits++;
        lzw_putcode(st, LZW_RESET, out);
        lzw_reset(st);
    }
    return i;
}

} // namespace

unsigned lzw_encode_chars(lzw_state* st, const uint8_t* p, unsigned n, lzw_sink* out, unsigned cap) {
    unsigned i = 0;
    while (i < n && cap - out->len >= 10) {
        if (st->mode == 1) {
            i += encode_fast_run(st, p + i, n - i, out, cap);
            continue;
        }
        lzw_encode_slow(st, p[i++], out, nullptr, nullptr);
    }
    return i;
}

void lzw_end_string(lzw_state* st, lzw_sink* out) {
    if (st->prefix != -1) {
        lzw_putcode(st, st->prefix, out);
        if ((int32_t(1) << st->bits) == st->next_code + 1) st->bits++;
        st->prefix = -1;
    }
    lzw_putcode(st, LZW_EOS, out);
}

void lzw_lower_maxbits(lzw_state* comp, int peer_maxbits, lzw_sink* out) {
    if (!comp || comp->maxbits <= peer_maxbits) return;
    if (comp->bits > peer_maxbits) {
        if (comp->prefix != -1) {
            lzw_putcode(comp, comp->prefix, out);
            if ((int32_t(1) << comp->bits) == comp->next_code + 1) comp->bits++;
        }
        lzw_putcode(comp, LZW_RESET, out);
        lzw_reset(comp);
    }
    comp->maxbits = int16_t(peer_maxbits);
}

namespace {

// One code's work, shared by the one-code and the bulk entry points.
[[gnu::always_inline]] inline int decode_one(lzw_state* st, int x) {
    if (x > st->next_code) return -1;
    if (st->prefix == -1) {
        // Only codes below next_code have entries.
        if (x >= LZW_FIRST && x == st->next_code) return -1;
        output_string(st, x);
        st->prefix = x;
        return 0;
    }
    if (x >= LZW_FIRST && x == st->next_code) {
        // The string that starts and ends with the same character: the
        // first of the prefix, which was the last string written.
        if (x > LAST_ENTRY) return -1;
        set_entry(st, x, st->prefix, st->pfirst, st->last_pos, st->last_len);
        output_string(st, x);
        st->next_code = x + 1;
    } else {
        const uint32_t pos = st->last_pos, len = st->last_len;
        output_string(st, x);
        if (st->next_code <= LAST_ENTRY) {
            set_entry(st, st->next_code, st->prefix, st->pfirst, pos, len);
            st->next_code++;
        }
    }
    st->prefix = x;
    widen_if_due(st);
    return 0;
}

// The next code from the input, reset and end codes handled; -1 when the
// input runs out (a partial code is kept).  Codes are packed low bit first;
// the bits of a partial code stay in the bit buffer until the rest arrives.
inline int next_code_of(lzw_state* st, pktbuf** in) {
    for (;;) {
        const int bits = st->bits;
        while (st->bitcount < bits) {
            // Bytes straight from the head segment while it keeps one;
            // its last byte goes through pkt_pull8, which unlinks it.
            pktbuf* bp = *in;
            if (bp && bp->length > 1) {
                st->bitbuf |= uint64_t(*bp->data++) << st->bitcount;
                bp->length--;
            } else {
                int b = pkt_pull8(in);
                if (b < 0) return -1;
                st->bitbuf |= uint64_t(b) << st->bitcount;
            }
            st->bitcount = int16_t(st->bitcount + 8);
        }
        int code = int(st->bitbuf & ((1u << bits) - 1));
        st->bitbuf >>= bits;
        st->bitcount = int16_t(st->bitcount - bits);
        if (code == LZW_RESET) {
            lzw_reset(st);
            continue;
        }
        if (code == LZW_EOS) {
            st->prefix = -1;
            continue;
        }
        return code;
    }
}

} // namespace

int lzw_getcode(lzw_state* st, pktbuf** in) { return next_code_of(st, in); }

int lzw_decode_code(lzw_state* st, int x) { return decode_one(st, x); }

unsigned lzw_take(lzw_state* st, uint8_t* buf, unsigned n) {
    const uint32_t waiting = st->out_wr - st->out_rd;
    if (n > waiting) n = waiting;
    memcpy(buf, st->outbuf + st->out_rd, n);
    st->out_rd += n;
    return n;
}

int lzw_decode_some(lzw_state* st, pktbuf** in, unsigned want) {
    while (st->out_wr - st->out_rd < want) {
        pktbuf* bp = *in;
        if (bp && bp->length > 8) {
            // Whole codes from the head segment with the bit buffer in a
            // register, refilled eight bytes at a time.  The segment's last
            // byte is never taken here: it stays for pkt_pull8, which
            // unlinks the segment.
            const uint8_t* ip = bp->data;
            const uint8_t* end = bp->data + bp->length - 1;
            uint64_t bitbuf = st->bitbuf;
            int bitcount = st->bitcount;
            int err = 0;
            while (st->out_wr - st->out_rd < want) {
                if (bitcount < MAX_WIDTH) {
                    if (end - ip < 8) break;
                    // The bytes that fit whole count as taken; the bits of
                    // the next one above them are the same bits the next
                    // refill brings.
                    uint64_t w;
                    memcpy(&w, ip, 8);
                    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
                    bitbuf |= w << bitcount;
                    ip += (63 - bitcount) >> 3;
                    bitcount |= 56;
                }
                const int bits = st->bits;
                int code = int(bitbuf & ((1u << bits) - 1));
                bitbuf >>= bits;
                bitcount -= bits;
                if (code == LZW_RESET) {
                    lzw_reset(st);
                } else if (code == LZW_EOS) {
                    st->prefix = -1;
                } else if (decode_one(st, code) < 0) {
                    err = -1;
                    break;
                }
            }
            bp->length = uint16_t(bp->length - (ip - bp->data));
            bp->data = const_cast<uint8_t*>(ip);
            st->bitbuf = bitbuf & ((uint64_t(1) << bitcount) - 1);
            st->bitcount = int16_t(bitcount);
            if (err) return -1;
            if (st->out_wr - st->out_rd >= want) break;
            if (bp->length > 8) continue;
        }
        int code = next_code_of(st, in);
        if (code < 0) return 0;
        if (decode_one(st, code) < 0) return -1;
    }
    return 0;
}

} // namespace drx
