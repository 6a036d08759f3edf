#include "ftp/ftp_xfer.h"

#include <cstring>

#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "sockets/file_xfer.h"
#include "sockets/socket.h"

namespace drx {

namespace {

// The connection ended by a reset rather than a close.
bool was_reset(int s) {
    if (sock_queued(s, 0) != -1) return false;
    const usock* sp = sock_lookup(s);
    return sp == nullptr || sp->cb != nullptr || sp->peername == nullptr || sp->close_reason != 0;
}

// Bigger blocks than the socket layer's file sender: a data connection
// carries whole files.  A whole number of 4 KB disk blocks, so that stdio
// reads each one with a single read straight into the packet; a block
// that is not (32 segments of 1460 bytes were) costs a second, short read
// and a copy out of stdio's own buffer every time.  TCP cuts segments
// across packet boundaries by reference, so the segments stay full anyway.
constexpr unsigned DATA_BLOCK = 15 * 4096;

int32_t send_blocks(FILE* fp, int s) {
    sock_set_mode(s, 0);
    int32_t total = 0;
    for (;;) {
        pktbuf* bp = pktbuf_alloc_wait(DATA_BLOCK);
        size_t n = fread(bp->data, 1, DATA_BLOCK, fp);
        if (n == 0) {
            pktbuf_free(bp);
            return total;
        }
        bp->length = uint16_t(n);
        total += int32_t(n);
        if (sock_send_pkt(s, bp, 0, nullptr, 0) == -1) return -1;
    }
}

// ASCII in whole blocks too: each line feed of the file leaves as the
// connection's end-of-line sequence, put in while the block is copied,
// instead of every character going through the stream layer on its own,
// which costs five times the processor time of the binary transfer.
// Returns the bytes read from the file, as the stream layer's form does.
constexpr unsigned TEXT_BLOCK = 5 * 4096;   // even all line feeds fit a packet

int32_t send_text_blocks(FILE* fp, int s) {
    const usock* sp = sock_lookup(s);
    if (!sp) return -1;
    char eol[sizeof sp->eol + 1] = {};
    memcpy(eol, sp->eol, sizeof sp->eol);
    if (!eol[0]) eol[0] = '\n';
    size_t eol_len = strlen(eol);
    auto* in = static_cast<uint8_t*>(mem_alloc(TEXT_BLOCK));
    if (!in) return sock_send_file(fp, s, XFER_ASCII, 0, nullptr);
    sock_set_mode(s, 0);
    int32_t total = 0;
    for (;;) {
        size_t n = fread(in, 1, TEXT_BLOCK, fp);
        if (n == 0) break;
        pktbuf* bp = pktbuf_alloc_wait(unsigned(TEXT_BLOCK * eol_len));
        uint8_t* out = bp->data;
        for (size_t i = 0; i < n; i++) {
            if (in[i] == '\n') {
                memcpy(out, eol, eol_len);
                out += eol_len;
            } else {
                *out++ = in[i];
            }
        }
        bp->length = uint16_t(out - bp->data);
        total += int32_t(n);
        if (sock_send_pkt(s, bp, 0, nullptr, 0) == -1) {
            total = -1;
            break;
        }
    }
    mem_free(in);
    return total;
}

} // namespace

int32_t ftp_xfer_send(FILE* fp, int s, int type, int hash, int lzw) {
    if (type == XFER_ASCII && !hash && !lzw) return send_text_blocks(fp, s);
    if (type == XFER_ASCII || hash) return sock_send_file(fp, s, type, hash, nullptr);
    if (!lzw) return send_blocks(fp, s);
    sock_set_mode(s, 0);
    int saved = sock_set_flush(s, -1);
    int32_t total = 0;
    int c;
    while ((c = getc(fp)) != EOF) {
        if (sock_putc(s, c) == -1) {
            total = -1;
            break;
        }
        total++;
    }
    if (total >= 0 && sock_flush(s) == -1) total = -1;
    sock_set_flush(s, saved);
    return total;
}

int32_t ftp_xfer_recv(FILE* fp, int s, int type, int hash, int lzw) {
    if (!lzw || type == XFER_ASCII) return sock_recv_file(fp, s, type, hash);
    sock_set_mode(s, 0);
    int32_t total = 0;
    int c;
    while ((c = sock_getc(s)) != -1) {
        if (fp) {
            if (putc(c, fp) == EOF) return -1;
        } else {
            out_putc(c);
        }
        total++;
    }
    if (was_reset(s)) return -1;
    return total;
}

} // namespace drx
