// The KISS TNC layer over a framer slot: a command byte in front of every
// frame, up to 16 TNC ports per serial line (port 0 is the line's own
// interface, 1 to 15 are "attach kiss" sub-ports), TNC parameter commands
// and the "param" command that reaches any driver through its ioctl.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "drivers/asy.h"
#include "drivers/framing.h"
#include "drivers/iface.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/timer.h"
#include "kernel/output.h"

namespace drx {

namespace {

struct param_row {
    int code;
    const char* name;
};
// Searched in this order by prefix, so "ret" is Return, not Return2.
constexpr param_row param_name_table[] = {
    {0, "Data"},      {1, "TxDelay"},  {2, "Persist"},  {3, "SlotTime"}, {4, "TxTail"},
    {5, "FullDup"},   {6, "Hardware"}, {7, "TxMute"},   {8, "DTR"},      {9, "RTS"},
    {10, "Speed"},    {11, "EndDelay"}, {12, "Group"},  {13, "Idle"},    {14, "Min"},
    {15, "MaxKey"},   {16, "Wait"},    {129, "Down"},   {130, "Up"},     {131, "Blind"},
    {253, "RcvMode"}, {255, "Return"}, {254, "Return2"},
};

framer_slot* slot_of(const iface* ifp) {
    if (!ifp || ifp->xdev >= FRAMER_SLOTS) return nullptr;
    framer_slot* fs = &framer_slots[ifp->xdev];
    return fs->owner ? fs : nullptr;
}

void count_subport_send(iface* ifp) {
    if (ifp->port != 0) {
        ifp->raw_sent++;
        ifp->last_sent = int32_t(sec_clock());
    }
}

int kiss_port_stop(iface* ifp) {
    framer_slot* fs = slot_of(ifp);
    if (fs && ifp->port < KISS_PORTS && fs->kiss_ports[ifp->port] == ifp) fs->kiss_ports[ifp->port] = nullptr;
    return 0;
}

} // namespace

int param_code_lookup(const char* text) {
    if (!text || !*text) return -1;
    if (text[0] >= '0' && text[0] <= '9') return std::atoi(text);
    size_t n = std::strlen(text);
    for (const param_row& r : param_name_table) {
        if (strncasecmp(r.name, text, n) == 0) return r.code;
    }
    return -1;
}

const char* param_name_of(int code) {
    for (const param_row& r : param_name_table) {
        if (r.code == code) return r.name;
    }
    return nullptr;
}

int kiss_raw_send(iface* ifp, pktbuf* bp) {
    framer_slot* fs = slot_of(ifp);
    if (!fs) {
        pkt_free(bp);
        return -1;
    }
    bp = pkt_push(bp, 1);
    if (!bp) return -1;
    bp->data[0] = kiss_command_byte(ifp->port, KISS_DATA);
    count_subport_send(ifp);
    return framer_raw_send(fs->owner, bp);
}

void kiss_recv(iface* ifp, pktbuf* bp) {
    framer_slot* fs = slot_of(ifp);
    if (!fs || fs->owner != ifp) {
        pkt_free(bp);
        return;
    }
    int command = pkt_pull8(&bp);
    if (command < 0) {
        pkt_free(bp);
        return;
    }
    iface* target = fs->kiss_ports[kiss_port_of(uint8_t(command))];
    if (!target) {
        fs->kiss_noport++;
        pkt_free(bp);
        return;
    }
    if (kiss_command_of(uint8_t(command)) != KISS_DATA || !bp) {
        fs->kiss_commands++;
        pkt_free(bp);
        return;
    }
    fs->kiss_data++;
    if (target != ifp) {
        // The network process counted the line; the sub-port's own
        // counters show what reached it.
        target->raw_recv++;
        target->last_recv = int32_t(sec_clock());
    }
    ax_recv(target, bp);
}

int32_t kiss_param(iface* ifp, int code, int set, int32_t value) {
    framer_slot* fs = slot_of(ifp);
    if (!fs) return -1;
    uint8_t first;
    switch (code) {
    case KISS_TXDELAY: case KISS_PERSIST: case KISS_SLOTTIME:
    case KISS_TXTAIL: case KISS_FULLDUP: case KISS_HARDWARE:
        if (!set) return -1;
        first = kiss_command_byte(ifp->port, unsigned(code));
        break;
    case KISS_RETURN2:
        first = uint8_t(code | ifp->port << 4);
        break;
    case KISS_RETURN:
        first = KISS_RETURN;
        break;
    case PARAM_DTR: case PARAM_RTS: case PARAM_SPEED: case PARAM_DOWN: case PARAM_UP:
        return serial_param(ifp, code, set, value);
    default:
        return -1;
    }
    pktbuf* bp = pktbuf_alloc(2);
    if (!bp) return -1;
    bp->data[0] = first;
    bp->data[1] = uint8_t(value);
    bp->length = 2;
    count_subport_send(ifp);
    if (framer_raw_send(fs->owner, bp) != 0) return -1;
    return value;
}

int kiss_attach(int argc, char** argv, void*) {
    iface* line = iface_find(argv[1]);
    if (!line) {
        out_printf("Interface %s does not exist\n", argv[1]);
        return -1;
    }
    framer_slot* fs = slot_of(line);
    // Only the port-0 interface of a KISS line can carry sub-ports.
    if (line->type != CL_AX25 || !fs || fs->owner != line || fs->kind != CL_KISS) {
        out_printf("Multidrop KISS not allowed in interface: %s\n", line->name);
        return -1;
    }
    if (iface_find(argv[3])) {
        out_printf("Interface %s already exists\n", argv[3]);
        return -1;
    }
    int port = std::atoi(argv[2]);
    if (port == 0) {
        out_printf("Port 0 automatically assigned to interface %s\n", line->name);
        return -1;
    }
    if (port < 1 || port > 15) {
        out_printf("Ports 1 to 15 only\n");
        return -1;
    }
    if (fs->kiss_ports[port]) {
        out_printf("Port %d already allocated on interface %s\n", port, line->name);
        return -1;
    }
    iface* ifp = mem_new<iface>();
    if (!ifp) return -1;
    ifp->name = mem_strdup(argv[3]);
    ifp->addr = line->addr;
    ifp->mtu = line->mtu;
    if (argc > 4) {
        long m = std::atol(argv[4]);
        if (m > 0 && m <= 65535) ifp->mtu = uint16_t(m);
    }
    ifp->dev = line->dev;
    ifp->xdev = line->xdev;
    ifp->stop = kiss_port_stop;
    ifp->port = uint16_t(port);
    uint8_t call[7];
    const uint8_t* src = ax25_mycall_bytes(call) ? call : line->hwaddr;
    if (src) {
        ifp->hwaddr = static_cast<uint8_t*>(mem_alloc(7));
        if (ifp->hwaddr) std::memcpy(ifp->hwaddr, src, 7);
    }
    if (!ifp->name || iface_set_encap(ifp, "AX25") != 0) {
        mem_free(ifp->name);
        mem_free(ifp->hwaddr);
        mem_free(ifp->tcp);
        if (ifp->ax25) ax25_params_free(ifp);
        mem_delete(ifp);
        return -1;
    }
    ifp->ioctl = kiss_param;
    ifp->raw = kiss_raw_send;
    ifp->next = iface_list;
    iface_list = ifp;
    fs->kiss_ports[port] = ifp;
    return 0;
}

int cmd_param(int argc, char** argv, void*) {
    iface* ifp = iface_find(argv[1]);
    if (!ifp) {
        out_printf("Interface \"%s\" unknown\n", argv[1]);
        return 1;
    }
    if (!ifp->ioctl) {
        out_printf("Not supported\n");
        return 1;
    }
    if (argc < 3) {
        for (int code = 1; code <= 16; code++) {
            int32_t r = ifp->ioctl(ifp, code, 0, 0);
            if (r != -1 && out_printf("%s: %ld\n", param_name_of(code), long(r)) < 0) break;
        }
        return 0;
    }
    int code = param_code_lookup(argv[2]);
    if (code < 0) {
        out_printf("Unknown parameter %s\n", argv[2]);
        // Every name the command knows: the KISS ones can only be set, so
        // asking the driver would leave them out.
        out_printf("Valid parameters:");
        for (const param_row& r : param_name_table)
            if (r.code != 0) out_printf(" %s", r.name);   // 0 is the data frame itself
        out_printf(" (or a number)\n");
        return 1;
    }
    int set = argc > 3;
    int32_t value = set ? int32_t(std::strtol(argv[3], nullptr, 10)) : 0;
    int32_t r = ifp->ioctl(ifp, code, set, value);
    if (r == -1) {
        out_printf("Parameter %s not supported\n", argv[2]);
        return 0;
    }
    if (const char* name = param_name_of(code))
        out_printf("%s: %ld\n", name, long(r));
    else
        out_printf("%d: %ld\n", code, long(r));
    return 0;
}

} // namespace drx
