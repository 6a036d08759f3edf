#include "sockets/file_xfer.h"

#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "kernel/services.h"
#include "sockets/socket.h"

namespace drx {

namespace {

constexpr unsigned BLOCK = 4096;

// Progress on the current process's output, never on the transfer socket.
struct progress {
    int hash;
    const char* label;
    int32_t mark = 0;
    void update(int32_t total) {
        if (hash != HASH_MARKS && hash != HASH_COUNT) return;
        while (mark + 1000 <= total) {
            if (hash == HASH_MARKS) out_putc('#');
            else out_printf("%s : %ld\r", label, long(total));
            mark += 1000;
        }
    }
    void finish() const {
        if (hash != 0) out_putc('\n');
    }
};

} // namespace

int32_t sock_send_file(FILE* fp, int s, int type, int hash, mbox_state* m) {
    progress prog{hash, "Bytes sent"};
    int32_t total = 0;
    if (type != XFER_ASCII) {
        sock_set_mode(s, 0);
        for (;;) {
            pktbuf* bp = pktbuf_alloc_wait(BLOCK);
            size_t n = fread(bp->data, 1, BLOCK, fp);
            if (n == 0) {
                pktbuf_free(bp);
                break;
            }
            bp->length = uint16_t(n);
            total += int32_t(n);
            if (sock_send_pkt(s, bp, 0, nullptr, 0) == -1) {
                total = -1;
                break;
            }
            prog.update(total);
        }
        prog.finish();
        return total;
    }
    // Paging needs both halves of the mailbox's hook; without them nothing pages.
    bool can_page = m && services.mbox_more_lines && services.mbox_more_prompt;
    int more = can_page ? services.mbox_more_lines(m) : 0;
    int lines_left = more;
    int saved_flush = sock_set_flush(s, -1);
    sock_set_mode(s, 1);
    int c;
    while ((c = getc(fp)) != EOF) {
        if (sock_putc(s, c) == -1) {
            total = -1;
            break;
        }
        total++;
        prog.update(total);
        if (c == '\n' && more != 0 && --lines_left <= 0) {
            sock_flush(s);
            int answer = services.mbox_more_prompt(m);
            if (answer == 0) break;
            lines_left = answer == 1 ? 1 : more;
        }
    }
    sock_flush(s);
    sock_set_flush(s, saved_flush);
    prog.finish();
    return total;
}

int32_t sock_recv_file(FILE* fp, int s, int type, int hash) {
    progress prog{hash, "Bytes recv"};
    int32_t total = 0;
    if (type != XFER_ASCII) {
        sock_set_mode(s, 0);
        for (;;) {
            pktbuf* bp = nullptr;
            int n = sock_recv_pkt(s, &bp, 0, nullptr, nullptr);
            if (n == 0) break;
            if (n < 0) {
                total = -1;
                break;
            }
            total += n;
            prog.update(total);
            if (fp) {
                int r = pkt_write_file(fp, bp);
                pkt_free(bp);
                if (r == -1) {
                    total = -1;
                    break;
                }
            } else {
                sock_send_pkt(current_proc ? current_proc->output : -1, bp, 0, nullptr, 0);
            }
        }
        prog.finish();
        return total;
    }
    sock_set_mode(s, 1);
    int c;
    while ((c = sock_getc_eol(s)) != -1) {
        if (fp) {
            if (putc(c, fp) == EOF) {
                total = -1;
                break;
            }
        } else {
            out_putc(c);
        }
        total++;
        prog.update(total);
    }
    // A connection that was reset (or never completed) is a failure; a
    // normal close keeps the count.  An AX.25 link is gone as soon as it
    // is disconnected, normally or not: its socket's close reason tells.
    if (total != -1 && sock_queued(s, 0) == -1) {
        const usock* sp = sock_lookup(s);
        if (sp == nullptr || sp->cb != nullptr || sp->peername == nullptr || sp->close_reason != 0) total = -1;
    }
    prog.finish();
    return total;
}

int file_is_binary(FILE* fp) {
    int result = 0;
    for (int i = 0; i < 512; i++) {
        int c = getc(fp);
        if (c == EOF) break;
        if (c & 0x80) {
            result = 1;
            break;
        }
    }
    fseek(fp, 0L, SEEK_SET);
    return result;
}

int32_t file_size(FILE* fp) {
    if (fseek(fp, 0L, SEEK_END) != 0) return -1;
    long pos = ftell(fp);
    return pos < 0 ? -1 : int32_t(pos);
}

uint32_t file_sum(FILE* fp, int32_t n) {
    if (n <= 0) return 0;
    rewind(fp);
    uint32_t sum = 0;
    int c;
    while (n-- > 0 && (c = getc(fp)) != EOF) sum += uint32_t(c);
    return sum;
}

} // namespace drx
