// The serial port driver and "attach asy", "asystat", "comm".
//
// The readiness handler of a line plays the UART interrupt: it runs with
// interrupts off, moves bytes between the line and the fixed receive ring or
// the block being sent, and only signals events; it never allocates.  The
// " rx" framer process and the " tx" process do the rest in process context.
//
// Lines that go away: a TCP connection that closes or fails, or a device
// that is unplugged, is closed at once by the handler and marked down; the
// interface and its configuration stay as they are.  The line's " monitor"
// process reports it and re-opens the line with growing back-off (1 s
// doubling to 30 s): a TCP line reconnects, a device line waits for its path
// to reappear.  While down, frames to send are discarded and counted, since
// AX.25 and TCP retransmit what matters.
#include "drivers/asy.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "drivers/framing.h"
#include "drivers/iface.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "platform/platform.h"
#include "kernel/output.h"

namespace drx {

serial_slot serial_slots[SERIAL_SLOTS];
uint8_t fifo_control = 0x47;

namespace {

constexpr uint32_t BACKOFF_FIRST_MS = 1000;
constexpr uint32_t BACKOFF_MAX_MS = 30000;
constexpr uint32_t CONNECT_TIMEOUT_MS = 10000;
constexpr unsigned HANDLER_READS = 64;   // bound on one handler call's work

constexpr uint32_t valid_speeds[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

serial_slot* slot_at(int slot) {
    if (slot < 0 || slot >= SERIAL_SLOTS || !serial_slots[slot].ifp) return nullptr;
    return &serial_slots[slot];
}

bool cts_flow(const serial_slot* sp) { return line_controlled(sp->cts_state); }
bool cts_on(const serial_slot* sp) { return line_high(sp->cts_state); }
bool is_tcp(const serial_slot* sp) { return sp->addr.kind == line_kind::tcp; }

// Background events go to the event log and to the output of whoever
// attached the line (the monitor inherits it: the console for the start-up
// file): no operator command is waiting for them.
void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    log_event(-1, "%s", line);
    if (current_proc && current_proc->output >= 0) {
        out_printf("%s\n", line);
        out_flush();
    }
}

void set_watch(serial_slot* sp, unsigned events) {
    if (sp->fd < 0 || events == sp->watch) return;
    sp->watch = events;
    fd_modify(sp->fd, events);
}

unsigned read_events(const serial_slot* sp) {
    return sp->rx_enabled && !sp->rx_paused ? unsigned(FD_READ) : 0u;
}

void want_write(serial_slot* sp, bool on) {
    set_watch(sp, read_events(sp) | (on ? unsigned(FD_WRITE) : 0u));
}

// With interrupts off.  The line is closed at once so a dead descriptor
// cannot keep waking the idle loop.
void link_lost(serial_slot* sp, const char* why) {
    if (sp->fd >= 0) {
        fd_unwatch(sp->fd);
        line_close(sp->fd);
        sp->fd = -1;
    }
    sp->watch = 0;
    if (sp->link == link_state::down) return;
    if (sp->link == link_state::up) sp->link_drops++;   // failed attempts are not drops
    sp->link = link_state::down;
    std::snprintf(sp->down_reason, sizeof sp->down_reason, "%s", why);
    // Bytes already in the ring came before the break; the framer drops
    // its partial frame once it has read them.
    if (!sp->rx_break) {
        sp->rx_break = 1;
        sp->rx_break_left = sp->rx_count;
    }
    if (sp->tx_busy) {
        sp->tx_busy = 0;
        sp->tx_left = 0;
    }
    proc_signal(&sp->tx_busy, 0);
    proc_signal(&sp->rx_count, 0);
    proc_signal(&sp->link, 0);
}

// The transmit step, from the handler on writability or from a process
// with interrupts off.
void tx_step(serial_slot* sp) {
    sp->tx_ints++;
    if (!sp->tx_busy || sp->fd < 0 || sp->link != link_state::up) {
        want_write(sp, false);
        return;
    }
    if (cts_flow(sp) && !cts_on(sp)) {
        want_write(sp, false);   // the tick restarts us when CTS returns
        return;
    }
    int r = line_write(sp->fd, sp->tx_data, sp->tx_left);
    if (r < 0) {
        link_lost(sp, line_error());
        return;
    }
    sp->tx_chars += unsigned(r);
    sp->tx_data += r;
    sp->tx_left = uint16_t(sp->tx_left - r);
    if (sp->tx_left == 0) {
        sp->tx_busy = 0;
        want_write(sp, false);
        proc_signal(&sp->tx_busy, 0);
    } else {
        want_write(sp, true);
    }
}

void rx_step(serial_slot* sp, bool hangup) {
    sp->rx_ints++;
    unsigned stored = 0;
    bool drained = false;
    for (unsigned reads = 0; reads < HANDLER_READS && sp->fd >= 0; reads++) {
        unsigned space = sp->rx_size - sp->rx_count;
        int r;
        if (space == 0) {
            // Stop reading until the framer has made room instead of
            // throwing bytes away.  A UART had to be read at once or lose
            // its byte; here the host's tty layer (or TCP) holds what we do
            // not take yet, and a pty or a flow-controlled line then holds
            // back the sender, so a busy moment loses nothing.  A real line
            // that overruns the host's buffer is still counted, as "hw over".
            sp->rx_paused = 1;
            set_watch(sp, sp->watch & ~unsigned(FD_READ));
            drained = true;
            break;
        } else {
            unsigned run = sp->rx_size - sp->rx_write;
            if (run > space) run = space;
            r = line_read(sp->fd, sp->rx_buf + sp->rx_write, run);
            if (r > 0) {
                sp->rx_write = uint16_t((sp->rx_write + unsigned(r)) % sp->rx_size);
                sp->rx_count = uint16_t(sp->rx_count + r);
                if (sp->rx_count > sp->rx_high) sp->rx_high = sp->rx_count;
                sp->rx_chars += unsigned(r);
                stored += unsigned(r);
                continue;
            }
        }
        if (r < 0) {
            link_lost(sp, line_error());
            break;
        }
        drained = true;   // nothing more to read now
        break;
    }
    if (stored > sp->rx_burst_high) sp->rx_burst_high = stored;
    if (stored) proc_signal(&sp->rx_count, 0);
    // A hang-up with nothing left to read: the other end is gone even if
    // read() has not said so (a pty whose master closed).
    if (hangup && drained && stored == 0 && sp->fd >= 0 && !sp->rx_paused) link_lost(sp, "hang-up");
}

void connected(serial_slot* sp) {
    sp->link = link_state::up;
    sp->watch = ~0u;   // force the update below
    want_write(sp, sp->tx_busy != 0);
    proc_signal(&sp->link, 0);
}

void line_ready(void* arg, int fd, unsigned events) {
    serial_slot* sp = static_cast<serial_slot*>(arg);
    if (!sp->ifp || sp->fd != fd) return;
    if (sp->link == link_state::connecting) {
        if (events & (FD_WRITE | FD_HANGUP)) {
            if (line_connect_finish(fd) == 0)
                connected(sp);
            else
                link_lost(sp, line_error());
        }
        return;
    }
    if ((events & FD_HANGUP) && !(sp->watch & FD_READ)) {
        // Not reading (ring full, or "Down"): a hang-up reported now is a
        // reset or a vanished device, and would be reported again and again.
        link_lost(sp, "hang-up");
        return;
    }
    if (events & (FD_READ | FD_HANGUP)) rx_step(sp, (events & FD_HANGUP) != 0);
    if (sp->fd >= 0 && (events & FD_WRITE)) tx_step(sp);
}

// Modem lines as the tick found them; the UART's modem-status interrupt.
void modem_change(serial_slot* sp, unsigned m) {
    sp->ms_ints++;
    unsigned old = sp->last_msr;
    sp->last_msr = uint8_t(m);
    bool was_flow = cts_flow(sp);
    if (m & LINE_CTS) {
        if (!line_high(sp->cts_state)) {
            sp->cts_state = LINE_CONTROLLED_HIGH;
            if (sp->tx_busy) tx_step(sp);
        }
    } else if (line_high(sp->cts_state)) {
        sp->cts_state = LINE_CONTROLLED_LOW;
        want_write(sp, false);
    }
    // From the first CTS change on, the kernel's tty layer holds back
    // what is already written to it too, not only our next block.
    if (!was_flow && cts_flow(sp) && sp->fd >= 0) line_set_rtscts(sp->fd, true);
    if (sp->rlsd_state != LINE_IGNORED && ((m ^ old) & LINE_DCD)) {
        if (m & LINE_DCD) {
            if (!line_high(sp->rlsd_state)) sp->rlsd_state = LINE_CONTROLLED_HIGH;
        } else if (line_high(sp->rlsd_state)) {
            sp->rlsd_state = LINE_CONTROLLED_LOW;
        }
        proc_signal(&sp->rlsd_state, 0);
    }
    if ((m & ~old) & LINE_RI) serial_param(sp->ifp, PARAM_UP, 1, 0);
}

void initial_lines(serial_slot* sp) {
    int m = line_modem_get(sp->fd);
    if (m < 0) {
        // A pty or a socket: no modem lines; behave as a cable with CTS
        // and carrier on and DTR and RTS raised.
        sp->has_modem = 0;
        sp->last_msr = LINE_CTS | LINE_DCD;
        sp->mcr = LINE_DTR | LINE_RTS;
    } else {
        sp->has_modem = 1;
        sp->last_msr = uint8_t(m & (LINE_CTS | LINE_DSR | LINE_RI | LINE_DCD));
        sp->mcr = uint8_t(m & (LINE_DTR | LINE_RTS));
    }
}

const char* start_error = "";

// Opens the line (device or TCP) and installs its handler.  0, or -1 with
// start_error saying why.
int line_start(serial_slot* sp) {
    start_error = "";
    int fd;
    int in_progress = 0;
    if (is_tcp(sp)) {
        fd = line_connect_tcp(sp->addr.host, sp->addr.port, &in_progress);
    } else {
        fd = line_open_device(sp->addr.path, &sp->line_id);
    }
    if (fd < 0) {
        start_error = line_error();
        return -1;
    }
    int state = interrupts_off();
    sp->fd = fd;
    sp->rx_paused = 0;
    sp->watch = 0;
    unsigned ev = in_progress ? unsigned(FD_WRITE) : read_events(sp);
    if (fd_watch(fd, ev, line_ready, sp) != 0) {
        sp->fd = -1;
        interrupts_restore(state);
        line_close(fd);
        start_error = "the idle loop cannot watch the line";
        return -1;
    }
    sp->watch = ev;
    sp->link = in_progress ? link_state::connecting : link_state::up;
    interrupts_restore(state);
    return 0;
}

// Puts back what we set on a line that came back: speed, the modem lines
// the operator set, flow control.
void line_resume_settings(serial_slot* sp) {
    if (sp->fd < 0 || is_tcp(sp)) return;
    if (sp->speed) line_set_speed(sp->fd, sp->speed);
    if (line_modem_get(sp->fd) >= 0) {
        if (line_controlled(sp->dtr_state)) line_modem_set(sp->fd, LINE_DTR, sp->dtr_state == LINE_CONTROLLED_HIGH);
        if (line_controlled(sp->rts_state)) line_modem_set(sp->fd, LINE_RTS, sp->rts_state == LINE_CONTROLLED_HIGH);
        if (cts_flow(sp)) line_set_rtscts(sp->fd, true);
    }
}

void tx_proc(int slot, void*, void*) {
    serial_slot* sp = &serial_slots[slot];
    for (;;) {
        while (!sp->send_queue) proc_wait(&sp->send_queue);
        pktbuf* bp = queue_get(&sp->send_queue);
        if (sp->link != link_state::up) {
            sp->tx_discarded++;
            pkt_free(bp);
            continue;
        }
        sp->tx_current = bp;
        while (sp->tx_current) {
            pktbuf* seg = sp->tx_current;
            if (seg->length) {
                int state = interrupts_off();
                if (!sp->tx_busy && sp->link == link_state::up) {
                    sp->tx_data = seg->data;
                    sp->tx_left = seg->length;
                    sp->tx_busy = 1;
                    if (!cts_flow(sp) || cts_on(sp)) tx_step(sp);
                }
                while (sp->tx_busy) proc_wait(&sp->tx_busy);
                interrupts_restore(state);
            }
            sp->tx_current = pktbuf_free(seg);
        }
    }
}

const char* link_text(const serial_slot* sp) {
    switch (sp->link) {
    case link_state::up: return "up";
    case link_state::connecting: return "connecting";
    case link_state::down: break;
    }
    return "down";
}

void monitor_proc(int slot, void*, void*) {
    serial_slot* sp = &serial_slots[slot];
    uint32_t backoff = BACKOFF_FIRST_MS;
    bool reported = false;
    for (;;) {
        int state = interrupts_off();
        while (sp->link == link_state::up) proc_wait(&sp->link);
        interrupts_restore(state);
        if (!sp->ifp) return;
        if (sp->link == link_state::connecting) {
            // A connection under way: give it a bounded time.
            uint32_t waited = 0;
            while (sp->link == link_state::connecting && waited < CONNECT_TIMEOUT_MS) {
                proc_sleep(200);
                waited += 200;
            }
            if (sp->link == link_state::connecting) {
                state = interrupts_off();
                link_lost(sp, "connection timed out");
                interrupts_restore(state);
            }
            if (sp->link == link_state::up) {
                if (reported) {
                    sp->reconnects++;
                    report("%s: link up again (%s)", sp->ifp->name, sp->addr_text);
                    if (sp->ifp->status_hook) sp->ifp->status_hook(sp->ifp, PARAM_UP, 1);
                }
                reported = false;
                backoff = BACKOFF_FIRST_MS;
                continue;
            }
        }
        if (!reported) {
            report("%s: link down (%s): %s; retrying", sp->ifp->name, sp->addr_text, sp->down_reason);
            if (sp->ifp->status_hook) sp->ifp->status_hook(sp->ifp, PARAM_DOWN, 0);
            reported = true;
        }
        proc_sleep(backoff);
        if (!sp->ifp) return;
        backoff = backoff * 2 > BACKOFF_MAX_MS ? BACKOFF_MAX_MS : backoff * 2;
        if (!is_tcp(sp) && !line_device_present(sp->addr.path)) continue;
        if (line_start(sp) != 0) {
            std::snprintf(sp->down_reason, sizeof sp->down_reason, "%s", start_error);
            continue;
        }
        if (sp->link == link_state::up) {
            initial_lines(sp);
            line_resume_settings(sp);
            sp->reconnects++;
            report("%s: link up again (%s)", sp->ifp->name, sp->addr_text);
            if (sp->ifp->status_hook) sp->ifp->status_hook(sp->ifp, PARAM_UP, 1);
            reported = false;
            backoff = BACKOFF_FIRST_MS;
        }
    }
}

// Detach of the line's interface.
int asy_stop(iface* ifp) {
    serial_slot* sp = slot_at(ifp->dev);
    if (!sp || sp->ifp != ifp) return -1;
    // KISS sub-ports ride on this line's framer slot: they go with it
    // rather than be left pointing at a released slot.
    if (ifp->xdev < FRAMER_SLOTS && framer_slots[ifp->xdev].owner == ifp) {
        framer_slot& fs = framer_slots[ifp->xdev];
        for (unsigned port = 1; port < KISS_PORTS; port++) {
            if (fs.kiss_ports[port]) iface_detach(fs.kiss_ports[port]);
        }
    }
    int state = interrupts_off();
    if (sp->fd >= 0) {
        fd_unwatch(sp->fd);
        line_close(sp->fd);
        sp->fd = -1;
    }
    sp->link = link_state::down;
    sp->tx_busy = 0;
    interrupts_restore(state);
    mem_free(sp->rx_buf);
    queue_free(&sp->send_queue);
    pkt_free(sp->tx_current);
    // The framer slot is released by ownership, whatever the interface's
    // type row is now: an "encapsulation" change must not leak the slot.
    if (ifp->xdev < FRAMER_SLOTS && framer_slots[ifp->xdev].owner == ifp) framer_release(ifp->xdev);
    *sp = serial_slot{};
    return 0;
}

uint32_t parse_hex(const char* s) { return uint32_t(std::strtoul(s, nullptr, 16)); }

void free_iface(iface* ifp) {
    mem_free(ifp->name);
    mem_free(ifp->hwaddr);
    mem_free(ifp->tcp);
    if (ifp->ax25) ax25_params_free(ifp);
    mem_delete(ifp);
}

proc* start_proc(iface* ifp, const char* suffix, proc_fn fn, int arg) {
    char* name = iface_proc_name(ifp, suffix);
    if (!name) return nullptr;
    proc* p = proc_create(name, 256, fn, arg, nullptr, nullptr, 0);
    mem_free(name);
    return p;
}

} // namespace

// ---------------------------------------------------------------------------

int serial_queue_frame(int slot, pktbuf* bp) {
    if (slot < 0 || slot >= SERIAL_SLOTS) {
        pkt_free(bp);
        return -1;
    }
    serial_slot* sp = &serial_slots[slot];
    if (!sp->ifp) {
        pkt_free(bp);
        return -1;
    }
    queue_put(&sp->send_queue, bp);
    return 0;
}

int serial_read_block(int slot, uint8_t* buf, unsigned n) {
    serial_slot* sp = slot_at(slot);
    if (!sp || n == 0) return -1;
    int state = interrupts_off();
    for (;;) {
        if (sp->rx_break && sp->rx_break_left == 0) {
            sp->rx_break = 0;
            interrupts_restore(state);
            return 0;
        }
        if (sp->rx_count) break;
        if (proc_wait(&sp->rx_count) != 0 || !sp->ifp) {
            interrupts_restore(state);
            return -1;
        }
    }
    unsigned take = sp->rx_count;
    if (sp->rx_break && take > sp->rx_break_left) take = sp->rx_break_left;
    if (take > n) take = n;
    unsigned done = 0;
    while (done < take) {
        unsigned run = sp->rx_size - sp->rx_read;
        if (run > take - done) run = take - done;
        std::memcpy(buf + done, sp->rx_buf + sp->rx_read, run);
        sp->rx_read = uint16_t((sp->rx_read + run) % sp->rx_size);
        done += run;
    }
    sp->rx_count = uint16_t(sp->rx_count - take);
    if (sp->rx_break) sp->rx_break_left = uint16_t(sp->rx_break_left - take);
    if (sp->rx_paused && sp->rx_count <= sp->rx_size / 2) {
        sp->rx_paused = 0;
        want_write(sp, sp->tx_busy != 0);
    }
    interrupts_restore(state);
    return int(take);
}

int serial_read_char(int slot) {
    uint8_t c;
    int r;
    // A line break means nothing to a byte reader such as tip.
    while ((r = serial_read_block(slot, &c, 1)) == 0) {}
    return r < 0 ? -1 : c;
}

int serial_set_speed(int slot, uint32_t speed) {
    serial_slot* sp = slot_at(slot);
    if (!sp || speed == 0) return -1;
    bool ok = false;
    for (uint32_t s : valid_speeds) ok |= s == speed;
    if (!ok) return -1;
    sp->speed = speed;
    int state = interrupts_off();
    int r = sp->fd >= 0 ? line_set_speed(sp->fd, speed) : 0;
    interrupts_restore(state);
    return r;
}

int32_t serial_param(iface* ifp, int code, int set, int32_t value) {
    if (!ifp) return -1;
    serial_slot* sp = slot_at(ifp->dev);
    if (!sp) return -1;
    int state;
    switch (code) {
    case PARAM_DTR:
    case PARAM_RTS: {
        unsigned bit = code == PARAM_DTR ? LINE_DTR : LINE_RTS;
        uint8_t& line_state = code == PARAM_DTR ? sp->dtr_state : sp->rts_state;
        if (set) {
            bool on = value != 0;
            if (sp->fd >= 0 && sp->has_modem) line_modem_set(sp->fd, bit, on);
            sp->mcr = uint8_t(on ? sp->mcr | bit : sp->mcr & ~bit);
            line_state = on ? LINE_CONTROLLED_HIGH : LINE_CONTROLLED_LOW;
        }
        return (sp->mcr & bit) ? 1 : 0;
    }
    case PARAM_SPEED:
        if (set && serial_set_speed(ifp->dev, uint32_t(value)) != 0) return -1;
        return int32_t(sp->speed);
    case PARAM_DOWN:
        state = interrupts_off();
        sp->rx_enabled = 0;
        set_watch(sp, sp->watch & ~unsigned(FD_READ));
        interrupts_restore(state);
        if (sp->fd >= 0 && sp->has_modem) line_modem_set(sp->fd, LINE_DTR | LINE_RTS, false);
        sp->mcr = 0;
        sp->dtr_state = sp->rts_state = LINE_CONTROLLED_LOW;
        if (sp->ifp->status_hook) sp->ifp->status_hook(sp->ifp, PARAM_DOWN, 0);
        return 0;
    case PARAM_UP:
    case PARAM_BLIND:
        state = interrupts_off();
        sp->rx_enabled = 1;
        if (sp->link == link_state::up) want_write(sp, sp->tx_busy != 0);
        interrupts_restore(state);
        if (code == PARAM_BLIND) {
            sp->rlsd_state = LINE_IGNORED;
            return 1;
        }
        if (sp->fd >= 0 && sp->has_modem) line_modem_set(sp->fd, LINE_DTR | LINE_RTS, true);
        sp->mcr = LINE_DTR | LINE_RTS;
        sp->dtr_state = sp->rts_state = LINE_CONTROLLED_HIGH;
        if (sp->ifp->status_hook) sp->ifp->status_hook(sp->ifp, PARAM_UP, 1);
        return 1;
    default:
        return -1;
    }
}

void serial_tick() {
    for (serial_slot& s : serial_slots) {
        serial_slot* sp = &s;
        if (!sp->ifp) continue;
        int state = interrupts_off();
        if (sp->fd >= 0 && sp->link == link_state::up) {
            if (sp->has_modem) {
                int m = line_modem_get(sp->fd);
                unsigned in = m < 0 ? sp->last_msr : unsigned(m) & (LINE_CTS | LINE_DSR | LINE_RI | LINE_DCD);
                if (in != sp->last_msr) modem_change(sp, in);
                int64_t ov = line_overruns(sp->fd);
                if (ov >= 0) sp->hw_overruns = uint32_t(ov);
            }
            if (sp->tx_busy && !(sp->watch & FD_WRITE) && (!cts_flow(sp) || cts_on(sp))) {
                sp->thre_timeouts++;
                tx_step(sp);
            }
        }
        if (sp->rx_count || sp->rx_break) proc_signal(&sp->rx_count, 0);
        interrupts_restore(state);
    }
}

void serial_modem_event(int slot, unsigned lines) {
    serial_slot* sp = slot_at(slot);
    if (!sp) return;
    int state = interrupts_off();
    modem_change(sp, lines & (LINE_CTS | LINE_DSR | LINE_RI | LINE_DCD));
    interrupts_restore(state);
}

void asy_tick() { serial_tick(); }

bool asy_tick_wanted() {
    // What serial_tick does for a line: a real device's modem lines are
    // polled, a stalled transmitter is retried and a reader with bytes
    // waiting is woken.  A pty or a TCP line at rest needs none of it, so
    // an idle node with a software modem attached sleeps through the ticks.
    for (const serial_slot& s : serial_slots) {
        if (!s.ifp) continue;
        if (s.has_modem || s.tx_busy || s.rx_count || s.rx_break) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// "attach asy <address> <vector> slip|ax25 <label> <buffers> <mtu> <speed> [options]"

int asy_attach(int argc, char** argv, void*) {
    const char* label = argv[4];
    if (iface_find(label)) {
        out_printf("Interface %s already exists\n", label);
        return -1;
    }
    int slot = -1;
    for (int i = 0; i < SERIAL_SLOTS; i++) {
        if (!serial_slots[i].ifp) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        out_printf("Too many async controllers\n");
        return -1;
    }
    line_address addr;
    if (line_parse_address(argv[1], &addr) != 0) {
        out_printf("attach asy: %s\n", line_error());
        return -1;
    }
    // Two lines reading one device would each get part of the bytes and
    // neither whole frames.
    if (addr.kind == line_kind::device) {
        for (const serial_slot& other : serial_slots) {
            if (other.ifp && other.addr.kind == line_kind::device && line_same_device(other.addr.path, addr.path)) {
                out_printf("attach asy: %s is already attached as %s\n", argv[1], other.ifp->name);
                return -1;
            }
        }
    }
    char* end = nullptr;
    unsigned long ring = std::strtoul(argv[5], &end, 10);
    if (end == argv[5] || *end || ring < 16 || ring > 65535) {
        out_printf("attach asy: buffers must be 16..65535 bytes\n");
        return -1;
    }

    iface* ifp = mem_new<iface>();
    if (!ifp) return -1;
    ifp->addr = ip_host_addr;
    ifp->name = mem_strdup(label);
    ifp->mtu = uint16_t(std::atoi(argv[6]));
    ifp->dev = uint16_t(slot);
    ifp->stop = asy_stop;
    if (!ifp->name) {
        free_iface(ifp);
        return -1;
    }

    bool force_fifo = false;
    int trigger = 0;
    bool want_vj = false;
    if (argc > 8) {
        const char* opt = argv[8];
        if (const char* f = std::strpbrk(opt, "fF")) {
            force_fifo = true;
            trigger = std::atoi(f + 1);
            if (trigger == 0 && argc > 9) trigger = std::atoi(argv[9]);
        }
        want_vj = std::strpbrk(opt, "vV") != nullptr;
    }

    unsigned max_frame = ifp->mtu + 256u;
    if (max_frame < FRAMER_MIN_MAX_FRAME) max_frame = FRAMER_MIN_MAX_FRAME;
    int fslot;
    const char* mode = argv[3];
    if (strcasecmp(mode, "slip") == 0) {
        fslot = framer_take(ifp, CL_SERIAL_LINE, max_frame);
        if (fslot < 0) {
            out_printf("Too many slip devices\n");
            free_iface(ifp);
            return -1;
        }
        iface_set_encap(ifp, "SLIP");
        ifp->ioctl = serial_param;
        ifp->raw = framer_raw_send;
        ifp->flags = 0;
        if (want_vj) {
            void* vj = vj_create(16, 16);
            if (vj) {
                framer_slots[fslot].compress_state = vj;
                framer_slots[fslot].framer_flags |= FRAMER_VJ;
            } else {
                out_printf("attach asy: header compression not available\n");
            }
        }
    } else if (strcasecmp(mode, "ax25") == 0) {
        fslot = framer_take(ifp, CL_KISS, max_frame);
        if (fslot < 0) {
            out_printf("Too many ax25 devices\n");
            free_iface(ifp);
            return -1;
        }
        iface_set_encap(ifp, "AX25");
        ifp->ioctl = kiss_param;
        ifp->raw = kiss_raw_send;
        ifp->port = 0;
        uint8_t call[7];
        if (ax25_mycall_bytes(call)) {
            ifp->hwaddr = static_cast<uint8_t*>(mem_alloc(7));
            if (ifp->hwaddr) std::memcpy(ifp->hwaddr, call, 7);
        }
        framer_slots[fslot].kiss_ports[0] = ifp;
    } else {
        out_printf("Mode %s unknown for interface %s\n", mode, label);
        free_iface(ifp);
        return -1;
    }
    ifp->xdev = uint16_t(fslot);
    ifp->show = framer_show;
    framer_slot& fs = framer_slots[fslot];
    fs.byte_sink = serial_queue_frame;
    fs.block_source = serial_read_block;

    // The serial slot.
    serial_slot* sp = &serial_slots[slot];
    *sp = serial_slot{};
    sp->addr = addr;
    std::snprintf(sp->addr_text, sizeof sp->addr_text, "%s", argv[1]);
    sp->base_port = addr.com_base;
    sp->irq = uint16_t(parse_hex(argv[2]));
    {
        char up[32];
        std::snprintf(up, sizeof up, "%s", argv[2]);
        for (char* c = up; *c; c++) *c = char(*c >= 'a' && *c <= 'z' ? *c - 32 : *c);
        sp->chain = std::strstr(up, "_C") != nullptr;
    }
    sp->rx_size = uint16_t(ring);
    sp->rx_buf = static_cast<uint8_t*>(mem_alloc(ring));
    sp->wake_char = FEND;
    if (!sp->rx_buf) {
        out_printf("attach asy: no memory for the receive ring\n");
        framer_release(fslot);
        free_iface(ifp);
        *sp = serial_slot{};
        return -1;
    }
    sp->ifp = ifp;

    // Open the line before anything is started, so that a wrong device
    // leaves nothing behind.  A TCP peer that is not there yet is not an
    // error: software modems often start after the node.
    if (line_start(sp) != 0) {
        if (!is_tcp(sp)) {
            out_printf("attach asy: %s\n", start_error);
            mem_free(sp->rx_buf);
            *sp = serial_slot{};
            framer_release(fslot);
            free_iface(ifp);
            return -1;
        }
        std::snprintf(sp->down_reason, sizeof sp->down_reason, "%s", start_error);
        sp->link = link_state::down;
    }
    if (sp->fd >= 0 && sp->link == link_state::up) {
        initial_lines(sp);
    } else {
        sp->has_modem = 0;
        sp->last_msr = LINE_CTS | LINE_DCD;
        sp->mcr = LINE_DTR | LINE_RTS;
    }
    sp->cts_state = (sp->last_msr & LINE_CTS) ? LINE_HIGH : LINE_LOW;
    sp->rlsd_state = (sp->last_msr & LINE_DCD) ? LINE_HIGH : LINE_LOW;
    sp->dtr_state = (sp->mcr & LINE_DTR) ? LINE_HIGH : LINE_LOW;
    sp->rts_state = (sp->mcr & LINE_RTS) ? LINE_HIGH : LINE_LOW;

    switch (trigger) {
    case 1: fifo_control = 0x07; break;
    case 4: fifo_control = 0x47; break;
    case 8: fifo_control = 0x87; break;
    case 14: fifo_control = 0xC7; break;
    default: fifo_control = 0x47; break;
    }
    sp->is_16550a = force_fifo || (sp->fd >= 0 && line_has_fifo(sp->fd)) ? 1 : 0;

    uint32_t speed = uint32_t(std::strtoul(argv[7], nullptr, 10));
    if (serial_set_speed(slot, speed) != 0)
        out_printf("attach asy: speed %s not supported; line left as it was\n", argv[7]);

    ifp->rx_proc = start_proc(ifp, " rx", framer_rx_proc, fslot);
    ifp->tx_proc = start_proc(ifp, " tx", tx_proc, slot);
    ifp->supervisor_proc = start_proc(ifp, " monitor", monitor_proc, slot);
    ifp->next = iface_list;
    iface_list = ifp;
    if (!ifp->rx_proc || !ifp->tx_proc || !ifp->supervisor_proc) {
        out_printf("attach asy: cannot start the line's processes\n");
        iface_detach(ifp);
        return -1;
    }
    if (sp->link == link_state::down) {
        out_printf("%s: %s not reachable yet (%s); retrying in the background\n", label, sp->addr_text,
                   sp->down_reason);
    }
    return 0;
}

// ---------------------------------------------------------------------------

void asy_print_status() {
    for (serial_slot& s : serial_slots) {
        serial_slot* sp = &s;
        if (!sp->ifp) continue;
        int r = out_printf("%s:", sp->ifp->name);
        if (r >= 0 && sp->is_16550a) r = out_printf(" [NS16550A]");
        if (r >= 0) r = out_printf(" [trigger 0x%02x]", sp->wake_char);
        if (r >= 0 && cts_flow(sp)) r = out_printf(" [cts flow control]");
        if (r >= 0 && line_controlled(sp->rlsd_state)) r = out_printf(" [rlsd line control]");
        else if (r >= 0 && sp->rlsd_state == LINE_IGNORED) r = out_printf(" [rlsd blind]");
        if (r >= 0 && sp->link != link_state::up) r = out_printf(" [link %s]", link_text(sp));
        char where[140];
        if (sp->base_port)
            std::snprintf(where, sizeof where, "%x", sp->base_port);
        else
            std::snprintf(where, sizeof where, "%s", sp->addr_text);
        if (r >= 0)
            r = out_printf(" %lu bps [@ %s,%x%s]\n", (unsigned long)sp->speed, where, sp->irq, sp->chain ? "_C" : "");
        if (r >= 0)
            r = out_printf(" RX: %lu int, %lu chr, %lu hw over, %lu hw hi,", (unsigned long)sp->rx_ints,
                           (unsigned long)sp->rx_chars, (unsigned long)sp->hw_overruns,
                           (unsigned long)sp->rx_burst_high);
        sp->rx_burst_high = 0;
        if (r >= 0 && sp->is_16550a) r = out_printf(" %lu fifo TO,", (unsigned long)sp->fifo_timeouts);
        if (r >= 0) r = out_printf(" %lu sw over, %u sw hi\n", (unsigned long)sp->rx_dropped, sp->rx_high);
        sp->rx_high = 0;
        if (r >= 0)
            r = out_printf(" TX: %lu int, %lu chr, %u q, %lu MS int, %lu THRE TO\n", (unsigned long)sp->tx_ints,
                           (unsigned long)sp->tx_chars, queue_length(sp->send_queue), (unsigned long)sp->ms_ints,
                           (unsigned long)sp->thre_timeouts);
        if (r >= 0 && (sp->link_drops || sp->tx_discarded || sp->link != link_state::up))
            r = out_printf(" LINK: %s, %lu drops, %lu reconnects, %lu frames discarded while down%s%s\n",
                           link_text(sp), (unsigned long)sp->link_drops, (unsigned long)sp->reconnects,
                           (unsigned long)sp->tx_discarded, sp->link != link_state::up ? "; " : "",
                           sp->link != link_state::up ? sp->down_reason : "");
        if (r < 0) break;
    }
}

int asy_comm(iface* ifp, const char* text) {
    serial_slot* sp = slot_at(ifp->dev);
    if (!sp || sp->ifp != ifp) return -2;
    size_t n = std::strlen(text);
    pktbuf* bp = pktbuf_alloc(unsigned(n + 1));
    if (!bp) return -1;
    std::memcpy(bp->data, text, n);
    bp->data[n] = '\r';
    bp->length = uint16_t(n + 1);
    return serial_queue_frame(ifp->dev, bp) == 0 ? 0 : -1;
}

} // namespace drx
