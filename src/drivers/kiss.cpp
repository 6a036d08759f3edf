#include "drivers/kiss.h"

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace drx {

namespace {

constexpr uint64_t ONES = 0x0101010101010101ull;
constexpr uint64_t HIGHS = 0x8080808080808080ull;

// Non-zero when any byte of v equals b (exact: the classic zero-byte test
// applied to v ^ b-repeated).  Lets both directions copy eight plain bytes
// at a time, which is most of any real frame.
inline uint64_t has_byte(uint64_t v, uint8_t b) {
    uint64_t x = v ^ (ONES * b);
    return (x - ONES) & ~x & HIGHS;
}

// Index of the first FEND or FESC among the eight bytes at p, 8 when none
// (the portable form, used where SSE2 is missing).
// The lowest flagged byte of the zero-byte test is always a true match, so
// counting trailing zeros (little-endian load) finds it exactly.
[[maybe_unused]] inline unsigned first_special8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap64(v);
    uint64_t m = has_byte(v, FEND) | has_byte(v, FESC);
    return m ? unsigned(__builtin_ctzll(m)) / 8 : 8;
}

// The same over sixteen bytes: one compare per special byte and a mask on
// machines with SSE2 (every x86-64), two eight-byte tests elsewhere.
constexpr unsigned BLOCK = 16;
inline unsigned first_special16(const uint8_t* p) {
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(char(FEND))),
                             _mm_cmpeq_epi8(v, _mm_set1_epi8(char(FESC))));
    unsigned bits = unsigned(_mm_movemask_epi8(m));
    return bits ? unsigned(__builtin_ctz(bits)) : BLOCK;
#else
    unsigned k = first_special8(p);
    return k < 8 ? k : 8 + first_special8(p + 8);
#endif
}

inline uint8_t* stuff1(uint8_t b, uint8_t* out) {
    if (b == FEND) {
        *out++ = FESC;
        *out++ = TFEND;
    } else if (b == FESC) {
        *out++ = FESC;
        *out++ = TFESC;
    } else {
        *out++ = b;
    }
    return out;
}

} // namespace

size_t kiss_stuff(const uint8_t* in, size_t n, uint8_t* out) {
    uint8_t* o = out;
    size_t i = 0;
    while (i < n) {
        if (n - i >= BLOCK) {
            // Room is 2n, so a whole block can always be stored here even
            // when only the first k bytes of it are kept.
            unsigned k = first_special16(in + i);
            std::memcpy(o, in + i, BLOCK);
            o += k;
            i += k;
            if (k == BLOCK) continue;
        }
        o = stuff1(in[i++], o);
    }
    return size_t(o - out);
}

size_t kiss_encode(const uint8_t* in, size_t n, uint8_t* out) {
    out[0] = FEND;
    size_t len = 1 + kiss_stuff(in, n, out + 1);
    out[len++] = FEND;
    return len;
}

kiss_step kiss_decode(kiss_decoder& d, const uint8_t* in, size_t n, uint8_t* out, size_t room) {
    size_t i = 0, o = 0;
    while (i < n) {
        if (d.discarding) {
            // Skip the rest of an overlong frame without looking at escapes.
            const void* end = std::memchr(in + i, FEND, n - i);
            if (!end) return {n, o, kiss_event::more};
            i = size_t(static_cast<const uint8_t*>(end) - in) + 1;
            d.discarding = false;
            d.escape = false;
            d.length = 0;
            continue;
        }
        if (!d.escape) {
            while (n - i >= BLOCK && room - o >= BLOCK && (d.max_frame == 0 || d.length + BLOCK <= d.max_frame)) {
                unsigned k = first_special16(in + i);
                std::memcpy(out + o, in + i, BLOCK);   // bytes past k are overwritten later
                i += k;
                o += k;
                d.length += k;
                if (k < BLOCK) break;
            }
            if (i >= n) break;
        }
        uint8_t b = in[i];
        if (b == FEND) {
            i++;
            // A FESC just before FEND is a broken sequence; it must not
            // reach into the next frame's command byte.
            d.escape = false;
            bool had = d.length > 0;
            d.length = 0;
            if (had) return {i, o, kiss_event::frame};
            continue;   // empty frames vanish
        }
        if (b == FESC) {
            d.escape = true;
            i++;
            continue;
        }
        if (o >= room) break;
        if (d.max_frame != 0 && d.length >= d.max_frame) {
            d.discarding = true;
            d.escape = false;
            i++;
            return {i, o, kiss_event::oversize};
        }
        if (d.escape) {
            d.escape = false;
            if (b == TFEND)
                b = FEND;
            else if (b == TFESC)
                b = FESC;
        }
        out[o++] = b;
        d.length++;
        i++;
    }
    return {i, o, kiss_event::more};
}

} // namespace drx
