// The status lines at the top of the console screen: what they say, laid
// out as screen cells (character | attribute << 8).
#pragma once
#include "kernel/services.h"
#include <cstdint>

namespace drx {

constexpr uint16_t ATTR_BLINK = 0x80;

struct status_line1_info {
    int hour = 0, minute = 0;
    unsigned long heap_free = 0;     // free heap bytes
    unsigned long dos_free = 0;      // free disk space of the root, MB
    int bbs = 0, ftp = 0, smtp = 0;  // server session counts
    int nsessions = 0;               // sessions neither free, command nor trace
    struct { int number; bool unread; } sessions[8];
};

// Line 2 shows the mailbox users (status_user, filled by the mailbox's hook
// in kernel/services.h; nobody when the mailbox is not built).

struct status_line3_info {
    int number = 0;
    int type = 0;
    const char* name = nullptr;      // session name
    bool has_socket = false;
    const char* peer = nullptr;      // peer socket address text
    int send_queue = 0;
    const char* state = nullptr;     // null: the socket has no state
    int timer_kind = 0;              // 0 none, 1 TCP retransmission, 2 AX.25 T1
    long timer_left = 0, timer_full = 0;
};

// The retransmission timer of a session's connection for line 3: 1 for a
// TCP socket, 2 for an AX.25 one (T1), with the time left and the full time
// in ms; 0 when there is none.  TCP and AX.25 define the real one.
int sock_timer_info(int sock, long* left_ms, long* full_ms);

// Each writes exactly cols cells.
void status_format_line1(uint16_t* cells, int cols, uint8_t attr, const status_line1_info& in);
void status_format_line2(uint16_t* cells, int cols, uint8_t attr, const status_user* users, int n);
void status_format_line3(uint16_t* cells, int cols, uint8_t attr, const status_line3_info& in);
char status_user_mark(const status_user& u);   // '^' users get a blank after it too

} // namespace drx
