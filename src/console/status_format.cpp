#include <cstdio>
#include <cstring>
#include "console/session.h"
#include "console/status.h"

namespace drx {

namespace {

struct cell_writer {
    uint16_t* cells;
    int cols;
    uint8_t attr;
    int col = 0;

    void put(const char* s, uint16_t extra_attr = 0) {
        for (; *s && col < cols; s++)
            cells[col++] = uint16_t(uint8_t(*s) | uint16_t(attr | extra_attr) << 8);
    }
    void finish() {   // the rest of the line is cleared
        while (col < cols) cells[col++] = uint16_t(' ' | attr << 8);
    }
    bool fits(size_t n) const { return col + int(n) <= cols; }
};

} // namespace

void status_format_line1(uint16_t* cells, int cols, uint8_t attr, const status_line1_info& in) {
    cell_writer w{cells, cols, attr};
    char buf[96];
    snprintf(buf, sizeof buf, "%02d:%02d ", in.hour, in.minute);
    w.put(buf);
    snprintf(buf, sizeof buf, "%5.5lu/%-6.6lu BBS=%d FTP=%d SMTP=%d  Ses:", in.heap_free,
             in.dos_free, in.bbs, in.ftp, in.smtp);
    w.put(buf);
    for (int i = 0; i < in.nsessions && i < 8; i++) {
        snprintf(buf, sizeof buf, " %d", in.sessions[i].number);
        w.put(" ");
        // Sessions with unread output blink so the operator sees where to look.
        w.put(buf + 1, in.sessions[i].unread ? ATTR_BLINK : 0);
    }
    w.finish();
}

char status_user_mark(const status_user& u) {
    if (u.bbs_mode) return '*';
    switch (u.state) {
    case 2: case 3: case 8: return '#';
    case 7: return '!';
    case 9: case 10: case 16: case 17: return '=';
    case 11: case 12: return '^';
    case 1: return ' ';
    case 14: case 15: return '@';
    default: return '?';
    }
}

void status_format_line2(uint16_t* cells, int cols, uint8_t attr, const status_user* users, int n) {
    cell_writer w{cells, cols, attr};
    w.put("BBS:");
    for (int i = 0; i < n; i++) {
        char buf[32];
        char mark = status_user_mark(users[i]);
        snprintf(buf, sizeof buf, " %c%s%.15s", mark, mark == '^' ? " " : "", users[i].name);
        if (!w.fits(strlen(buf))) break;
        w.put(buf);
    }
    w.finish();
}

void status_format_line3(uint16_t* cells, int cols, uint8_t attr, const status_line3_info& in) {
    cell_writer w{cells, cols, attr};
    char buf[128];
    snprintf(buf, sizeof buf, "%d %s:", in.number, session_type_name(in.type));
    w.put(buf);
    if (in.type == SESS_MORE || in.type == SESS_REPEAT || in.type == SESS_LOOK) {
        snprintf(buf, sizeof buf, " %-20.20s", in.name ? in.name : "");
        w.put(buf);
    } else if (in.type != SESS_COMMAND && in.type != SESS_TRACE && in.has_socket) {
        snprintf(buf, sizeof buf, " %-18.18s TxQ ", in.peer ? in.peer : "");
        w.put(buf);
        if (in.state) {
            snprintf(buf, sizeof buf, "%4.4d St: %-12.12s", in.send_queue, in.state);
        } else {
            snprintf(buf, sizeof buf, "%4.4d  LIMBO !", in.send_queue);
        }
        w.put(buf);
        if (in.timer_kind == 1) {
            snprintf(buf, sizeof buf, " T: %5.5ld/%-5.5ld ms", in.timer_left, in.timer_full);
            w.put(buf);
        } else if (in.timer_kind == 2) {
            snprintf(buf, sizeof buf, " T1: %5.5ld/%5.5ld ms", in.timer_left, in.timer_full);
            w.put(buf);
        }
    }
    w.finish();
}

} // namespace drx
