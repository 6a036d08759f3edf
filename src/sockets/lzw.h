// LZW compression of socket streams: variable-width codes of 9 to 16 bits,
// a reset code (256) and an end-of-string code (257), two header bytes per
// direction.  The stream layer calls these when the socket has LZW states.
#pragma once
#include <cstdint>

namespace drx {

extern int16_t lzw_default_bits;   // "lzw bits", 9..16
extern int16_t lzw_default_mode;   // 0 compact, 1 fast
extern int16_t lzw_trace;          // "lzw trace"

void lzw_init(int s, int bits, int mode);
void lzw_encode(int s, int c);     // one character into the socket's obuf
void lzw_flush(int s);             // end the current string before obuf is sent
int lzw_decode(int s);             // next character, or -1 when more input is needed
// Characters decoded ahead per call of lzw_decode, for the reader to take.
constexpr unsigned LZW_TAKE_BLOCK = 2048;
void lzw_free(int s);              // release both states (statistics when tracing)
long lzw_count(const struct lzw_state* st);   // bytes given to / produced by a state
// Bytes the connection under socket s has carried each way, for the ratio
// report; 0 for sockets that are not TCP.
void lzw_socket_totals(int s, int32_t* sent, int32_t* rcvd);

int cmd_lzw(int argc, char** argv, void* p);   // "lzw"

} // namespace drx
