// "attach", "detach" and "ifconfig".
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ax25/axip.h"   // the AX.25-over-Internet rows of the attach table
#include "console/cmd.h"
#include "console/commands.h"
#include "drivers/iface.h"
#include "inet/ip_addr.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/output.h"
#include "kernel/timer.h"

namespace drx {

// Declared with the drivers that own them.
int asy_attach(int argc, char** argv, void* p);
int kiss_attach(int argc, char** argv, void* p);

namespace {

constexpr cmd_entry attach_cmds[] = {
    {"3c500", attach_3c500, 0, 7, "attach 3c500 <address> <vector> arpa <label> <buffers> <mtu> [ip_addr]"},
    {"asy", asy_attach, 0, 8,
     "attach asy <address> <vector> slip|ax25 <label> <buffers> <mtu> <speed> [options]"},
    {"axip", attach_axip, 0, 3, "attach axip <label> <mtu>"},
    {"axudp", attach_axudp, 0, 4, "attach axudp <label> <local-port> <mtu>"},
    {"kiss", kiss_attach, 0, 4, "attach kiss <asy_interface_label> <port> <label> [mtu]"},
    {nullptr, nullptr, 0, 0, nullptr},
};

int unknown_iface(const char* name) {
    out_printf("Interface \"%s\" unknown\n", name);
    return 1;
}

// One interface as "ifconfig" shows it; -1 when the reader went away.
int show_iface(iface* ifp) {
    if (out_printf("%-8s IP addr %s MTU %u Link encap ", ifp->name, inet_ntoa(ifp->addr), ifp->mtu) < 0)
        return -1;
    if (!ifp->itype) {
        if (out_printf("not set\n") < 0) return -1;
    } else {
        if (out_printf("%s\n", ifp->itype->name) < 0) return -1;
        if (ifp->itype->format && ifp->hwaddr) {
            char buf[64];
            buf[0] = '\0';
            if (out_printf("         Link addr %s", ifp->itype->format(buf, ifp->hwaddr)) < 0) return -1;
            if (ifp->itype->type == CL_AX25)
                ax25_ifconfig_show(ifp);
            else if (out_printf("\n") < 0)
                return -1;
        }
    }
    char bcast[20];
    std::strncpy(bcast, inet_ntoa(ifp->broadcast), sizeof bcast - 1);
    bcast[sizeof bcast - 1] = '\0';
    if (out_printf("         flags 0x%lx trace 0x%x netmask 0x%08lx broadcast %s\n", (unsigned long)ifp->flags,
                   ifp->trace, (unsigned long)ifp->netmask, bcast) < 0)
        return -1;
    if (ifp->forw && out_printf("         output forward to %s\n", ifp->forw->name) < 0) return -1;
    int32_t now = int32_t(sec_clock());
    if (out_printf("         sent: ip %lu tot %lu idle %s\n", (unsigned long)ifp->ip_sent,
                   (unsigned long)ifp->raw_sent, format_duration(now - ifp->last_sent)) < 0)
        return -1;
    if (out_printf("         recv: ip %lu tot %lu idle %s\n", (unsigned long)ifp->ip_recv,
                   (unsigned long)ifp->raw_recv, format_duration(now - ifp->last_recv)) < 0)
        return -1;
    if (ifp->description && out_printf("         descr: %s", ifp->description) < 0) return -1;
    return 0;
}

iface* ctx(void* p) { return static_cast<iface*>(p); }

int if_ipaddress(int, char** argv, void* p) {
    iface* ifp = ctx(p);
    if (ifp == &loopback_iface) {
        out_printf("Cannot change IP address !\n");
        return 0;
    }
    ifp->addr = resolve(argv[1]);
    return 0;
}

int if_linkaddress(int, char** argv, void* p) {
    iface* ifp = ctx(p);
    if (!ifp->itype || !ifp->itype->scan || ifp->itype->hwalen == 0) {
        out_printf("Can't set link address\n");
        return 1;
    }
    uint8_t* a = static_cast<uint8_t*>(mem_calloc(1, ifp->itype->hwalen));
    if (!a) return 1;
    // A text the type cannot read keeps the old address instead of
    // leaving a half-filled one in place.
    if (ifp->itype->scan(a, argv[1]) != 0) {
        mem_free(a);
        out_printf("Bad link address %s\n", argv[1]);
        return 1;
    }
    mem_free(ifp->hwaddr);
    ifp->hwaddr = a;
    return 0;
}

int if_broadcast(int, char** argv, void* p) {
    iface* ifp = ctx(p);
    if (ip_route_through(ifp->broadcast, 32, ifp)) ip_route_drop(ifp->broadcast, 32);
    ifp->broadcast = resolve(argv[1]);
    ip_route_add(ifp->broadcast, 32, 0, ifp, 1, 0, 1);
    return 0;
}

// A mask as hexadecimal digits ("ffffff00", "0xffffff00"), dotted
// ("255.255.255.0") or a prefix length ("/24").  Refused: anything else,
// and a mask whose one bits are not contiguous from the top, which no route
// could express.  A dotted mask read as hexadecimal ("255" -> 0x255) would
// otherwise send everything out of this interface without a word.
bool parse_netmask(const char* t, uint32_t* mask) {
    char* end = nullptr;
    uint32_t m = 0;
    if (t[0] == '/') {
        if (!isdigit(uint8_t(t[1]))) return false;
        unsigned long bits = std::strtoul(t + 1, &end, 10);
        if (*end || bits > 32) return false;
        m = bits == 0 ? 0 : uint32_t(0xffffffffu << (32 - bits));
    } else if (std::strchr(t, '.')) {
        const char* q = t;
        for (int i = 0; i < 4; i++) {
            if (!isdigit(uint8_t(*q))) return false;
            unsigned long part = std::strtoul(q, &end, 10);
            if (part > 255 || end - q > 3) return false;
            m = (m << 8) | uint32_t(part);
            q = end;
            if (i < 3) {
                if (*q != '.') return false;
                q++;
            }
        }
        if (*q) return false;
    } else {
        const char* h = (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) ? t + 2 : t;
        size_t n = std::strlen(h);
        if (n == 0 || n > 8 || std::strspn(h, "0123456789abcdefABCDEF") != n) return false;
        m = uint32_t(hex_to_long(t));
    }
    // One bits in a run from the top: the zero bits, inverted, are then a
    // run from the bottom, and adding one to it leaves a single bit.
    uint32_t inv = ~m;
    if (inv & (inv + 1)) return false;
    *mask = m;
    return true;
}

int if_netmask(int, char** argv, void* p) {
    iface* ifp = ctx(p);
    uint32_t new_mask;
    if (!parse_netmask(argv[1], &new_mask)) {
        out_printf("Bad netmask %s: give a contiguous mask as ffffff00, 255.255.255.0 or /24\n", argv[1]);
        return 1;
    }
    uint32_t old_mask = ifp->netmask;
    int old_bits = mask_width(old_mask);
    // Only this interface's own network route goes: another interface may
    // carry a route to the same prefix.
    if (ip_route_through(ifp->addr & old_mask, old_bits, ifp)) ip_route_drop(ifp->addr & old_mask, old_bits);
    ifp->netmask = new_mask;
    ip_route_add(ifp->addr & ifp->netmask, mask_width(ifp->netmask), 0, ifp, 0, 0, 0);
    return 0;
}

int if_mtu(int, char** argv, void* p) {
    char* end = nullptr;
    unsigned long v = std::strtoul(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || v == 0 || v > 65535) {
        out_printf("mtu must be 1..65535\n");
        return 1;
    }
    ctx(p)->mtu = uint16_t(v);
    return 0;
}

int if_forward(int, char** argv, void* p) {
    iface* ifp = ctx(p);
    iface* to = iface_find(argv[1]);
    ifp->forw = to == ifp ? nullptr : to;
    return 0;
}

int if_description(int, char** argv, void* p) {
    iface* ifp = ctx(p);
    if (ifp == &loopback_iface) return 0;
    mem_free(ifp->description);
    ifp->description = nullptr;
    size_t n = std::strlen(argv[1]);
    if (n == 0) return 0;
    char* d = static_cast<char*>(mem_alloc(n + 2));
    if (!d) return 1;
    std::memcpy(d, argv[1], n);
    d[n] = '\n';
    d[n + 1] = '\0';
    ifp->description = d;
    return 0;
}

int if_encapsulation(int, char** argv, void* p) {
    if (iface_set_encap(ctx(p), argv[1]) != 0) {
        out_printf("Encapsulation mode '%s' unknown\n", argv[1]);
        return 1;
    }
    return 0;
}

constexpr cmd_entry ifconfig_cmds[] = {
    {"ax25", cmd_ifconfig_ax25, 0, 0, nullptr},
    {"broadcast", if_broadcast, 0, 2, "ifconfig <interface> broadcast <address>"},
    {"description", if_description, 0, 2, "ifconfig <interface> description <text>"},
    {"encapsulation", if_encapsulation, 0, 2, "ifconfig <interface> encapsulation <type>"},
    {"forward", if_forward, 0, 2, "ifconfig <interface> forward <interface>"},
    {"ipaddress", if_ipaddress, 0, 2, "ifconfig <interface> ipaddress <address>"},
    {"linkaddress", if_linkaddress, 0, 2, "ifconfig <interface> linkaddress <address>"},
    {"mtu", if_mtu, 0, 2, "ifconfig <interface> mtu <bytes>"},
    {"netmask", if_netmask, 0, 2, "ifconfig <interface> netmask <hex mask>|<a.b.c.d>|/<bits>"},
    {"tcp", cmd_ifconfig_tcp, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int cmd_attach(int argc, char** argv, void* p) { return subcmd_dispatch(attach_cmds, argc, argv, p); }

int cmd_detach(int, char** argv, void*) {
    iface* ifp = iface_find(argv[1]);
    if (!ifp) return unknown_iface(argv[1]);
    if (iface_detach(ifp) != 0) out_printf("Can't detach loopback or encap interface\n");
    return 0;
}

int cmd_ifconfig(int argc, char** argv, void*) {
    if (argc < 2) {
        for (iface* ifp = iface_list; ifp; ifp = ifp->next) {
            if (show_iface(ifp) < 0) break;
        }
        return 0;
    }
    iface* ifp = iface_find(argv[1]);
    if (!ifp) return unknown_iface(argv[1]);
    if (argc == 2) {
        if (show_iface(ifp) == 0 && ifp->show) ifp->show(ifp);
        return 0;
    }
    // Every subcommand but the ax25 and tcp tables takes one argument:
    // more words are ignored, and the operator is told so.
    size_t n = std::strlen(argv[2]);
    bool table = (strncasecmp(argv[2], "ax25", n) == 0 || strncasecmp(argv[2], "tcp", n) == 0);
    if (argc > 4 && !table) {
        out_printf("ifconfig: ignored:");
        for (int i = 4; i < argc; i++) out_printf(" %s", argv[i]);
        out_printf("\n");
    }
    return subcmd_dispatch(ifconfig_cmds, argc - 1, argv + 1, ifp);
}

} // namespace drx
