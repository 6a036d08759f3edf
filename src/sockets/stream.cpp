// Stream I/O over sockets: output collected in a 512-byte buffer per socket
// and sent as one packet at a flush character, when full or on request;
// input handed out a character or a line at a time; end-of-line conversion
// in ASCII mode; compression and the "look" watcher on the way.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "platform/platform.h"
#include "sockets/lzw.h"
#include "sockets/lzw_codec.h"
#include "sockets/sock_internal.h"
#include "sockets/socket.h"

namespace drx {

namespace {

int bad_socket() {
    sock_errno = E_BADSOCK;
    return -1;
}

// Room after the data of the output buffer.
unsigned tail_room(pktbuf* bp) {
    uint8_t* end = bp->area() + bp->capacity;
    return unsigned(end - (bp->data + bp->length));
}

bool make_obuf(usock* s) {
    if (!s->obuf) {
        s->obuf = pktbuf_alloc_wait(OBUF_SIZE);
        s->obuf->length = 0;
    }
    return true;
}

void put_byte(usock* s, int c) {
    if (s->lzw_out) {
        lzw_encode(s->socket_number, c);
        return;
    }
    make_obuf(s);
    s->obuf->data[s->obuf->length++] = uint8_t(c);
}

void put_bytes(usock* s, const char* p, size_t n) {
    make_obuf(s);
    memcpy(s->obuf->data + s->obuf->length, p, n);
    s->obuf->length = uint16_t(s->obuf->length + n);
}

bool ascii(const usock* s) { return s->mode == 1; }

// The sequence written for a line feed: the socket's own, or the line feed
// itself when it has none (an ASCII socket without one would lose lines).
const char* eol_of(const usock* s) { return s->eol[0] ? s->eol : "\n"; }

int watcher_output(const usock* s) {
    return (s->look_proc && s->look_proc->output != s->socket_number) ? s->look_proc->output : -1;
}

// Puts one byte back in front of the unread input.
void unread(usock* s, int c) {
    if (s->ibuf && s->ibuf->data > s->ibuf->area()) {
        s->ibuf->data--;
        s->ibuf->length++;
        s->ibuf->data[0] = uint8_t(c);
        return;
    }
    uint8_t b = uint8_t(c);
    pktbuf* one = pkt_from_bytes(&b, 1);
    if (!one) return;
    if (s->ibuf) pkt_append(&one, s->ibuf);
    s->ibuf = one;
}

} // namespace

int sock_putc(int s, int c) {
    usock* sp = sock_lookup(s);
    if (!sp) return bad_socket();
    c &= 0xff;
    if (c == '\n' && ascii(sp)) {
        for (const char* e = eol_of(sp); *e; e++) put_byte(sp, uint8_t(*e));
    } else {
        put_byte(sp, c);
    }
    // The flush character is compared as given, so that a line feed flushes
    // a socket whose end-of-line sequence is a lone carriage return.
    bool flush = (sp->flush_char != -1 && c == sp->flush_char) || (sp->obuf && tail_room(sp->obuf) < 10);
    int watch = watcher_output(sp);
    if (flush) {
        if (sock_flush(s) < 0) return -1;
        if (!(sp = sock_lookup(s))) return -1;
        watch = watcher_output(sp);
    }
    if (watch >= 0) sock_putc(watch, c);
    return c;
}

int sock_puts(int s, const char* str) {
    usock* sp = sock_lookup(s);
    if (!sp) return bad_socket();
    if (!str) return 0;
    if (sp->lzw_out) {
        for (const char* p = str; *p; p++)
            if (sock_putc(s, uint8_t(*p)) < 0) return -1;
        return 0;
    }
    const char* p = str;
    while (*p) {
        make_obuf(sp);
        bool asc = ascii(sp);
        const char* eol = eol_of(sp);
        size_t eol_len = asc ? strlen(eol) : 0;
        unsigned limit = OBUF_SIZE;
        unsigned room = tail_room(sp->obuf) + sp->obuf->length;
        if (room < limit) limit = room;
        unsigned usable = limit - unsigned(eol_len);
        unsigned used = sp->obuf->length;
        if (used >= usable && !(asc && *p == '\n' && used + eol_len <= limit)) {
            if (sock_flush(s) < 0 || !(sp = sock_lookup(s))) return -1;
            continue;
        }
        if (asc && *p == '\n') {
            if (used + eol_len > limit) {
                if (sock_flush(s) < 0 || !(sp = sock_lookup(s))) return -1;
                continue;
            }
            put_bytes(sp, eol, eol_len);
            p++;
        } else {
            size_t run = asc ? strcspn(p, "\n") : strlen(p);
            size_t fit = usable - used;
            if (run > fit) run = fit;
            put_bytes(sp, p, run);
            p += run;
        }
        if (sp->obuf->length >= usable) {
            if (sock_flush(s) < 0 || !(sp = sock_lookup(s))) return -1;
        }
    }
    if (sp->flush_char > 0 && strchr(str, sp->flush_char)) {
        if (sock_flush(s) < 0 || !(sp = sock_lookup(s))) return -1;
    }
    int watch = watcher_output(sp);
    if (watch >= 0) sock_puts(watch, str);
    return 0;
}

int usvprintf(int s, const char* fmt, va_list ap) {
    if (!sock_lookup(s)) return bad_socket();
    if (!strchr(fmt, '%')) return sock_puts(s, fmt) < 0 ? -1 : int(strlen(fmt));
    char buf[256];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) {
        va_end(again);
        return -1;
    }
    int r;
    if (n < int(sizeof buf)) {
        r = sock_puts(s, buf);
    } else {
        // A long result (a long subject line, a peer's long name) is written
        // whole from a buffer of its own size; it must never take the node
        // down.  Without memory for it, the first part still goes out.
        char* big = static_cast<char*>(mem_alloc(size_t(n) + 1));
        if (big) {
            vsnprintf(big, size_t(n) + 1, fmt, again);
            r = sock_puts(s, big);
            mem_free(big);
        } else {
            r = sock_puts(s, buf);
        }
    }
    va_end(again);
    return r < 0 ? -1 : n;
}

int sock_printf(int s, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = usvprintf(s, fmt, ap);
    va_end(ap);
    return n;
}

// The kernel's process streams are sockets.  Installed at load, before any
// process can print.
[[maybe_unused]] static const bool kernel_streams_installed = [] {
    kio.puts = sock_puts;
    kio.putc = sock_putc;
    kio.flush = sock_flush;
    kio.use = [](int s) { sock_use(s); };
    kio.close = [](int s) { sock_close(s); };
    kio.proc_ending = shutdown_proc_sockets;
    return true;
}();

bool sock_flush_pending(int s) {
    const usock* sp = sock_lookup(s);
    if (!sp) return false;
    if (sp->obuf) return true;
    int watch = watcher_output(sp);
    if (watch < 0) return false;
    const usock* wp = sock_lookup(watch);
    return wp && wp->obuf;
}

int sock_flush(int s) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    if (sp->obuf) {
        if (sp->lzw_out) {
            lzw_flush(s);
            if (!(sp = sock_lookup(s))) return -1;
            if (!sp->obuf) return 0;
        }
        pktbuf* bp = sp->obuf;
        sp->obuf = nullptr;
        if (pkt_length(bp) == 0) {
            pkt_free(bp);
            return 0;
        }
        return sock_send_pkt(s, bp, 0, nullptr, 0);
    }
    int watch = watcher_output(sp);
    if (watch >= 0) sock_flush(watch);
    return 0;
}

int sock_getc(int s) {
    for (;;) {
        usock* sp = sock_lookup(s);
        if (!sp) return -1;
        if (lzw_state* st = sp->lzw_in) {
            // Decoded characters waiting: taken here, without the decoder.
            int c = lzw_take_char(st);
            if (c >= 0) return c;
            c = lzw_decode(s);
            if (c >= 0) return c;
            if (!(sp = sock_lookup(s))) return -1;
        }
        if (!sp->ibuf) {
            pktbuf* bp = nullptr;
            int n = sock_recv_pkt(s, &bp, 0, nullptr, nullptr);
            if (n <= 0) {
                pkt_free(bp);
                return -1;
            }
            if (!(sp = sock_lookup(s))) {
                pkt_free(bp);
                return -1;
            }
            pkt_append(&sp->ibuf, bp);
            if (sp->lzw_in) continue;
        }
        int c = pkt_pull8(&sp->ibuf);
        if (sp->ibuf && pkt_length(sp->ibuf) == 0) {
            pkt_free(sp->ibuf);
            sp->ibuf = nullptr;
        }
        if (c >= 0) return c;
    }
}

int sock_getc_eol(int s) {
    int c = sock_getc(s);
    if (c < 0) return -1;
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    if (ascii(sp) && sp->eol[0] && c == uint8_t(sp->eol[0])) {
        if (sp->eol[1]) {
            // The second byte of the sequence (or the NUL of a telnet bare
            // CR) is dropped; anything else is kept for the next read
            // rather than lost.
            int next = sock_getc(s);
            if (!(sp = sock_lookup(s))) return -1;
            if (next >= 0 && next != uint8_t(sp->eol[1]) && next != 0) {
                // On an LZW socket the byte came from the decoded
                // characters, where it still is: it goes back there.
                if (sp->lzw_in) lzw_untake_char(sp->lzw_in, next);
                else unread(sp, next);
            }
        }
        int watch = watcher_output(sp);
        if (watch >= 0) {
            sock_putc(watch, '\n');
            sock_flush(watch);
        }
        return '\n';
    }
    int watch = watcher_output(sp);
    if (watch >= 0) sock_putc(watch, c);
    return c;
}

namespace {

// On an LZW socket, the decoded characters already waiting, up to the next
// one that may end the line (a line feed, or the socket's end-of-line byte
// in ASCII mode) and at most n: taken in one run, each echoed to a
// watcher as the character reader does.  The number taken.
int take_run(int s, char* buf, int n) {
    usock* sp = sock_lookup(s);
    if (!sp || !sp->lzw_in) return 0;
    lzw_state* st = sp->lzw_in;
    const uint8_t* p;
    uint32_t waiting = lzw_waiting(st, &p);
    int len = int(waiting < uint32_t(n) ? waiting : uint32_t(n));
    const int stop = ascii(sp) && sp->eol[0] ? uint8_t(sp->eol[0]) : '\n';
    int k = 0;
    while (k < len && p[k] != '\n' && p[k] != stop) k++;
    if (k == 0) return 0;
    lzw_take(st, reinterpret_cast<uint8_t*>(buf), unsigned(k));
    int watch = watcher_output(sp);
    for (int i = 0; watch >= 0 && i < k; i++) sock_putc(watch, uint8_t(buf[i]));
    return k;
}

} // namespace

int sock_gets(int s, char* buf, int size) {
    int count = 0;
    int result = 0;
    while (size - count > 1) {
        if (buf) {
            count += take_run(s, buf + count, size - count - 1);
            if (size - count <= 1) break;
        }
        int c = sock_getc_eol(s);
        if (c < 0) {
            result = -1;
            break;
        }
        if (buf) buf[count] = char(c);
        count++;
        if (c == '\n') break;
    }
    if (buf && size > 0) buf[count] = '\0';
    return result < 0 ? -1 : count;
}

int sock_set_eol(int s, const char* eol) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    memset(sp->eol, 0, sizeof sp->eol);
    if (eol) strncpy(sp->eol, eol, sizeof sp->eol - 1);
    return 0;
}

int sock_set_mode(int s, int mode) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    int prev = sp->mode;
    sock_flush(s);
    if (!(sp = sock_lookup(s))) return -1;
    if (mode == 0 || mode == 1) sp->mode = int16_t(mode);
    return prev;
}

int sock_set_flush(int s, int c) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    int prev = sp->flush_char;
    sp->flush_char = int16_t(c < 0 ? -1 : (c & 0xff));
    return prev;
}

int sock_set_blocking(int s, int nonblocking) {
    usock* sp = sock_lookup(s);
    if (!sp) return -1;
    int prev = sp->nonblocking;
    sp->nonblocking = uint8_t(nonblocking ? 1 : 0);
    return prev;
}

} // namespace drx
