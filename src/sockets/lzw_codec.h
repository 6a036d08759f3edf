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
    uint32_t bitbuf = 0;       // decompressor: input bits not yet made into a code
    int16_t bitcount = 0;
    void* dtable = nullptr;    // decompressor: flat table of entries by code
    uint32_t dtable_size = 0;  // entries in dtable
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
// Returns false when the yield callback reported the state gone.
bool lzw_encode_char(lzw_state* st, int c, lzw_sink* out, lzw_yield_fn yield, void* ctx);
void lzw_putcode(lzw_state* st, int code, lzw_sink* out);
void lzw_end_string(lzw_state* st, lzw_sink* out);       // flush: current string, then 257
// The peer announced its limit: lower ours, resetting when already wider.
void lzw_lower_maxbits(lzw_state* comp, int peer_maxbits, lzw_sink* out);

// Decompressor.  lzw_getcode returns a code or -1 when the input runs out
// (a partial code is kept).  lzw_decode_code appends the code's string to
// the decoded output; it returns -1 (and prints nothing itself) for a protocol error.
int lzw_getcode(lzw_state* st, pktbuf** in);
int lzw_decode_code(lzw_state* st, int code);
// Next decoded character, or -1 when none is waiting.
inline int lzw_take_char(lzw_state* st) {
    return st->out_rd < st->out_wr ? st->outbuf[st->out_rd++] : -1;
}

} // namespace drx
