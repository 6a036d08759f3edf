// "tip": the console session talks straight to a serial line.  The line's
// raw output is replaced by the discard function (which also marks the port
// as taken by a terminal) and its receive process is held, so the stack
// neither sends nor reads while the operator has the line.
#include "apps/tip.h"
#include <cstring>
#include "console/session.h"
#include "drivers/asy.h"
#include "drivers/iface.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "platform/platform.h"
#include "sockets/socket.h"

namespace drx {

static bool from_command_session() {
    if (!current_proc || !command_session || current_proc->input < 0) return false;
    return current_proc->input == command_session->input_socket ||
           current_proc->input == session_process_input(command_session);
}

static int slot_of(const iface* ifp) {
    for (int i = 0; i < SERIAL_SLOTS; i++)
        if (serial_slots[i].ifp == ifp) return i;
    return -1;
}

// Keyboard to line, one character per frame; a line feed goes out as the
// carriage return a modem or TNC expects.
static void tip_out(int slot, void* p1, void*) {
    auto* ifp = static_cast<iface*>(p1);
    for (;;) {
        int c = sock_getc(current_proc->input);
        if (c < 0) break;
        uint8_t b = c == '\n' ? '\r' : uint8_t(c & 0x7f);
        pktbuf* bp = pkt_from_bytes(&b, 1);
        if (!bp) continue;
        serial_queue_frame(slot, bp);
        ifp->last_sent = int32_t(sec_clock());
    }
}

static void rename_me(const iface* ifp, const char* suffix) {
    if (char* n = iface_proc_name(ifp, suffix)) {
        mem_free(current_proc->name);
        current_proc->name = n;
    }
}

int tip_session(int, char** argv) {
    if (!from_command_session()) return 0;
    iface* ifp = iface_find(argv[1]);
    if (!ifp) {
        out_printf("Interface \"%s\" unknown\n", argv[1]);
        return 1;
    }
    int slot = slot_of(ifp);
    if (slot < 0) {
        out_printf("Interface %s not asy port\n", ifp->name);
        return 1;
    }
    if (ifp->raw == iface_discard) {
        out_printf("tip or dialer session already active on %s\n", ifp->name);
        return 1;
    }
    session* sp = session_create(ifp->name, SESS_TIP, 0);
    if (!sp) {
        out_printf("Too many sessions\n");
        return 1;
    }
    sp->owner_proc = current_proc;
    if_raw_fn saved_raw = ifp->raw;
    ifp->raw = iface_discard;
    proc* rx = ifp->rx_proc;
    if (rx) proc_suspend(rx);
    sp->echo = 0;
    // Keys go to the line as typed.  Without a terminal the keyboard is a
    // script of lines, and a session without line mode would take only the
    // first key of each: there every line goes out whole.
    sp->line_mode = plain_mode ? 1 : 0;
    sock_set_mode(current_proc->output, 0);

    char* outname = iface_proc_name(ifp, " tip out");
    proc* out = proc_create(outname ? outname : "tip out", 256, tip_out, slot, ifp, nullptr, 0);
    mem_free(outname);
    rename_me(ifp, " tip in");
    if (ifp->status_hook) ifp->status_hook(ifp, 130, 1);

    for (;;) {
        int c = serial_read_char(slot);
        if (c < 0) break;
        sock_putc(current_proc->output, c & 0x7f);
        // Show what came as it comes, not when a line is full.
        if (serial_slots[slot].rx_count == 0) session_flush();
    }
    session_flush();
    if (out) proc_kill(out);
    ifp->raw = saved_raw;
    if (rx) proc_resume(rx);
    wait_key(nullptr, 0);
    session_free(sp);
    return 0;
}

int cmd_tip(int argc, char** argv, void*) { return tip_session(argc, argv); }

} // namespace drx
